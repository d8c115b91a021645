// A token bucket: up to burst tokens, refilled at a rate of tokens a second, full when made. Its times are read
// on one clock of its owner's choice, as that clock's time since its epoch (base::Time's Unix time, a steady
// clock's time_since_epoch); a clock that steps back refills nothing. Not synchronised: its owner keeps it
// under a lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/duration.h"
#include "base/time.h"

namespace kavren::base {

class TokenBucket {
 public:
  TokenBucket(double burst, double ratePerSecond) : burst_(burst), rate_(ratePerSecond), tokens_(burst) {}
  // The times of the two clocks in use.
  static Duration At(Time t) { return Duration(t.UnixNano()); }
  static Duration At(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch());
  }
  // One token every `every`; none comes back when it is not positive.
  static TokenBucket OneEvery(double burst, Duration every) {
    return TokenBucket(burst, every > Duration::zero() ? 1.0 / Seconds(every) : 0.0);
  }

  // Takes one token when there is one.
  bool Take(Duration now) {
    tokens_ = Tokens(now);
    if (!last_ || now > *last_) last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // The tokens held at now, a fraction included.
  double Tokens(Duration now) const {
    if (!last_ || now <= *last_ || rate_ <= 0) return tokens_;
    return std::min(burst_, tokens_ + Seconds(now - *last_) * rate_);
  }
  // As good as new: nothing taken that has not come back by now.
  bool Full(Duration now) const { return Tokens(now) >= burst_; }
  // New bounds, the tokens held kept: a lowered burst takes effect at the next refill.
  void Reset(double burst, double ratePerSecond) {
    burst_ = burst;
    rate_ = ratePerSecond;
  }
  double Rate() const { return rate_; }

 private:
  double burst_;
  double rate_;
  double tokens_;
  std::optional<Duration> last_;  // the latest time a token was asked for
};

}  // namespace kavren::base
