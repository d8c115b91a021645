#include "ingress/lockout.h"

namespace kavren::ingress {

namespace {

// Go's Duration.Round(time.Second): halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  int64_t ns = d.count();
  int64_t s = base::kSecond.count();
  int64_t q = ns / s;
  int64_t r = ns % s;
  if (r < 0) r = -r;
  if (r * 2 >= s) q += ns < 0 ? -1 : 1;
  return base::Duration(q * s);
}

}  // namespace

std::string basicAuthKey(std::string_view clientIP, std::string_view targetID) {
  std::string key(clientIP);
  key += '|';
  key += targetID.empty() ? std::string_view("unknown") : targetID;
  return key;
}

BasicAuthLockout::BasicAuthLockout(base::NowFunc now) : now_(now ? std::move(now) : base::SystemNow()) {}

BasicAuthLockout::Check BasicAuthLockout::Blocked(const std::string& key) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  auto it = state_.find(key);
  if (it == state_.end() || it->second.BlockedUntil.IsZero()) return {};
  if (it->second.BlockedUntil.After(now)) return {429, roundToSecond(it->second.BlockedUntil.Sub(now))};
  state_.erase(it);
  return {};
}

BasicAuthLockout::Reservation BasicAuthLockout::Reserve(const std::string& key) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  Reservation out;
  auto it = state_.find(key);
  if (it != state_.end() && !it->second.BlockedUntil.IsZero()) {
    if (it->second.BlockedUntil.After(now)) {
      out.status = 429;
      out.retryAfter = roundToSecond(it->second.BlockedUntil.Sub(now));
      out.entry = it->second;
      return out;
    }
    state_.erase(it);
    it = state_.end();
  }
  basicAuthAttempt& entry = it == state_.end() ? state_[key] : it->second;
  if (entry.WindowStart.IsZero() || now.Sub(entry.WindowStart) > basicAuthFailureWindow) {
    entry.Failures = 0;
    entry.WindowStart = now;
  }
  entry.Failures++;
  entry.LastFailure = now;
  if (entry.Failures >= basicAuthMaxFailures) entry.BlockedUntil = now.Add(basicAuthBlockDuration);
  out.counted = true;
  out.entry = entry;
  if (!entry.BlockedUntil.IsZero() && entry.BlockedUntil.After(now)) {
    out.status = 429;
    out.retryAfter = roundToSecond(entry.BlockedUntil.Sub(now));
  }
  return out;
}

void BasicAuthLockout::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  state_.erase(key);
}

void BasicAuthLockout::ClearAll() {
  std::lock_guard lock(mu_);
  state_.clear();
}

std::size_t BasicAuthLockout::Sweep() {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = state_.begin(); it != state_.end();) {
    const basicAuthAttempt& e = it->second;
    bool windowOpen = !e.WindowStart.IsZero() && now.Sub(e.WindowStart) <= basicAuthFailureWindow;
    bool blocked = !e.BlockedUntil.IsZero() && e.BlockedUntil.After(now);
    if (!windowOpen && !blocked) {
      it = state_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t BasicAuthLockout::Size() const {
  std::lock_guard lock(mu_);
  return state_.size();
}

std::optional<basicAuthAttempt> BasicAuthLockout::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kavren::ingress
