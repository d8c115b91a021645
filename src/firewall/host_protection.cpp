#include "firewall/host_protection.h"

#include <mutex>

#include "base/strings.h"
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

base::Status Manager::Initialize(const base::ContextPtr& ctx) {
  if (logger_) logger_->Info("firewall_initialize_start", {{"table", config_.TableName}, {"family", config_.Family}});
  const NftablesConfig table = executor_->BuildBaseTable(config_.TableName, config_.Family);
  if (auto st = executor_->ApplyRuleset(ctx, table); !st) {
    return base::Fail(st.error().Wrap("failed to initialize base table: "));
  }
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
