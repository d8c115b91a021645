// Per-source admission of relayed TCP connections: a token bucket on the rate of new connections (rate per
// second, capacity 3 x rate, full for a new source) and a cap on the connections a source has open at once.
// A source is a base::SourceKey: an IPv4 address, or an IPv6 /64 (whose addresses its host picks at will).
// Sources idle for over 5 min with nothing open are forgotten by an eviction pass every 60 s.
//
// Threading: Accept and Release run on any worker, many at once. Lock order: the map lock before a source's
// lock. A source's last use is refreshed while the map lock is held (in the look-up), so an eviction pass
// never deletes a state that an Accept or Release is about to count on. RunEviction runs on one executor
// until its context ends or Close is called. No lock is held across co_await.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"

namespace kavren::ingress::l4 {

inline constexpr int defaultL4RatePerSecond = 50;
inline constexpr int defaultL4MaxConcurrent = 200;
inline constexpr int l4BurstMultiplier = 3;
inline constexpr base::Duration l4IdleEvictAfter = 5 * base::kMinute;
inline constexpr base::Duration l4EvictionTicker = 60 * base::kSecond;

// The variable read as a decimal integer when it is set, parses whole (no blanks trimmed) and is 0 or more;
// otherwise fallback.
int envInt(const char* name, int fallback);
int L4RateFromEnv();           // KAVREN_L4_RATE_PER_SECOND, 50
int L4MaxConcurrentFromEnv();  // KAVREN_L4_MAX_CONCURRENT, 200

class L4Protector {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // A rate or cap of 0 or less becomes 50 or 200. now: the clock (tests inject one).
  L4Protector(int ratePerSecond, int maxConcurrent, NowFn now = nullptr);

  // (allowed, retry-after) for a source address text. An empty source is always allowed and never counted.
  std::pair<bool, base::Duration> Accept(std::string_view source);
  void Release(std::string_view source);
  // Tracked sources.
  std::size_t Stats() const;
  // One eviction pass (RunEviction calls it every 60 s).
  void Evict();
  // Evicts every l4EvictionTicker until ctx ends or Close.
  boost::asio::awaitable<void> RunEviction(base::ContextPtr ctx);
  void Close();

  int RatePerSecond() const { return ratePerSecond_; }
  int MaxConcurrent() const { return maxConcurrent_; }

 private:
  struct SourceState {
    std::mutex mu;
    double rateTokens = 0;
    Clock::time_point rateLastRefill;
    int concurrent = 0;
    Clock::time_point lastAccess;
  };
  // The source's state, made with a full bucket when create is set; its lastAccess is refreshed under mu_.
  std::shared_ptr<SourceState> lookup(std::string_view source, bool create, Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SourceState>> sourceState_;
  const int ratePerSecond_;
  const int maxConcurrent_;
  const base::Duration idleEvictAfter_ = l4IdleEvictAfter;
  NowFn now_;
  base::ContextPtr stop_ = base::Context::WithCancel(base::Context::Background());
};

std::shared_ptr<L4Protector> NewL4Protector(int ratePerSecond, int maxConcurrent);

}  // namespace kavren::ingress::l4
