// The SNI router: the one public listener's dispatcher. Each accepted connection (optionally after its PROXY
// header) has its first TLS record peeked, is routed by server name (exact, case kept; then the longest
// "*." suffix, case folded, no dot required in front; then the "*" fallback) and is either TLS-terminated and
// handed to the HTTP server through the hand-off listener ("http") or given raw to a relay function ("tcp",
// "tls-passthrough") once one of the relay slots is free.
//
// Threading: Serve accepts on its own executor and runs each connection on the next worker; the route table
// is behind a shared mutex (lookups shared, edits exclusive). The router must outlive Serve and every
// connection task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/runtime.h"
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
// connection is done (the handshaker closed it).
using Handshaker = std::function<asio::awaitable<base::Result<HandedOff>>(
    asio::ip::tcp::socket socket, std::optional<std::string> serverName, std::vector<std::string> alpn,
    base::Duration budget)>;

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
  base::WorkerPool* workers = nullptr;  // connections move to the next worker; null keeps them on the acceptor's
  std::optional<ProxyPolicy> proxy;     // PROXY protocol on the listener
  base::Duration tcpKeepAlive = 15 * base::kSecond;
};

class SNIRouter {
 public:
  SNIRouter(Handshaker handshake, SNIRouterOptions options);

  void AddRoute(SNIRoute route);
  void RemoveRoute(std::string_view host);
  std::optional<SNIRoute> lookupRoute(std::string_view name) const;

  // The accept loop: ends with ctx (its error) or after 100 accept failures in a row.
  asio::awaitable<base::Status> Serve(base::ContextPtr ctx, asio::ip::tcp::acceptor& acceptor);
  // Serves one accepted connection (exposed for tests).
  asio::awaitable<void> handleConn(base::ContextPtr ctx, asio::ip::tcp::socket socket);

  ChanListener& HTTPListener() { return listener_; }
  std::size_t Drain() { return listener_.Drain(); }

  // Wait before the next accept after `failures` failures in a row: 10 ms doubled while below 1 s.
  static std::chrono::milliseconds AcceptBackoff(int failures);

 private:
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
