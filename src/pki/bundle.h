// Bundles of CA certificates in PEM text: parsing, merging and comparing, keyed so that a CA certificate
// re-issued with the same key counts as the one already held. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavren::pki {

// One PEM block: its type name ("CERTIFICATE", "PRIVATE KEY", ...) and decoded bytes.
struct PEMBlock {
  std::string Type;
  std::string Bytes;
};

// Every PEM block in order; text before, between and after blocks is ignored. A block that starts but is
// not well formed (no end line, bad base64) is an error: "bad PEM block: <reason>", so a damaged bundle is
// never mistaken for a shorter one.
// At most maxBlocks are decoded; the text after them is not looked at.
base::Result<std::vector<PEMBlock>> DecodePEMBlocks(std::string_view text, std::size_t maxBlocks = SIZE_MAX);

// The facts of one X.509 certificate this package uses, each as DER bytes ("" when absent).
struct Certificate {
  std::string DER;
  std::string SubjectKeyID;    // subject key identifier extension
  std::string AuthorityKeyID;  // key identifier of the authority key identifier extension
  std::string IssuerDER;       // encoded issuer name
  std::string SubjectDER;      // encoded subject name
  std::string PublicKeyInfoDER;
  base::Time NotBefore, NotAfter;
};

// Parses one DER certificate; trailing bytes are an error. Errors name OpenSSL's reason.
base::Result<Certificate> ParseCertificate(std::string_view der);

// The identity of a certificate within bundles: the subject key identifier when present, else the DER.
std::string certSKIKey(const Certificate& cert);

// The "CERTIFICATE" blocks of bundle, other block types skipped, duplicates (same key) dropped after the
// first. Empty input: none. A certificate block that does not parse fails the call: "parse certificate: ...".
base::Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view bundle);

// The certificates of existing, then those of incoming whose key is new, sorted by start of validity (ties
// by DER bytes) and written as "CERTIFICATE" blocks. Errors: "parse existing: ...", "parse new: ...".
base::Result<std::string> MergePEMBundles(std::string_view existing, std::string_view incoming);

// Both parse, both hold a certificate, and every certificate of incoming is held by onDisk (by key).
bool BundleContainsAllCerts(std::string_view onDisk, std::string_view incoming);

// Whether the first "CERTIFICATE" block of certPEM chains, at time `at`, to a CA certificate of one of the
// bundles (further blocks of certPEM are untrusted intermediates). Every bundle certificate is a trust anchor,
// an intermediate CA held in a bundle included; bundle blocks that do not parse add nothing. Errors: "no
// certificate", "no CA certificate to verify against", "parse certificate: ...", and the verifier's reason
// ("unable to get local issuer certificate", "certificate has expired", ...).
base::Status VerifyCertificateChain(std::string_view certPEM, const std::vector<std::string_view>& bundles,
                                    base::Time at);

// A PEM "CERTIFICATE" block of der, in 64-column base64 lines.
std::string EncodePEMCertificate(std::string_view der);

}  // namespace kavren::pki
