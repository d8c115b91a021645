/*
 * Derives text identifiers for CAs and certificate issuers from PEM input, and uses them for a
 * health report, next to a staleness test and a decision on a received CA bundle. A CA is named by
 * the hash of its public key, so the report's issuer can be looked up among its bundle entries;
 * the staleness test compares raw key identifiers or names instead. Parse failures shrink the
 * report, while the bundle merge hands them back as error text. No state is kept between calls,
 * and storing a merged bundle is left to the caller.
 */
#include "pki/trust.h"

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/hmac.h"

namespace kavren::pki {
namespace {

constexpr std::size_t kPinFileMax = 1u << 20;

std::string HexSHA256(std::string_view bytes) { return base::HexEncode(crypto::SHA256(bytes)); }

}  // namespace

// Hashing the key rather than the whole certificate gives a CA re-issued with the same key the
// same identifier.
std::string caIdentifierFromCert(const Certificate* cert) {
  if (cert == nullptr || cert->PublicKeyInfoDER.empty()) return {};
  return HexSHA256(cert->PublicKeyInfoDER);
}

std::vector<std::string> bundleCAIdentifiersFromPEM(std::string_view bundle) {
  std::vector<std::string> ids;
  if (bundle.empty()) return ids;
  auto certs = ParsePEMCertificates(bundle);
  if (!certs) return ids;
  for (const auto& c : *certs) {
    std::string id = caIdentifierFromCert(&c);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  // Sorting makes the list independent of block order in the bundle; equal identifiers are not
  // removed here.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The prefix tells the forms apart: bare hex names a CA found in the bundle, "aki:" means that
// none matched or the bundle was empty or unreadable.
std::string certIssuerIdentifierFromPEM(const Certificate* cert, std::string_view bundle) {
  if (cert == nullptr) return {};
  if (!cert->AuthorityKeyID.empty()) {
    if (!bundle.empty()) {
      if (auto cas = ParsePEMCertificates(bundle)) {
        for (const auto& ca : *cas) {
          if (!ca.SubjectKeyID.empty() && ca.SubjectKeyID == cert->AuthorityKeyID) return caIdentifierFromCert(&ca);
        }
      }
    }
    return "aki:" + HexSHA256(cert->AuthorityKeyID);
  }
  if (!cert->IssuerDER.empty()) return "issuer:" + HexSHA256(cert->IssuerDER);
  return {};
}

bool certIssuerMatchesCA(const Certificate& cert, const Certificate& ca) {
  // When both identifiers are present they decide alone: a mismatch is final even if the names
  // agree.
  if (!cert.AuthorityKeyID.empty() && !ca.SubjectKeyID.empty()) return cert.AuthorityKeyID == ca.SubjectKeyID;
  return cert.IssuerDER == ca.SubjectDER;
}

int64_t readIngressSSHCARotationID(const std::string& path) {
  auto text = base::ReadFile(path, kPinFileMax);
  if (!text) return 0;
  constexpr std::string_view kPrefix = "# rotation_id:";
  for (const auto& raw : base::Split(*text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with(kPrefix)) continue;
    auto v = base::ParseInt(base::TrimSpace(line.substr(kPrefix.size())));
    return v && *v >= 0 ? *v : 0;  // the first such line decides, valid or not
  }
  return 0;
}

std::optional<types::TrustHealthReport> collectIngressTrustReport(std::string_view meshCertPEM,
                                                                  std::string_view meshCACertPEM,
                                                                  const std::string& sshPinPath) {
  types::TrustHealthReport r;
  r.BundleCAIDs = bundleCAIdentifiersFromPEM(meshCACertPEM);
  if (auto certs = ParsePEMCertificates(meshCertPEM); certs && !certs->empty()) {
    const Certificate& leaf = certs->front();
    r.CertIssuerID = certIssuerIdentifierFromPEM(&leaf, meshCACertPEM);
    if (!leaf.NotAfter.IsZero()) r.CertNotAfterUnix = leaf.NotAfter.Unix();
  }
  r.SSHCAPinRotationID = readIngressSSHCARotationID(sshPinPath);
  // An expiry time alone does not make a report.
  if (r.CertIssuerID.empty() && r.BundleCAIDs.empty() && r.SSHCAPinRotationID == 0) return std::nullopt;
  return r;
}

// Decoding stops after one block, so damage further on does not affect the result.
std::optional<Certificate> firstPEMCertificate(std::string_view pem) {
  auto blocks = DecodePEMBlocks(pem, 1);
  if (!blocks || blocks->empty()) return std::nullopt;
  auto cert = ParseCertificate(blocks->front().Bytes);
  if (!cert) return std::nullopt;
  return std::move(*cert);
}

bool ingressCertIssuerStale(std::string_view certPEM, std::string_view caBundlePEM) {
  if (base::TrimSpace(certPEM).empty()) return true;
  auto cert = firstPEMCertificate(certPEM);
  return !cert || ingressCertIssuerStale(*cert, caBundlePEM);
}

bool ingressCertIssuerStale(const Certificate& cert, std::string_view caBundlePEM) {
  auto cas = ParsePEMCertificates(caBundlePEM);
  // Without this test none_of over an empty list would return true and report the certificate as
  // stale.
  if (!cas || cas->empty()) return false;
  return std::none_of(cas->begin(), cas->end(), [&](const Certificate& ca) { return certIssuerMatchesCA(cert, ca); });
}

HeartbeatCABundle mergeHeartbeatCABundle(std::string_view stored, std::string_view received) {
  using Action = HeartbeatCABundle::Action;
  if (base::TrimSpace(received).empty()) return {};
  if (!stored.empty() && BundleContainsAllCerts(stored, received)) return {};
  auto merged = MergePEMBundles(stored, received);
  if (!merged) {
    // A stored bundle that does not parse verifies no peer and would block every later merge: a readable
    // received bundle takes its place. An unreadable received bundle never replaces the stored one.
    if (ParsePEMCertificates(stored)) return {.Decision = Action::MergeError, .Error = merged.error().Message()};
    // Reached only when the stored text itself fails to parse. Merging into an empty bundle sorts
    // and re-encodes the received certificates.
    auto fresh = MergePEMBundles("", received);
    if (!fresh || fresh->empty()) return {.Decision = Action::MergeError, .Error = merged.error().Message()};
    return {.Decision = Action::Replaced, .Bundle = std::move(*fresh), .Error = merged.error().Message()};
  }
  // Both sides parsed but held no certificate, for example a received text with only other block
  // types and nothing stored.
  if (merged->empty()) return {.Decision = Action::MergeError};
  // Re-encoding what is already stored changes nothing worth a write.
  if (*merged == stored) return {};
  return {.Decision = Action::Merged, .Bundle = std::move(*merged)};
}

}  // namespace kavren::pki
