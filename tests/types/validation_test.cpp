/*
 * Covers how validation errors read as text and as JSON, which domain names are accepted, and how
 * a certificate request uses both. The domain table settles the format rules, and the request
 * tests then check the field and message reported for a bad name. Encoding is tested apart from
 * validation.
 */
#include <gtest/gtest.h>

#include <string>

#include "types/certificate.h"
#include "types/validation.h"

namespace kavren::types {
namespace {

// The text stops at the first entry, while the JSON lists both, so a caller that needs the full
// set has to use Errors or ToJson.
TEST(ValidationErrors, TextNamesOnlyTheFirstError) {
  EXPECT_EQ(ValidationErrors{}.Error(), "validation failed");
  ValidationErrors two{{{"domain", "is required"}, {"status", "bad"}}};
  EXPECT_EQ(two.Error(), "validation failed: domain: is required");
  EXPECT_EQ(two.Errors[1].Error(), "status: bad");
  EXPECT_EQ(two.ToJson(),
            R"({"errors":[{"field":"domain","message":"is required"},{"field":"status","message":"bad"}]})");
}

TEST(Domain, Validity) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Sixty-two rounds of four characters give 248, and the last five make 253. The labels stay
  // short, so only the total length can decide the two cases built from this name.
  std::string name253;
  while (name253.size() < 248) name253 += "abc.";
  name253 += "abcde";  // 253 characters
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"a.b", true},
      {"xn--bcher-kva.example", true},
      {"a-b.c-d.e", true},
      {"example.com.", false},  // empty last label
      {"example..com", false},
      {"localhost", false},  // one label
      {"-a.example", false},
      {"a-.example", false},
      {"*.example.com", false},
      {"exa_mple.com", false},
      {"ex ample.com", false},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {label63 + ".com", true},
      {label64 + ".com", false},
      {name253, true},
      {name253 + "x", false},  // 254 characters
      {"", false},
  };
  // If the construction above drifted, the length cases would no longer sit on the limit, so the
  // test stops here first.
  ASSERT_EQ(name253.size(), 253u);
  for (const auto& [domain, want] : cases) EXPECT_EQ(isValidDomain(domain), want) << domain;
}

TEST(CertificateRequest, ValidateNamesTheDomainField) {
  // A domain of blanks only is reported as missing, not as badly formed. An IP address passes, as
  // it does in isValidDomain.
  struct Case {
    std::string domain;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"example.com", nullptr}, {"   ", "is required"}, {"", "is required"},
      {"localhost", "invalid domain format"}, {"*.example.com", "invalid domain format"},
      {"203.0.113.9", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto err = CertificateRequest{.Domain = c.domain}.Validate();
    if (!c.message) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    ASSERT_EQ(err->Errors.size(), 1u);
    EXPECT_EQ(err->Errors[0].Field, "domain");
    EXPECT_EQ(err->Errors[0].Message, c.message);
    EXPECT_EQ(err->Error(), std::string("validation failed: domain: ") + c.message);
  }
}

TEST(CertificateRequest, JsonKeepsAlwaysSentKeysAndOmitsEmptyOnes) {
  // The empty domain_id and expires_at and the false wildcard are still written, while the empty
  // issuer, last_error and issued_at are left out.
  CertificateRequest bare{.Domain = "example.com", .ManagedBy = "acme", .Status = "pending"};
  EXPECT_EQ(bare.ToJson(),
            R"({"domain":"example.com","domain_id":"","wildcard":false,"managed_by":"acme","status":"pending",)"
            R"("expires_at":""})");
  CertificateRequest full{.Domain = "*.example.com", .Wildcard = true, .ManagedBy = "external",
                          .Status = "issued", .Issuer = "CN=Example CA,O=Example Org", .LastError = "x<y",
                          .IssuedAt = "2026-03-01T12:00:00Z", .ExpiresAt = "2026-06-01T12:00:00Z"};
  EXPECT_EQ(full.ToJson(),
            R"({"domain":"*.example.com","domain_id":"","wildcard":true,"managed_by":"external","status":"issued",)"
            R"("issuer":"CN=Example CA,O=Example Org","last_error":"x\u003cy","issued_at":"2026-03-01T12:00:00Z",)"
            R"("expires_at":"2026-06-01T12:00:00Z"})");
}

}  // namespace
}  // namespace kavren::types
