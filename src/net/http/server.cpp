/*
 * Accepts connections, serves each one in a detached coroutine on its own executor, and stops them
 * on request. AcceptLoop hands a socket, after a TLS handshake if there is a context, to
 * ServeStream, which picks HTTP/2 or HTTP/1. The coroutines share Server::State through a
 * shared_ptr; its mutex guards the stop flags and the tables of acceptors and connections.
 * Shutdown and Close set their flag under that mutex before they touch acceptors or connections,
 * so whatever registers later sees it. The helpers at the top turn handler exceptions into
 * outcomes and format or read header fields.
 */
#include "net/http/server.h"

#include <charconv>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/core.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/time.h"
#include "net/http/cookie.h"
#include "net/http/server_internal.h"
#include "net/tcp.h"
#include "net/tls/server_context.h"

namespace kavren::net::http {

const base::Error ErrServerClosed = base::Error::Sentinel("http: Server closed");
const base::Error ErrWriteStalled = base::Error::Sentinel("http: response write made no progress");

namespace detail {

// Turns whatever the handler throws into a result, so that the protocol code need not catch.
// AbortHandler, as ReverseProxy throws it after a broken body, is kept apart from real errors as
// kAbort.
asio::awaitable<HandlerResult> InvokeHandler(Handler& handler, ResponseWriter& w, Request& r) {
  try {
    co_await handler.ServeHTTP(w, r);
    co_return HandlerResult{};
  } catch (const AbortHandler&) {
    co_return HandlerResult{Outcome::kAbort, {}};
  } catch (const std::exception& e) {
    co_return HandlerResult{Outcome::kError, e.what()};
  } catch (...) {
    co_return HandlerResult{Outcome::kError, "unknown exception"};
  }
}

const base::ContextPtr& WorkerRootContext() {
  thread_local base::ContextPtr root = base::Context::Background();
  return root;
}

// Formats the date at most once per second and thread. The reference is to a thread-local string
// that a later call may rewrite, so copy it if it must outlast a suspension.
const std::string& DateHeader() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = HTTPDate(base::Time::FromUnix(now));
    cachedAt = now;
  }
  return cached;
}


// Replaces each CR, LF and NUL of the appended part with one space, so a value cannot end its
// header line early: "a\r\nb" becomes "a", two spaces, "b". What out held before is not touched.
void AppendSanitizedValue(std::string& out, std::string_view value) {
  const std::size_t from = out.size();
  out += value;
  for (std::size_t i = from; i < out.size(); ++i) {
    char& c = out[i];
    const auto b = static_cast<unsigned char>(c);
    // The first comparison settles nearly every byte of ordinary text with a single test.
    if (b <= '\r' && (b == '\r' || b == '\n' || b == 0)) c = ' ';
  }
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  AppendSanitizedValue(out, value);
  return out;
}

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  AppendSanitizedValue(out, value);
  out += "\r\n";
}


// Returns -1 both for a missing field and for one that is not a plain non-negative number. "12abc"
// fails because parsing stops before the end, "-5" by its sign, and a value beyond int64_t through
// ec.
int64_t DeclaredLength(const Header& h) {
  const auto* v = h.Values("Content-Length");
  if (v == nullptr || v->empty()) return -1;
  const std::string& s = v->front();
  int64_t n = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return -1;
  return n;
}

namespace {

// The protocol's own coroutine, not one around it: no frame of this waits as long as the connection lives.
asio::awaitable<void> ServeStream(std::shared_ptr<Server::State> srv, StreamPtr stream, std::optional<TLSInfo> tls,
                                  std::string remote) {
  std::shared_ptr<Stream> s(std::move(stream));
  // The accept paths pass no address; a ServeConn caller may supply its own.
  if (remote.empty()) remote = s->RemoteAddr();
  if (tls && tls->alpn == "h2" && srv->opts.enableHTTP2) {
    return RunH2(std::move(srv), std::move(s), std::move(tls), std::move(remote));
  }
  return RunH1(std::move(srv), std::move(s), std::move(tls), std::move(remote));
}

// Runs in the connection's own coroutine, so a slow handshake holds up neither the accept loop nor
// other clients. A failure is logged and ends this connection only.
asio::awaitable<void> HandshakeAndServe(std::shared_ptr<Server::State> srv, std::shared_ptr<tls::ServerContext> ctx,
                                        asio::ip::tcp::socket sock) {
  auto accepted = co_await tls::Handshake(std::move(ctx), std::move(sock), srv->opts.tlsHandshakeTimeout);
  if (!accepted) {
    srv->Log("tls_handshake_error", accepted.error());
    co_return;
  }
  co_await ServeStream(std::move(srv), std::move(accepted->stream), std::move(accepted->info), {});
}

// Errors after which the acceptor is still usable: resources ran out, or the one pending
// connection failed. Any other error ends AcceptLoop.
bool TransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

asio::awaitable<base::Status> AcceptLoop(std::shared_ptr<Server::State> srv, asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<tls::ServerContext> tlsContext) {
  uint64_t id;
  {
    // The flag test and the registration share one lock: a stop either finds this acceptor in the
    // table or is seen here. The entry is a raw pointer to the caller's acceptor, so it must be
    // unregistered before the loop returns.
    std::lock_guard lock(srv->mu);
    if (srv->shuttingDown || srv->closed) co_return base::Fail(ErrServerClosed);
    id = srv->nextId++;
    srv->acceptors[id] = Server::State::AcceptorEntry{&acceptor, acceptor.get_executor()};
  }
  auto unregister = [&] {
    std::lock_guard lock(srv->mu);
    srv->acceptors.erase(id);
  };
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // The socket is created on the executor chosen here, and the connection later runs there; with
    // a worker pool, Next() is asked again for each accept.
    asio::any_io_executor target =
        srv->opts.workers ? asio::any_io_executor(srv->opts.workers->Next().get_executor()) : acceptor.get_executor();
    auto [ec, sock] = co_await acceptor.async_accept(target, kTuple);
    if (ec) {
      bool stopping;
      {
        // CloseAcceptors makes the pending accept fail, and only the flags tell that from a real
        // error. The inner scope frees the mutex before unregister() takes it again.
        std::lock_guard lock(srv->mu);
        stopping = srv->shuttingDown || srv->closed;
      }
      if (stopping) {
        unregister();
        co_return base::Fail(ErrServerClosed);
      }
      if (TransientAcceptError(ec)) {
        // Running out of descriptors is usually brief: back off instead of spinning or giving up.
        srv->Log("accept_error", base::Error(ec.message()));
        asio::steady_timer t(acceptor.get_executor(), backoff);
        (void)co_await t.async_wait(kTuple);
        // Waits run 5, 10, 20 ms and so on up to 1000; a successful accept resets them.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      unregister();
      co_return base::Fail(fmt::format("accept: {}", ec.message()));
    }
    backoff = std::chrono::milliseconds(5);
    SetTcpKeepAlive(sock, srv->opts.tcpKeepAlive);
    // Fetched before the socket is moved from in the co_spawn arguments.
    auto ex = sock.get_executor();
    if (tlsContext) {
      asio::co_spawn(ex, HandshakeAndServe(srv, tlsContext, std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(ex, ServeStream(srv, MakeTcpStream(std::move(sock)), std::nullopt, {}), asio::detached);
    }
  }
}

}  // namespace
}  // namespace detail

// The connection is entered even when the server is stopping, and the returned flag says so. One
// that registers after ForEachConn took its snapshot learns of the stop only this way.
std::pair<uint64_t, bool> Server::State::Register(const std::shared_ptr<detail::ConnBase>& conn,
                                                  asio::any_io_executor ex) {
  std::lock_guard lock(mu);
  uint64_t id = nextId++;
  conns[id] = ConnEntry{conn, std::move(ex)};
  return {id, shuttingDown || closed};
}

void Server::State::Unregister(uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
}

// Coroutines hold their own reference to the state, so it outlives the Server while connections
// still run.
Server::Server(ServerOptions options, HandlerPtr handler, ServerLogFn log) : state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  state_->handler = std::move(handler);
  state_->log = std::move(log);
}

Server::~Server() = default;

asio::awaitable<base::Status> Server::Serve(asio::ip::tcp::acceptor& acceptor) {
  co_return co_await detail::AcceptLoop(state_, acceptor, nullptr);
}

asio::awaitable<base::Status> Server::ServeTLS(asio::ip::tcp::acceptor& acceptor,
                                               std::shared_ptr<tls::ServerContext> tlsContext) {
  co_return co_await detail::AcceptLoop(state_, acceptor, std::move(tlsContext));
}

void Server::ServeConn(StreamPtr stream, std::optional<TLSInfo> tls, std::string remoteAddr) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->shuttingDown || state_->closed) {
      stream->Close();
      return;
    }
  }
  // Taken first, because the stream is moved from in the next statement.
  auto ex = stream->GetExecutor();
  asio::co_spawn(ex, detail::ServeStream(state_, std::move(stream), std::move(tls), std::move(remoteAddr)),
                 asio::detached);
}

namespace {

// Closes every registered acceptor on its own executor, unless it was unregistered meanwhile.
void CloseAcceptors(const std::shared_ptr<Server::State>& st) {
  std::lock_guard lock(st->mu);
  for (auto& [id, entry] : st->acceptors) {
    asio::post(entry.ex, [st, id = id] {
      std::lock_guard inner(st->mu);
      // Looked up again by id, as the loop may have returned and its acceptor be gone. Holding the
      // mutex through close() keeps unregister() waiting until then.
      auto it = st->acceptors.find(id);
      if (it == st->acceptors.end()) return;
      boost::system::error_code ec;
      it->second.acceptor->close(ec);
    });
  }
}

// Queues f for each connection on that connection's executor and returns without waiting. Only
// weak references are held, so a connection that ends first is skipped.
template <typename F>
void ForEachConn(const std::shared_ptr<Server::State>& st, F f) {
  std::vector<Server::State::ConnEntry> snapshot;
  {
    std::lock_guard lock(st->mu);
    for (auto& [id, e] : st->conns) snapshot.push_back(e);
  }
  for (auto& e : snapshot) {
    asio::post(e.ex, [w = e.conn, f] {
      if (auto c = w.lock()) f(*c);
    });
  }
}

}  // namespace

// Polls until the last connection has unregistered, with pauses of 5, 10, 20, 40, 80 and then 100
// ms. At the deadline it fails but closes nothing by force; that is left to Close.
asio::awaitable<base::Status> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(state_->mu);
    state_->shuttingDown = true;
  }
  CloseAcceptors(state_);
  ForEachConn(state_, [](detail::ConnBase& c) { c.BeginShutdown(); });
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto poll = std::chrono::milliseconds(5);
  for (;;) {
    if (ActiveConnections() == 0) co_return base::Ok();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return base::Fail(base::ErrDeadlineExceeded);
    // Capped at the deadline so that the last pause does not overrun it.
    timer.expires_at(std::min(deadline, now + poll));
    (void)co_await timer.async_wait(detail::kTuple);
    poll = std::min(poll * 2, std::chrono::milliseconds(100));
  }
}

// Does not wait: connections stay counted until each has unregistered.
void Server::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  CloseAcceptors(state_);
  ForEachConn(state_, [](detail::ConnBase& c) { c.ForceClose(); });
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

// A relaxed read gives a momentary figure and orders no other memory access.
std::size_t Server::ParkedConnections() const { return state_->parked.load(std::memory_order_relaxed); }

}  // namespace kavren::net::http
