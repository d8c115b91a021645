#include "waf/bola.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "fake_clock.h"

namespace kavren::waf {
namespace {

class BOLACacheTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  BOLACache cache_{2, base::kHour, clock_.Func()};
};

TEST_F(BOLACacheTest, OwnerIsTheFirstTenantAndStays) {
  BOLACheck first = cache_.CheckAndRecord("orders/42", "t1");
  EXPECT_FALSE(first.crossTenant);
  EXPECT_EQ(first.ownerTenant, "");
  BOLACheck same = cache_.CheckAndRecord("orders/42", "t1");
  EXPECT_FALSE(same.crossTenant);
  EXPECT_EQ(same.ownerTenant, "t1");
  for (int i = 0; i < 2; ++i) {
    BOLACheck other = cache_.CheckAndRecord("orders/42", "t2");
    EXPECT_TRUE(other.crossTenant);
    EXPECT_EQ(other.ownerTenant, "t1");
  }
  EXPECT_EQ(cache_.Misses(), 1u);
  EXPECT_EQ(cache_.Hits(), 1u);
  EXPECT_EQ(cache_.CrossTenant(), 2u);
}

TEST_F(BOLACacheTest, LifeCountsFromTheLastUse) {
  cache_.CheckAndRecord("o", "t1");
  clock_.Advance(base::kHour);  // exactly at the end of its life: still live
  EXPECT_TRUE(cache_.CheckAndRecord("o", "t2").crossTenant);
  clock_.Advance(base::kHour);  // that access (of another tenant) renewed it
  EXPECT_TRUE(cache_.CheckAndRecord("o", "t2").crossTenant);
  clock_.Advance(base::kHour + base::kNanosecond);
  BOLACheck after = cache_.CheckAndRecord("o", "t2");
  EXPECT_FALSE(after.crossTenant);
  EXPECT_EQ(after.ownerTenant, "");
  EXPECT_EQ(cache_.Expirations(), 1u);
  EXPECT_EQ(cache_.Misses(), 2u);
  EXPECT_TRUE(cache_.CheckAndRecord("o", "t1").crossTenant);  // t2 owns it now
}

TEST_F(BOLACacheTest, LeastRecentlyUsedLeavesBeyondMaxSize) {
  cache_.CheckAndRecord("a", "t1");
  cache_.CheckAndRecord("b", "t1");
  cache_.CheckAndRecord("a", "t1");  // b is now the oldest
  cache_.CheckAndRecord("c", "t1");
  EXPECT_EQ(cache_.Size(), 2u);
  EXPECT_EQ(cache_.Evictions(), 1u);
  EXPECT_TRUE(cache_.CheckAndRecord("a", "t2").crossTenant);
  EXPECT_FALSE(cache_.CheckAndRecord("b", "t2").crossTenant);  // forgotten, so t2 owns it afresh
  EXPECT_EQ(cache_.Evictions(), 2u);                           // and c made way for it
  EXPECT_FALSE(cache_.CheckAndRecord("c", "t2").crossTenant);
}

TEST_F(BOLACacheTest, ClearForgetsOwnersAndKeepsCounting) {
  cache_.CheckAndRecord("a", "t1");
  cache_.Clear();
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_FALSE(cache_.CheckAndRecord("a", "t2").crossTenant);
  EXPECT_EQ(cache_.Misses(), 2u);
}

TEST(BOLACache, DefaultsForNonPositiveSettings) {
  for (int64_t size : {0, -1}) {
    auto c = NewBOLACache(size, base::Duration::zero());
    EXPECT_EQ(c->MaxSize(), kDefaultBOLAMaxSize);
    EXPECT_EQ(c->TTL(), base::kHour);
  }
  EXPECT_EQ(NewBOLACache(5, -base::kSecond)->TTL(), base::kHour);
}

TEST(BOLACache, ConcurrentCallsKeepTheBound) {
  BOLACache cache(50, base::kHour);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) cache.CheckAndRecord("o" + std::to_string(i % 80), "t" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Size(), 50u);
  EXPECT_EQ(cache.Hits() + cache.Misses() + cache.CrossTenant(), 8000u);
}

TEST(BOLASettings, EnvironmentForms) {
  const struct {
    std::optional<std::string_view> v;
    bool want;
  } enabled[] = {{std::nullopt, true}, {"", true},      {" TRUE ", true}, {"1", true},      {"yes", true},
                 {"On", true},         {"false", false}, {"0", false},     {"off", false}, {"enabled", false}};
  for (const auto& c : enabled) EXPECT_EQ(parseBOLAEnabled(c.v), c.want) << c.v.value_or("<unset>");

  const struct {
    std::optional<std::string_view> v;
    int64_t want;
  } sizes[] = {{std::nullopt, 10000}, {" 2 ", 2}, {"0", 10000}, {"-3", 10000}, {"2x", 10000}, {"", 10000}};
  for (const auto& c : sizes) EXPECT_EQ(parseBOLAMaxSize(c.v), c.want) << c.v.value_or("<unset>");

  const struct {
    std::optional<std::string_view> v;
    base::Duration want;
  } ttls[] = {
      {std::nullopt, base::kHour}, {"60", base::kMinute}, {" 5 ", 5 * base::kSecond}, {"0", base::kHour},
      {"1.5", base::kHour},        {"-1", base::kHour},
      // More seconds than a duration holds: the longest duration, not an overflow.
      {"9223372036854775807", base::Duration(std::numeric_limits<int64_t>::max() / 1'000'000'000 * 1'000'000'000)},
  };
  for (const auto& c : ttls) EXPECT_EQ(parseBOLATTL(c.v), c.want) << c.v.value_or("<unset>");
}

std::string token(std::string_view payload, std::string_view scheme = "Bearer ") {
  return std::string(scheme) + "eyJhbGciOiJIUzI1NiJ9." + base::Base64RawURLEncode(payload) + ".c2ln";
}

TEST(ExtractTenantFromJWT, ClaimsInOrderOfTheList) {
  const struct {
    std::string header;
    std::string want;
  } cases[] = {
      {token(R"({"tenant_id":"t1","org_id":"o1"})"), "t1"},
      {token(R"({"org":"o","workspaceId":"w"})"), "w"},
      {token(R"({"tid":"","oid":"x"})"), "x"},          // an empty claim is passed over
      {token(R"({"tenant_id":7,"tenant":"t"})"), "t"},  // so is one of another type
      {token(R"({"aud":["a","b"]})"), ""},
      {token(R"({"aud":"api"})"), "api"},
      {token(R"({"tenant_id":"t1"})", "bEARER "), "t1"},
      {token(R"({"tenant_id":"t1"})", "Bearer    "), "t1"},
      {"Bearer " + base::Base64RawURLEncode("{}") + "." + base::Base64StdEncode(R"({"tid":"std?"})") + ".s",
       "std?"},  // standard base64 with padding
      {token(R"({"tenant_id":"t1"})", "Basic "), ""},
      {token(R"(["tenant_id","t1"])"), ""},
      {token("not json"), ""},
      {"Bearer a.b", ""},
      {"Bearer a.b.c.d", ""},
      {"Bearer a.%%%.c", ""},
      {"Bearer ", ""},
      {"Bearer        ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTenantFromJWT(c.header), c.want) << c.header;
}

TEST(ExtractObjectIDFromURL, FirstCollectionAndIDUpTo128Characters) {
  const std::string longID(200, 'x');
  const struct {
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"/api/orders/42", std::pair{"orders", "42"}},
      {"/v1/users/u_1-a/orders/9", std::pair{"users", "u_1-a"}},
      {"/certificates/abc.pem", std::pair{"certificates", "abc"}},
      {"/users/" + longID, std::pair{"users", longID.substr(0, 128)}},
      {"/users/_hidden", std::nullopt},
      {"/users/", std::nullopt},
      {"/Users/1", std::nullopt},
      {"/userz/1", std::nullopt},
      {"/health", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extractObjectIDFromURL(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->collection, c.want->first) << c.path;
    EXPECT_EQ(got->id, c.want->second) << c.path;
  }
}

}  // namespace
}  // namespace kavren::waf
