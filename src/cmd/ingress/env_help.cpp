/*
 * Builds the help text on environment variables, with the flag, default and meaning of each entry.
 * It draws on two tables: the settings from config, with defaults looked up by flag, and the rows
 * of DirectVariables, for variables that components read without a flag. EnvironmentHelp goes
 * through the sections in a fixed order and walks a table again for each section that needs it, so
 * the order of rows in a table is their order in the output. Entry gives both kinds of row the
 * same layout. The closing paragraph is plain text, outside both tables.
 */
#include "cmd/ingress/env_help.h"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/duration.h"
#include "cmd/ingress/startup.h"
#include "config/config.h"
#include "config/flags.h"
#include "ingress/ingress_config.h"
#include "ingress/l4/l4_protector.h"
#include "ingress/l4/tcp_relay.h"
#include "ingress/l4/udp_proxy.h"
#include "ingress/ratelimit/ratelimit.h"
#include "net/tls/settings.h"
#include "waf/audit.h"
#include "waf/body.h"
#include "waf/bola.h"
#include "waf/challenge.h"

namespace kavren::cmd {

namespace {

// Chooses the section in which a row of DirectVariables is printed. Settings with a flag do not
// use it: for them an empty or filled ingress text decides. A new value here needs its own loop in
// EnvironmentHelp, or its rows are left out of the help without any error.
enum class Group { kDirect, kNoEffect, kTestOnly };

// A variable a component reads itself: its name, its default as text ("" for none) and what it does.
struct Variable {
  std::string name;
  // Already in printable form, quotes included where wanted; Entry shows an empty one as "no
  // default".
  std::string def;
  std::string meaning;
  // A row that names no group is listed among the variables that take effect, so one without
  // effect has to say so.
  Group group = Group::kDirect;
};

std::string Quoted(std::string_view s) { return config::GoQuote(s); }
// For variables that take a bare number of seconds, where FormatDuration's text would mislead. The
// cast drops a part of a second: 1500 ms would read "1".
std::string Seconds(base::Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// Gives the same spelling that the help text lists as accepted for the minimum TLS version.
std::string VersionText(uint16_t v) {
  switch (v) {
    case net::tls::kTLS10: return "1.0";
    case net::tls::kTLS11: return "1.1";
    case net::tls::kTLS12: return "1.2";
    case net::tls::kTLS13: return "1.3";
  }
  // A code outside the four cases is shown as hex, padded to six characters with its prefix: 10
  // would read 0x000a.
  return fmt::format("{:#06x}", v);
}

// Turns the default suite ids into the comma-separated names the variable takes. The outer loop
// keeps the order of the default list, whatever the order of the name map.
std::string DefaultCipherSuites() {
  std::string out;
  for (uint16_t id : net::tls::defaultTLSCipherSuites) {
    for (const auto& [name, code] : net::tls::cipherSuiteNameMap()) {
      // The map leads from name to code, so a name is found by scanning. The scan does not stop at
      // a match: an id with two names would be listed under both, and one without a name is left
      // out.
      if (code != id) continue;
      if (!out.empty()) out += ',';
      out += name;
    }
  }
  return out;
}

// Makes the rows for variables without a flag. Most defaults that are not empty come from the
// components' own constants and default objects, so a change there shows up here by itself. The
// meanings are written by hand, along with limits such as "1 to 8", and must be changed together
// with the component.
std::vector<Variable> DirectVariables() {
  // These three objects are made just to read their default values; nothing is loaded into them.
  const ingress::IngressConfig in;
  const net::tls::H2ServerSettings h2;
  const ingress::l4::UDPSessionLimits udp;
  // Shared wording for rows of the kNoEffect group. It does not set the group, which each of those
  // rows must still name.
  const std::string noEffect = "read and checked (a bad value is a warning), no effect on this node";
  // Each row is name, default, meaning and, where needed, group. The first three are all strings,
  // so swapping two of them still compiles and shows up as a wrong line in the help.
  return {
      // The ingress settings without flags.
      {"KAVREN_INGRESS_HTTP2_ENABLED", in.HTTP2Enabled ? "true" : "false",
       "offers h2 to clients and speaks HTTP/2 to mesh backends; on only for true (any case) or 1"},
      {"KAVREN_INGRESS_TRUSTED_PROXIES", "",
       "proxies (address/prefix, comma-separated) whose X-Forwarded-For names the client for the whole chain; "
       "the fail2ban jails never ban them"},
      {"KAVREN_INGRESS_PROXY_PROTOCOL", in.ProxyProtocolEnabled ? "true" : "false",
       "reads a PROXY protocol header (v1 or v2) on the public listener; on for true (any case) or 1"},
      {"KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS", "",
       "peers that must send that header, whose client address is then used; from others it is dropped"},
      {"KAVREN_INGRESS_ACME_EAB_KEY_ID", "", "key id of the ACME CA's external account binding"},
      {"KAVREN_INGRESS_ACME_EAB_HMAC_KEY", "", "that binding's HMAC key (secret); set both or neither"},
      {"KAVREN_INGRESS_ACME_CHALLENGE_TYPE", Quoted(in.ACMEChallengeType),
       "http-01 or tls-alpn-01, only a label of the ACME log lines: validation is always TLS-ALPN-01"},
      {"KAVREN_INGRESS_ACME_STAGING", in.ACMEStaging ? "true" : "false",
       "Let's Encrypt's staging CA in place of production (when no directory URL is set)"},
      {"KAVREN_INGRESS_ACME_DIRECTORY_URL", "", "the ACME CA's directory URL; empty: Let's Encrypt"},
      {"KAVREN_INGRESS_ACME_CA_BUNDLE", "",
       "PEM file of the roots the ACME CA's HTTPS is checked against; empty: the system's"},
      {"KAVREN_INGRESS_ACME_FORCE_RENEW_TOKEN", "",
       "bearer token of the ACME cache admin paths under /v1/admin/acme (secret); empty: the paths are off"},
      {"KAVREN_INGRESS_CERT_WATCH_INTERVAL", base::FormatDuration(in.CertWatchInterval),
       "how often the static certificate and key are re-read; 0s: loaded once at start"},
      {"KAVREN_INGRESS_CERT_FILE_PATH", "",
       "static certificate file served in place of the tls-cert file (static mode still needs both tls settings)"},
      {"KAVREN_INGRESS_KEY_FILE_PATH", "", "its key file, in place of the tls-key file"},
      {"KAVREN_INGRESS_MGMT_VHOST", "", "the platform's management host, the one the next variable protects"},
      {"KAVREN_INGRESS_MGMT_VHOST_ALLOWLIST", "",
       "networks (comma-separated) that alone may reach the management host: its WAF IP allowlist at start"},
      // Front-door TLS and HTTP/2.
      {"KAVREN_TLS_MIN_VERSION", VersionText(net::tls::defaultTLSMinVersion),
       "lowest TLS version of the public listener: 1.0, 1.1, 1.2 or 1.3"},
      {"KAVREN_TLS_CIPHER_SUITES", DefaultCipherSuites(),
       "TLS 1.2 cipher suites by IANA name, comma-separated; \"default\": the TLS library's own list"},
      {"KAVREN_H2_MAX_STREAMS", std::to_string(h2.MaxConcurrentStreams), "concurrent streams per HTTP/2 connection"},
      {"KAVREN_H2_MAX_FRAME_SIZE", std::to_string(h2.MaxReadFrameSize),
       "largest HTTP/2 frame the server reads (16384 to 16777215)"},
      {"KAVREN_H2_IDLE_TIMEOUT", std::to_string(h2.IdleTimeout),
       "seconds an HTTP/2 connection without a stream stays open"},
      {"KAVREN_H2_READ_IDLE_TIMEOUT", std::to_string(h2.ReadIdleTimeout),
       "seconds without a frame before the server sends a PING"},
      // L4 relays.
      {"KAVREN_L4_RATE_PER_SECOND", std::to_string(ingress::l4::defaultL4RatePerSecond),
       fmt::format("new L4 connections a second per source address (bursts of {} times that)",
                   ingress::l4::l4BurstMultiplier)},
      {"KAVREN_L4_MAX_CONCURRENT", std::to_string(ingress::l4::defaultL4MaxConcurrent),
       "open L4 connections per source address"},
      {"KAVREN_L4_UDP_MAX_SESSIONS", std::to_string(udp.maxSessions), "UDP sessions per udp route"},
      {"KAVREN_L4_UDP_MAX_SESSIONS_PER_SOURCE", std::to_string(udp.maxSessionsPerSource),
       "UDP sessions per client address of a route"},
      // WAF.
      {"KAVREN_WAF_BODY_LIMIT", std::to_string(waf::kDefaultBodyInspectionLimit),
       "bytes of a request body the WAF inspects"},
      {"KAVREN_WAF_BOLA_ENABLED", waf::parseBOLAEnabled(std::nullopt) ? "true" : "false",
       "the cross-tenant object access detector; off for anything but true, 1, yes, on or empty"},
      {"KAVREN_WAF_BOLA_MAX_SIZE", std::to_string(waf::kDefaultBOLAMaxSize), "objects that detector remembers"},
      {"KAVREN_WAF_BOLA_TTL_SECONDS", Seconds(waf::kDefaultBOLATTL),
       "seconds an object's owner is remembered after its last use"},
      {"KAVREN_WAF_AUDIT_BUFFER", std::to_string(waf::kDefaultAuditBuffer),
       fmt::format("WAF audit events kept in memory (at most {}); 0, negative or not a number: none",
                   waf::kMaxAuditBuffer)},
      {"KAVREN_WAF_CHALLENGE_DIFFICULTY", std::to_string(waf::kDefaultChallengeDifficulty),
       "leading zero hex digits the proof-of-work challenge asks for (1 to 8)"},
      {"KAVREN_WAF_CHALLENGE_SECRET", "",
       "key of the challenge tokens and clearance cookies (secret); empty: read from the secret file, or made "
       "and saved there"},
      {"KAVREN_WAF_CHALLENGE_SECRET_FILE", Quoted(waf::kDefaultChallengeSecretFile),
       "where that key is kept (mode 0600; its directory is made)"},
      {"KAVREN_IP_ALLOWLIST", "", "client networks (address/prefix, comma-separated) that skip the WAF"},
      {"KAVREN_OPERATOR_IPS", "", "operator addresses or networks (comma-separated) that skip the WAF too"},
      // Read, but nothing uses the value.
      {"KAVREN_INGRESS_RATE_LIMIT_AUTH_ENABLED", "",
       "read, no effect: the auth class follows KAVREN_INGRESS_RATE_LIMIT_ENABLED", Group::kNoEffect},
      {"KAVREN_MAX_BODY_BYTES", std::to_string(h2.MaxUploadSizePerStream), "read, no effect on this node",
       Group::kNoEffect},
      {"KAVREN_INGRESS_DEFAULT_DIAL_TIMEOUT", base::FormatDuration(in.DefaultDialTimeout), noEffect, Group::kNoEffect},
      {"KAVREN_INGRESS_DEFAULT_RESPONSE_TIMEOUT", base::FormatDuration(in.DefaultResponseHeaderTimeout), noEffect,
       Group::kNoEffect},
      {"KAVREN_INGRESS_DEFAULT_IDLE_TIMEOUT", base::FormatDuration(in.DefaultIdleConnTimeout), noEffect,
       Group::kNoEffect},
      {"KAVREN_INGRESS_MAX_DIAL_TIMEOUT", base::FormatDuration(in.MaxDialTimeout), noEffect, Group::kNoEffect},
      {"KAVREN_INGRESS_MAX_RESPONSE_HEADER_TIMEOUT", base::FormatDuration(in.MaxResponseHeaderTimeout), noEffect,
       Group::kNoEffect},
      {"KAVREN_INGRESS_MAX_REQUEST_BODY_SIZE", std::to_string(in.DefaultMaxRequestBodySize), noEffect,
       Group::kNoEffect},
      {"KAVREN_INGRESS_MAX_RESPONSE_BODY_SIZE", std::to_string(in.DefaultMaxResponseBodySize), noEffect,
       Group::kNoEffect},
      {"KAVREN_INGRESS_PUBLIC_ADDRESSES", "", noEffect, Group::kNoEffect},
      {"KAVREN_INGRESS_DEFAULT_RATE_LIMIT_RPS", std::to_string(in.DefaultRateLimitRPS), noEffect, Group::kNoEffect},
      {"KAVREN_INGRESS_DEFAULT_RATE_LIMIT_BURST", std::to_string(in.DefaultRateLimitBurst), noEffect,
       Group::kNoEffect},
      {"KAVREN_INGRESS_DEFAULT_RETRY_ATTEMPTS", std::to_string(in.DefaultRetryAttempts), noEffect, Group::kNoEffect},
      {"KAVREN_INGRESS_HEALTH_CHECK_PATH", "", noEffect, Group::kNoEffect},
      {"KAVREN_INGRESS_SESSION_IDLE_TIMEOUT", base::FormatDuration(in.SessionIdleTimeout), noEffect,
       Group::kNoEffect},
      // For the end-to-end tests.
      {"KAVREN_INGRESS_ACME_TEST_WARMUP_PERIOD", base::FormatDuration(in.ACMETestWarmupPeriod),
       "replaces the ACME warm-up's 30 s pass period (0s: kept); warns acme_test_warmup_settings_in_use",
       Group::kTestOnly},
      {"KAVREN_INGRESS_ACME_TEST_WARMUP_GAP", base::FormatDuration(in.ACMETestWarmupGap),
       "replaces its 10 min gap per host (0s: kept)", Group::kTestOnly},
      {"KAVREN_L4_TEST_IDLE_TIMEOUT", "0",
       fmt::format("whole seconds replacing the TCP relay's idle bound of {} (0: kept); warns "
                   "l4_test_idle_timeout_in_use",
                   base::FormatDuration(ingress::l4::kDefaultTCPRelayIdleTimeout)),
       Group::kTestOnly},
  };
}

// Appends one entry to out: a line with the name and, in brackets, flag and default, then the
// meaning on a line of its own. Flag "x" and default "5" give "(-x, default 5)"; without a flag
// the bracket holds the default alone.
void Entry(std::string& out, std::string_view name, std::string_view flag, std::string_view def,
           std::string_view meaning) {
  out += fmt::format("  {} (", name);
  if (!flag.empty()) out += fmt::format("-{}, ", flag);
  out += def.empty() ? std::string("no default") : fmt::format("default {}", def);
  out += ")\n";
  // Four spaces and a tab are the indent Go's flag package prints before a usage text. It is
  // written once, so a meaning with a line break would lose the indent on its second line.
  if (!meaning.empty()) out += fmt::format("    \t{}\n", meaning);
}

}  // namespace

// Returns the whole text, starting with an empty line and ending in a line break, so it can follow
// other output directly.
std::string EnvironmentHelp() {
  // Made with the same service name that VariableName gets below, so that a variable and its
  // default belong to one service.
  const auto defaults = config::BuiltInDefaults(kServiceName, kDefaultListenAddr);
  // A flag without a built-in default yields an empty string, which Entry prints as "no default"
  // instead of failing. The result may be passed on as a view because the temporary lasts until
  // the Entry call ends, and Entry copies what it needs.
  auto defaultOf = [&](std::string_view flag) {
    auto it = defaults.find(flag);
    return it == defaults.end() ? std::string() : it->second;
  };
  // Built once and walked three times, once for each group.
  const std::vector<Variable> direct = DirectVariables();

  std::string out =
      "\nEnvironment variables. A setting's variable gives its flag's default: the flag wins over the variable, "
      "the variable\nover the built-in default shown here.\n\nSettings of this node:\n";
  for (const auto& s : config::Settings()) {
    // The ingress text does two jobs: when filled it marks the setting as one this node uses, and
    // it is the meaning printed.
    if (!s.ingress.empty()) Entry(out, config::VariableName(kServiceName, s.suffix), s.flag, defaultOf(s.flag), s.ingress);
  }
  out += "\nRead by the node's components directly (no flag):\n";
  for (const auto& v : direct) {
    // These variables have no flag, so the empty argument keeps the flag part out of the brackets.
    if (v.group == Group::kDirect) Entry(out, v.name, "", v.def, v.meaning);
  }
  out += "\nRead and checked, but without effect on this node (a malformed value of one with a flag still stops "
         "the start):\n";
  for (const auto& s : config::Settings()) {
    // The exact opposite of the test in the first settings loop, so each setting appears in one of
    // the two sections and in no other. These have no text of their own for this node and share a
    // fixed meaning.
    if (s.ingress.empty()) {
      Entry(out, config::VariableName(kServiceName, s.suffix), s.flag, defaultOf(s.flag),
            "a setting of the product's other services");
    }
  }
  // Continues the same section: the direct variables without effect follow the flagged settings
  // under one heading.
  for (const auto& v : direct) {
    if (v.group == Group::kNoEffect) Entry(out, v.name, "", v.def, v.meaning);
  }
  out += "\nTest only, for the end-to-end tests (never set them in production):\n";
  for (const auto& v : direct) {
    // The prefix repeats the heading's warning, so that an entry read on its own still carries it.
    if (v.group == Group::kTestOnly) Entry(out, v.name, "", v.def, "test only: " + v.meaning);
  }
  // Variables that are in neither table are named here by hand, so a change in what is read from
  // the environment has to be made in this text as well. The line breaks are part of the literal
  // and set by hand too.
  out +=
      "\nAlso read: XDG_CONFIG_HOME, else HOME (the directory of the default identity and ACME cache paths; "
      "with neither, the\nworking directory); SSL_CERT_FILE and SSL_CERT_DIR (where the system roots of outbound "
      "HTTPS are); libcurl's\nhttp_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY (outbound HTTP calls); PATH (nft, "
      "iptables-restore,\nfail2ban-client, systemctl); TZ (the metric storage's time zone); DISPLAY, "
      "WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP\nand DESKTOP_SESSION (the host kind the heartbeat reports).\n";
  return out;
}

}  // namespace kavren::cmd
