// The TCP relay against loopback peers: the half-close hand-over (a reply after the client's SHUT_WR arrives
// whole), the idle bound taken over both directions (a one-way transfer outlives it, a silent relay does
// not), dial failures and the circuit breaker.
#include "ingress/l4/tcp_relay.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "l4/l4_test_util.h"
#include "net/tcp.h"
#include "support/line_clock.h"

namespace kavren::ingress::l4 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Fd;

class TCPRelayTest : public ::testing::Test {
 protected:
  // Connects a client through a relay with cfg; returns the client's socket. The relay's end is `done`.
  Fd Start(TCPRelayConfig cfg) {
    Fd front = test::BindLoopback(SOCK_STREAM);
    Fd client = test::ConnectTCP(test::PortOf(front.fd));
    Fd accepted = test::Accept(front.fd);
    asio::ip::tcp::socket sock(io.ioc);
    sock.assign(asio::ip::tcp::v4(), accepted.fd);
    accepted.fd = -1;
    cfg.Logger = log.logger;
    if (!cfg.Lines) cfg.Lines = std::make_shared<TCPRelayLines>();  // no bound held over from another test
    cfg.OnBytes = [this](uint64_t in, uint64_t out) {
      bytesIn = in;
      bytesOut = out;
    };
    done = asio::co_spawn(io.ioc, TCPRelay(net::MakeTcpStream(std::move(sock)), std::move(cfg)), asio::use_future);
    return client;
  }
  bool Ended(std::chrono::milliseconds wait = 5000ms) { return done.wait_for(wait) == std::future_status::ready; }
  std::string BackendAddr() const { return "127.0.0.1:" + std::to_string(test::PortOf(backend.fd)); }

  test::IoThread io;
  test::RecordedLog log;
  Fd backend = test::BindLoopback(SOCK_STREAM);
  std::future<void> done;
  std::atomic<uint64_t> bytesIn{0}, bytesOut{0};
};

// Regression: when the client's direction ended, both connections were closed at once, so a backend that
// answers after reading the whole request (request, then SHUT_WR) lost its answer.
TEST_F(TCPRelayTest, ReplyAfterClientShutdownArrivesWhole) {
  Fd client = Start(DefaultTCPRelayConfig(BackendAddr()));
  Fd peer = test::Accept(backend.fd);
  ASSERT_GE(peer.fd, 0);
  ASSERT_TRUE(test::SendAll(client.fd, "request"));
  ::shutdown(client.fd, SHUT_WR);
  auto [request, requestEnded] = test::ReadToEnd(peer.fd);
  EXPECT_EQ(request, "request");
  EXPECT_TRUE(requestEnded);  // the relay passed the half-close on
  std::this_thread::sleep_for(200ms);  // the answer is still being made when the client's side has ended
  const std::string reply(300 * 1024, 'r');
  ASSERT_TRUE(test::SendAll(peer.fd, reply));
  peer = Fd();
  auto [got, ended] = test::ReadToEnd(client.fd);
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(ended);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(bytesIn.load(), 7u);
  EXPECT_EQ(bytesOut.load(), reply.size());
  EXPECT_TRUE(log.Find("tcp_relay_error").empty());
  auto closed = log.Find("tcp_relay_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["bytes_out"], reply.size());
  EXPECT_EQ(closed[0]["backend"], BackendAddr());
}

// Regression: each direction timed out on its own source, so a download to a silent client was cut after
// the idle time while bytes were flowing. Idle now means no byte either way.
TEST_F(TCPRelayTest, OneWayTransferOutlivesTheIdleTime) {
  auto cfg = DefaultTCPRelayConfig(BackendAddr());
  cfg.IdleTimeout = 300ms;
  Fd client = Start(cfg);
  Fd peer = test::Accept(backend.fd);
  ASSERT_GE(peer.fd, 0);
  for (int i = 0; i < 12; ++i) {  // 1.2 s of a download, four idle times long
    ASSERT_TRUE(test::SendAll(peer.fd, std::string(1000, 'd')));
    std::this_thread::sleep_for(100ms);
  }
  peer = Fd();
  auto [got, ended] = test::ReadToEnd(client.fd);
  EXPECT_EQ(got.size(), 12000u);
  EXPECT_TRUE(ended);
  client = Fd();  // the client's side ends too: the relay is over without an error
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(log.Find("tcp_relay_error").empty());
}

TEST_F(TCPRelayTest, SilentRelayIsClosedAfterTheIdleTime) {
  struct Case {
    const char* name;
    bool halfClosed;  // the client sent its request and SHUT_WR; the backend never answers
  };
  for (const Case& c : {Case{"both silent", false}, Case{"half-closed, backend silent", true}}) {
    SCOPED_TRACE(c.name);
    log = test::RecordedLog();
    auto cfg = DefaultTCPRelayConfig(BackendAddr());
    cfg.IdleTimeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    Fd client = Start(cfg);
    Fd peer = test::Accept(backend.fd);
    if (c.halfClosed) {
      ASSERT_TRUE(test::SendAll(client.fd, "q"));
      ::shutdown(client.fd, SHUT_WR);
    }
    ASSERT_TRUE(Ended());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    auto errs = log.Find("tcp_relay_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0]["error"].get<std::string>().find("i/o timeout"), std::string::npos);
    auto [got, ended] = test::ReadToEnd(client.fd);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(ended);
  }
}

TEST_F(TCPRelayTest, DialFailuresAndTheCircuit) {
  auto breaker = std::make_shared<CircuitBreaker>(2, 60 * base::kSecond);
  Fd closedPort = test::BindLoopback(SOCK_STREAM);
  const std::string dead = "127.0.0.1:" + std::to_string(test::PortOf(closedPort.fd));
  closedPort = Fd();  // nothing listens there now

  struct Case {
    const char* name;
    bool withDialFunction;
  };
  for (const Case& c : {Case{"tcp dial", false}, Case{"dial function", true}}) {
    SCOPED_TRACE(c.name);
    auto cfg = DefaultTCPRelayConfig(dead);
    cfg.CircuitBreaker = breaker;
    if (c.withDialFunction) {
      cfg.DialBackend = [](base::ContextPtr) -> asio::awaitable<base::Result<net::StreamPtr>> {
        co_return base::Fail("mesh transport not configured for L4 route svc");
      };
    }
    Fd client = Start(cfg);
    ASSERT_TRUE(Ended());
    auto [got, ended] = test::ReadToEnd(client.fd);
    EXPECT_TRUE(ended);
  }
  auto dialErrors = log.Find("tcp_relay_dial_error");
  ASSERT_EQ(dialErrors.size(), 2u);
  EXPECT_EQ(dialErrors[0]["backend"], dead);
  EXPECT_NE(dialErrors[0]["error"].get<std::string>().find("connection refused"), std::string::npos);
  EXPECT_EQ(dialErrors[1]["error"], "mesh transport not configured for L4 route svc");
  EXPECT_EQ(breaker->LastError(dead), "mesh transport not configured for L4 route svc");

  // Two failures opened the circuit: the next relay is refused without a dial.
  auto cfg = DefaultTCPRelayConfig(dead);
  cfg.CircuitBreaker = breaker;
  bool dialled = false;
  cfg.DialBackend = [&dialled](base::ContextPtr) -> asio::awaitable<base::Result<net::StreamPtr>> {
    dialled = true;
    co_return base::Fail("unreachable");
  };
  Fd client = Start(cfg);
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(dialled);
  EXPECT_EQ(log.Find("tcp_relay_circuit_open").size(), 1u);
  EXPECT_TRUE(log.Find("tcp_relay_closed").empty());
}

// Any client can open connections to a failing backend at will: of a flood, one line per backend goes out,
// and the next one past the interval carries the count held back. Another backend's first line is not held
// back by the flood.
TEST_F(TCPRelayTest, FloodOfFailingRelaysWritesBoundedLines) {
  testsupport::LineClock clock;
  auto lines = std::make_shared<TCPRelayLines>();
  const std::string flooded = "192.0.2.10:5432", other = "192.0.2.11:5432";
  struct Case {
    const char* msg;
    bool circuitOpen;  // the relays are refused by the circuit, else their dial fails
  };
  for (const Case& c : {Case{"tcp_relay_dial_error", false}, Case{"tcp_relay_circuit_open", true}}) {
    SCOPED_TRACE(c.msg);
    auto breaker = std::make_shared<CircuitBreaker>(1, 3600 * base::kSecond);
    if (c.circuitOpen) {
      breaker->RecordFailureMsg(flooded, "down");
      breaker->RecordFailureMsg(other, "down");
    }
    auto relay = [&](const std::string& backend) {
      auto cfg = DefaultTCPRelayConfig(backend);
      cfg.Lines = lines;
      cfg.CircuitBreaker = c.circuitOpen ? breaker : nullptr;
      cfg.DialBackend = [](base::ContextPtr) -> asio::awaitable<base::Result<net::StreamPtr>> {
        co_return base::Fail("connection refused");
      };
      Fd client = Start(cfg);
      ASSERT_TRUE(Ended());
    };
    constexpr int kFlood = 30;
    for (int i = 0; i < kFlood; ++i) relay(flooded);
    relay(other);
    auto got = log.Find(c.msg);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["backend"], flooded);
    EXPECT_EQ(got[1]["backend"], other);
    EXPECT_FALSE(got[0].contains("suppressed"));
    EXPECT_FALSE(got[1].contains("suppressed"));

    clock.PassInterval();
    relay(flooded);
    got = log.Find(c.msg);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2]["backend"], flooded);
    EXPECT_EQ(got[2]["suppressed"], kFlood - 1);
  }
}

TEST_F(TCPRelayTest, BackendResetEndsBothSides) {
  Fd client = Start(DefaultTCPRelayConfig(BackendAddr()));
  Fd peer = test::Accept(backend.fd);
  ASSERT_TRUE(test::SendAll(client.fd, "x"));
  char b;
  ASSERT_EQ(::recv(peer.fd, &b, 1, 0), 1);
  linger lg{1, 0};  // close with RST
  ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  peer = Fd();
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log.Find("tcp_relay_error").size(), 1u);
  EXPECT_EQ(log.Find("tcp_relay_closed").size(), 1u);
}

// The backend is dialled with or without a name to resolve, may speak before the client has sent anything
// (its bytes can be queued before the relay watches the socket), and answers in many small pieces after the
// client's half-close: every piece arrives, in order, and the end is passed on.
TEST_F(TCPRelayTest, BackendFirstAndInPiecesAfterTheClientsHalfClose) {
  const struct {
    const char* name;
    bool byName;
  } cases[] = {{"address", false}, {"name", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = test::RecordedLog();
    const std::string addr =
        c.byName ? "localhost:" + std::to_string(test::PortOf(backend.fd)) : BackendAddr();
    Fd client = Start(DefaultTCPRelayConfig(addr));
    Fd peer = test::Accept(backend.fd);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(test::SendAll(peer.fd, "banner"));
    char got[6];
    ASSERT_EQ(::recv(client.fd, got, sizeof got, MSG_WAITALL), 6);
    EXPECT_EQ(std::string(got, 6), "banner");
    ASSERT_TRUE(test::SendAll(client.fd, "request"));
    ::shutdown(client.fd, SHUT_WR);
    auto [request, requestEnded] = test::ReadToEnd(peer.fd);
    EXPECT_EQ(request, "request");
    EXPECT_TRUE(requestEnded);
    std::string sent;
    for (int i = 0; i < 40; ++i) {  // each piece after the relay's read of the previous one came up short
      std::string piece = std::to_string(i) + ";";
      ASSERT_TRUE(test::SendAll(peer.fd, piece));
      sent += piece;
      std::this_thread::sleep_for(2ms);
    }
    peer = Fd();
    auto [reply, ended] = test::ReadToEnd(client.fd);
    EXPECT_EQ(reply, sent);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(bytesOut.load(), 6 + sent.size());
    EXPECT_TRUE(log.Find("tcp_relay_error").empty());
    EXPECT_EQ(log.Find("tcp_relay_closed").size(), 1u);
  }
}

}  // namespace
}  // namespace kavren::ingress::l4
