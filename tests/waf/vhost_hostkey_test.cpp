// Regression: every per-host table keys a host the way the router does. With a weaker key,
// "Host: mgmt.example.com:" reached the management host yet found no policy (its IP allow list was skipped), and
// one client writing the host with other letter cases or ports created a bucket per spelling until the shared
// table was full and every new client of every limited host was refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "waf/vhost.h"
#include "waf/vhost_anomaly.h"
#include "waf/vhost_ratelimit.h"

namespace kavren::waf {
namespace {

class HostKeyRegression : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewSimpleMapVHostStore(DefaultHostKey);
    auto cfg = std::make_shared<VHostConfig>();
    cfg->Host = "mgmt.example.com";
    cfg->IPAllowlist = {"10.0.0.0/8"};
    cfg->RateLimitPerSecond = 1;
    cfg->RateLimitBurst = 1;
    cfg->AnomalyEnabled = true;
    store_->Set(cfg);
    policy_ = cfg;
  }

  const std::vector<std::string> forms_ = {"Mgmt.Example.com:", "mgmt.example.com:8443", "mgmt.example.com",
                                           "MGMT.EXAMPLE.COM:443"};
  testing::FakeClock clock_;
  std::shared_ptr<SimpleMapVHostStore> store_;
  VHostConfigPtr policy_;
};

TEST_F(HostKeyRegression, HostFormsShareOnePolicy) {
  for (const auto& host : forms_) {
    SCOPED_TRACE(host);
    VHostConfigPtr found = store_->Lookup(host);
    ASSERT_EQ(found, policy_);
    EXPECT_FALSE(ipAllowed(found.get(), "203.0.113.5")) << "the allow list applies to every spelling";
    EXPECT_TRUE(ipAllowed(found.get(), "10.2.3.4"));
  }
}

TEST_F(HostKeyRegression, HostFormsShareOneBucketTable) {
  PerVHostRateLimiter limiter(store_, DefaultHostKey, clock_.Func());
  EXPECT_TRUE(limiter.Allow(forms_[0], "192.0.2.1").allowed);
  for (const auto& host : forms_) {
    SCOPED_TRACE(host);
    auto d = limiter.Allow(host, "192.0.2.1");
    EXPECT_FALSE(d.allowed) << "the client's one bucket is empty";
    EXPECT_EQ(d.retryAfter, base::kSecond);
  }
  // A client cycling through ports and letter cases still holds one bucket.
  for (int port = 1; port <= 500; ++port) {
    std::string host = (port % 2 ? "MGMT.example.COM:" : "mgmt.example.com:") + std::to_string(port);
    EXPECT_FALSE(limiter.Allow(host, "192.0.2.1").allowed);
  }
  EXPECT_EQ(limiter.Stats().first, 1u);
}

TEST_F(HostKeyRegression, HostFormsShareOneAnomalyRing) {
  VHostAnomalyDetector detector(store_, DefaultHostKey, clock_.Func());
  for (int i = 0; i < 20; ++i) detector.Record(forms_[static_cast<std::size_t>(i) % forms_.size()], true, true);
  auto v = detector.Check("mgmt.example.com:9999");
  EXPECT_TRUE(v.throttle) << "20 samples under four spellings are one host's 20";
  EXPECT_DOUBLE_EQ(v.score, 2.0);
  for (int port = 1; port <= 100; ++port) detector.Check("Mgmt.Example.Com:" + std::to_string(port));
  EXPECT_EQ(detector.Stats(), 1u);
}

// Stands in for the router's normaliser, which also maps Unicode hosts to punycode: the store, the limiter and
// the detector must key by the function they are given, not by a rule of their own.
std::string RouterLikeKey(std::string_view host) {
  std::string k = DefaultHostKey(host);
  return k == "mgmt.exämple.com" ? std::string("mgmt.xn--exmple-cua.com") : k;
}

TEST(HostKeyInjection, TablesUseTheGivenNormaliser) {
  testing::FakeClock clock;
  auto store = NewSimpleMapVHostStore(RouterLikeKey);
  auto cfg = std::make_shared<VHostConfig>();
  cfg->Host = "mgmt.xn--exmple-cua.com";
  cfg->RateLimitPerSecond = 1;
  cfg->AnomalyEnabled = true;
  store->Set(cfg);

  EXPECT_EQ(store->Lookup("Mgmt.Exämple.com:443"), cfg);

  PerVHostRateLimiter limiter(store, RouterLikeKey, clock.Func());
  EXPECT_TRUE(limiter.Allow("mgmt.exämple.com", "c").allowed);
  EXPECT_FALSE(limiter.Allow("mgmt.xn--exmple-cua.com", "c").allowed);
  EXPECT_EQ(limiter.Stats().first, 1u);

  VHostAnomalyDetector detector(store, RouterLikeKey, clock.Func());
  for (int i = 0; i < 10; ++i) detector.Record("mgmt.exämple.com", true, true);
  for (int i = 0; i < 10; ++i) detector.Record("mgmt.xn--exmple-cua.com:8443", true, true);
  EXPECT_TRUE(detector.Check("MGMT.xn--exmple-cua.com").throttle);
  EXPECT_EQ(detector.Stats(), 1u);
}

}  // namespace
}  // namespace kavren::waf
