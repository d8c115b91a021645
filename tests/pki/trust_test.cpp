/*
 * Checks how PEM text and an SSH CA pin file become trust facts: CA and issuer identifiers,
 * whether a leaf's issuer is still held, the pin's rotation number and the report that joins them.
 * The last test covers merging a received CA bundle into the stored one. A CA is identified by its
 * public key, so a re-issue with the same key counts as the same CA throughout. Bad input shows up
 * as an empty value, a zero, a flag or a decision, and the cases pin down which.
 */
#include "pki/trust.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/temp_dir.h"

namespace kavren::pki {
namespace {

using testing::Fixtures;

// Returns a copy, so a test can keep it in a local and pass its address to the functions that take
// a pointer.
Certificate First(const std::string& pemName) {
  auto certs = ParsePEMCertificates(Fixtures::Get()[pemName]);
  EXPECT_TRUE(certs && !certs->empty());
  return certs->at(0);
}

TEST(TrustIdentifiers, CAIdentifiersEqualTheCLIsPublicKeyDigest) {
  const auto& f = Fixtures::Get();
  std::vector<std::string> want{f["ca-a.id"], f["ca-b.id"]};
  // The keys are new in each run, so which digest sorts first is not known beforehand.
  std::sort(want.begin(), want.end());
  // Three blocks with two keys give two identifiers, sorted whatever the bundle's order.
  EXPECT_EQ(bundleCAIdentifiersFromPEM(f["ca-b.pem"] + f["ca-a.pem"] + f["ca-a.pem"]), want);
  EXPECT_EQ(bundleCAIdentifiersFromPEM(f["ca-a.pem"] + f["ca-a-reissued.pem"]),
            std::vector<std::string>{f["ca-a.id"]});  // one CA held twice
  EXPECT_TRUE(bundleCAIdentifiersFromPEM("").empty());
  // Unreadable text gives the same empty list as no text, so the result alone cannot tell the two
  // apart.
  EXPECT_TRUE(bundleCAIdentifiersFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").empty());
  Certificate a = First("ca-a.pem");
  EXPECT_EQ(caIdentifierFromCert(&a), f["ca-a.id"]);
  EXPECT_EQ(caIdentifierFromCert(nullptr), "");
}

TEST(TrustIdentifiers, IssuerIdentifierFallsBackFromBundleToKeyIdToName) {
  const auto& f = Fixtures::Get();
  Certificate leafA = First("leaf-a.pem"), leafANoAKI = First("leaf-a-noaki.pem"), leafB = First("leaf-b.pem");
  // ca-b stands first in the bundle, so this passes only if the issuer is found by key identifier
  // and not by position.
  EXPECT_EQ(certIssuerIdentifierFromPEM(&leafA, f["ca-b.pem"] + f["ca-a.pem"]), f["ca-a.id"]);
  EXPECT_EQ(certIssuerIdentifierFromPEM(&leafA, f["ca-a-reissued.pem"]), f["ca-a.id"]);  // same key
  // With the issuer not held, the leaf's own authority key identifier is hashed. It equals ca-a's
  // subject key identifier, so that fixture's digest is the expected value.
  EXPECT_EQ(certIssuerIdentifierFromPEM(&leafA, f["ca-b.pem"]), "aki:" + f["ca-a.ski.sha256"]);
  EXPECT_EQ(certIssuerIdentifierFromPEM(&leafA, ""), "aki:" + f["ca-a.ski.sha256"]);

  // Without a key identifier only the issuer name counts, whatever the bundle holds.
  std::string byName = certIssuerIdentifierFromPEM(&leafANoAKI, f["ca-a.pem"]);
  // Such a value never equals a CA identifier, which is a bare digest, so the two cannot be
  // compared to learn whether the issuer is held.
  EXPECT_TRUE(byName.starts_with("issuer:")) << byName;
  // Seven characters of "issuer:" and 64 hex digits, the length of a 32-byte digest: 71 in all.
  EXPECT_EQ(byName.size(), 7u + 64u);
  EXPECT_EQ(certIssuerIdentifierFromPEM(&leafANoAKI, ""), byName);
  std::string otherName = certIssuerIdentifierFromPEM(&leafB, f["ca-b.pem"]);
  EXPECT_TRUE(otherName.starts_with("issuer:"));
  EXPECT_NE(otherName, byName);
  EXPECT_EQ(certIssuerIdentifierFromPEM(nullptr, f["ca-a.pem"]), "");
}

// The two inputs fail in opposite directions: a leaf that cannot be read is stale, while a bundle
// that yields no CA leaves the leaf not stale. Unlike the issuer identifier, this check does look
// up the issuer's name in the bundle when the leaf has no key identifier.
TEST(IssuerStale, ByKeyIdentifierOrName) {
  const auto& f = Fixtures::Get();
  struct Case {
    const char* name;
    std::string cert, bundle;
    bool stale;
  } cases[] = {
      {"issued by a held CA", f["leaf-a.pem"], f["ca-b.pem"] + f["ca-a.pem"], false},
      {"issuer re-issued with the same key", f["leaf-a.pem"], f["ca-a-reissued.pem"], false},
      {"issuer no longer in the bundle", f["leaf-a.pem"], f["ca-b.pem"], true},
      {"no key identifiers: matched by name", f["leaf-b.pem"], f["ca-b.pem"], false},
      {"no key identifier on the leaf only", f["leaf-a-noaki.pem"], f["ca-a.pem"], false},
      {"name of another CA", f["leaf-a-noaki.pem"], f["ca-b.pem"], true},
      {"no certificate", " \n", f["ca-a.pem"], true},
      {"first block is a key", f["key-a.pem"] + f["leaf-a.pem"], f["ca-a.pem"], true},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", f["ca-a.pem"], true},
      {"empty bundle: nothing to compare", f["leaf-a.pem"], "", false},
      {"unreadable bundle: nothing to compare", f["leaf-a.pem"],
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"only the first block of the certificate text counts", f["leaf-a.pem"] + "-----BEGIN X-----\n!!\n",
       f["ca-a.pem"], false},
  };
  for (const auto& c : cases) EXPECT_EQ(ingressCertIssuerStale(c.cert, c.bundle), c.stale) << c.name;
}

TEST(SSHCARotation, FirstRotationLineDecides) {
  kavren::testing::TempDir dir;
  struct Case {
    const char* content;
    // Zero stands for no usable number. A bad first line is final: -3 followed by 5 gives 0, not
    // 5. The largest int64_t is accepted, and one more gives 0 instead of wrapping round.
    int64_t want;
  } cases[] = {
      {"# rotation_id: 42\nssh-ed25519 AAAA\n", 42},
      {"ssh-ed25519 AAAA\n   # rotation_id:7  \n", 7},
      {"# rotation_id: -3\n# rotation_id: 5\n", 0},
      {"# rotation_id: x\n# rotation_id: 5\n", 0},
      {"# rotation_id:\n", 0},
      {"# rotation: 5\n", 0},
      {"# rotation_id: 9223372036854775807\n", 9223372036854775807},
      {"# rotation_id: 9223372036854775808\n", 0},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read below; opening it again truncates the previous case.
    std::ofstream(dir.File("pin")) << c.content;
    EXPECT_EQ(readIngressSSHCARotationID(dir.File("pin")), c.want) << c.content;
  }
  // A missing file reads like a file without a valid rotation line.
  EXPECT_EQ(readIngressSSHCARotationID(dir.File("missing")), 0);
}

TEST(TrustReport, FromTheIdentitysCertificateAndBundle) {
  const auto& f = Fixtures::Get();
  kavren::testing::TempDir dir;
  // Never created, so the pin part of the report stays at zero.
  const std::string noPin = dir.File("none");
  auto r = collectIngressTrustReport(f["leaf-a.pem"], f["ca-a.pem"] + f["ca-b.pem"], noPin);
  ASSERT_TRUE(r);
  // The bare digest, without "aki:", shows that the issuer was looked up in the bundle passed
  // alongside.
  EXPECT_EQ(r->CertIssuerID, f["ca-a.id"]);
  std::vector<std::string> ids{f["ca-a.id"], f["ca-b.id"]};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(r->BundleCAIDs, ids);
  EXPECT_EQ(r->CertNotAfterUnix, std::stoll(f["leaf-a.notafter"]));
  EXPECT_EQ(r->SSHCAPinRotationID, 0);

  EXPECT_FALSE(collectIngressTrustReport("", "", noPin));  // nothing to report: no trust_health key

  std::ofstream(dir.File("pin")) << "# rotation_id: 3\n";
  auto pinOnly = collectIngressTrustReport("", "", dir.File("pin"));
  // A pin alone is enough for a report, even with no certificate and no bundle.
  ASSERT_TRUE(pinOnly);
  // Values that are empty or zero are left out of the JSON, so the pin's number is the only key.
  EXPECT_EQ(pinOnly->ToJson(), R"({"sshca_pin_rotation_id":3})");
}

TEST(HeartbeatCABundle, MergesOnlyWhatIsNew) {
  const auto& f = Fixtures::Get();
  using Action = HeartbeatCABundle::Action;
  EXPECT_EQ(mergeHeartbeatCABundle(f["ca-a.pem"], " \n").Decision, Action::Unchanged);
  // Containment goes by key, so a re-issued CA certificate does not replace the stored one.
  EXPECT_EQ(mergeHeartbeatCABundle(f["ca-a.pem"], f["ca-a-reissued.pem"]).Decision, Action::Unchanged);

  auto added = mergeHeartbeatCABundle(f["ca-a.pem"], f["ca-b.pem"]);
  ASSERT_EQ(added.Decision, Action::Merged);
  // Bundle holds the complete result, stored and received together, not just the addition.
  EXPECT_EQ(bundleCAIdentifiersFromPEM(added.Bundle).size(), 2u);
  auto fresh = mergeHeartbeatCABundle("", f["ca-a.pem"]);
  ASSERT_EQ(fresh.Decision, Action::Merged);

  // Text without a certificate block is not "contained": the stored bundle is rewritten in sorted form...
  auto rewrite = mergeHeartbeatCABundle(f["ca-a.pem"] + f["ca-b.pem"], "no certificates here");
  ASSERT_EQ(rewrite.Decision, Action::Merged);
  // ca-b starts in February and ca-a in March, so sorted form puts ca-b first although it was
  // stored second.
  EXPECT_TRUE(rewrite.Bundle.starts_with(EncodePEMCertificate(First("ca-b.pem").DER)));
  // ...and with nothing stored the merge comes out empty: an error without text.
  auto empty = mergeHeartbeatCABundle("", "no certificates here");
  EXPECT_EQ(empty.Decision, Action::MergeError);
  // Callers must therefore go by Decision; an empty Error does not mean success.
  EXPECT_EQ(empty.Error, "");

  // Once in sorted form, the same text again merges to what is stored: nothing to write.
  EXPECT_EQ(mergeHeartbeatCABundle(rewrite.Bundle, "no certificates here").Decision, Action::Unchanged);

  const std::string unreadable = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto broken = mergeHeartbeatCABundle(f["ca-a.pem"], unreadable);
  EXPECT_EQ(broken.Decision, Action::MergeError);
  EXPECT_TRUE(broken.Error.starts_with("parse new: parse certificate: ")) << broken.Error;
  // On an error there is no text to write, so the stored bundle has to be left as it is.
  EXPECT_TRUE(broken.Bundle.empty());

  // An unreadable stored bundle gives way to a readable received one, never to another unreadable one.
  auto repaired = mergeHeartbeatCABundle(unreadable, f["ca-b.pem"]);
  ASSERT_EQ(repaired.Decision, Action::Replaced);
  // Replacing keeps nothing of the stored text: the result holds the received CA alone.
  EXPECT_EQ(bundleCAIdentifiersFromPEM(repaired.Bundle), std::vector<std::string>{f["ca-b.id"]});
  // Error is filled on this success too and says why the stored bundle was given up.
  EXPECT_TRUE(repaired.Error.starts_with("parse existing: ")) << repaired.Error;
  auto bothBroken = mergeHeartbeatCABundle(unreadable, unreadable);
  EXPECT_EQ(bothBroken.Decision, Action::MergeError);
  EXPECT_TRUE(bothBroken.Bundle.empty());
  // Received text that parses but holds no certificate is no replacement either, or the stored
  // bundle would become empty.
  EXPECT_EQ(mergeHeartbeatCABundle(unreadable, "no certificates here").Decision, Action::MergeError);
}

}  // namespace
}  // namespace kavren::pki
