// HTTP/1.1 connections: Beast's parser reads request heads and bodies from our buffer, Beast's serializer writes
// response heads; body framing (length or chunked) is ours. One coroutine serves the requests of a connection
// in turn; a background wait while the handler runs notices a client that went away. Between requests the
// connection waits for readability holding no input buffer, and takes one when the next request's bytes come.
// While it waits so it is parked: its serving coroutines have ended, and only the connection, its stream and
// one readability wait of the event loop remain until the next byte starts them again.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <fmt/core.h>

#include "base/context.h"
#include "base/strings.h"
#include "net/async_readable.h"
#include "net/http/in_buffer.h"
#include "net/http/server_internal.h"

namespace kavren::net::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// Beast's message parser, delivering straight into our Request: its own field container cannot hold a value
// above 64 KiB, and the head may be up to the server's limit.
class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& r) : r_(r) {}

  // Where the next put() copies body bytes to, and how many it copied.
  char* dst = nullptr;
  std::size_t dstSize = 0;
  std::size_t copied = 0;
  int version = 11;
  int hosts = 0;
  int teCount = 0;
  std::size_t fields = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int v,
                       boost::system::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.requestURI.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    // Refused at the first field too many, before it is stored (the answer is 431, as for too many bytes).
    // Trailers of a chunked body come here too; they are not part of the head.
    if (!is_header_done() && ++fields > kMaxHeaderFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    std::string_view n(name.data(), name.size());
    if (base::EqualFoldASCII(n, "Host")) {
      ++hosts;
      r_.host.assign(value.data(), value.size());
      return;
    }
    if (base::EqualFoldASCII(n, "Transfer-Encoding")) ++teCount;
    r_.header.Add(n, std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t Copy(boost::beast::string_view body, boost::system::error_code& ec) {
    std::size_t room = dstSize - copied;
    std::size_t n = std::min(room, body.size());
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

  Request& r_;
};

constexpr std::size_t kReadChunk = 16 * 1024;     // also the input buffer's normal size
constexpr std::size_t kShrinkAbove = 64 * 1024;   // a larger input buffer is given back between requests
constexpr std::size_t kWriteBufferLimit = 32 * 1024;  // response bytes gathered before a write
constexpr std::size_t kMaxDrainBytes = 256 * 1024;    // unread body discarded to keep a connection

const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
// Fill's answer to a connection that parks instead of waiting on (never seen outside this file).
const base::Error ErrParked = base::Error::Sentinel("http: connection parked");

class H1Conn;

class H1Body final : public Body {
 public:
  H1Body(H1Conn& c, Parser& p) : c_(c), p_(p) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override;
  bool Done() const { return done_; }

 private:
  H1Conn& c_;
  Parser& p_;
  bool done_ = false;
  std::optional<base::Error> err_;
};

class H1Writer final : public ResponseWriter {
 public:
  H1Writer(H1Conn& c, Request& r, bool wantClose) : c_(c), r_(r), closeAfter_(wantClose) {
    isHead_ = r.method == "HEAD";
  }
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override;
  base::Result<http::Hijacked> Hijack() override;
  void Abort() override;

  // Completes the response (status 200 and Content-Length when nothing was sent yet).
  asio::awaitable<base::Status> Finish();
  bool Started() const { return status_ != 0 || headBuilt_; }
  bool HeadSent() const { return headBuilt_; }
  bool CloseAfter() const { return closeAfter_; }
  bool WasHijacked() const { return hijacked_; }
  bool Aborted() const { return aborted_; }
  void SetCloseAfter() { closeAfter_ = true; }

 private:
  void BuildHead(bool final);
  void FrameBody(std::string_view data);
  void AppendStatusLine(int version, int status);
  asio::awaitable<base::Status> SendOut();

  H1Conn& c_;
  Request& r_;
  http::Header header_;
  int status_ = 0;
  bool headBuilt_ = false;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool overran_ = false;  // the handler wrote past the declared length: the body was cut there
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string body_;  // body bytes held before the head is decided
  std::string out_;   // framed bytes waiting for the wire
  std::optional<base::Error> err_;
};

class HijackedStream;

class H1Conn final : public ConnBase, public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> s, std::optional<TLSInfo> tls,
         std::string remote)
      : srv_(std::move(srv)),
        stream_(std::move(s)),
        tls_(std::move(tls)),
        remote_(std::move(remote)),
        ex_(stream_->GetExecutor()),
        timer_(ex_),
        changed_(ex_),
        ownWait_(OwnWait(*stream_)) {}

  static asio::awaitable<void> Run(std::shared_ptr<H1Conn> self);

  void BeginShutdown() override {
    shutdown_ = true;
    if (idle_) CloseNow();
  }
  void ForceClose() override { CloseNow(); }

  // Reads at least one more byte into in_ (taking over a background wait or read in flight). With no input
  // buffer held (an idle connection) it waits for readability first and takes the buffer after. Waiting for
  // a request's first byte it parks instead (ErrParked).
  asio::awaitable<base::Status> Fill();
  // Writes bytes; writes of the response and of "100 Continue" never interleave.
  asio::awaitable<base::Status> Send(std::string_view data);
  void StartBackgroundRead();
  void CloseNow() {
    closed_ = true;
    stream_->Close();
    if (ctx_) ctx_->Cancel();
  }
  void WriteFailed() {
    broken_ = true;
    if (ctx_) ctx_->Cancel();
  }
  base::Result<http::Hijacked> TakeOver();

  InBuffer in_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool broken_ = false;   // a write failed, or the body ended early: nothing more goes out
  bool badBody_ = false;  // the body's framing is faulty: the request is answered 400 (or cut) and the end
  H1Writer* writer_ = nullptr;
  bool BodyReadUnderWay() const { return bodyReading_; }

 private:
  friend class HijackedStream;
  friend class H1Body;
  enum class HeadResult { kOk, kClosed, kBad, kTooLarge, kTimeout, kParked };
  // Which wait a head starts with: a new connection's, one between requests, or one a parked connection
  // goes on with (its deadline set already).
  enum class HeadWait { kFirst, kNext, kResumed };

  // Serves requests until the connection ends or parks; ends it unless it parked.
  asio::awaitable<void> Serve(HeadWait wait);
  asio::awaitable<void> Loop(HeadWait wait);
  asio::awaitable<HeadResult> ReadHead(Parser& p, HeadWait wait);
  // Fills a request from a parsed head; an error status (400, 417, 501) when it cannot be served.
  int BuildRequest(Parser& p, Request& r, bool& wantClose);
  asio::awaitable<void> ServeOne(Parser& p, Request& req, bool& keepGoing);
  asio::awaitable<void> ReplyError(int status, std::string_view text);
  asio::awaitable<void> Linger();
  asio::awaitable<bool> DrainBody(H1Body* body);
  // The background wait's outcome; a read follows while the handler runs.
  void OnReadable(base::Status st);
  static asio::awaitable<void> BackgroundRead(std::shared_ptr<H1Conn> self);
  void EndBackground();
  static asio::awaitable<void> Unpark(std::shared_ptr<H1Conn> self);

  void SetDeadline(Clock::time_point d);
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  void OnTimer(const boost::system::error_code& ec);

  std::shared_ptr<Server::State> srv_;
  std::shared_ptr<Stream> stream_;
  std::optional<TLSInfo> tls_;
  std::string remote_;
  asio::any_io_executor ex_;
  uint64_t id_ = 0;

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerExpiry_ = Clock::time_point::max();
  bool timedOut_ = false;
  bool writeStalled_ = false;  // the deadline that ended the connection was the stalled-write one

  // The background wait: a readability wait of the stream, no coroutine; while the handler runs a read (into
  // in_) follows it, so that a client's EOF cancels the request. Otherwise it only reports readability
  // (bgReadable_). It is also how an idle connection waits for its next request, and what wakes a parked one.
  bool bgActive_ = false;
  bool bgReading_ = false;   // its read into in_ is under way: in_ must not move
  bool bgReadable_ = false;  // it saw the stream readable and read nothing
  std::optional<base::Status> bgResult_;

  // A body read is under way. A handler may leave one running in a task of its own (a body capture that
  // stopped waiting): a second reader waits for it, and the request is not left behind while it runs, since
  // the read works on this request's parser.
  bool bodyReading_ = false;

  bool writing_ = false;

  // Wakes whoever waits for one of the above to change (the background wait, a body read, a write); each
  // re-checks its own condition. One event for the three: a connection rarely waits for two at once, and an
  // idle one keeps it as long as it lives.
  Event changed_;

  AsyncReadable* ownWait_;  // the stream's readability wait without a coroutine, when it has one
  bool parked_ = false;      // the serving coroutines ended; the background wait starts them again

  base::ContextPtr ctx_;
  bool closed_ = false;
  bool shutdown_ = false;
  bool idle_ = false;
  bool hijacked_ = false;
};

// The stream a hijacker gets: first whatever a background read in flight brings, then the connection itself.
class HijackedStream final : public Stream {
 public:
  explicit HijackedStream(std::shared_ptr<H1Conn> c) : c_(std::move(c)), s_(c_->stream_) {}
  ~HijackedStream() override { s_->Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (c_) {
      while (c_->bgActive_) co_await c_->changed_.Wait();
      auto pending = std::move(c_->bgResult_);
      c_->bgResult_.reset();
      if (c_->in_.Size() > 0) {
        std::size_t n = std::min(buf.size(), c_->in_.Size());
        std::memcpy(buf.data(), c_->in_.View().data(), n);
        c_->in_.Consume(n);
        co_return n;
      }
      if (pending && !*pending) co_return base::Fail(pending->error());
      // The connection's part is over; drop it so its buffers go.
      c_.reset();
    }
    co_return co_await s_->ReadSome(buf);
  }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override { co_return co_await s_->WriteAll(data); }
  asio::awaitable<base::Status> CloseWrite() override { co_return co_await s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  std::string RemoteAddr() const override { return remote_.empty() ? s_->RemoteAddr() : remote_; }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

  void SetRemote(std::string r) { remote_ = std::move(r); }

 private:
  std::shared_ptr<H1Conn> c_;
  std::shared_ptr<Stream> s_;
  std::string remote_;
};

// ---- connection ----

void H1Conn::SetDeadline(Clock::time_point d) {
  deadline_ = d;
  if (d >= timerExpiry_) return;  // the running timer fires earlier and re-arms
  timerExpiry_ = d;
  timer_.expires_at(d);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnTimer(ec); });
}

void H1Conn::OnTimer(const boost::system::error_code& ec) {
  if (ec) return;  // replaced by an earlier expiry, or the connection ended
  timerExpiry_ = Clock::time_point::max();
  if (closed_ || hijacked_) return;
  if (deadline_ <= Clock::now()) {
    timedOut_ = true;
    if (writing_) writeStalled_ = true;
    CloseNow();
    return;
  }
  if (deadline_ != Clock::time_point::max()) SetDeadline(deadline_);
}

asio::awaitable<base::Status> H1Conn::Fill() {
  // Nothing buffered (the wait for a request's first byte): the background wait, which holds no buffer either.
  if (in_.Capacity() == 0 && !bgReadable_) StartBackgroundRead();
  if (bgActive_ && idle_ && !bgReading_) {
    // Waiting for a request's first byte, with only the background wait to wait for: the serving coroutines
    // end here rather than wait (Serve), and the background wait starts them again. What a request costs
    // more for it is a coroutine start (the wait wakes one either way); an idle connection keeps no frame.
    parked_ = true;
    co_return base::Fail(ErrParked);
  }
  while (bgActive_) co_await changed_.Wait();
  bgReadable_ = false;  // the read below takes what the background wait saw
  if (bgResult_) {
    base::Status r = std::move(*bgResult_);
    bgResult_.reset();
    co_return r;  // on success its bytes are already in in_
  }
  if (closed_) co_return base::Fail(ErrEOF);
  auto span = in_.Prepare(kReadChunk);
  auto n = co_await stream_->ReadSome(span);
  if (!n) co_return base::Fail(n.error());
  in_.Commit(*n);
  co_return base::Ok();
}

void H1Conn::StartBackgroundRead() {
  // Pipelined bytes already buffered: the next request is there, nothing to watch for.
  if (bgActive_ || bgResult_ || closed_ || hijacked_ || in_.Size() > 0) return;
  bgActive_ = true;
  AsyncWaitReadable(*stream_, ownWait_,
                    [self = shared_from_this()](base::Status st) { self->OnReadable(std::move(st)); });
}

void H1Conn::OnReadable(base::Status st) {
  if (st && writer_ != nullptr && !hijacked_ && !closed_) {
    // The handler still runs: the bytes tell a client that went away from one that sent more early.
    bgReading_ = true;
    asio::co_spawn(ex_, BackgroundRead(shared_from_this()), asio::detached);
    return;
  }
  if (st) {
    // Idle, or taken over: whoever reads next reads the stream itself.
    bgReadable_ = true;
  } else {
    bgResult_ = std::move(st);
    if (ctx_) ctx_->Cancel();  // while the handler runs: the client is gone
  }
  EndBackground();
}

asio::awaitable<void> H1Conn::BackgroundRead(std::shared_ptr<H1Conn> self) {
  auto n = co_await self->stream_->ReadSome(self->in_.Prepare(kReadChunk));
  self->bgReading_ = false;
  if (n) {
    self->in_.Commit(*n);
    self->bgResult_ = base::Ok();
  } else {
    self->bgResult_ = base::Fail(n.error());
    // EOF or a reset while the handler runs: the client is gone.
    if (self->ctx_) self->ctx_->Cancel();
  }
  self->EndBackground();
}

void H1Conn::EndBackground() {
  bgActive_ = false;
  changed_.Notify();
  if (parked_) {
    parked_ = false;
    srv_->parked.fetch_sub(1, std::memory_order_relaxed);
    asio::co_spawn(ex_, Unpark(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> H1Conn::Unpark(std::shared_ptr<H1Conn> self) { co_await self->Serve(HeadWait::kResumed); }

asio::awaitable<base::Status> H1Conn::Send(std::string_view data) {
  while (writing_) co_await changed_.Wait();
  if (closed_ || broken_) co_return base::Fail(ErrEOF);
  writing_ = true;
  // The connection's one deadline is the stalled-write clock while a write is under way: each piece the
  // socket takes moves it on (a later deadline only updates the field; the running timer re-arms).
  const Clock::time_point before = deadline_;
  const base::Duration stall = srv_->opts.writeStallTimeout;
  base::Status st = base::Ok();
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kWriteStep);
    if (stall > base::Duration::zero()) SetDeadline(Clock::now() + stall);
    st = co_await stream_->WriteAll(piece);
    if (!st) break;
    data.remove_prefix(piece.size());
  }
  if (before == Clock::time_point::max()) {
    ClearDeadline();
  } else {
    SetDeadline(before);
  }
  writing_ = false;
  changed_.Notify();
  if (!st) {
    WriteFailed();
    if (writeStalled_) co_return base::Fail(ErrWriteStalled);
  }
  co_return st;
}

asio::awaitable<H1Conn::HeadResult> H1Conn::ReadHead(Parser& p, HeadWait wait) {
  bool headDeadline = false;
  idle_ = in_.Size() == 0;
  if (idle_ && shutdown_) co_return HeadResult::kClosed;
  if (wait != HeadWait::kResumed) {
    SetDeadline(Clock::now() + (wait == HeadWait::kFirst ? srv_->opts.readHeaderTimeout : srv_->opts.idleTimeout));
  }
  for (;;) {
    if (in_.Size() > 0) {
      idle_ = false;
      boost::system::error_code ec;
      std::size_t n = p.put(asio::buffer(in_.View().data(), in_.Size()), ec);
      in_.Consume(n);
      if (!ec && p.is_header_done()) {
        ClearDeadline();
        co_return HeadResult::kOk;
      }
      if (ec == bhttp::error::header_limit) co_return HeadResult::kTooLarge;
      if (ec && ec != bhttp::error::need_more) co_return HeadResult::kBad;
      if (n == 0 && in_.Size() >= srv_->opts.maxHeaderBytes) co_return HeadResult::kTooLarge;
      if (!headDeadline) {
        // The head's clock starts with its first byte (a slow drip of a head holds the socket no longer).
        headDeadline = true;
        SetDeadline(Clock::now() + srv_->opts.readHeaderTimeout);
      }
    }
    base::Status st = co_await Fill();
    if (!st) {
      if (parked_) co_return HeadResult::kParked;
      if (timedOut_) co_return HeadResult::kTimeout;
      co_return HeadResult::kClosed;
    }
  }
}

int H1Conn::BuildRequest(Parser& p, Request& r, bool& wantClose) {
  std::string_view target = r.requestURI;
  r.protoMajor = p.version / 10;
  r.protoMinor = p.version % 10;
  if (r.protoMajor != 1) return 505;
  r.proto = r.protoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  int hosts = p.hosts;
  int teCount = p.teCount;
  // RFC 9112 section 3.2: exactly one Host on HTTP/1.1.
  if (hosts > 1 || (hosts == 0 && r.protoMinor == 1)) return 400;
  // Absolute-form targets carry the authority themselves (RFC 9112 section 3.2.2).
  std::string_view pathPart = target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authStart = target.find("//") + 2;
    auto pathStart = target.find_first_of("/?", authStart);
    std::string_view authority = target.substr(authStart, pathStart == std::string_view::npos ? target.npos
                                                                                              : pathStart - authStart);
    r.host = std::string(authority);
    pathPart = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
  } else if (r.method == "CONNECT") {
    pathPart = {};
  } else if (target != "*" && !target.starts_with("/")) {
    return 400;
  }
  if (!SetURLFromTarget(r.url, pathPart)) return 400;

  // Framing (RFC 9112 section 6): Beast refuses a length beside chunked and conflicting lengths; any transfer
  // coding other than a lone "chunked" is refused rather than guessed at.
  if (teCount > 0) {
    // RFC 9112 section 6.1: a Transfer-Encoding in an HTTP/1.0 message means its framing is faulty (a 1.0
    // peer cannot have sent chunked); refused, not guessed at, as an intermediary may have framed it by length.
    if (r.protoMinor == 0) return 400;
    if (teCount > 1 || !p.chunked() || !base::EqualFoldASCII(r.header.Get("Transfer-Encoding"), "chunked")) return 501;
    if (r.header.Has("Content-Length")) return 400;
    r.header.Del("Transfer-Encoding");
  }
  if (p.chunked()) {
    r.contentLength = -1;
  } else if (auto cl = p.content_length()) {
    // Beast takes any 64-bit length; ours is signed, where -1 means unknown (it would be sent on chunked).
    if (*cl > static_cast<std::uint64_t>(INT64_MAX)) return 400;
    r.contentLength = static_cast<int64_t>(*cl);
  } else {
    r.contentLength = 0;
  }

  wantClose = !p.keep_alive();
  if (r.header.Has("Expect")) {
    if (!base::EqualFoldASCII(r.header.Get("Expect"), "100-continue")) return 417;
    r.header.Del("Expect");
    expectContinue_ = r.protoMinor == 1 && !p.is_done();
  }
  r.remoteAddr = remote_;
  r.tls = tls_;
  return 0;
}

asio::awaitable<void> H1Conn::ReplyError(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text.empty() ? StatusText(status) : text);
  std::string resp = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  if (co_await Send(resp)) co_await Linger();
  CloseNow();
}

asio::awaitable<void> H1Conn::Linger() {
  // Send FIN, then discard what the client still sends for a short while (kLingerTimeout).
  (void)co_await stream_->CloseWrite();
  SetDeadline(Clock::now() + kLingerTimeout);
  std::size_t total = in_.Size();
  in_.Consume(in_.Size());
  while (total < kLingerBytes) {
    if (!co_await Fill()) break;
    total += in_.Size();
    in_.Consume(in_.Size());
  }
}

asio::awaitable<bool> H1Conn::DrainBody(H1Body* body) {
  if (body == nullptr || body->Done()) co_return true;
  // The client may still wait for "100 Continue" before sending the body: we cannot reuse the connection.
  if (expectContinue_ && !continueSent_) co_return false;
  continueSent_ = true;
  char buf[16384];
  std::size_t total = 0;
  while (total <= kMaxDrainBytes) {
    auto n = co_await body->Read(std::span<char>(buf, sizeof buf));
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

asio::awaitable<void> H1Conn::ServeOne(Parser& p, Request& req, bool& keepGoing) {
  keepGoing = false;
  bool wantClose = false;
  expectContinue_ = false;
  continueSent_ = false;
  badBody_ = false;
  if (int status = BuildRequest(p, req, wantClose); status != 0) {
    co_await ReplyError(status, {});
    co_return;
  }
  std::unique_ptr<H1Body> ownedBody;
  H1Body* body = nullptr;
  if (!p.is_done()) {
    ownedBody = std::make_unique<H1Body>(*this, p);
    body = ownedBody.get();
    req.body = std::move(ownedBody);
  }
  ctx_ = base::Context::WithCancel(WorkerRootContext());
  req.ctx = ctx_;
  H1Writer w(*this, req, wantClose || shutdown_);
  writer_ = &w;
  if (body == nullptr) StartBackgroundRead();

  HandlerResult hr = co_await InvokeHandler(*srv_->handler, w, req);
  writer_ = nullptr;
  if (w.WasHijacked()) co_return;
  if (hr.outcome == Outcome::kError) {
    srv_->Log("http_handler_error", base::Error(hr.what));
  }
  if (hr.outcome != Outcome::kOk || w.Aborted()) {
    if (hr.outcome == Outcome::kError && !w.HeadSent() && !closed_ && !broken_) {
      // Nothing reached the client yet: it gets a plain status instead of a cut connection.
      H1Writer ew(*this, req, true);
      ew.WriteHeader(badBody_ ? 400 : 500);
      (void)co_await ew.Finish();
    }
    CloseNow();
    co_return;
  }
  if (closed_ || broken_) co_return;
  bool drained = true;
  if (req.body) drained = co_await DrainBody(body);
  if (badBody_) {
    // RFC 9112 section 6.3: a malformed body is answered 400 and the connection closed; a response already
    // under way is completed instead, as the client reads it already.
    if (!w.HeadSent()) {
      co_await ReplyError(400, {});
      co_return;
    }
    drained = false;
  }
  if (!drained) w.SetCloseAfter();
  if (shutdown_) w.SetCloseAfter();
  base::Status st = co_await w.Finish();
  ctx_->Cancel();
  // The request is over: its context need not wait with the connection for the next one.
  ctx_.reset();
  if (!st || closed_) co_return;
  if (w.CloseAfter()) {
    (void)co_await stream_->CloseWrite();
    co_return;
  }
  keepGoing = true;
}

asio::awaitable<void> H1Conn::Run(std::shared_ptr<H1Conn> self) {
  auto [id, stopping] = self->srv_->Register(self, self->ex_);
  self->id_ = id;
  self->shutdown_ = stopping;
  co_await self->Serve(HeadWait::kFirst);
}

asio::awaitable<void> H1Conn::Serve(HeadWait wait) {
  try {
    co_await Loop(wait);
  } catch (const std::exception& e) {
    // A fault in this connection's code must not leave it registered (Shutdown would wait for it).
    parked_ = false;
    srv_->Log("http_connection_error", base::Error(e.what()));
  }
  if (parked_) {
    // Registered still, its deadline running: the background wait serves on.
    srv_->parked.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (ctx_) ctx_->Cancel();
  timer_.cancel();
  if (!hijacked_) {
    srv_->Unregister(id_);
    stream_->Close();
  }
}

asio::awaitable<void> H1Conn::Loop(HeadWait wait) {
  while (!closed_ && !hijacked_) {
    if (!bgReading_) {
      // Nothing unread: the connection waits for its next request without an input buffer. Otherwise one
      // large head must not keep its buffer for the rest of a long keep-alive connection.
      in_.Release();
      in_.Shrink(kReadChunk, kShrinkAbove);
    }
    Request req;
    Parser p(req);
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX)));
    p.body_limit(boost::none);
    p.eager(false);
    HeadResult hr = co_await ReadHead(p, wait);
    wait = HeadWait::kNext;
    if (hr == HeadResult::kParked) co_return;
    if (hr == HeadResult::kTooLarge) {
      co_await ReplyError(431, {});
      break;
    }
    if (hr == HeadResult::kBad) {
      co_await ReplyError(400, {});
      break;
    }
    if (hr != HeadResult::kOk) break;
    bool keepGoing = false;
    co_await ServeOne(p, req, keepGoing);
    // The parser and the body go with this iteration. A connection that ends here is closed first, so a
    // read left waiting for the client ends at once; one taken over has its reads elsewhere.
    if (bodyReading_ && !hijacked_ && !keepGoing) CloseNow();
    while (bodyReading_ && !hijacked_) co_await changed_.Wait();
    if (!keepGoing) break;
  }
}

base::Result<http::Hijacked> H1Conn::TakeOver() {
  hijacked_ = true;
  ClearDeadline();
  timer_.cancel();
  srv_->Unregister(id_);
  auto hs = std::make_unique<HijackedStream>(shared_from_this());
  hs->SetRemote(remote_);
  http::Hijacked out;
  // Bytes a background read still in flight brings reach the hijacker through the stream's first read.
  out.buffered = in_.Take();
  out.stream = std::move(hs);
  return out;
}

// ---- body ----

asio::awaitable<base::Result<std::size_t>> H1Body::Read(std::span<char> buf) {
  while (c_.bodyReading_) co_await c_.changed_.Wait();
  c_.bodyReading_ = true;
  // The turn ends however the read does (a result, an error, or a thrown await).
  struct Turn {
    H1Conn& c;
    ~Turn() {
      c.bodyReading_ = false;
      c.changed_.Notify();
    }
  } turn{c_};
  if (done_) co_return 0;
  if (err_) co_return base::Fail(*err_);
  if (buf.empty()) co_return 0;
  if (c_.expectContinue_ && !c_.continueSent_) {
    c_.continueSent_ = true;
    if (c_.writer_ == nullptr || !c_.writer_->HeadSent()) {
      base::Status st = co_await c_.Send("HTTP/1.1 100 Continue\r\n\r\n");
      if (!st) {
        err_ = st.error();
        co_return base::Fail(*err_);
      }
    }
  }
  for (;;) {
    if (c_.in_.Size() > 0) {
      p_.dst = buf.data();
      p_.dstSize = buf.size();
      p_.copied = 0;
      boost::system::error_code ec;
      std::size_t n = p_.put(asio::buffer(c_.in_.View().data(), c_.in_.Size()), ec);
      c_.in_.Consume(n);
      std::size_t got = p_.copied;
      p_.dst = nullptr;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        err_ = base::Error(fmt::format("http: invalid request body: {}", ec.message()));
        c_.badBody_ = true;
        co_return base::Fail(*err_);
      }
      if (p_.is_done()) {
        done_ = true;
        c_.StartBackgroundRead();
      }
      if (got > 0) co_return got;
      if (done_) co_return 0;
      if (n > 0) continue;  // framing only (a chunk header); parse on
    }
    base::Status st = co_await c_.Fill();
    if (!st) {
      err_ = st.error().Is(ErrEOF) ? ErrUnexpectedEOF : st.error();
      c_.broken_ = true;
      co_return base::Fail(*err_);
    }
  }
}

// ---- writer ----

void H1Writer::WriteHeader(int status) {
  NoteWriteHeader(status);
  if (hijacked_ || headBuilt_ || status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status < 200 && status != 101) {
    // Informational heads go out with the next write; the final status may follow.
    AppendStatusLine(11, status);
    for (const auto& e : header_.Entries()) {
      if (!IsToken(e.name)) continue;
      for (const auto& v : e.values) AppendHeaderLine(out_, e.name, v);
    }
    out_ += "\r\n";
    if (status == 100) c_.continueSent_ = true;
    return;
  }
  status_ = status;
  bodyAllowed_ = !(status == 204 || status == 304 || status == 101);
}

void H1Writer::FrameBody(std::string_view data) {
  if (data.empty() || !bodyAllowed_ || isHead_) return;
  if (chunked_) {
    char num[20];
    auto [end, ec] = std::to_chars(num, num + sizeof num, data.size(), 16);
    out_.append(num, end);
    out_ += "\r\n";
    out_ += data;
    out_ += "\r\n";
  } else {
    out_ += data;
  }
}

void H1Writer::AppendStatusLine(int version, int status) {
  out_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num, status);
  out_.append(num, end);
  out_ += ' ';
  std::string_view reason = StatusText(status);
  out_ += reason.empty() ? std::string_view("status code") : reason;
  out_ += "\r\n";
}

void H1Writer::BuildHead(bool final) {
  headBuilt_ = true;
  header_.Del("Transfer-Encoding");
  if (header_.Has("Content-Length")) {
    declared_ = DeclaredLength(header_);
    if (declared_ < 0) header_.Del("Content-Length");
  }
  if (bodyAllowed_ && !isHead_ && declared_ >= 0 && body_.size() > static_cast<std::size_t>(declared_)) {
    // The length was set after more than it had been written.
    body_.resize(static_cast<std::size_t>(declared_));
    overran_ = true;
    closeAfter_ = true;
  }
  // The length the server supplies goes onto the wire only: the handler's header stays as it set it.
  bool supplyLength = false;
  if (!bodyAllowed_) {
    header_.Del("Content-Length");
    declared_ = -1;
  } else if (declared_ < 0) {
    if (final && (!isHead_ || !body_.empty())) {
      supplyLength = true;
      declared_ = static_cast<int64_t>(body_.size());
    } else if (!final && !isHead_) {
      if (r_.protoMinor >= 1) {
        chunked_ = true;
      } else {
        closeAfter_ = true;  // HTTP/1.0 without a length: the end of the connection ends the body
      }
    }
  }
  if (const HeaderValues* conn = header_.Values("Connection"); conn != nullptr) {
    if (base::EqualFoldASCII(conn->front(), "close")) closeAfter_ = true;
    header_.Del("Connection");
  }

  // Written straight into the output buffer, fields in the handler's order, then what the server adds;
  // sized once for the head and the body bytes held back so far.
  std::size_t size = out_.size() + body_.size() + 160;
  for (const auto& e : header_.Entries()) {
    for (const auto& v : e.values) size += e.name.size() + v.size() + 4;
  }
  out_.reserve(size);
  AppendStatusLine(r_.protoMinor == 0 ? 10 : 11, status_);
  bool haveDate = false;
  for (const auto& e : header_.Entries()) {
    if (!IsToken(e.name)) continue;
    if (e.name == "Date") haveDate = true;
    for (const auto& v : e.values) AppendHeaderLine(out_, e.name, v);
  }
  if (supplyLength) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, declared_);
    AppendHeaderLine(out_, "Content-Length", std::string_view(num, static_cast<std::size_t>(end - num)));
  }
  if (!haveDate) AppendHeaderLine(out_, "Date", DateHeader());
  if (chunked_) out_ += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_) {
    out_ += "Connection: close\r\n";
  } else if (r_.protoMinor == 0) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  FrameBody(body_);
  body_.clear();
}

asio::awaitable<base::Status> H1Writer::SendOut() {
  if (out_.empty()) co_return base::Ok();
  base::Status st = co_await c_.Send(out_);
  out_.clear();
  if (!st) err_ = st.error();
  co_return st;
}

asio::awaitable<base::Status> H1Writer::Write(std::string_view data) {
  NoteWriteOrFlush();
  const std::size_t size = data.size();
  if (hijacked_) co_return base::Fail(ErrHijacked);
  if (err_) co_return base::Fail(*err_);
  if (aborted_) co_return base::Fail(ErrEOF);
  if (overran_) co_return base::Fail(ErrContentLength);
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed_) {
    co_return base::Fail(base::Error("http: request method or response status code does not allow body"));
  }
  if (!isHead_) {
    // Bytes past the declared length would be read as the start of the next response: send the body up to
    // the length, then end the connection (Finish closes it; nothing more is written).
    int64_t limit = headBuilt_ ? declared_ : DeclaredLength(header_);
    if (limit >= 0 && written_ + static_cast<int64_t>(data.size()) > limit) {
      data = data.substr(0, static_cast<std::size_t>(std::max<int64_t>(0, limit - written_)));
      overran_ = true;
      closeAfter_ = true;
    }
  }
  written_ += static_cast<int64_t>(data.size());
  if (declared_ >= 0 && written_ > declared_) co_return base::Fail(ErrContentLength);  // HEAD: nothing is sent
  if (!headBuilt_) {
    body_ += data;
    if (!overran_ && body_.size() < kWriteBufferLimit) {
      NoteWritten(size);
      co_return base::Ok();
    }
    BuildHead(false);
  } else {
    FrameBody(data);
    if (!overran_ && out_.size() < kWriteBufferLimit) {
      NoteWritten(size);
      co_return base::Ok();
    }
  }
  base::Status st = co_await SendOut();
  if (st && overran_) co_return base::Fail(ErrContentLength);
  if (st) NoteWritten(size);
  co_return st;
}

asio::awaitable<base::Status> H1Writer::Flush() {
  NoteWriteOrFlush();
  if (hijacked_) co_return base::Fail(ErrHijacked);
  if (err_) co_return base::Fail(*err_);
  if (aborted_) co_return base::Fail(ErrEOF);
  if (overran_) co_return base::Fail(ErrContentLength);
  if (status_ == 0) WriteHeader(200);
  if (!headBuilt_) BuildHead(false);
  co_return co_await SendOut();
}

asio::awaitable<base::Status> H1Writer::Finish() {
  if (hijacked_ || aborted_) co_return base::Ok();
  if (err_) co_return base::Fail(*err_);
  if (status_ == 0) WriteHeader(200);
  if (!headBuilt_) BuildHead(true);
  if (chunked_) out_ += "0\r\n\r\n";
  if (declared_ >= 0 && written_ < declared_ && bodyAllowed_ && !isHead_) {
    // A short body: the client cannot find the next response's start.
    closeAfter_ = true;
  }
  co_return co_await SendOut();
}

base::Result<http::Hijacked> H1Writer::Hijack() {
  if (hijacked_) return base::Fail(ErrHijacked);
  if (headBuilt_ || status_ != 0 || !out_.empty()) {
    return base::Fail(base::Error("http: Hijack called after the response was started"));
  }
  // A read of the body still under way (left running by a task of the handler) works on this request's
  // parser and buffer, which the hijacker would take over: refused rather than raced.
  if (c_.BodyReadUnderWay()) {
    return base::Fail(base::Error("http: Hijack called while the request body is being read"));
  }
  auto h = c_.TakeOver();
  if (h) {
    hijacked_ = true;
    NoteHijacked();
  }
  return h;
}

void H1Writer::Abort() {
  NoteAborted();
  aborted_ = true;
  c_.CloseNow();
}

}  // namespace

asio::awaitable<void> RunH1(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> stream,
                            std::optional<TLSInfo> tls, std::string remote) {
  return H1Conn::Run(std::make_shared<H1Conn>(std::move(srv), std::move(stream), std::move(tls), std::move(remote)));
}

}  // namespace kavren::net::http::detail
