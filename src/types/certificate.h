// The certificate state report the node sends to the coordinator for one public host name
// (POST /v1/ingress/certificates/report). The node never reads it back.
#pragma once

#include <optional>
#include <string>

#include "types/validation.h"

namespace kavren::types {

struct CertificateRequest {
  std::string Domain;         // "domain": lower case, no port; a wildcard keeps its leading "*."
  std::string DomainID;       // "domain_id": always sent, the node never knows it ("")
  bool Wildcard = false;      // "wildcard": always sent
  std::string ManagedBy;      // "managed_by", omitted when empty: "acme" or "external"
  std::string Status;         // "status", omitted when empty: pending, issued, renewing, failed, expired
  std::string Issuer;         // "issuer", omitted when empty: RFC 2253 distinguished name
  std::string LastError;      // "last_error", omitted when empty
  std::string IssuedAt;       // "issued_at", omitted when empty: RFC 3339, whole seconds, UTC
  std::string LastRenewalAt;  // "last_renewal_at", omitted when empty
  std::string NextRenewalAt;  // "next_renewal_at", omitted when empty
  std::string ExpiresAt;      // "expires_at": always sent ("" without a certificate)

  // None when valid, else one entry for "domain": "is required" (blank) or "invalid domain format".
  std::optional<ValidationErrors> Validate() const;

  // The JSON object, keys in the order above.
  std::string ToJson() const;
};

}  // namespace kavren::types
