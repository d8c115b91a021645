// fail2ban configuration for the product's services: jail, filter and action files written into the host's
// fail2ban directories, then the running daemon reloaded.
//
// The filters match the node's security-event lines as the JSON logger writes them: anchored on the key
// `"msg":"security_event event=<event> ip=<address>`, then whole " key=value" fields (values are escaped, so
// they hold no blank or "="), then " component=<component>" right before the end of the message. So text a
// client controls (a path, a header) can neither forge a line nor name another address; <ADDR> accepts only
// an address, never a host name to resolve. The action bans IPv4 into "f2b_bans" and IPv6 into "f2b_bans6"
// through fail2ban's family-specific [Init] sections.
//
// Threading: Deploy runs once in the start-up task; the generator is not shared. Its commands block: run it on
// the blocking pool or in start-up before serving.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "firewall/command_runner.h"

namespace kavren::server {
class Logger;
}

namespace kavren::firewall {

struct JailConfig {
  std::string Name;
  bool Enabled = true;
  std::string Port;
  std::string Filter;
  std::string LogPath;
  std::string Backend;
  std::string JournalMatch;
  int MaxRetry = 0;
  int FindTime = 0;  // seconds
  int BanTime = 0;   // seconds; 0 or less is written -1 (permanent)
  std::string Action;
  std::string IgnoreIP;
};

struct FilterConfig {
  std::string Name;
  std::vector<std::string> FailRegex;
  std::vector<std::string> IgnoreRegex;
};

// One ban action. NftAdd and NftDel are shell commands run by fail2ban with its tags <ip> and <bantime> and
// the action's own tag <kavren_set>, which names Set4 for IPv4 tickets and Set6 for IPv6 ones.
struct ActionConfig {
  std::string Name;
  std::string NftAdd;
  std::string NftDel;
  std::string Set4;
  std::string Set6;
};

inline constexpr char kBanAction[] = "nftables-kavren-ban";
// Loopback, set on every jail (the node's own callers are never banned).
inline constexpr char kLoopbackIgnore[] = "127.0.0.1/8 ::1";

std::vector<JailConfig> DefaultJails();
std::vector<FilterConfig> DefaultFilters();
std::vector<ActionConfig> DefaultActions();

// The failregex line of a security event: event, component, and fields that must be present (in order).
std::string SecurityEventRegex(std::string_view event, std::string_view component,
                               const std::vector<std::string>& requiredFields = {});

class Fail2banGenerator {
 public:
  explicit Fail2banGenerator(std::shared_ptr<server::Logger> logger);

  // Installs the 13 jails, 11 filters and the action.
  void LoadDefaults();
  // Networks that no jail may ban (trusted proxies, the operator's allowlist), added to every jail's ignoreip.
  void SetNeverBan(std::vector<std::string> networks) { neverBan_ = std::move(networks); }
  // Root of the fail2ban configuration (default "/etc/fail2ban"): the three directories below it, and
  // fail2ban-client is given "-c <dir>" when it is not the default.
  void SetConfigDir(std::string dir);
  void SetCommandRunner(CommandRunnerPtr runner) { runner_ = std::move(runner); }

  // File texts by entry name (a later entry of one name replaces an earlier one).
  base::Result<std::map<std::string, std::string>> GenerateJails() const;
  base::Result<std::map<std::string, std::string>> GenerateFilters() const;
  base::Result<std::map<std::string, std::string>> GenerateActions() const;

  // Renders all three kinds, writes one "<name>.conf" per entry (directories 0755, files 0644), then checks
  // the configuration with `fail2ban-client -d` and reloads the daemon (restarting it through systemctl when
  // it is not running).
  base::Status Deploy(const base::ContextPtr& ctx);

  std::vector<JailConfig>& Jails() { return jails_; }
  std::vector<FilterConfig>& Filters() { return filters_; }
  std::vector<ActionConfig>& Actions() { return actions_; }
  const std::string& JailDir() const { return jailDir_; }
  const std::string& FilterDir() const { return filterDir_; }
  const std::string& ActionDir() const { return actionDir_; }

 private:
  base::Status reloadFail2ban(const base::ContextPtr& ctx);
  std::vector<std::string> clientArgs(std::string_view command) const;

  std::shared_ptr<server::Logger> logger_;
  std::string configDir_;
  std::string jailDir_, filterDir_, actionDir_;
  std::vector<JailConfig> jails_;
  std::vector<FilterConfig> filters_;
  std::vector<ActionConfig> actions_;
  std::vector<std::string> neverBan_;
  CommandRunnerPtr runner_;
};

std::shared_ptr<Fail2banGenerator> NewFail2banGenerator(std::shared_ptr<server::Logger> logger);

// Text renderers, exposed for tests.
std::string RenderJail(const JailConfig& j);
std::string RenderFilter(const FilterConfig& f);
std::string RenderAction(const ActionConfig& a);
std::string fail2banOption(std::string_view name, const std::vector<std::string>& values);

}  // namespace kavren::firewall
