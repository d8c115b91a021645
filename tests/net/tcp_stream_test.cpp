// A TCP stream shows the same ends and error texts whether it looked its peer up or was given it (the relay
// path hands over the peer from accept): both must survive the peer resetting the connection, when the
// socket itself can no longer tell who the peer was.
#include "net/tcp.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/http/transport.h"

namespace kavren::net {
namespace {

using tcp = asio::ip::tcp;

struct MakeCase {
  const char* name;
  std::function<StreamPtr(tcp::socket, const tcp::endpoint& peer)> make;
};

TEST(TcpStream, EndsAndErrorTextsWithOrWithoutAGivenPeer) {
  const MakeCase cases[] = {
      {"looked up", [](tcp::socket s, const tcp::endpoint&) { return MakeTcpStream(std::move(s)); }},
      {"given", [](tcp::socket s, const tcp::endpoint& peer) { return MakeTcpStream(std::move(s), peer); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::endpoint peer;
    tcp::socket accepted = acceptor.accept(peer);
    const std::string clientText = FormatEndpoint(client.local_endpoint());
    auto stream = c.make(std::move(accepted), peer);
    EXPECT_EQ(stream->RemoteAddr(), clientText);

    // A reset (linger 0) leaves the accepted socket unable to name its peer.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    char buf[16];
    auto got = asio::co_spawn(io, stream->ReadSome(buf), asio::use_future);
    io.run();
    auto n = got.get();
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Message().find("read tcp " + clientText + ":"), std::string::npos) << n.error().Message();
    EXPECT_EQ(stream->RemoteAddr(), clientText);
    EXPECT_EQ(stream->LocalAddr(), FormatEndpoint(acceptor.local_endpoint()));
  }
}

// The dialler gives its stream the endpoint it connected to; the local end is looked up when asked for.
TEST(TcpStream, DialledStreamKnowsItsEnds) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  auto dialled = asio::co_spawn(io, http::DialTCP(nullptr, "127.0.0.1", port), asio::use_future);
  io.run();
  auto stream = dialled.get();
  ASSERT_TRUE(stream) << stream.error().Message();
  tcp::endpoint peer;
  tcp::socket accepted = acceptor.accept(peer);
  EXPECT_EQ((*stream)->RemoteAddr(), FormatEndpoint(acceptor.local_endpoint()));
  EXPECT_EQ((*stream)->LocalAddr(), FormatEndpoint(peer));
}

// A synchronous read on s gets the byte the peer writes only after the read began to wait (a socket in
// non-blocking mode to its user would have failed the read by then).
void ExpectSyncReadWaits(tcp::socket& s, int peerFd) {
  std::thread writer([peerFd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)::send(peerFd, "x", 1, MSG_NOSIGNAL);
  });
  char got = 0;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&got, 1), ec);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, 'x');
}

// The connect runs non-blocking underneath, but the socket's own mode, which synchronous calls obey, stays
// blocking: a synchronous read after it waits for data instead of failing with would_block.
TEST(TcpStream, ConnectLeavesTheSocketBlocking) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket s(io);
  const tcp::endpoint to = acceptor.local_endpoint();  // the coroutine holds a reference to it
  auto connected = asio::co_spawn(io, ConnectTcp(s, to), asio::use_future);
  io.run();
  ASSERT_FALSE(connected.get());
  EXPECT_FALSE(s.non_blocking());
  tcp::socket accepted = acceptor.accept();
  ExpectSyncReadWaits(s, accepted.native_handle());
}

// A connect the peer never answers (its accept queue is full, so its SYNs are dropped) ends with the dial's
// context, not with the kernel's own minutes of SYN retries.
// A loopback listener whose accept queue is full: it drops further SYNs, so a connect to it stays pending.
struct FullListener {
  explicit FullListener(asio::io_context& io) : acceptor(io) {
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(any.protocol());
    acceptor.bind(any);
    acceptor.listen(0);
    for (int i = 0; i < 4; ++i) {
      auto& f = fillers.emplace_back(io);
      f.open(tcp::v4());
      f.non_blocking(true);
      // A raw connect: Asio's own waits for the outcome even on a non-blocking socket. In progress or done,
      // either fills the queue.
      const auto to = acceptor.local_endpoint();
      (void)::connect(f.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
  }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> fillers;
};

TEST(TcpStream, DialEndsWithItsContextWhileConnecting) {
  asio::io_context io;
  FullListener full(io);
  tcp::acceptor& acceptor = full.acceptor;
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300 * base::kMillisecond);
  auto dialled = asio::co_spawn(io, http::DialTCP(ctx, "127.0.0.1", port), asio::use_future);
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(dialled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto stream = dialled.get();
  ASSERT_FALSE(stream) << "the queue took the dial after all; the case needs a full queue";
  EXPECT_NE(stream.error().Message().find("dial tcp 127.0.0.1:" + port + ": context deadline exceeded"),
            std::string::npos)
      << stream.error().Message();
}

// A socket Asio was told is non-blocking already still behaves as a blocking one to its user: a synchronous
// read waits for data instead of failing with would_block, and asynchronous reads work without Asio setting
// the mode itself.
void ExpectBlockingToItsUser(tcp::socket& s, int peerFd) {
  EXPECT_FALSE(s.non_blocking());
  EXPECT_TRUE(s.native_non_blocking());
  EXPECT_NE(::fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  ExpectSyncReadWaits(s, peerFd);
}

TEST(TcpSocketNow, AcceptTakesQueuedConnectionsOnly) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.native_non_blocking(true);
  tcp::endpoint peer;
  boost::system::error_code ec;
  tcp::socket none = AcceptNow(acceptor, peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_FALSE(none.is_open());

  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = AcceptNow(acceptor, peer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(peer, client.local_endpoint());
  ExpectBlockingToItsUser(accepted, client.native_handle());

  // Asynchronous reads on it, with bytes that arrive after the first read found none.
  asio::write(client, asio::buffer("ab", 2));
  char buf[8];
  auto first = asio::co_spawn(io, accepted.async_read_some(asio::buffer(buf), asio::use_awaitable), asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), 2u);
  auto second = asio::co_spawn(io, accepted.async_read_some(asio::buffer(buf), asio::use_awaitable), asio::use_future);
  io.restart();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(client, asio::buffer("c", 1));
  });
  io.run_for(std::chrono::seconds(10));
  late.join();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.get(), 1u);
  EXPECT_EQ(buf[0], 'c');
}

TEST(TcpSocketNow, DialOutcomes) {
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint refusing = closed.local_endpoint();
  closed.close();
  FullListener full(io);  // the connect stays pending past the deadline
  const struct {
    const char* name;
    tcp::endpoint to;
    boost::system::error_code want;
  } cases[] = {
      {"listening", listening.local_endpoint(), {}},
      {"refused", refusing, asio::error::connection_refused},
      {"no answer", full.acceptor.local_endpoint(), asio::error::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(io);
    auto t0 = std::chrono::steady_clock::now();
    auto deadline = t0 + std::chrono::milliseconds(300);
    auto dialled = asio::co_spawn(io, DialTcpSocket(s, io.get_executor(), c.to, deadline), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(dialled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto ec = dialled.get();
    EXPECT_EQ(ec, c.want) << ec.message();
    EXPECT_EQ(s.is_open(), !ec);
    if (c.want == asio::error::timed_out) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    }
    if (ec) continue;
    tcp::no_delay noDelay;
    s.get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
    tcp::socket accepted = listening.accept();
    EXPECT_EQ(accepted.remote_endpoint(), s.local_endpoint());
    ExpectBlockingToItsUser(s, accepted.native_handle());
  }
}

}  // namespace
}  // namespace kavren::net
