/*
 * Tests the heartbeat from both ends: the bodies the client's heartbeat forms send, and what
 * HeartbeatTask does with the answers. Certificates are made on the fly with OpenSSL, so their
 * remaining life can sit just beside the renewal threshold. A task test sets up record_, scripts
 * the fake coordinator, and calls tick for a single beat without waiting a period. It then
 * compares record_, which the task changes in place, with the saved file, the enrollments handed
 * on and the log. The fake process and the two CAs are shared by a suite, and the trust health
 * report is process-wide, so SetUp clears what could leak between tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/captured_logger.h"
#include "agent/client.h"
#include "agent/heartbeat.h"
#include "agent/hostfp.h"
#include "agent/identity.h"
#include "agent/node_stats.h"
#include "buildinfo/buildinfo.h"
#include "support/fake_coordinator_process.h"
#include "support/temp_dir.h"

namespace kavren::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::CapturedLogger;
using testing::FakeCoordinatorProcess;
using testing::RunAwait;
using testing::TempDir;

constexpr const char* kHeartbeat = "/v1/heartbeat";
constexpr const char* kRotate = "/v1/auth/node-token/rotate";
// The task fixture stores this text as both public and private key, so its tests do not depend on
// the two halves matching.
constexpr const char* kPubKey = "cHViLWtleS1ieXRlcy0wMTIzNDU2Nzg5YWJjZGVmZ2g=";

// A file that cannot be opened gives an empty string; a missing fixture therefore shows up as a
// parse error in expectSameDocument.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- certificates made with OpenSSL ----

struct Pair {
  // Both are PEM text, and the private key has no passphrase.
  std::string cert, key;
};

// The pointer leads into the BIO's own buffer, so the text is copied here and the caller may free
// the BIO afterwards.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// X509_add_ext stores a copy, so the extension is freed here; -1 appends it at the end. A failed
// ASSERT_NE returns only from this helper, and makeCert carries on.
void addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 certificate valid from `from` (default an hour ago) for validFor after now; self-signed CA without
// issuer, else signed by it.
Pair makeCert(const std::string& cn, std::chrono::seconds validFor, const Pair* issuer = nullptr,
              std::chrono::seconds from = std::chrono::seconds(-3600)) {
  // Static, so each certificate in the process has its own serial number, even two with the same
  // name and issuer.
  static long serial = 1;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from.count()));
  // An offset in seconds from now, which may be negative: -300 gives a certificate that began an
  // hour ago and ended five minutes ago.
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(validFor.count()));
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Self-signed by default: the issuer is the certificate itself. These are then aliases, so they
  // are freed below only when an issuer was read from PEM; otherwise x and key would be freed
  // twice.
  X509* issuerCert = x;
  EVP_PKEY* issuerKey = key;
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->cert.data(), static_cast<int>(issuer->cert.size()));
    BIO* kb = BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size()));
    issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    issuerKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
  }
  // A verifier finds the issuer by this name, so it must equal the subject of the signing
  // certificate.
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  X509V3_CTX ctx;
  // Gives the extension code the subject and issuer certificates from which it derives the key
  // identifiers. The public key has to be set on x by now.
  X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
  addExt(x, &ctx, NID_subject_key_identifier, "hash");
  // The authority key id is taken from the issuer's subject key id. For a self-signed certificate
  // that is the extension just added to x, so the order of these two calls matters.
  addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!issuer) addExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  // Comes after all fields and extensions, because the signature covers them.
  X509_sign(x, issuerKey, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  Pair p;
  p.cert = bioText(out);
  BIO_free(out);
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  p.key = bioText(out);
  BIO_free(out);
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

using std::chrono::hours;
using std::chrono::minutes;

// ---- the renewal threshold ----

TEST(CertNeedsRenewal, ThresholdAndUnreadableCertificates) {
  // The threshold is six hours. One minute on either side leaves enough room that the time the
  // test itself takes does not tip a case over.
  const Pair ca = makeCert("ca", hours(24 * 365));
  const Pair lessThanSix = makeCert("leaf", hours(5) + minutes(59), &ca);
  const Pair moreThanSix = makeCert("leaf", hours(6) + minutes(1), &ca);
  const Pair expired = makeCert("leaf", -minutes(5), &ca);
  // Whatever cannot be read as a certificate counts as due for renewal. Only the first PEM block
  // is considered: the certificate with 6h01m left gives false alone, but true when its key stands
  // in front of it.
  struct Case {
    const char* name;
    std::string pem;
    bool renew;
  } cases[] = {
      {"5h59m left", lessThanSix.cert, true},
      {"6h01m left", moreThanSix.cert, false},
      {"expired", expired.cert, true},
      {"empty", "", true},
      {"no PEM block", "not a certificate", true},
      {"first block is the key", moreThanSix.key + moreThanSix.cert, true},
      {"block that is not X.509", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certNeedsRenewalFromPEM(c.pem, base::Time::Now()), c.renew) << c.name;
  }
}

// ---- the heartbeat forms ----

types::NodeStats fixedStats() {
  // Fixed values in place of measured ones, so that the body can be compared byte for byte with a
  // stored fixture. They mix whole and fractional numbers, and times with and without a fraction.
  types::NodeStats s;
  s.CPUUsage = 12.5;
  s.MemoryUsage = 40.25;
  s.DiskUsage = 3;
  s.NetworkRXBytes = 1048576;
  s.NetworkTXBytes = 4096;
  types::NodeNetworkStats eth;
  eth.Name = "eth0";
  eth.OperState = "up";
  eth.IsUp = true;
  eth.RXBytes = 1048576;
  eth.TXBytes = 4096;
  eth.RXErrors = 2;
  s.Network.push_back(eth);
  s.UptimeSeconds = 86400;
  s.ProcessStartedAt = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 500'000'000);
  s.PackageVersion = "1.2-3";
  s.PackageManager = "deb";
  s.CollectedAt = base::Time::FromCivil(2026, 1, 2, 3, 5, 0);
  return s;
}

// The fixture with the host-dependent values of this machine filled in.
std::string golden(const std::string& name) {
  // The source directory comes from the build, so the test does not depend on where it is started.
  std::string text = readFile(std::string(KAVREN_TEST_SOURCE_DIR) + "/tests/agent/fixtures/" + name);
  while (!text.empty() && (text.back() == '\n')) text.pop_back();
  // Replaces each occurrence and searches from the start every time, so a value must not contain
  // its own key or the loop would never end.
  auto fill = [&](const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  };
  fill("${ENV}", HostEnvKind());
  fill("${VERSION}", buildinfo::Version);
  fill("${FINGERPRINT}", CurrentEnrollmentHostFingerprint());
  return text;
}

// Key by key, in order, so a failure names the first key that differs.
void expectSameDocument(const std::string& got, const std::string& want) {
  // ordered_json keeps the keys in the order of the text. Plain json sorts them, and a changed
  // order would go unnoticed.
  const auto g = nlohmann::ordered_json::parse(got);
  const auto w = nlohmann::ordered_json::parse(want);
  std::vector<std::string> gotKeys, wantKeys;
  for (auto it = g.begin(); it != g.end(); ++it) gotKeys.push_back(it.key());
  for (auto it = w.begin(); it != w.end(); ++it) wantKeys.push_back(it.key());
  EXPECT_EQ(gotKeys, wantKeys);
  for (auto it = w.begin(); it != w.end(); ++it) {
    // A missing key has already been reported by the list comparison above, and reading an absent
    // key from a const document is undefined, so it is skipped here.
    if (g.contains(it.key())) { EXPECT_EQ(g[it.key()].dump(), it.value().dump()) << "key " << it.key(); }
  }
  EXPECT_EQ(got, want) << "bytes differ (escaping or number text)";
}

class HeartbeatForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeCoordinatorProcess(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->Reset();
    // The report is process-wide and the client adds it to a body by itself, so one left over from
    // another test would change what is sent.
    SetCurrentTrustHealthReport(nullptr);
    // A new client for each test starts with its breaker at zero failures and no stored
    // auto-update record.
    auto c = NewClient(fake_->URL(), "tok-forms");
    ASSERT_TRUE(c);
    client_ = *c;
  }
  void TearDown() override { SetCurrentTrustHealthReport(nullptr); }
  // The most recent beat's body, or a null value when none was sent.
  json lastBody() {
    auto reqs = fake_->Requests(kHeartbeat);
    if (reqs.empty()) return json();
    return json::parse(reqs.back()["body"].get<std::string>());
  }
  static FakeCoordinatorProcess* fake_;
  std::shared_ptr<Client> client_;
};
FakeCoordinatorProcess* HeartbeatForms::fake_ = nullptr;

// Kind, renewal and command results can each be on or off, which makes 2 x 2 x 2 = 8 forms. The
// table has one row for each combination and the loop checks that exactly the chosen keys appear.
TEST_F(HeartbeatForms, EachFormSetsKindRenewalAndCommandResults) {
  using Call = std::function<asio::awaitable<base::Result<HeartbeatResponse>>(Client&)>;
  const auto ctx = base::Context::Background();
  const std::string id = "node-forms";
  // The padding must be gone from the body, where the kind is expected as "platform".
  const std::string kind = "  platform ";
  Client::CommandResults results{{"cmd-1", "collect_logs", "ok", "", base::Time()}};
  struct Case {
    const char* name;
    // The calls hold references to the locals above. That works because RunAwait finishes each
    // coroutine before the loop goes on.
    Call call;
    bool kind, renew, results;
  } cases[] = {
      {"Heartbeat", [&](Client& c) { return c.Heartbeat(ctx, id, {}, kPubKey, fixedStats(), std::nullopt); },
       false, false, false},
      {"WithCommandResults",
       [&](Client& c) { return c.HeartbeatWithCommandResults(ctx, id, {}, kPubKey, fixedStats(), std::nullopt, results); },
       false, false, true},
      {"WithKind", [&](Client& c) { return c.HeartbeatWithKind(ctx, kind, id, {}, kPubKey, fixedStats(), std::nullopt); },
       true, false, false},
      {"WithKindAndCommandResults",
       [&](Client& c) {
         return c.HeartbeatWithKindAndCommandResults(ctx, kind, id, {}, kPubKey, fixedStats(), std::nullopt, results);
       },
       true, false, true},
      {"WithRenewal", [&](Client& c) { return c.HeartbeatWithRenewal(ctx, id, {}, kPubKey, fixedStats(), std::nullopt); },
       false, true, false},
      {"WithRenewalAndCommandResults",
       [&](Client& c) {
         return c.HeartbeatWithRenewalAndCommandResults(ctx, id, {}, kPubKey, fixedStats(), std::nullopt, results);
       },
       false, true, true},
      {"WithRenewalAndKind",
       [&](Client& c) { return c.HeartbeatWithRenewalAndKind(ctx, kind, id, {}, kPubKey, fixedStats(), std::nullopt); },
       true, true, false},
      {"WithRenewalAndKindAndCommandResults",
       [&](Client& c) {
         return c.HeartbeatWithRenewalAndKindAndCommandResults(ctx, kind, id, {}, kPubKey, fixedStats(), std::nullopt,
                                                               results);
       },
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunAwait(c.call(*client_));
    ASSERT_TRUE(r) << r.error().Message();
    json body = lastBody();
    EXPECT_EQ(body["id"], id);
    // An empty endpoint list is sent as an explicit null, neither as [] nor by leaving the key
    // out.
    EXPECT_TRUE(body.contains("endpoints") && body["endpoints"].is_null());
    EXPECT_EQ(body["os"], "linux");
    EXPECT_EQ(body.contains("kind"), c.kind);
    if (c.kind) { EXPECT_EQ(body["kind"], "platform"); }
    // An option that is off leaves its key out altogether; it is not sent as false.
    EXPECT_EQ(body.contains("renew_cert"), c.renew);
    if (c.renew) { EXPECT_EQ(body["renew_cert"], true); }
    EXPECT_EQ(body.contains("command_results"), c.results);
    EXPECT_FALSE(body.contains("inventory"));
    EXPECT_FALSE(body.contains("trust_health")) << "no report published";
  }
  auto reqs = fake_->Requests(kHeartbeat);
  ASSERT_EQ(reqs.size(), 8u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-forms");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
}

TEST_F(HeartbeatForms, GoldenBodies) {
  types::TrustHealthReport report;
  report.CertIssuerID = "aki:00ff";
  report.BundleCAIDs = {"0a", "0b"};
  report.CertNotAfterUnix = 1767326400;
  // No argument carries the report: publishing it here is what puts it into the next body.
  SetCurrentTrustHealthReport(std::make_shared<const types::TrustHealthReport>(report));
  auto plain = RunAwait(client_->HeartbeatWithKind(base::Context::Background(), "platform", "node-golden", {}, kPubKey,
                                                   fixedStats(), std::nullopt));
  ASSERT_TRUE(plain) << plain.error().Message();
  expectSameDocument(fake_->Requests(kHeartbeat).back()["body"], golden("heartbeat_ingress.json"));

  SetCurrentTrustHealthReport(nullptr);
  // The second body takes the other branches: no statistics and no report, but an inventory, a
  // renewal request, command results and endpoints of both address families.
  NodeInventory inv;
  inv.CollectedAt = base::Time::FromCivil(2026, 1, 2, 3, 5, 0);
  inv.Host = {"edge-1", "linux", "12", "6.1.0", "arm", "debian"};
  inv.CPU = {"Cortex-A7", "ARM", 4, 4, 1200.5, 512};
  inv.Memory.TotalBytes = 1073741824;
  inv.Storage = {"/", "ssd", "ext4", 100, 40, 60};
  NodeInventoryNetworkNIC nic;
  nic.Name = "eth0";
  nic.MACAddress = "02:00:00:00:00:01";
  nic.IPAddresses = {"192.0.2.1/24"};
  nic.MTU = 1500;
  nic.SpeedMbps = 1000;
  nic.IsUp = true;
  nic.IsPhysical = true;
  inv.Network.push_back(nic);
  // The angle brackets show in the byte comparison how the writer escapes such characters.
  Client::CommandResults results{{"cmd-1", "collect_logs", "failed", "no <space>", base::Time()}};
  auto full = RunAwait(client_->HeartbeatWithRenewalAndKindAndCommandResults(
      base::Context::Background(), " peer ", "node-golden", {"198.51.100.7:41641", "[2001:db8::7]:41641"}, kPubKey,
      std::nullopt, inv, results));
  ASSERT_TRUE(full) << full.error().Message();
  expectSameDocument(fake_->Requests(kHeartbeat).back()["body"], golden("heartbeat_renewal_full.json"));
}

TEST_F(HeartbeatForms, EmptyIDSendsNothingAndAnswersAreStrict) {
  auto r = RunAwait(client_->Heartbeat(base::Context::Background(), "", {}, kPubKey, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "node id is empty");
  EXPECT_TRUE(fake_->Requests(kHeartbeat).empty());
  // The call is refused before anything is sent, so it says nothing about the coordinator and must
  // not count as a failure in the breaker.
  EXPECT_EQ(client_->Breaker().Failures(), 0);

  // The auto-update record of a successful answer is kept; an answer without one clears it.
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"body", {{"auto_update", {{"enabled", true}, {"strategy", "canary"}}}}}});
  ASSERT_TRUE(RunAwait(client_->Heartbeat(base::Context::Background(), "n", {}, kPubKey, std::nullopt, std::nullopt)));
  ASSERT_NE(client_->GetAutoUpdateConfig(), nullptr);
  EXPECT_EQ(client_->GetAutoUpdateConfig()->Strategy, "canary");
  // The scripted answer was good for one request, so this beat gets the fake's standard answer,
  // which has no auto-update record.
  ASSERT_TRUE(RunAwait(client_->Heartbeat(base::Context::Background(), "n", {}, kPubKey, std::nullopt, std::nullopt)));
  EXPECT_EQ(client_->GetAutoUpdateConfig(), nullptr);

  // An answer record of the wrong type fails the heartbeat and counts against the breaker.
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"body", {{"remote_ssh", {{"port", "22"}}}}}});
  auto bad = RunAwait(client_->Heartbeat(base::Context::Background(), "n", {}, kPubKey, std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  // The error names the offending field, so the log of a failed beat shows which part of the
  // answer was wrong.
  EXPECT_NE(bad.error().Message().find("port"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(client_->Breaker().Failures(), 1);

  // A token-expired answer is the sentinel, through the breaker.
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", " 1 "}}}});
  auto expired = RunAwait(client_->Heartbeat(base::Context::Background(), "n", {}, kPubKey, std::nullopt, std::nullopt));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrNodeTokenExpired));
}

// ---- the task ----

class HeartbeatTaskTest : public ::testing::Test {
 protected:
  // The CAs are made once and only read afterwards. ca_ stands for the mesh's own CA, which SetUp
  // puts into the record; otherCA_ is unrelated to it.
  static void SetUpTestSuite() {
    fake_ = new FakeCoordinatorProcess();
    ca_ = new Pair(makeCert("mesh-ca", hours(24 * 365)));
    otherCA_ = new Pair(makeCert("other-ca", hours(24 * 365)));
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete ca_;
    delete otherCA_;
  }
  void SetUp() override {
    fake_->Reset();
    SetCurrentTrustHealthReport(nullptr);
    record_.ID = "node-hb";
    record_.Name = "edge";
    record_.MeshIP = "100.64.0.5";
    record_.E2EPublicKey = kPubKey;
    record_.E2EPrivateKey = kPubKey;
    record_.Token = "tok-old";
    record_.MeshCACert = ca_->cert;
    cfg_.IdentityPath = dir_.File("kavren/identity.json");
    cfg_.NodeKind = "platform";
  }
  void TearDown() override { SetCurrentTrustHealthReport(nullptr); }

  // Gives the record a new certificate and key with the given time left. Less than six hours puts
  // the next tick into renewal mode. The stored CA bundle is left alone, so an issuer other than
  // ca_ is not covered by it.
  void withCert(std::chrono::seconds left, const Pair& issuer) {
    Pair leaf = makeCert("node-hb", left, &issuer);
    record_.MeshCert = leaf.cert;
    record_.MeshKey = leaf.key;
  }

  // Set record_, period_ and saveRetryFirst_ before calling this, because the client and hooks are
  // built from their present values. The task works on record_ itself, not on a copy, so a test
  // sees its changes there. Each call also replaces client_, which means a breaker without
  // failures.
  std::unique_ptr<HeartbeatTask> task() {
    ClientOptions opts;
    // The breaker reads its time from a member, so a test can let its timeout pass by adding to
    // breakerNow_ instead of waiting.
    opts.BreakerClock = [this] { return breakerNow_; };
    auto c = NewClientWithOptions(fake_->URL(), record_.Token, opts);
    // ASSERT_TRUE would not compile here, since it returns without a value.
    EXPECT_TRUE(c);
    client_ = *c;
    HeartbeatHooks hooks;
    hooks.CollectStats = [] { return fixedStats(); };
    hooks.SSHPinPath = dir_.File("no-pin");
    hooks.Period = period_;
    hooks.SaveRetryFirst = saveRetryFirst_;
    return std::make_unique<HeartbeatTask>(cfg_, client_, record_.ID, record_.E2EPublicKey, record_,
                                           [this](const Enrollment& e) { handed_.push_back(e); }, &log_.logger,
                                           hooks);
  }
  // Does one round of the task's work at once, without the wait that Run puts before each beat.
  void tick(HeartbeatTask& t) { RunAwait(t.Tick(base::Context::Background())); }

  std::vector<json> beats() {
    std::vector<json> out;
    for (const auto& r : fake_->Requests(kHeartbeat)) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // Empty both when there is no file and when it cannot be read.
  std::optional<Enrollment> saved() {
    auto loaded = LoadEnrollment(cfg_.IdentityPath);
    if (!loaded || !loaded->Found) return std::nullopt;
    return loaded->Record;
  }
  // Counts since the start of the test. Loops over several cases therefore take the count first
  // and expect it to grow by one.
  std::size_t count(const std::string& msg) { return log_.Lines(msg).size(); }

  static FakeCoordinatorProcess* fake_;
  static Pair* ca_;
  static Pair* otherCA_;
  TempDir dir_;
  CapturedLogger log_;
  config::Config cfg_;
  Enrollment record_;
  std::vector<Enrollment> handed_;
  std::shared_ptr<Client> client_;
  base::Duration period_ = kHeartbeatPeriod;
  base::Duration saveRetryFirst_ = kIdentitySaveRetryFirst;
  CircuitBreaker::Clock::time_point breakerNow_ = CircuitBreaker::Clock::now();
};
FakeCoordinatorProcess* HeartbeatTaskTest::fake_ = nullptr;
Pair* HeartbeatTaskTest::ca_ = nullptr;
Pair* HeartbeatTaskTest::otherCA_ = nullptr;

TEST_F(HeartbeatTaskTest, TokenExpiryRotatesOnceAndTheNextBeatCarriesTheNewToken) {
  // With 48 hours left the certificate needs no renewal, so the rotation is the only thing that
  // happens in this tick.
  withCert(hours(48), *ca_);
  // Only the first beat is answered as expired; the next gets the fake's standard answer.
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  fake_->SetAnswer({{"path", kRotate}, {"body", {{"token", "tok-new"}, {"expires_at", "2030-01-01T00:00:00Z"}}}});
  auto t = task();
  tick(*t);
  ASSERT_EQ(beats().size(), 1u) << "the failed beat is not repeated in its tick";
  EXPECT_EQ(count("node_token_auto_rotated"), 1u);
  EXPECT_EQ(log_.Lines("node_token_auto_rotated")[0]["trigger"], "heartbeat_401_X-Node-Token-Expired");
  EXPECT_EQ(count("heartbeat_error"), 0u);
  EXPECT_EQ(record_.Token, "tok-new");
  EXPECT_TRUE(record_.TokenExpiresAt.IsZero()) << "the rotation's expiry is not stored";
  EXPECT_EQ(client_->Token, "tok-new");
  // An expired token shows that the coordinator is up, so it must not count as a failure of the
  // connection.
  EXPECT_EQ(client_->Breaker().State(), "closed");
  EXPECT_EQ(client_->Breaker().Failures(), 0);
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].Token, "tok-new");
  auto file = saved();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Token, "tok-new");
  struct stat st{};
  ASSERT_EQ(::stat(cfg_.IdentityPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fake_->Requests(kRotate)[0]["body"], R"({"node_id":"node-hb"})");

  // The second tick shows where the new token takes effect: the recorded beats carry the old
  // bearer first, then the new one.
  tick(*t);
  auto reqs = fake_->Requests(kHeartbeat);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-old");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer tok-new");
}

TEST_F(HeartbeatTaskTest, TokenExpiryAfterAnOutageStillRotates) {
  withCert(hours(48), *ca_);
  fake_->SetAnswer({{"path", kHeartbeat}, {"status", 503}, {"body", "down"}});
  auto t = task();
  // A plain 503 does count, so this many ticks in a row open the breaker.
  for (int i = 0; i < kBreakerFailureThreshold; ++i) tick(*t);
  ASSERT_EQ(client_->Breaker().State(), "open");

  // The coordinator is back but the token expired meanwhile: the half-open probe meets a 401.
  breakerNow_ += kBreakerTimeout + base::kSecond;
  fake_->SetAnswer({{"path", kHeartbeat}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  fake_->SetAnswer({{"path", kRotate}, {"body", {{"token", "tok-new"}}}});
  tick(*t);
  // The probe beat and the rotation happen in the same tick. If the 401 counted as a failed probe,
  // the breaker would open again and block the rotation that is needed to recover.
  ASSERT_EQ(fake_->Requests(kRotate).size(), 1u) << "the rotation is not refused by the breaker";
  EXPECT_EQ(client_->Token, "tok-new");
  EXPECT_EQ(count("node_token_rotate_failed"), 0u);

  // Token-expired answers alone never open the breaker, so a failing rotation is retried every tick.
  fake_->Reset();
  fake_->SetAnswer({{"path", kHeartbeat}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  fake_->SetAnswer({{"path", kRotate}, {"status", 500}, {"body", "boom"}});
  // Twice the threshold: if these answers counted as failures, the breaker would open halfway and
  // the later ticks would send neither a beat nor a rotation.
  for (int i = 0; i < 2 * kBreakerFailureThreshold; ++i) tick(*t);
  EXPECT_EQ(fake_->Requests(kRotate).size(), static_cast<std::size_t>(2 * kBreakerFailureThreshold));
}

TEST_F(HeartbeatTaskTest, FailedRotationsKeepTheIdentity) {
  // A rotation that succeeds with an empty token is as useless as a refused one: in both cases the
  // old token stays in the record and the client, nothing is handed on, and no file is written.
  struct Case {
    const char* name;
    json rotateAnswer;
    const char* event;
  } cases[] = {
      {"rotation refused", {{"path", kRotate}, {"status", 500}, {"body", "boom"}}, "node_token_rotate_failed"},
      {"empty token", {{"path", kRotate}, {"body", {{"token", ""}}}}, "node_token_rotate_empty_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->SetAnswer({{"path", kHeartbeat}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
    fake_->SetAnswer(c.rotateAnswer);
    auto t = task();
    const std::size_t before = count(c.event);
    tick(*t);
    EXPECT_EQ(count(c.event), before + 1);
    EXPECT_EQ(record_.Token, "tok-old");
    EXPECT_EQ(client_->Token, "tok-old");
    EXPECT_TRUE(handed_.empty());
    EXPECT_FALSE(saved());
  }
  // Any other failure is logged with the tick's renewal mode.
  for (bool expiring : {false, true}) {
    SCOPED_TRACE(expiring ? "expiring certificate" : "healthy certificate");
    fake_->Reset();
    // One hour is below the six-hour threshold and 48 hours is above it, which decides the
    // renewal_mode expected in the error line.
    withCert(expiring ? hours(1) : hours(48), *ca_);
    fake_->SetAnswer({{"path", kHeartbeat}, {"status", 503}, {"body", "down"}});
    const std::size_t before = count("heartbeat_error");
    auto t = task();
    tick(*t);
    auto lines = log_.Lines("heartbeat_error");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back()["error"], "/v1/heartbeat: down");
    EXPECT_EQ(lines.back()["renewal_mode"], expiring);
    EXPECT_TRUE(fake_->Requests(kRotate).empty());
  }
}

TEST_F(HeartbeatTaskTest, RenewalAdoptsAMatchingPairAndMergesTheCA) {
  // One minute under the threshold, so this beat asks for a new certificate.
  withCert(hours(5) + minutes(59), *ca_);
  const Pair renewed = makeCert("node-hb", hours(24 * 30), ca_);
  // A CA unrelated to the one held. It must be added to the bundle and not replace it, since the
  // renewed pair was issued by the old one.
  const Pair nextCA = makeCert("mesh-ca-2", hours(24 * 365));
  fake_->SetAnswer({{"path", kHeartbeat},
                    {"body", {{"mesh_cert", renewed.cert}, {"mesh_key", renewed.key}, {"mesh_ca_cert", nextCA.cert}}}});
  auto t = task();
  tick(*t);
  auto sent = beats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["renew_cert"], true);
  EXPECT_EQ(sent[0]["kind"], "platform");
  EXPECT_EQ(count("ingress_cert_renewed"), 1u);
  EXPECT_EQ(record_.MeshCert, renewed.cert);
  EXPECT_EQ(record_.MeshKey, renewed.key);
  // The first 28 characters are the BEGIN line with its line break, the same in any certificate.
  // The 40 after them already contain the serial number, which is enough to tell the certificates
  // of this test apart.
  EXPECT_NE(record_.MeshCACert.find(ca_->cert.substr(28, 40)), std::string::npos) << "old CA kept";
  auto file = saved();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->MeshCert, renewed.cert);
  EXPECT_EQ(file->MeshCACert, record_.MeshCACert);
  ASSERT_FALSE(handed_.empty());
  EXPECT_EQ(handed_.back().MeshKey, renewed.key);
  // The published report describes the identity as it stood at the tick.
  ASSERT_NE(CurrentTrustHealthReport(), nullptr);
  EXPECT_FALSE(CurrentTrustHealthReport()->BundleCAIDs.empty());

  // 6h01m left: the ordinary form, and nothing to adopt.
  fake_->Reset();
  withCert(hours(6) + minutes(1), *ca_);
  handed_.clear();
  auto t2 = task();
  tick(*t2);
  sent = beats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("renew_cert"));
  EXPECT_TRUE(handed_.empty());
}

TEST_F(HeartbeatTaskTest, UnusableRenewalMaterialKeepsTheCurrentPair) {
  // Both pairs have the same name and issuer but different keys, so only a comparison of key and
  // certificate can tell that they were mixed.
  const Pair renewed = makeCert("node-hb", hours(24 * 30), ca_);
  const Pair stranger = makeCert("node-hb", hours(24 * 30), ca_);
  struct Case {
    const char* name;
    std::string cert, key;
    const char* rejected;  // the rejection line, or null when the answer simply carries no material
  } cases[] = {
      {"blank key", renewed.cert, " \n", nullptr},
      {"key of another certificate", renewed.cert, stranger.key, "ingress_cert_renewal_rejected"},
      {"certificate that does not parse", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       renewed.key, "ingress_cert_renewal_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    withCert(hours(1), *ca_);
    const Enrollment before = record_;
    fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_cert", c.cert}, {"mesh_key", c.key}}}});
    const std::size_t noMaterial = count("ingress_cert_renewal_no_material");
    // No rejection line is expected where the pointer is null, and count cannot take a null name.
    const std::size_t rejected = c.rejected ? count(c.rejected) : 0;
    auto t = task();
    tick(*t);
    // Compares the whole record, so a certificate stored without its key would be noticed too.
    EXPECT_EQ(record_, before);
    EXPECT_TRUE(handed_.empty());
    EXPECT_FALSE(saved());
    // Each row ends with this line, because the tick asked for a renewal and got nothing it could
    // use. A rejected pair adds its own line to it.
    EXPECT_EQ(count("ingress_cert_renewal_no_material"), noMaterial + 1);
    if (c.rejected) { EXPECT_EQ(count(c.rejected), rejected + 1); }
  }
}

TEST_F(HeartbeatTaskTest, UnusableCABundleInARenewalKeepsTheStoredBundle) {
  const Pair renewed = makeCert("node-hb", hours(24 * 30), ca_);
  struct Case {
    const char* name;
    std::string stored, received;
    bool errorText;  // the merge line carries the parse error
    bool installed;  // the pair verifies against what the node holds
  } cases[] = {
      {"unreadable bundle", ca_->cert, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", true, true},
      // The merge refuses the whole answer bundle, so its one readable CA vouches for nothing either.
      {"unreadable block beside the issuer", otherCA_->cert,
       ca_->cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", true, false},
      // Nothing to verify the pair against: it is refused too.
      {"no certificate, nothing stored", "", "no certificates here", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    // A file saved by the previous row would make saved() succeed for a pair that was refused.
    std::filesystem::remove(cfg_.IdentityPath);
    const std::size_t linesBefore = count("ingress_identity_ca_merge_error");
    const std::size_t renewedBefore = count("ingress_cert_renewed");
    withCert(hours(1), *ca_);
    // Must follow withCert and decides whether the renewed pair, issued by ca_, can be verified:
    // it can when ca_ is stored, but not with otherCA_ or an empty bundle.
    record_.MeshCACert = c.stored;
    fake_->SetAnswer({{"path", kHeartbeat},
                      {"body", {{"mesh_cert", renewed.cert}, {"mesh_key", renewed.key}, {"mesh_ca_cert", c.received}}}});
    auto t = task();
    tick(*t);
    // One decision, one line: the renewal never falls back to overwriting with what the tick refused.
    auto lines = log_.Lines("ingress_identity_ca_merge_error");
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back()["hint"], "leaving identity bundle unchanged; retry on a later tick");
    // A damaged block gives a parse error to report. Text with no certificate in it does not, and
    // the error field stays empty.
    EXPECT_EQ(lines.back()["error"].get<std::string>().empty(), !c.errorText);
    EXPECT_EQ(record_.MeshCACert, c.stored);
    if (!c.installed) {
      EXPECT_NE(record_.MeshCert, renewed.cert);
      EXPECT_EQ(count("ingress_cert_renewed"), renewedBefore);
      EXPECT_FALSE(saved());
      // The remaining checks are for an installed pair only.
      continue;
    }
    EXPECT_EQ(record_.MeshCert, renewed.cert) << "the pair itself is good and is installed";
    EXPECT_EQ(count("ingress_cert_renewed"), renewedBefore + 1);
    auto file = saved();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->MeshCert, renewed.cert);
    EXPECT_EQ(file->MeshCACert, c.stored);
  }
}

// Regression: a renewed pair was adopted when it merely parsed and matched its key: a node with 5h59m left
// took one that had expired the day before, another one from a CA it does not hold. Each is refused now, the
// current pair and the file stay, and an error line says why.
TEST_F(HeartbeatTaskTest, RenewalRefusesPairsPeersWouldNotAccept) {
  const Pair stranger = makeCert("stranger-ca", hours(24 * 365));
  // Validity is given relative to now. An end of -24 h with a start of -48 h is a certificate that
  // was valid for one day and ended yesterday; a start of 2 h lies in the future. The last row is
  // valid and verifies, but it has 5 h left against the current 5h59m, so taking it would shorten
  // the node's time.
  const struct Case {
    const char* name;
    Pair pair;
    const char* reason;
  } cases[] = {
      {"expired the day before", makeCert("node-hb", -hours(24), ca_, -hours(48)), "renewed certificate expired at "},
      {"not valid yet", makeCert("node-hb", hours(24 * 30), ca_, hours(2)), "renewed certificate is not valid before "},
      {"from a CA the node does not hold", makeCert("node-hb", hours(24 * 30), &stranger),
       "renewed certificate does not verify against the mesh CA bundle: unable to get local issuer certificate"},
      {"ends before the current one", makeCert("node-hb", hours(5), ca_), "not after the current one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    handed_.clear();
    // Each row starts from a new current pair close to its end, so the beat asks for a renewal and
    // the answer is really considered.
    withCert(hours(5) + minutes(59), *ca_);
    const Enrollment before = record_;
    fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_cert", c.pair.cert}, {"mesh_key", c.pair.key}}}});
    const std::size_t rejected = count("ingress_cert_renewal_rejected");
    auto t = task();
    tick(*t);
    ASSERT_EQ(beats().size(), 1u);
    EXPECT_EQ(beats()[0]["renew_cert"], true);
    EXPECT_EQ(record_, before);
    EXPECT_TRUE(handed_.empty());
    EXPECT_FALSE(saved()) << "the identity file is not touched";
    auto lines = log_.Lines("ingress_cert_renewal_rejected");
    ASSERT_EQ(lines.size(), rejected + 1);
    EXPECT_EQ(lines.back()["level"], "error");
    EXPECT_NE(lines.back()["error"].get<std::string>().find(c.reason), std::string::npos) << lines.back().dump();
    EXPECT_EQ(lines.back().dump().find("PRIVATE KEY"), std::string::npos);
  }

  // The CA that issued it may come with the answer itself: then the pair is taken, and the CA kept.
  fake_->Reset();
  withCert(hours(5) + minutes(59), *ca_);
  // The same issuer as in the refused row above. The only difference is that the answer now brings
  // that CA along, so the pair can be verified against it.
  const Pair fromNewCA = makeCert("node-hb", hours(24 * 30), &stranger);
  fake_->SetAnswer({{"path", kHeartbeat},
                    {"body",
                     {{"mesh_cert", fromNewCA.cert}, {"mesh_key", fromNewCA.key}, {"mesh_ca_cert", stranger.cert}}}});
  auto t = task();
  tick(*t);
  EXPECT_EQ(record_.MeshCert, fromNewCA.cert);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->MeshCert, fromNewCA.cert);
  EXPECT_NE(saved()->MeshCACert.find(stranger.cert.substr(28, 40)), std::string::npos);
}

TEST_F(HeartbeatTaskTest, StaleIssuerRenewsAtOnce) {
  // Issued by a CA the coordinator no longer sends: an ordinary beat, then a renewal beat in the same tick.
  withCert(hours(24 * 30), *otherCA_);
  // The node starts with only the other CA in its bundle, as if the mesh had moved to a new CA
  // while it was away.
  record_.MeshCACert = otherCA_->cert;
  // One day longer than the current certificate, since a renewed one must end later than the one
  // it replaces.
  const Pair renewed = makeCert("node-hb", hours(24 * 31), ca_);
  // Answers the ordinary beat and is then used up. The next answer waits behind it thanks to
  // "replace": false and serves the renewal beat of the same tick.
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"body", {{"mesh_ca_cert", ca_->cert}}}});
  fake_->SetAnswer({{"path", kHeartbeat},
                    {"times", 1},
                    {"replace", false},
                    {"body", {{"mesh_ca_cert", ca_->cert}, {"mesh_cert", renewed.cert}, {"mesh_key", renewed.key}}}});
  auto t = task();
  tick(*t);
  auto sent = beats();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].contains("renew_cert"));
  EXPECT_EQ(sent[1]["renew_cert"], true);
  EXPECT_EQ(count("cert_issuer_stale_detected"), 1u);
  // This is also what makes the second answer usable: its pair is verified against the CA that the
  // first one brought.
  EXPECT_EQ(count("mesh_ca_bundle_merged"), 1u) << "the new CA joined the bundle on the first answer";
  auto renewedLines = log_.Lines("ingress_cert_renewed");
  ASSERT_EQ(renewedLines.size(), 1u);
  EXPECT_EQ(renewedLines[0]["trigger"], "cert_issuer_stale");
  EXPECT_EQ(record_.MeshCert, renewed.cert);
  // Regression: the second beat of the tick went without statistics; both carry the ones just collected.
  ASSERT_TRUE(sent[0].contains("stats"));
  ASSERT_TRUE(sent[1].contains("stats")) << sent[1].dump();
  EXPECT_EQ(sent[1]["stats"], sent[0]["stats"]);

  // The stale path's own failure is logged with its trigger and never rotates the token.
  fake_->Reset();
  // The bundle holds both CAs by now, yet the certificate is still found stale: it is compared
  // with the CA the answer sends, not with the stored bundle.
  withCert(hours(24 * 30), *otherCA_);
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"body", {{"mesh_ca_cert", ca_->cert}}}});
  // Stays in force for the renewal beat, once the single ordinary answer before it is used up.
  fake_->SetAnswer(
      {{"path", kHeartbeat}, {"replace", false}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  auto t2 = task();
  tick(*t2);
  auto errors = log_.Lines("heartbeat_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["renewal_mode"], true);
  EXPECT_EQ(errors[0]["trigger"], "cert_issuer_stale");
  EXPECT_TRUE(fake_->Requests(kRotate).empty());
}

TEST_F(HeartbeatTaskTest, WithoutUsableMaterialOneRenewalBeatAsks) {
  const Pair held = makeCert("node-hb", hours(24 * 30), ca_);
  const Pair renewed = makeCert("node-hb", hours(24 * 30), ca_);
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"no certificate, no key", "", ""},
      {"no certificate", "", held.key},
      {"certificate without its key", held.cert, ""},
      {"certificate that does not parse", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", held.key},
  };
  // Each row has two ticks. The first beat asks for a renewal and gets only a CA, which leaves the
  // node without a usable pair; the second gets a pair and adopts it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    record_.MeshCert = c.cert;
    record_.MeshKey = c.key;
    // Without a readable certificate there is no issuer to compare, so the stale path, with its
    // second beat in the same tick, must not start.
    const std::size_t staleBefore = count("cert_issuer_stale_detected");
    const std::size_t noMaterialBefore = count("ingress_cert_renewal_no_material");
    fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"body", {{"mesh_ca_cert", ca_->cert}}}});
    auto t = task();
    tick(*t);
    auto sent = beats();
    ASSERT_EQ(sent.size(), 1u) << "one beat a tick, and it asks";
    EXPECT_EQ(sent[0]["renew_cert"], true);
    EXPECT_EQ(count("cert_issuer_stale_detected"), staleBefore) << "no issuer to blame";
    EXPECT_EQ(count("ingress_cert_renewal_no_material"), noMaterialBefore + 1);

    fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_cert", renewed.cert}, {"mesh_key", renewed.key}}}});
    // The same task asks again by itself, so one answer without a pair does not end the attempts.
    tick(*t);
    EXPECT_EQ(record_.MeshCert, renewed.cert);
    EXPECT_EQ(record_.MeshKey, renewed.key);
  }
}

TEST_F(HeartbeatTaskTest, CABundleMergeSavesOnlyWhatIsNew) {
  withCert(hours(24 * 30), *ca_);
  const Pair nextCA = makeCert("mesh-ca-2", hours(24 * 365));
  fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_ca_cert", nextCA.cert}}}});
  auto t = task();
  tick(*t);
  EXPECT_EQ(count("mesh_ca_bundle_merged"), 1u);
  auto file = saved();
  ASSERT_TRUE(file);
  // Memory and file must agree after a merge, or the next start would come up without the new CA.
  EXPECT_EQ(file->MeshCACert, record_.MeshCACert);
  ASSERT_EQ(handed_.size(), 1u) << "the Edge verifies peers with the new CA at once";
  EXPECT_EQ(handed_[0].MeshCACert, record_.MeshCACert);
  // The answer still carries the CA that was just merged. Without the comparison each beat would
  // rewrite the file and hand the record on again.
  tick(*t);
  EXPECT_EQ(count("mesh_ca_bundle_merged"), 1u) << "the same CA again changes nothing";
  EXPECT_EQ(handed_.size(), 1u);

  // Text without a certificate block merges to the stored bundle: no rewrite, no line.
  fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_ca_cert", "no certificates here"}}}});
  tick(*t);
  EXPECT_EQ(count("mesh_ca_bundle_merged"), 1u);
  EXPECT_EQ(count("ingress_identity_ca_merge_error"), 0u);
}

TEST_F(HeartbeatTaskTest, WithoutIdentityPathNothingIsWritten) {
  cfg_.IdentityPath.clear();
  // One hour left, so the second tick has a renewal to ask for once the first has dealt with the
  // token.
  withCert(hours(1), *ca_);
  const Pair renewed = makeCert("node-hb", hours(24 * 30), ca_);
  fake_->SetAnswer({{"path", kHeartbeat}, {"times", 1}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  fake_->SetAnswer(
      {{"path", kHeartbeat}, {"replace", false}, {"body", {{"mesh_cert", renewed.cert}, {"mesh_key", renewed.key}}}});
  fake_->SetAnswer({{"path", kRotate}, {"body", {{"token", "tok-new"}}}});
  auto t = task();
  // The first tick meets the 401 and rotates the token; the second gets the renewed pair. Each
  // hands the record on once, which makes the two entries checked below.
  tick(*t);
  tick(*t);
  EXPECT_EQ(record_.Token, "tok-new");
  EXPECT_EQ(record_.MeshCert, renewed.cert);
  ASSERT_EQ(handed_.size(), 2u);
  // With no path set there is nothing to save, and that must not be reported as a failed save.
  EXPECT_EQ(count("node_token_persist_failed"), 0u);
  EXPECT_EQ(count("ingress_identity_save_error"), 0u);

  // A new CA is kept in memory and handed over, and the line does not claim a file write.
  const Pair nextCA = makeCert("mesh-ca-2", hours(24 * 365));
  fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_ca_cert", nextCA.cert}}}});
  tick(*t);
  auto merged = log_.Lines("mesh_ca_bundle_merged");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["hint"].get<std::string>().find("identity.json"), std::string::npos);
  ASSERT_EQ(handed_.size(), 3u);
  EXPECT_EQ(handed_.back().MeshCACert, record_.MeshCACert);
  // The directory would be made by the first save, so its absence shows that none was tried at the
  // default place.
  EXPECT_EQ(std::filesystem::exists(dir_.File("kavren")), false);
}

TEST_F(HeartbeatTaskTest, AFailedBundleSaveIsWrittenAtTheNextTick) {
  withCert(hours(24 * 30), *ca_);
  const Pair nextCA = makeCert("mesh-ca-2", hours(24 * 365));
  { std::ofstream(dir_.File("kavren")) << "x"; }  // the identity's directory is a file: the save fails
  fake_->SetAnswer({{"path", kHeartbeat}, {"body", {{"mesh_ca_cert", nextCA.cert}}}});
  auto t = task();
  tick(*t);
  EXPECT_EQ(count("ingress_identity_save_error"), 1u);
  EXPECT_EQ(count("mesh_ca_bundle_merged"), 0u) << "nothing claims a write that failed";
  // Kept to show that the later save writes exactly this bundle and not a newly merged one.
  const std::string merged = record_.MeshCACert;
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].MeshCACert, merged);

  // Takes the obstacle away, so that the next save can create the directory.
  std::filesystem::remove(dir_.File("kavren"));
  tick(*t);  // the answer brings nothing new, yet the record still differs from the file
  auto file = saved();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->MeshCACert, merged);
  // The line comes with the write that worked, one tick after the CA arrived.
  EXPECT_EQ(count("mesh_ca_bundle_merged"), 1u);
  EXPECT_EQ(handed_.size(), 1u) << "nothing new for the Edge";
}

TEST_F(HeartbeatTaskTest, ASaveFailureKeepsTheChangeInMemory) {
  // The identity's directory is a file: every save fails.
  { std::ofstream(dir_.File("kavren")) << "x"; }
  fake_->SetAnswer({{"path", kHeartbeat}, {"status", 401}, {"headers", {{"X-Node-Token-Expired", "1"}}}});
  fake_->SetAnswer({{"path", kRotate}, {"body", {{"token", "tok-new"}}}});
  auto t = task();
  // The coordinator no longer accepts the old token, so the new one is used at once even though
  // the file still lacks it.
  tick(*t);
  auto lines = log_.Lines("node_token_persist_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["severity"], "in_memory_only_next_restart_loses_token");
  EXPECT_EQ(lines[0].dump().find("tok-new"), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(record_.Token, "tok-new");
  EXPECT_EQ(client_->Token, "tok-new");
  EXPECT_EQ(count("node_token_auto_rotated"), 1u);
}

// A fresh enrollment start-up could not save is written by the task, with a growing wait between tries and an
// error line at each failed one; the beats keep their period meanwhile.
TEST_F(HeartbeatTaskTest, AnUnsavedIdentityIsWrittenWithBackOff) {
  // Ten minutes, far longer than the test runs, so that what it sees comes from the save retries
  // alone.
  period_ = 600 * base::kSecond;  // no beat during the test
  // The wait doubles after each failure: 0.2 s before the first try, then 0.4 s and 0.8 s.
  saveRetryFirst_ = 200 * base::kMillisecond;
  withCert(hours(24 * 30), *ca_);
  { std::ofstream(dir_.File("kavren")) << "x"; }  // the identity's directory is a file: every save fails
  auto t = task();
  // Has to come before Run, standing in for a start-up that reported its record as unsaved.
  t->MarkIdentityUnsaved();
  asio::io_context ioc;
  auto stop = base::Context::WithCancel(base::Context::Background());
  auto done = asio::co_spawn(ioc, t->Run(stop), asio::use_future);
  // The event loop needs its own thread, because this one watches the log while the task runs.
  std::thread runner([&] { ioc.run(); });
  // Looks every 20 ms for up to 30 s and returns whether the line was seen n times, so a slow
  // machine makes the test slower but does not fail it.
  auto waitFor = [&](const std::string& msg, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(msg) < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(msg) >= n;
  };
  // The result is kept and asserted only after the join. An ASSERT that returned here would
  // destroy a running thread, which ends the process.
  const bool failedThrice = waitFor("identity_save_error", 3);
  std::filesystem::remove(dir_.File("kavren"));
  const bool savedAtLast = waitFor("identity_saved", 1);
  // Ends Run; the io_context then has no work left, ioc.run returns and the thread can be joined.
  stop->Cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  runner.join();
  ASSERT_TRUE(failedThrice);
  ASSERT_TRUE(savedAtLast);
  auto file = saved();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, record_);
  auto errors = log_.Lines("identity_save_error");
  std::vector<base::Time> at;
  for (const auto& line : errors) at.push_back(*base::ParseRFC3339(line["ts"].get<std::string>()));
  // Waits of at least 0.4 s and 0.8 s after the first tries (the first was 0.2 s after the start).
  ASSERT_GE(at.size(), 3u);
  // The nominal waits are 400 and 800 ms; 10 ms less leaves room for the resolution of timers and
  // time stamps. There is no upper bound, since a busy machine can only lengthen a wait.
  EXPECT_GE(at[1].Sub(at[0]), 390 * base::kMillisecond);
  EXPECT_GE(at[2].Sub(at[1]), 790 * base::kMillisecond);
  EXPECT_EQ(errors[0]["node_id"], "node-hb");
  EXPECT_EQ(errors[0]["identity"], cfg_.IdentityPath);
  EXPECT_TRUE(fake_->Requests(kHeartbeat).empty()) << "saving sends no beat";
}

TEST_F(HeartbeatTaskTest, RunWaitsOnePeriodAndEndsWithTheStopSignal) {
  // Short enough for two beats to arrive quickly, yet long enough for the check that none is sent
  // at the start.
  period_ = 300 * base::kMillisecond;
  withCert(hours(24 * 30), *ca_);
  auto t = task();
  asio::io_context ioc;
  auto stop = base::Context::WithCancel(base::Context::Background());
  auto done = asio::co_spawn(ioc, t->Run(stop), asio::use_future);
  std::thread runner([&] { ioc.run(); });
  EXPECT_TRUE(fake_->Requests(kHeartbeat).empty()) << "no beat at the start";
  // Two beats, not one, show that Run waits and sends again instead of ending after the first.
  fake_->WaitForRequests(kHeartbeat, 2);
  stop->Cancel();
  // The future is ready only when the coroutine has returned, so this shows that the cancel also
  // interrupts the wait between beats.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  runner.join();
}

}  // namespace
}  // namespace kavren::agent
