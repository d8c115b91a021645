// The login-failure detector: per-address and per-subnet thresholds, once-a-minute spacing, what is not
// counted, the rule names, and the bound on its fire tables.
#include "waf/auth_path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "fake_clock.h"

namespace kavren::waf {
namespace {

class AuthPathTest : public ::testing::Test {
 protected:
  bool Fail(std::string_view ip, std::string_view path = kAuthLoginPath) {
    const authPathOutcome out = det_.RecordWithEscalation(ip, path, clock_.Now());
    EXPECT_FALSE(out.escalate);
    return out.fired;
  }

  waf::testing::FakeClock clock_;
  authPathDetector det_;
};

// One address failing on the login path, step by step: (seconds to wait before the failure, fires).
TEST_F(AuthPathTest, AddressThresholdAndSpacing) {
  struct Step {
    int waitSeconds;
    bool fires;
  };
  std::vector<Step> steps;
  for (int i = 0; i < 9; ++i) steps.push_back({1, false});
  steps.push_back({1, true});    // the tenth within 60 s
  steps.push_back({1, false});   // the eleventh, within a minute of the detection
  steps.push_back({58, false});  // 59 s after the detection
  steps.push_back({1, false});   // 60 s after it, but only 3 failures are left in the window
  for (int i = 0; i < 6; ++i) steps.push_back({0, false});
  steps.push_back({0, true});  // ten in the window again, and a minute passed since the detection
  steps.push_back({0, false});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock_.Advance(steps[i].waitSeconds * base::kSecond);
    EXPECT_EQ(Fail("192.0.2.1"), steps[i].fires) << "step " << i;
  }
}

TEST_F(AuthPathTest, AboveThresholdFiresOncePerMinutePerKey) {
  int fired = 0;
  for (int s = 0; s < 180; ++s) {
    for (int i = 0; i < 2; ++i) fired += Fail("192.0.2.1") ? 1 : 0;
    clock_.Advance(base::kSecond);
  }
  // The address at 4 s, 64 s and 124 s; its subnet, which counts its failures too, at 30 failures a minute:
  // 14 s, 74 s and 134 s.
  EXPECT_EQ(fired, 6);
}

TEST_F(AuthPathTest, SubnetThresholdWhateverThePerAddressCounts) {
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(Fail("198.51.100." + std::to_string(i), kAuthSessionPath)) << i;
  EXPECT_TRUE(Fail("198.51.100.30", kAuthSessionPath));
  EXPECT_FALSE(Fail("198.51.100.31", kAuthSessionPath));
  // Another /24, and the other path of the same /24, count apart.
  EXPECT_FALSE(Fail("198.51.101.1", kAuthSessionPath));
  EXPECT_FALSE(Fail("198.51.100.32", kAuthLoginPath));
  // IPv6 addresses of one /64.
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(Fail("2001:db8:1:2::" + std::to_string(i)));
  EXPECT_TRUE(Fail("2001:db8:1:2:ffff::1"));
}

TEST_F(AuthPathTest, PathsAndAddressesItDoesNotCount) {
  const std::pair<std::string, std::string> ignored[] = {
      {"192.0.2.1", "/v1/auth/login/"}, {"192.0.2.1", "/V1/auth/login"}, {"192.0.2.1", " /v1/auth/login"},
      {"192.0.2.1", "/v1/auth/session-versions"}, {"192.0.2.1", ""}, {"", "/v1/auth/login"},
      {" \t\r\n", "/v1/auth/login"},
  };
  for (int i = 0; i < 20; ++i)
    for (const auto& [ip, path] : ignored) ASSERT_FALSE(Fail(ip, path)) << '"' << ip << "\" " << path;
  // None of them was counted: the address still needs ten failures of its own.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(Fail("192.0.2.1"));
  EXPECT_TRUE(Fail("192.0.2.1"));
}

TEST_F(AuthPathTest, AddressIsCountedTrimmedAndLowerCased) {
  const char* forms[] = {"2001:DB8::1", " 2001:db8::1", "2001:db8::1\n", "\t2001:Db8::1"};
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(Fail(forms[i % 4]));
  EXPECT_TRUE(Fail("2001:db8::1 "));
}

TEST_F(AuthPathTest, LoginAndSessionCountApart) {
  for (int i = 0; i < 9; ++i) {
    ASSERT_FALSE(Fail("192.0.2.1", kAuthLoginPath));
    ASSERT_FALSE(Fail("192.0.2.1", kAuthSessionPath));
  }
  EXPECT_TRUE(Fail("192.0.2.1", kAuthLoginPath));
  EXPECT_TRUE(Fail("192.0.2.1", kAuthSessionPath));
}

TEST(AuthPathRule, ForPath) {
  struct Case {
    const char* path;
    const char* id;
    const char* name;
  } cases[] = {
      {"/v1/auth/login", "kavren.auth.brute_force", "WAF-Log-Brute-Force"},
      {"/v1/auth/session", "kavren.auth.session_enumeration", "WAF-Log-SessionEnumeration"},
      {"/v1/auth/login ", "", ""},
      {"/v1/auth/logout", "", ""},
  };
  for (const Case& c : cases) {
    const auto [id, name] = authPathRuleFor(c.path);
    EXPECT_EQ(id, c.id) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

// With room for two remembered detections, a third address past its threshold is still reported; not
// remembered, it is reported again on its next failure. Once the first two are a minute old they make room.
TEST(AuthPathBound, FireTableCap) {
  waf::testing::FakeClock clock;
  authPathDetector det({.maxKeys = 2});
  auto fail = [&](const std::string& ip) { return det.RecordWithEscalation(ip, kAuthLoginPath, clock.Now()).fired; };
  const std::string a = "192.0.2.1", b = "198.51.100.1", c = "203.0.113.1";
  for (const std::string& ip : {a, b}) {
    for (int i = 0; i < 9; ++i) ASSERT_FALSE(fail(ip));
    ASSERT_TRUE(fail(ip));
  }
  // The counters hold two keys as well: c's count survives only while it stays the most recently hit.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(fail(c));
  EXPECT_TRUE(fail(c));
  EXPECT_TRUE(fail(c));  // not remembered
  EXPECT_FALSE(fail(a));  // a counted afresh after it gave way in the counter: 1 failure
  clock.Advance(60 * base::kSecond);
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(fail(c));
  EXPECT_TRUE(fail(c));
  EXPECT_FALSE(fail(c));  // the minute-old detections made room: remembered now
}

}  // namespace
}  // namespace kavren::waf
