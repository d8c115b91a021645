/*
 * Checks a certificate report's domain and writes the report as JSON; the two methods are
 * independent, so ToJson also writes a report that Validate would refuse.
 */
#include "types/certificate.h"

#include "base/json.h"
#include "base/strings.h"

namespace kavren::types {

std::optional<ValidationErrors> CertificateRequest::Validate() const {
  // The trimmed copy only tells a blank name from a malformed one; the format check below gets
  // Domain untrimmed.
  std::string_view domain = base::TrimSpace(Domain);
  if (domain.empty()) return ValidationErrors{{{"domain", "is required"}}};
  if (!isValidDomain(Domain)) return ValidationErrors{{{"domain", "invalid domain format"}}};
  return std::nullopt;
}

std::string CertificateRequest::ToJson() const {
  base::json::Writer w;
  auto optional = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("domain").String(Domain);
  w.Key("domain_id").String(DomainID);
  w.Key("wildcard").Bool(Wildcard);
  optional("managed_by", ManagedBy);
  optional("status", Status);
  optional("issuer", Issuer);
  optional("last_error", LastError);
  optional("issued_at", IssuedAt);
  optional("last_renewal_at", LastRenewalAt);
  optional("next_renewal_at", NextRenewalAt);
  w.Key("expires_at").String(ExpiresAt);
  w.EndObject();
  return w.Take();
}

}  // namespace kavren::types
