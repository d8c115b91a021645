/*
 * Tests certificate pinning against real files: the openssl tool creates two separate CAs with one
 * leaf each, and NewCertificatePinner loads them alone, bundled or damaged. Results are checked
 * from outside the pinner, with hashes computed by command-line tools and chains verified by
 * OpenSSL against a store filled from the pinner's own PEM. The certificates are made once for the
 * suite and shared, so the tests add files under new names and leave the shared ones unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "server/pinner.h"

namespace kavren::server {
namespace {

// The directory is static because suite set-up and tear-down are static and key generation should
// run once, not per test. Leaf N is signed by CA N, which gives every test a matching and a
// foreign leaf.
class PinnerFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array, not a string literal.
    char tmpl[] = "/tmp/kavren-pinner-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* n : {"1", "2"}) {
      const std::string ca = dir_ + "/ca" + n, leaf = dir_ + "/leaf" + n;
      // The -nodes option leaves the keys unencrypted; otherwise openssl would ask for a
      // passphrase and the run would hang or fail.
      Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pin-ca-" +
          std::string(n) + " -keyout " + ca + ".key -out " + ca + ".pem");
      Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf -keyout " + leaf +
          ".key -out " + leaf + ".csr");
      Run("openssl x509 -req -in " + leaf + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -out " +
          leaf + ".pem");
    }
    // With -trustout the same certificate is written as a "TRUSTED CERTIFICATE" block with trust
    // settings attached, the block type the pool has to leave out.
    Run("openssl x509 -in " + dir_ + "/ca1.pem -trustout -addtrust serverAuth -out " + dir_ + "/ca1-trusted.pem");
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed removal from throwing out of the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // ASSERT_EQ needs a function returning void; on failure it leaves Run alone, with the command in
  // the message.
  static void Run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Lowercase hex SHA-256 of the DER form of a PEM certificate, computed by the openssl tool.
  static std::string DERHash(const std::string& pemPath) {
    // Each call overwrites the same file, so calls must not overlap.
    const std::string out = dir_ + "/hash.txt";
    EXPECT_EQ(std::system(("openssl x509 -in " + pemPath + " -outform der 2>/dev/null | sha256sum | cut -d' ' -f1 > " + out).c_str()), 0);
    std::string h = Read(out);
    while (!h.empty() && (h.back() == '\n' || h.back() == ' ')) h.pop_back();
    return h;
  }
  // Whether a store built from the pool's PEM verifies the leaf certificate.
  static bool PoolVerifies(const CertificatePinner& p, const std::string& leafPath) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(p.CAPoolPEM().data(), static_cast<int>(p.CAPoolPEM().size())),
                                                  &BIO_free);
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference to the certificate, so the one returned by the PEM
      // reader has to be released here. The loop ends when the reader finds no further certificate
      // and returns null.
      X509_STORE_add_cert(store.get(), ca);
      X509_free(ca);
    }
    // A memory BIO points at the bytes without copying them, so the PEM text needs a variable that
    // outlives the BIO.
    std::string leafPEM = Read(leafPath);
    std::unique_ptr<BIO, decltype(&BIO_free)> lb(BIO_new_mem_buf(leafPEM.data(), static_cast<int>(leafPEM.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(lb.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    // No intermediate certificates are passed, so the leaf verifies only if the store holds its
    // direct issuer. The context is declared last and therefore freed before the store and leaf it
    // refers to.
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
    return X509_verify_cert(ctx.get()) == 1;
  }

  static std::string dir_;
};

std::string PinnerFiles::dir_;

TEST_F(PinnerFiles, AcceptsCertificatesOfItsCAAndRefusesOthers) {
  auto pinner = NewCertificatePinner(dir_ + "/ca1.pem");
  ASSERT_TRUE(pinner) << pinner.error().Message();
  EXPECT_EQ(pinner->PoolSize(), 1u);
  EXPECT_EQ(pinner->PinnedHash(), DERHash(dir_ + "/ca1.pem"));
  // SHA-256 yields 32 bytes, written as two hex digits each.
  EXPECT_EQ(pinner->PinnedHash().size(), 64u);
  EXPECT_TRUE(PoolVerifies(*pinner, dir_ + "/leaf1.pem"));
  // Both leaves have the same subject and are made the same way, so the differing issuer is what
  // decides this refusal.
  EXPECT_FALSE(PoolVerifies(*pinner, dir_ + "/leaf2.pem"));

  HTTPClientConfig cfg = pinner->CreateHTTPClient(15 * base::kSecond);
  EXPECT_EQ(cfg.Timeout, 15 * base::kSecond);
  EXPECT_EQ(cfg.RootCAsPEM, pinner->CAPoolPEM());
  EXPECT_EQ(cfg.MinTLSVersion, kTLSVersion12);
  EXPECT_FALSE(cfg.UseEnvironmentProxy);
}

TEST_F(PinnerFiles, BundleKeepsEveryCertificateAndHashesTheFirstBlock) {
  // CA 2 is placed first so that the hash check can tell "first block in the file" from "first CA
  // created". The leading text line must be skipped, not rejected.
  const std::string bundle = Write("bundle.pem", "comment line before the blocks\n" + Read(dir_ + "/ca2.pem") +
                                                     Read(dir_ + "/ca1.pem"));
  auto pinner = NewCertificatePinner(bundle);
  ASSERT_TRUE(pinner) << pinner.error().Message();
  EXPECT_EQ(pinner->PoolSize(), 2u);
  EXPECT_EQ(pinner->PinnedHash(), DERHash(dir_ + "/ca2.pem"));
  EXPECT_TRUE(PoolVerifies(*pinner, dir_ + "/leaf1.pem"));
  EXPECT_TRUE(PoolVerifies(*pinner, dir_ + "/leaf2.pem"));
}

TEST_F(PinnerFiles, TrustedCertificateBlocksAreNotPoolMembers) {
  // Such a block would pass PEM_read_bio_X509; the pool takes only plain "CERTIFICATE" blocks.
  auto only = NewCertificatePinner(dir_ + "/ca1-trusted.pem");
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().Message(), "failed to parse CA certificate");

  // Beside a plain block: the pool holds that one, the hash is of the first block whatever its type.
  const std::string mixed = Write("mixed.pem", Read(dir_ + "/ca1-trusted.pem") + Read(dir_ + "/ca2.pem"));
  auto pinner = NewCertificatePinner(mixed);
  ASSERT_TRUE(pinner) << pinner.error().Message();
  EXPECT_EQ(pinner->PoolSize(), 1u);
  // CA 1 is present only as a trusted block, so its leaf must fail although the file contains that
  // certificate.
  EXPECT_FALSE(PoolVerifies(*pinner, dir_ + "/leaf1.pem"));
  EXPECT_TRUE(PoolVerifies(*pinner, dir_ + "/leaf2.pem"));
  EXPECT_NE(pinner->PinnedHash(), DERHash(dir_ + "/ca2.pem"));
}

TEST_F(PinnerFiles, ErrorTexts) {
  // The first text fails at decoding, because "!" is outside the base64 alphabet; the second uses
  // only valid characters and has to fail when its bytes are parsed as a certificate.
  std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::string garbageDER = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "CA certificate path is required for certificate pinning"},
      {dir_ + "/missing.pem", "read CA certificate: open " + dir_ + "/missing.pem: no such file or directory"},
      {dir_, "read CA certificate: read " + dir_ + ": not a regular file"},
      {Write("empty.pem", ""), "failed to parse CA certificate"},
      {Write("text.pem", "not a certificate\n"), "failed to parse CA certificate"},
      {dir_ + "/ca1.key", "failed to parse CA certificate"},
      {Write("badb64.pem", badBase64), "failed to parse CA certificate"},
      {Write("garbage.pem", garbageDER), "failed to parse CA certificate"},
  };
  // Failures to open or read name the path, while content that yields no certificate gives one
  // common text, even for a well-formed PEM file such as the private key. ASSERT_FALSE comes first
  // because error() is meaningful only on a failed result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = NewCertificatePinner(c.path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.error);
  }
  // A broken block before a good one does not hide the good one.
  auto p = NewCertificatePinner(Write("broken-then-good.pem", badBase64 + Read(dir_ + "/ca1.pem")));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->PoolSize(), 1u);
}

}  // namespace
}  // namespace kavren::server
