/*
 * Limits how fast one client may send requests to one host, with a token bucket for each pair of
 * host and client. Allow finds the host's rate, fetches or creates the bucket and tries to take a
 * token. Existing buckets receive the current policy on the way, so a changed rate applies without
 * dropping them. As the bucket table is bounded, EvictIdle has to remove unused entries to make
 * room for new clients. Table lock comes before bucket lock wherever both are held.
 */
#include "waf/vhost_ratelimit.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/ticker.h"

namespace kavren::waf {

const base::Error errBucketCapacityExceeded =
    base::Error::Sentinel("per-vhost rate limiter: bucket map at capacity");

PerVHostRateLimiter::PerVHostRateLimiter(VHostStorePtr store, HostNormalizer normalize, base::NowFunc now)
    : store_(std::move(store)),
      normalize_(normalize ? std::move(normalize) : HostNormalizer(DefaultHostKey)),
      now_(now ? std::move(now) : base::SystemNow()) {}

PerVHostRateLimiter::Decision PerVHostRateLimiter::Allow(std::string_view host, std::string_view clientIP) {
  if (!store_) return {};
  std::string hostKey = normalize_(host);
  if (hostKey.empty()) return {};
  VHostConfigPtr cfg = store_->Lookup(hostKey);
  // An unlimited host returns before a bucket is made, so its clients take no room in the table.
  if (!cfg || cfg->RateLimitPerSecond <= 0) return {};
  std::string key = std::move(hostKey);
  key += '|';
  key += clientIP;
  auto bucket = getOrCreateBucket(key, cfg->RateLimitPerSecond, cfg->RateLimitBurst);
  // The table is full and this pair is new, so the request is refused. The zero retryAfter gives
  // no wait, since none can be derived without a bucket.
  if (!bucket) return {.allowed = false, .retryAfter = base::Duration{0}, .limited = true};
  return allowBucket(**bucket);
}

base::Result<PerVHostRateLimiter::BucketPtr> PerVHostRateLimiter::getOrCreateBucket(const std::string& key,
                                                                                     int rate, int burst) {
  // The pointer is copied out so that the table lock is gone before the bucket's mutex is taken; a
  // busy bucket then holds up no other client, and shared ownership keeps it valid if it is
  // evicted meanwhile.
  BucketPtr found;
  {
    std::shared_lock lock(mu_);
    auto it = buckets_.find(key);
    if (it != buckets_.end()) found = it->second;
  }
  if (found) {
    std::lock_guard lock(found->mu);
    found->rate = rate;
    // The token count is left alone: a lowered burst takes effect at the next refill.
    if (burst > 0) {
      found->burst = burst;
    } else if (found->burst < 1) {
      found->burst = rate;
    }
    found->bucket.Reset(found->burst, found->rate);
    found->lastAccess = now_();
    return found;
  }
  std::unique_lock lock(mu_);
  auto it = buckets_.find(key);
  // A concurrent request may have created the bucket since the first look; a second one would give
  // the client extra tokens.
  if (it != buckets_.end()) return it->second;
  // Checked after the lookup, so clients that already have a bucket are still served when the
  // table is full.
  if (buckets_.size() >= kMaxBuckets) return base::Fail(errBucketCapacityExceeded);
  auto b = std::make_shared<tokenBucket>(rate, burst < 1 ? rate : burst);
  // Set before the bucket is visible to others. An eviction running before allowBucket would
  // otherwise judge it by an unset time.
  b->lastAccess = now_();
  buckets_.emplace(key, b);
  return b;
}

PerVHostRateLimiter::Decision PerVHostRateLimiter::allowBucket(tokenBucket& b) {
  std::lock_guard lock(b.mu);
  const base::Time now = now_();
  b.lastAccess = now;
  const base::Duration at = base::TokenBucket::At(now);
  if (b.bucket.Take(at)) return {};
  base::Duration retry = kSlowRateRetryAfter;
  if (b.rate >= 1) {
    // Time until one whole token is there: with 0.2 tokens at rate 4 it is 0.8 / 4 = 0.2 s, which
    // the next line raises to one second. The rate test above also keeps zero out of the division.
    retry = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>((1 - b.bucket.Tokens(at)) / b.rate));
    retry = std::max(retry, base::kSecond);
  }
  return {.allowed = false, .retryAfter = retry, .limited = true};
}

std::pair<std::size_t, std::size_t> PerVHostRateLimiter::Stats() const {
  std::shared_lock lock(mu_);
  return {buckets_.size(), kMaxBuckets};
}

void PerVHostRateLimiter::EvictIdle() {
  const base::Time now = now_();
  std::unique_lock lock(mu_);
  std::erase_if(buckets_, [&](const auto& entry) {
    std::lock_guard bucketLock(entry.second->mu);
    // A bucket idle for exactly kMaxIdle stays. A client returning after eviction starts with a
    // new bucket.
    return now.Sub(entry.second->lastAccess) > kMaxIdle;
  });
}

asio::awaitable<void> PerVHostRateLimiter::RunEviction(base::ContextPtr stop, base::Duration interval) {
  base::ContextPtr ctx = base::Context::WithCancel(stop ? stop : base::Context::Background());
  base::CancelRegistration onClose = stop_->OnCancel([ctx] { ctx->Cancel(); });
  base::Ticker ticker(co_await asio::this_coro::executor, interval);
  while (co_await ticker.Next(ctx)) EvictIdle();
}

void PerVHostRateLimiter::Close() {
  // Cancel runs under this mutex, so a concurrent second Close returns only after the first has
  // cancelled.
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  stop_->Cancel();
}

std::shared_ptr<PerVHostRateLimiter> NewPerVHostRateLimiter(VHostStorePtr store, HostNormalizer normalize,
                                                            base::NowFunc now) {
  return std::make_shared<PerVHostRateLimiter>(std::move(store), std::move(normalize), std::move(now));
}

}  // namespace kavren::waf
