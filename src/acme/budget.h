// What server names chosen by visitors may make the ACME side spend, in one place. Under a wildcard route
// every name a visitor sends is allowed, and each new one would cost an order at the CA (whose rate limits,
// once spent, also stop renewals), a cache file and memory; unknown names cost a coordinator report and a log
// line each. So:
//
// - New orders for names allowed only by a wildcard route spend a budget per route and one for the node;
//   names over it, and any once the cache holds kMaxCachedHosts certificates, get the fallback certificate
//   and no order. Configured hosts, exact-route hosts, cached hosts and renewals never spend it.
// - Denial reports and their warn lines pass a token bucket; the next line that goes out carries the number
//   suppressed since the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/time.h"
#include "base/token_bucket.h"

namespace kavren::acme {

inline constexpr int kWildcardOrdersPerRoute = 3;  // burst per wildcard route
inline constexpr base::Duration kWildcardOrderRefillPerRoute = 10 * base::kMinute;  // one more per route
inline constexpr int kWildcardOrdersPerNode = 10;  // burst over all wildcard routes
inline constexpr base::Duration kWildcardOrderRefillPerNode = 2 * base::kMinute;  // one more for the node
// Certificates cached (on disk or in memory) from which on no wildcard name is ordered.
inline constexpr std::size_t kMaxCachedHosts = 500;
inline constexpr base::Duration kBudgetLogInterval = 1 * base::kMinute;  // one "acme_order_budget_exhausted" line
inline constexpr int kDenialBurst = 20;  // denial reports and lines let through at once
inline constexpr base::Duration kDenialRefill = 1 * base::kSecond;  // one more each

// A token bucket that counts what it refuses: thread-safe.
class SuppressingGate {
 public:
  SuppressingGate(int burst, base::Duration refill, base::NowFunc now = base::SystemNow())
      : bucket_(base::TokenBucket::OneEvery(burst, refill)), now_(std::move(now)) {}
  // Let through: the number refused since the last one let through. Refused: none.
  std::optional<uint64_t> Admit();

 private:
  std::mutex mu_;
  base::TokenBucket bucket_;
  base::NowFunc now_;
  uint64_t suppressed_ = 0;
};

}  // namespace kavren::acme
