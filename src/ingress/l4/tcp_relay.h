// The TCP relay of the "tcp" and "tls-passthrough" routes: joins one client connection to one backend
// connection and copies bytes both ways with pooled 32 KiB buffers, under the edge's circuit breaker, a 10 s
// dial bound and one idle bound for the whole relay.
//
// Ending: when one direction reaches end of stream, the other side's sending half is shut (FIN) and the
// other direction goes on until it ends too, so a reply still in flight after the client's shutdown(SHUT_WR)
// arrives whole. A read or write error in either direction, or no byte moving either way for the idle
// time, closes both connections at once.
//
// Threading: TCPRelay runs on the executor of the client connection (the connection's worker); the dial
// function must return a stream on that executor. Both copy directions and the idle watch run there, so
// their shared state needs no lock. The logger, circuit breaker and metric recorders guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "ingress/upstream.h"
#include "net/stream.h"
#include "server/logger.h"

namespace kavren::ingress::l4 {

namespace asio = boost::asio;

// The relays log through the node's logger (tests give it a sink that records the lines).
using RelayLogger = server::Logger;

// Opens the backend connection under the dial context (which carries the 10 s bound).
using BackendDialer = std::function<asio::awaitable<base::Result<net::StreamPtr>>(base::ContextPtr ctx)>;

inline constexpr base::Duration kDefaultTCPRelayIdleTimeout = 5 * base::kMinute;
inline constexpr base::Duration kTCPRelayDialTimeout = 10 * base::kSecond;
inline constexpr std::size_t kRelayBufferSize = 32 * 1024;

// The bounds of the lines a client makes the TCP relays write per connection, each per backend (the L4
// denial per client address): one set for the process, or one of a test's own. "tcp_relay_closed" is the
// record of a connection the protector admitted and is not bounded here.
struct TCPRelayLines {
  server::LineBounds connectionDenied;  // "l4_connection_denied", per client address
  server::LineBounds circuitOpen;       // "tcp_relay_circuit_open"
  server::LineBounds dialError;         // "tcp_relay_dial_error"
  server::LineBounds relayError;        // "tcp_relay_error"
};
std::shared_ptr<TCPRelayLines> ProcessTCPRelayLines();

struct TCPRelayConfig {
  std::string BackendAddr;        // host:port dialled over TCP without DialBackend; in every log line
  base::Duration IdleTimeout{};   // no byte either way for this long ends the relay; <= 0: 5 min
  std::shared_ptr<RelayLogger> Logger;                      // null: nothing is logged
  std::function<void(uint64_t in, uint64_t out)> OnBytes;   // once, at the end of a connected relay
  BackendDialer DialBackend;                                // null: TCP dial of BackendAddr
  std::string ServiceID;  // metric label resource_id
  std::string Host;       // metric label host
  std::string Mode;       // metric label mode (the route type)
  std::chrono::steady_clock::time_point StartTime{};       // zero: when TCPRelay starts
  std::shared_ptr<ingress::CircuitBreaker> CircuitBreaker;  // null: none consulted
  std::string BackendAddrKey;                               // circuit key; empty: BackendAddr
  std::shared_ptr<TCPRelayLines> Lines;                     // null: the process's
};

TCPRelayConfig DefaultTCPRelayConfig(std::string backendAddr);

// key, or fallback when key is empty.
std::string relayCircuitKey(std::string_view key, std::string_view fallback);

// Relays client to the backend until both directions have ended (or one failed, or the relay was idle),
// and closes both. Never throws.
asio::awaitable<void> TCPRelay(net::StreamPtr client, TCPRelayConfig cfg);

}  // namespace kavren::ingress::l4
