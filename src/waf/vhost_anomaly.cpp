/*
 * Watches how often a host's recent requests were blocked or failed and tells the caller when to
 * throttle it. Record writes outcomes into the host's ring, and Check turns the running sums into
 * a score and, at spaced intervals, a verdict. Both first ask enabledKey whether the policy wants
 * this, then share the state that getOrCreate hands out. They release the table lock before
 * locking a state, whereas EvictIdle locks states inside the table lock; nesting them the other
 * way round could deadlock.
 */
#include "waf/vhost_anomaly.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/ticker.h"

namespace kavren::waf {

VHostAnomalyDetector::VHostAnomalyDetector(VHostStorePtr store, HostNormalizer normalize, base::NowFunc now)
    : store_(std::move(store)),
      normalize_(normalize ? std::move(normalize) : HostNormalizer(DefaultHostKey)),
      now_(now ? std::move(now) : base::SystemNow()) {}

std::string VHostAnomalyDetector::enabledKey(std::string_view host) const {
  if (!store_) return {};
  std::string key = normalize_(host);
  if (key.empty()) return {};
  // SimpleMapVHostStore normalises this key again, so the normaliser has to leave its own output
  // unchanged or the record may be missed.
  VHostConfigPtr cfg = store_->Lookup(key);
  if (!cfg || !cfg->AnomalyEnabled) return {};
  return key;
}

VHostAnomalyDetector::StatePtr VHostAnomalyDetector::getOrCreate(const std::string& key) {
  {
    std::shared_lock lock(mu_);
    auto it = state_.find(key);
    if (it != state_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the host between the two locks; try_emplace then yields that
  // state, and both threads count into one ring.
  auto [it, inserted] = state_.try_emplace(key);
  if (inserted) it->second = std::make_shared<anomalyVHostState>();
  return it->second;
}

void VHostAnomalyDetector::Record(std::string_view host, bool blocked, bool errored) {
  const std::string key = enabledKey(host);
  if (key.empty()) return;
  StatePtr s = getOrCreate(key);
  const base::Time now = now_();
  std::lock_guard lock(s->mu);
  // Moves only when a window has passed, so it can trail the newest sample by just under
  // kSampleWindow: samples at 0 s and 9 s leave it at 0 s, one at 12 s moves it to 12 s.
  if (s->sourceWindowAt.IsZero() || now.Sub(s->sourceWindowAt) >= kSampleWindow) s->sourceWindowAt = now;
  Sample& slot = s->samples[s->next];
  // In a full ring next points at the oldest sample. Its flags must leave the sums before the slot
  // is overwritten, or the score would drift upwards.
  if (s->count == kRingSize) {
    // The slot's old sample leaves the ring.
    s->blockedCount -= slot.blocked ? 1 : 0;
    s->erroredCount -= slot.errored ? 1 : 0;
  } else {
    ++s->count;
  }
  slot = Sample{.errored = errored, .blocked = blocked};
  s->blockedCount += blocked ? 1 : 0;
  s->erroredCount += errored ? 1 : 0;
  s->next = (s->next + 1) % kRingSize;
}

VHostAnomalyDetector::Verdict VHostAnomalyDetector::Check(std::string_view host) {
  const std::string key = enabledKey(host);
  if (key.empty()) return {};
  StatePtr s = getOrCreate(key);
  const base::Time now = now_();
  std::lock_guard lock(s->mu);
  if (s->count < kMinSamples) return {};
  // With 20 samples, 7 of them both blocked and errored, this is (7 + 7) / 20 = 0.7, just enough
  // to throttle.
  const double score =
      static_cast<double>(s->blockedCount + s->erroredCount) / static_cast<double>(s->count);
  if (score < kThrottleScore) return {.score = score};
  if (!s->lastThrottle.IsZero() && now.Sub(s->lastThrottle) < kThrottleSpacing) return {.score = score};
  // Only a verdict moves this time. The ring is not cleared, so a host whose score stays high is
  // throttled again once the spacing has passed.
  s->lastThrottle = now;
  return {.score = score, .throttle = true, .retryAfter = kThrottleSpacing};
}

std::size_t VHostAnomalyDetector::Stats() const {
  std::shared_lock lock(mu_);
  return state_.size();
}

void VHostAnomalyDetector::EvictIdle() {
  const base::Time now = now_();
  std::unique_lock lock(mu_);
  std::erase_if(state_, [&](const auto& entry) {
    anomalyVHostState& s = *entry.second;
    // Released when the predicate returns, before erase_if destroys the entry, so no mutex is
    // destroyed while held here. A caller still holding the StatePtr keeps the state alive.
    std::lock_guard stateLock(s.mu);
    const bool sampledLongAgo = !s.sourceWindowAt.IsZero() && now.Sub(s.sourceWindowAt) >= kIdleAfter;
    const bool throttledLongAgo = s.lastThrottle.IsZero() || now.Sub(s.lastThrottle) >= kIdleAfter;
    return sampledLongAgo && throttledLongAgo;
  });
}

asio::awaitable<void> VHostAnomalyDetector::RunEviction(base::ContextPtr stop, base::Duration interval) {
  base::ContextPtr ctx = base::Context::WithCancel(stop ? stop : base::Context::Background());
  // Close reaches the loop through this callback, which cancels the loop's own context and not the
  // caller's stop.
  base::CancelRegistration onClose = stop_->OnCancel([ctx] { ctx->Cancel(); });
  base::Ticker ticker(co_await asio::this_coro::executor, interval);
  while (co_await ticker.Next(ctx)) EvictIdle();
}

void VHostAnomalyDetector::Close() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  stop_->Cancel();
}

std::shared_ptr<VHostAnomalyDetector> NewVHostAnomalyDetector(VHostStorePtr store, HostNormalizer normalize,
                                                              base::NowFunc now) {
  return std::make_shared<VHostAnomalyDetector>(std::move(store), std::move(normalize), std::move(now));
}

}  // namespace kavren::waf
