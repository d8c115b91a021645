// Per-host anomaly throttle on the policy of the per-host store.
//
// Each host whose record has AnomalyEnabled keeps a ring of the last kRingSize request outcomes (blocked and
// errored flags). The score is (blocked + errored) / samples, so a blocked refusal, which always carries an error
// status, counts twice and the score runs from 0 to 2. From kMinSamples on, a score of kThrottleScore or more
// gives a throttle verdict, at most one per host every kThrottleSpacing. The ring keeps running counts, so a
// check costs the same whatever the ring holds.
//
// Host states are keyed by the normalised host (the store's normaliser; see waf/vhost.h), so differently written
// forms of one host share one ring, and only hosts the store holds a record for get a state.
//
// Threading: thread-safe; the host table is under one reader-writer lock and each host state under its own
// mutex, so different hosts do not contend. Lifetime: the owner keeps the detector alive until RunEviction has
// returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "waf/vhost.h"

namespace kavren::waf {

namespace asio = boost::asio;

class VHostAnomalyDetector {
 public:
  static constexpr std::size_t kRingSize = 1000;
  static constexpr std::size_t kMinSamples = 20;
  static constexpr double kThrottleScore = 0.7;
  // Also the retry-after of a throttle verdict.
  static constexpr base::Duration kThrottleSpacing = 30 * base::kSecond;
  static constexpr base::Duration kSampleWindow = 10 * base::kSecond;
  static constexpr base::Duration kIdleAfter = 30 * base::kMinute;
  static constexpr base::Duration kEvictionInterval = base::kMinute;

  struct Verdict {
    double score = 0;
    bool throttle = false;
    base::Duration retryAfter{0};
  };

  // store may be null (then nothing is sampled or throttled). normalize should be the store's normaliser.
  explicit VHostAnomalyDetector(VHostStorePtr store, HostNormalizer normalize = DefaultHostKey,
                                base::NowFunc now = base::SystemNow());
  VHostAnomalyDetector(const VHostAnomalyDetector&) = delete;
  VHostAnomalyDetector& operator=(const VHostAnomalyDetector&) = delete;

  // One outcome of a request to host (as received); ignored unless the host's record has AnomalyEnabled.
  void Record(std::string_view host, bool blocked, bool errored);
  // The host's score and whether to throttle it now; creates the host's state.
  Verdict Check(std::string_view host);
  // Number of host states.
  std::size_t Stats() const;

  // Drops host states sampled last kIdleAfter or more ago and not throttled within kIdleAfter. A state that was
  // never sampled stays.
  void EvictIdle();
  // Evicts every `interval` until stop is cancelled or Close is called. Spawned once by the owner.
  asio::awaitable<void> RunEviction(base::ContextPtr stop, base::Duration interval = kEvictionInterval);
  // Ends RunEviction; later calls do nothing.
  void Close();

 private:
  struct Sample {
    bool errored = false;
    bool blocked = false;
  };
  struct anomalyVHostState {
    std::mutex mu;
    std::array<Sample, kRingSize> samples{};
    std::size_t next = 0;
    std::size_t count = 0;
    // Running sums over the held samples.
    std::size_t blockedCount = 0;
    std::size_t erroredCount = 0;
    base::Time sourceWindowAt;  // zero until the first sample
    base::Time lastThrottle;    // zero until the first verdict
  };
  using StatePtr = std::shared_ptr<anomalyVHostState>;

  // The key of a host with an anomaly-enabled record, or "".
  std::string enabledKey(std::string_view host) const;
  StatePtr getOrCreate(const std::string& key);

  VHostStorePtr store_;
  HostNormalizer normalize_;
  base::NowFunc now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, StatePtr> state_;
  base::ContextPtr stop_ = base::Context::Background();
  std::mutex stopMu_;
  bool stopped_ = false;
};

std::shared_ptr<VHostAnomalyDetector> NewVHostAnomalyDetector(VHostStorePtr store,
                                                              HostNormalizer normalize = DefaultHostKey,
                                                              base::NowFunc now = base::SystemNow());

}  // namespace kavren::waf
