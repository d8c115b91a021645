// Relay fallback against in-process relays on 127.0.0.1 (a relay that accepts acts as the peer itself) and
// the fake coordinator's /v1/relays.
#include <gtest/gtest.h>

#include "agent/client.h"
#include "harness.h"
#include "support/deadlines.h"
#include "support/fake_coordinator_process.h"

namespace kavren::ingress {
namespace {

using namespace std::chrono_literals;
using test::EchoRound;
using test::Harness;
using test::kPeerMeshIP;

// A relay address source that answers from a script and counts its calls.
class ScriptedFetcher final : public relayAddressFetcher {
 public:
  explicit ScriptedFetcher(std::vector<base::Result<std::vector<std::string>>> answers)
      : answers_(std::move(answers)) {}
  asio::awaitable<base::Result<std::vector<std::string>>> FetchRelays(base::ContextPtr) override {
    std::lock_guard l(mu_);
    auto i = std::min<std::size_t>(calls_++, answers_.size() - 1);
    co_return answers_[i];
  }
  int Calls() {
    std::lock_guard l(mu_);
    return static_cast<int>(calls_);
  }

 private:
  std::mutex mu_;
  std::vector<base::Result<std::vector<std::string>>> answers_;
  std::size_t calls_ = 0;
};

std::shared_ptr<ScriptedFetcher> Answers(std::vector<base::Result<std::vector<std::string>>> a) {
  return std::make_shared<ScriptedFetcher>(std::move(a));
}

const std::string kHost = kPeerMeshIP;

TEST(MeshRelay, AcceptedForwardCarriesTheServiceAndIsCached) {
  test::FakeMeshNode relay(true, {});
  Harness h;
  h.SetPeer({}, "peer-<1>");
  auto fetch = Answers({std::vector<std::string>{relay.Addr()}});
  h.t->SetRelayAddressFetcher(fetch);
  auto c = h.Dial("svc");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ((*c)->LocalAddr(), "");
  EXPECT_EQ((*c)->RemoteAddr(), "");
  EXPECT_EQ(EchoRound(h.caller, **c, "through the relay"), "through the relay");
  ASSERT_EQ(relay.ForwardLines().size(), 1u);
  EXPECT_EQ(relay.ForwardLines()[0], "{\"target_id\":\"peer-\\u003c1\\u003e\",\"type\":\"FORWARD\"}");
  EXPECT_TRUE(h.t->HasRelayEntry(kHost));
  auto est = h.log.Find("mesh_relay_fallback_established");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0]["relay_addr"], relay.Addr());
  EXPECT_EQ(h.t->PooledCount(), 0u);  // relayed streams are not pooled

  // The next stream reuses the cached relay connection; the coordinator is not asked again.
  auto again = h.Dial("svc");
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(EchoRound(h.caller, **again, "reuse"), "reuse");
  EXPECT_EQ(relay.Connections(), 1);
  EXPECT_EQ(fetch->Calls(), 1);
}

TEST(MeshRelay, RefusalsAndShortAnswers) {
  const std::string big(1000, 'y');
  const struct {
    const char* name;
    std::string answer;
    bool fin;
    std::string lastError;  // inside "all 1 relay candidates failed (last: ...)"; empty: accepted
    std::string relayReason;
    bool targetUnavailable;
  } cases[] = {
      {"target not found", "target not found\n", true, "relay forward failed: target not found",
       "forward failed: target not found", true},
      // A refusal read as such at its line feed, not after the answer time-out.
      {"target not found, stream kept open", "target not found\n", false, "relay forward failed: target not found",
       "forward failed: target not found", true},
      {"ok without line feed", "ok", true, "read forward response: EOF", "forward response failed", false},
      {"long text kept open", big, false, "relay forward failed: " + std::string(512, 'y'),
       "forward failed: " + std::string(512, 'y'), false},
      // Accepted, so the failure comes from the bridge stage on the stream the relay then ended.
      {"three line feeds", "\n\n\n", true, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBehaviour b;
    b.forwardAnswer = c.answer;
    b.forwardFin = c.fin;
    test::FakeMeshNode relay(true, b);
    Harness h;
    h.SetPeer({});
    h.t->SeedRelayAddresses({relay.Addr()});
    auto r = h.Dial("svc");
    if (c.lastError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().What().starts_with("handshake ")) << r.error().What();
      EXPECT_TRUE(h.t->HasRelayEntry(kHost));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "relay fallback to " + kHost + ": all 1 relay candidates failed (last: " +
                                    c.lastError + ")");
    EXPECT_EQ(isRelayTargetUnavailable(r.error()), c.targetUnavailable);
    ASSERT_TRUE(relay.WaitClosed(1));
    EXPECT_EQ(relay.CloseReasons()[0], c.relayReason);
    EXPECT_FALSE(h.t->HasRelayEntry(kHost));
    EXPECT_EQ(h.log.Find("relay_fallback_candidate_failed").size(), 1u);
  }
}

TEST(MeshRelay, AddressSources) {
  const std::vector<std::string> seeded{"127.0.0.3:9"};
  const struct {
    const char* name;
    std::vector<std::string> seed;
    bool withFetcher;
    base::Result<std::vector<std::string>> answer;
    std::string error;     // the dial's error, or its prefix when it ends in "..."
    std::string warnLine;  // a warn line about the lookup, if any
  } cases[] = {
      {"no source", {}, false, std::vector<std::string>{}, "no relay client configured for fallback to " + kHost, ""},
      {"fetch fails, nothing cached", {}, true, base::Fail(std::string("boom")), "relay fallback: fetch relays: boom", ""},
      {"empty answer, nothing cached", {}, true, std::vector<std::string>{" "}, "no relays available for fallback to " + kHost, ""},
      {"fetch fails, cache used", seeded, true, base::Fail(std::string("boom")),
       "relay fallback to " + kHost + ": all 1 relay candidates failed (last: dial relay: ...",
       "relay_lookup_failed_using_cache"},
      {"empty answer, cache used", seeded, true, std::vector<std::string>{},
       "relay fallback to " + kHost + ": all 1 relay candidates failed (last: dial relay: ...",
       "relay_lookup_empty_using_cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SetPeer({});
    h.t->SeedRelayAddresses(c.seed);
    if (c.withFetcher) h.t->SetRelayAddressFetcher(Answers({c.answer}));
    auto r = h.Dial("svc");
    ASSERT_FALSE(r);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().What().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().What();
    } else {
      EXPECT_EQ(r.error().What(), c.error);
    }
    if (!c.warnLine.empty()) {
      auto w = h.log.Find(c.warnLine);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0]["cached"], "1");
    }
  }
}

TEST(MeshRelay, UnknownPeerIsNotForwarded) {
  Harness h;
  h.t->SeedRelayAddresses({"127.0.0.3:9"});
  auto r = h.Dial("svc", nullptr, "100.64.0.9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "relay fallback: cannot resolve agent ID for mesh IP 100.64.0.9");
  EXPECT_TRUE(h.TakeDials().empty());
}

// The coordinator lists a dead relay, then a live one: one warn line for the first, the info line for the
// second, whose connection the host's cache then holds.
TEST(MeshRelay, CoordinatorListDeadThenLive) {
  test::FakeMeshNode relay(true, {});
  kavren::testing::FakeCoordinatorProcess coord;
  auto body = nlohmann::json::array();
  body.push_back({{"id", "r0"}, {"public_addr", "127.0.0.2:9"}});
  body.push_back({{"id", "r1"}, {"public_addr", relay.Addr()}});
  coord.SetAnswer({{"path", "/v1/relays"}, {"status", 200}, {"body", body}});
  auto client = agent::NewClient(coord.URL(), "node-token");
  ASSERT_TRUE(client) << client.error().What();
  Harness h;
  h.SetPeer({});
  h.t->SetRelayClient(*client);
  auto c = h.Dial("svc");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(EchoRound(h.caller, **c, "live"), "live");
  auto warn = h.log.Find("relay_fallback_candidate_failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["relay_addr"], "127.0.0.2:9");
  auto est = h.log.Find("mesh_relay_fallback_established");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0]["relay_addr"], relay.Addr());
  EXPECT_TRUE(h.t->HasRelayEntry(kHost));
  EXPECT_EQ(h.t->RelayAddrs(), (std::vector<std::string>{"127.0.0.2:9", relay.Addr()}));
  EXPECT_EQ(coord.Requests("/v1/relays").size(), 1u);
}

TEST(MeshRelay, ConcurrentRequestsShareOneFreshDial) {
  test::FakeMeshNode relay(true, {});
  test::Loop other;  // before the harness: a connection dialled here must outlive the transport's close
  Harness h;
  h.SetPeer({});
  auto fetch = Answers({std::vector<std::string>{relay.Addr()}});
  h.t->SetRelayAddressFetcher(fetch);
  auto ctx = base::Context::Background();
  auto a = std::async(std::launch::async, [&] { return h.caller.Run(h.t->DialServiceStream(ctx, kHost, "svc", "")); });
  auto b = std::async(std::launch::async, [&] { return other.Run(h.t->DialServiceStream(ctx, kHost, "svc", "")); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && *ra) << (ra ? ra->error().What() : "timed out");
  ASSERT_TRUE(rb && *rb) << (rb ? rb->error().What() : "timed out");
  EXPECT_EQ(EchoRound(h.caller, ***ra, "a"), "a");
  EXPECT_EQ(EchoRound(other, ***rb, "b"), "b");
  EXPECT_EQ(relay.Connections(), 1);
  EXPECT_EQ(fetch->Calls(), 1);
  ra->value().reset();
  rb->value().reset();
}

// A relay that never answers the forward line ends the call at the caller's deadline.
TEST(MeshRelay, SilentRelayEndsAtTheDeadline) {
  test::FakeBehaviour b;
  b.forwardSilent = true;
  test::FakeMeshNode relay(true, b);
  Harness h;
  h.SetPeer({});
  h.t->SeedRelayAddresses({relay.Addr()});
  auto t0 = std::chrono::steady_clock::now();
  // Long enough for the relay dial and its handshake on a loaded machine, so that the deadline ends the wait
  // for the answer to the forward line.
  const auto deadline = kavren::testing::Scaled(1500ms);
  auto r = h.Dial("svc", base::Context::WithTimeout(base::Context::Background(), deadline));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("read forward response: "), std::string::npos) << r.error().What();
  EXPECT_EQ(relay.ForwardLines().size(), 1u);
  EXPECT_LT(took, deadline + 5s);
}

// A cached relay connection whose reuse fails while it carries a live stream: the entry goes, the
// connection and its stream stay; a refusal on reuse ends the call without a fresh dial.
TEST(MeshRelay, FailedReuseKeepsLiveStreams) {
  test::FakeMeshNode relay(true, {});
  Harness h;
  h.SetPeer({});
  auto fetch = Answers({std::vector<std::string>{relay.Addr()}});
  h.t->SetRelayAddressFetcher(fetch);
  auto live = h.Dial("svc");
  ASSERT_TRUE(live) << live.error().What();

  test::FakeBehaviour silent;
  silent.forwardSilent = true;
  relay.SetBehaviour(silent);
  // The reuse gives up after 750 ms, the fresh dial that follows at the caller's deadline.
  auto r = h.Dial("svc", base::Context::WithTimeout(base::Context::Background(), 2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(h.log.Find("cached_relay_stream_failed_retrying_fresh").size(), 1u);
  EXPECT_EQ(EchoRound(h.caller, **live, "uncut"), "uncut");

  relay.SetBehaviour({});
  auto fresh = h.Dial("svc");
  ASSERT_TRUE(fresh) << fresh.error().What();
  test::FakeBehaviour refuse;
  refuse.forwardAnswer = "target disconnected\n";
  relay.SetBehaviour(refuse);
  auto dials = relay.Connections();
  r = h.Dial("svc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("relay fallback to " + kHost + " via cached relay: relay forward failed: "))
      << r.error().What();
  EXPECT_EQ(relay.Connections(), dials);  // no fresh dial after a refusal
}

}  // namespace
}  // namespace kavren::ingress

namespace kavren::ingress {
namespace {

// While one request holds the host's relay dial lock on a silent relay, another request's wait for the lock
// ends at its own deadline instead of behind the first.
TEST(MeshRelay, DialLockWaitHonoursTheCallersDeadline) {
  test::FakeBehaviour b;
  b.forwardSilent = true;
  test::FakeMeshNode relay(true, b);
  test::Loop other;
  Harness h;
  h.SetPeer({});
  h.t->SeedRelayAddresses({relay.Addr()});
  auto slowCtx = base::Context::WithTimeout(base::Context::Background(), 6s);
  auto first = std::async(std::launch::async,
                          [&] { return h.caller.Run(h.t->DialServiceStream(slowCtx, kHost, "svc", "")); });
  // The first request is inside its forward exchange once the relay has read its line.
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(10s);
  while (relay.ForwardLines().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay.ForwardLines().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  auto quick = base::Context::WithTimeout(base::Context::Background(), 500ms);
  auto second = other.Run(h.t->DialServiceStream(quick, kHost, "svc", ""));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_TRUE(second->error().What().starts_with("relay dial lock: ")) << second->error().What();
  EXPECT_LT(took, 5s);  // it did not wait for the first request's 6 s
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// A failure on the cached relay connection that is not the connection's own leaves it cached for the next
// stream: a refusal (the target's state) is answered as such; a caller with less than the reuse budget left
// reuses it under its own deadline, whose expiry ends the call without a fresh dial.
TEST(MeshRelay, CachedConnectionOutlivesFailuresNotItsOwn) {
  test::FakeBehaviour refuse, silent;
  refuse.forwardAnswer = "target not found\n";
  silent.forwardSilent = true;
  const std::string prefix = "relay fallback to " + kHost + " via cached relay: ";
  const struct {
    const char* name;
    test::FakeBehaviour behaviour;
    base::Duration deadline;  // zero: none
    std::string error;        // a part of the answer
    bool targetUnavailable;
  } cases[] = {
      {"refusal", refuse, base::Duration::zero(), prefix + "relay forward failed: target not found", true},
      {"short caller deadline", silent, 300ms, prefix + "context deadline exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMeshNode relay(true, {});
    Harness h;
    h.SetPeer({});
    h.t->SeedRelayAddresses({relay.Addr()});
    ASSERT_TRUE(h.Dial("svc"));
    relay.SetBehaviour(c.behaviour);
    auto ctx = c.deadline > base::Duration::zero() ? base::Context::WithTimeout(base::Context::Background(), c.deadline)
                                                   : base::Context::Background();
    auto r = h.Dial("svc", ctx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
    EXPECT_EQ(isRelayTargetUnavailable(r.error()), c.targetUnavailable);
    EXPECT_TRUE(h.t->HasRelayEntry(kHost));
    relay.SetBehaviour({});
    auto again = h.Dial("svc");
    ASSERT_TRUE(again) << again.error().What();
    EXPECT_EQ(EchoRound(h.caller, **again, "kept"), "kept");
    EXPECT_EQ(relay.Connections(), 1);
  }
}

}  // namespace
}  // namespace kavren::ingress

namespace kavren::ingress {
namespace {

// A waiter whose event loop is torn down while it waits (the process stopping) leaves the queue, and a turn
// granted to it meanwhile is handed on: the host's lock is not held for good by a coroutine that is gone.
TEST(MeshDialLock, AWaiterUnwoundWhileQueuedGivesUpItsPlace) {
  for (bool grantedFirst : {false, true}) {
    SCOPED_TRACE(grantedFirst ? "granted, then unwound" : "unwound while queued");
    auto lock = std::make_shared<asyncLock>("direct dial lock: ");
    auto held = test::Loop().Run(lock->Lock(base::Context::Background()));
    ASSERT_TRUE(held && *held);
    {
      asio::io_context dying;
      asio::co_spawn(dying, lock->Lock(base::Context::Background()), asio::detached);
      dying.run_for(std::chrono::milliseconds(50));  // queued behind the holder
      if (grantedFirst) lock->Unlock();  // the turn is posted to the dying loop, which never runs it
    }
    if (!grantedFirst) lock->Unlock();
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kavren::testing::Scaled(2s));
    auto next = test::Loop().Run(lock->Lock(ctx));
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next) << next->error().What();
  }
}

}  // namespace
}  // namespace kavren::ingress
