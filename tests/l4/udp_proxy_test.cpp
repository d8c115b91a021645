// The UDP relay against loopback peers: sessions per client port, replies that resume after the target was
// away (ICMP port unreachable), the session caps, a port in use, reaping, and the proxy set's keep/replace.
#include "ingress/l4/udp_proxy.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "l4/l4_test_util.h"

namespace kavren::ingress::l4 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Fd;

// Echoes every datagram back to its sender, prefixed with "echo:", on its own thread.
class UDPEcho {
 public:
  explicit UDPEcho(uint16_t port = 0) : sock_(test::BindLoopback(SOCK_DGRAM, port)) {
    test::SetRecvTimeout(sock_.fd, 50ms);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::string reply = "echo:" + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(sock_.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UDPEcho() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return sock_.fd >= 0; }
  uint16_t Port() const { return test::PortOf(sock_.fd); }

 private:
  Fd sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client socket of its own source port.
struct UDPClient {
  Fd sock = test::BindLoopback(SOCK_DGRAM);
  UDPClient() { test::SetRecvTimeout(sock.fd, 500ms); }
  void Send(uint16_t port, std::string_view data) {
    auto to = test::Loopback(port);
    ::sendto(sock.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::string> Recv() {
    char buf[65536];
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Sends until a reply comes (the proxy may still be binding), at most `tries` times.
  std::optional<std::string> Ask(uint16_t port, std::string_view data, int tries = 10) {
    for (int i = 0; i < tries; ++i) {
      Send(port, data);
      if (auto r = Recv()) return r;
    }
    return std::nullopt;
  }
};

uint16_t FreeUDPPort() {
  Fd s = test::BindLoopback(SOCK_DGRAM);
  return test::PortOf(s.fd);
}

class UDPProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<UDPProxy> Start(uint16_t targetPort, UDPSessionLimits limits = {}) {
    listenPort = FreeUDPPort();
    UDPRelayConfig cfg;
    cfg.BackendAddr = "127.0.0.1:" + std::to_string(targetPort);
    cfg.ListenAddr = "127.0.0.1:" + std::to_string(listenPort);
    cfg.Logger = log.logger;
    cfg.CircuitBreaker = breaker;
    cfg.Limits = limits;
    cfg.IdleTimeout = idle;
    cfg.ReapInterval = reap;
    auto p = std::make_shared<UDPProxy>(cfg, io.ioc.get_executor());
    run = asio::co_spawn(io.ioc, p->Start(), asio::use_future);
    EXPECT_TRUE(log.WaitFor("udp_proxy_started"));
    return p;
  }

  test::IoThread io;
  test::RecordedLog log;
  std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>(5, 30 * base::kSecond);
  base::Duration idle = 5 * base::kMinute;
  base::Duration reap = kUDPReapInterval;
  uint16_t listenPort = 0;
  std::future<base::Status> run;
};

TEST_F(UDPProxyTest, EachClientPortHasItsOwnSession) {
  UDPEcho echo;
  auto proxy = Start(echo.Port());
  UDPClient a, b;
  EXPECT_EQ(a.Ask(listenPort, "a1"), "echo:a1");
  EXPECT_EQ(b.Ask(listenPort, "b1"), "echo:b1");
  EXPECT_EQ(a.Ask(listenPort, "a2"), "echo:a2");
  EXPECT_EQ(proxy->SessionCount(), 2u);
  proxy->Stop();
  ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(proxy->LocalAddr());
}

// Regression: a refused datagram (the target's port closed: ICMP port unreachable, ECONNREFUSED on the
// session socket) ended the session's reply loop while the session stayed registered, so the client never
// heard the target again after it came back.
TEST_F(UDPProxyTest, RepliesResumeAfterTheTargetRestarts) {
  const uint16_t port = FreeUDPPort();
  auto echo = std::make_unique<UDPEcho>(port);
  auto proxy = Start(port);
  UDPClient c;
  EXPECT_EQ(c.Ask(listenPort, "before"), "echo:before");
  echo.reset();
  for (int i = 0; i < 5; ++i) {  // the refusals arrive while the target is away
    c.Send(listenPort, "away");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(c.Recv());
  echo = std::make_unique<UDPEcho>(port);
  ASSERT_TRUE(echo->ok());
  EXPECT_EQ(c.Ask(listenPort, "after"), "echo:after");
  EXPECT_EQ(proxy->SessionCount(), 1u);
  proxy->Stop();
}

TEST_F(UDPProxyTest, SessionCaps) {
  struct Case {
    const char* name;
    UDPSessionLimits limits;
    std::size_t admitted;
  };
  for (const Case& c : {Case{"per source", {100, 2}, 2}, Case{"per proxy", {3, 100}, 3}}) {
    SCOPED_TRACE(c.name);
    log = test::RecordedLog();
    UDPEcho echo;
    auto proxy = Start(echo.Port(), c.limits);
    std::vector<std::unique_ptr<UDPClient>> clients;
    std::size_t answered = 0;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<UDPClient>());
      if (clients.back()->Ask(listenPort, "x", 2)) ++answered;
    }
    EXPECT_EQ(answered, c.admitted);
    EXPECT_EQ(proxy->SessionCount(), c.admitted);
    // Sessions already open keep working at the cap.
    EXPECT_EQ(clients[0]->Ask(listenPort, "again"), "echo:again");
    EXPECT_EQ(log.Find("udp_session_limit").size(), 1u);  // one line, not one per datagram
    proxy->Stop();
  }
}

TEST_F(UDPProxyTest, PortInUseFailsTheStartAndCountsAgainstTheTarget) {
  Fd taken = test::BindLoopback(SOCK_DGRAM);
  UDPRelayConfig cfg;
  cfg.BackendAddr = "127.0.0.1:9";
  cfg.BackendAddrKey = "127.0.0.1:9";
  cfg.ListenAddr = "127.0.0.1:" + std::to_string(test::PortOf(taken.fd));
  cfg.CircuitBreaker = breaker;
  auto p = std::make_shared<UDPProxy>(cfg, io.ioc.get_executor());
  auto st = asio::co_spawn(io.ioc, p->Start(), asio::use_future).get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("in use"), std::string::npos) << st.error().Message();
  EXPECT_EQ(breaker->FailureCount("127.0.0.1:9"), 1);
  EXPECT_TRUE(p->Ended());
}

TEST_F(UDPProxyTest, IdleSessionsAreReaped) {
  UDPEcho echo;
  idle = 200 * base::kMillisecond;
  reap = 100 * base::kMillisecond;
  uint64_t reapedIn = 0;
  auto proxy = Start(echo.Port());
  UDPClient c;
  EXPECT_EQ(c.Ask(listenPort, "hello"), "echo:hello");
  ASSERT_TRUE(log.WaitFor("udp_session_reaped"));
  auto reaped = log.Find("udp_session_reaped");
  reapedIn = reaped[0]["bytes_in"].get<uint64_t>();
  EXPECT_EQ(reapedIn, 5u);
  EXPECT_EQ(reaped[0]["bytes_out"], 10u);
  // The count is published after the reaping pass, just after its log lines.
  for (int i = 0; i < 200 && proxy->SessionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy->SessionCount(), 0u);
  EXPECT_EQ(c.Ask(listenPort, "again"), "echo:again");  // a new session
  proxy->Stop();
}

TEST(UDPProxiesTest, KeepsAMatchingProxyAndReplacesAChangedOne) {
  test::IoThread io;
  test::RecordedLog log;
  UDPProxies set(log.logger, nullptr, [&io]() -> asio::any_io_executor { return io.ioc.get_executor(); });
  L4Route r{"u.example.com", "udp", "127.0.0.1", FreeUDPPort(), "", "", "svc"};
  set.AddUDPRoute(r);
  auto first = set.Find(r.Host);
  ASSERT_TRUE(first);
  ASSERT_TRUE(log.WaitFor("udp_proxy_started"));
  set.AddUDPRoute(r);
  EXPECT_EQ(set.Find(r.Host), first);  // same settings: kept
  r.TargetPort = FreeUDPPort();
  set.AddUDPRoute(r);
  EXPECT_NE(set.Find(r.Host), first);  // a new target port moves the listen port too
  EXPECT_TRUE(first->Ended() || !first->LocalAddr());

  L4Route mesh{"m.example.com", "udp", "100.64.0.5", 5000, "peer-1", "", "svc-m"};
  set.AddUDPRoute(mesh);
  EXPECT_FALSE(set.Find(mesh.Host));
  EXPECT_EQ(log.Find("udp_mesh_route_unsupported").size(), 1u);

  set.StopAllUDPProxies();
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(log.Find("udp_proxy_stopped").size(), 1u);
}

}  // namespace
}  // namespace kavren::ingress::l4
