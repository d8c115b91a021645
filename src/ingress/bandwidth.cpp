/*
 * Counts the bytes and open connections of each service and reports them to the coordinator at
 * intervals. AddBytes, TrackConnection and UntrackConnection change maps guarded by mu_. Run then
 * drives each report: flush copies the maps under the lock, sendFlushWithRetry posts the copy
 * without it, and settle subtracts what was accepted. Counts therefore stay in the maps until a
 * post succeeds, and a failed report is carried into the next one. Run awaits each flush before
 * the next, so two snapshots of the same bytes are not in flight together.
 */
#include "ingress/bandwidth.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "server/logger.h"

namespace kavren::ingress {

namespace asio = boost::asio;

// Byte counts are amounts not yet settled, while active_conns is the level at the time of the
// snapshot.
std::string EncodeBandwidthFlush(const std::vector<serviceBandwidth>& services) {
  base::json::Writer w;
  w.BeginObject().Key("services").BeginArray();
  for (const serviceBandwidth& s : services) {
    w.BeginObject()
        .Key("id").String(s.ID)
        .Key("bytes_in").Uint(s.BytesIn)
        .Key("bytes_out").Uint(s.BytesOut)
        .Key("active_conns").Int(s.ActiveConns)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

namespace {

// Spaces go first, since a trailing one would hide the slashes: "host// " becomes "host". A lone
// "/" becomes empty, which Run treats as no coordinator.
std::string trimTrailingSlash(std::string_view url) {
  url = base::TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// calls_ reads coordinatorURL_ and opts_, so both must be declared before it: members are
// initialised in declaration order, not in the order of this list.
BandwidthAccumulator::BandwidthAccumulator(std::string coordinatorURL, std::string apiToken,
                                           std::shared_ptr<server::Logger> logger, BandwidthOptions options)
    : coordinatorURL_(trimTrailingSlash(coordinatorURL)),
      logger_(std::move(logger)),
      opts_(std::move(options)),
      calls_(coordinatorURL_, std::move(apiToken), kBandwidthClientTimeout, opts_.trust) {
  // sendFlushWithRetry calls sleep without checking it, so it has to be set here.
  if (!opts_.sleep) {
    opts_.sleep = [](base::Duration d, const base::ContextPtr& ctx) { return base::SleepFor(d, ctx); };
  }
}

void BandwidthAccumulator::AddBytes(std::string_view serviceID, uint64_t bytesIn, uint64_t bytesOut) {
  if (serviceID.empty()) return;
  // Both maps change under one lock, so a snapshot sees the two directions of a call together.
  std::lock_guard lock(mu_);
  // Unsigned arithmetic: the counts wrap on overflow.
  bytesIn_[std::string(serviceID)] += bytesIn;
  bytesOut_[std::string(serviceID)] += bytesOut;
}

void BandwidthAccumulator::TrackConnection(std::string_view serviceID) {
  if (serviceID.empty()) return;
  std::lock_guard lock(mu_);
  ++activeConns_[std::string(serviceID)];
}

void BandwidthAccumulator::UntrackConnection(std::string_view serviceID) {
  if (serviceID.empty()) return;
  std::lock_guard lock(mu_);
  auto it = activeConns_.find(serviceID);
  // An untrack without a matching track is ignored, which keeps the count from going negative.
  if (it == activeConns_.end() || it->second <= 0) return;
  if (--it->second == 0) activeConns_.erase(it);
}

asio::awaitable<void> BandwidthAccumulator::Run(base::ContextPtr ctx) {
  if (coordinatorURL_.empty()) {
    // Without a coordinator the task still lasts until ctx ends, but sends nothing.
    co_await ctx->Wait();
    co_return;
  }
  base::Ticker ticker(co_await asio::this_coro::executor, opts_.flushInterval);
  while (co_await ticker.Next(ctx)) co_await flush(ctx);
  ticker.Stop();
  // The stop context has ended and could reach nobody; the last report gets a short context of its own.
  base::ContextPtr last = base::Context::WithTimeout(base::Context::Background(), opts_.finalFlushBound);
  co_await flush(last);
  last->Cancel();  // releases the deadline timer at once
}

asio::awaitable<void> BandwidthAccumulator::flush(base::ContextPtr ctx) {
  std::vector<serviceBandwidth> services;
  {
    // The lock ends with this block, before the co_await below, so counting goes on during a slow
    // post.
    std::lock_guard lock(mu_);
    services.reserve(bytesIn_.size());
    // bytesIn_ decides who is reported: a service with open connections but no entry here is left
    // out.
    for (const auto& [id, in] : bytesIn_) {
      serviceBandwidth s;
      s.ID = id;
      s.BytesIn = in;
      if (auto it = bytesOut_.find(id); it != bytesOut_.end()) s.BytesOut = it->second;
      if (auto it = activeConns_.find(id); it != activeConns_.end()) s.ActiveConns = it->second;
      services.push_back(std::move(s));
    }
  }
  if (services.empty()) co_return;
  if (co_await sendFlushWithRetry(ctx, services)) settle(services);
}

void BandwidthAccumulator::settle(const std::vector<serviceBandwidth>& sent) {
  std::lock_guard lock(mu_);
  for (const serviceBandwidth& s : sent) {
    // What arrived while the post was in flight is the difference (exact under wrapping too); it stays for
    // the next report.
    uint64_t restIn = 0, restOut = 0;
    // With 100 sent and 130 now counted, 30 remains.
    if (auto it = bytesIn_.find(s.ID); it != bytesIn_.end()) restIn = it->second - s.BytesIn;
    if (auto it = bytesOut_.find(s.ID); it != bytesOut_.end()) restOut = it->second - s.BytesOut;
    if (restIn == 0 && restOut == 0) {
      // Dropping settled entries keeps idle services out of later reports.
      bytesIn_.erase(s.ID);
      bytesOut_.erase(s.ID);
    } else {
      bytesIn_[s.ID] = restIn;
      bytesOut_[s.ID] = restOut;
    }
  }
}

asio::awaitable<bool> BandwidthAccumulator::sendFlush(base::ContextPtr ctx,
                                                      const std::vector<serviceBandwidth>& services) const {
  CoordinatorCall call;
  call.Method = "POST";
  call.Path = std::string(kIngressBandwidthPath);
  call.Body = EncodeBandwidthFlush(services);
  // Only the status matters; the body is not read.
  call.DiscardBody = true;
  auto resp = co_await calls_.Do(std::move(ctx), std::move(call));
  // A call that failed outright counts like a status outside 200 to 299: the caller may retry.
  co_return resp && resp->Status >= 200 && resp->Status <= 299;
}

asio::awaitable<bool> BandwidthAccumulator::sendFlushWithRetry(base::ContextPtr ctx,
                                                               const std::vector<serviceBandwidth>& services) const {
  base::Duration wait = opts_.firstRetryWait;
  // The first post is not a retry, so a retryMax of 3 allows four posts.
  for (int attempt = 0; attempt <= opts_.retryMax; ++attempt) {
    if (attempt > 0) {
      if (!co_await opts_.sleep(wait, ctx)) co_return false;  // stopping: no report, no log line
      // Doubles up to the cap: a first wait of 1 s with a cap of 5 s gives 1, 2, 4, 5, 5.
      wait = std::min(wait * 2, opts_.maxRetryWait);
    }
    if (co_await sendFlush(ctx, services)) co_return true;
  }
  if (logger_) {
    logger_->Error("bandwidth_flush_failed", {{"services", services.size()}, {"retries", opts_.retryMax}});
  }
  co_return false;
}

std::map<std::string, uint64_t> BandwidthAccumulator::BytesIn() const {
  std::lock_guard lock(mu_);
  return {bytesIn_.begin(), bytesIn_.end()};
}

std::map<std::string, uint64_t> BandwidthAccumulator::BytesOut() const {
  std::lock_guard lock(mu_);
  return {bytesOut_.begin(), bytesOut_.end()};
}

std::map<std::string, int64_t> BandwidthAccumulator::ActiveConns() const {
  std::lock_guard lock(mu_);
  return {activeConns_.begin(), activeConns_.end()};
}

}  // namespace kavren::ingress
