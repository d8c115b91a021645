// HTTP/1.1 client connections: we write the request ourselves (head, then the body as it is read, chunked when
// its length is unknown) and feed the response through Beast's parser into the caller's buffers, so a body of
// any size streams through a fixed buffer.
#include "net/http/transport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/core.h>

#include "base/netip.h"
#include "base/strings.h"
#include "net/http/client_internal.h"
#include "net/http/errors.h"
#include "net/http/h2_session.h"
#include "net/http/in_buffer.h"
#include "net/tcp.h"

namespace kavren::net::http {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kBodyChunk = 32 * 1024;

const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

class BorrowedBody final : public Body {
 public:
  explicit BorrowedBody(Body* inner) : inner_(inner) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (inner_ == nullptr) co_return std::size_t{0};
    co_return co_await inner_->Read(buf);
  }

 private:
  Body* inner_;
};

class EmptyBody final : public Body {
 public:
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char>) override { co_return std::size_t{0}; }
};

bool Idempotent(const ClientRequest& req) {
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  for (auto m : kMethods) {
    if (req.method == m) return true;
  }
  return req.header.Has("Idempotency-Key") || req.header.Has("X-Idempotency-Key");
}

// Splits "host:port" / "[v6]:port" / "host"; the port defaults by scheme.
base::Status SplitAddress(std::string_view address, std::string_view scheme, std::string& host, std::string& port) {
  std::string_view defPort = scheme == "https" ? "443" : "80";
  if (address.empty()) return base::Fail("http: no address to dial");
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return base::Fail(fmt::format("http: bad address {:?}", std::string(address)));
    host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) {
      port = defPort;
    } else if (rest.front() == ':' && rest.size() > 1) {
      port = std::string(rest.substr(1));
    } else {
      return base::Fail(fmt::format("http: bad address {:?}", std::string(address)));
    }
    return base::Ok();
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(address);
    port = defPort;
  } else if (address.find(':') != colon) {
    return base::Fail(fmt::format("http: bad address {:?} (IPv6 needs brackets)", std::string(address)));
  } else {
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (port.empty()) port = defPort;
  }
  return base::Ok();
}

// Beast's response parser delivering the head into a ClientResponse and body bytes into the caller's buffer.
class RespParser final : public bhttp::basic_parser<false> {
 public:
  ClientResponse* resp = nullptr;  // null once the head is done (trailer fields are dropped)
  char* dst = nullptr;
  std::size_t dstSize = 0;
  std::size_t copied = 0;
  int version = 11;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int v, boost::system::error_code& ec) override {
    // Three digits are not enough: a status outside 100-599 has no meaning (RFC 9110 section 15).
    if (code < 100 || code > 599) {
      ec = bhttp::error::bad_status;
      return;
    }
    if (resp == nullptr) return;
    resp->status = code;
    resp->reason.assign(reason.data(), reason.size());
    version = v;
    resp->proto = v == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    if (resp == nullptr) return;
    resp->header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t Copy(boost::beast::string_view body, boost::system::error_code& ec) {
    std::size_t n = std::min(dstSize - copied, body.size());
    if (n > 0) std::memcpy(dst + copied, body.data(), n);
    copied += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return Copy(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override {
    return Copy(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

}  // namespace

BodyPtr BorrowBody(Body* inner) { return std::make_unique<BorrowedBody>(inner); }

// ---- pool ----

struct Transport::Conn {
  std::string key;
  asio::any_io_executor exec;
  StreamPtr stream;
  detail::InBuffer in;
  int uses = 0;  // responses completed on this connection
  std::chrono::steady_clock::time_point idleSince;
  bool watched = false;  // the event loop watches it while idle
  detail::CloseAfter::Slot headTimer;  // the response-head deadline, re-armed per request
  std::shared_ptr<detail::H2Session> h2;  // set when ALPN chose "h2"
};

namespace {

// Connections idle for less than this are kept beyond the idle caps: under a burst the connection just
// returned is the one the next request takes, and closing it would only dial again (and leave a TIME_WAIT
// socket per dial). The sweep closes the surplus once it has been idle this long.
constexpr auto kBurstGrace = std::chrono::seconds(1);

// How long an idle HTTP/2 connection may take to complete a frame it began to send.
constexpr base::Duration kIdleFrameWait = 5 * base::kSecond;

// This thread's shard of a pool, cached by the pool's unique id (ids are never reused, so a slot left by a
// pool that is gone never matches again); a miss only costs the shard registry's lock.
struct ShardSlot {
  uint64_t poolID = 0;
  void* shard = nullptr;
};
constexpr std::size_t kShardSlots = 64;
thread_local ShardSlot tlsShards[kShardSlots];
std::atomic<uint64_t> nextPoolID{1};

// Idle connections and sweep timers belong to a worker's io_context, but their pool may outlive it (the
// transport cache is freed after the workers at exit). This service of each io_context drops the I/O objects
// of the shards on it when the context shuts down, while the socket and timer services still exist.
class ShardJanitor final : public asio::execution_context::service {
 public:
  using key_type = ShardJanitor;
  static inline asio::execution_context::id id;

  struct Orphanable {
    virtual ~Orphanable() = default;
    virtual void Orphan() = 0;
  };
  struct State {
    std::mutex mu;
    bool down = false;
    std::vector<Orphanable*> shards;
  };

  explicit ShardJanitor(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  const std::shared_ptr<State>& state() const { return state_; }

  static std::shared_ptr<State> For(const asio::any_io_executor& exec) {
    auto& ctx = asio::query(exec, asio::execution::context);
    return asio::use_service<ShardJanitor>(ctx).state_;
  }
  static void Register(const std::shared_ptr<State>& st, Orphanable* s) {
    std::lock_guard lock(st->mu);
    if (!st->down) st->shards.push_back(s);
  }
  static void Deregister(const std::shared_ptr<State>& st, Orphanable* s) {
    std::lock_guard lock(st->mu);
    std::erase(st->shards, s);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mu);
    state_->down = true;
    for (Orphanable* s : state_->shards) s->Orphan();
    state_->shards.clear();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

// Idle connections live in one shard per worker thread; a connection's I/O stays on the worker that dialled
// it, so its shard is only touched from there and needs no lock. The registry lock is taken when a thread
// first uses the pool and by the rare cross-thread calls (close all, counts).
struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  struct Shard final : ShardJanitor::Orphanable {
    Shard(asio::any_io_executor e, std::size_t i)
        : exec(std::move(e)), thread(std::this_thread::get_id()), index(i),
          sweep(std::make_unique<asio::steady_timer>(exec)), janitor(ShardJanitor::For(exec)) {
      ShardJanitor::Register(janitor, this);
    }
    ~Shard() override { ShardJanitor::Deregister(janitor, this); }
    // The io_context is going away: its sockets and timers must go first. Nothing runs on it any more.
    void Orphan() override {
      idle.clear();
      total = 0;
      count.store(0, std::memory_order_relaxed);
      sweep.reset();
      sweepArmed = false;
    }
    asio::any_io_executor exec;
    std::thread::id thread;
    std::size_t index;
    std::unordered_map<std::string, std::deque<std::shared_ptr<Conn>>> idle;  // back: most recently used
    std::size_t total = 0;
    std::atomic<std::size_t> count{0};  // total, readable from any thread
    std::unique_ptr<asio::steady_timer> sweep;  // null once orphaned
    bool sweepArmed = false;
    std::shared_ptr<ShardJanitor::State> janitor;
  };

  const uint64_t id = nextPoolID.fetch_add(1, std::memory_order_relaxed);
  std::atomic<bool> closed{false};
  std::size_t maxIdle = 0, maxPerHost = 0;
  base::Duration idleTimeout{0};

  mutable std::mutex registryMu;
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> shardCount{0};

  // The calling thread's shard; exec is the executor its connections run on.
  Shard& Local(const asio::any_io_executor& exec) {
    ShardSlot& slot = tlsShards[id % kShardSlots];
    if (slot.poolID == id) return *static_cast<Shard*>(slot.shard);
    Shard* sh = nullptr;
    {
      std::lock_guard lock(registryMu);
      for (auto& s : shards) {
        if (s->thread == std::this_thread::get_id()) sh = s.get();
      }
      if (sh == nullptr) {
        shards.push_back(std::make_unique<Shard>(exec, shards.size()));
        sh = shards.back().get();
        shardCount.store(shards.size(), std::memory_order_relaxed);
      }
    }
    slot = ShardSlot{id, sh};
    return *sh;
  }

  // A cap spread over the shards so that together they keep at most cap; 0 stays "no limit".
  std::size_t ShareOf(std::size_t cap, const Shard& sh) const {
    if (cap == 0) return 0;
    std::size_t n = std::max<std::size_t>(1, shardCount.load(std::memory_order_relaxed));
    std::size_t share = cap / n + (sh.index % n < cap % n ? 1 : 0);
    return std::max<std::size_t>(share, 1);
  }

  // An idle connection that has received bytes or an end of stream since its last response is closed
  // instead: those bytes would answer the next request.
  std::shared_ptr<Conn> Get(const std::string& key, const asio::any_io_executor& exec) {
    Shard& sh = Local(exec);
    auto it = sh.idle.find(key);
    if (it == sh.idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      std::shared_ptr<Conn> c = std::move(list.back());
      list.pop_back();
      Count(sh, -1);
      if (c->watched) {
        c->watched = false;
        c->stream->UnwatchIdle();
        return c;
      }
      // Unwatched, bytes or an end that came meanwhile (for HTTP/2 perhaps a GOAWAY) would meet the next
      // request, which may not be replayable: a fresh connection serves it instead. A stream that cannot tell
      // (a mesh stream) says false, and an HTTP/2 session there reads what came as frames of its own.
      if (!c->stream->IdleReadable()) return c;
      c->stream->Close();
    }
    return nullptr;
  }

  // Runs on c->exec. stillIdle: the connection comes back from answering idle traffic, and its idle time
  // goes on counting from where it was.
  void Put(std::shared_ptr<Conn> c, bool stillIdle = false) {
    if (closed.load(std::memory_order_relaxed) || maxPerHost == 0) {
      c->stream->Close();
      return;
    }
    Shard& sh = Local(c->exec);
    if (!stillIdle) c->idleSince = std::chrono::steady_clock::now();
    // Two plain pointers, so the callback sits inside its std::function. Both outlive it: an idle connection
    // is owned by its shard's list, which ends the watch (or destroys the stream, which disarms it) before
    // letting the connection go, and a shard empties its lists before it goes.
    if (c->h2) {
      c->watched = c->stream->WatchIdle(
          [shard = &sh, conn = c.get(), pool = weak_from_this()] { Drop(*shard, *conn, pool); });
    } else {
      c->watched = c->stream->WatchIdle([shard = &sh, conn = c.get()] { Drop(*shard, *conn); });
    }
    sh.idle[c->key].push_back(std::move(c));
    Count(sh, +1);
    ArmSweep(sh);
  }

  static void Count(Shard& sh, std::ptrdiff_t delta) {
    sh.total = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(sh.total) + delta);
    sh.count.store(sh.total, std::memory_order_relaxed);
  }

  // The watched connection saw bytes or its end while idle. An HTTP/2 one leaves the pool while its session
  // reads them (they may be a PING to answer, a SETTINGS acknowledgement) and comes back if still healthy.
  static void Drop(Shard& sh, Conn& conn, const std::weak_ptr<Pool>& pool = {}) {
    auto it = sh.idle.find(conn.key);
    if (it == sh.idle.end()) return;
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<Conn>& p) { return p.get() == &conn; });
    if (pos == list.end()) return;
    std::shared_ptr<Conn> c = std::move(*pos);  // kept until its stream is closed below
    list.erase(pos);
    if (list.empty()) sh.idle.erase(it);
    Count(sh, -1);
    c->watched = false;
    if (c->h2 && !pool.expired()) {
      auto exec = c->exec;
      asio::co_spawn(exec, ServeIdle(pool, std::move(c)), asio::detached);
      return;
    }
    c->stream->Close();
  }

  static asio::awaitable<void> ServeIdle(std::weak_ptr<Pool> pool, std::shared_ptr<Conn> c) {
    const bool healthy = co_await detail::H2ServeIdle(c->h2, kIdleFrameWait);
    auto p = pool.lock();
    if (healthy && p) {
      p->Put(std::move(c), true);
    } else {
      c->stream->Close();
    }
  }

  static void CloseConn(Conn& c) {
    if (c.watched) c.stream->UnwatchIdle();
    c.watched = false;
    c.stream->Close();
  }

  void ArmSweep(Shard& sh) {
    if (sh.sweepArmed || !sh.sweep) return;
    sh.sweepArmed = true;
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kBurstGrace);
    if (idleTimeout > base::Duration::zero()) period = std::min<std::chrono::steady_clock::duration>(period, idleTimeout);
    sh.sweep->expires_after(period);
    sh.sweep->async_wait([weak = weak_from_this(), shp = &sh](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        shp->sweepArmed = false;
        self->Sweep(*shp);
      }
    });
  }

  // Closes connections idle past the idle time-out, then the least recently used surplus over the caps
  // among those idle longer than the burst grace.
  void Sweep(Shard& sh) {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t perHost = ShareOf(maxPerHost, sh);
    for (auto it = sh.idle.begin(); it != sh.idle.end();) {
      auto& list = it->second;
      while (!list.empty()) {
        Conn& front = *list.front();
        const auto age = now - front.idleSince;
        const bool expired = idleTimeout > base::Duration::zero() && age >= idleTimeout;
        const bool surplus = list.size() > perHost && age >= kBurstGrace;
        if (!expired && !surplus) break;
        CloseConn(front);
        list.pop_front();
        Count(sh, -1);
      }
      it = list.empty() ? sh.idle.erase(it) : std::next(it);
    }
    const std::size_t all = ShareOf(maxIdle, sh);
    while (all > 0 && sh.total > all) {
      // The connection idle the longest over every key.
      std::deque<std::shared_ptr<Conn>>* oldest = nullptr;
      for (auto& [key, list] : sh.idle) {
        if (!oldest || list.front()->idleSince < oldest->front()->idleSince) oldest = &list;
      }
      if (!oldest || now - oldest->front()->idleSince < kBurstGrace) break;
      std::string key = oldest->front()->key;
      CloseConn(*oldest->front());
      oldest->pop_front();
      Count(sh, -1);
      if (oldest->empty()) sh.idle.erase(key);
    }
    if (sh.total > 0) ArmSweep(sh);
  }

  // Runs on the shard's executor.
  void CloseShard(Shard& sh) {
    for (auto& [key, list] : sh.idle) {
      for (auto& c : list) CloseConn(*c);
    }
    sh.idle.clear();
    Count(sh, -static_cast<std::ptrdiff_t>(sh.total));
    if (sh.sweepArmed && sh.sweep) sh.sweep->cancel();
    sh.sweepArmed = false;
  }

  // From any thread: every shard closes its idle connections on its own executor.
  void CloseAll(bool forever) {
    if (forever) closed.store(true, std::memory_order_relaxed);
    std::lock_guard lock(registryMu);
    for (auto& sh : shards) {
      // A context that has shut down (its janitor dropped the shard's connections) takes no more work;
      // its lock keeps the shut-down from starting while we post.
      std::lock_guard janitorLock(sh->janitor->mu);
      if (sh->janitor->down) continue;
      asio::post(sh->exec, [self = shared_from_this(), shp = sh.get()] { self->CloseShard(*shp); });
    }
  }

  std::size_t Total() const {
    std::lock_guard lock(registryMu);
    std::size_t n = 0;
    for (const auto& sh : shards) n += sh->count.load(std::memory_order_relaxed);
    return n;
  }

  // Only the calling thread's shard knows its keys without a lock.
  std::size_t LocalCount(const std::string& key) {
    const ShardSlot& slot = tlsShards[id % kShardSlots];
    if (slot.poolID != id) return 0;
    auto& sh = *static_cast<Shard*>(slot.shard);
    auto it = sh.idle.find(key);
    return it == sh.idle.end() ? 0 : it->second.size();
  }
};

namespace {

// The response body: reads through the parser from the connection, then hands the connection back.
class ResponseBody final : public Body {
 public:
  ResponseBody(std::shared_ptr<Transport::Conn> conn, std::weak_ptr<Transport::Pool> pool,
               std::unique_ptr<RespParser> parser, base::ContextPtr ctx, bool reusable)
      : conn_(std::move(conn)), pool_(std::move(pool)), p_(std::move(parser)), ctx_(std::move(ctx)),
        reusable_(reusable) {
    cancel_.emplace(ctx_, conn_->stream.get());
    if (p_->is_done()) Finish();
  }
  ~ResponseBody() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (err_) co_return base::Fail(*err_);
    if (done_) co_return std::size_t{0};
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      if (conn_->in.Size() > 0) {
        p_->dst = buf.data();
        p_->dstSize = buf.size();
        p_->copied = 0;
        boost::system::error_code ec;
        std::size_t n = p_->put(asio::buffer(conn_->in.View().data(), conn_->in.Size()), ec);
        conn_->in.Consume(n);
        std::size_t got = p_->copied;
        p_->dst = nullptr;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) co_return Broken(base::Error(fmt::format("http: malformed response body: {}", ec.message())));
        if (p_->is_done()) Finish();
        if (got > 0) co_return got;
        if (done_) co_return std::size_t{0};
        if (n > 0) continue;  // framing only (a chunk header)
      }
      // Read as much as the caller takes at once: one receive per caller read on a long body.
      auto span = conn_->in.Prepare(std::max(kReadChunk, buf.size()));
      auto r = co_await conn_->stream->ReadSome(span);
      if (ctx_ && ctx_->Done()) co_return Broken(ctx_->Err()->Wrap("http: read response body: "));
      if (!r) {
        if (r.error().Is(ErrEOF) && p_->need_eof()) {
          boost::system::error_code ec;
          p_->put_eof(ec);
          reusable_ = false;
          Finish();
          co_return std::size_t{0};
        }
        if (r.error().Is(ErrEOF)) co_return Broken(ErrUnexpectedEOF.WithMessage("http: read response body: unexpected EOF"));
        co_return Broken(r.error().Wrap("http: read response body: "));
      }
      conn_->in.Commit(*r);
    }
  }

  void Close() override {
    if (!conn_) return;
    cancel_.reset();
    if (!done_) conn_->stream->Close();
    conn_.reset();
  }

 private:
  std::unexpected<base::Error> Broken(base::Error e) {
    err_ = e;
    cancel_.reset();
    if (conn_) conn_->stream->Close();
    conn_.reset();
    return base::Fail(std::move(e));
  }

  void Finish() {
    done_ = true;
    cancel_.reset();
    if (!conn_) return;
    auto c = std::move(conn_);
    auto pool = pool_.lock();
    // A Context that ended may have queued a close of this stream: never pool it then.
    if (reusable_ && p_->keep_alive() && pool && !(ctx_ && ctx_->Done()) && c->in.Size() == 0) {
      ++c->uses;
      pool->Put(std::move(c));
    } else {
      c->stream->Close();
    }
  }

  std::shared_ptr<Transport::Conn> conn_;
  std::weak_ptr<Transport::Pool> pool_;
  std::unique_ptr<RespParser> p_;
  base::ContextPtr ctx_;
  bool reusable_;
  bool done_ = false;
  std::optional<base::Error> err_;
  std::optional<detail::CloseOnCancel> cancel_;
};

struct Attempt {
  base::Result<ClientResponse> result;
  bool retryable = false;  // a reused connection failed before any response byte
};

}  // namespace

// ---- dial ----

asio::awaitable<base::Result<StreamPtr>> DialTCP(base::ContextPtr ctx, std::string host, std::string port,
                                                 base::Duration keepAlive) {
  auto exec = co_await asio::this_coro::executor;
  if (!ctx) ctx = base::Context::Background();
  std::string addrText = base::JoinHostPort(host, port);
  if (ctx->Done()) co_return base::Fail(ctx->Err()->Wrap("dial tcp " + addrText + ": "));
  uint16_t portNum = 0;
  auto [pend, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (perr != std::errc() || pend != port.data() + port.size() || port.empty()) {
    co_return base::Fail(fmt::format("dial tcp {}: invalid port", addrText));
  }

  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    bool live = true;
  };
  auto st = std::make_shared<State>(exec);
  base::CancelRegistration reg = ctx->OnCancel([st, exec] {
    asio::post(exec, [st] {
      if (!st->live) return;
      st->resolver.cancel();
      boost::system::error_code ec;
      st->socket.close(ec);
    });
  });
  struct LiveGuard {
    State& s;
    ~LiveGuard() { s.live = false; }
  } liveGuard{*st};

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) {
    endpoints.emplace_back(ip, portNum);
  } else {
    auto [ec, results] = co_await st->resolver.async_resolve(host, port, kTuple);
    if (ctx->Done()) co_return base::Fail(ctx->Err()->Wrap("dial tcp " + addrText + ": "));
    if (ec) co_return base::Fail(FromErrorCode("dial tcp: lookup " + host, ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return base::Fail(ErrNoSuchHost.WithMessage("dial tcp: lookup " + host + ": no such host"));
  }
  std::optional<base::Error> first;
  for (const auto& ep : endpoints) {
    boost::system::error_code ignored;
    st->socket.close(ignored);
    auto ec = co_await ConnectTcp(st->socket, ep);
    if (ctx->Done()) {
      st->socket.close(ignored);
      co_return base::Fail(ctx->Err()->Wrap("dial tcp " + FormatEndpoint(ep) + ": "));
    }
    if (!ec) {
      SetTcpKeepAlive(st->socket, keepAlive);
      // The peer is the endpoint just connected to: no address lookups on a fresh connection.
      SetNoDelay(st->socket);
      co_return MakeTcpStream(std::move(st->socket), ep);
    }
    if (!first) first = FromErrorCode("dial tcp " + FormatEndpoint(ep) + ": connect", ec);
  }
  co_return base::Fail(*first);
}

// ---- transport ----

Transport::Transport(TransportOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  pool_->maxIdle = options_.maxIdleConns;
  pool_->maxPerHost = options_.disableKeepAlives ? 0 : options_.maxIdleConnsPerHost;
  pool_->idleTimeout = options_.idleConnTimeout;
}

Transport::~Transport() { pool_->CloseAll(true); }

base::Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  // Only what these connections speak is offered.
  tls::ClientOptions tlsOpts = options.tls;
  if (options.attemptHTTP2) {
    tlsOpts.alpn = {"h2", "http/1.1"};
  } else {
    tlsOpts.alpn = {"http/1.1"};
  }
  auto ctx = tls::ClientContext::New(tlsOpts);
  if (!ctx) return base::Fail(ctx.error().Wrap("http transport: "));
  std::shared_ptr<Transport> t(new Transport(std::move(options)));
  t->tls_ = std::move(*ctx);
  return t;
}

void Transport::CloseIdleConnections() { pool_->CloseAll(false); }

std::size_t Transport::IdleCount() const { return pool_->Total(); }

std::size_t Transport::IdleCount(const std::string& key) const { return pool_->LocalCount(key); }

namespace {

struct Prepared {
  std::string key, host, port, head;
  bool hasBody = false;
};

base::Result<Prepared> Prepare(const ClientRequest& req, bool forceClose) {
  Prepared p;
  if (req.scheme != "http" && req.scheme != "https") {
    return base::Fail(fmt::format("http: unsupported protocol scheme {:?}", req.scheme));
  }
  if (!IsToken(req.method)) return base::Fail(fmt::format("net/http: invalid method {:?}", req.method));
  if (req.target.empty() || req.target.find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
    return base::Fail(fmt::format("net/http: invalid request target {:?}", req.target));
  }
  if (auto st = SplitAddress(req.address, req.scheme, p.host, p.port); !st) return base::Fail(st.error());
  // scheme://host:port, the host bracketed when it holds ':'; written in place, one allocation.
  const bool bracket = p.host.find(':') != std::string::npos;
  p.key.reserve(req.scheme.size() + 3 + p.host.size() + (bracket ? 2 : 0) + 1 + p.port.size());
  p.key += req.scheme;
  p.key += "://";
  if (bracket) p.key += '[';
  p.key += p.host;
  if (bracket) p.key += ']';
  p.key += ':';
  p.key += p.port;
  std::string hostHeader = req.host.empty() ? req.address : req.host;
  if (!ValidFieldValue(hostHeader) || hostHeader.find(' ') != std::string::npos) {
    return base::Fail(fmt::format("net/http: invalid Host header {:?}", hostHeader));
  }
  std::string& h = p.head;
  // One allocation for the whole head: its size is known before it is written.
  std::size_t size = req.method.size() + req.target.size() + hostHeader.size() + 64;
  for (const auto& e : req.header.Entries()) {
    for (const auto& v : e.values) size += e.name.size() + v.size() + 4;
  }
  h.reserve(size);
  h += req.method;
  h += ' ';
  h += req.target;
  h += " HTTP/1.1\r\nHost: ";
  h += hostHeader;
  h += "\r\n";
  bool sentClose = false;
  for (const auto& e : req.header.Entries()) {
    if (base::EqualFoldASCII(e.name, "Host") || base::EqualFoldASCII(e.name, "Content-Length") || base::EqualFoldASCII(e.name, "Transfer-Encoding")) {
      continue;
    }
    if (!IsToken(e.name)) return base::Fail(fmt::format("net/http: invalid header field name {:?}", e.name));
    for (const auto& v : e.values) {
      if (!ValidFieldValue(v)) return base::Fail(fmt::format("net/http: invalid header field value for {:?}", e.name));
      if (base::EqualFoldASCII(e.name, "Connection") && base::EqualFoldASCII(v, "close")) sentClose = true;
      h += e.name;
      h += ": ";
      h += v;
      h += "\r\n";
    }
  }
  if (forceClose && !sentClose) h += "Connection: close\r\n";
  p.hasBody = req.body != nullptr && req.contentLength != 0;
  if (p.hasBody && req.contentLength > 0) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, req.contentLength);
    h += "Content-Length: ";
    h.append(num, end);
    h += "\r\n";
  } else if (p.hasBody) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    h += "Content-Length: 0\r\n";
  }
  h += "\r\n";
  return p;
}

// Writes the head and the body. Body read errors keep their sentinels (the body limit's, the client's).
// bodyFault tells a failure of the request body (or its length) from one of the connection.
asio::awaitable<base::Status> WriteRequest(Stream& s, const Prepared& p, ClientRequest& req, bool& bodyFault) {
  if (!p.hasBody) {
    // The head alone: sent from where it was prepared (kept for a replay).
    if (auto st = co_await s.WriteAll(p.head); !st) co_return base::Fail(st.error().Wrap("write request: "));
    co_return base::Ok();
  }
  std::string out = p.head;
  {
    bool chunked = req.contentLength < 0;
    std::vector<char> buf(kBodyChunk);
    int64_t sent = 0;
    for (;;) {
      auto r = co_await req.body->Read(std::span<char>(buf.data(), buf.size()));
      if (!r) {
        bodyFault = true;
        co_return base::Fail(r.error().Wrap("http: read request body: "));
      }
      std::size_t n = *r;
      if (n == 0) break;
      if (!chunked && sent + static_cast<int64_t>(n) > req.contentLength) {
        bodyFault = true;
        co_return base::Fail(fmt::format("http: ContentLength={} with Body length {}", req.contentLength,
                                         sent + static_cast<int64_t>(n)));
      }
      sent += static_cast<int64_t>(n);
      if (chunked) out += fmt::format("{:x}\r\n", n);
      out.append(buf.data(), n);
      if (chunked) out += "\r\n";
      if (auto st = co_await s.WriteAll(out); !st) co_return base::Fail(st.error().Wrap("write request: "));
      out.clear();
    }
    if (!chunked && sent != req.contentLength) {
      bodyFault = true;
      co_return base::Fail(fmt::format("http: ContentLength={} with Body length {}", req.contentLength, sent));
    }
    if (chunked) out += "0\r\n\r\n";
  }
  if (!out.empty()) {
    if (auto st = co_await s.WriteAll(out); !st) co_return base::Fail(st.error().Wrap("write request: "));
  }
  co_return base::Ok();
}

// One request and its response head on conn; the body then reads from conn and hands it to pool at its
// end (closes it when pool is gone, or when the body is dropped early).
asio::awaitable<Attempt> Exchange(std::shared_ptr<Transport::Conn> conn, const Prepared& p, ClientRequest& req,
                                  const TransportOptions& options_, std::weak_ptr<Transport::Pool> pool_,
                                  bool forceClose) {
  Stream& s = *conn->stream;
  const bool reused = conn->uses > 0;
  auto fail = [&](base::Error e, bool retry) {
    conn->stream->Close();
    return Attempt{base::Fail(std::move(e)), retry && reused};
  };
  std::optional<detail::CloseOnCancel> cancel;
  cancel.emplace(req.ctx, &s);
  bool bodyFault = false;
  if (auto st = co_await WriteRequest(s, p, req, bodyFault); !st) {
    if (req.ctx->Done() && !bodyFault) co_return fail(req.ctx->Err()->Wrap("write request: "), false);
    // A write to a dead keep-alive connection reached no server that could act on it.
    co_return fail(st.error(), !bodyFault);
  }
  std::optional<detail::CloseAfter> headTimer;
  if (options_.responseHeaderTimeout > base::Duration::zero()) {
    headTimer.emplace(conn->headTimer, &s, options_.responseHeaderTimeout);
  }
  ClientResponse resp;
  auto parser = std::make_unique<RespParser>();
  bool gotByte = conn->in.Size() > 0;
  for (;;) {
    parser->resp = &resp;
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.maxResponseHeaderBytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    parser->eager(false);
    if (req.method == "HEAD") parser->skip(true);
    while (!parser->is_header_done()) {
      if (conn->in.Size() > 0) {
        boost::system::error_code ec;
        std::size_t n = parser->put(asio::buffer(conn->in.View().data(), conn->in.Size()), ec);
        conn->in.Consume(n);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec == bhttp::error::header_limit) {
          co_return fail(base::Error(fmt::format("net/http: server response headers exceeded {} bytes",
                                                 options_.maxResponseHeaderBytes)), false);
        }
        if (ec) co_return fail(base::Error(fmt::format("net/http: malformed HTTP response: {}", ec.message())), false);
        if (parser->is_header_done()) break;
        if (n > 0) continue;
      }
      auto span = conn->in.Prepare(kReadChunk);
      auto r = co_await s.ReadSome(span);
      if (!r || req.ctx->Done() || (headTimer && headTimer->Fired())) {
        if (req.ctx->Done()) co_return fail(req.ctx->Err()->Wrap("read response head: "), false);
        if (headTimer && headTimer->Fired()) {
          co_return fail(ErrTimeout.WithMessage("net/http: timeout awaiting response headers"), false);
        }
        if (r.error().Is(ErrEOF)) {
          co_return fail(ErrUnexpectedEOF.WithMessage(gotByte ? "read response head: unexpected EOF"
                                                              : "read response head: server closed the connection (EOF)"),
                         !gotByte);
        }
        co_return fail(r.error().Wrap("read response head: "), !gotByte);
      }
      gotByte = true;
      conn->in.Commit(*r);
    }
    // 1xx heads other than 101 precede the real answer (RFC 9110 section 15.2).
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      resp = ClientResponse{};
      parser = std::make_unique<RespParser>();
      continue;
    }
    break;
  }
  if (headTimer) headTimer->Stop();
  parser->resp = nullptr;
  if (resp.status == 101) co_return fail(base::Error("net/http: protocol switch (101) is not supported here"), false);
  if (auto cl = parser->content_length()) resp.contentLength = static_cast<int64_t>(*cl);
  if (resp.status == 204 || resp.status == 304) resp.contentLength = 0;
  bool reusable = !forceClose && parser->version == 11;
  cancel.reset();
  resp.body = std::make_unique<ResponseBody>(conn, std::move(pool_), std::move(parser), req.ctx, reusable);
  co_return Attempt{std::move(resp), false};
}

// The same on an HTTP/2 connection: one stream, the session back in the pool once the response ended cleanly.
asio::awaitable<Attempt> ExchangeH2(std::shared_ptr<Transport::Conn> conn, ClientRequest& req,
                                    const TransportOptions& options_, std::weak_ptr<Transport::Pool> pool_,
                                    bool forceClose) {
  const bool reused = conn->uses > 0;
  detail::H2ExchangeOptions o;
  o.responseHeaderTimeout = options_.responseHeaderTimeout;
  o.headTimer = &conn->headTimer;
  o.keepAfter = !forceClose;
  auto release = [conn, pool = std::move(pool_)](bool reusable) {
    auto p = pool.lock();
    if (reusable && p) {
      ++conn->uses;
      p->Put(conn);
    } else {
      conn->stream->Close();
    }
  };
  auto x = co_await detail::H2RoundTrip(conn->h2, req, std::move(o), std::move(release));
  co_return Attempt{std::move(x.result), x.unprocessed && reused};
}

}  // namespace

asio::awaitable<base::Result<ClientResponse>> Transport::RoundTrip(ClientRequest& req) {
  auto exec = co_await asio::this_coro::executor;
  if (!req.ctx) req.ctx = base::Context::Background();
  const bool forceClose = req.close || options_.disableKeepAlives;
  auto prepared = Prepare(req, forceClose);
  if (!prepared) co_return base::Fail(prepared.error());
  const Prepared& p = *prepared;
  const bool replayable = Idempotent(req) && (!p.hasBody || req.getBody);

  for (int attempt = 0;; ++attempt) {
    if (req.ctx->Done()) co_return base::Fail(*req.ctx->Err());
    if (attempt > 0 && p.hasBody) {
      auto fresh = req.getBody();
      if (!fresh) co_return base::Fail(fresh.error().Wrap("http: rewind request body: "));
      req.body = std::move(*fresh);
    }
    // The replay dials: a backend that restarts closes all its keep-alive connections at once, so the other
    // pooled ones are likely as dead as the one that just failed, whatever their watches have seen so far.
    std::shared_ptr<Conn> conn;
    if (attempt == 0) conn = pool_->Get(p.key, exec);
    if (!conn) {
      std::string prefix = "dial tcp " + base::JoinHostPort(p.host, p.port) + ": ";
      base::ContextPtr dialCtx;  // (no ?: with class temporaries in coroutines: g++ 12 miscompiles them)
      if (options_.dialTimeout > base::Duration::zero()) {
        dialCtx = base::Context::WithTimeout(req.ctx, options_.dialTimeout);
      } else {
        dialCtx = base::Context::WithCancel(req.ctx);
      }
      auto mapErr = [&](const base::Error& e) -> base::Error {
        if (req.ctx->Done()) return e.Is(*req.ctx->Err()) ? e : req.ctx->Err()->Wrap(prefix);
        if (dialCtx->Done()) return ErrTimeout.WithMessage(prefix + "i/o timeout");
        return e;
      };
      // (No co_await inside ?: here: g++ 12 destroys the temporary result twice.)
      base::Result<StreamPtr> s = base::Fail("unset");
      if (options_.dial) {
        s = co_await options_.dial(dialCtx, p.host, p.port);
      } else {
        s = co_await DialTCP(dialCtx, p.host, p.port, options_.tcpKeepAlive);
      }
      if (!s) co_return base::Fail(mapErr(s.error()));
      if (req.scheme == "https") {
        auto hs = co_await tls::ClientHandshake(tls_, std::move(*s), p.host, dialCtx);
        if (!hs) co_return base::Fail(mapErr(hs.error()));
        const bool h2 = options_.attemptHTTP2 && hs->alpn == "h2";
        if (!h2 && !hs->alpn.empty() && hs->alpn != "http/1.1") {
          hs->stream->Close();
          co_return base::Fail(fmt::format("http: server chose unsupported protocol {:?}", hs->alpn));
        }
        s = std::move(hs->stream);
        conn = std::make_shared<Conn>();
        if (h2) {
          auto session = detail::NewH2Session(s->get(), "https", options_.maxResponseHeaderBytes);
          if (!session) {
            (*s)->Close();
            co_return base::Fail(session.error());
          }
          conn->h2 = std::move(*session);
        }
      } else {
        conn = std::make_shared<Conn>();
      }
      conn->key = p.key;
      conn->stream = std::move(*s);
      conn->exec = conn->stream->GetExecutor();
    }

    Attempt a{base::Fail(std::string("unset")), false};
    if (conn->h2) {
      a = co_await ExchangeH2(conn, req, options_, pool_, forceClose);
    } else {
      a = co_await Exchange(conn, p, req, options_, pool_, forceClose);
    }
    if (a.result) co_return std::move(a.result);
    if (a.retryable && replayable && attempt == 0 && !req.ctx->Done()) continue;
    co_return base::Fail(a.result.error());
  }
}

asio::awaitable<base::Result<ClientResponse>> RoundTripOnStream(StreamPtr stream, ClientRequest& req,
                                                               base::Duration responseHeaderTimeout,
                                                               std::size_t maxResponseHeaderBytes) {
  if (!req.ctx) req.ctx = base::Context::Background();
  auto prepared = Prepare(req, false);
  if (!prepared) {
    stream->Close();
    co_return base::Fail(prepared.error());
  }
  auto conn = std::make_shared<Transport::Conn>();
  conn->stream = std::move(stream);
  conn->exec = conn->stream->GetExecutor();
  TransportOptions opts;
  opts.maxResponseHeaderBytes = maxResponseHeaderBytes;
  opts.responseHeaderTimeout = responseHeaderTimeout;
  Attempt a = co_await Exchange(conn, *prepared, req, opts, {}, false);
  co_return std::move(a.result);
}

}  // namespace kavren::net::http
