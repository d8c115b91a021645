#include "ingress/lockout.h"

#include <gtest/gtest.h>

#include "ingress/gate_test_util.h"

namespace kavren::ingress {
namespace {




using gatetest::FakeClock;

TEST(BasicAuthKey, JoinsAddressAndRouteWithUnknownForNoRoute) {
  EXPECT_EQ(basicAuthKey("192.0.2.1", "svc"), "192.0.2.1|svc");
  EXPECT_EQ(basicAuthKey("192.0.2.1", ""), "192.0.2.1|unknown");
}

// One scripted sequence of attempts: at each offset from the start, either a counted failure (Reserve) or a
// bare check (Blocked), with the status and failure count expected after it.
struct Step {
  base::Duration at;
  bool reserve;
  int status;
  int64_t failures;  // -1: the entry is gone
};
struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

class LockoutWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(LockoutWindow, FollowsTheScript) {
  FakeClock clock;
  base::Time start = *clock.now;
  BasicAuthLockout lockout(clock.Func());
  const std::string key = basicAuthKey("192.0.2.1", "svc");
  int i = 0;
  for (const Step& s : GetParam().steps) {
    *clock.now = start.Add(s.at);
    int status = s.reserve ? lockout.Reserve(key).status : lockout.Blocked(key).status;
    EXPECT_EQ(status, s.status) << "step " << i;
    auto entry = lockout.Get(key);
    if (s.failures < 0) {
      EXPECT_FALSE(entry) << "step " << i;
    } else {
      ASSERT_TRUE(entry) << "step " << i;
      EXPECT_EQ(entry->Failures, s.failures) << "step " << i;
    }
    ++i;
  }
}

constexpr base::Duration S = base::kSecond;

INSTANTIATE_TEST_SUITE_P(
    Edges, LockoutWindow,
    ::testing::ValuesIn(std::vector<WindowCase>{
        {"FifthFailureBlocksAndSixthIsRefusedUncounted",
         {{0 * S, true, 0, 1}, {1 * S, true, 0, 2}, {2 * S, true, 0, 3}, {3 * S, true, 0, 4},
          {4 * S, true, 429, 5}, {5 * S, true, 429, 5}, {5 * S, false, 429, 5}}},
        {"ExactlySixtySecondsIsStillTheSameWindow", {{0 * S, true, 0, 1}, {60 * S, true, 0, 2}}},
        {"SixtyOneSecondsStartsANewWindowAtOne",
         {{0 * S, true, 0, 1}, {10 * S, true, 0, 2}, {20 * S, true, 0, 3}, {30 * S, true, 0, 4},
          {61 * S, true, 0, 1}}},
        {"BlockHoldsUntilItsLastInstantAndLapsesAtIt",
         {{0 * S, true, 0, 1}, {0 * S, true, 0, 2}, {0 * S, true, 0, 3}, {0 * S, true, 0, 4},
          {0 * S, true, 429, 5}, {300 * S - base::Duration(1), false, 429, 5}, {300 * S, false, 0, -1}}},
        {"AfterTheBlockCountingStartsAgain",
         {{0 * S, true, 0, 1}, {0 * S, true, 0, 2}, {0 * S, true, 0, 3}, {0 * S, true, 0, 4},
          {0 * S, true, 429, 5}, {301 * S, true, 0, 1}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lockout, RetryAfterIsRoundedToWholeSeconds) {
  FakeClock clock;
  BasicAuthLockout lockout(clock.Func());
  for (int i = 0; i < 5; ++i) (void)lockout.Reserve("k");
  clock.Advance(400 * base::kMillisecond);  // 299.6 s left
  EXPECT_EQ(lockout.Blocked("k").retryAfter, 300 * base::kSecond);
  clock.Advance(200 * base::kMillisecond);  // 299.4 s left
  EXPECT_EQ(lockout.Blocked("k").retryAfter, 299 * base::kSecond);
}

TEST(Lockout, ClearForgetsTheClient) {
  FakeClock clock;
  BasicAuthLockout lockout(clock.Func());
  for (int i = 0; i < 5; ++i) (void)lockout.Reserve("k");
  lockout.Clear("k");
  EXPECT_EQ(lockout.Blocked("k").status, 0);
  EXPECT_EQ(lockout.Reserve("k").entry.Failures, 1);
}

// Regression: entries that never reach a block used to stay until their client gave the right secret, so a
// stream of single wrong guesses from many addresses grew the table without bound.
TEST(Lockout, SweepRemovesEntriesWhoseWindowAndBlockHavePassed) {
  FakeClock clock;
  BasicAuthLockout lockout(clock.Func());
  for (int i = 0; i < 1000; ++i) (void)lockout.Reserve("client-" + std::to_string(i));
  for (int i = 0; i < 5; ++i) (void)lockout.Reserve("blocked");
  clock.Advance(30 * base::kSecond);
  (void)lockout.Reserve("recent");
  EXPECT_EQ(lockout.Sweep(), 0u);  // every window still open
  clock.Advance(31 * base::kSecond);
  EXPECT_EQ(lockout.Sweep(), 1000u);
  EXPECT_EQ(lockout.Size(), 2u);  // "blocked" (block active) and "recent" (window open)
  EXPECT_EQ(lockout.Blocked("blocked").status, 429);
  clock.Advance(300 * base::kSecond);
  EXPECT_EQ(lockout.Sweep(), 2u);
  EXPECT_EQ(lockout.Size(), 0u);
}

}  // namespace
}  // namespace kavren::ingress
