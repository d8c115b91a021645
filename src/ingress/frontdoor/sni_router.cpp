/*
 * Accepts connections on several listeners and sends each one to a raw relay or to the HTTP side,
 * chosen by the server name in its first TLS record. Serve runs one accept loop per listener, and
 * each accepted socket gets its own handleConn coroutine: optional PROXY header, peek, route
 * lookup, then relay or handshake and hand-off through listener_. The route tables are shared
 * under mu_ and copied out before anything suspends, so routes can change while connections are
 * running. A semaphore bounds the relays chosen by route.
 */
#include "ingress/frontdoor/sni_router.h"

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.h"
#include "net/tcp.h"

namespace kavren::ingress::frontdoor {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Consecutive failures that end a loop. With AcceptBackoff's waits, 99 pauses come first: 1.27 s
// for the first seven and 1.28 s for each of the other 92, about two minutes in all.
constexpr int kMaxAcceptFailures = 100;
constexpr int kAcceptsPerTurn = 16;

void CloseSocket(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}

bool IsWildcard(std::string_view host) { return host.size() >= 2 && host.starts_with("*."); }

}  // namespace

// A wake-up grants no permit, it only prompts another try, so a newcomer can take the freed permit
// first and this caller queues again. False means ctx ended and no permit is held, so the caller
// must not call Release.
asio::awaitable<bool> AsyncSemaphore::Acquire(const base::ContextPtr& ctx) {
  // Locks are taken only in plain functions: never across a suspension point, nor around co_return.
  for (;;) {
    base::ContextPtr ev;
    switch (tryAcquireOrQueue(ctx, ev)) {
      case Outcome::kAcquired:
        co_return true;
      case Outcome::kCancelled:
        co_return false;
      case Outcome::kQueued:
        break;
    }
    co_await ev->Wait();
    // Release has already unlinked an event it woke; one that ended through ctx is still listed
    // and would otherwise use up a later Release's wake-up.
    dropWaiter(ev);
  }
}

AsyncSemaphore::Outcome AsyncSemaphore::tryAcquireOrQueue(const base::ContextPtr& ctx, base::ContextPtr& ev) {
  std::lock_guard lock(mu_);
  // Checked before free_, so an ended context gets no permit even when some are free.
  if (ctx->Done()) return Outcome::kCancelled;
  if (free_ > 0) {
    --free_;
    return Outcome::kAcquired;
  }
  ev = base::Context::WithCancel(ctx);
  waiters_.push_back(ev);
  return Outcome::kQueued;
}

void AsyncSemaphore::dropWaiter(const base::ContextPtr& ev) {
  std::lock_guard lock(mu_);
  waiters_.remove(ev);
}

void AsyncSemaphore::Release() {
  base::ContextPtr ev;
  {
    std::lock_guard lock(mu_);
    ++free_;
    if (!waiters_.empty()) {
      ev = std::move(waiters_.front());
      waiters_.pop_front();
    }
  }
  // Cancelled after the lock is dropped, so a waiter resumed at once can take mu_ itself.
  if (ev) ev->Cancel();
}

std::size_t AsyncSemaphore::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

// listener_ and sem_ read the member options_, since the parameter has been moved from by then.
// Members are initialised in declaration order, so options_ must stay declared ahead of both.
SNIRouter::SNIRouter(Handshaker handshake, SNIRouterOptions options)
    : handshake_(std::move(handshake)),
      options_(std::move(options)),
      listener_(options_.handoffCapacity),
      sem_(options_.maxConcurrent) {}

// Adding a host again replaces its route. "*" sets the single fallback, kept apart from the tables
// so that handleConn can tell a real match from the default.
void SNIRouter::AddRoute(SNIRoute route) {
  std::unique_lock lock(mu_);
  if (route.Host == "*") {
    fallback_ = std::move(route);
    return;
  }
  if (IsWildcard(route.Host)) {
    for (auto& w : wildcards_) {
      if (base::EqualFoldASCII(w.Host, route.Host)) {
        w = std::move(route);
        return;
      }
    }
    wildcards_.push_back(std::move(route));
    return;
  }
  // Copied, because the route that holds the name is itself moved into the map in the same call.
  auto host = route.Host;
  routes_.insert_or_assign(std::move(host), std::move(route));
}

void SNIRouter::RemoveRoute(std::string_view host) {
  std::unique_lock lock(mu_);
  if (host == "*") {
    fallback_.reset();
    return;
  }
  if (host.starts_with("*.")) {
    std::erase_if(wildcards_, [&](const SNIRoute& w) { return base::EqualFoldASCII(w.Host, host); });
    return;
  }
  if (auto it = routes_.find(host); it != routes_.end()) {
    routes_.erase(it);
    return;
  }
  // The direct lookup missed; the stored key may differ from host in letter case, so compare each
  // one ignoring case.
  for (auto it = routes_.begin(); it != routes_.end(); ++it) {
    if (base::EqualFoldASCII(it->first, host)) {
      routes_.erase(it);
      return;
    }
  }
}

// Returns a copy, so the caller can use the route across suspensions while others edit the tables.
// The fallback is not consulted here; that is left to handleConn.
std::optional<SNIRoute> SNIRouter::lookupRoute(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = routes_.find(name); it != routes_.end()) return it->second;
  std::string lower = base::ToLowerASCII(name);
  // The longest matching suffix wins whatever the list order: for a.b.example.com, "b.example.com"
  // (13) beats "example.com" (11). best points into wildcards_ and is valid only while the lock is
  // held.
  const SNIRoute* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& w : wildcards_) {
    std::string suffix = base::ToLowerASCII(std::string_view(w.Host).substr(2));
    if (suffix.empty() || suffix.size() <= bestLen) continue;
    if (lower.ends_with(suffix)) {
      best = &w;
      bestLen = suffix.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

// Doubles from 10 ms per failure and stops once past one second: 1 gives 10 ms, 2 gives 20, 7
// gives 640, and 8 or more give 1280.
std::chrono::milliseconds SNIRouter::AcceptBackoff(int failures) {
  std::chrono::milliseconds d(10);
  for (int i = 1; i < failures && d < std::chrono::milliseconds(1000); ++i) d *= 2;
  return d;
}

namespace {

// How the accept loops of one Serve end: the first outcome is kept (a failure, or the context's error), and
// the last loop to end wakes Serve.
struct LoopsEnding {
  std::mutex mu;
  std::optional<base::Error> first;
  std::size_t running = 0;
  // Derived from Background, not from Serve's context: a cancelled Serve must still wait for its
  // loops, which use the router and the caller's acceptors.
  base::ContextPtr allEnded = base::Context::WithCancel(base::Context::Background());

  void End(std::exception_ptr ep, const base::Status& st) {
    bool last;
    {
      std::lock_guard lock(mu);
      if (!first && ep) first = base::Error("accept loop: unexpected exception");
      if (!first && !st) first = st.error();
      last = --running == 0;
    }
    if (last) allEnded->Cancel();
  }
  std::optional<base::Error> First() {
    std::lock_guard lock(mu);
    return first;
  }
};

}  // namespace

asio::awaitable<base::Status> SNIRouter::Serve(base::ContextPtr ctx, std::span<asio::ip::tcp::acceptor> acceptors) {
  if (auto err = ctx->Err()) co_return base::Fail(*err);
  if (acceptors.empty()) co_return base::Fail("sni router: no listener");
  // A loop that ends (ctx ended, or 100 failures) ends the others: Serve returns when all have.
  auto loops = base::Context::WithCancel(ctx);
  auto ending = std::make_shared<LoopsEnding>();
  // Set before any loop starts, so one that ends at once cannot bring the count to zero while
  // others are still to be spawned.
  ending->running = acceptors.size();
  for (auto& acceptor : acceptors) PrepareListener(acceptor, options_.tcpKeepAlive);
  for (auto& acceptor : acceptors) {
    // The loop stops on loops, but its connections get ctx: one failing listener stops the
    // accepting without cancelling connections already being handled.
    asio::co_spawn(acceptor.get_executor(), acceptLoop(loops, ctx, acceptor),
                   [ending, loops](std::exception_ptr ep, base::Status st) {
                     ending->End(ep, st);
                     loops->Cancel();
                   });
  }
  co_await ending->allEnded->Wait();
  // The loop that failed reports before it cancels the others, so their cancellation errors do not
  // replace its own. Serve has no success result.
  auto first = ending->First();
  if (!first) first = ctx->Err();
  co_return base::Fail(first.value_or(base::ErrCanceled));
}

asio::awaitable<base::Status> SNIRouter::acceptLoop(base::ContextPtr ctx, base::ContextPtr connCtx,
                                                    asio::ip::tcp::acceptor& acceptor) {
  int failures = 0;
  int inARow = 0;
  asio::steady_timer timer(acceptor.get_executor());
  // accept4 on the listener's descriptor must never block the worker.
  {
    boost::system::error_code nbErr;
    acceptor.native_non_blocking(true, nbErr);
    if (nbErr) co_return base::Fail(base::Errorf("listener: {}", nbErr.message()));
  }
  for (;;) {
    if (auto err = ctx->Err()) co_return base::Fail(*err);
    // accept reports the peer, so no connection asks its socket for it again. Queued connections are
    // taken without a wait; the loop lets the worker's other work run every few of them.
    asio::ip::tcp::endpoint peer;
    boost::system::error_code ec;
    auto socket = net::AcceptNow(acceptor, peer, ec);
    if (ec == asio::error::would_block) {
      inARow = 0;
      auto r = co_await (acceptor.async_wait(asio::socket_base::wait_read, kTuple) || ctx->Wait());
      if (r.index() == 1) co_return base::Fail(*ctx->Err());
      auto [wec] = std::get<0>(r);
      // Readable is only a hint, so go back and accept. Finding nothing queued leaves failures
      // unchanged; only an accepted connection resets it.
      if (!wec) continue;
      ec = wec;
    }
    if (!ec) {
      failures = 0;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, handleConn(connCtx, std::move(socket), peer), asio::detached);
      // With 40 connections queued, the loop yields after the 16th and the 32nd.
      if (++inARow >= kAcceptsPerTurn) {
        inARow = 0;
        co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    // An error that comes with the end of ctx is reported as the context's, not counted as a
    // listener failure.
    if (auto err = ctx->Err()) co_return base::Fail(*err);
    ++failures;
    if (failures >= kMaxAcceptFailures) {
      co_return base::Fail(base::Errorf("listener accept failed {} times: {}", failures, ec.message()));
    }
    timer.expires_after(AcceptBackoff(failures));
    auto w = co_await (timer.async_wait(kTuple) || ctx->Wait());
    if (w.index() == 1) co_return base::Fail(*ctx->Err());
  }
}

void SNIRouter::PrepareListener(asio::ip::tcp::acceptor& acceptor, base::Duration tcpKeepAlive) {
  if (tcpKeepAlive > base::Duration(0)) {
    net::SetTcpKeepAlive(acceptor, tcpKeepAlive);
  } else {
    // Turned off explicitly: a listener prepared again with probes off must stop handing them on.
    boost::system::error_code ignored;
    acceptor.set_option(asio::socket_base::keep_alive(false), ignored);
  }
  net::SetNoDelay(acceptor);
}

asio::awaitable<void> SNIRouter::handleConn(base::ContextPtr ctx, asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // Port 0 marks an unknown peer; the other overload then leaves the remote text empty and gives
  // the handshaker no endpoint.
  if (ec) peer = {};
  // Not from a listener Serve prepared: give it what such a listener would have.
  net::SetNoDelay(socket);
  co_await handleConn(std::move(ctx), std::move(socket), peer);
}

asio::awaitable<void> SNIRouter::handleConn(base::ContextPtr ctx, asio::ip::tcp::socket socket,
                                            asio::ip::tcp::endpoint peer) {
  std::string remote = peer.port() == 0 ? std::string() : EndpointText(peer);

  // Must run before the peek, since a PROXY header precedes the ClientHello. It has its own
  // timeout, and the hello clock starts only afterwards.
  if (options_.proxy) {
    bool require = net::proxyproto::RequireHeader(remote, options_.proxy->trusted);
    auto src = co_await ReadProxyHeader(socket, require, options_.proxy->headerTimeout);
    if (!src) {
      CloseSocket(socket);
      co_return;
    }
    // Only the reported address changes; peer stays the TCP endpoint.
    if (!src->empty()) remote = *src;
  }

  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.helloTimeout);
  auto hello = co_await PeekClientHello(socket, deadline);

  std::optional<SNIRoute> fallback;
  {
    std::shared_lock lock(mu_);
    fallback = fallback_;
  }
  if (hello.err) {
    // A client that waits for the server to speak first ends up here: the peek times out with
    // nothing read, and a "tcp" fallback still gets the connection.
    if (fallback && fallback->Type == "tcp" && fallback->TCPRelay) {
      // A named argument: g++ 12 destroys a braced temporary passed to a coroutine twice.
      PeekedConn conn{std::move(socket), std::move(hello.peeked), remote, peer};
      co_await fallback->TCPRelay(std::move(conn));
    } else {
      CloseSocket(socket);
    }
    co_return;
  }

  std::optional<SNIRoute> route;
  // TLS without a name goes straight to the fallback. Anything else tries the tables first,
  // non-TLS traffic with an empty name.
  if (hello.isTLS && !hello.serverName) {
    route = fallback;
  } else {
    route = lookupRoute(hello.serverName.value_or(""));
    if (!route) route = fallback;
  }
  if (!route) {
    CloseSocket(socket);
    co_return;
  }

  if (route->Type == "tcp" || route->Type == "tls-passthrough") {
    // The relay is tested first, so a route without one takes no permit. The permit is held while
    // the relay runs, not just while it starts.
    if (!route->TCPRelay || !co_await sem_.Acquire(ctx)) {
      CloseSocket(socket);
      co_return;
    }
    PeekedConn conn{std::move(socket), std::move(hello.peeked), remote, peer};
    co_await route->TCPRelay(std::move(conn));
    sem_.Release();
    co_return;
  }
  if (route->Type != "http") {
    CloseSocket(socket);
    co_return;
  }
  // The handshake gets what the peek left of helloTimeout: with 10 s allowed and the hello seen
  // after 3 s, 7 s remain.
  auto budget = std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
  if (budget <= base::Duration(0)) {
    CloseSocket(socket);
    co_return;
  }
  std::optional<asio::ip::tcp::endpoint> known;
  if (peer.port() != 0) known = peer;
  auto accepted = co_await handshake_(std::move(socket), known, hello.serverName, std::move(hello.alpn), budget);
  if (!accepted) co_return;  // the handshaker closed the socket
  accepted->remoteAddr = remote;
  // The result needs no check: when the listener is closed, SendConn closes the stream itself.
  // While the queue is full, this coroutine waits here.
  co_await listener_.SendConn(std::move(*accepted));
}

}  // namespace kavren::ingress::frontdoor
