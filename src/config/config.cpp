/*
 * Builds a service's Config from its environment variables and command-line arguments. One table
 * ties each flag to a variable suffix, a usage text and a secret mark. Load reads every variable
 * in it, works out defaults that depend on the service, parses the typed values, and makes each
 * result the default of its flag before parsing the arguments, so a flag beats a variable and a
 * variable beats a built-in default. BuiltInDefaults runs the same Load with the service's own
 * variables hidden, to learn what the flags default to without them. The path helpers at the top
 * serve the default file locations.
 */
#include "config/config.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include <fmt/core.h>

#include "base/strings.h"
#include "config/flags.h"
#include "types/mesh.h"

namespace kavren::config {

namespace {

// Defaults of the other services of the product; this node never loads them but shares the record.
constexpr std::string_view kAgentCompatibilityReport = "/var/lib/kavren/agent/install_compatibility.json";
// The kAgent and kRelay addresses become defaults only when Load runs for that service; for other
// services the same settings default to empty.
constexpr std::string_view kAgentQUICListen = "0.0.0.0:4242";
constexpr std::string_view kRelayQUICListen = "0.0.0.0:4243";
constexpr std::string_view kAgentMeshDNSAddr = "127.0.0.1:53";
constexpr std::string_view kAgentMeshDNSDomain = "kavren.internal";
constexpr std::string_view kAgentMeshDNSDoHAddr = "127.0.0.1:8853";
// A fixed path, so the coordinator's identity default does not depend on HOME or XDG_CONFIG_HOME,
// unlike that of the other services.
constexpr std::string_view kCoordinatorIdentityPath = "/var/lib/kavren/coordinator/remote_ssh_mesh_identity.json";

// From here on the defaults apply whatever the service is.
constexpr std::string_view kDefaultACMEHTTPAddr = "0.0.0.0:80";
constexpr std::string_view kDefaultFirewallMode = "off";
constexpr std::string_view kDefaultFirewallChain = "KAVREN";
constexpr std::string_view kDefaultFirewallState = "/var/lib/kavren/firewall";
constexpr std::string_view kDefaultRelayStatePath = "/var/lib/kavren/relay.state";
constexpr base::Duration kDefaultFirewallPoll = 10 * base::kSecond;
constexpr base::Duration kDefaultBootstrapTokenTTL = 24 * base::kHour;

// Lexically cleans a slash-separated path (as filepath.Clean): no empty or "." elements, ".." resolved.
std::string CleanPath(std::string_view p) {
  // An empty path means the current directory. Otherwise "/a/./b/../c/" is read as the elements a,
  // b, "..", c: b is pushed and popped again, and the result is "/a/c" without the trailing slash.
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  for (auto& e : base::Split(p, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a real name can be cancelled by "..". In a relative path a leading ".." has nothing
      // to cancel and is kept, so "../../x" stays as it is; popping the first ".." for the second
      // would wrongly give "x".
      if (!parts.empty() && parts.back() != "..") {
        // In a rooted path with nothing left to pop, neither branch runs and the ".." is dropped,
        // as the parent of "/" is "/" itself: "/../x" becomes "/x".
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path whose elements all cancel, such as "a/..", leaves nothing and becomes "."; a
  // rooted one still holds its "/".
  return out.empty() ? "." : out;
}

// Empty elements are skipped, so they add no slash, and if all are empty the result is "" and not
// the "." that CleanPath would give. Doubled slashes at the joints are removed by the cleaning:
// "/home/u/" and ".config" give "/home/u/.config".
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

// The directory part of a path. The cut keeps the slash, so that "/f" yields "/" and not an empty
// string, which CleanPath would turn into "."; for "/a/b/f" the cleaning then removes it and
// leaves "/a/b". A bare file name lies in ".".
std::string DirOf(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

// A lookup in the process environment that keeps unset (nullopt) apart from set but empty. The
// name is copied because getenv needs a terminated string, which a string_view does not promise,
// and the value is copied because a later change of the environment may invalidate getenv's
// pointer.
EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Unset and empty both come back as "", so callers cannot tell them apart. An EnvLookup that holds
// no function falls back to the process environment.
std::string Get(const EnvLookup& env, std::string_view name) {
  auto v = (env ? env : ProcessEnv())(name);
  return v ? *v : std::string();
}

// The user's configuration directory, or "" when neither XDG_CONFIG_HOME nor HOME is set.
std::string UserConfigDir(const EnvLookup& env) {
  // XDG_CONFIG_HOME is used as given and goes before HOME; set to an empty value it counts as
  // unset. With only HOME=/home/u the result is "/home/u/.config".
  std::string xdg = Get(env, "XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = Get(env, "HOME");
  if (!home.empty()) return JoinPath({home, ".config"});
  return "";
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
// terminated even if the name was cut short. A failed call gives "", which leaves the agent's
// default node name empty.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// "on", "yes", "true", "1" / "off", "no", "false", "0", trimmed and case-insensitive; blank is true.
base::Result<bool> ParseOnOff(std::string_view raw, std::string_view what) {
  // The comparison uses the trimmed, lower-cased copy, so " OFF " is false, while the error quotes
  // the text as it was given. Treating blank as true makes an unset variable mean "on" for the two
  // settings that Load parses this way.
  std::string v = base::ToLowerASCII(base::TrimSpace(raw));
  if (v.empty() || v == "on" || v == "yes" || v == "true" || v == "1") return true;
  if (v == "off" || v == "no" || v == "false" || v == "0") return false;
  return base::Fail(fmt::format("parse {}: invalid value {} (want on/off/true/false/1/0/yes/no)", what,
                                GoQuote(raw)));
}

// The usage text of the three management flags, which are still declared and stored like the
// others, so a command line that uses them still parses.
constexpr std::string_view kManagementUsage = "deprecated: dashboard native management gateway was removed; use kavren-ingress";

// The settings in the record's field order. The last text says what a setting does on this node; the 47 with
// none belong to the product's other services (they are parsed and validated all the same).
constexpr SettingInfo kSettings[] = {
    {"listen", "_LISTEN", "", false,
     "the public listener (TLS, HTTP and the L4 relays), host:port; 443 for ACME and for the ban sets"},
    {"stun-listen", "_STUN_LISTEN",
     "0.9.250.106: bind address for the self-hosted STUN server (e.g. 0.0.0.0:3478); empty = disabled"},
    {"coordinator-url", "_COORDINATOR_URL", "", false,
     "the coordinator's base URL (required; https, or http with the insecure-HTTP setting)"},
    {"token", "_TOKEN", "", true, "enrollment token of a first start (secret)"},
    {"api-token", "_API_TOKEN", "", true,
     "API token: enrolls in one request, authorises the edge's coordinator calls, and is the bearer token "
     "that /metrics then asks for (secret)"},
    {"api-tokens", "_API_TOKENS", "", true},
    {"auth-key", "_AUTH_KEY", "0.9.249.1: one-time auth_key (60s TTL) for the second-confirmation gate on /v1/enroll",
     true, "one-time auth key of the enrollment's second confirmation (secret)"},
    {"session-id", "_SESSION_ID",
     "0.9.250.35: dashboard install-session id; the agent POSTs to /v1/install/complete with this after a "
     "successful enrollment to transition the Add Peer modal from 'generated' to 'completed'"},
    {"exit-node", "_EXIT_NODE", "request exit-node provider role during enrollment", false,
     "asks for the exit-node role at enrollment"},
    {"runtime-mode", "_RUNTIME_MODE", "agent runtime mode: host"},
    {"compatibility-report", "_COMPATIBILITY_REPORT", "path to installer compatibility report JSON"},
    {"name", "_NAME", "", false, "the node name sent at enrollment"},
    {"node-kind", "_NODE_KIND", "mesh node kind: peer or platform", false,
     "the node kind sent at enrollment and in heartbeats: platform (or system), core, else peer"},
    {"mtu", "_MTU"},
    {"quic-listen", "_QUIC_LISTEN"},
    {"quic-public-addr", "_QUIC_PUBLIC_ADDR"},
    {"stun-servers", "_STUN_SERVERS",
     "0.9.250.106: comma-separated STUN servers for public-IP discovery; empty = STUN disabled"},
    {"quic-peer", "_QUIC_PEER"},
    {"quic-peer-id", "_QUIC_PEER_ID", "0.9.250.22 (Finding 3): expected peer node ID for static peer mode"},
    {"tun", "_TUN"},
    {"iface", "_IFACE"},
    {"peer-mac", "_PEER_MAC"},
    {"queue", "_QUEUE"},
    {"zero-copy", "_ZERO_COPY"},
    {"xdp-acl-iface", "_XDP_ACL_IFACE"},
    {"store", "_STORE"},
    {"db-url", "_DB_URL", "", true,
     "PostgreSQL URL of the metric sample storage (secret); empty: no storage"},
    {"identity", "_IDENTITY", "", false,
     "the identity file, loaded at start or written at enrollment; without XDG_CONFIG_HOME and HOME the default "
     "is ingress_identity.json in the working directory"},
    {"mesh-ca-cert", "_MESH_CA_CERT", "", false,
     "PEM file of the mesh CA that the coordinator calls trust in place of the system roots"},
    {"mesh-ca-key", "_MESH_CA_KEY", "", true},
    {"ca-kek", "_CA_KEK", "Key Encryption Key for MeshCA (base64-encoded 32-byte key)", true},
    {"require-ca-kek", "_REQUIRE_CA_KEK",
     "0.9.250.23 (Finding 11): refuse to start if --ca-kek is empty (production mode; default false for "
     "backward compat)"},
    {"mesh-cert", "_MESH_CERT"},
    {"mesh-key", "_MESH_KEY", "", true},
    {"tls-cert", "_TLS_CERT", "", false,
     "static certificate file (PEM) of the public listener, used when neither ACME setting is set"},
    {"tls-key", "_TLS_KEY", "", false, "its key file (PEM); set both or neither"},
    {"insecure-http", "_INSECURE_HTTP", "", false, "allows an http:// coordinator URL"},
    {"metrics-public", "_METRICS_PUBLIC", "", false, "serves /metrics to every client"},
    {"metrics-allowed-ips", "_METRICS_ALLOWED_IPS", "comma-separated list of IPs/CIDRs allowed to access /metrics",
     false,
     "clients (addresses or networks) that /metrics serves while no API token is set; none: loopback only"},
    {"bootstrap-token-ttl", "_BOOTSTRAP_TOKEN_TTL"},
    {"acme-domains", "_ACME_DOMAINS", "", false,
     "hosts whose certificates the node obtains by ACME (TLS-ALPN-01), comma-separated"},
    {"acme-email", "_ACME_EMAIL", "", false,
     "account e-mail at the ACME CA; this or the domains turns ACME on (required with the domains)"},
    {"acme-cache", "_ACME_CACHE", "", false, "directory of the ACME account key and certificates"},
    {"acme-http-addr", "_ACME_HTTP"},
    {"management-https-listen", "_MANAGEMENT_HTTPS_LISTEN", kManagementUsage},
    {"management-http-redirect-listen", "_MANAGEMENT_HTTP_REDIRECT_LISTEN", kManagementUsage},
    {"management-public-host", "_MANAGEMENT_PUBLIC_HOST", kManagementUsage},
    {"relays", "_RELAYS", "", false, "relay addresses (comma-separated) for mesh dials while the coordinator names none"},
    {"mesh-dns-addr", "_MESH_DNS_ADDR"},
    {"mesh-dns-domain", "_MESH_DNS_DOMAIN"},
    {"mesh-dns-ttl", "_MESH_DNS_TTL"},
    {"mesh-dns-refresh", "_MESH_DNS_REFRESH"},
    {"mesh-dns-ipv6", "_MESH_DNS_IPV6", "advertise mesh IPv6 addresses through the mesh DNS"},
    {"mesh-dns-upstreams", "_MESH_DNS_UPSTREAMS",
     "comma-separated explicit upstream DNS servers (host:port); empty = use /etc/resolv.conf hosts, "
     "fail-closed with REFUSED when none"},
    {"mesh-dns-doh-addr", "_MESH_DNS_DOH_ADDR",
     "loopback-only local DoH stub listen address for managed browsers; empty disables"},
    {"firewall-mode", "_FIREWALL_MODE", "", false,
     "host firewall management: off, nftables (base table, ban sets, fail2ban, coordinator rules) or iptables "
     "(coordinator rules only)"},
    {"auto-update", "_AUTO_UPDATE",
     "allow dpkg-based self-update when the operator opts this peer in (default true; containers set "
     "KAVREN_AGENT_AUTO_UPDATE=off)"},
    {"trust-mesh-ca", "_TRUST_MESH_CA",
     "install the mesh CA into OS + browser trust stores (default true; KAVREN_AGENT_TRUST_MESH_CA=off to "
     "disable)"},
    {"trust-mesh-ca-users", "_TRUST_USERS",
     "comma-separated usernames for browser trust install; empty = all local interactive users"},
    {"firewall-poll", "_FIREWALL_POLL", "", false, "interval of the coordinator firewall rule poll"},
    {"firewall-chain", "_FIREWALL_CHAIN", "", false, "the chain the coordinator firewall rules are rendered for"},
    {"firewall-state-dir", "_FIREWALL_STATE_DIR", "", false, "where the installed firewall rule sets are kept"},
    {"rate-limit-rpm", "_RATE_LIMIT_RPM",
     "sustained per-IP request rate (RPM) for ingress rate limiter; 0 = package default (100)", false,
     "requests a minute per client address of the global rate limiter; 0: 100"},
    {"rate-limit-burst", "_RATE_LIMIT_BURST", "per-IP burst budget for ingress rate limiter; 0 = 2x RPM/min", false,
     "its bucket size; 0: two seconds of the rate, at least 10"},
    {"rate-limit-enabled", "_RATE_LIMIT_ENABLED", "enable per-IP rate limiter at the ingress (default true)", false,
     "exactly false, 0 or no turns the global rate limiter off, the auth class included"},
    {"rate-limit-auth-rpm", "_RATE_LIMIT_AUTH_RPM",
     "sustained per-IP request rate (RPM) for /v1/auth/* endpoints; 0 = package default (10)", false,
     "requests a minute per client address on the coordinator's /v1/auth/ paths; 0: 10"},
    {"rate-limit-auth-burst", "_RATE_LIMIT_AUTH_BURST",
     "per-IP burst budget for /v1/auth/* endpoints; clamped to >= 3 (default 3)", false,
     "its bucket size; 0: 3"},
    {"waf-asn-db", "_WAF_ASN_DB", "path to MaxMind GeoLite2 ASN .mmdb file", false,
     "MaxMind ASN database (.mmdb) of the WAF's reputation resolver"},
    {"waf-country-db", "_WAF_COUNTRY_DB", "path to MaxMind GeoLite2 Country .mmdb file", false,
     "MaxMind country database (.mmdb) of the WAF's reputation resolver"},
    {"remote-ssh-enabled", "_REMOTE_SSH_ENABLED", "enable audited platform-initiated remote SSH sessions on this agent"},
    {"remote-ssh-allowed-users", "_REMOTE_SSH_ALLOWED_USERS",
     "comma-separated local OS users allowed for platform remote SSH; use * for non-root regular users and add "
     "root explicitly when needed"},
    {"remote-ssh-require-supervisor-approval", "_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL",
     "require a supervisor PIN or approval token before starting a remote SSH session (default true; only the "
     "coordinator enforces this)"},
    {"rate-limit", "_RATE_LIMIT"},
    {"rate-burst", "_RATE_BURST"},
    {"max-connections", "_MAX_CONNECTIONS"},
    {"relay-state", "_RELAY_STATE", "path to relay state file"},
    {"relay-reg-token", "_RELAY_TOKEN", "token for relay registration", true},
    {"relay-region", "_RELAY_REGION", "region for this relay"},
};
// A new row needs this count raised and one matching str, num, flag or dur call in Load. Without
// that call its variable would be read, but there would be no flag and no field of the record
// would be filled.
static_assert(std::size(kSettings) == 78);


}  // namespace

// The span views a constant static array, so it stays valid for the whole run of the program.
std::span<const SettingInfo> Settings() { return kSettings; }

// The suffix brings its own underscore: "agent" and "_MTU" give KAVREN_AGENT_MTU. An empty suffix
// gives the bare prefix KAVREN_AGENT, which BuiltInDefaults uses to recognise the service's
// variables.
std::string VariableName(std::string_view service, std::string_view suffix) {
  return "KAVREN_" + base::ToUpperASCII(service) + std::string(suffix);
}

std::vector<std::string> ParseList(std::string_view s) { return base::ParseList(s); }

// Only an empty string takes the default. Anything else must parse, so a malformed number is an
// error and never falls back silently.
base::Result<int64_t> parseInt(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  return base::Atoi(s);
}

// Works as parseInt does, with the caller choosing what empty means; ParseOnOff, in contrast,
// trims its text and always takes blank as true.
base::Result<bool> parseBool(std::string_view s, bool def) {
  if (s.empty()) return def;
  return base::ParseBool(s);
}

// With HOME=/home/u and no XDG_CONFIG_HOME this is
// "/home/u/.config/kavren/kavren_agent_identity.json". With neither variable set it is a bare file
// name, resolved against the working directory. Load also takes the directory for the ingress
// identity from here.
std::string defaultIdentityPath(const EnvLookup& env) {
  std::string dir = UserConfigDir(env);
  if (dir.empty()) return "kavren_agent_identity.json";
  return JoinPath({dir, "kavren", "kavren_agent_identity.json"});
}

// Load asks for this path only for the coordinator, and only when its store variable is empty. The
// fallback in the working directory carries the kavren_ prefix because no kavren directory
// surrounds it there.
std::string defaultStorePath(const EnvLookup& env) {
  std::string dir = UserConfigDir(env);
  if (dir.empty()) return "kavren_coordinator_store.json";
  return JoinPath({dir, "kavren", "coordinator_store.json"});
}

// A directory, not a file. Load uses it for every service whose cache variable is empty.
std::string defaultACMECachePath(const EnvLookup& env) {
  std::string dir = UserConfigDir(env);
  if (dir.empty()) return "kavren_acme";
  return JoinPath({dir, "kavren", "acme"});
}

// Returns the flag defaults that a service has when none of its own variables is set. It runs the
// real Load with no arguments and collects what the flags were declared with, so the defaults are
// not written down a second time. Those that depend on the machine still do: paths follow HOME and
// XDG_CONFIG_HOME, and the agent's name is this host's name.
std::map<std::string, std::string, std::less<>> BuiltInDefaults(std::string_view service,
                                                                std::string_view defaultListen) {
  // The lookup below captures this and process by reference, which holds because Load is called
  // and finished before this function returns.
  const std::string prefix = VariableName(service, "");
  const EnvLookup process = ProcessEnv();
  LoadOptions options;
  // The service's own variables unset; the rest (the configuration directory) as the process has it.
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    // Hidden variables look unset, so every typed value takes its default and none can fail to
    // parse; Load therefore gets as far as storing the defaults.
    if (name.starts_with(prefix)) return std::nullopt;
    return process(name);
  };
  // Swallows usage output, so that asking for defaults prints nothing through this callback.
  options.usage = [](std::string_view) {};
  std::map<std::string, std::string, std::less<>> defaults;
  // Load fills this map before it parses arguments or checks the listen address. The result of the
  // call can thus be ignored: with an empty defaultListen Load ends in an error, yet the map is
  // complete.
  options.defaults = &defaults;
  (void)Load(service, defaultListen, {}, options);
  return defaults;
}

// Returns the finished record or the first error met. For the ingress service, a -listen argument
// wins over KAVREN_INGRESS_LISTEN, which wins over defaultListen. The steps must keep their order,
// since each flag is declared with a default that the earlier steps worked out.
base::Result<Config> Load(std::string_view service, std::string_view defaultListen,
                          std::span<const std::string> args, const LoadOptions& options) {
  const EnvLookup env = options.env ? options.env : ProcessEnv();

  // Every variable is read once, up front.
  std::map<std::string, std::string, std::less<>> vars;
  // Unset is stored as "", so an empty variable has the same effect as a missing one: it selects
  // the default and cannot clear it.
  auto read = [&](std::string_view suffix) {
    auto v = env(VariableName(service, suffix));
    vars[std::string(suffix)] = v ? *v : std::string();
  };
  // The suffix must be one from the table, because the result of find is used without a check. The
  // reference stays valid, as the map does not change once the loop below has filled it.
  auto var = [&](std::string_view suffix) -> const std::string& { return vars.find(suffix)->second; };
  auto orDefault = [&](std::string_view suffix, std::string_view def) {
    const std::string& v = var(suffix);
    return v.empty() ? std::string(def) : v;
  };


  // 1. Read the variables.
  for (const auto& s : kSettings) read(s.suffix);
  // Maps a flag name to its row, from which the declarations in step 4 take the usage text and the
  // secret mark. Keys and pointers refer to the static table, so nothing is copied.
  std::map<std::string_view, const SettingInfo*> byFlag;
  for (const auto& s : kSettings) byFlag[s.flag] = &s;

  // These comparisons are case-sensitive, while VariableName upper-cases the service: "Agent"
  // would read the KAVREN_AGENT variables but get none of the agent's defaults.
  const bool agent = service == "agent";
  const bool relay = service == "relay";
  const bool coordinator = service == "coordinator";

  // 2. Service-dependent defaults.
  std::string listen = orDefault("_LISTEN", defaultListen);
  std::string name = var("_NAME");
  // Only the agent falls back to a host name, taking the caller's if given and asking the system
  // otherwise. Other services keep an empty name.
  if (agent && name.empty()) name = options.hostName.empty() ? HostName() : options.hostName;
  std::string nodeKind = orDefault("_NODE_KIND", service == "ingress" ? "platform" : "peer");
  std::string identity = var("_IDENTITY");
  // An explicit path wins for every service. The defaults differ so that services on one machine
  // do not share an identity file by default: the coordinator has a fixed path, the ingress its
  // own file, and the rest use the agent's.
  if (identity.empty()) {
    if (coordinator) {
      identity = kCoordinatorIdentityPath;
    } else if (service == "ingress") {
      // Puts the ingress file beside the agent's:
      // "/home/u/.config/kavren/kavren_agent_identity.json" becomes
      // "/home/u/.config/kavren/ingress_identity.json". With no configuration directory DirOf
      // gives "." and the joined path is cleaned to plain "ingress_identity.json".
      identity = JoinPath({DirOf(defaultIdentityPath(env)), "ingress_identity.json"});
    } else {
      identity = defaultIdentityPath(env);
    }
  }
  std::string store = var("_STORE");
  // For the other services an empty store path stays empty.
  if (coordinator && store.empty()) store = defaultStorePath(env);
  std::string acmeCache = orDefault("_ACME_CACHE", defaultACMECachePath(env));
  // The agent listens on port 4242 and the relay on 4243 by default, so both can run on one host;
  // other services get an empty address.
  std::string quicListen = orDefault("_QUIC_LISTEN", agent ? kAgentQUICListen : relay ? kRelayQUICListen : "");
  std::string meshDNSAddr = orDefault("_MESH_DNS_ADDR", agent ? kAgentMeshDNSAddr : "");
  std::string meshDNSDomain = orDefault("_MESH_DNS_DOMAIN", agent ? kAgentMeshDNSDomain : "");
  std::string meshDNSDoH = orDefault("_MESH_DNS_DOH_ADDR", agent ? kAgentMeshDNSDoHAddr : "");
  std::string compatReport = orDefault("_COMPATIBILITY_REPORT", agent ? kAgentCompatibilityReport : "");
  std::string sshUsers = var("_REMOTE_SSH_ALLOWED_USERS");
  // Trimming makes a value of only spaces count as blank too. For other services a blank list
  // stays as it is.
  if (agent && base::TrimSpace(sshUsers).empty()) sshUsers = "*";

  // 3. Typed variables, in this order; the first failure ends loading.
  auto integer = [&](std::string_view suffix, int64_t def, std::string_view what) -> base::Result<int64_t> {
    // An empty variable yields def. The wrapped error names the setting, as in "parse mtu: "
    // followed by the reason, since the parser's own message does not know which variable it was
    // reading.
    auto v = parseInt(var(suffix), def);
    if (!v) return base::Fail(v.error().Wrap(fmt::format("parse {}: ", what)));
    return *v;
  };
  // Takes its default from the caller, so one helper serves settings that are off by default and
  // those that are on.
  auto boolean = [&](std::string_view suffix, bool def, std::string_view what) -> base::Result<bool> {
    auto v = parseBool(var(suffix), def);
    if (!v) return base::Fail(v.error().Wrap(fmt::format("parse {}: ", what)));
    return *v;
  };
  auto duration = [&](std::string_view suffix, base::Duration def,
                      std::string_view what) -> base::Result<base::Duration> {
    // Tests for empty itself, as parseInt and parseBool do for the other two helpers, because
    // ParseDuration has no default to return.
    const std::string& raw = var(suffix);
    if (raw.empty()) return def;
    auto v = base::ParseDuration(raw);
    if (!v) return base::Fail(v.error().Wrap(fmt::format("parse {}: ", what)));
    return *v;
  };

  // Variables are checked before the arguments are looked at, so a malformed KAVREN_AGENT_MTU ends
  // loading even if a valid -mtu is passed. This holds for every service, including settings it
  // has no use for.
  auto mtu = integer("_MTU", DefaultConfiguredMTU, "mtu");
  if (!mtu) return base::Fail(mtu.error());
  auto dnsTTL = integer("_MESH_DNS_TTL", 30, "mesh dns ttl");
  if (!dnsTTL) return base::Fail(dnsTTL.error());
  auto dnsRefresh = integer("_MESH_DNS_REFRESH", 30, "mesh dns refresh");
  if (!dnsRefresh) return base::Fail(dnsRefresh.error());
  auto dnsIPv6 = boolean("_MESH_DNS_IPV6", false, "mesh dns ipv6");
  if (!dnsIPv6) return base::Fail(dnsIPv6.error());
  auto firewallPoll = duration("_FIREWALL_POLL", kDefaultFirewallPoll, "firewall poll");
  if (!firewallPoll) return base::Fail(firewallPoll.error());
  // Zero is passed on as it is and stands for the limiter's own default, according to the settings
  // table; the same goes for the burst and the two auth values.
  auto rpm = integer("_RATE_LIMIT_RPM", 0, "rate limit rpm");
  if (!rpm) return base::Fail(rpm.error());
  auto burst = integer("_RATE_LIMIT_BURST", 0, "rate limit burst");
  if (!burst) return base::Fail(burst.error());
  // Only these exact words turn the limiter off; anything else, blank included, keeps it on.
  const std::string& rateLimitRaw = var("_RATE_LIMIT_ENABLED");
  // The match is exact, without trimming or case folding, and cannot fail: "FALSE", "off" and "
  // no" all leave the limiter on. Only the variable is read this way; the flag is an ordinary
  // boolean.
  bool rateLimitOn = !(rateLimitRaw == "false" || rateLimitRaw == "0" || rateLimitRaw == "no");
  // Uses ParseOnOff, so "on" and "off" are accepted here and an unset variable means true.
  auto trustMeshCA = ParseOnOff(var("_TRUST_MESH_CA"), "trust mesh ca");
  if (!trustMeshCA) return base::Fail(trustMeshCA.error());
  // A value of only spaces becomes empty, which by the flag's usage text means all local
  // interactive users.
  std::string trustUsers(base::TrimSpace(var("_TRUST_USERS")));
  auto autoUpdate = ParseOnOff(var("_AUTO_UPDATE"), "auto update");
  if (!autoUpdate) return base::Fail(autoUpdate.error());
  auto authRPM = integer("_RATE_LIMIT_AUTH_RPM", 0, "auth rate limit rpm");
  if (!authRPM) return base::Fail(authRPM.error());
  auto authBurst = integer("_RATE_LIMIT_AUTH_BURST", 0, "auth rate limit burst");
  if (!authBurst) return base::Fail(authBurst.error());
  // The default is the service test itself: true for the agent, false for all others.
  auto sshEnabled = boolean("_REMOTE_SSH_ENABLED", agent, "remote ssh enabled");
  if (!sshEnabled) return base::Fail(sshEnabled.error());
  // Approval is required by default whatever the service, so leaving the variable unset never
  // loosens it.
  auto sshApproval = boolean("_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL", true, "remote ssh require supervisor approval");
  if (!sshApproval) return base::Fail(sshApproval.error());
  // These three fill the relay fields of the record and are separate from the per-client limiter's
  // _RATE_LIMIT_RPM and _RATE_LIMIT_BURST above, despite the similar suffixes.
  auto relayRate = integer("_RATE_LIMIT", 1000, "rate limit");
  if (!relayRate) return base::Fail(relayRate.error());
  auto relayBurst = integer("_RATE_BURST", 200, "rate burst");
  if (!relayBurst) return base::Fail(relayBurst.error());
  auto maxConns = integer("_MAX_CONNECTIONS", 10000, "max connections");
  if (!maxConns) return base::Fail(maxConns.error());
  auto queue = integer("_QUEUE", 0, "queue");
  if (!queue) return base::Fail(queue.error());
  auto zeroCopy = boolean("_ZERO_COPY", false, "zero-copy");
  if (!zeroCopy) return base::Fail(zeroCopy.error());
  auto insecure = boolean("_INSECURE_HTTP", false, "insecure http");
  if (!insecure) return base::Fail(insecure.error());
  auto metricsPublic = boolean("_METRICS_PUBLIC", false, "metrics public");
  if (!metricsPublic) return base::Fail(metricsPublic.error());
  auto exitNode = boolean("_EXIT_NODE", false, "exit node intent");
  if (!exitNode) return base::Fail(exitNode.error());
  auto requireKEK = boolean("_REQUIRE_CA_KEK", false, "require ca kek");
  if (!requireKEK) return base::Fail(requireKEK.error());
  auto ttl = duration("_BOOTSTRAP_TOKEN_TTL", kDefaultBootstrapTokenTTL, "bootstrap token ttl");
  if (!ttl) return base::Fail(ttl.error());

  // 4. The flag set, each flag defaulting to the value above.
  Config c;
  // These two hold the raw flag text, because the record stores a normalised kind and a split
  // list, which can only be made once the arguments are parsed.
  std::string nodeKindFlag, sshUsersFlag;
  // The flag set is given pointers to fields of c and to the two strings above, so all of them
  // must outlive the call to Parse.
  FlagSet fs(std::string(service), options.usage);
  // Looks up the row by flag name; at() throws for a name missing from the table, so a misspelt
  // flag shows on the first Load. Only this helper passes on the secret mark, so a setting marked
  // secret in the table has to be declared as a string.
  auto str = [&](std::string_view flag, std::string* target, std::string def) {
    const SettingInfo& s = *byFlag.at(flag);
    fs.String(flag, target, std::move(def), std::string(s.usage), s.secret);
  };
  auto num = [&](std::string_view flag, int64_t* target, int64_t def) {
    fs.Int(flag, target, def, std::string(byFlag.at(flag)->usage));
  };
  // The parameter hides the lambda's own name, so inside the body flag is the flag's name.
  auto flag = [&](std::string_view flag, bool* target, bool def) {
    fs.Bool(flag, target, def, std::string(byFlag.at(flag)->usage));
  };
  auto dur = [&](std::string_view flag, base::Duration* target, base::Duration def) {
    fs.Duration(flag, target, def, std::string(byFlag.at(flag)->usage));
  };

  // One call for each row of the table, in the same order. The last argument is the value from the
  // steps above: var where empty is a fine default, and a computed value where the service or a
  // constant supplies one.
  str("listen", &c.ListenAddr, listen);
  str("stun-listen", &c.STUNListen, var("_STUN_LISTEN"));
  str("coordinator-url", &c.CoordinatorURL, var("_COORDINATOR_URL"));
  str("token", &c.EnrollmentToken, var("_TOKEN"));
  str("api-token", &c.APIToken, var("_API_TOKEN"));
  str("api-tokens", &c.APITokens, var("_API_TOKENS"));
  str("auth-key", &c.AuthKey, var("_AUTH_KEY"));
  str("session-id", &c.SessionId, var("_SESSION_ID"));
  flag("exit-node", &c.ExitNodeIntent, *exitNode);
  str("runtime-mode", &c.AgentRuntimeMode, var("_RUNTIME_MODE"));
  str("compatibility-report", &c.AgentCompatibilityReportPath, compatReport);
  str("name", &c.NodeName, name);
  // Goes to the local string, not to c, so that a kind from the variable and one from the argument
  // are normalised alike at the end.
  str("node-kind", &nodeKindFlag, nodeKind);
  num("mtu", &c.MTU, *mtu);
  str("quic-listen", &c.QUICListenAddr, quicListen);
  str("quic-public-addr", &c.QUICPublicAddr, var("_QUIC_PUBLIC_ADDR"));
  str("stun-servers", &c.AgentSTUNServers, var("_STUN_SERVERS"));
  str("quic-peer", &c.QUICPeerAddr, var("_QUIC_PEER"));
  str("quic-peer-id", &c.QUICPeerID, var("_QUIC_PEER_ID"));
  str("tun", &c.TunName, var("_TUN"));
  str("iface", &c.Interface, var("_IFACE"));
  str("peer-mac", &c.PeerMAC, var("_PEER_MAC"));
  num("queue", &c.QueueID, *queue);
  flag("zero-copy", &c.ZeroCopy, *zeroCopy);
  str("xdp-acl-iface", &c.XDPACLInterface, var("_XDP_ACL_IFACE"));
  str("store", &c.StorePath, store);
  str("db-url", &c.DBURL, var("_DB_URL"));
  str("identity", &c.IdentityPath, identity);
  str("mesh-ca-cert", &c.MeshCACert, var("_MESH_CA_CERT"));
  str("mesh-ca-key", &c.MeshCAKey, var("_MESH_CA_KEY"));
  str("ca-kek", &c.CAKEK, var("_CA_KEK"));
  flag("require-ca-kek", &c.RequireCAKEK, *requireKEK);
  str("mesh-cert", &c.MeshCert, var("_MESH_CERT"));
  str("mesh-key", &c.MeshKey, var("_MESH_KEY"));
  str("tls-cert", &c.TLSCert, var("_TLS_CERT"));
  str("tls-key", &c.TLSKey, var("_TLS_KEY"));
  flag("insecure-http", &c.AllowInsecureHTTP, *insecure);
  flag("metrics-public", &c.MetricsPublic, *metricsPublic);
  str("metrics-allowed-ips", &c.MetricsAllowedIPs, var("_METRICS_ALLOWED_IPS"));
  dur("bootstrap-token-ttl", &c.BootstrapTokenTTL, *ttl);
  str("acme-domains", &c.ACMEDomains, var("_ACME_DOMAINS"));
  str("acme-email", &c.ACMEEmail, var("_ACME_EMAIL"));
  str("acme-cache", &c.ACMECacheDir, acmeCache);
  // Its variable suffix is _ACME_HTTP, shorter than the flag name suggests; the table is what
  // links the two.
  str("acme-http-addr", &c.ACMEHTTPAddr, orDefault("_ACME_HTTP", kDefaultACMEHTTPAddr));
  str("management-https-listen", &c.ManagementHTTPSListen, var("_MANAGEMENT_HTTPS_LISTEN"));
  str("management-http-redirect-listen", &c.ManagementHTTPRedirectListen, var("_MANAGEMENT_HTTP_REDIRECT_LISTEN"));
  str("management-public-host", &c.ManagementPublicHost, var("_MANAGEMENT_PUBLIC_HOST"));
  str("relays", &c.RelayAddrs, var("_RELAYS"));
  str("mesh-dns-addr", &c.MeshDNSAddr, meshDNSAddr);
  str("mesh-dns-domain", &c.MeshDNSDomain, meshDNSDomain);
  num("mesh-dns-ttl", &c.MeshDNSTTL, *dnsTTL);
  num("mesh-dns-refresh", &c.MeshDNSRefresh, *dnsRefresh);
  flag("mesh-dns-ipv6", &c.MeshDNSIPv6, *dnsIPv6);
  str("mesh-dns-upstreams", &c.MeshDNSUpstreams, var("_MESH_DNS_UPSTREAMS"));
  str("mesh-dns-doh-addr", &c.MeshDNSDoHAddr, meshDNSDoH);
  str("firewall-mode", &c.FirewallMode, orDefault("_FIREWALL_MODE", kDefaultFirewallMode));
  flag("auto-update", &c.AutoUpdateEnabled, *autoUpdate);
  flag("trust-mesh-ca", &c.TrustMeshCA, *trustMeshCA);
  str("trust-mesh-ca-users", &c.TrustMeshCAUsers, trustUsers);
  dur("firewall-poll", &c.FirewallPoll, *firewallPoll);
  str("firewall-chain", &c.FirewallChain, orDefault("_FIREWALL_CHAIN", kDefaultFirewallChain));
  str("firewall-state-dir", &c.FirewallState, orDefault("_FIREWALL_STATE_DIR", kDefaultFirewallState));
  num("rate-limit-rpm", &c.RateLimitRPM, *rpm);
  num("rate-limit-burst", &c.RateLimitBurst, *burst);
  flag("rate-limit-enabled", &c.RateLimitOn, rateLimitOn);
  num("rate-limit-auth-rpm", &c.RateLimitAuthRPM, *authRPM);
  num("rate-limit-auth-burst", &c.RateLimitAuthBurst, *authBurst);
  str("waf-asn-db", &c.WAFASNDBPath, var("_WAF_ASN_DB"));
  str("waf-country-db", &c.WAFCountryDBPath, var("_WAF_COUNTRY_DB"));
  flag("remote-ssh-enabled", &c.RemoteSSHEnabled, *sshEnabled);
  // The whole list is one string flag, so an argument replaces the list from the variable and does
  // not add to it.
  str("remote-ssh-allowed-users", &sshUsersFlag, sshUsers);
  flag("remote-ssh-require-supervisor-approval", &c.RemoteSSHRequireSupervisorApproval, *sshApproval);
  num("rate-limit", &c.RelayRateLimit, *relayRate);
  num("rate-burst", &c.RelayRateBurst, *relayBurst);
  num("max-connections", &c.RelayMaxConns, *maxConns);
  str("relay-state", &c.RelayStatePath, orDefault("_RELAY_STATE", kDefaultRelayStatePath));
  str("relay-reg-token", &c.RelayRegToken, var("_RELAY_TOKEN"));
  str("relay-region", &c.RelayRegion, var("_RELAY_REGION"));

  // Taken after the last declaration and before parsing, so the map holds every flag and no
  // argument affects it, and the caller gets it even if parsing then fails. The values include
  // what the variables set, unless the lookup hides them as BuiltInDefaults does.
  if (options.defaults) *options.defaults = fs.Defaults();

  // 5. Parse the arguments.
  if (auto st = fs.Parse(args); !st) return base::Fail(st.error().Wrap("parse flags: "));

  // 6, 7. The record from the flags.
  if (c.ListenAddr.empty()) return base::Fail("listen address is empty");
  // Done after parsing, so the record holds the normalised form whichever source the text came
  // from.
  c.NodeKind = types::NormalizeNodeKind(nodeKindFlag);
  c.RemoteSSHAllowedUsers = ParseList(sshUsersFlag);
  return c;
}

}  // namespace kavren::config
