/*
 * Feeds the ingress loader from a map in place of the process environment and checks both the
 * fields it fills and the warnings it collects. Load turns the map into the lookup function that
 * the loader takes. Each table row pairs an environment with a field check and the complete
 * warning list, and one parameterized body runs the rows. Warnings are compared as whole vectors,
 * so a missing, extra, reordered or reworded one fails the row. The last test goes through the
 * real environment instead and therefore changes process-wide state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ingress/ingress_config.h"

namespace kavren::ingress {
namespace {

using Env = std::map<std::string, std::string>;

IngressConfig Load(const Env& env) {
  // The lambda holds env by reference. A temporary such as the one in Load({}) lives until the
  // full call expression ends, so the lookup is valid for the length of the load and no longer.
  return LoadIngressConfigFrom([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // Absent and empty stay distinct here: a missing name gives nullopt, while a name mapped to ""
    // reaches the loader as an empty string. EmptyValueIsUnset needs that difference to test the
    // loader's own handling of empty text.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Networks are compared in printed form, which makes masking visible: a prefix that kept its host
// bits would print differently from the expected text. Input order is kept.
std::vector<std::string> Texts(const std::vector<base::Prefix>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

// With an empty map every lookup gives nullopt. The values below are also the fallbacks that the
// table rows expect after rejected input, so a changed default usually means changing the "using
// default" texts as well.
TEST(LoadIngressConfig, DefaultsWithNothingSet) {
  IngressConfig c = Load({});
  EXPECT_EQ(c.DefaultDialTimeout, 30 * base::kSecond);
  EXPECT_EQ(c.DefaultResponseHeaderTimeout, 60 * base::kSecond);
  EXPECT_EQ(c.DefaultIdleConnTimeout, 90 * base::kSecond);
  EXPECT_EQ(c.MaxDialTimeout, 120 * base::kSecond);
  EXPECT_EQ(c.MaxResponseHeaderTimeout, 120 * base::kSecond);
  // 100 * 1024 * 1024 bytes. The Int64Rows warning repeats this number as text.
  EXPECT_EQ(c.DefaultMaxRequestBodySize, 104857600);
  EXPECT_EQ(c.DefaultMaxResponseBodySize, 0);
  EXPECT_TRUE(c.HTTP2Enabled);
  EXPECT_FALSE(c.ProxyProtocolEnabled);
  EXPECT_TRUE(c.TrustedProxies.empty());
  EXPECT_TRUE(c.ProxyProtocolAllowedCIDRs.empty());
  EXPECT_EQ(c.ACMEChallengeType, "tls-alpn-01");
  EXPECT_FALSE(c.ACMEStaging);
  EXPECT_EQ(c.CertWatchInterval, base::Duration::zero());
  EXPECT_EQ(c.SessionIdleTimeout, 300 * base::kSecond);
  EXPECT_EQ(c.DefaultRateLimitRPS, 0);
  EXPECT_TRUE(c.PublicAddresses.empty());
  // An unset variable is not worth a warning; only a value that was given and refused, or a
  // doubtful combination, is.
  EXPECT_TRUE(c.ConfigWarnings.empty());
}

// One table row. check looks only at the fields the row cares about, but warnings is the full
// expected list in order, so an empty list means the input must be accepted silently.
struct Case {
  std::string name;
  Env env;
  std::function<void(const IngressConfig&)> check;
  std::vector<std::string> warnings;
};

class LoadTable : public ::testing::TestWithParam<Case> {};

// The checks use EXPECT, which does not stop the test, so the warnings are still compared when a
// field is wrong and one run shows both.
TEST_P(LoadTable, FieldsAndWarnings) {
  IngressConfig c = Load(GetParam().env);
  GetParam().check(c);
  EXPECT_EQ(c.ConfigWarnings, GetParam().warnings);
}

// Prefix for the keys of the rows. The expected warnings spell the variable names out in full
// instead, so they check the reported name independently of this constant.
const std::string P = "KAVREN_INGRESS_";

// The row name becomes part of the test name through the last argument. GoogleTest accepts only
// letters, digits and underscores there and requires the names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoadTable,
    ::testing::Values(
        Case{"DurationWithoutUnitKeepsDefault",
             {{P + "DEFAULT_DIAL_TIMEOUT", "5"}},
             [](const IngressConfig& c) { EXPECT_EQ(c.DefaultDialTimeout, 30 * base::kSecond); },
             {"KAVREN_INGRESS_DEFAULT_DIAL_TIMEOUT=\"5\": time: missing unit in duration \"5\" (using default 30s)"}},
        Case{"NegativeAndZeroDurationsStored",
             {{P + "DEFAULT_DIAL_TIMEOUT", "-5s"}, {P + "MAX_DIAL_TIMEOUT", "0"}, {P + "SESSION_IDLE_TIMEOUT", "1m30s"}},
             [](const IngressConfig& c) {
               // A sign is legal and nothing is clamped, so "-5s" is stored as minus five seconds
               // without a warning.
               EXPECT_EQ(c.DefaultDialTimeout, -5 * base::kSecond);
               // A bare "0" is accepted without a unit, unlike the "5" of the row above.
               EXPECT_EQ(c.MaxDialTimeout, base::Duration::zero());
               // "1m30s" adds its parts: 60 + 30 = 90 seconds.
               EXPECT_EQ(c.SessionIdleTimeout, 90 * base::kSecond);
             },
             {}},
        Case{"EveryDurationRowWarnsWithItsDefault",
             {{P + "DEFAULT_RESPONSE_TIMEOUT", "x"},
              {P + "DEFAULT_IDLE_TIMEOUT", "1q"},
              {P + "MAX_RESPONSE_HEADER_TIMEOUT", "two"},
              {P + "CERT_WATCH_INTERVAL", "10"},
              {P + "SESSION_IDLE_TIMEOUT", "soon"}},
             [](const IngressConfig& c) {
               // Two fields stand for the group here; the warnings cover all five variables, since
               // each text ends with the default in use, such as 1m0s for 60 seconds. Their order
               // is the loader's own: the map would sort CERT_WATCH_INTERVAL first, yet its
               // warning comes fourth.
               EXPECT_EQ(c.DefaultResponseHeaderTimeout, 60 * base::kSecond);
               EXPECT_EQ(c.CertWatchInterval, base::Duration::zero());
             },
             {"KAVREN_INGRESS_DEFAULT_RESPONSE_TIMEOUT=\"x\": time: invalid duration \"x\" (using default 1m0s)",
              "KAVREN_INGRESS_DEFAULT_IDLE_TIMEOUT=\"1q\": time: unknown unit \"q\" in duration \"1q\" (using default 1m30s)",
              "KAVREN_INGRESS_MAX_RESPONSE_HEADER_TIMEOUT=\"two\": time: invalid duration \"two\" (using default 2m0s)",
              "KAVREN_INGRESS_CERT_WATCH_INTERVAL=\"10\": time: missing unit in duration \"10\" (using default 0s)",
              "KAVREN_INGRESS_SESSION_IDLE_TIMEOUT=\"soon\": time: invalid duration \"soon\" (using default 5m0s)"}},
        Case{"Int64Rows",
             {{P + "MAX_REQUEST_BODY_SIZE", "12x"}, {P + "MAX_RESPONSE_BODY_SIZE", "-1"}},
             [](const IngressConfig& c) {
               // Trailing text spoils the whole number: "12x" gives the default and not 12.
               EXPECT_EQ(c.DefaultMaxRequestBodySize, 104857600);
               // Negative sizes are stored as given, with no warning.
               EXPECT_EQ(c.DefaultMaxResponseBodySize, -1);
             },
             {"KAVREN_INGRESS_MAX_REQUEST_BODY_SIZE=\"12x\": strconv.ParseInt: parsing \"12x\": invalid syntax "
              "(using default 104857600)"}},
        Case{"Int64OutOfRange",
             {{P + "MAX_RESPONSE_BODY_SIZE", "9223372036854775808"}},
             [](const IngressConfig& c) { EXPECT_EQ(c.DefaultMaxResponseBodySize, 0); },
             {"KAVREN_INGRESS_MAX_RESPONSE_BODY_SIZE=\"9223372036854775808\": strconv.ParseInt: parsing "
              "\"9223372036854775808\": value out of range (using default 0)"}},
        Case{"PlatformIntegers",
             {{P + "DEFAULT_RATE_LIMIT_RPS", "+20"},
              {P + "DEFAULT_RATE_LIMIT_BURST", "3000000000"},
              {P + "DEFAULT_RETRY_ATTEMPTS", " 3"}},
             [](const IngressConfig& c) {
               // An explicit plus sign parses, so "+20" is 20.
               EXPECT_EQ(c.DefaultRateLimitRPS, 20);
               // 3000000000 would fit in 64 bits but is above 2147483647, so this row pins a
               // 32-bit range for the setting. An out-of-range value falls back to the default and
               // is not cut to the limit.
               EXPECT_EQ(c.DefaultRateLimitBurst, 0);
               // Integers are not trimmed: the leading space in " 3" makes it invalid syntax.
               EXPECT_EQ(c.DefaultRetryAttempts, 0);
             },
             {"KAVREN_INGRESS_DEFAULT_RATE_LIMIT_BURST=\"3000000000\": strconv.Atoi: parsing \"3000000000\": value "
              "out of range (using default 0)",
              "KAVREN_INGRESS_DEFAULT_RETRY_ATTEMPTS=\" 3\": strconv.Atoi: parsing \" 3\": invalid syntax (using default 0)"}},
        Case{"OnWordTrue", {{P + "HTTP2_ENABLED", "TRUE"}, {P + "PROXY_PROTOCOL", "1"}, {P + "PROXY_PROTOCOL_ALLOWED_CIDRS", "10.0.0.0/8"}},
             [](const IngressConfig& c) {
               // HTTP2Enabled is true by default, so the proxy flag below is the better proof that
               // an accepted word switches something on. The row also gives a network, because
               // enabling the proxy protocol without one adds a warning.
               EXPECT_TRUE(c.HTTP2Enabled);
               EXPECT_TRUE(c.ProxyProtocolEnabled);
             },
             {}},
        Case{"OnWordFalseForOtherWords",
             {{P + "HTTP2_ENABLED", "yes"}, {P + "PROXY_PROTOCOL", " true"}},
             [](const IngressConfig& c) {
               // For these two switches any unrecognized word means off, silently, even where the
               // default is on. The space in " true" is not trimmed and so makes it such a word.
               // ACME_STAGING differs: it trims, and it warns about "yes".
               EXPECT_FALSE(c.HTTP2Enabled);
               EXPECT_FALSE(c.ProxyProtocolEnabled);
             },
             {}},
        Case{"OnWordZeroAndEmpty", {{P + "HTTP2_ENABLED", "0"}, {P + "PROXY_PROTOCOL", ""}},
             [](const IngressConfig& c) {
               EXPECT_FALSE(c.HTTP2Enabled);
               EXPECT_FALSE(c.ProxyProtocolEnabled);
             },
             {}},
        Case{"EmptyValueIsUnset", {{P + "HTTP2_ENABLED", ""}, {P + "DEFAULT_DIAL_TIMEOUT", ""}},
             [](const IngressConfig& c) { EXPECT_TRUE(c.HTTP2Enabled); }, {}},
        Case{"ProxyProtocolWithoutNetworksWarns", {{P + "PROXY_PROTOCOL", "1"}},
             [](const IngressConfig& c) {
               // The flag stays on when no networks are given; the loader only warns about the
               // combination. The next row shows that a list whose items are all refused counts as
               // no list, with its own warning first.
               EXPECT_TRUE(c.ProxyProtocolEnabled);
               EXPECT_TRUE(c.ProxyProtocolAllowedCIDRs.empty());
             },
             {"KAVREN_INGRESS_PROXY_PROTOCOL enabled without trusted CIDRs; PROXY headers will be ignored"}},
        Case{"ProxyProtocolWhoseNetworksAllFail",
             {{P + "PROXY_PROTOCOL", "true"}, {P + "PROXY_PROTOCOL_ALLOWED_CIDRS", "10.0.0.1"}},
             [](const IngressConfig& c) { EXPECT_TRUE(c.ProxyProtocolAllowedCIDRs.empty()); },
             {"KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS: invalid CIDR \"10.0.0.1\" skipped",
              "KAVREN_INGRESS_PROXY_PROTOCOL enabled without trusted CIDRs; PROXY headers will be ignored"}},
        Case{"TrustedProxiesKeepValidItemsMasked",
             {{P + "TRUSTED_PROXIES", "10.1.2.3/8, 192.168.1.1,,fd00::1/8 ,junk"}},
             [](const IngressConfig& c) {
               EXPECT_EQ(Texts(c.TrustedProxies), (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
             },
             {"KAVREN_INGRESS_TRUSTED_PROXIES: invalid CIDR \"192.168.1.1\" skipped",
              "KAVREN_INGRESS_TRUSTED_PROXIES: invalid CIDR \"junk\" skipped"}},
        Case{"ChallengeTypeTrimmedAndLowered", {{P + "ACME_CHALLENGE_TYPE", "  HTTP-01 "}},
             [](const IngressConfig& c) { EXPECT_EQ(c.ACMEChallengeType, "http-01"); }, {}},
        Case{"ChallengeTypeRejected", {{P + "ACME_CHALLENGE_TYPE", " DNS-01"}},
             [](const IngressConfig& c) { EXPECT_EQ(c.ACMEChallengeType, "tls-alpn-01"); },
             {"KAVREN_INGRESS_ACME_CHALLENGE_TYPE=\"dns-01\": invalid, using \"tls-alpn-01\""}},
        Case{"StagingStrictBool", {{P + "ACME_STAGING", " T "}},
             [](const IngressConfig& c) { EXPECT_TRUE(c.ACMEStaging); }, {}},
        Case{"StagingRejected", {{P + "ACME_STAGING", "yes"}},
             [](const IngressConfig& c) { EXPECT_FALSE(c.ACMEStaging); },
             {"KAVREN_INGRESS_ACME_STAGING=\"yes\": invalid bool, using false"}},
        Case{"TextsAsTheyStandOrTrimmed",
             {{P + "ACME_EAB_KEY_ID", " kid "},
              {P + "ACME_EAB_HMAC_KEY", " hmac "},
              {P + "ACME_FORCE_RENEW_TOKEN", " renew-secret \n"},
              {P + "CERT_FILE_PATH", " /etc/c.pem"},
              {P + "KEY_FILE_PATH", "/etc/k.pem "},
              {P + "HEALTH_CHECK_PATH", "/healthz"},
              {P + "PUBLIC_ADDRESSES", " 198.51.100.1 ,, 2001:db8::1"}},
             [](const IngressConfig& c) {
               // Key material and file paths keep their surrounding spaces, so a stray blank in
               // the variable reaches the field.
               EXPECT_EQ(c.ACMEEABKID, " kid ");
               EXPECT_EQ(c.ACMEEABHMACKey, " hmac ");
               // The renew token is trimmed at both ends, newline included.
               EXPECT_EQ(c.ACMEForceRenewToken, "renew-secret");
               EXPECT_EQ(c.CertFilePath, " /etc/c.pem");
               EXPECT_EQ(c.KeyFilePath, "/etc/k.pem ");
               EXPECT_EQ(c.HealthCheckPath, "/healthz");
               // List items are trimmed and empty ones dropped.
               EXPECT_EQ(c.PublicAddresses, (std::vector<std::string>{"198.51.100.1", "2001:db8::1"}));
             },
             {}},
        Case{"QuotingEscapesControlBytes", {{P + "DEFAULT_DIAL_TIMEOUT", "1\tx\"\x01\xff"}},
             [](const IngressConfig&) {},
             {"KAVREN_INGRESS_DEFAULT_DIAL_TIMEOUT=\"1\\tx\\\"\\x01\\xff\": time: unknown unit "
              "\"\\x09x\\\"\\x01\\xff\" in duration \"1\\x09x\\\"\\x01\\xff\" (using default 30s)"}},
        Case{"WarningsFollowRowOrder",
             {{P + "SESSION_IDLE_TIMEOUT", "x"},
              {P + "ACME_STAGING", "maybe"},
              {P + "TRUSTED_PROXIES", "1.2.3.4"},
              {P + "DEFAULT_DIAL_TIMEOUT", "y"},
              {P + "DEFAULT_RATE_LIMIT_RPS", "z"}},
             [](const IngressConfig&) {},
             {"KAVREN_INGRESS_DEFAULT_DIAL_TIMEOUT=\"y\": time: invalid duration \"y\" (using default 30s)",
              "KAVREN_INGRESS_TRUSTED_PROXIES: invalid CIDR \"1.2.3.4\" skipped",
              "KAVREN_INGRESS_ACME_STAGING=\"maybe\": invalid bool, using false",
              "KAVREN_INGRESS_DEFAULT_RATE_LIMIT_RPS=\"z\": strconv.Atoi: parsing \"z\": invalid syntax (using default 0)",
              "KAVREN_INGRESS_SESSION_IDLE_TIMEOUT=\"x\": time: invalid duration \"x\" (using default 5m0s)"}}),
    [](const auto& info) { return info.param.name; });

// Uses the real environment, which setenv and unsetenv change for the whole process, so no other
// thread may be reading it meanwhile. The variable is left unset afterwards, whatever it held
// before.
TEST(LoadIngressConfig, ReadsTheProcessEnvironmentAfreshEachCall) {
  ::setenv("KAVREN_INGRESS_HTTP2_ENABLED", "false", 1);
  EXPECT_FALSE(LoadIngressConfig().HTTP2Enabled);
  ::unsetenv("KAVREN_INGRESS_HTTP2_ENABLED");
  // True again only if the second call looks the variable up anew; a result cached from the first
  // call would still be false.
  EXPECT_TRUE(LoadIngressConfig().HTTP2Enabled);
}

}  // namespace
}  // namespace kavren::ingress
