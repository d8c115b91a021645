// Per-host, per-client token buckets on the policy of the per-host store.
//
// Allow looks the host's record up on every call, so a policy change acts on the next request. Buckets are keyed
// by the normalised host (the same normaliser as the store's; see waf/vhost.h) and the client address, so one
// client writing a host in several ways ("Mgmt.Example.com", "mgmt.example.com:8443") shares one bucket and
// cannot fill the table. The table holds at most kMaxBuckets; when it is full every new client of every limited
// host is refused with a zero retry-after (the caller reports that as "capacity") until eviction frees room.
//
// Threading: thread-safe. The table lock is held only for a lookup or an insertion and released before a
// bucket's own lock is taken; eviction holds the table's write lock and takes each bucket's lock beneath it.
// Lifetime: the owner keeps the limiter alive until RunEviction has returned.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/token_bucket.h"
#include "waf/vhost.h"

namespace kavren::waf {

namespace asio = boost::asio;

// "per-vhost rate limiter: bucket map at capacity"
extern const base::Error errBucketCapacityExceeded;

class PerVHostRateLimiter {
 public:
  static constexpr std::size_t kMaxBuckets = 100000;
  static constexpr base::Duration kMaxIdle = 5 * base::kMinute;
  static constexpr base::Duration kEvictionInterval = base::kMinute;
  // A bucket of a rate below one token per second asks for this wait.
  static constexpr base::Duration kSlowRateRetryAfter = base::kHour;

  struct Decision {
    bool allowed = true;
    base::Duration retryAfter{0};
    bool limited = false;
  };

  // store may be null (then nothing is limited). normalize should be the store's normaliser.
  explicit PerVHostRateLimiter(VHostStorePtr store, HostNormalizer normalize = DefaultHostKey,
                               base::NowFunc now = base::SystemNow());
  PerVHostRateLimiter(const PerVHostRateLimiter&) = delete;
  PerVHostRateLimiter& operator=(const PerVHostRateLimiter&) = delete;

  // host as received (the Host header), clientIP the canonical client address.
  Decision Allow(std::string_view host, std::string_view clientIP);
  // (buckets held, kMaxBuckets)
  std::pair<std::size_t, std::size_t> Stats() const;

  // Removes every bucket idle for more than kMaxIdle.
  void EvictIdle();
  // Evicts every `interval` until stop is cancelled or Close is called. Spawned once by the owner.
  asio::awaitable<void> RunEviction(base::ContextPtr stop, base::Duration interval = kEvictionInterval);
  // Ends RunEviction; later calls do nothing.
  void Close();

 private:
  struct tokenBucket {
    tokenBucket(int rate, int burst) : bucket(burst, rate), rate(rate), burst(burst) {}
    std::mutex mu;
    base::TokenBucket bucket;
    int rate;
    int burst;
    base::Time lastAccess;
  };
  using BucketPtr = std::shared_ptr<tokenBucket>;

  base::Result<BucketPtr> getOrCreateBucket(const std::string& key, int rate, int burst);
  Decision allowBucket(tokenBucket& b);

  VHostStorePtr store_;
  HostNormalizer normalize_;
  base::NowFunc now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, BucketPtr> buckets_;
  base::ContextPtr stop_ = base::Context::Background();
  std::mutex stopMu_;
  bool stopped_ = false;
};

std::shared_ptr<PerVHostRateLimiter> NewPerVHostRateLimiter(VHostStorePtr store,
                                                            HostNormalizer normalize = DefaultHostKey,
                                                            base::NowFunc now = base::SystemNow());

}  // namespace kavren::waf
