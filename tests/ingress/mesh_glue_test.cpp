// The Edge's mesh side: which objects each identity gives, the relay list and source of the transport, the
// route predicates, rebuilds and the shutdown close while service streams run, the service stream in its
// caller's hands, and the heartbeat's hand-over (in-process QUIC peer on 127.0.0.1).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/e2e.h"
#include "agent/identity.h"
#include "agent/peer_registry.h"
#include "captured_log.h"
#include "ingress/edge.h"
#include "ingress/mesh/transport.h"
#include "ingress/mesh_addr.h"
#include "ingress/sync.h"
#include "net/http/client_internal.h"
#include "waf/vhost.h"
#include "ingress_mesh/mesh_fixture.h"
#include "support/fake_coordinator_process.h"
#include "support/mesh_certs.h"

namespace kavren::ingress {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::FakeCoordinatorProcess;
using testing::RunAwait;

// The node's identity: mesh certificate and key from the test CA, end-to-end keys, node token.
agent::Enrollment FullEnrollment(const std::string& token = "node-token") {
  agent::Enrollment e = test::NodeEnrollmentWithE2EKeys();
  e.Token = token;
  return e;
}

// ---- Route predicates ----

TEST(MeshPredicates, AddressesAndTargets) {
  struct AddrCase {
    const char* host;
    bool mesh;
  };
  for (const AddrCase& c : std::vector<AddrCase>{{" 100.64.1.2\t", true},
                                                 {"::ffff:100.64.1.2", true},
                                                 {"fd6b:6176:7265::12", true},
                                                 {"100.127.255.255", true},
                                                 {"100.128.0.1", false},
                                                 {"10.0.0.1", false},
                                                 {"fd6b:6176:7266::1", false},
                                                 {"fd6b:6176:7265::12%eth0", false},
                                                 {"mesh.example.com", false},
                                                 {"", false}}) {
    EXPECT_EQ(isMeshAddress(c.host), c.mesh) << c.host;
  }

  struct TargetCase {
    const char* name;
    std::string peerID, targetIP;
    std::vector<std::string> backends;
    std::string configError;
    bool hasMesh;
  };
  for (const TargetCase& c : std::vector<TargetCase>{
           {"peer, blank target", "peer-1", "  ", {}, "mesh route is waiting for target mesh IP resolution", true},
           {"peer, local target", "peer-1", "10.0.0.1", {}, "mesh route target is not a mesh IP", true},
           {"peer, mesh target", " peer-1 ", "100.64.0.7", {}, "", true},
           {"no peer, local target", " ", "10.0.0.1", {}, "", false},
           {"no peer, mesh target", "", "100.64.0.7", {}, "", true},
           {"no peer, one mesh backend", "", "10.0.0.1", {"10.0.0.2", "100.64.0.9"}, "", true},
           {"no peer, local backends", "", "10.0.0.1", {"10.0.0.2", "10.0.0.3"}, "", false},
       }) {
    ingressTarget t;
    t.TargetPeerID = c.peerID;
    t.TargetIP = c.targetIP;
    for (const std::string& ip : c.backends) t.Backends.push_back(Backend{ip, 80, 0, true});
    EXPECT_EQ(meshTargetConfigError(t), c.configError) << c.name;
    EXPECT_EQ(targetHasMeshBackend(t), c.hasMesh) << c.name;
  }

  ingressTarget noPeer;
  noPeer.TargetPeerID = "  ";
  EXPECT_FALSE(usesMeshBackend(noPeer, Backend{"10.0.0.1", 80, 0, true}));
  EXPECT_TRUE(usesMeshBackend(noPeer, Backend{"100.64.0.7", 80, 0, true}));
  ingressTarget peer;
  peer.TargetPeerID = "peer-1";
  EXPECT_TRUE(usesMeshBackend(peer, Backend{"10.0.0.1", 80, 0, true}));
}

// ---- What each identity gives ----

enum class Key { None, Valid, Invalid };
enum class Coord { None, Fake, BadURL };

struct StateCase {
  const char* name;
  Key key;
  bool meshCert = true;
  bool meshKey = true;
  bool token = true;
  Coord coord = Coord::Fake;
  std::vector<std::string> relays = {};  // configured before the enrollment
  bool afterFull = false;                // a complete enrollment came first
  // Expected.
  bool registry = false, manager = false, transport = false;
  bool incompleteLine = false;
  std::vector<std::string> transportRelays = {};
  // What the transport's relay fallback gets: the coordinator's list, the configured one, or the error.
  std::string fallback = "";
};

const StateCase kStates[] = {
    {.name = "none", .key = Key::None, .meshCert = false},
    {.name = "keys_only", .key = Key::Valid, .meshCert = false, .registry = true, .manager = true},
    {.name = "incomplete_without_key", .key = Key::None, .incompleteLine = true},
    {.name = "incomplete_bad_key_after_full", .key = Key::Invalid, .afterFull = true, .incompleteLine = true},
    {.name = "keys_only_after_full", .key = Key::Valid, .meshCert = false, .afterFull = true, .registry = true,
     .manager = true},
    // A certificate alone is no mesh identity: both halves are needed, and its lack is not "incomplete".
    {.name = "cert_without_mesh_key", .key = Key::Valid, .meshKey = false, .registry = true, .manager = true},
    {.name = "cert_without_mesh_key_or_e2e_key", .key = Key::None, .meshKey = false},
    {.name = "mesh_ready",
     .key = Key::Valid,
     .relays = {" 198.51.100.1:443 ", "", "198.51.100.1:443", "r2:443"},
     .registry = true,
     .manager = true,
     .transport = true,
     .transportRelays = {"198.51.100.1:443", "r2:443"},
     .fallback = "coordinator"},
    {.name = "mesh_ready_without_coordinator",
     .key = Key::Valid,
     .coord = Coord::None,
     .relays = {"198.51.100.1:443"},
     .registry = true,
     .manager = true,
     .transport = true,
     .transportRelays = {"198.51.100.1:443"},
     .fallback = "198.51.100.1:443"},
    {.name = "mesh_ready_without_token",
     .key = Key::Valid,
     .token = false,
     .registry = true,
     .manager = true,
     .transport = true,
     .fallback = "no relay client configured for fallback to 100.64.0.5"},
    {.name = "mesh_ready_bad_coordinator_url",
     .key = Key::Valid,
     .coord = Coord::BadURL,
     .relays = {"198.51.100.1:443"},
     .registry = true,
     .manager = true,
     .transport = true,
     .transportRelays = {"198.51.100.1:443"},
     .fallback = "198.51.100.1:443"},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// One coordinator process for all rows; each row starts from a clean record.
class MeshStates : public ::testing::TestWithParam<StateCase> {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeCoordinatorProcess(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    fake_->Reset();
  }
  static FakeCoordinatorProcess* fake_;
};
FakeCoordinatorProcess* MeshStates::fake_ = nullptr;

TEST_P(MeshStates, Enrollment) {
  const StateCase& c = GetParam();
  FakeCoordinatorProcess& fake = *fake_;
  CapturedLog log;
  std::string url = c.coord == Coord::Fake ? fake.URL() : c.coord == Coord::BadURL ? "ftp://coord.example.com" : "";
  auto edge = NewEdge(url, "api-token", log.logger, nullptr);
  edge->SetRelayAddresses(c.relays);

  base::ContextPtr previousStop;
  if (c.afterFull) {
    edge->SetEnrollment(FullEnrollment());
    ASSERT_NE(edge->currentMeshTransport(), nullptr);
    previousStop = edge->currentMeshTransport()->StopContext();
  }

  agent::Enrollment e = FullEnrollment(c.token ? "node-token" : "");
  if (!c.meshCert) e.MeshCert.clear();
  if (!c.meshKey) e.MeshKey.clear();
  if (c.key == Key::None) e.E2EPrivateKey.clear();
  if (c.key == Key::Invalid) e.E2EPrivateKey = "AAAA";  // valid base64, not a 32-byte key
  edge->SetEnrollment(e);

  ASSERT_NE(edge->enrollment(), nullptr);
  EXPECT_EQ(*edge->enrollment(), e);
  EXPECT_EQ(edge->peerRegistry() != nullptr, c.registry);
  EXPECT_EQ(edge->e2eManager() != nullptr, c.manager);
  auto t = edge->currentMeshTransport();
  ASSERT_EQ(t != nullptr, c.transport);
  if (previousStop) {
    EXPECT_TRUE(previousStop->Done()) << "the replaced transport is closed";
  }

  auto incomplete = log.Find("incomplete_enrollment");
  ASSERT_EQ(incomplete.size(), c.incompleteLine ? 1u : 0u);
  if (c.incompleteLine) {
    EXPECT_EQ(incomplete[0]["level"], "error");
    EXPECT_EQ(incomplete[0]["message"], "mesh cert present but no E2E private key - mesh tunneling disabled");
    EXPECT_EQ(incomplete[0]["node_id"], "node-1");
    EXPECT_EQ(incomplete[0]["mesh_ip"], "100.64.0.7");
  }
  auto initFailed = log.Find("relay_client_init_failed");
  ASSERT_EQ(initFailed.size(), c.coord == Coord::BadURL && c.transport ? 1u : 0u);
  if (!initFailed.empty()) {
    EXPECT_NE(initFailed[0]["error"].get<std::string>().find("ftp"), std::string::npos);
  }

  if (!t) {
    auto dialed = RunAwait(edge->dialMeshServiceStream(base::Context::Background(), test::kPeerMeshIP, "svc", ""));
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().What(), "mesh transport unavailable");
    return;
  }
  EXPECT_FALSE(t->Closed());
  EXPECT_EQ(t->RelayAddrs(), c.transportRelays);
  if (c.fallback == "coordinator") {
    fake.ExpectToken("/v1/relays", "node-token");
    fake.SetAnswer({{"path", "/v1/relays"},
                    {"status", 200},
                    {"body", json::array({{{"id", "r9"}, {"public_addr", "203.0.113.9:443"}}})}});
  }
  auto got = RunAwait(t->relayAddressesForFallback(base::Context::Background(), test::kPeerMeshIP));
  if (c.fallback == "coordinator") {
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, std::vector<std::string>{"203.0.113.9:443"});
    EXPECT_EQ(fake.Requests("/v1/relays").size(), 1u);
    EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().dump();
  } else if (c.fallback.starts_with("no relay")) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.fallback);
  } else {
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, std::vector<std::string>{c.fallback});
    EXPECT_TRUE(fake.Requests("/v1/relays").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Identities, MeshStates, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

// The configured list outlives transports: kept before any exists, seeded into each new one; a list that is
// blank after normalising empties the Edge's copy but leaves a running transport's list alone.
TEST(MeshRelayList, KeptAcrossRebuilds) {
  CapturedLog log;
  auto edge = NewEdge("", "api-token", log.logger, nullptr);
  edge->SetRelayAddresses({"198.51.100.1:443"});
  edge->SetEnrollment(FullEnrollment());
  ASSERT_NE(edge->currentMeshTransport(), nullptr);
  EXPECT_EQ(edge->currentMeshTransport()->RelayAddrs(), std::vector<std::string>{"198.51.100.1:443"});

  edge->SetRelayAddresses({"198.51.100.2:443"});
  EXPECT_EQ(edge->currentMeshTransport()->RelayAddrs(), std::vector<std::string>{"198.51.100.2:443"});

  edge->SetRelayAddresses({" ", ""});
  EXPECT_EQ(edge->currentMeshTransport()->RelayAddrs(), std::vector<std::string>{"198.51.100.2:443"});
  edge->SetEnrollment(FullEnrollment());
  EXPECT_TRUE(edge->currentMeshTransport()->RelayAddrs().empty());
}

// The configuration sync asks the Edge whether a transport exists, so a mesh route's status follows the
// enrollment without being told.
TEST(MeshSyncStatus, FollowsTheEdgesTransport) {
  CapturedLog log;
  auto edge = NewEdge("", "", log.logger, nullptr);
  ingressConfigResponse config;
  ingressResource r;
  r.ID = "svc";
  r.Name = "svc";
  r.PublicHost = "app.example.com";
  r.TargetIP = "100.64.0.5";
  r.TargetPort = 8080;
  r.TargetPeerID = "peer-1";
  config.Services = {r};
  // A sync of its own each time: a reporter keeps an earlier status over a later "awaiting health probe".
  auto statusAfterApply = [&] {
    SyncOptions opts;
    opts.loadConfig = [] { return IngressConfig{}; };
    opts.vhostStore = waf::NewSimpleMapVHostStore(normalizeHost);
    EdgeSync sync(edge, std::move(opts));
    RunAwait(sync.applyConfig(base::Context::Background(), config));
    auto last = sync.LastStatus();
    return last.contains("svc") ? last["svc"].status : std::string("<none>");
  };
  EXPECT_EQ(statusAfterApply(), "degraded");
  edge->SetEnrollment(FullEnrollment());
  EXPECT_EQ(statusAfterApply(), "active");
}

// ---- A rebuild while a service stream runs ----

json PeerJSON(const std::string& endpoint) {
  return {{"id", "peer-1"}, {"mesh_ip", test::kPeerMeshIP}, {"e2e_public_key", "a2V5"}, {"endpoints", {endpoint}}};
}

// Writes msg and reads its echo; with finish, ends our side first and reads to the peer's end.
boost::asio::awaitable<std::string> Echo(net::Stream& s, std::string msg, bool finish) {
  if (!co_await s.WriteAll(msg)) co_return "write failed";
  if (finish && !co_await s.CloseWrite()) co_return "close failed";
  std::string out;
  std::vector<char> buf(4096);
  while (finish || out.size() < msg.size()) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      if (!finish) co_return "read failed: " + n.error().What();
      break;
    }
    out.append(buf.data(), *n);
  }
  co_return out;
}

boost::asio::awaitable<std::string> ReadToEnd(net::Stream& s) {
  std::vector<char> buf(4096);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return n.error().Is(net::ErrEOF) ? "EOF" : "error";
  }
}

boost::asio::awaitable<bool> Noop() { co_return true; }

// A node enrolled with "node-token" whose registry knows the in-process peer; the caller loop is where the
// tests' tasks run and the transport's reaper lives.
class MeshRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.ExpectToken("/v1/peers", "node-token");
    fake.SetAnswer({{"path", "/v1/peers"}, {"status", 200}, {"body", json::array({PeerJSON(peer.Addr())})}});
    edge = NewEdge(fake.URL(), "api-token", log.logger, nullptr);
    edge->SetMeshExecutor(caller.Ex());
    edge->SetEnrollment(FullEnrollment("node-token"));
    RunAwait(edge->peerSync(base::Context::Background()));
    ASSERT_EQ(edge->peerIDForIP(test::kPeerMeshIP), "peer-1");
  }
  void TearDown() override {
    edge.reset();
    (void)caller.Run(Noop());  // let posted releases run
  }
  base::Result<net::StreamPtr> dial() {
    auto r = caller.Run(edge->dialMeshServiceStream(base::Context::Background(), test::kPeerMeshIP, "svc", ""));
    if (!r) return base::Result<net::StreamPtr>(base::Fail(std::string("dial did not finish")));
    return std::move(*r);
  }

  test::Loop caller;  // first: outlives the transports, whose connections are released on it
  test::FakeMeshNode peer{false, {}};
  FakeCoordinatorProcess fake;
  CapturedLog log;
  std::shared_ptr<Edge> edge;
};

TEST_F(MeshRebuild, StreamInFlightFinishesNewOnesUseTheNewTransport) {
  auto inFlight = dial();
  ASSERT_TRUE(inFlight) << inFlight.error().What();
  EXPECT_EQ(caller.Run(Echo(**inFlight, "one", false)).value_or("timed out"), "one");
  auto oldStop = edge->currentMeshTransport()->StopContext();

  // The heartbeat rotated the token: a new transport, and a new registry that already knows the peer.
  edge->SetEnrollment(FullEnrollment("node-token-2"));
  EXPECT_FALSE(oldStop->Done()) << "closed under a stream still in use";
  EXPECT_EQ(edge->peerIDForIP(test::kPeerMeshIP), "peer-1");
  {
    auto fresh = dial();
    ASSERT_TRUE(fresh) << fresh.error().What();
    EXPECT_EQ(caller.Run(Echo(**fresh, "two", true)).value_or("timed out"), "two");
  }
  EXPECT_EQ(peer.Connections(), 2) << "the new transport dials its own connection";

  // The new transport asks for relays with the new token, not the rotated-out one.
  fake.ExpectToken("/v1/relays", "node-token-2");
  fake.SetAnswer({{"path", "/v1/relays"},
                  {"status", 200},
                  {"body", json::array({{{"id", "r9"}, {"public_addr", "203.0.113.9:443"}}})}});
  auto relays =
      RunAwait(edge->currentMeshTransport()->relayAddressesForFallback(base::Context::Background(), test::kPeerMeshIP));
  ASSERT_TRUE(relays) << relays.error().What();
  EXPECT_EQ(*relays, std::vector<std::string>{"203.0.113.9:443"});
  EXPECT_EQ(fake.Requests("/v1/relays").size(), 1u);
  EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().dump();

  // The old stream goes on to its end; letting it go closes the old transport.
  EXPECT_EQ(caller.Run(Echo(**inFlight, "three", true)).value_or("timed out"), "three");
  inFlight->reset();
  EXPECT_TRUE(oldStop->Done());
  ASSERT_TRUE(peer.WaitClosed(1));
  EXPECT_EQ(peer.CloseReasons().front(), "transport closing");

  // Shutdown does not wait for holders: a stream open on the current transport ends at once, not hangs.
  auto open = dial();
  ASSERT_TRUE(open) << open.error().What();
  EXPECT_EQ(caller.Run(Echo(**open, "four", false)).value_or("timed out"), "four");
  edge->CloseMeshTransport();
  EXPECT_TRUE(edge->currentMeshTransport()->Closed());
  EXPECT_EQ(caller.Run(ReadToEnd(**open), std::chrono::seconds(20)).value_or("timed out"), "error");
  open->reset();
  auto after = dial();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "mesh transport closed");
}

// A task that took the transport before a rebuild may dial after it with nothing pooled (a first request, a
// redial): the registry it dials with stays open until the transport's last holder lets go.
TEST_F(MeshRebuild, OldTransportStillDialsAfterTheRebuild) {
  auto old = edge->currentMeshTransport();
  auto oldRegistry = edge->peerRegistry();
  edge->SetEnrollment(FullEnrollment("node-token-2"));
  ASSERT_NE(edge->currentMeshTransport(), old);

  auto s = caller.Run(old->DialServiceStream(base::Context::Background(), test::kPeerMeshIP, "svc", ""));
  ASSERT_TRUE(s.has_value()) << "dial did not finish";
  ASSERT_TRUE(*s) << s->error().What();
  EXPECT_EQ(caller.Run(Echo(***s, "late", true)).value_or("timed out"), "late");
  EXPECT_EQ(peer.Connections(), 1);

  auto oldStop = old->StopContext();
  s->value().reset();
  old.reset();
  (void)caller.Run(Noop());
  EXPECT_TRUE(oldStop->Done());
  EXPECT_EQ(oldRegistry->IDForIP(test::kPeerMeshIP), "") << "closed with its transport";
  EXPECT_EQ(edge->peerIDForIP(test::kPeerMeshIP), "peer-1");
}

// A replaced transport that a session still holds is closed by the shutdown close too, so its peers hear
// "transport closing" and nothing of it is left for the process exit.
TEST_F(MeshRebuild, ShutdownClosesReplacedTransportsStillHeld) {
  auto held = dial();
  ASSERT_TRUE(held) << held.error().What();
  EXPECT_EQ(caller.Run(Echo(**held, "one", false)).value_or("timed out"), "one");
  auto oldStop = edge->currentMeshTransport()->StopContext();

  edge->SetEnrollment(FullEnrollment("node-token-2"));
  auto current = dial();
  ASSERT_TRUE(current) << current.error().What();
  EXPECT_EQ(caller.Run(Echo(**current, "two", false)).value_or("timed out"), "two");
  ASSERT_EQ(peer.Connections(), 2);
  EXPECT_FALSE(oldStop->Done());

  edge->CloseMeshTransport();
  EXPECT_TRUE(oldStop->Done());
  EXPECT_EQ(caller.Run(ReadToEnd(**held), std::chrono::seconds(20)).value_or("timed out"), "error");
  EXPECT_EQ(caller.Run(ReadToEnd(**current), std::chrono::seconds(20)).value_or("timed out"), "error");
  ASSERT_TRUE(peer.WaitClosed(2));
  EXPECT_EQ(peer.CloseReasons(), (std::vector<std::string>{"transport closing", "transport closing"}));
}

// ---- A service stream in the hands of its caller ----

// Dials on the calling loop, then reads from a peer that never answers while a close comes from that loop:
// by CloseAfter's timer (as the WebSocket head time-out does) or by a posted Close (as a shutdown does).
boost::asio::awaitable<std::string> ReadUntilClosed(std::shared_ptr<Edge> edge, bool byTimer) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = co_await edge->dialMeshServiceStream(base::Context::Background(), test::kPeerMeshIP, "svc", "");
  if (!s) co_return "dial failed: " + s.error().What();
  net::Stream& stream = **s;
  if (stream.GetExecutor() != ex) co_return "the stream names another executor";
  std::optional<net::http::detail::CloseAfter> guard;
  if (byTimer) {
    guard.emplace(&stream, std::chrono::milliseconds(50));
  } else {
    boost::asio::post(ex, [&stream] { stream.Close(); });
  }
  std::vector<char> buf(64);
  auto n = co_await stream.ReadSome(buf);
  if (n) co_return "read data";
  if (n.error().Is(net::ErrEOF)) co_return "EOF";
  if (byTimer && !guard->Fired()) co_return "ended before the close";
  if (co_await stream.ReadSome(buf)) co_return "read after close";
  co_return "closed";
}

TEST(MeshCallerStream, LivesOnTheCallersLoopAndCloseEndsAPendingRead) {
  test::Loop owner, caller;  // first: outlive the transport
  test::FakeBehaviour silent;
  silent.service = [](test::quic::StreamPtr s) -> boost::asio::awaitable<void> {
    // Reads until the stream ends, never writes, and keeps it (bounded) so that only our close ends our read.
    std::vector<char> buf(64);
    while (co_await s->ReadSome(buf)) {
    }
    boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
    boost::system::error_code ec;
    co_await hold.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  };
  test::FakeMeshNode peer(false, silent);
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", "/v1/peers"}, {"status", 200}, {"body", json::array({PeerJSON(peer.Addr())})}});
  CapturedLog log;
  auto edge = NewEdge(fake.URL(), "api-token", log.logger, nullptr);
  edge->SetMeshExecutor(owner.Ex());
  edge->SetEnrollment(FullEnrollment());
  RunAwait(edge->peerSync(base::Context::Background()));

  // The owner loop dials first, so the pooled connection is its own.
  auto first = owner.Run(edge->dialMeshServiceStream(base::Context::Background(), test::kPeerMeshIP, "svc", ""));
  ASSERT_TRUE(first.has_value() && *first);
  for (bool byTimer : {true, false}) {
    SCOPED_TRACE(byTimer ? "CloseAfter" : "posted Close");
    EXPECT_EQ(caller.Run(ReadUntilClosed(edge, byTimer), std::chrono::seconds(20)).value_or("timed out"), "closed");
  }
  EXPECT_EQ(peer.Connections(), 1) << "the caller's streams ride the owner's pooled connection";

  first->value().reset();
  edge.reset();
  (void)owner.Run(Noop());
  (void)caller.Run(Noop());
}

// ---- The heartbeat's hand-over ----

TEST(MeshEnrollmentSink, IgnoresIdentitiesOnceStopped) {
  CapturedLog log;
  auto edge = NewEdge("", "", log.logger, nullptr);
  auto stop = base::Context::WithCancel(base::Context::Background());
  auto sink = enrollmentSinkUntil(edge, stop);
  sink(FullEnrollment("node-token"));
  auto t = edge->currentMeshTransport();
  ASSERT_NE(t, nullptr);

  // The shutdown's close comes after the stop signal; a renewal finishing later must not reopen the mesh.
  stop->Cancel();
  edge->CloseMeshTransport();
  sink(FullEnrollment("node-token-2"));
  ASSERT_NE(edge->enrollment(), nullptr);
  EXPECT_EQ(edge->enrollment()->Token, "node-token");
  EXPECT_EQ(edge->currentMeshTransport(), t);
  EXPECT_TRUE(edge->currentMeshTransport()->Closed());
}

// The node token goes only to a coordinator the node's CA pin vouches for: the relay lookup of a transport
// SetEnrollment builds and the peer fetch both use the options start-up gives the Edge.
TEST(MeshCoordinatorPin, NodeTokenCallsTrustOnlyThePinnedCA) {
  testing::MeshCerts coordinatorCA("coordinator-ca");
  testing::MeshCerts otherCA("other-ca");
  const testing::MeshLeaf leaf = coordinatorCA.Leaf("coordinator", "IP:127.0.0.1");
  FakeCoordinatorProcess fake(leaf.certFile, leaf.keyFile, coordinatorCA.CAFile());
  struct Case {
    const char* name;
    std::string pin;
    bool reached;
  };
  for (const Case& c : {Case{"the coordinator's CA", coordinatorCA.CAFile(), true},
                        Case{"another CA", otherCA.CAFile(), false}}) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    fake.SetAnswer({{"path", "/v1/relays"},
                    {"status", 200},
                    {"body", json::array({{{"id", "r9"}, {"public_addr", "203.0.113.9:443"}}})}});
    fake.SetAnswer({{"path", "/v1/peers"}, {"status", 200}, {"body", json::array()}});
    CapturedLog log;
    auto edge = NewEdge(fake.URL(), "api-token", log.logger, nullptr);
    agent::ClientOptions options;
    options.MeshCACertPath = c.pin;
    edge->SetCoordinatorClientOptions(options);
    edge->SetEnrollment(FullEnrollment());
    auto t = edge->currentMeshTransport();
    ASSERT_NE(t, nullptr);
    auto relays = RunAwait(t->relayAddressesForFallback(base::Context::Background(), test::kPeerMeshIP));
    RunAwait(edge->peerSync(base::Context::Background()));
    EXPECT_EQ(relays.has_value(), c.reached);
    EXPECT_EQ(fake.Requests("/v1/relays").size(), c.reached ? 1u : 0u);
    EXPECT_EQ(fake.Requests("/v1/peers").size(), c.reached ? 1u : 0u);
    EXPECT_EQ(log.Find("peer_sync_error").size(), c.reached ? 0u : 1u);
    edge->CloseMeshTransport();
  }
}

}  // namespace
}  // namespace kavren::ingress
