/*
 * Feeds blocked and errored samples per host into the anomaly detector and checks the score, the
 * throttle verdict and the removal of idle hosts. Record and Check act only on hosts whose policy
 * in the store has the anomaly flag. The score is the number of blocked and errored flags divided
 * by the samples held, so it runs from 0 to 2. A fake clock drives the pause between verdicts and
 * the eviction age, so no test has to wait.
 */
#include "waf/vhost_anomaly.h"

#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_clock.h"

namespace kavren::waf {
namespace {

using base::kMinute;
using base::kSecond;

constexpr const char* kHost = "app.example.com";

class VHostAnomalyDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPolicy(kHost, true); }
  void SetPolicy(const std::string& host, bool enabled) {
    // Builds a new config on each call and hands it to the store, where it takes the place of the
    // host's previous one. Tests switch a host off in the middle of a run this way.
    auto cfg = std::make_shared<VHostConfig>();
    cfg->Host = host;
    cfg->AnomalyEnabled = enabled;
    store_->Set(cfg);
  }
  // bad samples both blocked and errored, then clean ones.
  void Fill(int bad, int clean, const std::string& host = kHost) {
    // Each bad sample sets both flags and so adds 2 to the sum that is divided by the sample
    // count.
    for (int i = 0; i < bad; ++i) detector_.Record(host, true, true);
    for (int i = 0; i < clean; ++i) detector_.Record(host, false, false);
  }

  // The clock and the store come before the detector because its initializer uses both.
  testing::FakeClock clock_;
  std::shared_ptr<SimpleMapVHostStore> store_ = NewSimpleMapVHostStore();
  VHostAnomalyDetector detector_{store_, DefaultHostKey, clock_.Func()};
};

TEST_F(VHostAnomalyDetectorTest, NoVerdictBeforeTwentySamples) {
  // 19 bad samples would already score 2, but they are too few for a verdict. The 20th makes it 40
  // flags / 20 samples = 2.0.
  Fill(19, 0);
  auto v = detector_.Check(kHost);
  EXPECT_EQ(v.score, 0);
  EXPECT_FALSE(v.throttle);
  EXPECT_EQ(v.retryAfter, base::Duration{0});
  Fill(1, 0);
  v = detector_.Check(kHost);
  EXPECT_DOUBLE_EQ(v.score, 2.0);
  EXPECT_TRUE(v.throttle);
}

TEST_F(VHostAnomalyDetectorTest, ScoreCountsBlockedAndErroredFlags) {
  struct Case {
    const char* name;
    int both, blockedOnly, erroredOnly, clean;
    double score;
    bool throttle;
  };
  // The limit of 0.7 is inclusive: 7 samples with both flags give 14 / 20 = 0.7 and throttle,
  // while 6 with both and 1 errored give 13 / 20 = 0.65 and do not.
  const std::vector<Case> cases = {
      {"7 of 20 blocked refusals reach 0.7", 7, 0, 0, 13, 0.7, true},
      {"just below", 6, 0, 1, 13, 0.65, false},
      {"blocked without an error counts once", 0, 14, 0, 6, 0.7, true},
      {"errors alone", 0, 0, 13, 7, 0.65, false},
      {"all bad scores 2", 20, 0, 0, 0, 2.0, true},
      {"clean", 0, 0, 0, 40, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh detector for each case, since samples and the pause after a throttle verdict would
    // otherwise carry over.
    VHostAnomalyDetector d(store_, DefaultHostKey, clock_.Func());
    for (int i = 0; i < c.both; ++i) d.Record(kHost, true, true);
    for (int i = 0; i < c.blockedOnly; ++i) d.Record(kHost, true, false);
    for (int i = 0; i < c.erroredOnly; ++i) d.Record(kHost, false, true);
    for (int i = 0; i < c.clean; ++i) d.Record(kHost, false, false);
    auto v = d.Check(kHost);
    EXPECT_DOUBLE_EQ(v.score, c.score);
    EXPECT_EQ(v.throttle, c.throttle);
    EXPECT_EQ(v.retryAfter, c.throttle ? 30 * kSecond : base::Duration{0});
  }
}

TEST_F(VHostAnomalyDetectorTest, OneThrottleVerdictPerThirtySeconds) {
  Fill(7, 13);
  auto first = detector_.Check(kHost);
  EXPECT_DOUBLE_EQ(first.score, 0.7);
  EXPECT_TRUE(first.throttle);
  EXPECT_EQ(first.retryAfter, 30 * kSecond);

  struct Step {
    base::Duration advance;
    bool throttle;
  };
  // Offsets from the first verdict: 5 s, 29.999 s, 30 s (throttles), then 5 s and 30 s after that one.
  const std::vector<Step> steps = {
      {5 * kSecond, false},
      {24 * kSecond + 999 * base::kMillisecond, false},
      {base::kMillisecond, true},
      {5 * kSecond, false},
      {25 * kSecond, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock_.Advance(steps[i].advance);
    auto v = detector_.Check(kHost);
    // The pause holds back only the verdict. The score is still reported, and it stays at 14 / 20
    // because samples do not age with the clock.
    EXPECT_DOUBLE_EQ(v.score, 0.7);
    EXPECT_EQ(v.throttle, steps[i].throttle);
    EXPECT_EQ(v.retryAfter, steps[i].throttle ? 30 * kSecond : base::Duration{0});
  }
}

TEST_F(VHostAnomalyDetectorTest, RingKeepsTheLastThousandSamples) {
  Fill(1000, 0);
  EXPECT_DOUBLE_EQ(detector_.Check(kHost).score, 2.0);
  Fill(0, 1);  // overwrites slot 0; still 1000 samples
  // One bad sample was overwritten by a clean one, leaving 999 x 2 = 1998 flags over 1000 samples.
  EXPECT_DOUBLE_EQ(detector_.Check(kHost).score, 1998.0 / 1000.0);
  Fill(0, 999);
  EXPECT_DOUBLE_EQ(detector_.Check(kHost).score, 0.0);

  // Running counts against a model of the ring over a long mixed sequence.
  VHostAnomalyDetector d(store_, DefaultHostKey, clock_.Func());
  std::deque<std::pair<bool, bool>> model;
  // A fixed seed and wrapping unsigned arithmetic give the same sequence on every run, so a
  // failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 3500; ++i) {
    x = x * 1103515245u + 12345u;
    const bool blocked = (x >> 16) % 3 == 0;
    const bool errored = (x >> 20) % 2 == 0;
    d.Record(kHost, blocked, errored);
    model.emplace_back(blocked, errored);
    if (model.size() > VHostAnomalyDetector::kRingSize) model.pop_front();
    // Compares at every 97th sample and at the last one. The first comparison, at i = 0, falls
    // below the minimum sample count and expects 0.
    if (i % 97 != 0 && i != 3499) continue;
    double bad = 0;
    for (auto [b, e] : model) bad += (b ? 1 : 0) + (e ? 1 : 0);
    const double want = model.size() < VHostAnomalyDetector::kMinSamples ? 0 : bad / static_cast<double>(model.size());
    ASSERT_DOUBLE_EQ(d.Check(kHost).score, want) << "after sample " << i;
  }
}

TEST_F(VHostAnomalyDetectorTest, DisabledHostsAreNeitherSampledNorChecked) {
  SetPolicy("off.example.com", false);
  Fill(30, 0, "off.example.com");
  Fill(30, 0, "unknown.example.com");
  EXPECT_FALSE(detector_.Check("off.example.com").throttle);
  EXPECT_FALSE(detector_.Check("unknown.example.com").throttle);
  // Stats() counts the host states held. Zero shows that neither Record nor Check created one for
  // a host without the flag.
  EXPECT_EQ(detector_.Stats(), 0u);

  VHostAnomalyDetector noStore(nullptr);
  noStore.Record(kHost, true, true);
  EXPECT_FALSE(noStore.Check(kHost).throttle);
  EXPECT_EQ(noStore.Stats(), 0u);

  // Losing the flag stops sampling and checking at once; the state stays until eviction.
  Fill(30, 0);
  SetPolicy(kHost, false);
  auto v = detector_.Check(kHost);
  EXPECT_EQ(v.score, 0);
  EXPECT_FALSE(v.throttle);
  Fill(0, 1000);  // ignored
  EXPECT_EQ(detector_.Stats(), 1u);
  SetPolicy(kHost, true);
  // 30 bad samples alone score 60 / 30 = 2. Had the 1000 clean ones been recorded, they would have
  // filled the ring and made it 0.
  EXPECT_DOUBLE_EQ(detector_.Check(kHost).score, 2.0) << "the clean samples were not recorded";
}

TEST_F(VHostAnomalyDetectorTest, EvictionDropsIdleStates) {
  // A state goes once its last sample and any throttle verdict are both at least 30 minutes old.
  // The samples fall at minutes 0 and 20, the evictions at minutes 30 and 50.
  SetPolicy("quiet.example.com", true);
  SetPolicy("throttled.example.com", true);
  SetPolicy("checked.example.com", true);
  Fill(1, 0, "quiet.example.com");
  Fill(20, 0, "throttled.example.com");
  EXPECT_EQ(detector_.Check("checked.example.com").score, 0);  // a check alone creates a state
  clock_.Advance(20 * kMinute);
  EXPECT_TRUE(detector_.Check("throttled.example.com").throttle);
  Fill(1, 0);  // kHost sampled 10 min before the eviction below
  EXPECT_EQ(detector_.Stats(), 4u);

  clock_.Advance(10 * kMinute);
  detector_.EvictIdle();
  // quiet: sampled 30 min ago, never throttled: gone. throttled: throttled 10 min ago: stays. kHost: sampled 10
  // min ago: stays. checked: never sampled: stays.
  EXPECT_EQ(detector_.Stats(), 3u);
  // This check creates a new, empty state for "quiet", which the count at the end includes.
  EXPECT_EQ(detector_.Check("quiet.example.com").score, 0) << "its samples went with it";

  clock_.Advance(20 * kMinute);
  detector_.EvictIdle();
  // throttled: sampled 50 min and throttled 30 min ago: gone. kHost: sampled 30 min ago: gone.
  EXPECT_EQ(detector_.Stats(), 2u);  // checked, and quiet re-created by the check above
}

TEST_F(VHostAnomalyDetectorTest, ConcurrentSamplesAreAllCounted) {
  // 4 x 250 samples fill the ring exactly; half are blocked refusals, so the score is 1 whatever the order.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 250; ++i) {
        const bool bad = i % 2 == 0;
        // Both spellings must lead to the same state, so the host key has to ignore case and port.
        // The final count of 1 depends on it.
        detector_.Record(i % 3 == 0 ? "APP.example.com:8443" : kHost, bad, bad);
        // Mixes reads and evictions into the writes. The clock stands still, so no state is old
        // enough to be dropped.
        if (i % 50 == 0) {
          detector_.Check(kHost);
          detector_.EvictIdle();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread records 125 bad samples of 250, so 500 x 2 flags / 1000 samples = 1.0. A single
  // lost sample would change the quotient.
  EXPECT_DOUBLE_EQ(detector_.Check(kHost).score, 1.0);
  EXPECT_EQ(detector_.Stats(), 1u);
}

TEST_F(VHostAnomalyDetectorTest, EvictionTaskEndsOnClose) {
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await detector_.RunEviction(base::Context::Background()); ended = true; },
      asio::detached);
  // poll() runs what is ready without waiting, which takes the task to its first suspension. The
  // background context is never cancelled, so only Close() can end it.
  io.poll();
  EXPECT_FALSE(ended);
  detector_.Close();
  // A repeated Close() must do no harm.
  detector_.Close();
  // Returns only when the task has finished, so a Close() that failed to wake it would show up as
  // a hang here.
  io.run();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kavren::waf
