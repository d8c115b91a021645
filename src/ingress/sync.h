// The configuration sync of the edge: pulls the coordinator's services (GET /v1/ingress/config), checks each,
// builds the HTTP route table aside and swaps it into the Edge whole, stores the per-host WAF policies, keeps
// the L4 route registry and hands its changes to the L4 route callback, and reports one status per service.
// Run drives the sync, the peer fetch and the health cycle on two tickers with a back-off after failures.
//
// Ownership: start-up makes one EdgeSync per Edge and starts Run on the control context. The collaborators
// that do not exist on the Edge's public face (peer fetch, health cycle, mesh transport presence, the
// access-gate and bandwidth loops) are given as functions in SyncOptions; a missing one does nothing, except
// the health cycle, which defaults to the Edge's backend health checks (ingress/health.h).
//
// Threading: Run, and with it every sync, peer fetch and health cycle, is one task: syncs never overlap.
// GetL4Routes, SetL4RouteCallback, StatusReporter and LastStatus may be called from any thread. The L4
// callback is called with no lock held, so it may call GetL4Routes, and always on the sync's executor
// (SyncOptions::executor), so two calls never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "ingress/coord_calls.h"
#include "ingress/edge.h"
#include "ingress/ingress_config.h"
#include "ingress/status.h"
#include "ingress/sync_decode.h"

namespace kavren::waf {
class SimpleMapVHostStore;
}

namespace kavren::ingress {

inline constexpr base::Duration kDefaultSyncInterval = 10 * base::kSecond;
inline constexpr base::Duration kMinBackoff = 800 * base::kMillisecond;
inline constexpr base::Duration kMaxBackoff = 10 * base::kSecond;
inline constexpr double kBackoffFactor = 1.7;
// The longest health tick.
inline constexpr base::Duration kDefaultRouteHealthInterval = 5 * base::kSecond;

// (ok, reason): the reason of the first rule the service fails, ok with "" when it passes every rule. Sees
// the service with its filled backend list.
std::pair<bool, std::string> validateService(const ingressResource& r);

// backoff x 1.7 (truncated to whole nanoseconds), at most max.
base::Duration NextSyncBackoff(base::Duration backoff, base::Duration max = kMaxBackoff);

// The back-off state of Run: whether a configuration tick syncs, and what a result does to it. Starts at the
// sync interval with no wait; a success sets minBackoff and leaves the wait as it is; a failure grows the
// back-off and waits that long from now.
class SyncBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  SyncBackoff(base::Duration syncInterval, base::Duration minBackoff = kMinBackoff,
              base::Duration maxBackoff = kMaxBackoff)
      : backoff_(syncInterval), min_(minBackoff), max_(maxBackoff) {}
  bool ShouldSync(TimePoint now) const { return now >= nextSyncAfter_; }
  void Record(bool ok, TimePoint now);
  base::Duration Backoff() const { return backoff_; }
  TimePoint NextSyncAfter() const { return nextSyncAfter_; }

 private:
  base::Duration backoff_;
  base::Duration min_, max_;
  TimePoint nextSyncAfter_{};  // the earliest possible time
};

using SyncTask = std::function<boost::asio::awaitable<void>(base::ContextPtr ctx)>;

struct SyncOptions {
  // Back-off bounds and the longest health tick (tests shorten them).
  base::Duration minBackoff = kMinBackoff;
  base::Duration maxBackoff = kMaxBackoff;
  base::Duration healthInterval = kDefaultRouteHealthInterval;
  // The ingress settings read at each sync (only HTTP2Enabled is used).
  std::function<IngressConfig()> loadConfig = [] { return LoadIngressConfig(); };
  // Whether the Edge currently has a mesh transport; unset: the Edge's currentMeshTransport.
  std::function<bool()> hasMeshTransport;
  // The peer fetch (node token, peer registry); unset: the Edge's peerSync.
  SyncTask peerSync;
  // One backend health cycle; unset: a HealthChecker of the Edge with the default bounds and `now`.
  SyncTask checkTargets;
  // Tasks started once by Run and ended by its ctx (session-version poll, auth-cache sweep, bandwidth).
  std::vector<SyncTask> backgroundTasks;
  // The per-host WAF policy store; unset: the Edge's (none means no policies are written).
  std::shared_ptr<waf::SimpleMapVHostStore> vhostStore;
  // Wall clock of the status times; monotonic clock of the back-off.
  base::NowFunc now = base::SystemNow();
  std::function<std::chrono::steady_clock::time_point()> monoNow = [] { return std::chrono::steady_clock::now(); };
  // Observes each configuration tick that ran a sync: its result and the back-off it left (tests).
  std::function<void(bool ok, base::Duration backoff)> onConfigSync;
  // The coordinator calls; unset: built from the Edge's URL and API token with the 10 s time-out.
  std::shared_ptr<const CoordinatorCalls> calls;
  // The executor Run is spawned on, one that runs one handler at a time (the control context's thread, or a
  // strand). SetL4RouteCallback posts its install and replay there, so they fall between two steps of a
  // sync, never between its L4 diff and its callback call. Unset: they run in the caller of
  // SetL4RouteCallback, which then must not overlap a sync (tests that drive syncOnce themselves).
  boost::asio::any_io_executor executor;
};

class EdgeSync {
 public:
  explicit EdgeSync(std::shared_ptr<Edge> edge, SyncOptions options = {});

  // The sync task; returns when ctx ends. syncInterval <= 0 means 10 s.
  boost::asio::awaitable<void> Run(base::ContextPtr ctx, base::Duration syncInterval);

  // One pull and apply. False (table unchanged) without a coordinator URL, when the request cannot be built
  // or sent, on a status other than 200, or when the body does not decode.
  boost::asio::awaitable<bool> syncOnce(base::ContextPtr ctx);

  // Applies a decoded configuration: builds, stores the per-host policies, swaps, updates the L4 registry
  // and callback, logs removed routes and reports the statuses.
  boost::asio::awaitable<void> applyConfig(base::ContextPtr ctx, const ingressConfigResponse& config);

  boost::asio::awaitable<void> peerSync(base::ContextPtr ctx);

  // Host -> L4 route of the last applied configuration (a copy).
  L4RouteTable GetL4Routes() const;
  // Installs cb (a later call replaces it) and replays the registry through it: the routes it holds are
  // handed over as added, so routes of syncs that ran before the install get their relay now, not at the
  // next sync. Install and replay are one step on the sync's executor (see SyncOptions::executor): each
  // route reaches the callback as added once, by the replay or by the sync that registers it. Returns
  // before that step has run when there is an executor.
  void SetL4RouteCallback(L4RouteCallback cb);

  const std::shared_ptr<RouteStatusReporter>& StatusReporter() const { return status_; }
  std::unordered_map<std::string, resourceStatus> LastStatus() const { return status_->LastStatus(); }
  const std::shared_ptr<const CoordinatorCalls>& Calls() const { return calls_; }

 private:
  std::shared_ptr<Edge> edge_;
  SyncOptions opts_;
  std::shared_ptr<const CoordinatorCalls> calls_;
  std::shared_ptr<RouteStatusReporter> status_;

  mutable std::shared_mutex l4RoutesMu_;
  L4RouteTable l4Routes_;
  mutable std::shared_mutex l4CallbackMu_;
  L4RouteCallback l4RouteCallback_;
};

}  // namespace kavren::ingress
