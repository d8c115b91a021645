// The client and manager against a real ACME CA (pebble on loopback, validating over TLS-ALPN-01 against a
// responder that takes its certificates from the manager under test).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "acme/admin.h"
#include "acme/keys.h"
#include "acme/manager.h"
#include "base/base64.h"
#include "pebble_process.h"
#include "support/fake_http.h"

namespace kavren::acme {
namespace {

namespace asio = boost::asio;
using testing::PebbleOptions;
using testing::PebbleProcess;
using testing::Responder;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cacheDir_ = std::filesystem::temp_directory_path() / ("acme-cache-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(cacheDir_);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    stop_->Cancel();
    guard_.reset();
    ioc_.stop();
    thread_.join();
    std::filesystem::remove_all(cacheDir_);
  }

  void StartCA(PebbleOptions o = {}) {
    pebble_ = std::make_unique<PebbleProcess>(responder_.Port(), o);
    ASSERT_TRUE(pebble_->Ok()) << pebble_->Error();
  }

  std::shared_ptr<Manager> NewManager(std::optional<ExternalAccountBinding> eab = std::nullopt,
                                      HostPolicy policy = nullptr, base::NowFunc now = nullptr) {
    ManagerOptions o;
    if (now) o.Now = std::move(now);
    o.Client.DirectoryURL = pebble_->Directory();
    o.Client.RootCAsPEM = testing::ReadFileText(pebble_->CAFile());
    o.Client.Email = "ops@example.test";
    o.Client.EAB = std::move(eab);
    o.Client.PollInterval = 100 * base::kMillisecond;
    o.CacheDir = cacheDir_.string();
    o.Policy = std::move(policy);
    o.Stop = stop_;
    o.Logger = &logger_;
    auto m = Manager::New(std::move(o), ioc_.get_executor());
    EXPECT_TRUE(m.has_value());
    responder_.SetManager(*m);
    return *m;
  }

  base::Result<Served> Get(const std::shared_ptr<Manager>& m, std::string host,
                           std::vector<std::string> alpn = {"h2", "http/1.1"}) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60 * base::kSecond);
    HelloInfo hello{std::move(host), std::move(alpn)};  // named: see the g++ 12 note in manager.cpp
    return asio::co_spawn(ioc_, m->GetCertificate(hello, ctx), asio::use_future)
        .get();
  }

  // The log lines with this "msg" so far.
  std::vector<nlohmann::json> Lines(std::string_view msg) {
    std::lock_guard lock(linesMu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] == msg) out.push_back(std::move(j));
    }
    return out;
  }

  std::filesystem::path cacheDir_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
  server::Logger logger_{"ingress", [this](std::string_view l) {
                           std::lock_guard lock(linesMu_);
                           lines_.emplace_back(l);
                         }};
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::thread thread_;
  base::ContextPtr stop_ = base::Context::WithCancel(base::Context::Background());
  Responder responder_;
  std::unique_ptr<PebbleProcess> pebble_;
};

std::string Serial(const Served& s) { return net::tls::SerialHex(s.Cert->Leaf()); }

// Names under *.w.example.test are allowed by that wildcard route only; every other name by its own.
HostPolicy WildcardPolicy() {
  return [](const base::ContextPtr&, const std::string& host) -> base::Result<HostAdmission> {
    if (host.ends_with(".w.example.test")) return HostAdmission{"*.w.example.test"};
    return HostAdmission{};
  };
}

// Waits (bounded) until the manager serves host a certificate other than the one with serial old.
std::string WaitForNewSerial(const std::function<base::Result<Served>()>& get, const std::string& old) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string serial = old;
  while (serial == old && std::chrono::steady_clock::now() < deadline) {
    auto got = get();
    if (got) serial = Serial(*got);
    if (serial == old) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return serial;
}

// Rejected nonces (a third of them) are retried; the chain verifies against the CA's root; the cache entry
// is the key then the chain, 0600 in a 0700 directory; a second manager over the same cache serves it without
// an order.
TEST_F(ManagerTest, IssuesThroughTLSALPNAndServesFromTheCache) {
  StartCA({.nonceReject = 30});
  auto m = NewManager();
  auto got = Get(m, "Shop.Example.TEST");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Challenge);
  EXPECT_EQ(net::tls::DNSNames(got->Cert->Leaf()), std::vector<std::string>{"shop.example.test"});
  EXPECT_EQ(got->Cert->Chain().size(), 1u);  // pebble's intermediate
  EXPECT_EQ(m->Orders(), 1);

  struct stat st {};
  ASSERT_EQ(::stat((cacheDir_ / "shop.example.test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cacheDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string entry = testing::ReadFileText((cacheDir_ / "shop.example.test").string());
  EXPECT_TRUE(entry.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(std::filesystem::exists(cacheDir_ / kAccountKeyEntry));

  // Chain check with the root pebble issues from.
  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_load_file(store, pebble_->RootFile().c_str()), 1);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (auto* c : got->Cert->Chain()) sk_X509_push(untrusted, c);
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, got->Cert->Leaf(), untrusted);
  EXPECT_EQ(X509_verify_cert(vctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  auto again = Get(m, "shop.example.test");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Serial(*again), Serial(*got));
  auto fresh = NewManager();
  auto cached = Get(fresh, "shop.example.test");
  ASSERT_TRUE(cached.has_value()) << cached.error().Message();
  EXPECT_EQ(Serial(*cached), Serial(*got));
  EXPECT_EQ(fresh->Orders(), 0);
}

TEST_F(ManagerTest, ManyConcurrentRequestsMakeOneOrder) {
  StartCA();
  auto m = NewManager();
  std::vector<std::future<base::Result<Served>>> waits;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60 * base::kSecond);
  for (int i = 0; i < 50; ++i) {
    HelloInfo hello{"burst.example.test", {"h2"}};
    waits.push_back(asio::co_spawn(ioc_, m->GetCertificate(hello, ctx), asio::use_future));
  }
  std::set<std::string> serials;
  for (auto& w : waits) {
    auto r = w.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    serials.insert(Serial(*r));
  }
  EXPECT_EQ(serials.size(), 1u);
  EXPECT_EQ(m->Orders(), 1);
}

// A name that could leave the cache directory, or a refused host, never makes an order or touches a file.
TEST_F(ManagerTest, RefusesBeforeAnyOrderOrFile) {
  StartCA();
  std::atomic<int> policyCalls{0};
  auto m = NewManager(std::nullopt, [&](const base::ContextPtr&, const std::string& host) -> base::Result<HostAdmission> {
    ++policyCalls;
    if (host == "evil.test") return base::Fail("acme host is not allowed");
    return HostAdmission{};
  });
  for (std::string host : std::vector<std::string>{"../x", "a/b", "h+rsa", std::string("a\0b.test", 8), "*.wild.test", "one", "1.2.3.4",
                           std::string(300, 'a') + ".test"}) {
    auto r = Get(m, host);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().Message(), "acme host is invalid") << host;
  }
  EXPECT_EQ(policyCalls.load(), 0);
  auto denied = Get(m, "evil.test");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "acme host is not allowed");
  auto noName = Get(m, "");
  ASSERT_FALSE(noName.has_value());
  EXPECT_EQ(noName.error().Message(), "acme: missing server name");
  EXPECT_EQ(m->Orders(), 0);
  EXPECT_FALSE(std::filesystem::exists(cacheDir_));
}

// Validation handshakes get the challenge certificate only while a challenge for that name is pending.
TEST_F(ManagerTest, ValidationHelloWithoutPendingChallengeIsRefused) {
  StartCA();
  auto m = NewManager();
  auto r = Get(m, "idle.example.test", {"acme-tls/1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(m->Orders(), 0);
  // Offered beside other protocols, acme-tls/1 is an ordinary handshake.
  EXPECT_FALSE(IsChallengeHello({"x.test", {"h2", "acme-tls/1"}}));
  EXPECT_TRUE(IsChallengeHello({"x.test", {"acme-tls/1"}}));
}

TEST_F(ManagerTest, ExternalAccountBinding) {
  // A 32-byte MAC key in base64url, as pebble reads it.
  std::string key(32, '\x5a');
  StartCA({.eab = {"kid-1=" + base::Base64RawURLEncode(key)}});
  auto good = NewManager(ExternalAccountBinding{"kid-1", key});
  auto ok = Get(good, "eab.example.test");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();

  std::filesystem::remove_all(cacheDir_);  // a new account key
  auto bad = NewManager(ExternalAccountBinding{"kid-1", std::string(32, '\x01')});
  auto refused = Get(bad, "eab2.example.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("register"), std::string::npos) << refused.error().Message();
  std::filesystem::remove_all(cacheDir_);
  auto none = NewManager();
  EXPECT_FALSE(Get(none, "eab3.example.test").has_value());
}

// A CA that lost the account (restarted) answers accountDoesNotExist: the running client registers the same
// key again and the order goes through.
TEST_F(ManagerTest, ReRegistersWhenTheAccountIsGone) {
  StartCA();
  auto m = NewManager();
  ASSERT_TRUE(Get(m, "first.example.test").has_value());
  EXPECT_EQ(m->Registrations(), 1);
  PebbleOptions again{.acmePort = pebble_->ACMEPort(), .dir = pebble_->Dir()};
  pebble_.reset();
  StartCA(again);
  auto r = Get(m, "second.example.test");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(m->Registrations(), 2);
  EXPECT_EQ(m->Orders(), 2);
}

// A forced renew through the admin endpoint evicts the cache entry and makes the manager forget its copy, so
// the very next request issues anew; without the eviction hook the manager would go on serving the old
// certificate from memory and "renewed": true would not hold.
TEST_F(ManagerTest, ForcedRenewGivesTheNextRequestANewSerial) {
  StartCA();
  auto m = NewManager();
  auto first = Get(m, "renew.example.test");
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  server::Mux mux;
  ACMEAdminHandlers admin;
  admin.Token = "t";
  admin.CacheDir = cacheDir_.string();
  admin.OnEvict = [m](const std::string& host) { m->Forget(host); };
  ASSERT_FALSE(admin.Register(mux).empty());
  auto evict = [&] {
    auto r = kavren::testing::MakeRequest("POST", "/v1/admin/acme/renew?domain=renew.example.test");
    r.header.Set("Authorization", "Bearer t");
    return kavren::testing::Serve(mux, r);
  };
  auto w = evict();
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"renewed\":true"), std::string::npos) << w.body;

  auto second = Get(m, "renew.example.test");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(Serial(*second), Serial(*first));
  EXPECT_EQ(m->Orders(), 2);
  // The new certificate is in the cache again, so another manager over it serves the same serial.
  auto fresh = NewManager();
  auto cached = Get(fresh, "renew.example.test");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(Serial(*cached), Serial(*second));
  EXPECT_EQ(fresh->Orders(), 0);

  // The fault the hook mends: an eviction the manager is not told about leaves the old one in service.
  admin.OnEvict = nullptr;
  server::Mux plain;
  admin.Register(plain);
  auto r = kavren::testing::MakeRequest("POST", "/v1/admin/acme/renew?domain=renew.example.test");
  r.header.Set("Authorization", "Bearer t");
  ASSERT_EQ(kavren::testing::Serve(plain, r).status, 200);
  auto stale = Get(fresh, "renew.example.test");
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(Serial(*stale), Serial(*second));
}

// The warm-up asks for certificates on the manager's own executor, where starting an issuance runs it inline.
// A renewal found due there must start without the manager's lock held (it reaches that lock before its first
// suspension): it used to wait on itself, and the executor's thread, with it the whole control context, hung
// for good. The renewal completes and the next request gets the new certificate; the old one is served
// meanwhile.
TEST_F(ManagerTest, RenewalStartedOnTheManagersOwnExecutorCompletes) {
  StartCA({.validitySeconds = 20});
  auto m = NewManager();
  auto first = Get(m, "due.example.test");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  base::Time due = Manager::RenewalDue(net::tls::NotBefore(first->Cert->Leaf()), net::tls::NotAfter(first->Cert->Leaf()));
  base::Duration wait = due.Sub(base::Time::Now());
  ASSERT_LT(wait, 20 * base::kSecond);
  if (wait > base::Duration(0)) std::this_thread::sleep_for(wait + 100 * base::kMillisecond);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string serial = Serial(*first);
  while (serial == Serial(*first) && std::chrono::steady_clock::now() < deadline) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30 * base::kSecond);
    HelloInfo hello{"due.example.test", {"h2"}};
    auto fut = asio::co_spawn(ioc_, m->GetCertificate(hello, ctx), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(45)) != std::future_status::ready) {
      // The executor's thread waits on itself: nothing can be torn down, so end the run here.
      ADD_FAILURE() << "GetCertificate never returned: the manager's executor is deadlocked";
      std::fflush(stdout);
      std::_Exit(1);
    }
    auto got = fut.get();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    serial = Serial(*got);
    if (serial == Serial(*first)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(serial, Serial(*first));
  EXPECT_EQ(m->Orders(), 2);
  auto cached = NewManager();
  auto fromDisk = Get(cached, "due.example.test");
  ASSERT_TRUE(fromDisk.has_value()) << fromDisk.error().Message();
  EXPECT_EQ(Serial(*fromDisk), serial);
}

// Names that only a wildcard route allows are ordered within the route's budget; the rest get the fallback
// certificate, no order and no cache file, and one log line says so for the interval. A configured or exact
// host is ordered all the same, and so are the renewals of the names already ordered.
TEST_F(ManagerTest, WildcardNamesSpendTheOrderBudgetRenewalsAndKnownHostsDoNot) {
  StartCA({.validitySeconds = 20});
  auto m = NewManager(std::nullopt, WildcardPolicy());
  std::vector<Served> ordered;
  for (int i = 0; i < kWildcardOrdersPerRoute + 3; ++i) {
    std::string host = "n" + std::to_string(i) + ".w.example.test";
    auto got = Get(m, host);
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().Message();
    if (i < kWildcardOrdersPerRoute) {
      EXPECT_FALSE(got->Fallback) << host;
      EXPECT_EQ(net::tls::DNSNames(got->Cert->Leaf()), std::vector<std::string>{host});
      ordered.push_back(*got);
    } else {
      EXPECT_TRUE(got->Fallback) << host;
      EXPECT_EQ(net::tls::DNSNames(got->Cert->Leaf()), std::vector<std::string>{kFallbackCertificateName});
      EXPECT_FALSE(std::filesystem::exists(cacheDir_ / host));
    }
  }
  EXPECT_EQ(m->Orders(), kWildcardOrdersPerRoute);
  auto budget = Lines("acme_order_budget_exhausted");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0]["level"], "warn");
  EXPECT_EQ(budget[0]["host"], "n" + std::to_string(kWildcardOrdersPerRoute) + ".w.example.test");
  EXPECT_EQ(budget[0]["route"], "*.w.example.test");
  EXPECT_EQ(budget[0]["reason"], "order_budget");
  EXPECT_EQ(budget[0]["suppressed"], 0);

  auto known = Get(m, "known.example.test");
  ASSERT_TRUE(known.has_value()) << known.error().Message();
  EXPECT_FALSE(known->Fallback);
  EXPECT_EQ(m->Orders(), kWildcardOrdersPerRoute + 1);

  // Renewal of an ordered wildcard name, with the route's budget spent.
  const Served& first = ordered.front();
  base::Time due = Manager::RenewalDue(net::tls::NotBefore(first.Cert->Leaf()), net::tls::NotAfter(first.Cert->Leaf()));
  base::Duration wait = due.Sub(base::Time::Now());
  if (wait > base::Duration(0)) std::this_thread::sleep_for(wait + 100 * base::kMillisecond);
  std::string renewed = WaitForNewSerial([&] { return Get(m, "n0.w.example.test"); }, Serial(first));
  EXPECT_NE(renewed, Serial(first));
  EXPECT_EQ(m->Orders(), kWildcardOrdersPerRoute + 2);
}

// The node's budget bounds the orders of every wildcard route together, and a name is charged to both
// budgets or to neither: one the node refuses leaves its route's budget, one its route refuses the node's.
TEST_F(ManagerTest, NodeBudgetBoundsEveryWildcardRouteTogether) {
  StartCA();
  // The manager's clock stands still but for the minutes the test moves it on: no token comes on its own.
  auto minutes = std::make_shared<std::atomic<int>>(0);
  const base::Time start = base::Time::Now();
  auto m = NewManager(std::nullopt,
                      [](const base::ContextPtr&, const std::string& host) -> base::Result<HostAdmission> {
                        const std::size_t dot = host.find('.');
                        return HostAdmission{"*" + host.substr(dot)};  // a.r2.example.test: *.r2.example.test
                      },
                      [minutes, start] { return start.Add(minutes->load() * base::kMinute); });
  constexpr int routes = kWildcardOrdersPerNode / kWildcardOrdersPerRoute + 1;
  constexpr int last = routes - 1;  // ordered once; the node refused its other names
  static_assert(kWildcardOrdersPerNode - last * kWildcardOrdersPerRoute == 1, "the last route orders once");
  int asked = 0;
  auto ask = [&](int route) {
    const std::string host = "n" + std::to_string(asked++) + ".r" + std::to_string(route) + ".example.test";
    auto got = Get(m, host);
    EXPECT_TRUE(got.has_value()) << host << ": " << (got ? "" : got.error().Message());
    if (!got) return false;
    EXPECT_EQ(got->Fallback, !std::filesystem::exists(cacheDir_ / host)) << host;
    return !got->Fallback;
  };
  int ordered = 0;
  for (int r = 0; r < routes; ++r) {
    for (int i = 0; i < kWildcardOrdersPerRoute; ++i) ordered += ask(r) ? 1 : 0;
  }
  EXPECT_EQ(ordered, kWildcardOrdersPerNode);
  EXPECT_EQ(m->Orders(), kWildcardOrdersPerNode);

  // One more node token: a spent route is refused and leaves it; the last route, unspent, takes it.
  minutes->store(static_cast<int>(kWildcardOrderRefillPerNode / base::kMinute));
  EXPECT_FALSE(ask(0)) << "route 0's own budget is spent";
  EXPECT_TRUE(ask(last)) << "the node token was kept, and the node's refusals left the route's budget";
  EXPECT_FALSE(ask(last)) << "the node's budget is spent again";
  minutes->store(2 * static_cast<int>(kWildcardOrderRefillPerNode / base::kMinute));
  EXPECT_TRUE(ask(last)) << "the route's third order";
  EXPECT_EQ(m->Orders(), kWildcardOrdersPerNode + 2);
  const auto lines = Lines("acme_order_budget_exhausted");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line["reason"], "order_budget");
}

// Once the cache holds kMaxCachedHosts certificates no wildcard name is ordered (the fallback instead); a
// known host still is.
TEST_F(ManagerTest, FullCacheRefusesWildcardNamesOnly) {
  StartCA();
  std::filesystem::create_directories(cacheDir_);
  for (std::size_t i = 0; i < kMaxCachedHosts; ++i) {
    std::ofstream(cacheDir_ / ("f" + std::to_string(i) + ".fill.example.test")) << "x";
  }
  auto m = NewManager(std::nullopt, WildcardPolicy());
  auto wild = Get(m, "one.w.example.test");
  ASSERT_TRUE(wild.has_value()) << wild.error().Message();
  EXPECT_TRUE(wild->Fallback);
  EXPECT_EQ(m->Orders(), 0);
  auto budget = Lines("acme_order_budget_exhausted");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0]["reason"], "cache_full");
  auto known = Get(m, "known.example.test");
  ASSERT_TRUE(known.has_value()) << known.error().Message();
  EXPECT_FALSE(known->Fallback);
  EXPECT_EQ(m->Orders(), 1);
}

// A certificate whose cache write fails is served from memory, and the failure is logged with the host and
// its cause (the next start would order again).
TEST_F(ManagerTest, CacheWriteFailureIsLoggedAndTheCertificateServed) {
  StartCA();
  // A directory where the host's file would go: the account key is written, the certificate cannot be.
  std::filesystem::create_directories(cacheDir_ / "ro.example.test");
  auto m = NewManager();
  auto got = Get(m, "ro.example.test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Fallback);
  auto errors = Lines("acme_cache_write_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "error");
  EXPECT_EQ(errors[0]["host"], "ro.example.test");
  EXPECT_NE(errors[0]["error"].get<std::string>().find("write cache"), std::string::npos) << errors[0];
  auto again = Get(m, "ro.example.test");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Serial(*again), Serial(*got));
  EXPECT_EQ(m->Orders(), 1);
}

TEST(RenewalDue, MinOfThirtyDaysAndAThird) {
  auto nb = base::Time::FromCivil(2026, 1, 1);
  EXPECT_EQ(Manager::RenewalDue(nb, nb.Add(90 * 24 * base::kHour)), nb.Add(60 * 24 * base::kHour));
  EXPECT_EQ(Manager::RenewalDue(nb, nb.Add(6 * 24 * base::kHour)), nb.Add(4 * 24 * base::kHour));
  EXPECT_EQ(Manager::RenewalDue(nb, nb.Add(365 * 24 * base::kHour)), nb.Add(335 * 24 * base::kHour));
}

}  // namespace
}  // namespace kavren::acme
