#include <gtest/gtest.h>

#include <filesystem>

#include "agent/client.h"
#include "support/fake_coordinator_process.h"
#include "test_certs.h"

namespace kavren::agent {
namespace {

using testing::FakeCoordinatorProcess;
using testing::RunAwait;
using testing::TempDir;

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

  auto other = NewClientWithOptions(byCA2.URL(), "t", pinned);
  ASSERT_TRUE(other);
  auto refused = RunAwait((*other)->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("Get \"" + byCA2.URL() + "/v1/peers\": ", 0), 0u);
  EXPECT_TRUE(byCA2.Requests("/v1/peers").empty()) << "nothing reaches a server the pin does not vouch for";

  // Without a CA file the client verifies against the system roots, which know neither test CA.
  auto system = NewClient(byCA1.URL(), "t");
  ASSERT_TRUE(system);
  EXPECT_FALSE(RunAwait((*system)->FetchPeers(base::Context::Background())));
  EXPECT_TRUE(byCA1.Requests("/v1/peers").size() == 1u);

  // The system roots can be named with SSL_CERT_FILE, as for the platform's other TLS tools.
  ::setenv("SSL_CERT_FILE", F("ca1.pem").c_str(), 1);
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

  std::filesystem::copy_file(F("ca1.pem"), later);
  auto pinned = createPinnedHTTPClient(later, 7 * base::kSecond);
  EXPECT_FALSE(pinned->Config().RootCAsPEM.empty());
  EXPECT_EQ(pinned->Config().MinTLSVersion, server::kTLSVersion12);
  auto again = createPinnedHTTPClient(later, 99 * base::kSecond);
  EXPECT_EQ(again, pinned);
  EXPECT_EQ(again->Config().Timeout, 7 * base::kSecond) << "the cached client keeps its own time-out";

  EXPECT_TRUE(createPinnedHTTPClient("", base::kSecond)->Config().RootCAsPEM.empty());

  FakeCoordinatorProcess byCA1(F("leaf1.pem"), F("leaf1.key"), F("ca1.pem"));
  auto client = std::make_shared<Client>(byCA1.URL(), "t", pinned);
  EXPECT_TRUE(RunAwait(client->FetchPeers(base::Context::Background())));
}

}  // namespace
}  // namespace kavren::agent
