// The Edge's mesh side: which objects each identity gives, the relay list and source of the transport, the
// route predicates, and a rebuild while a service stream runs (in-process QUIC peer on 127.0.0.1).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/e2e.h"
#include "agent/identity.h"
#include "agent/peer_registry.h"
#include "captured_log.h"
#include "ingress/edge.h"
#include "ingress/mesh/transport.h"
#include "ingress/mesh_addr.h"
#include "ingress/sync.h"
#include "waf/vhost.h"
#include "ingress_mesh/mesh_fixture.h"
#include "support/fake_coordinator_process.h"

namespace kavren::ingress {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::FakeCoordinatorProcess;
using testing::RunAwait;

agent::E2EKeypair Keys() {
  auto k = agent::GenerateE2EKeypair();
  if (!k) throw std::runtime_error(k.error().What());
  return *k;
}

// The node's identity: mesh certificate and key from the test CA, end-to-end keys, node token.
agent::Enrollment FullEnrollment(const std::string& token = "node-token") {
  agent::Enrollment e = test::NodeEnrollment();
  auto keys = Keys();
  e.E2EPublicKey = keys.PublicKey;
  e.E2EPrivateKey = keys.PrivateKey;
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
  bool meshCert;
  bool token;
  Coord coord;
  std::vector<std::string> relays;  // configured before the enrollment
  bool afterFull;                   // a complete enrollment came first
  // Expected.
  bool registry, manager, transport;
  bool incompleteLine;
  std::vector<std::string> transportRelays;
  // What the transport's relay fallback gets: the coordinator's list, the configured one, or the error.
  std::string fallback;
};

const StateCase kStates[] = {
    {"none", Key::None, false, true, Coord::Fake, {}, false, false, false, false, false, {}, ""},
    {"keys_only", Key::Valid, false, true, Coord::Fake, {}, false, true, true, false, false, {}, ""},
    {"incomplete_without_key", Key::None, true, true, Coord::Fake, {}, false, false, false, false, true, {}, ""},
    {"incomplete_bad_key_after_full", Key::Invalid, true, true, Coord::Fake, {}, true, false, false, false, true,
     {}, ""},
    {"keys_only_after_full", Key::Valid, false, true, Coord::Fake, {}, true, true, true, false, false, {}, ""},
    {"mesh_ready", Key::Valid, true, true, Coord::Fake, {" 198.51.100.1:443 ", "", "198.51.100.1:443", "r2:443"},
     false, true, true, true, false, {"198.51.100.1:443", "r2:443"}, "coordinator"},
    {"mesh_ready_without_coordinator", Key::Valid, true, true, Coord::None, {"198.51.100.1:443"}, false, true,
     true, true, false, {"198.51.100.1:443"}, "198.51.100.1:443"},
    {"mesh_ready_without_token", Key::Valid, true, false, Coord::Fake, {}, false, true, true, true, false, {},
     "no relay client configured for fallback to 100.64.0.5"},
    {"mesh_ready_bad_coordinator_url", Key::Valid, true, true, Coord::BadURL, {"198.51.100.1:443"}, false, true,
     true, true, false, {"198.51.100.1:443"}, "198.51.100.1:443"},
};

class MeshStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(MeshStates, Enrollment) {
  const StateCase& c = GetParam();
  FakeCoordinatorProcess fake;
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

TEST(MeshRebuild, StreamInFlightFinishesNewOnesUseTheNewTransport) {
  test::Loop caller;  // first: outlives the transports, whose connections are released on it
  test::FakeMeshNode peer(false, {});
  FakeCoordinatorProcess fake;
  fake.ExpectToken("/v1/peers", "node-token");
  fake.SetAnswer({{"path", "/v1/peers"}, {"status", 200}, {"body", json::array({PeerJSON(peer.Addr())})}});
  CapturedLog log;
  auto edge = NewEdge(fake.URL(), "api-token", log.logger, nullptr);
  edge->SetMeshExecutor(caller.Ex());
  edge->SetEnrollment(FullEnrollment("node-token"));
  RunAwait(edge->peerSync(base::Context::Background()));
  auto ctx = base::Context::Background();
  auto dial = [&] {
    auto r = caller.Run(edge->dialMeshServiceStream(ctx, test::kPeerMeshIP, "svc", ""));
    if (!r) return base::Result<net::StreamPtr>(base::Fail(std::string("dial did not finish")));
    return std::move(*r);
  };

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

  edge.reset();
  (void)caller.Run([]() -> boost::asio::awaitable<bool> { co_return true; }());  // let posted releases run
}

}  // namespace
}  // namespace kavren::ingress
