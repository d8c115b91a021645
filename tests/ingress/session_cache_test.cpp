#include "ingress/session_cache.h"

#include <gtest/gtest.h>

#include "ingress/gate_test_util.h"

namespace kavren::ingress {
namespace {




using gatetest::FakeClock;

authSession sessionOf(std::string user, base::Time expires = {}, int64_t version = 0) {
  authSession s;
  s.UserID = std::move(user);
  s.ExpiresAt = expires;
  s.Version = version;
  return s;
}

TEST(SessionCache, TenThousandAndFirstEvictsTheLeastRecentlyUsed) {
  FakeClock clock;
  SessionCache cache(clock.Func());
  for (int i = 0; i < 10000; ++i) cache.Store("Bearer t" + std::to_string(i), sessionOf("u" + std::to_string(i)));
  EXPECT_EQ(cache.Size(), 10000u);
  // A hit makes t0 the most recent, so t1 is now the oldest.
  ASSERT_TRUE(cache.Lookup("Bearer t0"));
  cache.Store("Bearer t10000", sessionOf("u10000"));
  EXPECT_EQ(cache.Size(), 10000u);
  EXPECT_TRUE(cache.Contains("Bearer t0"));
  EXPECT_FALSE(cache.Contains("Bearer t1"));
  EXPECT_TRUE(cache.Contains("Bearer t10000"));
  cache.Store("Bearer t10001", sessionOf("u10001"));
  EXPECT_FALSE(cache.Contains("Bearer t2"));
  // Replacing a cached header evicts nothing.
  cache.Store("Bearer t5", sessionOf("u5b"));
  EXPECT_EQ(cache.Size(), 10000u);
  EXPECT_TRUE(cache.Contains("Bearer t3"));
  EXPECT_EQ(cache.Lookup("Bearer t5")->UserID, "u5b");
}

TEST(SessionCache, ExpiryDropsOnLookupAndOnCleanup) {
  FakeClock clock;
  SessionCache cache(clock.Func());
  base::Time soon = clock.now->Add(base::kMinute);
  cache.Store("a", sessionOf("ua", soon));
  cache.Store("b", sessionOf("ub", soon));
  cache.Store("forever", sessionOf("uf"));
  clock.Advance(base::kMinute);
  EXPECT_TRUE(cache.Lookup("a"));  // the expiry instant itself is not past
  clock.Advance(base::Duration(1));
  EXPECT_FALSE(cache.Lookup("a"));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Cleanup(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Lookup("forever"));
  // The recency list lost the removed headers too: filling up to capacity again evicts nothing live.
  SessionCache small(clock.Func(), 2);
  small.Store("x", sessionOf("ux", soon));
  small.Store("y", sessionOf("uy"));
  EXPECT_EQ(small.Cleanup(), 1u);
  small.Store("z", sessionOf("uz"));
  EXPECT_TRUE(small.Contains("y"));
  EXPECT_TRUE(small.Contains("z"));
}

TEST(SessionCache, InvalidateUserDropsEverySessionOfThatUser) {
  SessionCache cache;
  cache.Store("a", sessionOf("alice"));
  cache.Store("b", sessionOf("alice"));
  cache.Store("c", sessionOf("bob"));
  EXPECT_EQ(cache.InvalidateUser("alice"), 2u);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Contains("c"));
}

TEST(SessionVersions, RevokesOnlyOlderVersionsAndNeverGoesDown) {
  SessionVersions v;
  EXPECT_FALSE(v.IsRevoked("alice", 3));  // nothing announced
  v.Update("alice", 4);
  v.Update("alice", 2);  // ignored: versions only grow
  v.Update("", 9);
  v.Update("bob", 0);
  EXPECT_EQ(v.Get("alice"), 4);
  EXPECT_FALSE(v.Get("bob"));
  EXPECT_TRUE(v.IsRevoked("alice", 3));
  EXPECT_FALSE(v.IsRevoked("alice", 4));
  EXPECT_FALSE(v.IsRevoked("alice", 0));  // a session without a version is never revoked
  EXPECT_FALSE(v.IsRevoked("", 1));
}

}  // namespace
}  // namespace kavren::ingress
