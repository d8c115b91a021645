/*
 * Checks PEM bundle parsing, merging, containment and chain verification against certificates the
 * openssl tool made for this run. Expected values come from digest and date files in the same
 * fixture directory, or from the DER of a fixture parsed by itself. Ids compares results by public
 * key and DERs by whole certificate, which is what tells a CA from its re-issue under the same
 * key. The tests share only the Fixtures singleton, whose first use runs the script, so they need
 * no particular order.
 */
#include "pki/bundle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "crypto/hmac.h"
#include "fixtures.h"

namespace kavren::pki {
namespace {

using testing::Fixtures;

// Keeps the input order and drops nothing, so comparing the result also checks order and count.
// ca-a and its re-issue share a key and give the same string here.
std::vector<std::string> Ids(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(base::HexEncode(crypto::SHA256(c.PublicKeyInfoDER)));
  return out;
}

// The parser drops repeated keys, so this list cannot show a duplicate left in the text; count the
// blocks for that.
std::vector<std::string> DERs(std::string_view bundle) {
  auto certs = ParsePEMCertificates(bundle);
  // ASSERT_ macros need a void function, so a failed parse is only recorded here, and the check
  // below keeps the missing list from being read.
  EXPECT_TRUE(certs) << certs.error().Message();
  std::vector<std::string> out;
  if (certs)
    for (const auto& c : *certs) out.push_back(c.DER);
  return out;
}

std::string DER(const std::string& pemName) { return DERs(Fixtures::Get()[pemName]).at(0); }

TEST(ParsePEMCertificates, FactsMatchTheOpensslCLI) {
  const auto& f = Fixtures::Get();
  auto a = ParsePEMCertificates(f["ca-a.pem"]);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(Ids(*a), std::vector<std::string>{f["ca-a.id"]});
  EXPECT_EQ(base::HexEncode(crypto::SHA256((*a)[0].SubjectKeyID)), f["ca-a.ski.sha256"]);
  EXPECT_EQ((*a)[0].NotBefore, base::Time::FromCivil(2025, 3, 1));
  EXPECT_EQ((*a)[0].IssuerDER, (*a)[0].SubjectDER);  // self-signed

  auto b = ParsePEMCertificates(f["ca-b.pem"]);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)[0].SubjectKeyID.empty());
  EXPECT_TRUE((*b)[0].AuthorityKeyID.empty());
  // Without a subject key identifier the key falls back to the whole DER, so two such certificates
  // match only when they are identical byte for byte.
  EXPECT_EQ(certSKIKey((*b)[0]), "der:" + (*b)[0].DER);
  auto leaf = ParsePEMCertificates(f["leaf-a.pem"]);
  ASSERT_TRUE(leaf);
  // This equality links a leaf to its CA; the issuer tests in trust_test.cpp depend on it.
  EXPECT_EQ((*leaf)[0].AuthorityKeyID, (*a)[0].SubjectKeyID);
  EXPECT_EQ((*leaf)[0].NotAfter.Unix(), std::stoll(f["leaf-a.notafter"]));
}

// Other block types and surrounding text are skipped; a second certificate with a key already seen is dropped.
TEST(ParsePEMCertificates, SkipsOtherBlocksAndDuplicateKeys) {
  const auto& f = Fixtures::Get();
  const std::string bundle = "leading text\n" + f["key-a.pem"] + f["ca-a.pem"] + "between\n" + f["trusted-a.pem"] +
                             f["ca-a-reissued.pem"] + f["ca-b.pem"] + f["ca-b.pem"] + "trailing";
  auto certs = ParsePEMCertificates(bundle);
  ASSERT_TRUE(certs) << certs.error().Message();
  // ca-a, its re-issue and ca-b twice are four certificates with two keys, so two remain, in order
  // of first appearance.
  EXPECT_EQ(Ids(*certs), (std::vector<std::string>{f["ca-a.id"], f["ca-b.id"]}));
  EXPECT_EQ((*certs)[0].DER, DER("ca-a.pem"));  // the first of the two with key a

  auto empty = ParsePEMCertificates("");
  // No certificate at all is a success with an empty list, so a caller that needs one must check
  // for empty itself.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto onlyKey = ParsePEMCertificates(f["key-a.pem"]);
  ASSERT_TRUE(onlyKey);
  EXPECT_TRUE(onlyKey->empty());
}

TEST(ParsePEMCertificates, DamagedBlocksFailTheWholeBundle) {
  const auto& f = Fixtures::Get();
  const std::string notX509 = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  // The PEM framing is sound here and the certificate parser refuses the content; the cut text
  // further down already fails at the framing. In both, the readable ca-a in front is not handed
  // back.
  auto bad = ParsePEMCertificates(f["ca-a.pem"] + notX509);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse certificate: x509: ")) << bad.error().Message();

  std::string cut = f["ca-b.pem"];
  cut.resize(cut.size() / 2);  // no end line: a shortened file must not read as a shorter bundle
  auto truncated = ParsePEMCertificates(f["ca-a.pem"] + cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().Message().starts_with("parse certificate: bad PEM block: "))
      << truncated.error().Message();

  auto merged = MergePEMBundles(f["ca-a.pem"] + notX509, f["ca-b.pem"]);
  ASSERT_FALSE(merged);
  // The prefix tells which argument failed to parse, the held bundle or the added one.
  EXPECT_TRUE(merged.error().Message().starts_with("parse existing: parse certificate: "));
  merged = MergePEMBundles(f["ca-a.pem"], notX509);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().Message().starts_with("parse new: parse certificate: "));
}

TEST(MergePEMBundles, HeldCertificateWinsAndResultIsSortedByStart) {
  const auto& f = Fixtures::Get();
  // ca-a (from March) is held; its re-issue (January, same key) is not added; ca-b (February) is.
  auto merged = MergePEMBundles(f["ca-a.pem"], f["ca-a-reissued.pem"] + f["ca-b.pem"]);
  ASSERT_TRUE(merged) << merged.error().Message();
  // ca-a went in first, but a February start sorts ahead of March. Had the January re-issue
  // replaced ca-a, it would stand first here.
  EXPECT_EQ(DERs(*merged), (std::vector<std::string>{DER("ca-b.pem"), DER("ca-a.pem")}));
  auto blocks = DecodePEMBlocks(*merged);
  ASSERT_TRUE(blocks);
  // Counted on the raw blocks, because DERs would hide a second certificate with the same key.
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].Type, "CERTIFICATE");
  EXPECT_TRUE(merged->starts_with("-----BEGIN CERTIFICATE-----\n"));

  // Held the other way round, the re-issue stays and sorts first.
  auto other = MergePEMBundles(f["ca-a-reissued.pem"], f["ca-a.pem"]);
  ASSERT_TRUE(other);
  EXPECT_EQ(DERs(*other), std::vector<std::string>{DER("ca-a-reissued.pem")});

  // A bundle merged with itself: the same certificates, sorted, nothing added.
  const std::string unsorted = f["ca-a.pem"] + f["ca-b.pem"];
  auto self = MergePEMBundles(unsorted, unsorted);
  ASSERT_TRUE(self);
  EXPECT_EQ(DERs(*self), (std::vector<std::string>{DER("ca-b.pem"), DER("ca-a.pem")}));
  // Compares the text itself, so a change in order or formatting on a repeated merge fails here
  // even if the certificates stay the same.
  EXPECT_EQ(MergePEMBundles(*self, *self), *self);

  auto none = MergePEMBundles("", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// True needs at least one readable certificate in the incoming text and a held match for each one.
// Unreadable incoming text gives false, not an error.
TEST(BundleContainsAllCerts, ByKey) {
  const auto& f = Fixtures::Get();
  struct Case {
    std::string onDisk, incoming;
    bool want;
  } cases[] = {
      {f["ca-a.pem"], f["ca-a-reissued.pem"], true},  // re-issued with the same key: already held
      {f["ca-a.pem"], f["ca-a.pem"] + f["ca-b.pem"], false},
      {f["ca-a.pem"] + f["ca-b.pem"], f["ca-b.pem"], true},
      {f["ca-b.pem"], f["ca-b.pem"], true},  // no key identifier: compared by DER
      {"", f["ca-a.pem"], false},
      {f["ca-a.pem"], "", false},
      {f["ca-a.pem"], f["key-a.pem"], false},  // no certificate block
      {f["ca-a.pem"], "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(BundleContainsAllCerts(cases[i].onDisk, cases[i].incoming), cases[i].want) << "case " << i;
  }
}

TEST(VerifyCertificateChain, ChainsToAnyBundleCertificate) {
  const auto& f = Fixtures::Get();
  // Named strings, because the cases below keep string_views: a view of the temporary that f[...]
  // returns would dangle once the table is built.
  const std::string caA = f["ca-a.pem"], caB = f["ca-b.pem"];
  const base::Time now = base::Time::Now();
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(VerifyCertificateChain(f["leaf-a.pem"], {caA}, now));
  EXPECT_TRUE(VerifyCertificateChain(f["leaf-a-noaki.pem"], {caB, caA}, now)) << "matched by name, any bundle";
  // ca-b still counts although a damaged block follows it in the same bundle; ParsePEMCertificates
  // would refuse that text whole.
  EXPECT_TRUE(VerifyCertificateChain(f["leaf-b.pem"], {damaged, caB + damaged}, now))
      << "unreadable blocks add nothing";

  const struct {
    const char* name;
    std::string cert;
    std::vector<std::string_view> bundles;
    // Validity is judged at this moment, not at the clock, so expiry needs no waiting. 1 January
    // 2025 lies before ca-a's start on 1 March.
    base::Time at;
    std::string error;
  } cases[] = {
      {"another CA", f["leaf-a.pem"], {caB}, now, "unable to get local issuer certificate"},
      {"no CA at all", f["leaf-a.pem"], {"", damaged}, now, "no CA certificate to verify against"},
      {"after its end", f["leaf-a.pem"], {caA}, now.Add(10 * 24 * base::kHour), "certificate has expired"},
      {"before its CA's start", f["leaf-a.pem"], {caA}, base::Time::FromCivil(2025, 1, 1),
       "certificate is not yet valid"},
      {"no certificate block", f["key-a.pem"], {caA}, now, "no certificate"},
      {"damaged certificate", damaged, {caA}, now, "parse certificate: "},
  };
  for (const auto& c : cases) {
    auto st = VerifyCertificateChain(c.cert, c.bundles, c.at);
    // Ends the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st) << c.name;
    // Only the start is compared, which leaves the parser's own detail after "parse certificate: "
    // free to vary.
    EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error) << c.name << ": " << st.error().Message();
  }
}

}  // namespace
}  // namespace kavren::pki
