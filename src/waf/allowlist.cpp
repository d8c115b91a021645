/*
 * Builds and queries the list of networks whose clients skip the WAF. At start-up the
 * environment's partner networks go in through Set, then operator entries are added one by one to
 * that same list, and a result with no networks becomes a null pointer. Set and Add both store
 * masked networks, longest prefix first. Text is parsed before the mutex is taken, so the lock
 * covers only work on the list.
 */
#include "waf/allowlist.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "base/strings.h"
#include "server/logger.h"

namespace kavren::waf {

namespace {

bool longerPrefix(const base::Prefix& a, const base::Prefix& b) { return a.Bits() > b.Bits(); }

}  // namespace

void IPAllowlist::Set(const std::vector<std::string>& cidrs) {
  std::vector<base::Prefix> parsed;
  parsed.reserve(cidrs.size());
  for (const std::string& entry : cidrs) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    if (auto p = base::ParsePrefix(e)) parsed.push_back(p->Masked());
  }
  // A stable sort leaves equal lengths in the order given, unlike Add, which puts the newest
  // first.
  std::stable_sort(parsed.begin(), parsed.end(), longerPrefix);
  std::unique_lock lock(mu_);
  cidrs_ = std::move(parsed);
}

void IPAllowlist::Add(std::string_view cidr) {
  auto p = base::ParsePrefix(cidr);
  if (!p) return;
  base::Prefix network = p->Masked();
  std::unique_lock lock(mu_);
  // With /32, /24 and /16 listed, a new /24 goes in at index 1; if every entry is longer, it goes
  // at the end.
  auto at = std::find_if(cidrs_.begin(), cidrs_.end(),
                         [&network](const base::Prefix& e) { return e.Bits() <= network.Bits(); });
  cidrs_.insert(at, std::move(network));
}

bool IPAllowlist::Allow(std::string_view ip) const {
  auto addr = base::ParseAddr(ip);
  if (!addr) return false;
  std::shared_lock lock(mu_);
  // One match is enough, so the order of the list never changes the answer.
  return std::any_of(cidrs_.begin(), cidrs_.end(),
                     [&addr](const base::Prefix& p) { return p.ContainsUnmapped(*addr); });
}

std::size_t IPAllowlist::Size() const {
  std::shared_lock lock(mu_);
  return cidrs_.size();
}

std::vector<std::string> IPAllowlist::CIDRs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(cidrs_.size());
  for (const base::Prefix& p : cidrs_) out.push_back(p.String());
  return out;
}

IPAllowlistPtr NewIPAllowlist() { return std::make_shared<IPAllowlist>(); }

IPAllowlistPtr IPAllowlistFromEnv() {
  const char* raw = std::getenv("KAVREN_IP_ALLOWLIST");
  std::string_view value = raw != nullptr ? base::TrimSpace(raw) : std::string_view();
  if (value.empty()) return nullptr;
  IPAllowlistPtr list = NewIPAllowlist();
  list->Set(base::Split(value, ","));
  if (list->Size() == 0) return nullptr;
  return list;
}

IPAllowlistPtr buildWAFIPAllowlistFrom(IPAllowlistPtr partners, std::string_view operatorIPs,
                                       server::Logger* logger) {
  // Read before partners is moved from and before operator entries make the same list longer.
  const std::size_t partnerCount = partners ? partners->Size() : 0;
  operatorIPs = base::TrimSpace(operatorIPs);
  if (!partners && operatorIPs.empty()) return nullptr;
  IPAllowlistPtr list = partners ? std::move(partners) : NewIPAllowlist();
  for (std::string_view raw : base::Split(operatorIPs, ",")) {
    const std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    if (auto addr = base::ParseAddr(entry)) {
      const base::IPAddr plain = addr->Unmap();
      list->Add(fmt::format("{}/{}", plain.String(), plain.Is4() ? 32 : 128));
    } else if (base::ParsePrefix(entry)) {
      list->Add(entry);
    } else if (logger != nullptr) {
      logger->Warn("waf_operator_ip_invalid", {{"entry", entry}});
    }
  }
  if (list->Size() == 0) return nullptr;
  if (logger != nullptr) {
    // Add does not remove duplicates, so two partner networks and one operator address already
    // among them log a count of 3.
    logger->Info("waf_operator_ips_loaded", {{"count", list->Size()}, {"partner_count", partnerCount}});
  }
  return list;
}

IPAllowlistPtr buildWAFIPAllowlist(server::Logger* logger) {
  const char* raw = std::getenv("KAVREN_OPERATOR_IPS");
  return buildWAFIPAllowlistFrom(IPAllowlistFromEnv(), raw != nullptr ? std::string_view(raw) : std::string_view(),
                                 logger);
}

}  // namespace kavren::waf
