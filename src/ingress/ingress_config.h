// Ingress settings read straight from the process environment ("KAVREN_INGRESS_*").
//
// LoadIngressConfig never fails: a value that does not parse leaves its field at the default and adds a
// warning text to ConfigWarnings, in the order the variables are read. It reads the environment afresh on
// every call and keeps no state; any thread may call it (start-up once, the configuration sync per sync).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/netip.h"

namespace kavren::ingress {

struct IngressConfig {
  base::Duration DefaultDialTimeout = 30 * base::kSecond;
  base::Duration DefaultResponseHeaderTimeout = 60 * base::kSecond;
  base::Duration DefaultIdleConnTimeout = 90 * base::kSecond;
  base::Duration MaxDialTimeout = 120 * base::kSecond;
  base::Duration MaxResponseHeaderTimeout = 120 * base::kSecond;
  int64_t DefaultMaxRequestBodySize = 100 << 20;
  int64_t DefaultMaxResponseBodySize = 0;
  bool HTTP2Enabled = true;
  std::string ACMEEABKID;
  std::string ACMEEABHMACKey;  // secret: never logged
  std::vector<base::Prefix> TrustedProxies;
  bool ProxyProtocolEnabled = false;
  std::vector<base::Prefix> ProxyProtocolAllowedCIDRs;
  std::string ACMEChallengeType = "tls-alpn-01";
  bool ACMEStaging = false;
  std::string ACMEForceRenewToken;  // secret: never logged
  // The CA's directory (empty: the production or, with ACMEStaging, the staging default) and a PEM file of
  // the roots its HTTPS is checked against (empty: the system's).
  std::string ACMEDirectoryURL;
  std::string ACMECABundle;
  // TEST ONLY, for the end-to-end tests of the renewal status loop: the ACME warm-up's pass period and
  // per-host gap ("KAVREN_INGRESS_ACME_TEST_WARMUP_PERIOD", "KAVREN_INGRESS_ACME_TEST_WARMUP_GAP", duration
  // text); zero keeps the production 30 s and 10 min. Never set them in production.
  base::Duration ACMETestWarmupPeriod{0};
  base::Duration ACMETestWarmupGap{0};
  base::Duration CertWatchInterval{0};
  std::string CertFilePath;
  std::string KeyFilePath;
  int DefaultRateLimitRPS = 0;
  int DefaultRateLimitBurst = 0;
  int DefaultRetryAttempts = 0;
  std::string HealthCheckPath;
  base::Duration SessionIdleTimeout = 300 * base::kSecond;
  std::vector<std::string> ConfigWarnings;
  std::vector<std::string> PublicAddresses;
};

// Looks a variable up: none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

IngressConfig LoadIngressConfig();
// The same over another environment (tests).
IngressConfig LoadIngressConfigFrom(const EnvLookup& lookup);

}  // namespace kavren::ingress
