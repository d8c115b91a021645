// Direct bans: single source addresses placed into the base table's ban sets ("f2b_bans" for IPv4,
// "f2b_bans6" for IPv6) and taken out again, without fail2ban. The kernel expires them by their element
// time-outs; the manager holds no ban state.
//
// Each operation that runs nft gets its own deadline of the manager's time-out (10 s) from the call, shared by
// every command of that call. The calls block their thread until nft returns: call them on the blocking pool.
// A loopback or unspecified address is never banned (it would cut the node off from itself).
//
// Threading: no lock; the setters are for set-up. Counters are atomic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "firewall/nftables.h"

namespace kavren::metrics {
class CounterVec;
}
namespace kavren::server {
class Logger;
}

namespace kavren::firewall {

// The host firewall's counters (kept in memory, never registered): bans per jail, unbans (label "manual").
struct Metrics {
  std::shared_ptr<metrics::CounterVec> BanOperationsTotal;    // kavren_firewall_ban_operations_total{jail}
  std::shared_ptr<metrics::CounterVec> UnbanOperationsTotal;  // kavren_firewall_unban_operations_total{jail}
};
// The process-wide set, built on first use.
Metrics& HostFirewallMetrics();

struct BanEntry {
  std::string IP;
  base::Duration Duration{0};  // 0: permanent
  std::string Jail;
  base::Time BannedAt;
  base::Time ExpiresAt;
  bool IsExpired(base::Time now) const { return Duration > base::Duration::zero() && now.After(ExpiresAt); }
};

struct banAddress {
  std::string value;    // canonical text: dotted IPv4 (also for ::ffff:a.b.c.d) or RFC 5952 IPv6
  std::string setName;  // "f2b_bans" or "f2b_bans6"
};

// A plain address (no prefix, zone, port or brackets), blanks around it allowed; "invalid IP address: <ip>".
base::Result<banAddress> canonicalBanAddress(std::string_view ip);

bool IsProtectedSet(std::string_view name);

// Whether a listing or element error says the set (or its table) does not exist: "does not exist", "No such
// file", or "Set" with "not found".
bool isSetNotExist(const base::Error& err);

class BanSetManager {
 public:
  // Table "kavren", 10 s per operation. logger may be null.
  BanSetManager(std::shared_ptr<server::Logger> logger, ExecutorPtr executor);

  // Adds the address with an element time-out of `duration` (0 or less: the set's default). A missing set is
  // re-created once and the add retried. Logs "ban_added" and counts the jail on success.
  base::Status AddBan(std::string_view ip, base::Duration duration, std::string_view jail);
  // A missing element is success ("ban_remove_not_found").
  base::Status RemoveBan(std::string_view ip);
  base::Result<std::vector<BanEntry>> ListBans();
  base::Result<size_t> GetBanCount();
  base::Result<bool> IsBanned(std::string_view ip);
  base::Status ClearAllBans();
  base::Result<std::string> GetSetContents(std::string_view setName);
  base::Status FlushExpired();

  void SetTableName(std::string name) { tableName_ = std::move(name); }
  void SetTimeout(base::Duration timeout) { timeout_ = timeout; }
  void SetClock(base::NowFunc now) { now_ = std::move(now); }

 private:
  base::ContextPtr deadline() const;
  base::Status createBanSet(const base::ContextPtr& ctx, const std::string& setName);

  std::shared_ptr<server::Logger> logger_;
  ExecutorPtr executor_;
  std::string tableName_;
  base::Duration timeout_;
  base::NowFunc now_;
};

std::shared_ptr<BanSetManager> NewBanSetManager(std::shared_ptr<server::Logger> logger, ExecutorPtr executor);

}  // namespace kavren::firewall
