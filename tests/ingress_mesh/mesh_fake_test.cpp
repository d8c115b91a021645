// The transport against mesh_fake, the separate peer and relay process (tests/support/mesh_fake.cpp), so the
// dialer meets a peer that shares none of its process: direct dials with the hybrid confirmation and the bridge
// ack, the hybrid faults, and relay forwarding with the relay's answers.
#include <gtest/gtest.h>

#include "harness.h"
#include "support/mesh_fake_process.h"

namespace kavren::ingress {
namespace {

using namespace std::chrono_literals;
using test::EchoRound;
using test::Harness;
using test::kPeerMeshIP;

// Pairs the file paths the separate process opens with the PEM texts held in memory. The paths are
// only composed here, so name has to be one MeshCerts wrote: "peer", "relay" or "node".
testing::MeshLeaf Leaf(const std::string& name, const std::string& cert, const std::string& key) {
  return {test::Certs().dir.File(name) + ".pem", test::Certs().dir.File(name) + ".key", cert, key};
}
std::string CAFile() { return test::Certs().dir.File("ca") + ".pem"; }

TEST(MeshFake, DirectDialsMeetTheFakePeer) {
  const std::string host = kPeerMeshIP;
  // Three services for three kinds of bridge ack: 0x00 accepts and echoes, 0x01 is the refusal the
  // dialer knows, and 0x2a is a value it has no meaning for.
  testing::MeshFakeProcess peer({"--mode=peer", "--hybrid=ok", "--service=web=0x00:echo", "--service=locked=0x01",
                                 "--service=odd=0x2a"},
                                Leaf("peer", test::Certs().peerCert, test::Certs().peerKey), CAFile());
  Harness h;
  // A closed port first: the rotation moves on to the fake.
  h.SetPeer({"127.0.0.2:9", peer.Address()});
  auto first = h.Dial("web");
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(h.TakeDials(), (std::vector<std::string>{"127.0.0.2:9", peer.Address()}));
  EXPECT_EQ(EchoRound(h.caller, **first, "across processes"), "across processes");
  // The event comes from another process, so it is awaited for up to 10 s rather than checked at
  // once.
  ASSERT_TRUE(peer.WaitEvent("hybrid", 10s));

  const struct {
    const char* service;
    std::string error;
  } cases[] = {
      {"web", ""},
      {"locked", "mesh target " + host + " unauthorized (Resource ID unavailable)"},
      {"odd", "mesh transport " + host + " unexpected ack: 0x2a"},
  };
  // A refusing ack fails its own stream and leaves the connection pooled; the count of one after
  // the loop depends on that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto r = h.Dial(c.service);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(EchoRound(h.caller, **r, "again"), "again");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
  // One confirmed connection carried every stream.
  EXPECT_EQ(h.t->PooledCount(), 1u);
}

TEST(MeshFake, HybridFaultsOfTheFakeFailTheDial) {
  // Each knob gets its own process and Harness, so the exact counts below cannot include the round
  // before.
  for (const char* knob : {"--hybrid=wrong-tag", "--hybrid=flip-ciphertext", "--hybrid=x25519-31"}) {
    SCOPED_TRACE(knob);
    testing::MeshFakeProcess peer({"--mode=peer", knob, "--service=web=0x00:echo"},
                                  Leaf("peer", test::Certs().peerCert, test::Certs().peerKey), CAFile());
    Harness h;
    h.SetPeer({peer.Address()});
    ASSERT_FALSE(h.Dial("web"));  // and no relay to fall back to
    // The cause is looked up in the log, which has one entry per failed endpoint; with a single
    // endpoint there is exactly one.
    auto errs = h.log.Find("mesh_dial_endpoint_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0]["error"].get<std::string>().starts_with("hybrid handshake")) << errs[0]["error"];
    EXPECT_EQ(h.t->PooledCount(), 0u);
    EXPECT_EQ(h.t->EndpointHealth(peer.Address())->failures, 1);
  }
}

TEST(MeshFake, RelayForwardsToTheService) {
  testing::MeshFakeProcess relay({"--mode=relay", "--relay-answer=ok", "--relay-target=gone=target-not-found",
                                  "--service=web=0x00:echo"},
                                 Leaf("relay", test::Certs().relayCert, test::Certs().relayKey), CAFile());
  {
    Harness h;
    // With no endpoints there is nothing to dial directly, which leaves the seeded relay as the
    // only route.
    h.SetPeer({}, "peer-1");
    h.t->SeedRelayAddresses({relay.Address()});
    auto c = h.Dial("web");
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(EchoRound(h.caller, **c, "through the relay"), "through the relay");
    auto fwd = relay.WaitEvent("forward", 10s);
    ASSERT_TRUE(fwd);
    EXPECT_TRUE(h.t->HasRelayEntry(kPeerMeshIP));
  }
  {
    // A fresh Harness, because the relay entry left by the first block would spoil the last check
    // here.
    Harness h;
    h.SetPeer({}, "gone");
    h.t->SeedRelayAddresses({relay.Address()});
    auto r = h.Dial("web");
    ASSERT_FALSE(r);
    // Searched for rather than compared whole, since the dial may put its own context around the
    // relay's answer.
    EXPECT_TRUE(r.error().What().find("target not found") != std::string::npos) << r.error().What();
    EXPECT_FALSE(h.t->HasRelayEntry(kPeerMeshIP));
  }
}

}  // namespace
}  // namespace kavren::ingress
