// The SNI router: the one public listener's dispatcher. Each accepted connection (optionally after its PROXY
// header) has its first TLS record peeked, is routed by server name (exact, case kept; then the longest
// "*." suffix, case folded, no dot required in front; then the "*" fallback) and is either TLS-terminated and
// handed to the HTTP server through the hand-off listener ("http") or given raw to a relay function ("tcp",
// "tls-passthrough") once one of the relay slots is free.
//
// Threading: Serve runs one accept loop per listener on that listener's executor (start-up gives each worker
// a listener of its own on the shared port), and each accepted connection stays there: PROXY header, peek,
// handshake and the hand-off to the HTTP server all run on the accepting thread. The route table is behind
// a shared mutex (lookups shared, edits exclusive). The router must outlive Serve and every connection task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "ingress/frontdoor/chan_listener.h"
#include "ingress/frontdoor/peek.h"
#include "net/http/http.h"

namespace kavren::ingress::frontdoor {

// What a relay route is given: the raw socket (peeked bytes still unread in it, PROXY header consumed), the
// bytes the peek saw, and the client's address.
struct PeekedConn {
  asio::ip::tcp::socket socket;
  std::string peeked;
  std::string remoteAddr;
  // The socket's TCP peer as accept reported it (a PROXY header does not change it); a default (port 0)
  // one means unknown. The socket came from a listener prepared by Serve, so it has no-delay already.
  asio::ip::tcp::endpoint peer{};
};

using TCPRelayFn = std::function<asio::awaitable<void>(PeekedConn)>;

struct SNIRoute {
  std::string Host;  // "*", "*.suffix" or an exact name
  std::string Type;  // "http", "tcp", "tls-passthrough"; anything else closes the connection
  net::http::HandlerPtr Handler;  // kept with the route, never consulted
  TCPRelayFn TCPRelay;
};

// Runs the server-side TLS handshake on a peeked socket within budget (the server name and the offered ALPN
// protocols pick the certificate) and yields the connection for the HTTP server; an error means the
// connection is done (the handshaker closed it). peer: the socket's TCP peer as accept reported it, on a
// socket that has Nagle's algorithm off already (nullopt: unknown; ask the socket).
using Handshaker = std::function<asio::awaitable<base::Result<HandedOff>>(
    asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> peer, std::optional<std::string> serverName,
    std::vector<std::string> alpn, base::Duration budget)>;

// A counting semaphore that coroutines wait on; thread-safe.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t slots) : free_(slots) {}
  // False when ctx ended before a slot was free.
  asio::awaitable<bool> Acquire(const base::ContextPtr& ctx);
  void Release();
  std::size_t Free() const;

 private:
  enum class Outcome { kAcquired, kCancelled, kQueued };
  Outcome tryAcquireOrQueue(const base::ContextPtr& ctx, base::ContextPtr& ev);
  void dropWaiter(const base::ContextPtr& ev);
  mutable std::mutex mu_;
  std::size_t free_;
  std::list<base::ContextPtr> waiters_;
};

struct SNIRouterOptions {
  std::size_t maxConcurrent = 4096;
  std::size_t handoffCapacity = 4096;
  // The peek and the handshake together (the public side's bound on a silent or slow ClientHello).
  base::Duration helloTimeout = 10 * base::kSecond;
  std::optional<ProxyPolicy> proxy;     // PROXY protocol on the listener
  base::Duration tcpKeepAlive = 15 * base::kSecond;
};

class SNIRouter {
 public:
  SNIRouter(Handshaker handshake, SNIRouterOptions options);

  void AddRoute(SNIRoute route);
  void RemoveRoute(std::string_view host);
  std::optional<SNIRoute> lookupRoute(std::string_view name) const;

  // The accept loops, one per listener (the listeners must outlive the call): ends with ctx (its error), or
  // once one loop failed 100 accepts in a row (that error; the other loops are stopped first).
  asio::awaitable<base::Status> Serve(base::ContextPtr ctx, std::span<asio::ip::tcp::acceptor> acceptors);
  asio::awaitable<base::Status> Serve(base::ContextPtr ctx, asio::ip::tcp::acceptor& acceptor) {
    return Serve(std::move(ctx), std::span<asio::ip::tcp::acceptor>(&acceptor, 1));
  }
  // Serves one accepted connection (exposed for tests); the first form asks the socket for its peer.
  asio::awaitable<void> handleConn(base::ContextPtr ctx, asio::ip::tcp::socket socket);
  asio::awaitable<void> handleConn(base::ContextPtr ctx, asio::ip::tcp::socket socket,
                                   asio::ip::tcp::endpoint peer);

  // Sets on a listener what each accepted connection needs, once instead of per connection: keep-alive
  // probes after tcpKeepAlive of silence when it is positive and none otherwise, and Nagle's algorithm off.
  // Linux gives a connection the options its listener had when the connection's handshake completed, so
  // call it before listen(); Serve calls it as well, for listeners opened without it (connections already
  // queued then keep what they had).
  static void PrepareListener(asio::ip::tcp::acceptor& acceptor, base::Duration tcpKeepAlive);

  ChanListener& HTTPListener() { return listener_; }
  std::size_t Drain() { return listener_.Drain(); }

  // Wait before the next accept after `failures` failures in a row: 10 ms doubled while below 1 s.
  static std::chrono::milliseconds AcceptBackoff(int failures);

 private:
  // One listener's loop, on its executor, until ctx ends; connections are served where they were accepted,
  // with connCtx (the caller's context: the loops' own ending does not cut their relay-slot waits).
  asio::awaitable<base::Status> acceptLoop(base::ContextPtr ctx, base::ContextPtr connCtx,
                                           asio::ip::tcp::acceptor& acceptor);

  mutable std::shared_mutex mu_;
  std::map<std::string, SNIRoute, std::less<>> routes_;
  std::vector<SNIRoute> wildcards_;
  std::optional<SNIRoute> fallback_;
  Handshaker handshake_;
  SNIRouterOptions options_;
  ChanListener listener_;
  AsyncSemaphore sem_;
};

}  // namespace kavren::ingress::frontdoor
