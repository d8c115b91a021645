#include "firewall/host_protection.h"

#include <mutex>

#include "base/strings.h"
#include "firewall/banset.h"
#include "server/logger.h"

namespace kavren::firewall {

const base::Error ErrHostProtectionUnavailable = base::Error::Sentinel("host firewall protection unavailable");

Config DefaultConfig() { return Config{}; }

Manager::Manager(std::shared_ptr<server::Logger> logger, Config config)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      executor_(NewNftablesExecutor(logger_)),
      fail2ban_([](std::shared_ptr<server::Logger> l) { return NewFail2banGenerator(std::move(l)); }),
      xdpLoader_(logger_) {
  if (logger_) {
    logger_->Info("firewall_manager_initialized", {{"table_name", config_.TableName},
                                                   {"family", config_.Family},
                                                   {"sync_interval", base::FormatDuration(config_.SyncInterval)},
                                                   {"command_timeout", base::FormatDuration(config_.CommandTimeout)}});
  }
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<server::Logger> logger, const Config* config) {
  return std::make_unique<Manager>(std::move(logger), config ? *config : DefaultConfig());
}

std::size_t Manager::carryBans(const base::ContextPtr& ctx, NftablesConfig& table) {
  std::size_t carried = 0;
  for (NftablesSet& set : table.Sets) {
    if (!IsProtectedSet(set.Name)) continue;
    auto listing = executor_->GetSetContents(ctx, config_.TableName, set.Name);
    if (!listing) {
      // No table yet (the first start), or no nft at all, which the install of the table reports.
      if (isSetNotExist(listing.error()) || IsNftablesUnavailableError(listing.error())) continue;
      if (logger_) logger_->Warn("firewall_ban_restore_error", {{"set", set.Name}, {"error", listing.error()}});
      continue;
    }
    std::size_t skipped = 0;
    for (TimedElement& e : ParseSetElementExpiries(*listing)) {
      // Written into the script: only a plain address of the set's own family, in its canonical text.
      auto addr = canonicalBanAddress(e.Element);
      if (!addr || addr->setName != set.Name) {
        ++skipped;
        continue;
      }
      if (e.Remaining && *e.Remaining <= base::Duration::zero()) continue;  // expired while listed
      set.Restored.push_back({std::move(addr->value), e.Remaining});
    }
    carried += set.Restored.size();
    if (skipped > 0 && logger_) {
      logger_->Warn("firewall_ban_restore_error",
                    {{"set", set.Name}, {"error", "elements that are no address of the set's family"}, {"skipped", skipped}});
    }
  }
  return carried;
}

base::Status Manager::Initialize(const base::ContextPtr& ctx) {
  if (logger_) logger_->Info("firewall_initialize_start", {{"table", config_.TableName}, {"family", config_.Family}});
  NftablesConfig table = executor_->BuildBaseTable(config_.TableName, config_.Family);
  // The table is replaced whole; the bans it held go into the new one, in the same transaction, with the
  // time they had left, so a restart neither lifts a ban nor leaves a moment without them.
  const std::size_t carried = carryBans(ctx, table);
  base::Status st = executor_->ApplyRuleset(ctx, table);
  if (!st && carried > 0) {
    // The carried elements may be what nft refused (a listing misread): the base table without them, rather
    // than no protection at all.
    if (logger_) logger_->Warn("firewall_ban_restore_error", {{"error", st.error()}, {"dropped", carried}});
    for (NftablesSet& set : table.Sets) set.Restored.clear();
    st = executor_->ApplyRuleset(ctx, table);
  } else if (st && carried > 0 && logger_) {
    logger_->Info("firewall_bans_restored", {{"table", config_.TableName}, {"count", carried}});
  }
  if (!st) return base::Fail(st.error().Wrap("failed to initialize base table: "));
  if (config_.EnableFail2ban && fail2ban_) {
    if (auto gen = fail2ban_(logger_)) {
      gen->LoadDefaults();
      gen->SetNeverBan(config_.NeverBan);
      if (auto st = gen->Deploy(ctx); !st) {
        if (logger_) logger_->Warn("fail2ban_deploy_degraded", {{"error", st.error()}});
        recordError("fail2ban deploy degraded: " + st.error().Message());
      }
    }
  }
  if (config_.EnableXDP && !config_.XDPProgramPath.empty()) {
    if (auto st = xdpLoader_.LoadProgram(config_.XDPProgramPath); !st && logger_) {
      logger_->Error("firewall_xdp_load_failed", {{"error", st.error()}, {"path", config_.XDPProgramPath}});
    }
  }
  if (logger_) logger_->Info("firewall_initialize_complete");
  return base::Ok();
}

void Manager::recordError(std::string text) {
  std::unique_lock lock(healthMu_);
  syncErrorHistory_.push_back(std::move(text));
  if (syncErrorHistory_.size() > maxErrorHistory) {
    syncErrorHistory_.erase(syncErrorHistory_.begin(),
                            syncErrorHistory_.begin() + static_cast<long>(syncErrorHistory_.size() - maxErrorHistory));
  }
}

std::vector<std::string> Manager::ErrorHistory() const {
  std::shared_lock lock(healthMu_);
  return syncErrorHistory_;
}

base::Status BootstrapHostProtection(const base::ContextPtr& ctx, std::shared_ptr<server::Logger> logger,
                                     std::string_view mode, std::vector<std::string> neverBan,
                                     const std::function<void(Manager&)>& prepare) {
  if (base::ToLowerASCII(base::TrimSpace(mode)) != "nftables") return base::Ok();
  Config config = DefaultConfig();
  config.NeverBan = std::move(neverBan);
  auto manager = NewManager(std::move(logger), &config);
  if (prepare) prepare(*manager);
  auto st = manager->Initialize(ctx);
  if (st) return base::Ok();
  if (IsNftablesUnavailableError(st.error())) {
    // Identity of the sentinel, text of the cause (the cause itself is not wrapped).
    return base::Fail(
        ErrHostProtectionUnavailable.WithMessage(ErrHostProtectionUnavailable.Message() + ": " + st.error().Message()));
  }
  return st;
}

}  // namespace kavren::firewall
