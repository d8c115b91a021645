// The settings record shared by every service of the product, and its loader.
//
// Each setting is an environment variable "KAVREN_<SERVICE>_<SUFFIX>" whose value becomes the default of the
// command-line flag of the same setting: a flag wins over the variable, the variable over the built-in default.
// The record is filled once at start-up and read-only afterwards. Loading reports the first error met; a
// malformed variable fails loading even when a flag would have overridden it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kavren::config {

inline constexpr int64_t DefaultConfiguredMTU = 1433;
inline constexpr int64_t minConfiguredMTU = 576;
inline constexpr int64_t maxConfiguredMTU = 9000;

struct Config {
  std::string ListenAddr;
  std::string STUNListen;
  std::string CoordinatorURL;
  std::string EnrollmentToken;  // secret
  std::string APIToken;         // secret
  std::string APITokens;        // secret
  std::string AuthKey;          // secret
  std::string SessionId;
  bool ExitNodeIntent = false;
  std::string AgentRuntimeMode;
  std::string AgentCompatibilityReportPath;
  std::string NodeName;
  std::string NodeKind;  // normalised
  int64_t MTU = 0;
  std::string QUICListenAddr;
  std::string QUICPublicAddr;
  std::string AgentSTUNServers;
  std::string QUICPeerAddr;
  std::string QUICPeerID;
  std::string TunName;
  std::string Interface;
  std::string PeerMAC;
  int64_t QueueID = 0;
  bool ZeroCopy = false;
  std::string XDPACLInterface;
  std::string StorePath;
  std::string DBURL;  // secret
  std::string IdentityPath;
  std::string MeshCACert;
  std::string MeshCAKey;  // secret
  std::string CAKEK;      // secret
  bool RequireCAKEK = false;
  std::string MeshCert;
  std::string MeshKey;  // secret
  std::string TLSCert;
  std::string TLSKey;
  bool AllowInsecureHTTP = false;
  bool MetricsPublic = false;
  std::string MetricsAllowedIPs;
  base::Duration BootstrapTokenTTL{0};
  base::Duration NodeTokenRotationInterval{0};  // no setting fills it
  std::string ACMEDomains;
  std::string ACMEEmail;
  std::string ACMECacheDir;
  std::string ACMEHTTPAddr;
  std::string ManagementHTTPSListen;
  std::string ManagementHTTPRedirectListen;
  std::string ManagementPublicHost;
  std::string RelayAddrs;
  std::string MeshDNSAddr;
  std::string MeshDNSDomain;
  int64_t MeshDNSTTL = 0;
  int64_t MeshDNSRefresh = 0;
  bool MeshDNSIPv6 = false;
  std::string MeshDNSUpstreams;
  std::string MeshDNSDoHAddr;
  std::string FirewallMode;
  bool AutoUpdateEnabled = false;
  bool TrustMeshCA = false;
  std::string TrustMeshCAUsers;
  base::Duration FirewallPoll{0};
  std::string FirewallChain;
  std::string FirewallState;
  int64_t RateLimitRPM = 0;
  int64_t RateLimitBurst = 0;
  bool RateLimitOn = false;
  int64_t RateLimitAuthRPM = 0;
  int64_t RateLimitAuthBurst = 0;
  std::string WAFASNDBPath;
  std::string WAFCountryDBPath;
  bool RemoteSSHEnabled = false;
  std::vector<std::string> RemoteSSHAllowedUsers;
  bool RemoteSSHRequireSupervisorApproval = false;
  int64_t RelayRateLimit = 0;
  int64_t RelayRateBurst = 0;
  int64_t RelayMaxConns = 0;
  std::string RelayStatePath;
  std::string RelayRegToken;  // secret
  std::string RelayRegion;

  // Every rule of the service that fails, in rule order, joined into one error:
  // "configuration validation failed:\n  - <message>\n  - <message>".
  base::Status Validate(std::string_view service) const;
};

// Reads an environment variable; returns nullopt when unset. Tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Receives the flag set's usage listing and parse errors (standard error by default).
using UsageSink = std::function<void(std::string_view text)>;

struct LoadOptions {
  EnvLookup env;      // empty: the process environment
  UsageSink usage;    // empty: standard error
  std::string hostName;  // the agent's default node name; empty: gethostname()
  // When set, receives every flag's default as FlagSet::Defaults gives it, before the arguments are parsed.
  std::map<std::string, std::string, std::less<>>* defaults = nullptr;
};

// One setting of the record, in field order: its flag, the suffix of its variable (after KAVREN_ and the
// service name in capitals), the flag's usage text, whether the value is a secret (its default is never
// shown), and what the setting does on the ingress node; empty when it does nothing here (it serves the
// product's other services and is only parsed and validated).
struct SettingInfo {
  std::string_view flag;
  std::string_view suffix;
  std::string_view usage = {};
  bool secret = false;
  std::string_view ingress = {};
};

// The 78 settings Load reads, in field order.
std::span<const SettingInfo> Settings();
// The variable of a setting: KAVREN_, the service name in capitals, the suffix.
std::string VariableName(std::string_view service, std::string_view suffix);

// Each flag's default for service when none of the service's variables is set (FlagSet::Defaults: secrets and
// empty texts give ""), by flag name. The configuration directory behind the default paths is still the
// environment's.
std::map<std::string, std::string, std::less<>> BuiltInDefaults(std::string_view service,
                                                                std::string_view defaultListen);

// Loads the settings of `service` from the environment and args (the arguments after the program name).
// Errors: "parse <setting>: <cause>", "parse flags: <cause>" (a help request included), "listen address is
// empty". Secrets never appear in the usage listing or in the error texts.
base::Result<Config> Load(std::string_view service, std::string_view defaultListen,
                          std::span<const std::string> args, const LoadOptions& options = {});

// Splits a comma-separated setting, trims each item and drops empty ones.
std::vector<std::string> ParseList(std::string_view s);

// The default for an empty text, else a signed decimal integer (no blanks).
base::Result<int64_t> parseInt(std::string_view s, int64_t def);
// The default for an empty text, else 1 t T TRUE true True / 0 f F FALSE false False.
base::Result<bool> parseBool(std::string_view s, bool def);

// Default file locations under the user's configuration directory (XDG_CONFIG_HOME, else $HOME/.config).
std::string defaultIdentityPath(const EnvLookup& env = {});
std::string defaultStorePath(const EnvLookup& env = {});
std::string defaultACMECachePath(const EnvLookup& env = {});

// Checks the coordinator URL: empty passes; it must parse, have a scheme and a host, and use https (or http
// when allowInsecureHTTP).
base::Status ValidateCoordinatorURL(std::string_view url, bool allowInsecureHTTP);

// Address checkers used by Validate.
bool isValidAddr(std::string_view addr);
bool isValidDNSUpstream(std::string_view s);
bool isLoopbackDNSHost(std::string_view host);
bool isLoopbackAddr(std::string_view addr);
bool isValidURL(std::string_view s);

}  // namespace kavren::config
