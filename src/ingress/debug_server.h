// The loopback debug server: four read-only JSON pages about the Edge (routes, circuit breaker, sync health,
// hijacked connections) on a listener of its own, for local clients only.
//
// A request is served only when it comes from a loopback peer (127.0.0.1, ::1, or IPv4-mapped 127.0.0.1)
// and names a loopback host in its Host header ("localhost", "127.0.0.1" or "[::1]", any port). The second
// check keeps a web page open in a local browser from reading the pages through DNS rebinding: such a
// request arrives from 127.0.0.1 but carries the attacker's host name.
//
// Ownership and threading: start-up builds one and calls Start once; the listener, the server and the
// connections run on the executor given (the control context). The pages take the Edge's read lock, or the
// status record's lock, only while copying values, never while writing the answer. The object keeps itself
// alive (its two tasks hold it) until the stop context ended and the server drained.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "ingress/edge.h"
#include "net/http/http.h"

namespace kavren::net::http {
class Server;
}

namespace kavren::ingress {

inline constexpr std::string_view kDebugServerAddr = "localhost:8444";
inline constexpr base::Duration kDebugShutdownBound = 5 * base::kSecond;
inline constexpr std::string_view kDebugLoopbackOnly = "forbidden: debug endpoint is loopback-only";

// Route id -> last reported status (the route status record's copy).
using DebugStatusSource = std::function<std::unordered_map<std::string, resourceStatus>()>;

// Whether a peer address ("ip:port", "[v6]:port" or a bare address) is 127.0.0.1, ::1 (any IPv6 loopback),
// their IPv4-mapped form, or the name "localhost".
bool isDebugLoopbackPeer(std::string_view remoteAddr);
// Whether a Host header names the loopback: "localhost", "127.0.0.1" or "[::1]" in any case, with or
// without a port.
bool isDebugLoopbackHost(std::string_view host);

// Answers 403 "forbidden: debug endpoint is loopback-only" (plain text) and returns false unless both the
// peer and the Host header are loopback.
boost::asio::awaitable<bool> ensureLocalhost(net::http::ResponseWriter& w, const net::http::Request& r);

class DebugServer : public std::enable_shared_from_this<DebugServer> {
 public:
  // Must be owned by a shared_ptr (Start hands itself to its tasks). addr: "host:port"; host an IP literal,
  // "localhost" (127.0.0.1) or empty (every interface). status may be unset (no route statuses). executor
  // runs the listener, the server and its connections.
  DebugServer(std::string addr, std::shared_ptr<const Edge> edge, DebugStatusSource status,
              boost::asio::any_io_executor executor);
  ~DebugServer();
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  // Listens on addr (error "debug server listen: <cause>"), registers the pages, starts the serve task and a
  // task that, once ctx ends, shuts the server down gracefully within kDebugShutdownBound (then closes what
  // is left). Returns as soon as both are started. Call once.
  base::Status Start(base::ContextPtr ctx);

  // The bound port once Start succeeded (tests listen on port 0).
  uint16_t Port() const { return port_; }
  const std::string& Addr() const { return addr_; }

  // The pages; each runs ensureLocalhost first, answers any method, and writes one JSON object with its keys
  // in alphabetical order and a line feed.
  boost::asio::awaitable<void> handleConfig(net::http::ResponseWriter& w, net::http::Request& r) const;
  boost::asio::awaitable<void> handleConnections(net::http::ResponseWriter& w, net::http::Request& r) const;
  boost::asio::awaitable<void> handleHealth(net::http::ResponseWriter& w, net::http::Request& r) const;
  boost::asio::awaitable<void> handleMetrics(net::http::ResponseWriter& w, net::http::Request& r) const;

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> shutdownWhenDone(base::ContextPtr ctx);

  const std::string addr_;
  const std::shared_ptr<const Edge> edge_;
  const DebugStatusSource status_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::shared_ptr<net::http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace kavren::ingress
