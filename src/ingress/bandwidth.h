// Bandwidth accounting of the edge: per-service byte counts and open-connection counts, posted to the
// coordinator (POST /v1/ingress/bandwidth) every 5 minutes with retries.
//
// Ownership: one per Edge. Run is one task on the control context (started beside the Edge's sync); AddBytes,
// TrackConnection and UntrackConnection may be called from any thread. mu_ guards the three tables for one
// update or one copy; the post runs without it.
//
// Counts survive a failed post and go out with the next successful one. A successful post takes away what it
// reported, not what arrived meanwhile: bytes added while the post was in flight stay for the next flush, and
// open-connection counts stay as long as the connections are open (they are a level, not an amount).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "ingress/coord_calls.h"

namespace kavren::server {
class Logger;
}

namespace kavren::ingress {

inline constexpr std::string_view kIngressBandwidthPath = "/v1/ingress/bandwidth";
inline constexpr base::Duration kBandwidthFlushInterval = 5 * base::kMinute;
inline constexpr int kBandwidthRetryMax = 3;
inline constexpr base::Duration kBandwidthClientTimeout = 30 * base::kSecond;
inline constexpr base::Duration kBandwidthFirstRetryWait = 1 * base::kSecond;
inline constexpr base::Duration kBandwidthMaxRetryWait = 30 * base::kSecond;
// The flush after the stop signal gets a context of its own (the stop context has already ended), bounded
// so that it cannot hold shutdown up.
inline constexpr base::Duration kBandwidthFinalFlushBound = 5 * base::kSecond;

// One entry of the report's "services" list.
struct serviceBandwidth {
  std::string ID;           // "id"
  uint64_t BytesIn = 0;     // "bytes_in"
  uint64_t BytesOut = 0;    // "bytes_out"
  int64_t ActiveConns = 0;  // "active_conns"
};

// {"services":[{"id":...,"bytes_in":...,"bytes_out":...,"active_conns":...},...]}
std::string EncodeBandwidthFlush(const std::vector<serviceBandwidth>& services);

// Waits d or until ctx ends; true when the full time passed.
using BandwidthSleep = std::function<boost::asio::awaitable<bool>(base::Duration d, const base::ContextPtr& ctx)>;

struct BandwidthOptions {
  base::Duration flushInterval = kBandwidthFlushInterval;
  int retryMax = kBandwidthRetryMax;
  base::Duration firstRetryWait = kBandwidthFirstRetryWait;
  base::Duration maxRetryWait = kBandwidthMaxRetryWait;
  base::Duration finalFlushBound = kBandwidthFinalFlushBound;
  // The wait between attempts; unset: base::SleepFor. Tests record and shorten it.
  BandwidthSleep sleep;
  // The node's coordinator trust; null: the system's roots.
  agent::CoordinatorTrustPtr trust;
};

class BandwidthAccumulator {
 public:
  // coordinatorURL: trailing "/" removed; empty means Run only waits for its ctx. logger may be null.
  BandwidthAccumulator(std::string coordinatorURL, std::string apiToken, std::shared_ptr<server::Logger> logger,
                       BandwidthOptions options = {});

  // Counts wrap on overflow. An empty service ID is ignored.
  void AddBytes(std::string_view serviceID, uint64_t bytesIn, uint64_t bytesOut);
  void TrackConnection(std::string_view serviceID);
  // Never below 0.
  void UntrackConnection(std::string_view serviceID);

  // The flush task: a flush every flushInterval until ctx ends, then one last flush under its own bound.
  boost::asio::awaitable<void> Run(base::ContextPtr ctx);

  // One report of every service with byte counts; nothing is sent when there is none.
  boost::asio::awaitable<void> flush(base::ContextPtr ctx);
  // One post; true on a 2xx answer. Encoding, request and transport errors are failures.
  boost::asio::awaitable<bool> sendFlush(base::ContextPtr ctx, const std::vector<serviceBandwidth>& services) const;
  // Up to retryMax + 1 posts, waiting 1 s, 2 s, 4 s ... (doubling, at most maxRetryWait) between them. ctx
  // ending during a wait gives up at once without a log line; all attempts failing logs error
  // "bandwidth_flush_failed" {"services", "retries"}.
  boost::asio::awaitable<bool> sendFlushWithRetry(base::ContextPtr ctx,
                                                  const std::vector<serviceBandwidth>& services) const;

  // Copies of the tables (tests, diagnostics).
  std::map<std::string, uint64_t> BytesIn() const;
  std::map<std::string, uint64_t> BytesOut() const;
  std::map<std::string, int64_t> ActiveConns() const;

 private:
  // Under mu_: takes away what a successful report carried.
  void settle(const std::vector<serviceBandwidth>& sent);

  const std::string coordinatorURL_;
  std::shared_ptr<server::Logger> logger_;
  BandwidthOptions opts_;
  CoordinatorCalls calls_;  // its own client: the 30 s time-out of this report

  mutable std::mutex mu_;
  // Ordered, so that a report lists services in a stable order.
  std::map<std::string, uint64_t, std::less<>> bytesIn_;
  std::map<std::string, uint64_t, std::less<>> bytesOut_;
  std::map<std::string, int64_t, std::less<>> activeConns_;
};

}  // namespace kavren::ingress
