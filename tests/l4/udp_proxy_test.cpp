// The UDP relay against loopback peers, with one shard and with two (two io threads): sessions per client
// port, replies that resume after the target was away (ICMP port unreachable), the session caps across
// shards, a port in use, reaping, and the proxy set's keep/replace.
#include "ingress/l4/udp_proxy.h"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ingress/ingress_metrics.h"
#include "l4/l4_test_util.h"
#include "metrics/metrics.h"
#include "support/deadlines.h"

namespace kavren::ingress::l4 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Fd;

// Echoes every datagram back to its sender, prefixed with "echo:", on its own thread. With silentToJunk it
// never answers a one-byte datagram (junk to it, as to most protocols) and counts those.
class UDPEcho {
 public:
  explicit UDPEcho(uint16_t port = 0, bool silentToJunk = false) : sock_(test::BindLoopback(SOCK_DGRAM, port)) {
    test::SetRecvTimeout(sock_.fd, 50ms);
    thread_ = std::thread([this, silentToJunk] {
      char buf[65536];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (silentToJunk && n == 1) {
          ++junk_;
          continue;
        }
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
  int Junk() const { return junk_.load(); }
  // Waits (bounded) until n junk datagrams arrived.
  bool WaitForJunk(int n) const {
    for (int i = 0; i < 3000 && junk_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return junk_.load() >= n;
  }

 private:
  Fd sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> junk_{0};
  std::thread thread_;
};

// A client socket of its own source port on a loopback address.
struct UDPClient {
  Fd sock;
  explicit UDPClient(const char* ip = "127.0.0.1", std::chrono::milliseconds wait = 500ms)
      : sock(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = test::Loopback(0);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) sock = Fd();
    test::SetRecvTimeout(sock.fd, wait);
  }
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

// An echo on a port that was free a moment ago: another process's passing bind may hold it for a while
// (tests run several at once), so the bind is tried again until the deadline.
std::unique_ptr<UDPEcho> EchoOn(uint16_t port) {
  std::unique_ptr<UDPEcho> echo;
  kavren::testing::PollUntil(
      [&] {
        echo = std::make_unique<UDPEcho>(port);
        return echo->ok();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  return echo;
}

// Whether a socket without SO_REUSEADDR or SO_REUSEPORT can bind 127.0.0.1:port, i.e. nothing holds it.
bool PlainBindable(uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  auto a = test::Loopback(port);
  return ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The relay metrics' labels of the proxies made here.
constexpr std::string_view kService = "svc", kHost = "u.test", kMode = "udp";

class UDPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMetricsRecorder(metrics); }
  void TearDown() override { SetMetricsRecorder(nullptr); }

  // A fresh metrics set for the next case.
  void ResetMetrics() {
    metrics = metrics::NewWithRegistry("test", nullptr);
    SetMetricsRecorder(metrics);
  }
  // A proxy with one shard per io thread asked for (1 or 2), not started.
  std::shared_ptr<UDPProxy> Make(UDPRelayConfig cfg, std::size_t shards) {
    cfg.ServiceID = kService;
    cfg.Host = kHost;
    cfg.Mode = kMode;
    if (shards == 1) return std::make_shared<UDPProxy>(cfg, std::vector<asio::any_io_executor>{io.ioc.get_executor()});
    return std::make_shared<UDPProxy>(cfg, std::vector<asio::any_io_executor>{io.ioc.get_executor(),
                                                                               io2.ioc.get_executor()});
  }
  // Started on a port the kernel picks (listenPort) of listenIP.
  std::shared_ptr<UDPProxy> Start(uint16_t targetPort, UDPSessionLimits limits = {}, std::size_t shards = 1,
                                  std::string listenIP = "127.0.0.1") {
    UDPRelayConfig cfg;
    cfg.BackendAddr = "127.0.0.1:" + std::to_string(targetPort);
    cfg.ListenAddr = base::JoinHostPort(listenIP, "0");
    cfg.Logger = log.logger;
    cfg.CircuitBreaker = breaker;
    cfg.Limits = limits;
    cfg.IdleTimeout = idle;
    cfg.ReapInterval = reap;
    cfg.UnansweredTimeout = unanswered;
    cfg.OnBytes = onBytes;
    auto p = Make(cfg, shards);
    run = asio::co_spawn(p->Executor(), p->Start(), asio::use_future);
    EXPECT_TRUE(log.WaitFor("udp_proxy_started"));
    listenPort = p->LocalAddr() ? p->LocalAddr()->port() : 0;
    return p;
  }
  // A counter of this test's proxies; with a reason, of the drops for it.
  uint64_t Count(const std::shared_ptr<metrics::CounterVec>& family, std::string_view reason = {}) const {
    if (reason.empty()) return family->WithLabelValues({kService, kHost, kMode}).Get();
    return family->WithLabelValues({kService, kHost, kMode, reason}).Get();
  }

  test::IoThread io, io2;
  test::RecordedLog log;
  std::shared_ptr<metrics::Metrics> metrics = metrics::NewWithRegistry("test", nullptr);
  std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>(5, 30 * base::kSecond);
  base::Duration idle = 5 * base::kMinute;
  base::Duration reap = kUDPReapInterval;
  base::Duration unanswered = kUDPUnansweredTimeout;
  std::function<void(uint64_t, uint64_t)> onBytes;
  uint16_t listenPort = 0;
  std::future<base::Status> run;
};

// Many client ports over one shard and over two: each client hears only its own replies, the kernel spreads
// them over both shards' sockets on the one port, the relay is started and ended once per proxy, and every
// shard has ended (sessions and socket) when Stop returns.
TEST_F(UDPProxyTest, EachClientPortHasItsOwnSessionOnEveryShard) {
  for (std::size_t shards : {1u, 2u}) {
    SCOPED_TRACE(shards);
    log = test::RecordedLog();
    ResetMetrics();
    std::mutex mu;
    std::set<std::thread::id> sessionThreads;  // where sessions ended: on their shard's executor
    onBytes = [&](uint64_t, uint64_t) {
      std::lock_guard lock(mu);
      sessionThreads.insert(std::this_thread::get_id());
    };
    UDPEcho echo;
    auto proxy = Start(echo.Port(), {}, shards);
    ASSERT_NE(listenPort, 0);
    // 32 source ports all hash to one of two sockets once in 2^31 runs.
    std::vector<std::unique_ptr<UDPClient>> clients;
    for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<UDPClient>());
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string msg = std::to_string(i) + "/" + std::to_string(round);
        ASSERT_EQ(clients[i]->Ask(listenPort, msg), "echo:" + msg);
      }
    }
    EXPECT_EQ(proxy->SessionCount(), clients.size());
    proxy->Stop();
    // Every shard has ended on its thread when Stop returns.
    EXPECT_TRUE(PlainBindable(listenPort));
    EXPECT_EQ(proxy->SessionCount(), 0u);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(sessionThreads.size(), shards);
    }
    ASSERT_EQ(run.wait_for(kavren::testing::Scaled(10s)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(proxy->LocalAddr());
    EXPECT_EQ(Count(metrics->UDPRelayStarted), 1u);
    EXPECT_EQ(metrics->UDPRelayEnded->WithLabelValues({kService, kHost, kMode}).GetSnapshot().Count, 1u);
  }
}

// Regression: a refused datagram (the target's port closed: ICMP port unreachable, ECONNREFUSED on the
// session socket) ended the session's reply loop while the session stayed registered, so the client never
// heard the target again after it came back.
TEST_F(UDPProxyTest, RepliesResumeAfterTheTargetRestarts) {
  const uint16_t port = FreeUDPPort();
  auto echo = EchoOn(port);
  ASSERT_TRUE(echo->ok());
  auto proxy = Start(port);
  UDPClient c;
  EXPECT_EQ(c.Ask(listenPort, "before"), "echo:before");
  echo.reset();
  for (int i = 0; i < 5; ++i) {  // the refusals arrive while the target is away
    c.Send(listenPort, "away");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(c.Recv());
  echo = EchoOn(port);
  ASSERT_TRUE(echo->ok()) << "port " << port << " stayed taken";
  EXPECT_EQ(c.Ask(listenPort, "after"), "echo:after");
  EXPECT_EQ(proxy->SessionCount(), 1u);
  proxy->Stop();
}

// The caps count the sessions of all shards together: a new client is refused although its own shard holds
// fewer sessions than the cap. Every refused datagram is counted; one line is logged per proxy.
TEST_F(UDPProxyTest, SessionCapsHoldAcrossShards) {
  struct Case {
    const char* name;
    UDPSessionLimits limits;
    std::vector<const char*> sources;  // one client (source port) each, in order
    std::size_t admitted;
    std::string_view reason, otherReason;
  };
  std::vector<const char*> fourFromTwo(4, "127.0.0.1");
  fourFromTwo.insert(fourFromTwo.end(), 4, "127.0.0.2");
  const Case cases[] = {
      {"per proxy", {3, 100}, std::vector<const char*>(8, "127.0.0.1"), 3, "session_cap", "source_session_cap"},
      {"per source", {100, 2}, fourFromTwo, 4, "source_session_cap", "session_cap"},
  };
  constexpr int kTries = 2;
  for (std::size_t shards : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", shards " + std::to_string(shards));
      log = test::RecordedLog();
      ResetMetrics();
      UDPEcho echo;
      auto proxy = Start(echo.Port(), c.limits, shards);
      ASSERT_NE(listenPort, 0);
      std::vector<std::unique_ptr<UDPClient>> clients;
      std::size_t answered = 0;
      for (const char* ip : c.sources) {
        clients.push_back(std::make_unique<UDPClient>(ip, 200ms));
        ASSERT_GE(clients.back()->sock.fd, 0) << ip;
        if (clients.back()->Ask(listenPort, "x", kTries)) ++answered;
      }
      EXPECT_EQ(answered, c.admitted);
      EXPECT_EQ(proxy->SessionCount(), c.admitted);
      // Each refused client sent kTries datagrams, all dropped.
      EXPECT_EQ(Count(metrics->UDPRelayDropped, c.reason), (c.sources.size() - c.admitted) * kTries);
      EXPECT_EQ(Count(metrics->UDPRelayDropped, c.otherReason), 0u);
      // Sessions already open keep working at the cap.
      EXPECT_EQ(clients[0]->Ask(listenPort, "again"), "echo:again");
      EXPECT_EQ(log.Find("udp_session_limit").size(), 1u);  // not one per datagram, nor per shard
      proxy->Stop();
    }
  }
}

// Regression: 1,088 one-byte datagrams (17 addresses x 64 ports, spoofable) filled a route's 1,024 sessions
// with sessions whose target never answers, and every new client was refused for the 5 min idle bound. A full
// table now ends its oldest unanswered session for a newcomer, at once; answered sessions are never ended so.
TEST_F(UDPProxyTest, OneWayFloodDoesNotKeepANewClientOut) {
  for (std::size_t shards : {1u, 2u}) {
    SCOPED_TRACE(shards);
    log = test::RecordedLog();
    ResetMetrics();
    UDPEcho target(0, true);
    auto proxy = Start(target.Port(), {}, shards);  // the default caps: 1,024 and 64 per source
    ASSERT_NE(listenPort, 0);
    UDPClient early("127.0.0.99");
    ASSERT_EQ(early.Ask(listenPort, "early"), "echo:early") << "an answered session, opened before the flood";
    // One address at a time, each waited for, so that no socket buffer overflows on the way. The table is
    // full once the target has 1,023 of them (the early client holds the last session).
    int sent = 0;
    for (int a = 0; a < 17; ++a) {
      const std::string ip = "127.0.1." + std::to_string(a + 1);
      for (int p = 0; p < 64; ++p, ++sent) UDPClient(ip.c_str()).Send(listenPort, "x");
      ASSERT_TRUE(target.WaitForJunk(std::min(sent, 1023))) << target.Junk() << " of " << sent;
    }
    UDPClient late("127.0.0.100");
    EXPECT_EQ(late.Ask(listenPort, "late", 3), "echo:late");
    EXPECT_EQ(early.Ask(listenPort, "still"), "echo:still") << "the answered session was not the one evicted";
    EXPECT_TRUE(target.WaitForJunk(sent)) << "every datagram of the flood was relayed: " << target.Junk();
    EXPECT_EQ(Count(metrics->UDPRelayDropped, "session_cap"), 0u);
    proxy->Stop();
  }
}

// A session whose target never answers is ended after the short bound (at the next reaping pass), well
// before the idle time, and counted in one line; an answered one stays until it is idle.
TEST_F(UDPProxyTest, UnansweredSessionsEndAfterTheShortBound) {
  UDPEcho target(0, true);
  reap = 100 * base::kMillisecond;
  UDPRelayConfig probe;
  EXPECT_EQ(probe.UnansweredTimeout, kUDPUnansweredTimeout);
  unanswered = 300 * base::kMillisecond;
  auto proxy = Start(target.Port());
  UDPClient answered, silent;
  ASSERT_EQ(answered.Ask(listenPort, "hi"), "echo:hi");
  silent.Send(listenPort, "x");
  ASSERT_TRUE(target.WaitForJunk(1));
  EXPECT_EQ(proxy->SessionCount(), 2u);
  ASSERT_TRUE(log.WaitFor("udp_sessions_unanswered_ended", 30s));
  auto line = log.Find("udp_sessions_unanswered_ended").at(0);
  EXPECT_EQ(line["expired"], 1u);
  EXPECT_EQ(line["evicted"], 0u);
  EXPECT_TRUE(kavren::testing::PollUntil([&] { return proxy->SessionCount() == 1; }, 10s))
      << proxy->SessionCount() << " sessions";
  EXPECT_TRUE(log.Find("udp_session_reaped").empty()) << "the answered session is not idle yet";
  EXPECT_EQ(answered.Ask(listenPort, "again"), "echo:again");
  proxy->Stop();
}

// Regression: replies left the socket bound to every address from whatever address the route back picked (the
// primary one), not from the one the client had sent to, so a connected client, a NAT or a stateful firewall
// dropped them. Each address of the host answers from itself; one client port that asks two of them gets a
// session for each.
TEST_F(UDPProxyTest, RepliesLeaveFromTheAddressTheClientSentTo) {
  UDPEcho echo;
  auto proxy = Start(echo.Port(), {}, 1, "0.0.0.0");
  ASSERT_NE(listenPort, 0);
  // Asks `to` and gives the reply with the address it came from.
  auto ask = [&](int fd, const char* to, const std::string& what) -> std::pair<std::string, std::string> {
    sockaddr_in dst = test::Loopback(listenPort);
    ::inet_pton(AF_INET, to, &dst.sin_addr);
    for (int i = 0; i < 10; ++i) {
      ::sendto(fd, what.data(), what.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      return {std::string(buf, static_cast<std::size_t>(n)), ip};
    }
    return {};
  };
  UDPClient one;
  EXPECT_EQ(ask(one.sock.fd, "127.0.0.1", "a"), std::make_pair(std::string("echo:a"), std::string("127.0.0.1")));
  EXPECT_EQ(ask(one.sock.fd, "127.0.0.7", "b"), std::make_pair(std::string("echo:b"), std::string("127.0.0.7")));
  EXPECT_EQ(ask(one.sock.fd, "127.0.0.1", "c"), std::make_pair(std::string("echo:c"), std::string("127.0.0.1")));
  EXPECT_EQ(proxy->SessionCount(), 2u) << "one session per address asked";
  // A connected client hears only the address it is connected to.
  UDPClient connected;
  sockaddr_in seven = test::Loopback(listenPort);
  ::inet_pton(AF_INET, "127.0.0.7", &seven.sin_addr);
  ASSERT_EQ(::connect(connected.sock.fd, reinterpret_cast<sockaddr*>(&seven), sizeof seven), 0);
  std::optional<std::string> reply;
  for (int i = 0; i < 10 && !reply; ++i) {
    ASSERT_EQ(::send(connected.sock.fd, "d", 1, 0), 1);
    reply = connected.Recv();
  }
  EXPECT_EQ(reply, "echo:d");
  proxy->Stop();
}

// Regression: the per-source cap counted every IPv6 address apart, so one host of a /64 had a cap for each
// of its 2^64 addresses. Its addresses share one; the next /64 has its own. The sources are sent from with
// IPV6_FREEBIND (no such address is configured here); their replies go nowhere, the sessions are what counts.
TEST_F(UDPProxyTest, AnIPv6Slash64SharesOnePerSourceCap) {
  UDPEcho echo;
  auto proxy = Start(echo.Port(), {100, 2}, 1, "::1");
  ASSERT_NE(listenPort, 0);
  auto sendFrom = [&](const char* ip) {
    Fd c(::socket(AF_INET6, SOCK_DGRAM, 0));
    int one = 1;
    ASSERT_EQ(::setsockopt(c.fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one), 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, ip, &from.sin6_addr), 1);
    ASSERT_EQ(::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << ip;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(listenPort);
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::sendto(c.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << ip;
  };
  auto settle = [&](std::size_t sessions, uint64_t dropped) {
    for (int i = 0; i < 500; ++i) {
      if (proxy->SessionCount() == sessions && Count(metrics->UDPRelayDropped, "source_session_cap") == dropped) return;
      std::this_thread::sleep_for(10ms);
    }
  };
  for (const char* ip : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:2:ffff::9"}) sendFrom(ip);
  settle(2, 2);
  EXPECT_EQ(proxy->SessionCount(), 2u);
  EXPECT_EQ(Count(metrics->UDPRelayDropped, "source_session_cap"), 2u);
  sendFrom("2001:db8:1:3::1");
  settle(3, 2);
  EXPECT_EQ(proxy->SessionCount(), 3u) << "another /64 is another source";
  proxy->Stop();
}

// A port anyone holds fails the start although the shards bind with SO_REUSEPORT, also when the holder is a
// socket whose group they could join (SO_REUSEPORT, same user). The failure counts against the target, and
// nothing of the proxy stays on the port.
TEST_F(UDPProxyTest, APortTakenByAnySocketFailsTheStart) {
  struct Case {
    const char* name;
    int option;  // set on the holding socket; 0: none
    std::size_t shards;
  };
  for (const Case& c : {Case{"plain socket", 0, 1}, Case{"SO_REUSEADDR socket", SO_REUSEADDR, 2},
                        Case{"SO_REUSEPORT socket", SO_REUSEPORT, 2}}) {
    SCOPED_TRACE(c.name);
    breaker = std::make_shared<CircuitBreaker>(5, 30 * base::kSecond);
    Fd taken(::socket(AF_INET, SOCK_DGRAM, 0));
    int one = 1;
    if (c.option != 0) {
      ASSERT_EQ(::setsockopt(taken.fd, SOL_SOCKET, c.option, &one, sizeof one), 0);
    }
    auto at = test::Loopback(0);
    ASSERT_EQ(::bind(taken.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const uint16_t port = test::PortOf(taken.fd);
    UDPRelayConfig cfg;
    cfg.BackendAddr = "127.0.0.1:9";
    cfg.BackendAddrKey = "127.0.0.1:9";
    cfg.ListenAddr = "127.0.0.1:" + std::to_string(port);
    cfg.CircuitBreaker = breaker;
    auto p = Make(cfg, c.shards);
    auto started = asio::co_spawn(p->Executor(), p->Start(), asio::use_future);
    const bool ended = started.wait_for(kavren::testing::Scaled(10s)) == std::future_status::ready;
    if (!ended) p->Stop();  // it serves on the port: end it before failing
    ASSERT_TRUE(ended);
    auto st = started.get();
    ASSERT_FALSE(st);
    const std::string msg = st.error().Message();
    EXPECT_EQ(msg.rfind("listen udp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("in use"), std::string::npos) << msg;
    EXPECT_EQ(breaker->FailureCount("127.0.0.1:9"), 1);
    EXPECT_TRUE(p->Ended());
    EXPECT_FALSE(p->LocalAddr());
    taken = Fd();
    EXPECT_TRUE(PlainBindable(port));
  }
  EXPECT_EQ(Count(metrics->UDPRelayDialError), 3u);
  EXPECT_EQ(Count(metrics->UDPRelayStarted), 0u);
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
  kavren::testing::PollUntil([&] { return proxy->SessionCount() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(proxy->SessionCount(), 0u);
  EXPECT_EQ(c.Ask(listenPort, "again"), "echo:again");  // a new session
  proxy->Stop();
}

TEST(UDPProxiesTest, KeepsAMatchingProxyAndReplacesAChangedOne) {
  test::IoThread io, io2;
  test::RecordedLog log;
  UDPProxies set(log.logger, nullptr, [&io, &io2]() -> std::vector<asio::any_io_executor> {
    return {io.ioc.get_executor(), io2.ioc.get_executor()};
  });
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

// The set's table lock covers only the table: the executor list is asked for, a replaced proxy stopped (which
// waits for its shards on their threads) and the new one started (which may run inline) after it is
// released. An executor source that looks at the set, as anything called there may, used to wait on the
// lock its own caller held, for good.
TEST(UDPProxiesTest, NothingRunsUnderTheTableLock) {
  test::IoThread io;
  test::RecordedLog log;
  std::unique_ptr<UDPProxies> set;
  std::size_t seen = 99;
  set = std::make_unique<UDPProxies>(log.logger, nullptr, [&]() -> std::vector<asio::any_io_executor> {
    seen = set->Count();
    return {io.ioc.get_executor()};
  });
  L4Route r{"u.example.com", "udp", "127.0.0.1", FreeUDPPort(), "", "", "svc"};
  auto done = std::async(std::launch::async, [&] {
    set->AddUDPRoute(r);
    r.TargetPort = FreeUDPPort();
    set->AddUDPRoute(r);  // replaces the first
    set->RemoveUDPRoute(r.Host);
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "AddUDPRoute never returned: the table lock is held across the executor source";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_EQ(seen, 1u);  // asked while the first proxy was in the table
  EXPECT_EQ(set->Count(), 0u);
  EXPECT_EQ(log.Find("udp_route_removed").size(), 1u);
}

}  // namespace
}  // namespace kavren::ingress::l4
