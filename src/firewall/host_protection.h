// Host protection: the host's packet filter prepared once at start-up, before enrollment. Only in the firewall
// mode "nftables": the base table with its ban sets is installed whole, the bans the old table held carried
// into it with the time they had left (in the same transaction), then the fail2ban configuration is written
// and loaded. Other modes do nothing.
//
// Threading: runs in the start-up task and blocks it while nft and fail2ban-client run (under the stop signal,
// no deadline of their own). The manager is dropped when BootstrapHostProtection returns. That is safe only
// because bootstrap always runs with XDP off (DefaultConfig): a loaded filter belongs to its manager and is
// detached with it, so whoever enables XDP must keep the manager for as long as the filter is wanted.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "firewall/fail2ban.h"
#include "firewall/nftables.h"
#include "transport/xdpacl/xdpacl.h"

namespace kavren::server {
class Logger;
}

namespace kavren::firewall {

// "host firewall protection unavailable": nft or the kernel's nftables support is missing or not permitted.
extern const base::Error ErrHostProtectionUnavailable;

struct Config {
  std::string TableName = kBaseTableName;
  std::string Family = kBaseTableFamily;
  base::Duration SyncInterval = 10 * base::kSecond;    // logged only
  base::Duration CommandTimeout = 10 * base::kSecond;  // logged only
  bool EnableFail2ban = true;
  // The XDP access list loads only with both set; the manager owns it, so it is detached when the manager goes
  // (bootstrap never sets it).
  bool EnableXDP = false;
  std::string XDPProgramPath;
  // Networks no fail2ban jail may ban (trusted proxies, the operator's allowlist); loopback always.
  std::vector<std::string> NeverBan;
};

Config DefaultConfig();

class Manager {
 public:
  using GeneratorFactory = std::function<std::shared_ptr<Fail2banGenerator>(std::shared_ptr<server::Logger>)>;

  // Logs "firewall_manager_initialized".
  Manager(std::shared_ptr<server::Logger> logger, Config config);

  // The base table with the old table's bans (fatal to the caller on failure; bans that cannot be carried are
  // logged "firewall_ban_restore_error" and the table goes in without them; "firewall_bans_restored" with
  // the count otherwise), then fail2ban (a failure is logged "fail2ban_deploy_degraded"
  // and recorded, and the initialisation still succeeds), then the XDP access list when enabled (a failure is
  // logged "firewall_xdp_load_failed" only).
  base::Status Initialize(const base::ContextPtr& ctx);
  void recordError(std::string text);
  std::vector<std::string> ErrorHistory() const;

  // Test seams.
  void SetExecutor(ExecutorPtr executor) { executor_ = std::move(executor); }
  void SetGeneratorFactory(GeneratorFactory f) { fail2ban_ = std::move(f); }
  transport::xdpacl::XDPLoader& xdpLoader() { return xdpLoader_; }

 private:
  // The elements of the installed table's ban sets, checked, into table's sets; how many.
  std::size_t carryBans(const base::ContextPtr& ctx, NftablesConfig& table);

  static constexpr size_t maxErrorHistory = 10;
  std::shared_ptr<server::Logger> logger_;
  Config config_;
  ExecutorPtr executor_;
  GeneratorFactory fail2ban_;
  transport::xdpacl::XDPLoader xdpLoader_;
  mutable std::shared_mutex healthMu_;
  std::vector<std::string> syncErrorHistory_;
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<server::Logger> logger, const Config* config = nullptr);

// The mode trimmed and lower-cased; anything but "nftables" does nothing. An nftables-unavailable failure is
// returned as ErrHostProtectionUnavailable ("host firewall protection unavailable: <cause>"); any other as is.
// `prepare`, when given, adjusts the manager before it runs (tests).
base::Status BootstrapHostProtection(const base::ContextPtr& ctx, std::shared_ptr<server::Logger> logger,
                                     std::string_view mode, std::vector<std::string> neverBan = {},
                                     const std::function<void(Manager&)>& prepare = {});

}  // namespace kavren::firewall
