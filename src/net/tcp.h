// Streams over TCP sockets, and the address text every layer shows for a peer.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/duration.h"
#include "net/stream.h"

namespace kavren::net {

// "ip:port" ("[v6]:port"; an IPv4-mapped IPv6 address is shown as IPv4).
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

// The addresses a stream over `socket` shows (empty when the socket cannot tell), with Nagle's algorithm
// turned off: every stream writes whole messages and wants them sent at once.
struct StreamEnds {
  std::string remote, local;
};
StreamEnds PrepareStreamSocket(asio::ip::tcp::socket& socket);

// Turns on TCP keep-alive probes after `idle` without traffic (every `idle` after that), so peers that
// vanish without a FIN are noticed. A zero or negative idle leaves the socket as it is.
void SetTcpKeepAlive(asio::ip::tcp::socket& socket, base::Duration idle);

// A Stream that owns the socket. The socket's executor is the stream's executor.
StreamPtr MakeTcpStream(asio::ip::tcp::socket socket);

}  // namespace kavren::net
