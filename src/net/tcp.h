// Streams over TCP sockets, and the address text every layer shows for a peer.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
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

// The local address of a stream whose peer came from accept or connect, looked up when first asked: most
// connections never ask, so they cost no system call for it. Get may run on any thread; the stream closes
// its socket through Close, so a lookup never reads a descriptor while it is being closed. A stream closed
// before anyone asked answers "" (as one whose socket cannot tell). Once seeded with a text it never looks.
class LocalEnd {
 public:
  LocalEnd() = default;
  explicit LocalEnd(std::string known) { Seed(std::move(known)); }
  void Seed(std::string known);
  std::string Get(const asio::ip::tcp::socket& socket) const;
  void Close(asio::ip::tcp::socket& socket);

 private:
  mutable std::mutex mu_;
  mutable bool known_ = false;
  mutable std::string text_;
};

// Turns on TCP keep-alive probes after `idle` without traffic (every `idle` after that), so peers that
// vanish without a FIN are noticed. A zero or negative idle leaves the socket as it is.
void SetTcpKeepAlive(asio::ip::tcp::socket& socket, base::Duration idle);
// The same on a listener, for every connection it accepts afterwards (Linux copies the options over).
void SetTcpKeepAlive(asio::ip::tcp::acceptor& listener, base::Duration idle);

// A Stream that owns the socket. The socket's executor is the stream's executor.
StreamPtr MakeTcpStream(asio::ip::tcp::socket socket);

// The same for a socket whose peer the caller already has (accept and connect both give it): no address is
// looked up until asked, and Nagle's algorithm is left as the socket has it. The caller has turned it off: a
// dialled socket with SetNoDelay, an accepted one by inheritance from a listener prepared with SetNoDelay
// (Linux copies the option to every socket the listener accepts).
StreamPtr MakeTcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);

// Connects socket (opened here when closed) to ep: a non-blocking connect, a wait until it is writable, and
// the outcome from SO_ERROR. Linux reports a connecting socket writable only once the handshake ended or
// failed, so the extra readiness check that Asio's own connect makes is left out. Closing the socket ends
// the wait with operation_aborted.
asio::awaitable<boost::system::error_code> ConnectTcp(asio::ip::tcp::socket& socket,
                                                     const asio::ip::tcp::endpoint& ep);

// Takes a TCP descriptor just made by accept4 or socket with SOCK_NONBLOCK (non-blocking, and no duplicate of
// another) into an Asio socket on ex, telling Asio both: its first asynchronous operation sets no mode, and
// its close needs no removal from the event loop (an ioctl and an epoll_ctl fewer per connection). The
// socket's user-visible blocking mode stays "blocking", as for any socket Asio opened. On failure the
// descriptor is closed and the returned socket is closed.
asio::ip::tcp::socket AdoptNonBlockingSocket(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                             boost::system::error_code& ec);

// Accepts one connection from a listener whose descriptor is non-blocking, with accept4 (the new descriptor
// non-blocking and close-on-exec at once), without waiting: would_block when none is queued. A connection
// that was reset while queued is skipped, as Asio's own accept does.
asio::ip::tcp::socket AcceptNow(asio::ip::tcp::acceptor& listener, asio::ip::tcp::endpoint& peer,
                                boost::system::error_code& ec);

// Connects a new socket on ex to ep with Nagle's algorithm off, waiting at most until deadline (timed_out).
// A connect that has completed by the time the call returns (loopback nearly always does) is taken without
// a readiness wait, so the socket is registered with the event loop for reads only.
asio::awaitable<boost::system::error_code> DialTcpSocket(asio::ip::tcp::socket& out, asio::any_io_executor ex,
                                                        asio::ip::tcp::endpoint ep,
                                                        std::chrono::steady_clock::time_point deadline);

// Turns Nagle's algorithm off on a socket or listener (best effort, as PrepareStreamSocket does).
template <typename Socket>
void SetNoDelay(Socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

}  // namespace kavren::net
