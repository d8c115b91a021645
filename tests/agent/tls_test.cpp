/*
 * Checks which CA the agent's coordinator clients accept, by pointing them at fake coordinators
 * whose certificates come from two unrelated test CAs. A CA file reaches a client as a path in its
 * options, through a cached HTTP client, or as a CoordinatorTrust loaded once and shared. A
 * successful fetch shows that the server was accepted; the servers' request logs show that a
 * refused connection carried no request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "agent/client.h"
#include "agent/coord_calls.h"
#include "agent/coordinator_trust.h"
#include "support/fake_coordinator_process.h"
#include "test_certs.h"

namespace kavren::agent {
namespace {

using testing::FakeCoordinatorProcess;
using testing::RunAwait;
using testing::TempDir;

// The certificates are made once for the suite and shared through a static directory. Files that a
// test adds there stay for the tests after it, so each uses names of its own.
class PinnedTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::MakeTestCertificates(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string F(const std::string& name) { return dir_->File(name); }
  static TempDir* dir_;
};

TempDir* PinnedTLS::dir_ = nullptr;

TEST_F(PinnedTLS, TrustsOnlyThePinnedCA) {
  FakeCoordinatorProcess byCA1(F("leaf1.pem"), F("leaf1.key"), F("ca1.pem"));
  FakeCoordinatorProcess byCA2(F("leaf2.pem"), F("leaf2.key"), F("ca2.pem"));
  ClientOptions pinned;
  pinned.MeshCACertPath = F("ca1.pem");

  auto good = NewClientWithOptions(byCA1.URL(), "t", pinned);
  ASSERT_TRUE(good) << good.error().Message();
  auto peers = RunAwait((*good)->FetchPeers(base::Context::Background()));
  EXPECT_TRUE(peers) << peers.error().Message();

  // Building the client succeeds because the CA file itself is fine; the mismatch shows only when
  // the fetch connects.
  auto other = NewClientWithOptions(byCA2.URL(), "t", pinned);
  ASSERT_TRUE(other);
  auto refused = RunAwait((*other)->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(refused);
  // A prefix match: rfind with position 0 pins the request part of the message and leaves the TLS
  // reason after it open.
  EXPECT_EQ(refused.error().Message().rfind("Get \"" + byCA2.URL() + "/v1/peers\": ", 0), 0u);
  EXPECT_TRUE(byCA2.Requests("/v1/peers").empty()) << "nothing reaches a server the pin does not vouch for";

  // Without a CA file the client verifies against the system roots, which know neither test CA.
  auto system = NewClient(byCA1.URL(), "t");
  ASSERT_TRUE(system);
  EXPECT_FALSE(RunAwait((*system)->FetchPeers(base::Context::Background())));
  // The one request is that of the first, pinned client; the attempt just refused added none.
  EXPECT_TRUE(byCA1.Requests("/v1/peers").size() == 1u);

  // The system roots can be named with SSL_CERT_FILE, as for the platform's other TLS tools.
  ::setenv("SSL_CERT_FILE", F("ca1.pem").c_str(), 1);
  // The same client object is used again, so the variable takes effect although it was set after
  // the client was built.
  auto viaEnv = RunAwait((*system)->FetchPeers(base::Context::Background()));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(viaEnv) << viaEnv.error().Message();
}

TEST_F(PinnedTLS, PinnedClientCache) {
  const std::string later = dir_->File("later-ca.pem");
  auto first = createPinnedHTTPClient(later, 7 * base::kSecond);
  EXPECT_TRUE(first->Config().RootCAsPEM.empty()) << "missing file: system roots, no error";
  EXPECT_EQ(first->Config().Timeout, 7 * base::kSecond);
  EXPECT_NE(createPinnedHTTPClient(later, 7 * base::kSecond), first) << "a missing file is not remembered";

  // The path that was missing a moment ago now holds a CA, and the next call must pick it up.
  std::filesystem::copy_file(F("ca1.pem"), later);
  auto pinned = createPinnedHTTPClient(later, 7 * base::kSecond);
  EXPECT_FALSE(pinned->Config().RootCAsPEM.empty());
  EXPECT_EQ(pinned->Config().MinTLSVersion, server::kTLSVersion12);
  // The cache goes by path, not by time-out: asking for 99 seconds returns the client made with 7,
  // so the first successful caller for a path decides.
  auto again = createPinnedHTTPClient(later, 99 * base::kSecond);
  EXPECT_EQ(again, pinned);
  EXPECT_EQ(again->Config().Timeout, 7 * base::kSecond) << "the cached client keeps its own time-out";

  EXPECT_TRUE(createPinnedHTTPClient("", base::kSecond)->Config().RootCAsPEM.empty());

  FakeCoordinatorProcess byCA1(F("leaf1.pem"), F("leaf1.key"), F("ca1.pem"));
  // This constructor takes a ready HTTP client, which shows that the cached one really connects to
  // a server issued by ca1.
  auto client = std::make_shared<Client>(byCA1.URL(), "t", pinned);
  EXPECT_TRUE(RunAwait(client->FetchPeers(base::Context::Background())));
}

// Regression: with a CA pin set, only enrollment, the peer fetch, the relay lookup and the firewall sync
// trusted it; every other coordinator client verified against the system roots and failed. One trust, loaded
// once, now serves every kind of client alike.
TEST_F(PinnedTLS, OneTrustServesEveryKindOfClient) {
  FakeCoordinatorProcess byCA1(F("leaf1.pem"), F("leaf1.key"), F("ca1.pem"));
  FakeCoordinatorProcess byCA2(F("leaf2.pem"), F("leaf2.key"), F("ca2.pem"));
  auto trust = CoordinatorTrust::Load(F("ca1.pem"));
  ASSERT_TRUE(trust) << trust.error().Message();
  EXPECT_EQ((*trust)->CAPath(), F("ca1.pem"));
  const auto cfg = (*trust)->ClientConfig(3 * base::kSecond);
  EXPECT_EQ(cfg.Timeout, 3 * base::kSecond);
  EXPECT_EQ(cfg.MinTLSVersion, server::kTLSVersion12);
  // A pinned configuration ignores the proxy settings of the environment; the unpinned one at the
  // end of this test honours them.
  EXPECT_FALSE(cfg.UseEnvironmentProxy);

  ClientOptions options;
  options.Trust = *trust;
  // Were this path used in place of the trust, nothing would vouch for ca1 and the fetch below
  // could not succeed.
  options.MeshCACertPath = "/nonexistent/ignored-when-a-trust-is-given.pem";
  auto client = NewClientWithOptions(byCA1.URL(), "t", options);
  ASSERT_TRUE(client) << client.error().Message();
  auto peers = RunAwait((*client)->FetchPeers(base::Context::Background()));
  EXPECT_TRUE(peers) << peers.error().Message();

  // The API-token calls of the edge and the WAF.
  CoordinatorCall get;
  get.Method = "GET";
  get.Path = "/v1/ingress/config";
  const CoordinatorCalls pinned(byCA1.URL(), "api", 3 * base::kSecond, *trust);
  auto answer = RunAwait(pinned.Do(base::Context::Background(), get));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Status, 200);
  const CoordinatorCalls wrongCA(byCA2.URL(), "api", 3 * base::kSecond, *trust);
  EXPECT_FALSE(RunAwait(wrongCA.Do(base::Context::Background(), get)));
  EXPECT_TRUE(byCA2.Requests().empty()) << "nothing reaches a server the pin does not vouch for";
  // Leaving out the trust argument means the system roots, which refuse the same server that the
  // pinned calls just reached.
  const CoordinatorCalls systemRoots(byCA1.URL(), "api", 3 * base::kSecond);
  EXPECT_FALSE(RunAwait(systemRoots.Do(base::Context::Background(), get)));

  // An empty path is not an error: it loads as a trust without a pin.
  auto none = CoordinatorTrust::Load("");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->CAPath().empty());
  EXPECT_TRUE((*none)->ClientConfig(base::kSecond).RootCAsPEM.empty());
  EXPECT_TRUE((*none)->ClientConfig(base::kSecond).UseEnvironmentProxy);
}

// Load is stricter than createPinnedHTTPClient: a path that is given but missing is an error here,
// not a fall back to the system roots. The exact messages are compared, including the path where
// one is reported.
TEST_F(PinnedTLS, UnusableCAFilesAreRefused) {
  const std::string fifo = dir_->File("ca.fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // Load has to turn it down by its file type instead of waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir_->File("empty.pem");
  { std::ofstream(empty) << "no certificate here\n"; }
  const struct {
    std::string path, error;
  } cases[] = {
      {dir_->File("missing.pem"), "create certificate pinner: read CA certificate: open " + dir_->File("missing.pem") +
                                      ": no such file or directory"},
      {fifo, "create certificate pinner: read CA certificate: read " + fifo + ": not a regular file"},
      {dir_->Path(), "create certificate pinner: read CA certificate: read " + dir_->Path() + ": not a regular file"},
      {empty, "create certificate pinner: failed to parse CA certificate"},
  };
  for (const auto& c : cases) {
    auto trust = CoordinatorTrust::Load(c.path);
    ASSERT_FALSE(trust) << c.path;
    EXPECT_EQ(trust.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kavren::agent
