/*
 * Runs an Edge against a fake coordinator and checks what one fetch of /v1/peers does to the
 * edge's peer registry and to its log. The fixture enrolls the edge and keeps the registry that
 * came with that enrollment; a test scripts a reply with answer(), runs one pass with sync(), then
 * looks peers up by mesh IP. The reply has to be set before the sync that consumes it. A further
 * enrollment swaps the edge's registry, after which the fixture's pointer refers to the old one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/identity.h"
#include "agent/peer_registry.h"
#include "captured_log.h"
#include "ingress/edge.h"
#include "ingress/health.h"
#include "ingress/sync.h"
#include "support/fake_coordinator_process.h"

namespace kavren::ingress {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::FakeCoordinatorProcess;
using testing::RunAwait;

// An identity with end-to-end keys and no mesh certificate: a registry, no transport.
agent::Enrollment keysOnly(const std::string& token) {
  agent::Enrollment e;
  e.ID = "node-1";
  e.Token = token;
  auto keys = agent::GenerateE2EKeypair();
  // Throws because gtest's ASSERT macros need a function returning void, and the caller must not
  // go on with missing keys.
  if (!keys) throw std::runtime_error(keys.error().What());
  e.E2EPublicKey = keys->PublicKey;
  e.E2EPrivateKey = keys->PrivateKey;
  return e;
}

json peerJSON(const std::string& id, const std::string& ip, const std::string& key) {
  return {{"id", id}, {"mesh_ip", ip}, {"e2e_public_key", key}, {"endpoints", {"203.0.113.7:4242"}}};
}

class PeerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The edge is built with one token and enrolled with another, so ExpectToken can tell which of
    // the two the peer fetch presents.
    edge = NewEdge(fake.URL(), "api-token", log.logger, nullptr);
    edge->SetEnrollment(keysOnly("node-token"));
    registry = edge->peerRegistry();
    ASSERT_NE(registry, nullptr);
    fake.ExpectToken("/v1/peers", "node-token");
  }
  // Tests pass an array for a valid list and a string such as "null" or "boom" for a raw body.
  void answer(int status, json body) { fake.SetAnswer({{"path", "/v1/peers"}, {"status", status}, {"body", body}}); }
  void sync() { RunAwait(edge->peerSync(base::Context::Background())); }

  // Members are destroyed in reverse order, so the edge goes before the log and the fake
  // coordinator it was built on.
  FakeCoordinatorProcess fake;
  CapturedLog log;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<agent::PeerRegistry> registry;
};

TEST_F(PeerSyncTest, FillsTheRegistryWithTheNodeToken) {
  // The second address is padded with blanks; the lookup below finds it without them, so the sync
  // has to trim it.
  answer(200, json::array({peerJSON("p1", "100.64.0.2", "K1"), peerJSON("p2", " 100.64.0.3 ", "K2")}));
  sync();
  EXPECT_EQ(fake.Requests("/v1/peers").size(), 1u);
  EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().dump();
  EXPECT_EQ(edge->peerIDForIP("100.64.0.2"), "p1");
  EXPECT_EQ(edge->peerIDForIP("100.64.0.3"), "p2");
  EXPECT_EQ(registry->EndpointsForIP("100.64.0.2"), std::vector<std::string>{"203.0.113.7:4242"});

  // A null list is an empty one: every peer is gone.
  answer(200, "null");
  sync();
  EXPECT_EQ(edge->peerIDForIP("100.64.0.2"), "");
  EXPECT_TRUE(registry->AllMeshIPs().empty());
  EXPECT_TRUE(log.Find("peer_sync_error").empty());
}

// After the heartbeat rotates the node token, the peer fetch presents the new one, not the expired one.
TEST_F(PeerSyncTest, FollowsTheNodeTokenOfTheLatestEnrollment) {
  edge->SetEnrollment(keysOnly("node-token-rotated"));
  ASSERT_NE(edge->enrollment(), nullptr);
  EXPECT_EQ(edge->enrollment()->ID, "node-1");
  fake.ExpectToken("/v1/peers", "node-token-rotated");
  answer(200, json::array({peerJSON("p1", "100.64.0.2", "K1")}));
  sync();
  EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().dump();
  EXPECT_NE(edge->peerRegistry(), registry) << "each enrollment gets its registry";
  EXPECT_EQ(edge->peerIDForIP("100.64.0.2"), "p1");
}

TEST_F(PeerSyncTest, FailuresKeepTheContentAndAreLogged) {
  answer(200, json::array({peerJSON("p1", "100.64.0.2", "K1")}));
  sync();
  ASSERT_EQ(edge->peerIDForIP("100.64.0.2"), "p1");
  struct Case {
    int status;
    json body;
  };
  // Three kinds of failure: an error status, a 200 whose id is a number instead of a string, and a
  // refused token. The second must not leave the registry half replaced.
  for (const Case& c : {Case{500, "boom"}, Case{200, R"([{"id":7}])"}, Case{401, ""}}) {
    answer(c.status, c.body);
    sync();
    EXPECT_EQ(edge->peerIDForIP("100.64.0.2"), "p1") << c.status << " " << c.body;
  }
  auto lines = log.Find("peer_sync_error");
  ASSERT_EQ(lines.size(), 3u);
  for (const json& l : lines) {
    EXPECT_EQ(l["level"], "error");
    EXPECT_FALSE(l["error"].get<std::string>().empty());
    // The text searched for is the node token in use, so a log line that quoted it would fail
    // here.
    EXPECT_EQ(l.dump().find("node-token"), std::string::npos);
  }
}

TEST_F(PeerSyncTest, NothingWithoutTokenOrURLAndBadURLIsLogged) {
  // Missing token and missing URL count as "not configured": the pass ends without a request and
  // without a log line.
  edge->SetEnrollment(keysOnly(""));
  sync();
  auto noURL = NewEdge("", "api-token", log.logger, nullptr);
  noURL->SetEnrollment(keysOnly("node-token"));
  RunAwait(noURL->peerSync(base::Context::Background()));
  EXPECT_TRUE(fake.Requests("/v1/peers").empty());
  EXPECT_TRUE(log.Lines().empty());

  auto badURL = NewEdge("ftp://coord.example.com", "api-token", log.logger, nullptr);
  badURL->SetEnrollment(keysOnly("node-token"));
  RunAwait(badURL->peerSync(base::Context::Background()));
  // A URL that is set but unusable is reported under its own event, apart from peer_sync_error for
  // failed fetches.
  auto lines = log.Find("peer_sync_client_init_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "coordinator URL must use http:// or https:// scheme, got: ftp");
}

TEST_F(PeerSyncTest, ReplacedRegistryIsClosedAndTheSyncUsesTheEdgesFetch) {
  // Without a transport nothing else dials with the old registry: it is closed at once.
  edge->SetEnrollment(keysOnly("node-token"));
  auto next = edge->peerRegistry();
  ASSERT_NE(next, registry);
  registry->Update({agent::PeerStatus{.ID = "x", .MeshIP = "100.64.0.9", .E2EPublicKey = "K"}});
  EXPECT_EQ(registry->IDForIP("100.64.0.9"), "");  // closed: updates are ignored
  EXPECT_EQ(edge->peerRegistry(), next);

  answer(200, json::array({peerJSON("p9", "100.64.0.9", "K9")}));
  SyncOptions opts;
  opts.calls = nullptr;
  // This local hides the fixture's sync() for the rest of the test. The peers it fetches must land
  // in the registry that is current now.
  EdgeSync sync(edge, std::move(opts));
  RunAwait(sync.peerSync(base::Context::Background()));
  EXPECT_EQ(edge->peerIDForIP("100.64.0.9"), "p9");
}

// The health checks name the peer of a mesh backend from the Edge's registry when the route names none.
TEST_F(PeerSyncTest, HealthChecksAskTheRegistryForTheBackendsPeer) {
  answer(200, json::array({peerJSON("p1", "100.64.0.2", "K1")}));
  sync();
  EdgeSync sync(edge);
  auto checker = HealthChecker::New(edge, sync.StatusReporter());
  ingressTarget route;
  Backend backend;
  backend.IP = " 100.64.0.2 ";
  EXPECT_EQ(checker->targetPeerIDForBackend(route, backend), "p1");
  // A peer named by the route wins over the registry, which still maps this IP to p1, and is
  // trimmed as well. With no name and an unknown IP the answer is empty.
  route.TargetPeerID = " named ";
  EXPECT_EQ(checker->targetPeerIDForBackend(route, backend), "named");
  route.TargetPeerID = "";
  backend.IP = "100.64.0.77";
  EXPECT_EQ(checker->targetPeerIDForBackend(route, backend), "");
}

}  // namespace
}  // namespace kavren::ingress
