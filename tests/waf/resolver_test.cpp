#include "waf/resolver.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "net/http/http.h"
#include "support/temp_dir.h"
#include "waf/condition.h"
#include "waf/engine.h"
#include "waf/request_context.h"

namespace kavren::waf {
namespace {

using testing::TempDir;

std::string SourceDir() {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  return src != nullptr ? src : "";
}

// Writes an .mmdb with tests/support/write_mmdb.pl (libmaxmind-db-writer-perl); fails the test when the tool
// or the module is missing.
void WriteDatabase(const std::string& path, const nlohmann::json& layout) {
  ASSERT_FALSE(SourceDir().empty()) << "KAVREN_SOURCE_DIR is not set";
  auto r = base::RunCommand({"perl", SourceDir() + "/tests/support/write_mmdb.pl", path}, layout.dump(),
                            30 * base::kSecond);
  ASSERT_TRUE(r) << "perl is required (scripts/bootstrap installs it): " << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << "writing " << path
                            << " needs libmaxmind-db-writer-perl (scripts/bootstrap installs it): " << r->stderrText;
}

// What the reference reader, mmdblookup (mmdb-bin), finds under a key path: the value text (a string without
// its quotes), or nullopt when there is no such entry or key.
std::optional<std::string> ReferenceValue(const std::string& db, const std::string& ip,
                                          const std::vector<std::string>& keyPath) {
  std::vector<std::string> argv = {"mmdblookup", "--file", db, "--ip", ip};
  argv.insert(argv.end(), keyPath.begin(), keyPath.end());
  auto r = base::RunCommand(argv, "", 30 * base::kSecond);
  EXPECT_TRUE(r) << "mmdblookup is required (mmdb-bin; scripts/bootstrap installs it): "
                 << (r ? "" : r.error().Message());
  if (!r || r->exitCode != 0) return std::nullopt;
  std::string_view out = base::TrimSpace(r->stdoutText);
  if (out.empty()) return std::nullopt;  // no entry for the address, or no such key
  const std::size_t type = out.rfind(" <");
  if (type == std::string_view::npos) return std::nullopt;
  std::string_view value = out.substr(0, type);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

struct Expect {
  const char* ip;
  std::optional<int64_t> asn;
  std::optional<std::string> isp;
  std::optional<std::string> country;
};

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    WriteDatabase(dir_->File("asn.mmdb"),
                  {{"database_type", "Test-ASN"},
                   {"alias_ipv4", true},
                   {"types", {{"autonomous_system_number", "uint32"}, {"autonomous_system_organization", "utf8_string"}}},
                   {"records",
                    {{{"network", "203.0.113.0/24"},
                      {"data", {{"autonomous_system_number", 64500}, {"autonomous_system_organization", "Example Net"}}}},
                     {{"network", "2001:db8::/32"},
                      {"data", {{"autonomous_system_number", 0}, {"autonomous_system_organization", "  Zero Org \t"}}}},
                     {{"network", "192.0.2.0/24"}, {"data", {{"autonomous_system_number", 64502}}}}}}});
    WriteDatabase(dir_->File("country.mmdb"),
                  {{"database_type", "Test-Country"},
                   {"alias_ipv4", true},
                   {"types", {{"country", "map"}, {"registered_country", "map"}, {"iso_code", "utf8_string"}}},
                   {"records",
                    {{{"network", "203.0.113.0/24"},
                      {"data", {{"country", {{"iso_code", "nl"}}}, {"registered_country", {{"iso_code", "DE"}}}}}},
                     {{"network", "2001:db8::/32"},
                      {"data", {{"country", {{"iso_code", "  "}}}, {"registered_country", {{"iso_code", "de"}}}}}},
                     {{"network", "192.0.2.0/24"}, {"data", {{"registered_country", {{"iso_code", " fr "}}}}}}}}});
    // The ASN number as text: a record the ASN reader cannot decode.
    WriteDatabase(dir_->File("bad-asn.mmdb"),
                  {{"database_type", "Test-ASN"},
                   {"alias_ipv4", true},
                   {"types", {{"autonomous_system_number", "utf8_string"}, {"autonomous_system_organization", "utf8_string"}}},
                   {"records",
                    {{{"network", "203.0.113.0/24"},
                      {"data", {{"autonomous_system_number", "64500"}, {"autonomous_system_organization", "Typed Wrong"}}}}}}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Every test fails, none is skipped, when the databases could not be written.
  void SetUp() override {
    for (const char* f : {"asn.mmdb", "country.mmdb", "bad-asn.mmdb"}) {
      ASSERT_TRUE(std::filesystem::exists(dir_->File(f))) << f << " was not written (see the suite's set-up)";
    }
  }
  void TearDown() override { SetResolver(nullptr); }

  static std::shared_ptr<Resolver> Open(const std::string& asn, const std::string& country) {
    auto r = NewResolver(nullptr, asn.empty() ? "" : dir_->File(asn), country.empty() ? "" : dir_->File(country));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }

  static TempDir* dir_;
};

TempDir* ResolverTest::dir_ = nullptr;

TEST_F(ResolverTest, LookupAgreesWithTheReferenceReader) {
  auto resolver = Open("asn.mmdb", "country.mmdb");
  ASSERT_TRUE(resolver);
  EXPECT_TRUE(resolver->HasASNDatabase());
  EXPECT_TRUE(resolver->HasCountryDatabase());
  const Expect cases[] = {
      {"203.0.113.7", 64500, "Example Net", "NL"},
      {" 203.0.113.7\t", 64500, "Example Net", "NL"},
      {"::ffff:203.0.113.7", 64500, "Example Net", "NL"},  // looked up as the IPv4 address it maps
      // ASN 0 is no ASN; blanks around the organisation go; an empty country code falls back to the
      // registered country, in capitals.
      {"2001:db8::5", std::nullopt, "Zero Org", "DE"},
      {"192.0.2.1", 64502, std::nullopt, "FR"},
      {"198.51.100.1", std::nullopt, std::nullopt, std::nullopt},  // in neither database
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    ReputationMetadata got = resolver->Lookup(c.ip);
    EXPECT_EQ(got.ASN, c.asn);
    EXPECT_EQ(got.ISP, c.isp);
    EXPECT_EQ(got.Country, c.country);
    EXPECT_EQ(resolver->Resolve(c.ip), c.country.value_or(""));

    // The same rules applied to what mmdblookup reads from the same files.
    const std::string ip(base::TrimSpace(c.ip));
    auto number = ReferenceValue(dir_->File("asn.mmdb"), ip, {"autonomous_system_number"});
    auto org = ReferenceValue(dir_->File("asn.mmdb"), ip, {"autonomous_system_organization"});
    auto code = ReferenceValue(dir_->File("country.mmdb"), ip, {"country", "iso_code"});
    auto registered = ReferenceValue(dir_->File("country.mmdb"), ip, {"registered_country", "iso_code"});
    std::optional<int64_t> refASN;
    if (number && *number != "0") refASN = std::stoll(*number);
    std::optional<std::string> refISP;
    if (org && !base::TrimSpace(*org).empty()) refISP = std::string(base::TrimSpace(*org));
    std::string refCode(base::TrimSpace(code.value_or("")));
    if (refCode.empty()) refCode = std::string(base::TrimSpace(registered.value_or("")));
    std::optional<std::string> refCountry;
    if (!refCode.empty()) refCountry = base::ToUpperASCII(refCode);
    EXPECT_EQ(got.ASN, refASN) << "mmdblookup: " << number.value_or("<none>");
    EXPECT_EQ(got.ISP, refISP) << "mmdblookup: " << org.value_or("<none>");
    EXPECT_EQ(got.Country, refCountry) << "mmdblookup: " << refCode;
  }
}

TEST_F(ResolverTest, TextThatIsNoAddressFindsNothing) {
  auto resolver = Open("asn.mmdb", "country.mmdb");
  ASSERT_TRUE(resolver);
  for (const char* ip : {"", "   ", "not-an-ip", "203.0.113", "[203.0.113.7]", "203.0.113.7:443", "fe80::1%eth0"}) {
    EXPECT_EQ(resolver->Lookup(ip), ReputationMetadata{}) << ip;
  }
}

TEST_F(ResolverTest, RecordOfTheWrongTypesLeavesItsDatabasesFieldsAbsent) {
  auto resolver = Open("bad-asn.mmdb", "country.mmdb");
  ASSERT_TRUE(resolver);
  ReputationMetadata got = resolver->Lookup("203.0.113.7");
  EXPECT_EQ(got.ASN, std::nullopt);
  EXPECT_EQ(got.ISP, std::nullopt);  // the organisation is not taken from a record that failed to decode
  EXPECT_EQ(got.Country, "NL");      // the other database is unaffected
}

TEST_F(ResolverTest, OpeningAndClosing) {
  auto none = Open("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasASNDatabase());
  EXPECT_EQ(none->Lookup("203.0.113.7"), ReputationMetadata{});

  auto countryOnly = NewResolver(nullptr, "  ", "  " + dir_->File("country.mmdb") + " ");
  ASSERT_TRUE(countryOnly) << countryOnly.error().Message();
  EXPECT_FALSE((*countryOnly)->HasASNDatabase());
  EXPECT_EQ((*countryOnly)->Lookup("203.0.113.7").Country, "NL");

  auto missing = NewResolver(nullptr, dir_->File("asn.mmdb"), dir_->File("missing.mmdb"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_->File("missing.mmdb") + ": No such file or directory");
  auto notADatabase = NewResolver(nullptr, SourceDir() + "/tests/support/write_mmdb.pl", "");
  ASSERT_FALSE(notADatabase);
  EXPECT_TRUE(notADatabase.error().Message().starts_with("open ")) << notADatabase.error().Message();

  auto resolver = Open("asn.mmdb", "country.mmdb");
  ASSERT_TRUE(resolver);
  EXPECT_TRUE(resolver->Close());
  EXPECT_EQ(resolver->Lookup("203.0.113.7"), ReputationMetadata{});
  EXPECT_TRUE(resolver->Close());
}

net::http::Request RequestFrom(std::string remoteAddr, std::vector<std::pair<std::string, std::string>> headers) {
  net::http::Request r;
  r.method = "GET";
  r.url.path = "/";
  r.remoteAddr = std::move(remoteAddr);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST_F(ResolverTest, RequestMetadataHeadersFromTrustedProxiesThenTheResolver) {
  const std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8")};
  EXPECT_EQ(extractReputationMetadata(nullptr, trusted), ReputationMetadata{});

  // Without a resolver only the headers count, and with both country headers empty there is no country.
  auto proxied = RequestFrom("10.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Kavren-ISP", " Hdr ISP "}});
  EXPECT_EQ(extractReputationMetadata(&proxied, trusted), (ReputationMetadata{std::nullopt, "Hdr ISP", std::nullopt}));

  SetResolver(Open("asn.mmdb", "country.mmdb"));
  struct Case {
    const char* name;
    net::http::Request request;
    ReputationMetadata want;
  } cases[] = {
      {"headers win, the resolver fills the rest for the forwarded client",
       RequestFrom("10.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Kavren-Country", " be "}}),
       {64500, "Example Net", "BE"}},
      {"an ASN header of 0 or of text leaves the ASN to the resolver",
       RequestFrom("10.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Kavren-ASN", "0"}}),
       {64500, "Example Net", "NL"}},
      {"", RequestFrom("10.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Kavren-ASN", "AS64999"}}),
       {64500, "Example Net", "NL"}},
      {"every header given", RequestFrom("10.0.0.2:5000", {{"X-Kavren-ASN", " 64999 "}, {"X-Kavren-ISP", "Hdr"},
                                                           {"X-Kavren-Country", "se"}}),
       {64999, "Hdr", "SE"}},
      {"CF-IPCountry when X-Kavren-Country is blank",
       RequestFrom("10.0.0.2:5000", {{"X-Kavren-Country", "  "}, {"CF-IPCountry", "ch"}}),
       {std::nullopt, std::nullopt, "CH"}},
      // A client talking to the node directly names nothing: its own ASN and country come from the resolver.
      {"headers of an untrusted peer are the client's claim",
       RequestFrom("203.0.113.7:5000", {{"X-Kavren-ASN", "64999"}, {"X-Kavren-ISP", "Victim Net"},
                                        {"X-Kavren-Country", "SE"}, {"X-Forwarded-For", "192.0.2.1"}}),
       {64500, "Example Net", "NL"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extractReputationMetadata(&c.request, trusted), c.want) << c.name;
  }
}

// The country and ASN the rules read: a trusted proxy's headers, else the resolver for the client. A client's
// own headers count for nothing.
TEST_F(ResolverTest, GeoOfARequestFromTrustedHeadersElseTheResolver) {
  const std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8")};
  auto direct = RequestFrom("203.0.113.7:5000", {{"X-Kavren-Country", "US"}, {"CF-IPCountry", "US"},
                                                 {"X-Kavren-ASN", "64999"}});
  auto proxied = RequestFrom("10.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Kavren-Country", "us"}});
  auto geo = requestGeo(direct, "203.0.113.7", trusted);
  EXPECT_EQ(geo.Country, "");  // no resolver
  EXPECT_EQ(geo.ASN, "");
  EXPECT_EQ(requestGeo(proxied, "203.0.113.7", trusted).Country, "US");

  SetResolver(Open("asn.mmdb", "country.mmdb"));
  geo = requestGeo(direct, "203.0.113.7", trusted);
  EXPECT_EQ(geo.Country, "NL");
  EXPECT_EQ(geo.ASN, "64500");
  EXPECT_EQ(requestCountry(direct, "203.0.113.7", trusted), "NL");
  geo = requestGeo(proxied, "203.0.113.7", trusted);
  EXPECT_EQ(geo.Country, "US");  // the proxy's word; the ASN it left out is the resolver's
  EXPECT_EQ(geo.ASN, "64500");

  // A caller's country is the answer, even an unknown one; the resolver still gives the ASN.
  struct fixed final : CountrySource {
    std::string country;
    int asked = 0;
    const std::string& Country() override {
      ++asked;
      return country;
    }
  };
  for (const char* given : {"SE", ""}) {
    fixed source;
    source.country = given;
    geo = requestGeo(direct, "203.0.113.7", trusted, &source);
    EXPECT_EQ(geo.Country, given);
    EXPECT_EQ(geo.ASN, "64500");
    EXPECT_EQ(source.asked, 1);
  }
  // Each lookup asks only the databases it is for.
  auto resolver = GetResolver();
  EXPECT_EQ(resolver->Lookup("203.0.113.7", LookupParts{.asn = false, .country = true}),
            (ReputationMetadata{std::nullopt, std::nullopt, "NL"}));
  EXPECT_EQ(resolver->Lookup("203.0.113.7", LookupParts{.asn = true, .country = false}),
            (ReputationMetadata{64500, "Example Net", std::nullopt}));
}

Rule GeoRule(std::string id, std::vector<RuleCondition> conditions) {
  Rule r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.Category = "geo";
  r.Action = "block";
  r.Definition = RuleDefinition{"and", std::move(conditions)};
  return r;
}

RuleCondition GeoCondition(std::string field, std::string op, std::string value, bool negated = false) {
  RuleCondition c;
  c.Field = std::move(field);
  c.Operator = std::move(op);
  c.Value = std::move(value);
  c.Negated = negated;
  return c;
}

// The mended fault: a country rule was void, since any client could name its own country ("country XX: block"
// passed with "X-Kavren-Country: US"); and with the resolver absent, an allow-list of countries let in a client
// that claimed one of them.
TEST_F(ResolverTest, CountryAndASNRulesIgnoreTheClientsOwnHeaders) {
  const std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8")};
  InspectOptions options;
  options.trustedProxies = &trusted;
  auto decide = [&](const std::vector<Rule>& rules, const net::http::Request& r) {
    Engine engine;
    engine.UpdateRules(rules);
    MatchResult m = engine.Evaluate(r, "", "203.0.113.7", options);
    return m.Matched ? m.Rule.ID : std::string("pass");
  };
  const std::vector<Rule> denyNL = {GeoRule("deny-nl", {GeoCondition("country", "eq", "NL")})};
  const std::vector<Rule> denyASN = {GeoRule("deny-asn", {GeoCondition("asn", "eq", "64500")})};
  const std::vector<Rule> allowUSDE = {GeoRule("allow-us-de", {GeoCondition("country", "in", "US,DE", true)})};
  auto claimsUS = RequestFrom("203.0.113.7:5000", {{"X-Kavren-Country", "US"}, {"X-Kavren-ASN", "64999"}});
  auto proxiedUS = RequestFrom("10.0.0.2:5000", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Kavren-Country", "US"},
                                                 {"X-Kavren-ASN", "64999"}});

  // Without a resolver the client's country is unknown: the allow-list refuses it whatever it claims.
  EXPECT_EQ(decide(allowUSDE, claimsUS), "allow-us-de");
  EXPECT_EQ(decide(allowUSDE, proxiedUS), "pass");
  EXPECT_EQ(decide(denyNL, claimsUS), "pass");

  SetResolver(Open("asn.mmdb", "country.mmdb"));
  EXPECT_EQ(decide(denyNL, claimsUS), "deny-nl");
  EXPECT_EQ(decide(denyASN, claimsUS), "deny-asn");
  EXPECT_EQ(decide(allowUSDE, claimsUS), "allow-us-de");
  // A trusted proxy's headers are believed.
  EXPECT_EQ(decide(denyNL, proxiedUS), "pass");
  EXPECT_EQ(decide(denyASN, proxiedUS), "pass");
  EXPECT_EQ(decide(allowUSDE, proxiedUS), "pass");
}

}  // namespace
}  // namespace kavren::waf
