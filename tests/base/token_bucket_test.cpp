#include "base/token_bucket.h"

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

TEST(TokenBucket, RefillsOneTokenPerIntervalUpToItsBurst) {
  const Duration t = TokenBucket::At(Time::FromCivil(2026, 3, 1));
  TokenBucket b = TokenBucket::OneEvery(2, 10 * kMinute);
  EXPECT_TRUE(b.Full(t));
  EXPECT_TRUE(b.Take(t));
  EXPECT_TRUE(b.Take(t));
  EXPECT_FALSE(b.Take(t));
  EXPECT_FALSE(b.Take(t + 9 * kMinute));
  EXPECT_TRUE(b.Take(t + 10 * kMinute));
  EXPECT_FALSE(b.Full(t + 15 * kMinute));
  EXPECT_TRUE(b.Full(t + 31 * kMinute));
  // Never above the burst, however long it stood.
  EXPECT_TRUE(b.Take(t + 24 * kHour));
  EXPECT_TRUE(b.Take(t + 24 * kHour));
  EXPECT_FALSE(b.Take(t + 24 * kHour));
  // A clock stepping back gives nothing, and takes nothing from what comes later.
  EXPECT_FALSE(b.Take(t));
  EXPECT_TRUE(b.Take(t + 24 * kHour + 10 * kMinute));
}

TEST(TokenBucket, RatesPerSecondAndBoundsChangedLater) {
  const Duration t = TokenBucket::At(std::chrono::steady_clock::now());
  TokenBucket b(4, 2);  // two a second
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Take(t));
  EXPECT_FALSE(b.Take(t));
  EXPECT_DOUBLE_EQ(b.Tokens(t + 250 * kMillisecond), 0.5);
  EXPECT_TRUE(b.Take(t + 500 * kMillisecond));
  // A lowered burst leaves the tokens held until the next refill; a raised rate refills faster from then on.
  TokenBucket c(10, 1);
  c.Reset(2, 10);
  EXPECT_DOUBLE_EQ(c.Tokens(t), 10);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.Take(t));
  EXPECT_DOUBLE_EQ(c.Tokens(t + 100 * kMillisecond), 2);
  // No rate: nothing comes back.
  TokenBucket none = TokenBucket::OneEvery(1, Duration::zero());
  EXPECT_TRUE(none.Take(t));
  EXPECT_FALSE(none.Take(t + 24 * kHour));
}

}  // namespace
}  // namespace kavren::base
