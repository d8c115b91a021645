/*
 * Turns an address text into a canonical value plus the name of the set for its family, then adds,
 * deletes or looks up that element through the nftables executor. Both the writing and the
 * looking-up calls go through the same canonical form, so different spellings of one address meet
 * the same element. The sets themselves are the only record of bans, which is why counting and
 * clearing start from a fresh listing. A missing set is an ordinary state here: adding creates it,
 * while listing and removing treat it as holding nothing.
 */
#include "firewall/banset.h"

#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "metrics/family.h"
#include "server/logger.h"

namespace kavren::firewall {

namespace {

constexpr base::Duration kOperationTimeout = 10 * base::kSecond;

// Works on the message text, so it depends on the wording of the errors the executor passes on.
// AddBan and RemoveBan use this narrower test; the listing calls use isSetNotExist, which accepts
// one more wording.
bool IsMissingSet(const base::Error& err) {
  const std::string& m = err.Message();
  return m.find("does not exist") != std::string::npos || m.find("No such file") != std::string::npos;
}

}  // namespace

bool isSetNotExist(const base::Error& err) {
  const std::string& m = err.Message();
  return IsMissingSet(err) || (m.find("Set") != std::string::npos && m.find("not found") != std::string::npos);
}

// The function-local static is initialised once even under concurrent first calls, and the
// reference stays valid for the life of the process.
Metrics& HostFirewallMetrics() {
  static Metrics m{
      metrics::NewCounterVec("kavren_firewall_ban_operations_total", "Ban operations by jail name", {"jail"}),
      metrics::NewCounterVec("kavren_firewall_unban_operations_total", "Unban operations by jail name", {"jail"}),
  };
  return m;
}

// Unmapping comes before the family test: ::ffff:a.b.c.d becomes a.b.c.d and goes to the IPv4 set,
// so a mapped spelling cannot create a second, separate ban. A zone is refused because the set
// elements are plain addresses.
base::Result<banAddress> canonicalBanAddress(std::string_view ip) {
  auto addr = base::ParseAddr(base::TrimSpace(ip));
  if (!addr || !addr->Zone().empty()) return base::Fail(base::Errorf("invalid IP address: {}", ip));
  base::IPAddr a = addr->Unmap();
  if (a.Is4()) return banAddress{a.String(), kBanSet4};
  return banAddress{a.String(), kBanSet6};
}

bool IsProtectedSet(std::string_view name) {
  for (const auto& s : ProtectedSets) {
    if (s == name) return true;
  }
  return false;
}

BanSetManager::BanSetManager(std::shared_ptr<server::Logger> logger, ExecutorPtr executor)
    : logger_(std::move(logger)),
      executor_(std::move(executor)),
      tableName_(kBaseTableName),
      timeout_(kOperationTimeout),
      now_(base::SystemNow()) {}

std::shared_ptr<BanSetManager> NewBanSetManager(std::shared_ptr<server::Logger> logger, ExecutorPtr executor) {
  return std::make_shared<BanSetManager>(std::move(logger), std::move(executor));
}

// The time starts running when this is called, so an operation with several commands must create
// one context and pass it on.
base::ContextPtr BanSetManager::deadline() const {
  return base::Context::WithTimeout(base::Context::Background(), timeout_);
}

// The element type has to match the address family of the set. The "timeout" flag is what lets
// each element carry its own expiry, which AddBan relies on.
base::Status BanSetManager::createBanSet(const base::ContextPtr& ctx, const std::string& setName) {
  const std::string type = setName == kBanSet6 ? "ipv6_addr" : "ipv4_addr";
  return executor_->CreateSet(ctx, tableName_, setName, type, {"timeout"}, kBanSetSize);
}

base::Status BanSetManager::AddBan(std::string_view ip, base::Duration duration, std::string_view jail) {
  auto addr = canonicalBanAddress(ip);
  if (!addr) return base::Fail(addr.error());
  // The node's own loopback callers and the unspecified address are never banned, whoever asks.
  if (auto parsed = base::ParseAddr(addr->value); parsed && (parsed->IsLoopback() || parsed->IsUnspecified())) {
    return base::Fail(base::Errorf("refusing to ban {}: loopback or unspecified address", addr->value));
  }
  // Guards the write: the set name must also be in ProtectedSets, the list that GetSetContents
  // accepts, before nft is touched.
  if (!IsProtectedSet(addr->setName)) {
    return base::Fail(base::Errorf("set {} is not a protected ban set", addr->setName));
  }
  // One deadline covers the add, the possible creation and the retry, so a slow first command
  // leaves less time for the other two.
  auto ctx = deadline();
  auto st = executor_->AddElement(ctx, tableName_, addr->setName, addr->value, duration);
  if (!st) {
    // Creation is tried only for a missing set; another failure, such as an ended context, is
    // returned at once.
    if (!IsMissingSet(st.error())) return base::Fail(st.error().Wrap(fmt::format("failed to add ban to {}: ", addr->setName)));
    if (auto created = createBanSet(ctx, addr->setName); !created) {
      return base::Fail(created.error().Wrap(fmt::format("failed to create ban set {}: ", addr->setName)));
    }
    if (auto again = executor_->AddElement(ctx, tableName_, addr->setName, addr->value, duration); !again) {
      return base::Fail(
          again.error().Wrap(fmt::format("failed to add ban to {} after creating set: ", addr->setName)));
    }
  }
  if (logger_) {
    logger_->Info("ban_added", {{"ip", addr->value},
                                {"duration", base::FormatDuration(duration)},
                                {"jail", jail},
                                {"set", addr->setName}});
  }
  // Reached only after a successful add, so refused and failed bans are not counted.
  HostFirewallMetrics().BanOperationsTotal->Inc({{"jail", std::string(jail)}});
  return base::Ok();
}

base::Status BanSetManager::RemoveBan(std::string_view ip) {
  auto addr = canonicalBanAddress(ip);
  if (!addr) return base::Fail(addr.error());
  auto st = executor_->DeleteElement(deadline(), tableName_, addr->setName, addr->value);
  if (!st) {
    // The wanted end state already holds, so this is success, but the unban counter stays
    // unchanged.
    if (IsMissingSet(st.error())) {
      if (logger_) logger_->Info("ban_remove_not_found", {{"ip", addr->value}, {"set", addr->setName}});
      return base::Ok();
    }
    return base::Fail(st.error().Wrap(fmt::format("failed to remove ban from {}: ", addr->setName)));
  }
  if (logger_) logger_->Info("ban_removed", {{"ip", addr->value}, {"set", addr->setName}});
  HostFirewallMetrics().UnbanOperationsTotal->Inc({{"jail", "manual"}});
  return base::Ok();
}

base::Result<std::vector<BanEntry>> BanSetManager::ListBans() {
  auto ctx = deadline();
  std::vector<BanEntry> out;
  // IPv4 entries come before IPv6 ones, and both listings share one deadline.
  for (const char* set : {kBanSet4, kBanSet6}) {
    auto elements = executor_->ListElements(ctx, tableName_, set);
    if (!elements) {
      // A missing set contributes no entries, so a host with neither set gives an empty list and a
      // count of 0. Any other error discards what was gathered so far.
      if (isSetNotExist(elements.error())) continue;
      return base::Fail(elements.error().Wrap(set == std::string_view(kBanSet4) ? "failed to list IPv4 bans: "
                                                                                  : "failed to list IPv6 bans: "));
    }
    for (auto& e : *elements) {
      BanEntry entry;
      entry.IP = std::move(e);
      // The listing yields only element texts, so Jail takes the set's name and BannedAt the time
      // of this listing.
      entry.Jail = set;
      entry.BannedAt = now_();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

base::Result<size_t> BanSetManager::GetBanCount() {
  auto bans = ListBans();
  if (!bans) return base::Fail(bans.error());
  return bans->size();
}

base::Result<bool> BanSetManager::IsBanned(std::string_view ip) {
  auto addr = canonicalBanAddress(ip);
  if (!addr) return base::Fail(addr.error());
  auto elements = executor_->ListElements(deadline(), tableName_, addr->setName);
  if (!elements) {
    if (isSetNotExist(elements.error())) return false;
    return base::Fail(elements.error().Wrap("failed to list elements: "));
  }
  for (const auto& e : *elements) {
    if (e == addr->value) return true;
    // The listed text may be spelled differently from the canonical form, so it is normalised and
    // compared again. Text that does not parse as a plain address is passed over.
    auto listed = canonicalBanAddress(e);
    if (listed && listed->value == addr->value && listed->setName == addr->setName) return true;
  }
  return false;
}

base::Status BanSetManager::ClearAllBans() {
  auto bans = ListBans();
  if (!bans) return base::Fail(bans.error().Wrap("failed to list bans: "));
  // A failed removal is logged and the loop goes on, so Ok means that the listing worked, not that
  // both sets are empty. Each RemoveBan takes a fresh deadline, so the whole call can outlast a
  // single time-out.
  for (const auto& b : *bans) {
    if (auto st = RemoveBan(b.IP); !st && logger_) {
      logger_->Error("ban_clear_failed", {{"ip", b.IP}, {"error", st.error()}});
    }
  }
  // The count is of the bans listed, including those whose removal failed.
  if (logger_) logger_->Info("ban_clear_all", {{"count", bans->size()}});
  return base::Ok();
}

base::Result<std::string> BanSetManager::GetSetContents(std::string_view setName) {
  // Limits reading to the ban sets, so a caller cannot name an arbitrary set of the table.
  if (!IsProtectedSet(setName)) return base::Fail(base::Errorf("set {} is not a protected ban set", setName));
  return executor_->GetSetContents(deadline(), tableName_, std::string(setName));
}

// Runs no command, since the kernel drops elements when their time-outs end.
base::Status BanSetManager::FlushExpired() {
  if (logger_) logger_->Info("ban_flush_expired", {{"note", "nftables handles auto-expiry via set timeouts"}});
  return base::Ok();
}

}  // namespace kavren::firewall
