/*
 * Checks health probing from the pure decision functions up to a whole edge sync against a fake
 * coordinator process. In the fixture tests, routes are mounted on an Edge, Cycle runs one round
 * of probes against loopback sockets or a scripted mesh transport, and the verdicts are read back
 * from the status reporter and the circuit breaker. The two clocks are separate and moved by hand:
 * Cycle advances the wall clock, while cool-downs and reconnect graces pass only when a test moves
 * mono. Options must be set before the first Cycle, because the checker is created there and then
 * kept.
 */
#include "ingress/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "base/ticker.h"
#include "ingress/sync.h"
#include "captured_log.h"
#include "support/deadlines.h"
#include "support/fake_coordinator_process.h"

namespace kavren::ingress {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::RunAwait;
using testing::FakeCoordinatorProcess;
using Clock = std::chrono::steady_clock;

// ---- Loopback sockets ----

// A listening socket that never accepts: the kernel completes connects from its backlog, and Drain counts
// them, so a test sees how many probes reached the port.
class Listener {
 public:
  // With port 0 the kernel picks a free port, which is read back below. A test passes a fixed port
  // to bring a backend back on an address that was closed before.
  explicit Listener(bool v6 = false, int port = 0, int backlog = 64) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    // The address length depends on the family, so Fill returns the size that bind must be given.
    socklen_t len = Fill(ss, port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    // getsockname reads len as the size of the buffer and overwrites it, so it has to be set to
    // the full storage again.
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // Closing the socket frees the port, which is what ClosedPort builds on.
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }
  // Accepts until the non-blocking socket has no more waiting connections. Each is taken off the
  // queue, so a second call counts only those that arrived since the first.
  int Drain() {
    int n = 0;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(fd);
    return n;
  }

 private:
  socklen_t Fill(sockaddr_storage& ss, int port) const {
    // port goes into the address in network byte order, and the flag must match the family the
    // socket was opened with.
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *a;
  }
  bool v6_;
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it (connects are refused).
int ClosedPort() {
  // The port number is read before the listener is destroyed at the end of the function. The port
  // is then unused but not reserved, so another process could still take it.
  Listener l;
  return l.Port();
}

// The full text a refused connect leaves in a route's message, so the tests can compare whole
// messages.
std::string Refused(int port) { return fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port); }

// A fixed instant plus an offset, which keeps recorded times independent of the day the test runs.
base::Time At(int seconds) { return base::Time::FromCivil(2026, 1, 2, 3, 4, 5).Add(seconds * base::kSecond); }

// ---- The decision table ----

TEST(HealthDecision, AggregateAndStatusPerRoute) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> results;  // (status, message) of one route's backends
    std::string status, message;
  };
  // Messages are trimmed and blank ones dropped, so " e1 ", "" and "e2" give "e1; e2", while the
  // count still covers all four backends (1/4 healthy). At most three texts are kept: "a", "a",
  // "b", "c" ends as "a; a; b". An unknown status such as "weird" counts as unhealthy.
  const std::vector<Case> cases = {
      {"one healthy", {{"healthy", ""}}, "healthy", ""},
      {"two healthy", {{"healthy", ""}, {"healthy", ""}}, "healthy", "all backends are healthy"},
      {"all recovering, first message", {{"recovering", "  "}, {"recovering", " wait "}, {"recovering", "later"}},
       "recovering", "wait"},
      {"all recovering, no message", {{"recovering", ""}}, "recovering", "mesh peer is reconnecting through relay"},
      {"degraded with texts", {{"healthy", ""}, {"unhealthy", " e1 "}, {"unhealthy", ""}, {"unhealthy", "e2"}},
       "degraded", "backend pool degraded: e1; e2 (1/4 healthy)"},
      {"degraded without texts", {{"unhealthy", ""}, {"healthy", ""}}, "degraded", "backend pool degraded (1/2 healthy)"},
      {"recovering and healthy", {{"recovering", "r"}, {"healthy", ""}}, "degraded",
       "backend pool recovering (1/2 healthy)"},
      {"recovering, unhealthy, healthy", {{"recovering", "r"}, {"unhealthy", "x"}, {"healthy", ""}}, "degraded",
       "backend pool recovering: x (1/3 healthy)"},
      {"unhealthy keeps three texts, repeats too", {{"unhealthy", "a"}, {"unhealthy", "a"}, {"weird", "b"}, {"unhealthy", "c"}},
       "unhealthy", "a; a; b"},
      {"unhealthy without texts", {{"unhealthy", ""}, {"unhealthy", " "}}, "unhealthy", "all backends are unhealthy"},
      {"recovering and unhealthy only", {{"recovering", "r"}, {"unhealthy", "x"}}, "unhealthy", "x"},
  };
  for (const Case& c : cases) {
    std::vector<healthResult> results;
    // Every result carries the same route id, so exactly one aggregate must come out, even where
    // the addresses are equal too.
    for (auto [s, m] : c.results) results.push_back({"route", "10.0.0.1:80", s, m});
    auto aggs = aggregateHealthResults(results);
    ASSERT_EQ(aggs.size(), 1u) << c.name;
    EXPECT_EQ(aggs[0].second.total, static_cast<int64_t>(c.results.size())) << c.name;
    EXPECT_EQ(decideHealthStatus(aggs[0].second), std::make_pair(c.status, c.message)) << c.name;
  }
}

// Of four results the one with the blank id is dropped, which leaves two for "b" and one for "a".
// "b" stays first because it was seen first; sorting by id would turn the two round.
TEST(HealthDecision, BlankIdsAreIgnoredAndRoutesKeepFirstSeenOrder) {
  auto aggs = aggregateHealthResults({{"b", "x", "healthy", ""},
                                      {"  ", "x", "unhealthy", "e"},
                                      {"a", "x", "unhealthy", "e"},
                                      {"b", "y", "unhealthy", "f"}});
  ASSERT_EQ(aggs.size(), 2u);
  EXPECT_EQ(aggs[0].first, "b");
  EXPECT_EQ(aggs[0].second.total, 2);
  EXPECT_EQ(aggs[1].first, "a");
}

TEST(HealthDecision, GraceKeysAndBridgeErrors) {
  // Both parts are trimmed before they are joined, so stray spaces in a route cannot start a
  // second grace for the same backend.
  EXPECT_EQ(meshRelayRecoveryKey(" svc ", " 100.64.0.1:80 "), "svc|100.64.0.1:80");
  EXPECT_TRUE(isMeshBridgeUnauthorized(base::Error("mesh target p1 unauthorized (Resource ID unavailable)")));
  EXPECT_TRUE(isMeshBridgeUnauthorized(base::Error("UNAUTHORIZED: RESOURCE ID x")));
  // Both phrases are required, in any letter case: "unauthorized" alone or "resource id" alone is
  // an ordinary failure and gets no grace for bridge authorisation.
  EXPECT_FALSE(isMeshBridgeUnauthorized(base::Error("unauthorized")));
  EXPECT_FALSE(isMeshBridgeUnauthorized(base::Error("resource id missing")));
}

// ---- Cycles ----

// A fake mesh transport: records each probe's request and context values and answers as scripted.
struct FakeMesh {
  // The service and peer ids are taken from the context, not from the request, because that is
  // where the transport is handed them.
  struct Seen {
    std::string url, scheme, serviceID, targetPeerID;
    bool useHTTP2;
  };
  std::vector<Seen> seen;
  // Called anew for each probe, so a lambda that reads a test's variable by reference can change
  // its answer between cycles.
  std::function<base::Status(const MeshProbeRequest&)> answer = [](const MeshProbeRequest&) { return base::Ok(); };
  base::Duration delay{0};

  MeshProbeRoundTrip RoundTrip() {
    // The returned function points back to this object, so the FakeMesh must outlive each cycle
    // that uses it.
    return [this](base::ContextPtr ctx, MeshProbeRequest req) -> boost::asio::awaitable<base::Status> {
      // Noted before the delay, so a probe that is cut off while waiting still counts as sent.
      seen.push_back({req.url, req.scheme, ctx->Value("service_id"), ctx->Value("target_peer_id"), req.useHTTP2});
      // SleepFor gives false when the context ends first; the probe then fails with the context's
      // own error instead of the scripted answer.
      if (delay > base::Duration::zero() && !co_await base::SleepFor(delay, ctx)) co_return base::Fail(*ctx->Err());
      co_return answer(req);
    };
  }
};

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    // The lambda reads mono at each call, so adding to mono in a test is enough to let the
    // breaker's cool-down pass.
    edge = std::make_shared<Edge>("", "", log.logger, nullptr, [this] { return mono; });
    status = std::make_shared<RouteStatusReporter>(nullptr, nullptr);
  }

  // A checker with the current options; the wall clock moves past the repeat window at every cycle, so each
  // cycle's verdicts are recorded afresh.
  std::shared_ptr<HealthChecker> Checker() {
    if (!checker) {
      // Both clocks are read through the fixture, so later changes to wall and mono reach a
      // checker that already exists.
      opts.now = [this] { return wall; };
      opts.monoNow = [this] { return mono; };
      checker = HealthChecker::New(edge, status, opts);
    }
    return checker;
  }

  // Every route under one host, so the snapshot keeps the given order.
  void Mount(const std::vector<TargetPtr>& routes) {
    // A fresh table on each call: routes from an earlier Mount are not carried over.
    auto table = std::make_shared<RouteTable>();
    for (const TargetPtr& t : routes) table->Add(t);
    edge->swapRoutes(std::move(table), {});
  }

  // The counter gives each route its own path ("/p1", "/p2" and so on), so routes under the one
  // host do not collide. The result is still mutable, which lets a test adjust fields before it
  // mounts the route.
  static std::shared_ptr<ingressTarget> Route(std::string id, std::vector<Backend> backends) {
    static int n = 0;
    auto t = std::make_shared<ingressTarget>();
    t->ID = std::move(id);
    t->PublicHost = "app.example";
    t->Path = "/p" + std::to_string(++n);
    t->PathMatchType = "prefix";
    t->Backends = std::move(backends);
    return t;
  }

  // One cycle; returns the record of accepted statuses.
  std::unordered_map<std::string, resourceStatus> Cycle() {
    // Only the wall clock moves here. Repeated cycles therefore happen at one and the same mono
    // instant unless the test moves it.
    wall = wall.Add(21 * base::kSecond);
    RunAwait(Checker()->checkTargets(base::Context::Background()));
    return status->LastStatus();
  }

  std::pair<std::string, std::string> Of(const std::unordered_map<std::string, resourceStatus>& m,
                                         const std::string& id) {
    auto it = m.find(id);
    if (it == m.end()) return {"<none>", ""};
    if (it->second.time != wall) return {"<stale>", it->second.status};
    return {it->second.status, it->second.message};
  }

  // Declared first and so destroyed last, after the edge and the checker that log through it.
  CapturedLog log;
  // Starts at the real time but stands still afterwards, unless a test adds to it.
  Clock::time_point mono = Clock::now();
  base::Time wall = At(0);
  std::shared_ptr<Edge> edge;
  std::shared_ptr<RouteStatusReporter> status;
  HealthOptions opts;
  std::shared_ptr<HealthChecker> checker;
};

TEST_F(HealthTest, LocalBackendsGiveOneStatusPerRoute) {
  Listener a, b, c;
  Listener v6(true);
  const int closed = ClosedPort();
  auto single = Route("single", {{"127.0.0.1", a.Port(), 1, true}});
  auto pair = Route("pair", {{"127.0.0.1", a.Port(), 1, true}, {"127.0.0.1", b.Port(), 1, false}});
  auto mixed = Route("mixed", {{"127.0.0.1", c.Port(), 1, true}, {"127.0.0.1", closed, 1, true}});
  auto dead = Route("dead", {{"127.0.0.1", closed, 1, true},
                             {"127.0.0.1", closed, 1, true},
                             {"127.0.0.1", closed, 1, true},
                             {"127.0.0.1", closed, 1, true}});
  auto ipv6 = Route("ipv6", {{"::1", v6.Port(), 1, true}});
  auto targetOnly = Route("target-only", {});
  // A route without backends falls back to its own target address, which is probed like a single
  // backend.
  targetOnly->TargetIP = "127.0.0.1";
  targetOnly->TargetPort = b.Port();
  int closedToo = ClosedPort();
  // The system may hand out the same free port twice. The two must differ because breaker counts
  // are kept per address, and a shared one would mix the blank route's failure with those of
  // "mixed" and "dead".
  for (int i = 0; i < 10 && closedToo == closed; ++i) closedToo = ClosedPort();
  auto blank = Route("  ", {{"127.0.0.1", closedToo, 1, true}});
  auto nothing = Route("nothing", {});  // no backends and no target: not probed, no status
  Mount({single, pair, mixed, dead, ipv6, targetOnly, blank, nothing});

  auto m = Cycle();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Of(m, "single"), P("healthy", ""));
  EXPECT_EQ(Of(m, "pair"), P("healthy", "all backends are healthy"));  // the coordinator's flag is not consulted
  EXPECT_EQ(Of(m, "mixed"), P("degraded", "backend pool degraded: " + Refused(closed) + " (1/2 healthy)"));
  // Four refusals but three texts, as a message holds at most three.
  EXPECT_EQ(Of(m, "dead"), P("unhealthy", Refused(closed) + "; " + Refused(closed) + "; " + Refused(closed)));
  EXPECT_EQ(Of(m, "ipv6"), P("healthy", ""));
  EXPECT_EQ(Of(m, "target-only"), P("healthy", ""));
  EXPECT_EQ(m.size(), 6u);  // neither the blank id nor the route without backends got a status

  // "single" and "pair" each reach a; "pair" and "target-only" each reach b. The shared backend is
  // thus probed once per route, not once per address.
  EXPECT_EQ(a.Drain(), 2);
  EXPECT_EQ(b.Drain(), 2);
  EXPECT_EQ(v6.Drain(), 1);
  auto cb = edge->GetCircuitBreaker();
  // The IPv6 backend is keyed bracketed; the blank-id route still fed the breaker.
  EXPECT_EQ(cb->State(fmt::format("[::1]:{}", v6.Port())), CircuitState::CircuitClosed);
  EXPECT_TRUE(cb->Snapshot().contains(fmt::format("[::1]:{}", v6.Port())));
  // The blank id keeps the route out of the statuses but not out of probing, so its refused
  // connect is counted.
  EXPECT_EQ(cb->FailureCount(fmt::format("127.0.0.1:{}", closedToo)), 1);
  // One from "mixed", four from "dead": the fifth opened the circuit.
  EXPECT_EQ(cb->FailureCount(fmt::format("127.0.0.1:{}", closed)), 5);
  EXPECT_EQ(cb->State(fmt::format("127.0.0.1:{}", closed)), CircuitState::CircuitOpen);
}

TEST_F(HealthTest, RegexRouteThatCannotMatchKeepsItsSyncError) {
  Listener a;
  auto broken = Route("broken", {{"127.0.0.1", a.Port(), 1, true}});
  broken->PathMatchType = "regex";
  broken->Path = "[";  // did not compile: compiledRegex stays null
  auto catchAll = Route("catch-all", {{"127.0.0.1", a.Port(), 1, true}});
  catchAll->PathMatchType = "regex";
  catchAll->Path = "/";  // needs no expression
  Mount({broken, catchAll});
  auto m = Cycle();
  using P = std::pair<std::string, std::string>;
  // The backend is listening, so a probe would have made this route healthy. Having no record
  // shows that it was skipped, and the error set by the sync is not overwritten.
  EXPECT_EQ(Of(m, "broken"), P("<none>", ""));
  EXPECT_EQ(Of(m, "catch-all"), P("healthy", ""));
}

TEST_F(HealthTest, OpenCircuitIsReportedWithoutConnectingAndReclosedByTheProbe) {
  const int port = ClosedPort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  Mount({Route("svc", {{"127.0.0.1", port, 1, true}})});
  using P = std::pair<std::string, std::string>;
  // Each cycle adds one failure, so the last pass reaches the threshold. The circuit opens only
  // after that probe, which is why all passes still show the plain refusal.
  for (int i = 0; i < kCircuitThreshold; ++i) {
    EXPECT_EQ(Of(Cycle(), "svc"), P("unhealthy", Refused(port))) << i;
  }
  ASSERT_EQ(edge->GetCircuitBreaker()->State(addr), CircuitState::CircuitOpen);

  // The backend comes back, but while the circuit cools down nobody connects to it.
  Listener back(false, port);
  // The message keeps the last error behind the cool-down text, so the cause stays visible while
  // no probe is made.
  EXPECT_EQ(Of(Cycle(), "svc"), P("unhealthy", "circuit open, in cooldown: " + Refused(port)));
  EXPECT_EQ(back.Drain(), 0);

  // After the cool-down one probe is admitted; its success closes the circuit.
  mono += kCircuitCoolDown + base::kSecond;
  // mono now lies one second past the cool-down, while in the cycle before it had not moved since
  // the circuit opened.
  EXPECT_EQ(Of(Cycle(), "svc"), P("healthy", ""));
  EXPECT_EQ(back.Drain(), 1);
  EXPECT_EQ(edge->GetCircuitBreaker()->State(addr), CircuitState::CircuitClosed);
}

TEST_F(HealthTest, ConnectThatRunsOutOfTimeIsATimeout) {
  // A full accept queue makes the kernel drop further SYNs, so the next connect hangs until its time-out.
  Listener full(false, 0, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.Port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ::usleep(100 * 1000);
  // Short enough to keep the test quick; the wait is real time, as the kernel does not follow the
  // fake clocks.
  opts.connectTimeout = 300 * base::kMillisecond;
  Mount({Route("slow", {{"127.0.0.1", full.Port(), 1, true}})});
  const std::string timeout = fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", full.Port());
  EXPECT_EQ(Of(Cycle(), "slow"), std::make_pair(std::string("unhealthy"), timeout));
  // The breaker holds the same text as the status, which it later repeats when the circuit is
  // open.
  EXPECT_EQ(edge->GetCircuitBreaker()->LastError(fmt::format("127.0.0.1:{}", full.Port())), timeout);
  for (int fd : fillers) ::close(fd);
}

TEST_F(HealthTest, MeshProbeAnswersAndConfiguration) {
  FakeMesh mesh;
  opts.currentMeshTransport = [&mesh] { return mesh.RoundTrip(); };
  // Knows a single address, so only the "http" route can get its peer id from here; "https" brings
  // its own.
  opts.peerIDForIP = [](std::string_view ip) { return ip == "100.64.0.8" ? std::string("peer-of-8") : std::string(); };

  auto https = Route("https", {{"100.64.0.7", 443, 1, true}});
  // The spaces and capitals here and in the two ids below must be gone by the time the probe is
  // sent: the URL starts with "https" and the ids arrive trimmed.
  https->Protocol = " HTTPS ";
  https->TargetPeerID = " peer-1 ";
  https->BridgeServiceID = " bridge-1 ";
  auto http = Route("http", {{"100.64.0.8", 8080, 1, true}});
  http->UseHTTP2OverMesh = true;
  auto invalid = Route("invalid", {{"10.0.0.5", 80, 1, true}});
  // A peer id makes this a mesh route, but its backend address is not a mesh one. The two
  // contradict each other, so the route is reported as wrongly configured.
  invalid->TargetPeerID = "peer-2";
  Mount({https, http, invalid});

  // Any answer is healthy (the fake answers without looking at status codes) and closes the breaker.
  auto cb = edge->GetCircuitBreaker();
  // Gives the breaker a failure to forget. Without it the count of 0 below would prove nothing.
  cb->RecordFailureMsg("100.64.0.7:443", "earlier");
  auto m = Cycle();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Of(m, "https"), P("healthy", ""));
  EXPECT_EQ(Of(m, "http"), P("healthy", ""));
  EXPECT_EQ(Of(m, "invalid"), P("unhealthy", "mesh target configuration invalid"));
  EXPECT_EQ(cb->FailureCount("100.64.0.7:443"), 0);
  // A configuration error counts against the backend like a failed connect.
  EXPECT_EQ(cb->FailureCount("10.0.0.5:80"), 1);
  ASSERT_EQ(mesh.seen.size(), 2u);  // the invalid route is never sent
  EXPECT_EQ(mesh.seen[0].url, "https://100.64.0.7:443/");
  EXPECT_EQ(mesh.seen[0].serviceID, "bridge-1");
  EXPECT_EQ(mesh.seen[0].targetPeerID, "peer-1");
  EXPECT_EQ(mesh.seen[1].url, "http://100.64.0.8:8080/");
  // Without a bridge service id the route's own id is used.
  EXPECT_EQ(mesh.seen[1].serviceID, "http");
  EXPECT_EQ(mesh.seen[1].targetPeerID, "peer-of-8");  // from the registry
  EXPECT_TRUE(mesh.seen[1].useHTTP2);
}

TEST_F(HealthTest, NoMeshTransportMakesEveryMeshBackendUnhealthy) {
  Listener local;
  // No peer id here: the address alone marks the first backend as a mesh one. The second is local
  // and still gets a normal probe, hence 1/2 healthy.
  auto meshIP = Route("mesh-ip", {{"100.64.0.9", 80, 1, true}, {"127.0.0.1", local.Port(), 1, true}});
  auto peer = Route("peer", {{"100.64.0.10", 80, 1, true}});
  peer->TargetPeerID = "peer-3";
  Mount({meshIP, peer});
  auto m = Cycle();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Of(m, "mesh-ip"), P("degraded", "backend pool degraded: mesh transport unavailable (1/2 healthy)"));
  EXPECT_EQ(Of(m, "peer"), P("unhealthy", "mesh transport unavailable"));
  // A missing transport is counted as a failure of the backend, so enough such cycles would open
  // its circuit.
  EXPECT_EQ(edge->GetCircuitBreaker()->FailureCount("100.64.0.10:80"), 1);
}

TEST_F(HealthTest, ReconnectGracesRunThirtySecondsFromTheFirstFailureOfTheirKind) {
  FakeMesh mesh;
  // The capitals are deliberate: the relay failure is recognised in any letter case and inside a
  // longer text.
  std::string failWith = "relay forward: Target Not Found";
  mesh.answer = [&failWith](const MeshProbeRequest&) -> base::Status {
    if (failWith.empty()) return base::Ok();
    return base::Fail(failWith);
  };
  opts.currentMeshTransport = [&mesh] { return mesh.RoundTrip(); };
  Listener local;
  const std::string addr = "100.64.0.7:80";
  // Both routes use the same mesh address. They share one breaker entry, so each counted cycle
  // adds two failures, but each has a grace of its own.
  Mount({Route("svc", {{"100.64.0.7", 80, 1, true}}),
         Route("half", {{"100.64.0.7", 80, 1, true}, {"127.0.0.1", local.Port(), 1, true}})});
  auto cb = edge->GetCircuitBreaker();
  using P = std::pair<std::string, std::string>;
  const P relayWait{"recovering", "mesh peer is reconnecting through relay"};
  const P relayLate{"unhealthy", "mesh peer did not reconnect to relay within 30s"};

  auto m = Cycle();
  EXPECT_EQ(Of(m, "svc"), relayWait);
  // A recovering backend beside a healthy one makes the route degraded, and the relay text is left
  // out of the message.
  EXPECT_EQ(Of(m, "half"), P("degraded", "backend pool recovering (1/2 healthy)"));
  mono += 30 * base::kSecond;  // the grace's last moment (the grace is per route and address)
  EXPECT_EQ(Of(Cycle(), "svc"), relayWait);
  EXPECT_EQ(cb->FailureCount(addr), 0);  // graced failures are not counted
  mono += base::kSecond;
  // 31 seconds after the first failure. The cycles in between did not extend the grace, since it
  // runs from the first failure and not from the latest.
  EXPECT_EQ(Of(Cycle(), "svc"), relayLate);
  EXPECT_EQ(Of(Cycle(), "svc"), relayLate);
  EXPECT_EQ(cb->FailureCount(addr), 4);  // two cycles, two routes
  cb->Reset(addr);  // keep the shared breaker below its threshold for the rest

  // Another kind of failure ends the grace; the next relay failure starts a new one.
  failWith = "quic: handshake timeout";
  EXPECT_EQ(Of(Cycle(), "svc"), P("unhealthy", "quic: handshake timeout"));
  failWith = "target disconnected";
  // Recovering again although the first grace had run out: the handshake failure in between
  // cleared it.
  EXPECT_EQ(Of(Cycle(), "svc"), relayWait);

  // Bridge authorisation has its own grace and texts; a success ends both.
  failWith = "mesh target p1 Unauthorized (Resource ID unavailable)";
  EXPECT_EQ(Of(Cycle(), "svc"), P("recovering", "waiting for peer bridge authorization sync"));
  mono += 31 * base::kSecond;
  // Since the reset the breaker has at most four failures, two from the handshake cycle and two
  // from this one. A fifth would open the circuit and change the messages that follow.
  EXPECT_EQ(Of(Cycle(), "svc"), P("unhealthy", "peer bridge authorization did not sync within 30s"));
  failWith = "";
  EXPECT_EQ(Of(Cycle(), "svc"), P("healthy", ""));
  EXPECT_EQ(cb->State(addr), CircuitState::CircuitClosed);
  failWith = "target not found";
  // Longer than a grace. If the success had not ended the earlier one, the next failure would be
  // reported as too late instead of recovering.
  mono += 31 * base::kSecond;
  EXPECT_EQ(Of(Cycle(), "svc"), relayWait);
}

TEST_F(HealthTest, DeadlineEndsTheCollectionAndKeepsUnprobedStatuses) {
  FakeMesh mesh;
  mesh.delay = 200 * base::kMillisecond;
  opts.currentMeshTransport = [&mesh] { return mesh.RoundTrip(); };
  opts.cycleDeadline = 300 * base::kMillisecond;
  // Two probes at a time, 200 ms each, against a 300 ms deadline: r0 and r1 finish at 200 ms, r2
  // and r3 start then and are cut off at 300 ms, and r4 and r5 do not start.
  opts.probeSlots = 2;
  std::vector<TargetPtr> routes;
  for (int i = 0; i < 6; ++i) routes.push_back(Route("r" + std::to_string(i), {{"100.64.0.7", 80 + i, 1, true}}));
  Mount(routes);
  // Puts a status on record for r5 before the cycle, to show that a route the cycle does not get
  // to keeps what it had.
  ASSERT_TRUE(status->shouldUpdateStatus("r5", "degraded", "from the sync", At(0)).first);

  auto started = Clock::now();
  auto m = Cycle();
  // A generous bound that only catches a cycle which hangs; the exact cut-off is proved by the
  // statuses and the number of probes seen.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Of(m, "r0"), P("healthy", ""));
  EXPECT_EQ(Of(m, "r1"), P("healthy", ""));
  for (const char* id : {"r2", "r3", "r4"}) EXPECT_EQ(Of(m, id).first, "<none>") << id;
  // Read directly, because Of would call this older record stale.
  EXPECT_EQ(m.at("r5").message, "from the sync");
  EXPECT_EQ(mesh.seen.size(), 4u);  // the last two routes never got a slot

  auto lines = log.Find("health_check_deadline_exceeded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["deadline"], "300ms");
  // Counts all the probes planned for the cycle, not just those that ran.
  EXPECT_EQ(lines[0]["targets"], 6);
}

TEST_F(HealthTest, StoppingNodeEndsTheCycleWithoutAReportOrFailures) {
  FakeMesh mesh;
  // Much longer than the one second allowed below, so the cycle can only pass by ending early on
  // the cancel.
  mesh.delay = 2 * base::kSecond;
  opts.currentMeshTransport = [&mesh] { return mesh.RoundTrip(); };
  Mount({Route("svc", {{"100.64.0.7", 80, 1, true}})});
  auto checker = Checker();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto started = Clock::now();
  // The lambda's closure is a temporary that lives until this whole statement ends, so its
  // references stay valid while RunAwait runs the coroutine.
  RunAwait([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Runs beside the cycle on the same executor and takes ctx by value, since it is detached. Its
    // own sleep uses the background context, so it does not depend on the context it is about to
    // cancel.
    boost::asio::co_spawn(ex, [ctx]() -> boost::asio::awaitable<void> {
      co_await base::SleepFor(100 * base::kMillisecond, base::Context::Background());
      ctx->Cancel();
    }, boost::asio::detached);
    co_await checker->checkTargets(ctx);
  }());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(status->LastStatus().empty());
  // A probe cut off by the stop says nothing about the backend, so it must not bring its circuit
  // closer to opening.
  EXPECT_EQ(edge->GetCircuitBreaker()->FailureCount("100.64.0.7:80"), 0);
  EXPECT_TRUE(log.Find("health_check_deadline_exceeded").empty());
}

// ---- The sync runs the cycle by default ----

TEST(HealthSync, EdgeSyncReportsProbeResultsWithoutExtraWiring) {
  FakeCoordinatorProcess fake;
  Listener backend;
  const int closed = ClosedPort();
  json svc = {{"id", "svc"}, {"public_host", "app.example.com"}, {"type", "http"}};
  // Both backends are flagged healthy by the coordinator, though one port is closed. A degraded
  // report can thus come only from the probes.
  svc["backends"] = json::array({json{{"ip", "127.0.0.1"}, {"port", backend.Port()}, {"healthy", true}},
                                 json{{"ip", "127.0.0.1"}, {"port", closed}, {"healthy", true}}});
  fake.SetServices({svc});
  auto edge = NewEdge(fake.URL(), "", nullptr, nullptr);
  auto sync = std::make_shared<EdgeSync>(edge);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, sync->Run(ctx, 10 * base::kSecond), boost::asio::detached);
  // Looks through all reports received so far, because reports without the probe result may come
  // first. Gives a null value until one matches.
  auto reported = [&] {
    for (const json& report : fake.StatusReports()) {
      for (const json& item : report) {
        if (item["status"] == "degraded" && item["status_message"].get<std::string>().starts_with("backend pool")) {
          return item;
        }
      }
    }
    return json();
  };
  json item;
  for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); item.is_null() && d.Open();) {
    // Short slices let the sync make progress and the condition be checked in between; the loop
    // ends at the first match or after ten seconds.
    ioc.run_for(std::chrono::milliseconds(50));
    item = reported();
  }
  ctx->Cancel();
  // Gives the cancelled sync up to a second to finish while the context still exists. The
  // assertions come after this, so a failed one cannot skip the shutdown.
  ioc.run_for(std::chrono::seconds(1));
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["id"], "svc");
  EXPECT_EQ(item["status_message"], "backend pool degraded: " + Refused(closed) + " (1/2 healthy)");
  // The sync's own record must agree with what it sent to the coordinator.
  EXPECT_EQ(sync->LastStatus().at("svc").status, "degraded");
}

}  // namespace
}  // namespace kavren::ingress
