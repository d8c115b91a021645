// The per-source admission: bucket and cap, the settings from the environment, release and eviction.
#include "ingress/l4/l4_protector.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kavren::ingress::l4 {
namespace {

using Clock = std::chrono::steady_clock;

class ProtectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<L4Protector> Make(int rate, int cap) {
    return std::make_unique<L4Protector>(rate, cap, [this] { return now; });
  }
  int AcceptN(L4Protector& p, std::string_view src, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += p.Accept(src).first ? 1 : 0;
    return ok;
  }
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(ProtectorTest, BurstOfThreeTimesTheRateThenTheRate) {
  auto p = Make(0, 0);  // defaults: 50/s, 200 open
  EXPECT_EQ(p->RatePerSecond(), 50);
  EXPECT_EQ(p->MaxConcurrent(), 200);
  EXPECT_EQ(AcceptN(*p, "198.51.100.7", 150), 150);
  auto [allowed, retry] = p->Accept("198.51.100.7");
  EXPECT_FALSE(allowed);  // the 151st in the same instant
  EXPECT_EQ(retry, base::kSecond);
  EXPECT_TRUE(p->Accept("198.51.100.8").first);  // another source has its own bucket
  now += std::chrono::seconds(1);
  EXPECT_EQ(AcceptN(*p, "198.51.100.7", 60), 50);  // 50 tokens a second; cap 200 not reached (200 open)
}

TEST_F(ProtectorTest, CapOnOpenConnectionsTakesNoToken) {
  auto p = Make(1000, 3);
  EXPECT_EQ(AcceptN(*p, "a", 3), 3);
  EXPECT_FALSE(p->Accept("a").first);
  p->Release("a");
  EXPECT_TRUE(p->Accept("a").first);
  // Release of a source never admitted, and extra releases, change nothing.
  p->Release("never");
  EXPECT_EQ(p->Stats(), 1u);
  for (int i = 0; i < 10; ++i) p->Release("a");
  EXPECT_EQ(AcceptN(*p, "a", 5), 3);
}

// Regression: each IPv6 address had its own bucket and cap, so 1,000 connections from one /64 all passed. The
// /64 is one source for both; a release from any of its addresses frees its slot.
TEST_F(ProtectorTest, AnIPv6Slash64IsOneSource) {
  auto p = Make(50, 200);
  int admitted = 0;
  for (int i = 1; i <= 1000; ++i) admitted += p->Accept("2001:db8:1:2::" + std::to_string(i)).first ? 1 : 0;
  EXPECT_EQ(admitted, 150) << "one burst for the /64";
  EXPECT_EQ(p->Stats(), 1u);
  EXPECT_TRUE(p->Accept("2001:db8:1:3::1").first) << "the next /64 is another source";

  auto capped = Make(1000, 2);
  EXPECT_TRUE(capped->Accept("2001:db8::1").first);
  EXPECT_TRUE(capped->Accept("2001:db8::2").first);
  EXPECT_FALSE(capped->Accept("2001:db8::3").first);
  capped->Release("2001:db8::1");
  EXPECT_TRUE(capped->Accept("2001:db8::ffff").first);
  // An IPv4 client is one source whether the router wrote it plain or IPv4-mapped.
  EXPECT_TRUE(capped->Accept("192.0.2.7").first);
  EXPECT_TRUE(capped->Accept("::ffff:192.0.2.7").first);
  EXPECT_FALSE(capped->Accept("192.0.2.7").first);
}

TEST_F(ProtectorTest, EmptySourceIsAdmittedAndNotCounted) {
  auto p = Make(1, 1);
  EXPECT_EQ(AcceptN(*p, "", 10), 10);
  EXPECT_EQ(p->Stats(), 0u);
}

TEST_F(ProtectorTest, EvictionForgetsIdleSourcesWithNothingOpen) {
  auto p = Make(1, 5);
  EXPECT_EQ(AcceptN(*p, "idle", 3), 3);  // bucket empty
  for (int i = 0; i < 3; ++i) p->Release("idle");
  EXPECT_TRUE(p->Accept("open").first);  // one stays open
  now += l4IdleEvictAfter;
  p->Evict();
  EXPECT_EQ(p->Stats(), 2u);  // exactly 5 min idle: kept
  now += std::chrono::seconds(1);
  p->Evict();
  EXPECT_EQ(p->Stats(), 1u);  // "open" has a connection
  EXPECT_EQ(AcceptN(*p, "idle", 3), 3);  // forgotten: a full bucket again
}

// Regression: a source's last use was refreshed only after the map lock was let go, so an eviction pass in
// between could delete the state an Accept then counted on, and the next Accept made a fresh state: the cap
// could be exceeded. The look-up now refreshes it under the map lock; an Accept after a long idle keeps the
// state it counts on through the next pass.
TEST_F(ProtectorTest, StateCountedOnSurvivesTheNextPass) {
  auto p = Make(1000, 1);
  EXPECT_TRUE(p->Accept("s").first);
  p->Release("s");
  now += l4IdleEvictAfter + std::chrono::seconds(30);
  EXPECT_TRUE(p->Accept("s").first);
  p->Evict();
  EXPECT_EQ(p->Stats(), 1u);
  EXPECT_FALSE(p->Accept("s").first);  // the cap of 1 holds
}

TEST(EnvIntTest, OnlyAWholeNonNegativeDecimal) {
  struct Case {
    const char* value;  // null: unset
    int want;
  };
  const Case cases[] = {{nullptr, 50}, {"25", 25}, {"0", 0}, {" 10", 50}, {"10 ", 50},
                        {"abc", 50},   {"-1", 50}, {"", 50}, {"99999999999", 50}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("KAVREN_L4_RATE_PER_SECOND", c.value, 1);
    } else {
      ::unsetenv("KAVREN_L4_RATE_PER_SECOND");
    }
    EXPECT_EQ(L4RateFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("KAVREN_L4_RATE_PER_SECOND");
}

}  // namespace
}  // namespace kavren::ingress::l4
