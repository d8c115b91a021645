// Trust health of the node's mesh identity: which CAs its bundle holds, which CA issued its certificate, the
// SSH CA pin rotation, and what to do with a CA bundle the coordinator sends. Runs on the heartbeat task;
// every function is pure apart from reading the pin file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/bundle.h"
#include "types/node_stats.h"

namespace kavren::pki {

inline constexpr const char* kSSHCAPinPath = "/etc/kavren/agent_sshca_pubkey";

// Lowercase hex SHA-256 of the certificate's encoded subject public key info; "" for none.
std::string caIdentifierFromCert(const Certificate* cert);
// The sorted CA identifiers of a bundle's certificates; none when it is empty or does not parse.
std::vector<std::string> bundleCAIdentifiersFromPEM(std::string_view bundle);
// The CA identifier of the first bundle CA whose subject key identifier equals the certificate's authority
// key identifier; else "aki:" + hex SHA-256 of that identifier; else "issuer:" + hex SHA-256 of the encoded
// issuer name; "" for none.
std::string certIssuerIdentifierFromPEM(const Certificate* cert, std::string_view bundle);
// Whether ca issued cert: key identifiers when both are present, else issuer name against subject name.
bool certIssuerMatchesCA(const Certificate& cert, const Certificate& ca);
// The number after the first "# rotation_id:" line of the pin file; 0 when missing, negative or not a number.
int64_t readIngressSSHCARotationID(const std::string& path = kSSHCAPinPath);

// The report of the node's mesh certificate and CA bundle (PEM texts), or none when it would be empty.
std::optional<types::TrustHealthReport> collectIngressTrustReport(std::string_view meshCertPEM,
                                                                  std::string_view meshCACertPEM,
                                                                  const std::string& sshPinPath = kSSHCAPinPath);

// The certificate in the first PEM block of the text, whatever the block's type; none when there is no block
// or its content is not X.509.
std::optional<Certificate> firstPEMCertificate(std::string_view pem);

// True when the certificate is missing or unreadable, or none of the bundle's CAs issued it; an empty or
// unreadable bundle gives false (nothing to compare with).
bool ingressCertIssuerStale(std::string_view certPEM, std::string_view caBundlePEM);
// The same for a certificate already parsed.
bool ingressCertIssuerStale(const Certificate& cert, std::string_view caBundlePEM);

// What a heartbeat answer's CA bundle means for the stored one.
struct HeartbeatCABundle {
  enum class Action {
    Unchanged,   // nothing sent, every sent certificate is already held, or the merge gives the stored text
    Merged,      // Bundle is the merged text to store
    Replaced,    // the stored bundle is unreadable and the received one is not: Bundle is the received one
                 // re-encoded; Error says why the stored one was dropped
    MergeError,  // the merge failed or came out empty: keep the stored bundle; Error says why ("" for empty)
  };
  Action Decision = Action::Unchanged;
  std::string Bundle;
  std::string Error;
};
HeartbeatCABundle mergeHeartbeatCABundle(std::string_view stored, std::string_view received);

}  // namespace kavren::pki
