// Reading the first bytes of a public connection without taking them from the socket: the optional PROXY
// header (consumed, exactly its length) and the first TLS record (only peeked, so the TLS handshake or the
// relay reads it again from the kernel's buffer).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/netip.h"
#include "net/proxyproto/proxyproto.h"

namespace kavren::ingress::frontdoor {

namespace asio = boost::asio;
using Deadline = std::chrono::steady_clock::time_point;

extern const base::Error ErrPeekTimeout;    // "i/o timeout"
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF"

// Peeks exactly n bytes (waiting for them until the deadline); ErrEOF when the peer closed before sending
// anything, ErrUnexpectedEOF when it closed after fewer than n bytes.
asio::awaitable<base::Result<std::string>> PeekExactly(asio::ip::tcp::socket& s, std::size_t n, Deadline deadline);

struct ClientHelloPeek {
  std::optional<std::string> serverName;
  std::vector<std::string> alpn;  // protocols the ClientHello offers
  std::string peeked;  // header and record as read (5 bytes only after a failed body read)
  bool isTLS = false;
  std::optional<base::Error> err;
};

// The first TLS record's server name. Nothing is consumed from the socket.
asio::awaitable<ClientHelloPeek> PeekClientHello(asio::ip::tcp::socket& s, Deadline deadline);

// The PROXY header policy of a listener: with no trusted networks every header is ignored; with some, a
// connection from inside them must start with one.
struct ProxyPolicy {
  std::vector<base::Prefix> trusted;
  std::chrono::milliseconds headerTimeout{10'000};
};

// Reads the connection's PROXY header per policy. With require: a header is mandatory (error without one or
// when none arrives in time). Without: a header is read and dropped; none (or silence) leaves it unchanged.
// A malformed header is an error either way. Returns the client address to use ("" keeps the TCP peer's).
asio::awaitable<base::Result<std::string>> ReadProxyHeader(asio::ip::tcp::socket& s, bool require,
                                                           std::chrono::milliseconds timeout);

// "ip:port" of an endpoint; IPv4-mapped addresses shown as IPv4, IPv6 in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace kavren::ingress::frontdoor
