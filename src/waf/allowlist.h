// The global IP allowlist: client networks whose requests skip the WAF entirely. Start-up builds it from
// "KAVREN_IP_ALLOWLIST" and the operator addresses; the middleware asks Allow for each request while a list
// exists (a null pointer means no list).
//
// Networks are kept longest prefix first, the length counted over the network's own width (32 bits for IPv4,
// 128 for IPv6), so an IPv6 /64 sorts before an IPv4 /32. An IPv4 network also holds the IPv4-mapped form of
// its addresses, and an IPv4-mapped network of /96 or longer holds the IPv4 addresses it maps
// (base::Prefix::ContainsUnmapped, as the per-host allow list does).
//
// Threading: Allow, Size and CIDRs take the read lock, Set and Add the write lock (Add parses before locking);
// any thread may call any of them.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kavren::server {
class Logger;
}

namespace kavren::waf {

class IPAllowlist {
 public:
  // Replaces the whole list: each entry trimmed; empty ones and ones that are no network in address/prefix form
  // skipped (a bare address matches nothing: write 203.0.113.9/32). Equal lengths keep no particular order.
  void Set(const std::vector<std::string>& cidrs);
  // One network as written (not trimmed; an invalid text is ignored), placed before the first entry whose
  // prefix is not longer, so among equal lengths the newest comes first.
  void Add(std::string_view cidr);
  // Whether a listed network holds the address. The text is not trimmed; one that is no IPv4 or IPv6 address
  // gives false.
  bool Allow(std::string_view ip) const;
  std::size_t Size() const;
  // The networks' texts (network address and prefix length, host bits cleared) in list order.
  std::vector<std::string> CIDRs() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<base::Prefix> cidrs_;  // masked, longest prefix first
};

using IPAllowlistPtr = std::shared_ptr<IPAllowlist>;

// An empty list.
IPAllowlistPtr NewIPAllowlist();

// The list of "KAVREN_IP_ALLOWLIST" (comma-separated networks, through Set); null when the variable is blank
// or none of its entries is a network.
IPAllowlistPtr IPAllowlistFromEnv();

// The WAF's global allowlist as start-up builds it: the partner list (IPAllowlistFromEnv, may be null) with
// the operator addresses added, from the comma list operatorIPs (the trimmed "KAVREN_OPERATOR_IPS"): an address
// becomes a network of its own (/32, an IPv4-mapped address written as IPv4; /128 for IPv6), a network is added
// as written, anything else is skipped with warn "waf_operator_ip_invalid" {"entry"}. Null when nothing is
// listed; otherwise logs info "waf_operator_ips_loaded" {"count", "partner_count"}. logger may be null.
IPAllowlistPtr buildWAFIPAllowlistFrom(IPAllowlistPtr partners, std::string_view operatorIPs, server::Logger* logger);
// The same over the environment.
IPAllowlistPtr buildWAFIPAllowlist(server::Logger* logger);

}  // namespace kavren::waf
