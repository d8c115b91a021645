// The cache admin endpoints as the node serves them: registered on the base mux and driven by requests the
// way the HTTP server hands them over (method, token, query checked in that order, bodies, log lines).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "acme/admin.h"
#include "acme/keys.h"
#include "net/tls/certificate.h"
#include "support/fake_http.h"

namespace kavren::acme {
namespace {

namespace fs = std::filesystem;
using kavren::testing::MakeRequest;
using kavren::testing::Serve;

constexpr char kToken[] = "s3cret-admin-token";

std::string CertPEM(x509_st* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A cache directory two levels below a scratch root that also holds a decoy "etc/passwd", so that a domain of
// "../../etc/passwd" would name the decoy if it ever reached the file system.
class AdminMux : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("acme-admin-mux-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    cache_ = root_ / "state" / "acme";
    fs::create_directories(cache_);
    fs::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc" / "passwd") << "root:x:0:0\n";
    cert_ = *MakeChallengeCertificate("shop.example.test", "k", base::Time::Now());
    std::ofstream(cache_ / "shop.example.test") << (*ECKey::Generate())->PEM() << CertPEM(cert_->Leaf());
    std::ofstream(cache_ / "acme_account+key") << (*ECKey::Generate())->PEM();

    ACMEAdminHandlers h;
    h.Token = kToken;
    h.CacheDir = cache_.string();
    h.Logger = &logger_;
    h.OnEvict = [this](const std::string& d) { evicted_.push_back(d); };
    ASSERT_EQ(h.Register(mux_), "/v1/admin/acme");
  }
  void TearDown() override { fs::remove_all(root_); }

  kavren::testing::FakeResponseWriter Call(std::string method, std::string target,
                                           std::optional<std::string> auth = std::string("Bearer ") + kToken) {
    auto r = MakeRequest(std::move(method), std::move(target), "203.0.113.9:4711");
    if (auth) r.header.Set("Authorization", *auth);
    return Serve(mux_, r);
  }
  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(linesMu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  fs::path root_, cache_;
  net::tls::CertificatePtr cert_;
  server::Mux mux_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
  server::Logger logger_{"ingress", [this](std::string_view l) {
                           std::lock_guard lock(linesMu_);
                           lines_.emplace_back(l);
                         }};
  std::vector<std::string> evicted_;
};

TEST_F(AdminMux, ListStatusAndRenewAnswerAndLog) {
  auto list = Call("GET", "/v1/admin/acme/certs");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.sentHeader.Get("Content-Type"), "application/json");
  ASSERT_TRUE(list.body.ends_with("}\n"));
  auto listed = nlohmann::json::parse(list.body);
  EXPECT_EQ(listed["cache_dir"], cache_.string());
  EXPECT_EQ(listed["count"], 1);
  ASSERT_EQ(listed["certs"].size(), 1u);
  EXPECT_EQ(listed["certs"][0]["domain"], "shop.example.test");
  EXPECT_EQ(listed["certs"][0]["serial"], net::tls::SerialHex(cert_->Leaf()));
  EXPECT_EQ(listed["certs"][0]["source_path"], (cache_ / "shop.example.test").string());

  auto status = Call("GET", "/v1/admin/acme/cert?domain=%20Shop.Example.TEST%20");
  ASSERT_EQ(status.status, 200) << status.body;
  auto st = nlohmann::json::parse(status.body);
  // nlohmann sorts keys; the order on the wire is checked on the raw body.
  EXPECT_LT(status.body.find("\"domain\""), status.body.find("\"not_after\""));
  EXPECT_LT(status.body.find("\"days_left\""), status.body.find("\"exists\""));
  EXPECT_EQ(st["domain"], "shop.example.test");  // names are case-insensitive, cache entries lower case
  EXPECT_EQ(st["exists"], true);
  EXPECT_EQ(st["cert"]["serial"], net::tls::SerialHex(cert_->Leaf()));

  auto renew = Call("POST", "/v1/admin/acme/renew?domain=SHOP.example.test");
  ASSERT_EQ(renew.status, 200) << renew.body;
  auto rn = nlohmann::json::parse(renew.body);
  EXPECT_EQ(rn["renewed"], true);
  EXPECT_EQ(rn["cache_hit"], true);
  EXPECT_EQ(rn["method"], "cache-evict");
  EXPECT_FALSE(fs::exists(cache_ / "shop.example.test"));
  EXPECT_TRUE(fs::exists(cache_ / "acme_account+key"));
  EXPECT_EQ(evicted_, std::vector<std::string>{"shop.example.test"});
  auto again = nlohmann::json::parse(Call("POST", "/v1/admin/acme/renew?domain=shop.example.test").body);
  EXPECT_EQ(again["renewed"], false);
  auto gone = nlohmann::json::parse(Call("GET", "/v1/admin/acme/cert?domain=shop.example.test").body);
  EXPECT_EQ(gone["exists"], false);
  EXPECT_EQ(gone["error"], "cert not found in cache");
  EXPECT_EQ(gone["not_after"], "0001-01-01T00:00:00Z");

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["msg"], "acme_admin_list_certs");
  EXPECT_EQ(lines[0]["count"], 1);
  EXPECT_EQ(lines[1]["msg"], "acme_admin_cert_status");
  EXPECT_EQ(lines[1]["domain"], "shop.example.test");
  EXPECT_EQ(lines[2]["msg"], "acme_admin_force_renew");
  EXPECT_EQ(lines[2]["cache_hit"], true);
  EXPECT_EQ(lines[3]["cache_hit"], false);
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "info");
    EXPECT_EQ(l["remote"], "203.0.113.9:4711");
    EXPECT_TRUE(l["path"].get<std::string>().starts_with("/v1/admin/acme/"));
    EXPECT_EQ(l.dump().find(kToken), std::string::npos);  // the secret never reaches a log line
  }
}

struct Refusal {
  const char* name;
  std::string method, target;
  std::optional<std::string> auth;
  int status;
  std::string body;
};

// Method, then token, then domain: each refusal comes from the first check that fails, touches no file and
// writes no log line.
TEST_F(AdminMux, RefusalsInCheckOrder) {
  const std::string good = std::string("Bearer ") + kToken;
  const std::string renew = "/v1/admin/acme/renew?domain=shop.example.test";
  const std::vector<Refusal> cases = {
      {"head-list", "HEAD", "/v1/admin/acme/certs", good, 405, "method not allowed\n"},
      {"post-list", "POST", "/v1/admin/acme/certs", good, 405, "method not allowed\n"},
      {"get-renew", "GET", renew, good, 405, "method not allowed\n"},
      {"lowercase-method", "post", renew, good, 405, "method not allowed\n"},
      {"method-before-token", "DELETE", renew, std::nullopt, 405, "method not allowed\n"},
      {"no-header", "POST", renew, std::nullopt, 401, "missing bearer token\n"},
      {"lowercase-scheme", "POST", renew, std::string("bearer ") + kToken, 401, "missing bearer token\n"},
      {"basic", "POST", renew, "Basic czNjcmV0", 401, "missing bearer token\n"},
      {"two-spaces", "POST", renew, std::string("Bearer  ") + kToken, 401, "invalid token\n"},
      {"empty-token", "POST", renew, "Bearer ", 401, ""},
      {"prefix", "POST", renew, "Bearer s3cret-admin-toke", 401, "invalid token\n"},
      {"longer", "POST", renew, good + "n", 401, "invalid token\n"},
      {"case", "POST", renew, "Bearer S3CRET-ADMIN-TOKEN", 401, "invalid token\n"},
      {"same-length", "POST", renew, "Bearer s3cret-admin-tokeN", 401, "invalid token\n"},
      {"token-before-domain", "POST", "/v1/admin/acme/renew?domain=..%2f..%2fetc%2fpasswd", "Bearer x", 401,
       "invalid token\n"},
      {"traversal", "POST", "/v1/admin/acme/renew?domain=..%2f..%2fetc%2fpasswd", good, 400, ""},
      {"traversal-status", "GET", "/v1/admin/acme/cert?domain=..%2f..%2fetc%2fpasswd", good, 400, ""},
      {"separator", "POST", "/v1/admin/acme/renew?domain=state%2facme.test", good, 400, ""},
      {"single-label", "POST", "/v1/admin/acme/renew?domain=passwd", good, 400, ""},
      {"nul", "GET", "/v1/admin/acme/cert?domain=shop.example.test%00x", good, 400, ""},
      {"variant-suffix", "POST", "/v1/admin/acme/renew?domain=shop.example.test%2Brsa", good, 400, ""},
      {"blank", "POST", "/v1/admin/acme/renew?domain=%20%20", good, 400, "missing domain query param\n"},
      {"absent", "GET", "/v1/admin/acme/cert", good, 400, "missing domain query param\n"},
      {"second-value-ignored", "GET", "/v1/admin/acme/cert?domain=&domain=shop.example.test", good, 400,
       "missing domain query param\n"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.target, c.auth);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
    EXPECT_TRUE(fs::exists(cache_ / "shop.example.test")) << c.name;
  }
  EXPECT_TRUE(fs::exists(root_ / "etc" / "passwd"));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_TRUE(Lines().empty());
}

// The eviction hook runs with the admin mutex released, so a hook that calls back into the endpoints (here a
// status request for the evicted host) completes; it used to wait on the mutex its own request held, for good.
TEST(AdminHook, EvictionHookMayCallTheEndpoints) {
  auto dir = fs::temp_directory_path() / ("acme-admin-hook-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "shop.example.test") << "x";
  server::Mux mux;
  ACMEAdminHandlers h;
  h.Token = kToken;
  h.CacheDir = dir.string();
  std::string seen;
  h.OnEvict = [&](const std::string& domain) {
    auto r = MakeRequest("GET", "/v1/admin/acme/cert?domain=" + domain);
    r.header.Set("Authorization", std::string("Bearer ") + kToken);
    seen = Serve(mux, r).body;
  };
  ASSERT_EQ(h.Register(mux), "/v1/admin/acme");
  auto done = std::async(std::launch::async, [&] {
    auto r = MakeRequest("POST", "/v1/admin/acme/renew?domain=shop.example.test");
    r.header.Set("Authorization", std::string("Bearer ") + kToken);
    return Serve(mux, r).status;
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the eviction hook's call never returned: the admin mutex is held across the hook";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_EQ(done.get(), 200);
  EXPECT_NE(seen.find("\"exists\":false"), std::string::npos) << seen;
  fs::remove_all(dir);
}

TEST(AdminRegister, WithoutTokenNothingIsRegistered) {
  server::Mux mux;
  ACMEAdminHandlers h;
  h.CacheDir = "/nonexistent";
  EXPECT_EQ(h.Register(mux), "");
  auto r = MakeRequest("GET", "/v1/admin/acme/certs");
  r.header.Set("Authorization", "Bearer ");
  EXPECT_EQ(Serve(mux, r).status, 404);
}

}  // namespace
}  // namespace kavren::acme
