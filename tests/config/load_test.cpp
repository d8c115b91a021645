/*
 * Tests how a service's configuration is built from environment variables, built-in defaults and
 * command-line flags. A helper feeds Load() from a map, so the real environment plays no part, and
 * captures the text meant for standard error. Variables are converted first and become the flags'
 * defaults; the flags are parsed next and win; checks on the final values come last. Much of the
 * rest pins down exact error texts, their order, and the differences between the several word and
 * number parsers.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/flags.h"

namespace kavren::config {
namespace {

using Env = std::map<std::string, std::string>;

struct Loaded {
  base::Result<Config> result;
  std::string usage;  // what the flag set wrote to standard error
};

// Runs Load() with a fixed host name and default listen address, so results do not depend on the
// machine. The service name selects both the variable prefix and the set of defaults.
Loaded LoadWith(const Env& env, std::vector<std::string> args = {}, std::string_view service = "ingress") {
  Loaded out;
  LoadOptions opts;
  opts.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // An absent variable is nullopt and a set but empty one is "", so Load() can see the
    // difference; the tests below expect an empty one to fall back to the default as well.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  opts.usage = [&out](std::string_view text) { out.usage += text; };
  opts.hostName = "host-1";
  out.result = Load(service, "0.0.0.0:8443", args, opts);
  return out;
}

// Gives a marker text on success, so it can be streamed into a failure message without first
// checking the result.
std::string ErrorOf(const Loaded& l) { return l.result ? std::string("<no error>") : l.result.error().Message(); }

TEST(Load, DefaultsForIngress) {
  auto l = LoadWith({{"XDG_CONFIG_HOME", "/cfg"}});
  ASSERT_TRUE(l.result) << ErrorOf(l);
  const Config& c = *l.result;
  EXPECT_EQ(c.ListenAddr, "0.0.0.0:8443");
  EXPECT_EQ(c.NodeKind, "platform");
  EXPECT_EQ(c.MTU, 1433);
  EXPECT_EQ(c.FirewallMode, "off");
  EXPECT_EQ(c.FirewallPoll, 10 * base::kSecond);
  EXPECT_EQ(c.BootstrapTokenTTL, 24 * base::kHour);
  EXPECT_EQ(c.NodeTokenRotationInterval, base::Duration{0});
  EXPECT_TRUE(c.RateLimitOn);
  EXPECT_EQ(c.RateLimitRPM, 0);
  EXPECT_EQ(c.RateLimitBurst, 0);
  EXPECT_TRUE(c.TrustMeshCA);
  EXPECT_TRUE(c.AutoUpdateEnabled);
  EXPECT_TRUE(c.RemoteSSHRequireSupervisorApproval);
  EXPECT_FALSE(c.RemoteSSHEnabled);
  EXPECT_TRUE(c.RemoteSSHAllowedUsers.empty());
  EXPECT_EQ(c.MeshDNSTTL, 30);
  EXPECT_EQ(c.MeshDNSRefresh, 30);
  EXPECT_EQ(c.RelayRateLimit, 1000);
  EXPECT_EQ(c.RelayRateBurst, 200);
  EXPECT_EQ(c.RelayMaxConns, 10000);
  EXPECT_EQ(c.RelayStatePath, "/var/lib/kavren/relay.state");
  EXPECT_EQ(c.FirewallChain, "KAVREN");
  EXPECT_EQ(c.FirewallState, "/var/lib/kavren/firewall");
  EXPECT_EQ(c.ACMEHTTPAddr, "0.0.0.0:80");
  EXPECT_EQ(c.IdentityPath, "/cfg/kavren/ingress_identity.json");
  EXPECT_EQ(c.ACMECacheDir, "/cfg/kavren/acme");
  // These four stay empty for ingress, while other services have defaults for them: the agent
  // listens for QUIC and mesh DNS and takes its node name from the host, and the coordinator has a
  // store path.
  EXPECT_EQ(c.StorePath, "");
  EXPECT_EQ(c.QUICListenAddr, "");
  EXPECT_EQ(c.MeshDNSAddr, "");
  EXPECT_EQ(c.NodeName, "");
  // A successful load writes nothing to standard error.
  EXPECT_TRUE(l.usage.empty());
}

TEST(Load, DefaultPathsFollowTheConfigurationDirectory) {
  struct Case {
    Env env;
    const char* identity;
    const char* acme;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/"}}, "/x/kavren/ingress_identity.json", "/x/kavren/acme"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/kavren/ingress_identity.json", "/home/u/.config/kavren/acme"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/kavren/ingress_identity.json", "/h/.config/kavren/acme"},
      {{}, "ingress_identity.json", "kavren_acme"},
      {{{"HOME", "/h"}, {"KAVREN_INGRESS_IDENTITY", "/id.json"}, {"KAVREN_INGRESS_ACME_CACHE", "/acme"}},
       "/id.json", "/acme"},
  };
  // The order of choice is the path's own variable, then a non-empty XDG_CONFIG_HOME, then .config
  // under HOME, and last a relative file name. "/x/" shows that a trailing slash is not doubled,
  // and the row with an empty XDG_CONFIG_HOME falls through to HOME.
  for (const auto& c : cases) {
    auto l = LoadWith(c.env);
    ASSERT_TRUE(l.result) << ErrorOf(l);
    EXPECT_EQ(l.result->IdentityPath, c.identity);
    EXPECT_EQ(l.result->ACMECacheDir, c.acme);
  }
  // Called directly because ingress leaves StorePath empty, so Load() would not show this
  // fallback.
  EXPECT_EQ(defaultStorePath([](std::string_view) { return std::nullopt; }), "kavren_coordinator_store.json");
}

TEST(Load, VariablesBecomeFlagDefaultsAndFlagsWin) {
  Env env = {{"KAVREN_INGRESS_COORDINATOR_URL", "https://coord.example"},
             {"KAVREN_INGRESS_MTU", "1400"},
             {"KAVREN_INGRESS_NODE_KIND", " System "},
             {"KAVREN_INGRESS_REMOTE_SSH_ALLOWED_USERS", "a, ,b,"},
             {"KAVREN_INGRESS_TRUST_USERS", "  alice,bob  "},
             {"KAVREN_INGRESS_FIREWALL_MODE", ""},
             {"KAVREN_INGRESS_INSECURE_HTTP", "1"},
             {"KAVREN_INGRESS_FIREWALL_POLL", "1m30s"}};
  auto l = LoadWith(env);
  ASSERT_TRUE(l.result) << ErrorOf(l);
  EXPECT_EQ(l.result->CoordinatorURL, "https://coord.example");
  EXPECT_EQ(l.result->MTU, 1400);
  // " System " is trimmed, matched without regard to case and turned into "platform".
  EXPECT_EQ(l.result->NodeKind, "platform");
  EXPECT_EQ(l.result->RemoteSSHAllowedUsers, (std::vector<std::string>{"a", "b"}));
  // Only the ends are trimmed; this value stays one comma-separated string, unlike the SSH user
  // list above.
  EXPECT_EQ(l.result->TrustMeshCAUsers, "alice,bob");
  EXPECT_EQ(l.result->FirewallMode, "off");  // empty variable: the built-in default
  EXPECT_TRUE(l.result->AllowInsecureHTTP);
  EXPECT_EQ(l.result->FirewallPoll, 90 * base::kSecond);

  // The same variables as before, each overridden by a flag. One or two dashes, and "=value" or a
  // separate argument, all work; the boolean needs the "=" form to be set to false.
  auto f = LoadWith(env, {"-mtu", "1500", "--coordinator-url=https://other.example", "-insecure-http=false",
                          "-node-kind", "core", "-firewall-poll", "5s"});
  ASSERT_TRUE(f.result) << ErrorOf(f);
  EXPECT_EQ(f.result->MTU, 1500);
  EXPECT_EQ(f.result->CoordinatorURL, "https://other.example");
  EXPECT_FALSE(f.result->AllowInsecureHTTP);
  EXPECT_EQ(f.result->NodeKind, "core");
  EXPECT_EQ(f.result->FirewallPoll, 5 * base::kSecond);
}

// Each typed variable's failure, with the text the error begins with.
TEST(Load, MalformedVariablesFailInOrder) {
  // Each row sets one variable and leaves the others at their defaults. Integers are plain decimal
  // without spaces, so " 1433", "1e3" and "0x10" all fail. Durations need a unit, and "1d" fails
  // because days are not one. Booleans come in two kinds: the mesh CA and auto-update variables
  // take on/off words, while the others refuse "on" or "yes".
  struct Case {
    const char* suffix;
    const char* value;
    const char* prefix;
  } cases[] = {
      {"_MTU", "abc", "parse mtu: "},
      {"_MTU", " 1433", "parse mtu: "},
      {"_MESH_DNS_TTL", "x", "parse mesh dns ttl: "},
      {"_MESH_DNS_REFRESH", "1.5", "parse mesh dns refresh: "},
      {"_MESH_DNS_IPV6", "yes", "parse mesh dns ipv6: "},
      {"_FIREWALL_POLL", "10", "parse firewall poll: "},
      {"_RATE_LIMIT_RPM", "ten", "parse rate limit rpm: "},
      {"_RATE_LIMIT_BURST", "-", "parse rate limit burst: "},
      {"_TRUST_MESH_CA", "maybe",
       "parse trust mesh ca: invalid value \"maybe\" (want on/off/true/false/1/0/yes/no)"},
      {"_AUTO_UPDATE", "sometimes",
       "parse auto update: invalid value \"sometimes\" (want on/off/true/false/1/0/yes/no)"},
      {"_RATE_LIMIT_AUTH_RPM", "1e3", "parse auth rate limit rpm: "},
      {"_RATE_LIMIT_AUTH_BURST", "0x10", "parse auth rate limit burst: "},
      {"_REMOTE_SSH_ENABLED", "on", "parse remote ssh enabled: "},
      {"_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL", "y", "parse remote ssh require supervisor approval: "},
      {"_RATE_LIMIT", "lots", "parse rate limit: "},
      {"_RATE_BURST", "lots", "parse rate burst: "},
      {"_MAX_CONNECTIONS", "lots", "parse max connections: "},
      {"_QUEUE", "q", "parse queue: "},
      {"_ZERO_COPY", "nope", "parse zero-copy: "},
      {"_INSECURE_HTTP", "nope", "parse insecure http: "},
      {"_METRICS_PUBLIC", "nope", "parse metrics public: "},
      {"_EXIT_NODE", "nope", "parse exit node intent: "},
      {"_REQUIRE_CA_KEK", "nope", "parse require ca kek: "},
      {"_BOOTSTRAP_TOKEN_TTL", "1d", "parse bootstrap token ttl: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto l = LoadWith({{std::string("KAVREN_INGRESS") + c.suffix, c.value}});
    ASSERT_FALSE(l.result);
    EXPECT_TRUE(ErrorOf(l).starts_with(c.prefix)) << ErrorOf(l);
    EXPECT_GT(ErrorOf(l).size(), std::string_view(c.prefix).size() - 1);
  }
  // The integer parser's own message follows the colon.
  auto mtu = LoadWith({{"KAVREN_INGRESS_MTU", "abc"}});
  // The prefix alone does not show which text was refused, so the parser's message has to quote
  // it.
  EXPECT_NE(ErrorOf(mtu).find("\"abc\""), std::string::npos) << ErrorOf(mtu);
  // The first failure in conversion order wins, whatever the variables' table order.
  auto two = LoadWith({{"KAVREN_INGRESS_BOOTSTRAP_TOKEN_TTL", "x"}, {"KAVREN_INGRESS_MESH_DNS_TTL", "x"}});
  // Both values are malformed, and the mesh DNS TTL is reported because it is converted before the
  // bootstrap token TTL. Moving a conversion changes which error an operator sees first.
  EXPECT_TRUE(ErrorOf(two).starts_with("parse mesh dns ttl: ")) << ErrorOf(two);
  // A flag cannot rescue a malformed variable: variables are converted first.
  auto rescued = LoadWith({{"KAVREN_INGRESS_MTU", "abc"}}, {"-mtu", "1500"});
  EXPECT_TRUE(ErrorOf(rescued).starts_with("parse mtu: ")) << ErrorOf(rescued);
}

TEST(Load, RateLimitEnabledWords) {
  // This variable turns the limit off only for exactly "false", "0" or "no". There is no trimming
  // and no case folding, so "NO", " false" and even "off" leave it on, and no value is an error.
  const std::pair<const char*, bool> cases[] = {
      {"", true},      {"  ", true},     {"false", false}, {"0", false}, {"no", false},
      {"False", true}, {" false", true}, {"NO", true},     {"off", true}, {"true", true},
  };
  for (const auto& [value, want] : cases) {
    auto l = LoadWith({{"KAVREN_INGRESS_RATE_LIMIT_ENABLED", value}});
    ASSERT_TRUE(l.result) << ErrorOf(l);
    EXPECT_EQ(l.result->RateLimitOn, want) << '"' << value << '"';
  }
}

TEST(Load, OnOffWords) {
  // Here values are trimmed and compared without regard to case, and "off" does mean false. An
  // empty or blank value keeps the default, which is true for both variables.
  const std::pair<const char*, bool> cases[] = {
      {" YES ", true}, {"on", true}, {"1", true}, {"True", true}, {"", true}, {" ", true},
      {"off", false},  {"No", false}, {"0", false}, {"FALSE", false},
  };
  for (const auto& [value, want] : cases) {
    auto l = LoadWith({{"KAVREN_INGRESS_TRUST_MESH_CA", value}, {"KAVREN_INGRESS_AUTO_UPDATE", value}});
    ASSERT_TRUE(l.result) << ErrorOf(l);
    EXPECT_EQ(l.result->TrustMeshCA, want) << '"' << value << '"';
    EXPECT_EQ(l.result->AutoUpdateEnabled, want) << '"' << value << '"';
  }
}

TEST(Load, EmptyListenAddressAfterFlags) {
  // The flag overrides the default with an empty string, and the check after parsing refuses it.
  auto l = LoadWith({}, {"-listen="});
  EXPECT_EQ(ErrorOf(l), "listen address is empty");
  // An empty variable falls back to the default listen address instead.
  auto v = LoadWith({{"KAVREN_INGRESS_LISTEN", ""}});
  ASSERT_TRUE(v.result);
  EXPECT_EQ(v.result->ListenAddr, "0.0.0.0:8443");
}

TEST(Load, OtherServicesUseTheirNameAndDefaults) {
  // The malformed ingress variable does no harm here, because the agent reads only names with its
  // own prefix.
  auto agent = LoadWith({{"KAVREN_AGENT_MTU", "1300"}, {"KAVREN_INGRESS_MTU", "abc"}}, {}, "agent");
  ASSERT_TRUE(agent.result) << ErrorOf(agent);
  EXPECT_EQ(agent.result->MTU, 1300);
  EXPECT_EQ(agent.result->NodeKind, "peer");
  // Taken from the host name that LoadWith() passes in.
  EXPECT_EQ(agent.result->NodeName, "host-1");
  EXPECT_TRUE(agent.result->RemoteSSHEnabled);
  // The agent has remote SSH on for any user by default, while ingress has it off with an empty
  // list.
  EXPECT_EQ(agent.result->RemoteSSHAllowedUsers, (std::vector<std::string>{"*"}));
  EXPECT_EQ(agent.result->QUICListenAddr, "0.0.0.0:4242");
  EXPECT_EQ(agent.result->MeshDNSAddr, "127.0.0.1:53");
  EXPECT_EQ(agent.result->MeshDNSDoHAddr, "127.0.0.1:8853");
  EXPECT_EQ(agent.result->AgentCompatibilityReportPath, "/var/lib/kavren/agent/install_compatibility.json");

  auto coord = LoadWith({{"HOME", "/h"}}, {}, "coordinator");
  ASSERT_TRUE(coord.result);
  // The identity path is fixed although HOME is set; only the store path follows the configuration
  // directory.
  EXPECT_EQ(coord.result->IdentityPath, "/var/lib/kavren/coordinator/remote_ssh_mesh_identity.json");
  EXPECT_EQ(coord.result->StorePath, "/h/.config/kavren/coordinator_store.json");

  auto relay = LoadWith({}, {}, "relay");
  ASSERT_TRUE(relay.result);
  EXPECT_EQ(relay.result->QUICListenAddr, "0.0.0.0:4243");
}

// Go flag-package syntax as operators use it.
TEST(Load, FlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    // The default is 1433, so that value in a row shows that -mtu was not read, either because
    // parsing had stopped before it or because it was not given.
    int64_t mtu;
    bool exitNode;
  } cases[] = {
      {{"-mtu", "1500"}, 1500, false},
      {{"--mtu=1500"}, 1500, false},
      {{"-mtu=1500", "-mtu", "1600"}, 1600, false},    // the last occurrence wins
      {{"-exit-node"}, 1433, true},                    // a boolean alone means true
      {{"-exit-node", "false", "-mtu", "1500"}, 1433, true},  // "false" is the first non-flag: parsing stops
      {{"-exit-node=false"}, 1433, false},
      {{"-mtu", "1500", "extra", "-mtu", "1600"}, 1500, false},
      {{"--", "-mtu", "1600"}, 1433, false},
      {{"-", "-mtu", "1600"}, 1433, false},
      {{"-mtu", "-5"}, -5, false},  // a value may begin with a dash
  };
  // Parsing ends at the first argument that is not a flag. A boolean does not take the next
  // argument as its value, so in "-exit-node false -mtu 1500" the word "false" ends parsing,
  // exitNode is true and the MTU stays 1433. A lone "-" counts as a non-flag, and "--" ends the
  // flags explicitly.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto l = LoadWith({}, c.args);
    ASSERT_TRUE(l.result) << ErrorOf(l);
    EXPECT_EQ(l.result->MTU, c.mtu);
    EXPECT_EQ(l.result->ExitNodeIntent, c.exitNode);
  }
}

TEST(Load, FlagErrors) {
  struct Case {
    // Errors name the flag with one dash even when it was given with two. An integer that is no
    // number is a "parse error", while twenty nines are well formed but exceed 64 bits and give
    // "value out of range". Booleans have a wording of their own.
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "parse flags: flag provided but not defined: -nope"},
      {{"--nope=1"}, "parse flags: flag provided but not defined: -nope"},
      {{"-mtu", "x"}, "parse flags: invalid value \"x\" for flag -mtu: parse error"},
      {{"-mtu=99999999999999999999"}, "parse flags: invalid value \"99999999999999999999\" for flag -mtu: value out of range"},
      {{"-mtu"}, "parse flags: flag needs an argument: -mtu"},
      {{"-exit-node=maybe"}, "parse flags: invalid boolean value \"maybe\" for -exit-node: parse error"},
      {{"-firewall-poll", "10"}, "parse flags: invalid value \"10\" for flag -firewall-poll: parse error"},
      {{"---x"}, "parse flags: bad flag syntax: ---x"},
      {{"-=x"}, "parse flags: bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto l = LoadWith({}, c.args);
    // Load() adds the "parse flags: " prefix; the text on standard error comes without it, which
    // is why the next check cuts it off.
    EXPECT_EQ(ErrorOf(l), c.error);
    // The flag set reports the error on standard error, then the usage listing.
    EXPECT_TRUE(l.usage.starts_with(ErrorOf(l).substr(std::string_view("parse flags: ").size()) + "\n")) << l.usage;
    EXPECT_NE(l.usage.find("Usage of ingress:\n"), std::string::npos);
  }
}

TEST(Load, HelpIsAnErrorWithTheListing) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    auto l = LoadWith({}, {arg});
    ASSERT_FALSE(l.result) << arg;
    EXPECT_EQ(ErrorOf(l), "parse flags: flag: help requested");
    // The help request can still be recognised behind the added prefix, so a caller can treat it
    // differently from a wrong flag.
    EXPECT_TRUE(l.result.error().Is(FlagSet::ErrHelp));
    // Unlike the flag errors above, help prints the listing with no error line before it.
    EXPECT_TRUE(l.usage.starts_with("Usage of ingress:\n")) << l.usage;
  }
}

TEST(Load, UsageListsEveryFlagAndHidesSecretDefaults) {
  // Each of the nine confidential values contains the word "secret", so one search covers them
  // all. For the same reason no flag name or usage text in the listing may contain that word. The
  // coordinator URL is set as well, to show that an ordinary value does appear.
  Env env = {{"KAVREN_INGRESS_TOKEN", "tok-secret"},         {"KAVREN_INGRESS_API_TOKEN", "api-secret"},
             {"KAVREN_INGRESS_API_TOKENS", "apis-secret"},   {"KAVREN_INGRESS_AUTH_KEY", "auth-secret"},
             {"KAVREN_INGRESS_CA_KEK", "kek-secret"},        {"KAVREN_INGRESS_MESH_CA_KEY", "cakey-secret"},
             {"KAVREN_INGRESS_MESH_KEY", "meshkey-secret"},  {"KAVREN_INGRESS_DB_URL", "postgres://u:pw-secret@db/x"},
             {"KAVREN_INGRESS_RELAY_TOKEN", "relay-secret"}, {"KAVREN_INGRESS_COORDINATOR_URL", "https://c.example"}};
  auto l = LoadWith(env, {"-help"});
  ASSERT_FALSE(l.result);
  EXPECT_EQ(l.usage.find("secret"), std::string::npos) << l.usage;

  const char* flags[] = {
      "listen", "stun-listen", "coordinator-url", "token", "api-token", "api-tokens", "auth-key", "session-id",
      "exit-node", "runtime-mode", "compatibility-report", "name", "node-kind", "mtu", "quic-listen",
      "quic-public-addr", "stun-servers", "quic-peer", "quic-peer-id", "tun", "iface", "peer-mac", "queue",
      "zero-copy", "xdp-acl-iface", "store", "db-url", "identity", "mesh-ca-cert", "mesh-ca-key", "ca-kek",
      "require-ca-kek", "mesh-cert", "mesh-key", "tls-cert", "tls-key", "insecure-http", "metrics-public",
      "metrics-allowed-ips", "bootstrap-token-ttl", "acme-domains", "acme-email", "acme-cache", "acme-http-addr",
      "management-https-listen", "management-http-redirect-listen", "management-public-host", "relays",
      "mesh-dns-addr", "mesh-dns-domain", "mesh-dns-ttl", "mesh-dns-refresh", "mesh-dns-ipv6",
      "mesh-dns-upstreams", "mesh-dns-doh-addr", "firewall-mode", "auto-update", "trust-mesh-ca",
      "trust-mesh-ca-users", "firewall-poll", "firewall-chain", "firewall-state-dir", "rate-limit-rpm",
      "rate-limit-burst", "rate-limit-enabled", "rate-limit-auth-rpm", "rate-limit-auth-burst", "waf-asn-db",
      "waf-country-db", "remote-ssh-enabled", "remote-ssh-allowed-users", "remote-ssh-require-supervisor-approval",
      "rate-limit", "rate-burst", "max-connections", "relay-state", "relay-reg-token", "relay-region"};
  // The list and the entry count are checked against the same number, so a new flag fails the test
  // until both the name and the two counts are updated.
  ASSERT_EQ(std::size(flags), 78u);
  size_t entries = 0;
  // An entry starts on a new line with two spaces and a dash. Stepping pos on by one after each
  // hit keeps find() from returning the same entry forever.
  for (size_t pos = 0; (pos = l.usage.find("\n  -", pos)) != std::string::npos; ++pos) ++entries;
  EXPECT_EQ(entries, 78u);
  for (const char* f : flags) {
    // The character after the name must be a space, before a value type, or a newline, as for
    // booleans. Otherwise "rate-limit" would be found in "rate-limit-rpm".
    bool found = l.usage.find("\n  -" + std::string(f) + " ") != std::string::npos ||
                 l.usage.find("\n  -" + std::string(f) + "\n") != std::string::npos;
    EXPECT_TRUE(found) << f;
  }
  // Non-secret defaults are shown; the usage texts are the product's.
  EXPECT_NE(l.usage.find("  -listen string\n    \t (default \"0.0.0.0:8443\")\n"), std::string::npos) << l.usage;
  // The default shown is the one from the variable, because variables are turned into flag
  // defaults before the listing is written.
  EXPECT_NE(l.usage.find("  -coordinator-url string\n    \t (default \"https://c.example\")\n"), std::string::npos);
  EXPECT_NE(l.usage.find("  -mtu int\n    \t (default 1433)\n"), std::string::npos);
  EXPECT_NE(l.usage.find("  -bootstrap-token-ttl duration\n    \t (default 24h0m0s)\n"), std::string::npos);
  // A boolean whose default is false shows no default, while the next flag, whose default is true,
  // does.
  EXPECT_NE(l.usage.find("  -exit-node\n    \trequest exit-node provider role during enrollment\n"),
            std::string::npos);
  EXPECT_NE(l.usage.find("  -trust-mesh-ca\n    \tinstall the mesh CA into OS + browser trust stores (default true; "
                         "KAVREN_AGENT_TRUST_MESH_CA=off to disable) (default true)\n"),
            std::string::npos);
  // The variable is set, yet the listing gives no sign of a default at all.
  EXPECT_NE(l.usage.find("  -api-token string\n    \t\n"), std::string::npos);
  EXPECT_NE(l.usage.find("  -ca-kek string\n    \tKey Encryption Key for MeshCA (base64-encoded 32-byte key)\n"),
            std::string::npos);
}

TEST(ParseList, SplitsTrimsAndDropsEmptyItems) {
  EXPECT_EQ(ParseList("a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseList("").empty());
  // A list of blanks gives no items, not a list of empty strings.
  EXPECT_TRUE(ParseList(" , ,").empty());
  EXPECT_EQ(ParseList(" x "), (std::vector<std::string>{"x"}));
}

TEST(ParseHelpers, IntAndBool) {
  // The second argument is used only for an empty string; malformed text is an error and does not
  // fall back to it.
  EXPECT_EQ(*parseInt("", 7), 7);
  EXPECT_EQ(*parseInt("-12", 7), -12);
  EXPECT_FALSE(parseInt(" 1", 0));
  EXPECT_FALSE(parseInt("1 ", 0));
  EXPECT_EQ(*parseBool("", true), true);
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(t, false)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(f, true)) << f;
  // Only the listed spellings count, so mixed case such as "tRUE" fails, and so do surrounding
  // spaces and the on/off words that other variables accept.
  for (const char* bad : {"yes", "on", "tRUE", " true"}) EXPECT_FALSE(parseBool(bad, false)) << bad;
}

}  // namespace
}  // namespace kavren::config
