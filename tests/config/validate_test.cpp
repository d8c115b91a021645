/*
 * Table-driven checks of the configuration rules and of the URL and address helpers declared with
 * them. Each rule row starts from a freshly loaded ingress configuration, changes a few fields,
 * runs Validate for one service and compares the complete error text, so the wording, number and
 * order of the messages are all pinned. The remaining tests call ValidateCoordinatorURL and the
 * address predicates directly, with inputs chosen on either side of what each accepts. No state
 * passes from one row to the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/url.h"

namespace kavren::config {
namespace {

// Builds the baseline through Load, so the rows start from the defaults a loaded configuration
// carries rather than from a bare Config. The "defaults" row relies on this result passing
// Validate for ingress unchanged.
Config Valid() {
  LoadOptions opts;
  // The return type is spelled out because the two returns have different types, a string literal
  // and std::nullopt, from which a lambda can't deduce one. The lookup answers a single name and
  // reports every other variable as unset, so values it supplies don't depend on the machine
  // running the test.
  opts.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KAVREN_INGRESS_COORDINATOR_URL") return "https://coord.example";
    return std::nullopt;
  };
  auto c = Load("ingress", "0.0.0.0:8443", {}, opts);
  EXPECT_TRUE(c);
  return *c;
}

// Rebuilds the text Validate is expected to give: a fixed heading, then one indented line per
// message in the order given. For {"a", "b"} the result is "configuration validation failed:\n  -
// a\n  - b", with no newline at the end. A row must therefore list its messages in the order the
// rules report them.
std::string Joined(const std::vector<std::string>& messages) {
  std::string s = "configuration validation failed:";
  for (const auto& m : messages) s += "\n  - " + m;
  return s;
}

struct RuleCase {
  const char* name;
  // Receives the row's own configuration by reference and edits it in place; the empty lambda of
  // the first row leaves the loaded values as they are.
  std::function<void(Config&)> mutate;
  std::vector<std::string> messages;  // empty: valid
  // Kept last with a default so that ingress rows can stop after their messages; a row for another
  // service gives its name as the fourth initialiser.
  std::string service = "ingress";
};

// Limits are tested on both sides: MTU 576 and 9000 pass while 575 and 9001 fail, and a token TTL
// of exactly 168h passes while one nanosecond more fails. Rows named "do not apply" set values
// another service would refuse and expect ingress to ignore them. Plain http is accepted for the
// coordinator here, although ValidateCoordinatorURL refuses it unless its insecure flag is set.
TEST(Validate, Rules) {
  const RuleCase cases[] = {
      {"defaults", [](Config&) {}, {}},
      {"no coordinator url", [](Config& c) { c.CoordinatorURL = ""; },
       {"ingress requires coordinator URL (set via --coordinator-url or KAVREN_INGRESS_COORDINATOR_URL)"}},
      {"http coordinator passes here", [](Config& c) { c.CoordinatorURL = "http://coord.example:8080"; }, {}},
      {"malformed coordinator url", [](Config& c) { c.CoordinatorURL = "ftp://coord.example"; },
       {"invalid coordinator URL format: ftp://coord.example (must be http:// or https:// with valid host)"}},
      {"coordinator port 0", [](Config& c) { c.CoordinatorURL = "https://coord.example:0"; },
       {"invalid coordinator URL format: https://coord.example:0 (must be http:// or https:// with valid host)"}},
      {"coordinator port 65536", [](Config& c) { c.CoordinatorURL = "https://coord.example:65536"; },
       {"invalid coordinator URL format: https://coord.example:65536 (must be http:// or https:// with valid host)"}},
      {"coordinator without host", [](Config& c) { c.CoordinatorURL = "https:///v1"; },
       {"invalid coordinator URL format: https:///v1 (must be http:// or https:// with valid host)"}},
      {"empty listen", [](Config& c) { c.ListenAddr = ""; }, {"listen address is required"}},
      {"bare port listen", [](Config& c) { c.ListenAddr = ":8443"; }, {"invalid listen address: :8443"}},
      {"bracketed v6 listen", [](Config& c) { c.ListenAddr = "[::1]:8443"; }, {}},
      {"listen port letters", [](Config& c) { c.ListenAddr = "0.0.0.0:https"; },
       {"invalid listen address: 0.0.0.0:https"}},
      {"mtu 576", [](Config& c) { c.MTU = 576; }, {}},
      {"mtu 9000", [](Config& c) { c.MTU = 9000; }, {}},
      {"mtu 575", [](Config& c) { c.MTU = 575; }, {"MTU must be between 576 and 9000, got 575"}},
      {"mtu 9001", [](Config& c) { c.MTU = 9001; }, {"MTU must be between 576 and 9000, got 9001"}},
      {"quic addresses", [](Config& c) { c.QUICListenAddr = "x"; c.QUICPublicAddr = "y:"; },
       {"invalid QUIC listen address: x", "invalid QUIC public address: y:"}},
      {"tls cert without key", [](Config& c) { c.TLSCert = "/c.pem"; },
       {"both tls-cert and tls-key must be provided together"}},
      {"tls key without cert", [](Config& c) { c.TLSKey = "/k.pem"; },
       {"both tls-cert and tls-key must be provided together"}},
      {"tls pair", [](Config& c) { c.TLSCert = "/c.pem"; c.TLSKey = "/k.pem"; }, {}},
      {"mesh ca cert alone is fine for ingress", [](Config& c) { c.MeshCACert = "/ca.pem"; }, {}},
      {"firewall mode in capitals", [](Config& c) { c.FirewallMode = "NFTABLES"; },
       {"invalid firewall mode: NFTABLES (must be off, iptables, or nftables)"}},
      {"firewall mode nftables", [](Config& c) { c.FirewallMode = "nftables"; }, {}},
      {"firewall mode empty", [](Config& c) { c.FirewallMode = ""; }, {}},
      {"relay limits do not apply", [](Config& c) { c.RelayRateLimit = -1; c.RelayMaxConns = 0; }, {}},
      {"negative ttl once", [](Config& c) { c.BootstrapTokenTTL = -base::kSecond; },
       {"bootstrap token TTL cannot be negative"}},
      {"negative firewall poll", [](Config& c) { c.FirewallPoll = -base::kSecond; },
       {"firewall poll interval cannot be negative"}},
      {"quic peer without id", [](Config& c) { c.QUICPeerAddr = "1.2.3.4:4242"; c.QUICPeerID = "  "; },
       {"QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the expected peer node ID "
        "(Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery."}},
      {"bad quic peer", [](Config& c) { c.QUICPeerAddr = "peer"; c.QUICPeerID = "n1"; },
       {"invalid QUIC peer address: peer"}},
      {"mesh dns addr", [](Config& c) { c.MeshDNSAddr = "dns"; }, {"invalid MeshDNS address: dns"}},
      {"doh loopback", [](Config& c) { c.MeshDNSDoHAddr = "[::1]:8853"; }, {}},
      {"doh localhost", [](Config& c) { c.MeshDNSDoHAddr = " LocalHost:8853 "; }, {}},
      {"doh public", [](Config& c) { c.MeshDNSDoHAddr = "0.0.0.0:8853"; },
       {"invalid MeshDNS DoH address: 0.0.0.0:8853 (must be loopback host:port, e.g. 127.0.0.1:8853)"}},
      {"doh no port", [](Config& c) { c.MeshDNSDoHAddr = "127.0.0.1"; },
       {"invalid MeshDNS DoH address: 127.0.0.1 (must be loopback host:port, e.g. 127.0.0.1:8853)"}},
      {"two bad upstreams", [](Config& c) { c.MeshDNSUpstreams = "1.1.1.1:53, bad ,, 9.9.9.9 ,[::1]:53"; },
       {"invalid MeshDNS upstream: bad (must be host:port)", "invalid MeshDNS upstream: 9.9.9.9 (must be host:port)"}},
      {"acme http addr", [](Config& c) { c.ACMEHTTPAddr = ":80"; }, {"invalid ACME HTTP address: :80"}},
      {"management addresses", [](Config& c) { c.ManagementHTTPSListen = "a"; c.ManagementHTTPRedirectListen = "b"; },
       {"invalid management HTTPS address: a", "invalid management HTTP address: b"}},
      {"negative rate limits",
       [](Config& c) { c.RateLimitRPM = -1; c.RateLimitBurst = -2; c.RateLimitAuthRPM = -3; c.RateLimitAuthBurst = -4; },
       {"rate limit RPM cannot be negative: -1", "rate limit burst cannot be negative: -2",
        "auth rate limit RPM cannot be negative: -3", "auth rate limit burst cannot be negative: -4"}},
      {"acme domains without email", [](Config& c) { c.ACMEDomains = "a.example"; },
       {"ACME email is required when ACME domains are specified"}},
      {"ttl 168h", [](Config& c) { c.BootstrapTokenTTL = 168 * base::kHour; }, {}},
      {"ttl above 168h", [](Config& c) { c.BootstrapTokenTTL = 168 * base::kHour + base::kNanosecond; },
       {"bootstrap token TTL should not exceed 7 days (168h)"}},
      {"agent rules do not apply", [](Config& c) { c.IdentityPath = ""; c.AgentRuntimeMode = "container"; }, {}},
      {"several in rule order",
       [](Config& c) {
         // The fields are set in a different order from the expected messages, which run listen
         // address, coordinator URL, MTU, ACME. The report must follow the order of the rules, not
         // of the edits.
         c.ACMEDomains = "a.example";
         c.MTU = 100;
         c.ListenAddr = ":1";
         c.CoordinatorURL = "";
       },
       {"invalid listen address: :1",
        "ingress requires coordinator URL (set via --coordinator-url or KAVREN_INGRESS_COORDINATOR_URL)",
        "MTU must be between 576 and 9000, got 100", "ACME email is required when ACME domains are specified"}},
      // Rules of the services that share the record.
      {"agent", [](Config& c) { c.IdentityPath = ""; c.AgentRuntimeMode = " Container "; },
       {"agent requires either enrollment token or existing identity", "agent runtime mode must be host"},
       "agent"},
      {"agent host mode", [](Config& c) { c.AgentRuntimeMode = " HOST "; }, {}, "agent"},
      {"relay", [](Config& c) { c.RelayRateLimit = 0; c.RelayRateBurst = 0; c.RelayMaxConns = 0; c.CoordinatorURL = ""; },
       {"relay rate limit must be positive", "relay rate burst must be positive",
        "relay max connections must be at least 1"},
       "relay"},
      {"coordinator", [](Config& c) {
         // Five fields are changed but four messages expected: the malformed coordinator URL "x"
         // is not reported for this service. The limits are negative because the coordinator's
         // messages refuse only values below zero, whereas the relay row above is refused at 0.
         c.RelayRateLimit = -1; c.RelayRateBurst = -1; c.RelayMaxConns = -1; c.MeshCACert = "/ca"; c.CoordinatorURL = "x";
       },
       {"mesh-ca-key is required when mesh-ca-cert is provided", "rate limit cannot be negative",
        "rate burst cannot be negative", "max connections cannot be negative"},
       "coordinator"},
      {"dashboard", [](Config& c) { c.ManagementPublicHost = "m.example"; c.ACMEEmail = "a@example.com"; },
       {"dashboard must bind to a loopback address; publish it through kavren-ingress",
        "dashboard native management gateway has been removed; publish dashboard through kavren-ingress",
        "dashboard ACME is not supported; TLS must terminate at kavren-ingress"},
       "dashboard"},
      {"dashboard loopback", [](Config& c) { c.ListenAddr = "127.0.0.1:3000"; }, {}, "dashboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each row, so one row's edits can't reach the next.
    Config cfg = Valid();
    c.mutate(cfg);
    auto st = cfg.Validate(c.service);
    if (c.messages.empty()) {
      // GoogleTest evaluates the streamed part only when the expectation fails, so error() is read
      // only when there is an error to show.
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Fatal, because the next line reads the error. A row that is wrongly accepted ends the
      // whole test, and the rows after it don't run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), Joined(c.messages));
    }
  }
}

// Covers three kinds of refusal: text that can't be parsed, a parsed URL lacking scheme or host,
// and a scheme that isn't permitted. Blank input passes, and so does an upper-case scheme with
// spaces around the URL. "https:coord.example" parses but has no host, since the "//" is missing.
// Parse errors quote the URL with control characters escaped, so byte 0x01 appears as \x01 in the
// message.
TEST(ValidateCoordinatorURL, Schemes) {
  struct Case {
    const char* url;
    // Permits http in addition to https and nothing more: the ftp row sets it and is still
    // refused.
    bool insecure;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"", false, nullptr},
      {"   ", false, nullptr},
      {"https://coord.example", false, nullptr},
      {" HTTPS://coord.example ", false, nullptr},
      {"http://coord.example", false, "coordinator url must use https"},
      {"http://coord.example", true, nullptr},
      {"HTTP://coord.example", true, nullptr},
      {"ftp://coord.example", true, "coordinator url must use https"},
      {"coord.example", false, "coordinator url must include scheme and host"},
      {"https:coord.example", false, "coordinator url must include scheme and host"},
      {"https://", false, "coordinator url must include scheme and host"},
      {"https://[::1", false, "invalid coordinator url: parse \"https://[::1\": missing ']' in host"},
      {"https://a b", false, "invalid coordinator url: parse \"https://a b\": invalid character \" \" in host name"},
      {"https://h:x", false, "invalid coordinator url: parse \"https://h:x\": invalid port \":x\" after host"},
      {"://x", false, "invalid coordinator url: parse \"://x\": missing protocol scheme"},
      {"https://h/\x01", false, "invalid coordinator url: parse \"https://h/\\x01\": net/url: invalid control character in URL"},
      {"https://h/%zz", false, "invalid coordinator url: parse \"https://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = ValidateCoordinatorURL(c.url, c.insecure);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Pins where the helpers differ, since they aren't interchangeable: isValidAddr accepts port
// 99999, while isValidURL refuses port 0 and ports above 65535.
TEST(AddressCheckers, Table) {
  EXPECT_TRUE(isValidAddr("0.0.0.0:8443"));
  EXPECT_TRUE(isValidAddr("[::1]:53"));
  EXPECT_TRUE(isValidAddr("host:99999"));  // no range check
  EXPECT_FALSE(isValidAddr(":8443"));
  EXPECT_FALSE(isValidAddr("host"));
  EXPECT_FALSE(isValidAddr("host:"));
  EXPECT_FALSE(isValidAddr("host:8a"));

  // Surrounding spaces are tolerated, which suits entries cut from a comma-separated list.
  EXPECT_TRUE(isValidDNSUpstream(" 1.1.1.1:53 "));
  EXPECT_TRUE(isValidDNSUpstream("[2606:4700::1111]:53"));
  EXPECT_FALSE(isValidDNSUpstream("1.1.1.1"));
  EXPECT_FALSE(isValidDNSUpstream(":53"));
  EXPECT_FALSE(isValidDNSUpstream("dns:x"));

  EXPECT_TRUE(isLoopbackDNSHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackDNSHost("[::1]"));
  EXPECT_TRUE(isLoopbackDNSHost("127.8.9.10"));
  EXPECT_FALSE(isLoopbackDNSHost("10.0.0.1"));
  // The name must match as a whole; beginning with "localhost" is not enough.
  EXPECT_FALSE(isLoopbackDNSHost("localhost.example"));

  EXPECT_TRUE(isLoopbackAddr("127.0.0.1:3000"));
  EXPECT_TRUE(isLoopbackAddr("[::1]:3000"));
  EXPECT_TRUE(isLoopbackAddr("::1:3000"));  // no split: everything before the last ':'
  // A loopback host without a port is still refused, because this check expects host and port
  // together.
  EXPECT_FALSE(isLoopbackAddr("127.0.0.1"));
  EXPECT_FALSE(isLoopbackAddr("0.0.0.0:3000"));

  EXPECT_TRUE(isValidURL("https://coord.example"));
  EXPECT_TRUE(isValidURL("HTTP://coord.example:65535/x"));
  EXPECT_TRUE(isValidURL("https://[::1]:443"));
  // Empty is invalid here, whereas ValidateCoordinatorURL lets it pass, so a caller with an
  // optional URL must test for empty first.
  EXPECT_FALSE(isValidURL(""));
  EXPECT_FALSE(isValidURL("https://coord.example:0"));
  EXPECT_FALSE(isValidURL("https://coord.example:123456"));
  EXPECT_FALSE(isValidURL("https://:443"));
  EXPECT_FALSE(isValidURL("mailto:a@example.com"));
  EXPECT_FALSE(isValidURL("https://a b"));
}

}  // namespace
}  // namespace kavren::config
