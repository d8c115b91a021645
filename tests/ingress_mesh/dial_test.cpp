// Direct dialing and service streams against in-process peers on 127.0.0.1: rotation over the dialable
// endpoints (closed ports on 127.0.0.2-4, an off-link private address that is never dialled), back-off on a
// fake clock, the hybrid failure's close reason, the bridge ack table and the bound on a silent peer.
#include <future>

#include <gtest/gtest.h>

#include "harness.h"

namespace kavren::ingress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::EchoRound;
using test::Harness;
using test::kPeerMeshIP;

TEST(MeshDial, ServiceStreamOverPooledDirectConnection) {
  test::FakeMeshNode peer(false, {});
  Harness h;
  h.SetPeer({peer.Addr()});
  auto c = h.Dial(" svc-1 ", nullptr, std::string(" ") + kPeerMeshIP + " ");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_FALSE((*c)->LocalAddr().empty());
  EXPECT_EQ((*c)->RemoteAddr(), peer.Addr());
  EXPECT_EQ(EchoRound(h.caller, **c, "hello mesh"), "hello mesh");
  EXPECT_EQ(h.t->HostConnCount(kPeerMeshIP), 1);  // pooled under the trimmed host
  auto again = h.Dial("svc-1");
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(EchoRound(h.caller, **again, "second"), "second");
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(h.TakeDials().size(), 1u);
}

TEST(MeshDial, ArgumentsCheckedBeforeAnyDial) {
  Harness h;
  const struct {
    const char* host;
    const char* service;
    const char* error;
  } cases[] = {
      {"", "", "mesh service stream requires a mesh IP host"},
      {"10.0.0.1", "svc", "mesh service stream requires a mesh IP host"},
      {kPeerMeshIP, "  ", "mesh service stream requires service_id"},
  };
  for (const auto& c : cases) {
    auto r = h.Dial(c.service, nullptr, c.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
  EXPECT_TRUE(h.TakeDials().empty());
}

TEST(MeshDial, RotationSkipsAndBackoff) {
  Harness h;
  h.SetPeer({"10.255.77.1:7000", std::string(kPeerMeshIP) + ":7000", "127.0.0.2:9", "127.0.0.3:9", "127.0.0.4:9"});
  auto r = h.Dial("svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), std::string("no relay client configured for fallback to ") + kPeerMeshIP);
  EXPECT_EQ(h.TakeDials(), (std::vector<std::string>{"127.0.0.2:9", "127.0.0.3:9", "127.0.0.4:9"}));
  auto skipped = h.log.Find("mesh_endpoint_skipped_unreachable");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["endpoint"], "10.255.77.1:7000");
  EXPECT_EQ(skipped[0]["class"], "private_off_link");
  EXPECT_EQ(skipped[1]["class"], "mesh_address");
  EXPECT_EQ(skipped[1]["reason"], "private_off_link");
  EXPECT_EQ(skipped[1]["fallback"], "relay");
  EXPECT_EQ(h.log.Find("mesh_dial_endpoint_error").size(), 3u);

  // Inside the 5 s back-off: nothing is dialled and nothing more is logged.
  h.Advance(4s);
  ASSERT_FALSE(h.Dial("svc"));
  EXPECT_TRUE(h.TakeDials().empty());
  EXPECT_EQ(h.log.Find("mesh_dial_endpoint_error").size(), 3u);

  // After it the next dial starts one position further along (the counter moved on the quiet dial too).
  h.Advance(2s);
  ASSERT_FALSE(h.Dial("svc"));
  EXPECT_EQ(h.TakeDials(), (std::vector<std::string>{"127.0.0.4:9", "127.0.0.2:9", "127.0.0.3:9"}));
  EXPECT_EQ(h.log.Find("mesh_endpoint_skipped_unreachable").size(), 2u);
  EXPECT_EQ(h.t->EndpointHealth("127.0.0.2:9")->failures, 2);
}

// The caller giving up is not the endpoint's fault.
TEST(MeshDial, CallerCancellationLeavesNoBackoff) {
  Harness h;
  h.SetPeer({"127.0.0.2:9"});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  ASSERT_FALSE(h.Dial("svc", ctx));
  EXPECT_FALSE(h.t->EndpointHealth("127.0.0.2:9"));
}

TEST(MeshDial, HybridFailureClosesWithItsReason) {
  test::FakeBehaviour b;
  b.badHybrid = true;
  test::FakeMeshNode peer(false, b);
  Harness h;
  h.SetPeer({peer.Addr()});
  ASSERT_FALSE(h.Dial("svc"));
  ASSERT_TRUE(peer.WaitClosed(1));
  EXPECT_EQ(peer.CloseReasons()[0], "hybrid handshake failed");
  auto errs = h.log.Find("mesh_dial_endpoint_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["error"], "hybrid handshake: invalid key share size");
  EXPECT_EQ(h.t->EndpointHealth(peer.Addr())->failures, 1);
  EXPECT_EQ(h.t->PooledCount(), 0u);
}

TEST(MeshDial, NotEnrolledForMesh) {
  auto e = test::NodeEnrollment();
  e.MeshKey.clear();
  Harness h(e);
  h.SetPeer({"127.0.0.2:9"});
  auto r = h.Dial("svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "node not enrolled for mesh connectivity");
  e = test::NodeEnrollment();
  e.MeshKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  Harness bad(e);
  bad.SetPeer({"127.0.0.2:9"});
  r = bad.Dial("svc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("load mesh keypair: ")) << r.error().What();
  EXPECT_TRUE(bad.TakeDials().empty());
}

TEST(MeshDial, BridgeAckTable) {
  test::FakeBehaviour b;
  b.acks = {{"svc-unauth", 0x01}, {"svc-version", 0x02}, {"svc-7", 0x07}, {"svc-2a", 0x2a}};
  test::FakeMeshNode peer(false, b);
  Harness h;
  h.SetPeer({peer.Addr()});
  const std::string host = kPeerMeshIP;
  const struct {
    const char* service;
    std::string error;  // empty: accepted
  } cases[] = {
      {"svc-ok", ""},
      {"svc-unauth", "mesh target " + host + " unauthorized (Resource ID unavailable)"},
      {"svc-version", "mesh transport " + host + " version mismatch"},
      {"svc-7", "mesh transport " + host + " unexpected ack: 0x07"},
      {"svc-2a", "mesh transport " + host + " unexpected ack: 0x2a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto r = h.Dial(c.service);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(EchoRound(h.caller, **r, "x"), "x");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
  // A refused service leaves the connection pooled for the others.
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(h.t->PooledCount(), 1u);
}

// A peer that takes the bridge bytes and never answers ends the call at the caller's deadline, and without
// one at the transport's own bound.
TEST(MeshDial, SilentPeerEndsAtTheBound) {
  test::FakeBehaviour b;
  b.silentAck = true;
  test::FakeMeshNode peer(false, b);
  Harness h;
  h.SetPeer({peer.Addr()});
  for (auto limit : {std::optional<Clock::duration>(1500ms), std::optional<Clock::duration>()}) {
    auto ctx = limit ? base::Context::WithTimeout(base::Context::Background(), *limit) : base::Context::Background();
    auto bound = limit ? *limit : Clock::duration(kPeerAnswerTimeout);
    auto t0 = Clock::now();
    auto r = h.Dial("svc", ctx);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(std::string("handshake ack read from ") + kPeerMeshIP + ": "))
        << r.error().What();
    EXPECT_GE(took, bound - 100ms);
    EXPECT_LT(took, bound + 5s);
  }
  EXPECT_EQ(h.log.Find("mesh_handshake_ack_read_error").size(), 2u);
}

TEST(MeshDial, ReaperKeepsConnectionWithLiveStream) {
  test::FakeMeshNode peer(false, {});
  Harness h;
  h.SetPeer({peer.Addr()});
  auto live = h.Dial("svc");
  ASSERT_TRUE(live) << live.error().What();
  h.Advance(kIdleLimit + 1s);
  h.t->ReapIdle();
  EXPECT_EQ(h.t->PooledCount(), 1u);
  EXPECT_EQ(EchoRound(h.caller, **live, "still flowing"), "still flowing");
  live->reset();
  h.Advance(kIdleLimit + 1s);
  (void)h.caller.Run([]() -> asio::awaitable<bool> { co_return true; }());
  h.t->ReapIdle();
  EXPECT_EQ(h.t->PooledCount(), 0u);
  ASSERT_TRUE(peer.WaitClosed(1));
  EXPECT_EQ(peer.CloseReasons()[0], "idle timeout");
}

// A pooled connection that ended is replaced by a fresh dial; the host's count stays one.
TEST(MeshDial, EndedPooledConnectionIsReplaced) {
  test::FakeMeshNode peer(false, {});
  Harness h;
  h.SetPeer({peer.Addr()});
  ASSERT_TRUE(h.Dial("svc"));
  auto ctx = base::Context::Background();
  auto r = h.caller.Run([&]() -> asio::awaitable<bool> {
    auto use = h.t->lookupPooled(kPeerMeshIP);
    if (!use) co_return false;
    auto qc = use.get()->conn;
    qc->CloseWithError(0, "test ends it");
    co_return true;
  }());
  ASSERT_TRUE(r && *r);
  auto c = h.Dial("svc");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(EchoRound(h.caller, **c, "after redial"), "after redial");
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(h.t->HostConnCount(kPeerMeshIP), 1);
}

// A stream beyond a connection at the peer's stream limit goes to a further connection to the host, up to
// kMaxConnsPerHost; past them it waits at the least busy one. A caller that gives up there leaves every
// connection pooled: no eviction and no redial under its ended context, and its answer is its own deadline.
TEST(MeshDial, FullConnectionsGetAFurtherOneUpToTheBound) {
  test::FakeBehaviour b;
  b.maxIncomingStreams = 1;
  test::FakeMeshNode peer(false, b);
  Harness h;
  h.SetPeer({peer.Addr()});
  std::vector<std::unique_ptr<streamConn>> held;
  for (int i = 0; i < kMaxConnsPerHost; ++i) {
    auto c = h.Dial("svc", base::Context::WithTimeout(base::Context::Background(), 10s));
    ASSERT_TRUE(c) << i << ": " << c.error().What();
    held.push_back(std::move(*c));
    EXPECT_EQ(peer.Connections(), i + 1);
  }
  EXPECT_EQ(h.t->HostConnCount(kPeerMeshIP), kMaxConnsPerHost);
  EXPECT_EQ(h.TakeDials().size(), static_cast<std::size_t>(kMaxConnsPerHost));
  auto waited = h.Dial("svc", base::Context::WithTimeout(base::Context::Background(), 300ms));
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().What().find("context deadline exceeded"), std::string::npos) << waited.error().What();
  EXPECT_TRUE(h.TakeDials().empty());
  EXPECT_EQ(peer.Connections(), kMaxConnsPerHost);
  EXPECT_EQ(h.t->HostConnCount(kPeerMeshIP), kMaxConnsPerHost);
  EXPECT_TRUE(peer.CloseReasons().empty());
  // Once one stream is done its connection carries the next one.
  EXPECT_EQ(EchoRound(h.caller, *held[3], "fourth"), "fourth");
  held[3].reset();
  auto next = h.Dial("svc", base::Context::WithTimeout(base::Context::Background(), 5s));
  ASSERT_TRUE(next) << next.error().What();
  EXPECT_EQ(EchoRound(h.caller, **next, "next"), "next");
  EXPECT_EQ(peer.Connections(), kMaxConnsPerHost);
  EXPECT_TRUE(h.TakeDials().empty());
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) continue;
    EXPECT_EQ(EchoRound(h.caller, *held[i], "held"), "held") << i;
  }
}

// Callers that arrive together at a host with nothing pooled share one direct dial: the others wait for it
// and take its connection, so no connection is made only to be closed as redundant.
TEST(MeshDial, SimultaneousFirstCallersShareOneDial) {
  test::FakeMeshNode peer(false, {});
  test::Loop other;  // before the harness: a connection dialled here must outlive the transport's close
  Harness h;
  h.SetPeer({peer.Addr()});
  constexpr int kCallers = 4;
  auto ctx = base::Context::Background();
  std::vector<std::future<std::optional<base::Result<std::unique_ptr<streamConn>>>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    test::Loop& loop = i % 2 == 0 ? h.caller : other;
    calls.push_back(std::async(std::launch::async, [&h, &ctx, lp = &loop] {
      return lp->Run(h.t->DialServiceStream(ctx, kPeerMeshIP, "svc", ""), 30s);
    }));
  }
  std::vector<std::unique_ptr<streamConn>> streams;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r && *r) << (r ? r->error().What() : "timed out");
    streams.push_back(std::move(**r));
  }
  EXPECT_EQ(h.TakeDials().size(), 1u);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(h.t->HostConnCount(kPeerMeshIP), 1);
  for (int i = 0; i < kCallers; ++i) {
    test::Loop& loop = i % 2 == 0 ? h.caller : other;
    EXPECT_EQ(EchoRound(loop, *streams[static_cast<std::size_t>(i)], "s" + std::to_string(i)), "s" + std::to_string(i));
  }
  streams.clear();
}

}  // namespace
}  // namespace kavren::ingress
