#include "acme/budget.h"

#include <algorithm>
#include <utility>

namespace kavren::acme {

double TokenBucket::Level(base::Time now) const {
  if (last_.IsZero() || refill_ <= base::Duration(0)) return tokens_;
  // A clock that steps back refills nothing.
  double gained = std::max(0.0, base::Seconds(now.Sub(last_)) / base::Seconds(refill_));
  return std::min(static_cast<double>(burst_), tokens_ + gained);
}

bool TokenBucket::Take(base::Time now) {
  tokens_ = Level(now);
  last_ = std::max(last_, now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::Full(base::Time now) const { return Level(now) >= static_cast<double>(burst_); }

std::optional<uint64_t> SuppressingGate::Admit() {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  if (!bucket_.Take(now)) {
    ++suppressed_;
    return std::nullopt;
  }
  return std::exchange(suppressed_, 0);
}

}  // namespace kavren::acme
