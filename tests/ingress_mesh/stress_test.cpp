// 200 service streams at once over one direct connection and 50 over a relay, from two caller loops, while
// the reaper runs on a clock pushed past the idle limit and the pool evicts: every stream's bytes come back
// whole, nothing is cut, and (under the sanitizers) nothing leaks.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "harness.h"
#include "support/deadlines.h"

namespace kavren::ingress {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::kPeerMeshIP;

constexpr int kDirect = 200;
constexpr int kRelayed = 50;
constexpr const char* kRelayedHost = "100.64.0.6";

TEST(MeshStress, ManyStreamsSurviveReaperAndEvictions) {
  test::FakeBehaviour wide;
  wide.maxIncomingStreams = 512;
  test::FakeMeshNode peer(false, wide);
  test::FakeMeshNode relay(true, wide);
  test::Loop other;
  Harness h;
  agent::PeerStatus direct, relayed;
  direct.ID = "peer-1";
  direct.MeshIP = kPeerMeshIP;
  direct.E2EPublicKey = "a2V5";
  direct.Endpoints = {peer.Addr()};
  relayed.ID = "peer-2";
  relayed.MeshIP = kRelayedHost;
  relayed.E2EPublicKey = "a2V6";
  h.registry->Update({direct, relayed});
  h.t->SeedRelayAddresses({relay.Addr()});

  // Pool the direct connection and the relay connection first, so that every stream shares them.
  auto warm = h.Dial("svc");
  ASSERT_TRUE(warm) << warm.error().What();
  warm->reset();
  auto warmRelay = h.Dial("svc", nullptr, kRelayedHost);
  ASSERT_TRUE(warmRelay) << warmRelay.error().What();
  warmRelay->reset();

  auto bg = base::Context::Background();
  auto gate = base::Context::WithCancel(bg);
  std::atomic<int> opened{0};
  std::mutex mu;
  std::vector<std::string> results;
  auto one = [&](int i, std::string host) -> asio::awaitable<std::string> {
    auto c = co_await h.t->DialServiceStream(bg, host, "svc", "");
    if (!c) co_return "dial: " + c.error().What();
    opened++;
    co_await gate->Wait();
    std::string payload = std::to_string(i) + ":" + std::string(8192, static_cast<char>('a' + i % 26));
    if (auto w = co_await (*c)->WriteAll(payload); !w) co_return "write: " + w.error().What();
    if (auto f = co_await (*c)->CloseWrite(); !f) co_return "fin: " + f.error().What();
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = co_await (*c)->ReadSome(buf);
      if (!n) {
        if (!n.error().Is(net::ErrEOF)) co_return "read: " + n.error().What();
        break;
      }
      got.append(buf.data(), *n);
    }
    co_return got == payload ? std::string() : "stream " + std::to_string(i) + " came back altered";
  };
  for (int i = 0; i < kDirect + kRelayed; ++i) {
    std::string host = i < kDirect ? kPeerMeshIP : kRelayedHost;
    auto ex = i % 2 ? other.Ex() : h.caller.Ex();
    asio::co_spawn(ex, one(i, host), [&](std::exception_ptr e, std::string r) {
      std::lock_guard l(mu);
      results.push_back(e ? "exception" : r);
    });
  }
  auto until = [](auto pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(limit);
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return pred();
  };
  auto done = [&] {
    std::lock_guard l(mu);
    return results.size() == static_cast<std::size_t>(kDirect + kRelayed);
  };
  ASSERT_TRUE(until([&] { return opened.load() == kDirect + kRelayed || done(); }, 120s));
  EXPECT_EQ(peer.Connections(), 1);  // all 200 on the one pooled connection

  // Every stream is open and idle in the transport's eyes: reap past the limit and fill the pool to evict.
  std::vector<MeshConnPtr> standIns;
  for (int round = 0; round < 3; ++round) {
    h.Advance(kIdleLimit + 1s);
    h.t->ReapIdle();
    for (int i = 0; i < kMaxConns / 2 + 10; ++i) {
      auto c = std::make_shared<MeshConn>(nullptr, asio::any_io_executor{});
      (void)h.t->cacheDirectConn("100.65." + std::to_string(round) + "." + std::to_string(i), c);
      standIns.push_back(c);
    }
  }
  EXPECT_LE(h.t->PooledCount(), static_cast<std::size_t>(kMaxConns));
  EXPECT_TRUE(peer.CloseReasons().empty());   // nothing was cut under the streams
  EXPECT_TRUE(relay.CloseReasons().empty());
  gate->Cancel();
  ASSERT_TRUE(until(done, 180s));
  {
    std::lock_guard l(mu);
    for (const auto& r : results) EXPECT_EQ(r, "");
  }

  // With the streams gone the reaper takes what is idle and a new stream still works.
  h.Advance(kIdleLimit + 1s);
  (void)h.caller.Run([]() -> asio::awaitable<bool> { co_return true; }());
  (void)other.Run([]() -> asio::awaitable<bool> { co_return true; }());
  h.t->ReapIdle();
  EXPECT_FALSE(h.t->HasRelayEntry(kRelayedHost));
  auto after = h.Dial("svc");
  ASSERT_TRUE(after) << after.error().What();
  EXPECT_EQ(test::EchoRound(h.caller, **after, "after the storm"), "after the storm");
}

}  // namespace
}  // namespace kavren::ingress
