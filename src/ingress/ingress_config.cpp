/*
 * Fills an IngressConfig from named variables, on top of the defaults its members start with.
 * LoadIngressConfig supplies a lookup over the process environment, and LoadIngressConfigFrom
 * walks the variables in a fixed order through a short-lived Reader, which writes straight into
 * the config being built. Each Reader method treats an unset or empty variable as "keep the
 * default"; a refused value also keeps it, and the reason goes to ConfigWarnings. Checks that
 * combine several settings must come after all the reads they depend on.
 */
#include "ingress/ingress_config.h"

#include <cstdlib>

#include <fmt/core.h>

#include "base/strings.h"

namespace kavren::ingress {
namespace {

// A value as a double-quoted string with escapes, as the warnings print it (Go's %q).
std::string Quote(std::string_view s) {
  return base::Quote(s);
}

// Reads the rows in order, collecting warnings.
class Reader {
 public:
  Reader(const EnvLookup& lookup, IngressConfig& cfg) : lookup_(lookup), cfg_(cfg) {}

  // The variable's value; none when unset or empty. Names are written out whole, so that the check of the
  // help text against the code finds every one.
  std::optional<std::string> Get(std::string_view name) const {
    auto v = lookup_(name);
    // Empty counts as unset, so a default cannot be cleared with an empty value: HTTP2Enabled
    // stays true when its variable is "".
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  // The field is both input and output: it still holds the default when the warning is formatted,
  // and is overwritten only after a successful parse.
  void Duration(std::string_view name, base::Duration& field) {
    auto v = Get(name);
    if (!v) return;
    auto d = base::ParseDuration(*v);
    if (!d) {
      Warn(fmt::format("{}={}: {} (using default {})", name, Quote(*v), d.error().Message(),
                       base::FormatDuration(field)));
      return;
    }
    field = *d;
  }

  void Int64(std::string_view name, int64_t& field) {
    auto v = Get(name);
    if (!v) return;
    auto n = base::ParseInt(*v, 64);
    if (!n) {
      Warn(fmt::format("{}={}: {} (using default {})", name, Quote(*v), n.error().Message(), field));
      return;
    }
    field = *n;
  }

  // A platform-word integer (32 bits, as on the reference build).
  void Int(std::string_view name, int& field) {
    // The number is parsed wide and then checked against 32 bits: 3000000000 parses, but exceeds
    // 2147483647, so the default stays and a range warning is added.
    auto v = Get(name);
    if (!v) return;
    auto n = base::Atoi(*v);
    std::string err;
    if (!n) {
      err = n.error().Message();
    } else if (*n < INT32_MIN || *n > INT32_MAX) {
      err = fmt::format("strconv.Atoi: parsing {}: value out of range", Quote(*v));
    }
    // The text doubles as the failure flag, so both branches above must leave it non-empty;
    // otherwise the dereference below would run without a value.
    if (!err.empty()) {
      Warn(fmt::format("{}={}: {} (using default {})", name, Quote(*v), err, field));
      return;
    }
    field = static_cast<int>(*n);
  }

  // On when the value, lower-cased, is "true", or is exactly "1".
  void OnWord(std::string_view name, bool& field) {
    auto v = Get(name);
    if (!v) return;
    // Any other word means off, without a warning and even over a default of true: "yes" switches
    // HTTP2Enabled off. Spaces are not trimmed here.
    field = base::ToLowerASCII(*v) == "true" || *v == "1";
  }

  // Adds no warning whatever the value, which keeps the secrets read through it out of
  // ConfigWarnings.
  void Text(std::string_view name, std::string& field, bool trim = false) {
    auto v = Get(name);
    if (!v) return;
    field = trim ? std::string(base::TrimSpace(*v)) : *v;
  }

  void List(std::string_view name, std::vector<std::string>& field) {
    auto v = Get(name);
    if (!v) return;
    field = base::ParseList(*v);
  }

  // Networks with a prefix length; a bare address or junk is skipped with one warning per item.
  void Networks(std::string_view name, std::vector<base::Prefix>& field) {
    auto v = Get(name);
    if (!v) return;
    std::vector<base::Prefix> nets;
    for (const std::string& item : base::ParseList(*v)) {
      // The failure text is only a placeholder to reach the common skip below; the warning has its
      // own wording.
      auto p = item.find('/') == std::string::npos ? base::Result<base::Prefix>(base::Fail("no prefix length"))
                                                   : base::ParsePrefix(item);
      // An address carrying a zone is refused too, even with a prefix length.
      if (!p || !p->Addr().Zone().empty()) {
        Warn(fmt::format("{}: invalid CIDR {} skipped", name, Quote(item)));
        continue;
      }
      nets.push_back(p->Masked());
    }
    // Replaces the field even when every item was skipped, leaving it empty.
    field = std::move(nets);
  }

  void ChallengeType(std::string_view name, std::string& field) {
    auto v = Get(name);
    if (!v) return;
    std::string t = base::ToLowerASCII(base::TrimSpace(*v));
    if (t == "http-01" || t == "tls-alpn-01") {
      field = t;
      return;
    }
    // Prints the trimmed, lower-cased text rather than the raw value.
    Warn(fmt::format("{}={}: invalid, using {}", name, Quote(t), Quote(field)));
  }

  void StrictBool(std::string_view name, bool& field) {
    auto v = Get(name);
    if (!v) return;
    auto b = base::ParseBool(base::TrimSpace(*v));
    if (!b) {
      // The field is left alone here, so the fixed wording fits only a field whose default is
      // false, as with ACMEStaging.
      Warn(fmt::format("{}={}: invalid bool, using false", name, Quote(*v)));
      return;
    }
    field = *b;
  }

  void Warn(std::string w) { cfg_.ConfigWarnings.push_back(std::move(w)); }

 private:
  // Both references are borrowed, so a Reader must not outlive the lookup or the config.
  const EnvLookup& lookup_;
  IngressConfig& cfg_;
};

}  // namespace

IngressConfig LoadIngressConfigFrom(const EnvLookup& lookup) {
  IngressConfig cfg;
  Reader r(lookup, cfg);
  r.Duration("KAVREN_INGRESS_DEFAULT_DIAL_TIMEOUT", cfg.DefaultDialTimeout);
  r.Duration("KAVREN_INGRESS_DEFAULT_RESPONSE_TIMEOUT", cfg.DefaultResponseHeaderTimeout);
  r.Duration("KAVREN_INGRESS_DEFAULT_IDLE_TIMEOUT", cfg.DefaultIdleConnTimeout);
  r.Duration("KAVREN_INGRESS_MAX_DIAL_TIMEOUT", cfg.MaxDialTimeout);
  r.Duration("KAVREN_INGRESS_MAX_RESPONSE_HEADER_TIMEOUT", cfg.MaxResponseHeaderTimeout);
  r.Int64("KAVREN_INGRESS_MAX_REQUEST_BODY_SIZE", cfg.DefaultMaxRequestBodySize);
  r.Int64("KAVREN_INGRESS_MAX_RESPONSE_BODY_SIZE", cfg.DefaultMaxResponseBodySize);
  r.Text("KAVREN_INGRESS_ACME_EAB_KEY_ID", cfg.ACMEEABKID);
  r.Text("KAVREN_INGRESS_ACME_EAB_HMAC_KEY", cfg.ACMEEABHMACKey);
  r.OnWord("KAVREN_INGRESS_HTTP2_ENABLED", cfg.HTTP2Enabled);
  r.List("KAVREN_INGRESS_PUBLIC_ADDRESSES", cfg.PublicAddresses);
  r.Networks("KAVREN_INGRESS_TRUSTED_PROXIES", cfg.TrustedProxies);
  r.OnWord("KAVREN_INGRESS_PROXY_PROTOCOL", cfg.ProxyProtocolEnabled);
  r.Networks("KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS", cfg.ProxyProtocolAllowedCIDRs);
  // Runs after both reads, and also fires when the list was set but all its items were skipped.
  if (cfg.ProxyProtocolEnabled && cfg.ProxyProtocolAllowedCIDRs.empty()) {
    r.Warn("KAVREN_INGRESS_PROXY_PROTOCOL enabled without trusted CIDRs; PROXY headers will be ignored");
  }
  r.ChallengeType("KAVREN_INGRESS_ACME_CHALLENGE_TYPE", cfg.ACMEChallengeType);
  r.StrictBool("KAVREN_INGRESS_ACME_STAGING", cfg.ACMEStaging);
  // With trimming, a value of only spaces ends up as an empty string.
  r.Text("KAVREN_INGRESS_ACME_FORCE_RENEW_TOKEN", cfg.ACMEForceRenewToken, /*trim=*/true);
  r.Text("KAVREN_INGRESS_ACME_DIRECTORY_URL", cfg.ACMEDirectoryURL, /*trim=*/true);
  r.Text("KAVREN_INGRESS_ACME_CA_BUNDLE", cfg.ACMECABundle, /*trim=*/true);
  r.Duration("KAVREN_INGRESS_ACME_TEST_WARMUP_PERIOD", cfg.ACMETestWarmupPeriod);
  r.Duration("KAVREN_INGRESS_ACME_TEST_WARMUP_GAP", cfg.ACMETestWarmupGap);
  r.Duration("KAVREN_INGRESS_CERT_WATCH_INTERVAL", cfg.CertWatchInterval);
  r.Text("KAVREN_INGRESS_CERT_FILE_PATH", cfg.CertFilePath);
  r.Text("KAVREN_INGRESS_KEY_FILE_PATH", cfg.KeyFilePath);
  r.Int("KAVREN_INGRESS_DEFAULT_RATE_LIMIT_RPS", cfg.DefaultRateLimitRPS);
  r.Int("KAVREN_INGRESS_DEFAULT_RATE_LIMIT_BURST", cfg.DefaultRateLimitBurst);
  r.Int("KAVREN_INGRESS_DEFAULT_RETRY_ATTEMPTS", cfg.DefaultRetryAttempts);
  r.Text("KAVREN_INGRESS_HEALTH_CHECK_PATH", cfg.HealthCheckPath);
  r.Duration("KAVREN_INGRESS_SESSION_IDLE_TIMEOUT", cfg.SessionIdleTimeout);
  return cfg;
}

IngressConfig LoadIngressConfig() {
  return LoadIngressConfigFrom([](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a zero byte, so the name is copied before getenv sees it.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace kavren::ingress
