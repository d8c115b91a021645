/*
 * Runs one health cycle over a snapshot of the mounted routes and turns the probe results into
 * status reports. checkTargets fills a shared cycle object, spawns a bounded set of slots that
 * pull routes from it, and waits until the last slot ends or the deadline passes. A slot takes a
 * route's backends through probeTarget, which asks the circuit breaker first and then probes by
 * TCP or through the mesh. The results are collected once, grouped per route and reduced to one
 * status, and only changes are pushed. Mesh failures that may pass by themselves use a grace table
 * that keeps their first failure time across cycles.
 */
#include "ingress/health.h"
#include "ingress/mesh_addr.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "ingress/mesh/http.h"
#include "ingress/upstream.h"
#include "net/http/transport.h"
#include "server/logger.h"
#include "types/mesh.h"

namespace kavren::ingress {

namespace {

namespace asio = boost::asio;
using base::TrimSpace;

constexpr std::string_view kHealthy = "healthy";
constexpr std::string_view kRecovering = "recovering";
constexpr std::string_view kUnhealthy = "unhealthy";
// Bounds the joined status text: further unhealthy backends are still counted, but their messages
// are dropped.
constexpr std::size_t kMaxUnhealthyMessages = 3;
// Keeps the bridge-authorisation grace apart from the relay grace of the same backend, as both
// live in one table.
constexpr std::string_view kBridgeAuthKeyPrefix = "bridge-auth|";

using Verdict = std::pair<std::string, std::string>;

Verdict unhealthy(std::string message) { return {std::string(kUnhealthy), std::move(message)}; }

// A relay that could not hand the stream to the backend's peer (it is reconnecting or gone).
bool isRelayTargetUnavailable(const base::Error& err) { return types::IsRelayTargetUnavailableText(err.Message()); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The backends a route's probe covers: its list, or the single target when the list is empty.
std::vector<Backend> probedBackends(const ingressTarget& route) {
  if (!route.Backends.empty()) return route.Backends;
  // With neither a list nor a usable single target the result is empty: the route adds nothing to
  // the expected count and its probe loop does not run.
  if (!route.TargetIP.empty() && route.TargetPort > 0) return {Backend{route.TargetIP, route.TargetPort, 1, true}};
  return {};
}

// Everything one cycle shares with its probe tasks. Tasks still connecting after the deadline keep it alive;
// `closed` makes sure they deliver nothing once the collector has taken the results.
struct HealthCycle {
  // The longer-lived context: TCP probes run under it, so the cycle deadline does not cut a
  // connect short.
  base::ContextPtr taskCtx;
  base::ContextPtr deadline;
  base::ContextPtr allDone;  // cancelled by the last probe task to end (or by the deadline)
  std::vector<TargetPtr> routes;
  // Index of the next route to hand out. Slots fetch and add, so no route is probed twice; running
  // past the end of the list is harmless.
  std::atomic<std::size_t> next{0};
  std::atomic<int> running{0};
  // Tells the two ways allDone can end apart: true when the last slot ended, still false when the
  // deadline passed first.
  std::atomic<bool> finished{false};

  // Guards results and closed together, so a result is either in the collected batch or dropped.
  std::mutex mu;
  std::vector<healthResult> results;
  bool closed = false;

  void Deliver(healthResult r) {
    std::lock_guard lock(mu);
    if (!closed) results.push_back(std::move(r));
  }
  std::vector<healthResult> Collect() {
    std::lock_guard lock(mu);
    closed = true;
    return std::move(results);
  }
};

// One of the cycle's probe slots: takes the next route in snapshot order until none is left or the deadline
// has passed, so a route that never got a slot ends without results.
asio::awaitable<void> probeSlot(std::shared_ptr<HealthChecker> checker, std::shared_ptr<HealthCycle> cycle) {
  // Counts the slot out on every way out of the coroutine, an exception included; otherwise the
  // collector would wait for the full deadline.
  struct EndGuard {
    HealthCycle& c;
    ~EndGuard() {
      // fetch_sub returns the value before the subtraction, so 1 means this was the last slot.
      // finished is set before the Cancel so that the woken collector already sees it.
      if (c.running.fetch_sub(1) == 1) {
        c.finished = true;
        c.allDone->Cancel();
      }
    }
  } guard{*cycle};
  auto deliver = [cycle](healthResult r) { cycle->Deliver(std::move(r)); };
  while (!cycle->deadline->Done()) {
    std::size_t i = cycle->next.fetch_add(1);
    if (i >= cycle->routes.size()) break;
    co_await checker->probeTarget(cycle->taskCtx, cycle->deadline, cycle->routes[i], deliver);
  }
}

}  // namespace

// The index maps an id to its position in out, not to a reference, because out may reallocate as
// it grows. Results for a, b, a give index a=0, b=1 and the totals a=2, b=1. Blank ids are found
// by trimming, but grouping uses the id as it stands, so ids that differ in spaces stay separate.
std::vector<std::pair<std::string, healthAggregate>> aggregateHealthResults(const std::vector<healthResult>& results) {
  std::vector<std::pair<std::string, healthAggregate>> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const healthResult& r : results) {
    if (TrimSpace(r.targetID).empty()) continue;
    auto [it, added] = index.try_emplace(r.targetID, out.size());
    if (added) out.emplace_back(r.targetID, healthAggregate{});
    healthAggregate& agg = out[it->second].second;
    ++agg.total;
    std::string message(TrimSpace(r.message));
    if (r.status == kHealthy) {
      ++agg.healthy;
    } else if (r.status == kRecovering) {
      ++agg.recovering;
      if (agg.recoveringMessage.empty()) agg.recoveringMessage = std::move(message);
    } else {
      // Any status other than the two above counts as unhealthy. A blank message raises the count
      // without taking one of the message places.
      ++agg.unhealthy;
      if (!message.empty() && agg.unhealthyMessages.size() < kMaxUnhealthyMessages) {
        agg.unhealthyMessages.push_back(std::move(message));
      }
    }
  }
  return out;
}

// The order of the tests matters: all healthy, all recovering, some healthy, then the rest. One
// healthy, one recovering and one unhealthy backend with message "x" give "degraded" and "backend
// pool recovering: x (1/3 healthy)". One recovering and one unhealthy backend without a healthy
// one give "unhealthy", and the recovering message is not shown. An aggregate with total 0 would
// pass the first test, so callers must pass at least one result.
std::pair<std::string, std::string> decideHealthStatus(const healthAggregate& agg) {
  if (agg.healthy == agg.total) {
    return {"healthy", agg.total >= 2 ? "all backends are healthy" : ""};
  }
  if (agg.recovering == agg.total) {
    return {"recovering",
            agg.recoveringMessage.empty() ? "mesh peer is reconnecting through relay" : agg.recoveringMessage};
  }
  if (agg.healthy > 0) {
    std::string message = agg.recovering >= 1 ? "backend pool recovering" : "backend pool degraded";
    if (!agg.unhealthyMessages.empty()) message += ": " + join(agg.unhealthyMessages, "; ");
    message += fmt::format(" ({}/{} healthy)", agg.healthy, agg.total);
    return {"degraded", std::move(message)};
  }
  return {"unhealthy",
          agg.unhealthyMessages.empty() ? "all backends are unhealthy" : join(agg.unhealthyMessages, "; ")};
}

std::string meshRelayRecoveryKey(std::string_view targetID, std::string_view addr) {
  return fmt::format("{}|{}", TrimSpace(targetID), TrimSpace(addr));
}

// Both phrases are required: "Unauthorized: unknown Resource ID" matches, while a plain "401
// Unauthorized" does not and is handled as an ordinary failure.
bool isMeshBridgeUnauthorized(const base::Error& err) {
  std::string text = base::ToLowerASCII(err.Message());
  return text.find("unauthorized") != std::string::npos && text.find("resource id") != std::string::npos;
}

// The constructor is private, so make_shared cannot be used here. The object must be owned by a
// shared_ptr because checkTargets calls shared_from_this for its slots.
std::shared_ptr<HealthChecker> HealthChecker::New(std::shared_ptr<Edge> edge,
                                                  std::shared_ptr<RouteStatusReporter> status,
                                                  HealthOptions options) {
  return std::shared_ptr<HealthChecker>(new HealthChecker(std::move(edge), std::move(status), std::move(options)));
}

HealthChecker::HealthChecker(std::shared_ptr<Edge> edge, std::shared_ptr<RouteStatusReporter> status,
                             HealthOptions options)
    : edge_(std::move(edge)), status_(std::move(status)), opts_(std::move(options)) {
  if (!opts_.now) opts_.now = base::SystemNow();
  if (!opts_.monoNow) opts_.monoNow = [] { return std::chrono::steady_clock::now(); };
  // With no slot nothing would ever cancel allDone, and each cycle would sit idle until its
  // deadline.
  opts_.probeSlots = std::max(opts_.probeSlots, 1);
}

asio::awaitable<void> HealthChecker::checkTargets(base::ContextPtr ctx) {
  std::vector<TargetPtr> routes = edge_->snapshotRoutes();
  // A "regex" route whose expression did not compile never matches a request; the sync reports it as an
  // error, and a "healthy" from here would overwrite that every cycle.
  std::erase_if(routes, [](const TargetPtr& t) {
    // A regex route at "/" is kept even without a compiled expression.
    return t->PathMatchType == "regex" && t->Path != "/" && !t->compiledRegex;
  });
  if (routes.empty()) co_return;

  auto cycle = std::make_shared<HealthCycle>();
  cycle->taskCtx = ctx;
  // A child of ctx, so a stopping node ends the wait below as well as the time-out does.
  cycle->deadline = base::Context::WithTimeout(ctx, opts_.cycleDeadline);
  // Releases the deadline on every way out; probes that outlive the cycle deliver nothing after it.
  struct Release {
    base::ContextPtr c;
    ~Release() { c->Cancel(); }
  } release{cycle->deadline};

  std::size_t expected = 0;
  // Counts backends, not routes. When no route has one, the cycle ends here before any slot is
  // started.
  for (const TargetPtr& t : routes) expected += probedBackends(*t).size();
  if (expected == 0) co_return;

  cycle->results.reserve(expected);
  // Derived from the deadline, so the single wait below covers both the last slot ending and the
  // time running out.
  cycle->allDone = base::Context::WithCancel(cycle->deadline);
  cycle->routes = std::move(routes);
  const std::size_t routeCount = cycle->routes.size();
  // No more slots than routes: 3 routes with 10 probe slots start 3, and 25 routes start 10 that
  // share the rest between them.
  const int slots = static_cast<int>(std::min<std::size_t>(routeCount, static_cast<std::size_t>(opts_.probeSlots)));
  // Set to the full count before the first spawn; counting up per spawn could let an early slot
  // reach zero while others are still to be started.
  cycle->running = slots;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < slots; ++i) asio::co_spawn(ex, probeSlot(shared_from_this(), cycle), asio::detached);

  co_await cycle->allDone->Wait();
  // A stopping node sends no health report: it would only fail, and shutdown reports maintenance anyway.
  if (ctx->Done()) co_return;
  if (!cycle->finished) {
    if (const auto& logger = edge_->logger()) {
      logger->Info("health_check_deadline_exceeded",
                   {{"deadline", base::FormatDuration(opts_.cycleDeadline)}, {"targets", routeCount}});
    }
  }
  // Closes the cycle as it takes the results, so probes still running can no longer add to them.
  // After a missed deadline the statuses below rest on the backends that answered in time.
  std::vector<healthResult> results = cycle->Collect();

  const base::Time now = opts_.now();  // Time is always UTC
  std::vector<ingressStatusItem> items;
  for (const auto& [id, agg] : aggregateHealthResults(results)) {
    auto [status, message] = decideHealthStatus(agg);
    // Must come before the moves below, as it reads the status and the message.
    if (status_->shouldUpdateStatus(id, status, message, now).first) {
      items.push_back({id, std::move(status), std::move(message), now});
    }
  }
  // The report runs under the task's context, not the cycle deadline.
  if (!items.empty()) co_await status_->pushStatus(ctx, std::move(items));
}

// Backends are probed in sequence, so a slow one delays the rest of its route but not the other
// slots. The verdict comes from the first case that applies: open circuit, mesh backend, then
// plain TCP. The breaker is optional, and each use checks for null.
asio::awaitable<void> HealthChecker::probeTarget(base::ContextPtr taskCtx, base::ContextPtr cycleCtx, TargetPtr route,
                                                 std::function<void(healthResult)> deliver) {
  const std::shared_ptr<CircuitBreaker> breaker = edge_->GetCircuitBreaker();
  for (const Backend& backend : probedBackends(*route)) {
    const std::string addr = backendAddress(backend.IP, backend.Port);
    Verdict verdict;
    if (breaker && !breaker->AllowRequest(addr)) {
      // Cooling down: no probe, and the breaker is not told anything.
      std::string last = breaker->LastError(addr);
      verdict = unhealthy(last.empty() ? "circuit open, in cooldown" : "circuit open, in cooldown: " + last);
    } else if (usesMeshBackend(*route, backend)) {
      MeshProbeRoundTrip transport;
      if (opts_.currentMeshTransport) transport = opts_.currentMeshTransport();
      // A route that names a peer needs a mesh address to reach it. A mismatch is recorded as a
      // backend failure without sending anything.
      if (!TrimSpace(route->TargetPeerID).empty() && !isMeshAddress(backend.IP)) {
        if (breaker) breaker->RecordFailureMsg(addr, "mesh target configuration invalid");
        verdict = unhealthy("mesh target configuration invalid");
      } else if (transport) {
        verdict = co_await probeMeshBackend(cycleCtx, *route, backend, addr, std::move(transport));
      } else {
        if (breaker) breaker->RecordFailureMsg(addr, "mesh transport unavailable");
        verdict = unhealthy("mesh transport unavailable");
      }
    } else {
      // Nullopt means the node is stopping, so the remaining backends are skipped too.
      std::optional<Verdict> tcp = co_await probeTCP(taskCtx, backend, addr);
      if (!tcp) co_return;
      verdict = std::move(*tcp);
    }
    // Checked after the probe: a result that comes in past the deadline is dropped here, although
    // the breaker may already have been told of it.
    if (cycleCtx->Done()) co_return;
    if (!route->ID.empty()) deliver({route->ID, addr, std::move(verdict.first), std::move(verdict.second)});
  }
}

// A plain TCP connect, bounded by its own time-out rather than the cycle deadline. Nullopt when the task
// itself ended (the node is stopping): that says nothing about the backend, so the breaker is not told.
asio::awaitable<std::optional<Verdict>> HealthChecker::probeTCP(base::ContextPtr taskCtx, const Backend& backend,
                                                                const std::string& addr) {
  const std::shared_ptr<CircuitBreaker> breaker = edge_->GetCircuitBreaker();
  auto dialCtx = base::Context::WithTimeout(taskCtx, opts_.connectTimeout);
  auto conn = co_await net::http::DialTCP(dialCtx, backend.IP, std::to_string(backend.Port));
  // Ends the time-out as soon as the dial has returned. The stop check below looks at taskCtx,
  // which this does not touch.
  dialCtx->Cancel();
  if (taskCtx->Done()) {
    if (conn) (*conn)->Close();
    co_return std::nullopt;
  }
  if (!conn) {
    // The dial reports its own deadline as the context's; a connect that ran out of time is a timeout.
    std::string message = conn.error().Is(base::ErrDeadlineExceeded) ? fmt::format("dial tcp {}: i/o timeout", addr)
                                                                       : conn.error().Message();
    // Recorded before the message is moved into the verdict.
    if (breaker) breaker->RecordFailureMsg(addr, message);
    co_return unhealthy(std::move(message));
  }
  (*conn)->Close();
  if (breaker) breaker->RecordSuccess(addr);
  co_return Verdict{std::string(kHealthy), ""};
}

MeshProbeRoundTrip meshProbeRoundTrip(std::shared_ptr<MeshTransport> transport) {
  // The coroutine reads the captured transport through the closure, so the function object must
  // live until the call has completed. probeMeshBackend does this by holding it as a by-value
  // parameter across its co_await.
  return [transport = std::move(transport)](base::ContextPtr ctx,
                                            MeshProbeRequest request) -> asio::awaitable<base::Status> {
    net::http::ClientRequest req;
    req.method = "HEAD";
    req.scheme = request.scheme;
    std::string_view rest(request.url);
    if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    req.address = std::string(rest.substr(0, rest.find('/')));
    req.target = "/";
    req.ctx = std::move(ctx);
    net::http::RoundTripperPtr rt;
    if (request.scheme == "https") {
      auto made = newMeshServiceRoundTripper(transport, request.timeout, request.timeout, request.timeout, true);
      if (!made) co_return base::Fail(made.error());
      rt = std::move(*made);
    } else {
      auto m = std::make_shared<meshTransportWithTimeout>();
      m->transport = transport;
      m->DialTimeout = m->ResponseHeaderTimeout = m->IdleConnTimeout = request.timeout;
      // Only this branch reads useHTTP2; the https round tripper is made without it.
      m->UseHTTP2 = request.useHTTP2;
      rt = std::move(m);
    }
    auto resp = co_await rt->RoundTrip(req);
    if (!resp) co_return base::Fail(resp.error());
    if (resp->body) resp->body->Close();
    rt->CloseIdleConnections();
    co_return base::Ok();
  };
}

asio::awaitable<std::pair<std::string, std::string>> HealthChecker::probeMeshBackend(
    base::ContextPtr ctx, const ingressTarget& route, const Backend& backend, std::string addr,
    MeshProbeRoundTrip transport) {
  const std::shared_ptr<CircuitBreaker> breaker = edge_->GetCircuitBreaker();
  // The probe ends at whichever comes first, its own time-out or the end of the cycle context
  // passed as ctx.
  auto deadline = base::Context::WithTimeout(ctx, opts_.meshProbeTimeout);
  struct Release {
    base::ContextPtr c;
    ~Release() { c->Cancel(); }
  } release{deadline};

  MeshProbeRequest req;
  // Trimmed and compared without case, so " HTTPS " selects https; any other protocol is probed
  // over http.
  req.scheme = base::EqualFoldASCII(TrimSpace(route.Protocol), "https") ? "https" : "http";
  req.url = req.scheme + "://" + addr + "/";
  req.useHTTP2 = route.UseHTTP2OverMesh;
  req.timeout = opts_.meshProbeTimeout;
  base::ContextPtr probeCtx = base::Context::WithValue(deadline, "service_id", route.bridgeServiceID());
  // An unknown peer leaves the value out of the context instead of setting it to an empty string.
  if (std::string peer = targetPeerIDForBackend(route, backend); !peer.empty()) {
    probeCtx = base::Context::WithValue(probeCtx, "target_peer_id", std::move(peer));
  }

  base::Status answered = co_await transport(probeCtx, std::move(req));
  if (!answered) {
    const base::Error& err = answered.error();
    // Cut short because the node is stopping (not by a deadline): that says nothing about the backend.
    if (ctx->Done() && !ctx->Err()->Is(base::ErrDeadlineExceeded)) co_return unhealthy(err.Message());
    // These two failures start or continue a grace and must return before the clear below, which
    // would restart the grace on every probe.
    if (isRelayTargetUnavailable(err)) co_return recordMeshRelayRecovering(route.ID, addr);
    if (isMeshBridgeUnauthorized(err)) co_return recordMeshBridgeAuthRecovering(route.ID, addr);
    // Another kind of failure breaks the run, so a later relay or authorisation failure gets a
    // full new grace.
    clearMeshRelayRecovery(route.ID, addr);
    if (breaker) breaker->RecordFailureMsg(addr, err.Message());
    co_return unhealthy(err.Message());
  }
  clearMeshRelayRecovery(route.ID, addr);
  if (breaker) breaker->RecordSuccess(addr);
  co_return Verdict{std::string(kHealthy), ""};
}

// Shared by both graces. With a grace of 30 s and a first failure at 100 s, a failure at 130 s is
// still "recovering" and one at 131 s is "unhealthy". The breaker hears only of the late ones. The
// entry stays after the grace has run out, so the backend does not fall back to "recovering" until
// clearMeshRelayRecovery removes it.
std::pair<std::string, std::string> HealthChecker::recordRecovering(const std::string& key, std::string_view addr,
                                                                    std::string_view recoveringMessage,
                                                                    std::string_view lateMessage) {
  const auto now = opts_.monoNow();
  std::chrono::steady_clock::time_point since;
  {
    std::lock_guard lock(recoveryMu_);
    // try_emplace leaves an existing entry alone, so since is the time of the first failure and
    // not of this one.
    since = recoverySince_.try_emplace(key, now).first->second;
  }
  if (now - since <= opts_.relayGrace) return {std::string(kRecovering), std::string(recoveringMessage)};
  std::string message = fmt::format("{}{}", lateMessage, base::FormatDuration(opts_.relayGrace));
  if (auto breaker = edge_->GetCircuitBreaker()) breaker->RecordFailureMsg(addr, message);
  return unhealthy(std::move(message));
}

std::pair<std::string, std::string> HealthChecker::recordMeshRelayRecovering(std::string_view targetID,
                                                                             std::string_view addr) {
  return recordRecovering(meshRelayRecoveryKey(targetID, addr), addr, "mesh peer is reconnecting through relay",
                          "mesh peer did not reconnect to relay within ");
}

std::pair<std::string, std::string> HealthChecker::recordMeshBridgeAuthRecovering(std::string_view targetID,
                                                                                  std::string_view addr) {
  // The prefix gives this failure its own start time; it neither continues nor resets a relay
  // grace already running for the backend.
  return recordRecovering(std::string(kBridgeAuthKeyPrefix) + meshRelayRecoveryKey(targetID, addr), addr,
                          "waiting for peer bridge authorization sync",
                          "peer bridge authorization did not sync within ");
}

// Erases both keys under one lock. Erasing a key that is not there does nothing, so callers need
// not know whether a grace was running.
void HealthChecker::clearMeshRelayRecovery(std::string_view targetID, std::string_view addr) {
  std::string key = meshRelayRecoveryKey(targetID, addr);
  std::lock_guard lock(recoveryMu_);
  recoverySince_.erase(std::string(kBridgeAuthKeyPrefix) + key);
  recoverySince_.erase(key);
}

std::string HealthChecker::targetPeerIDForBackend(const ingressTarget& route, const Backend& backend) const {
  std::string_view peer = TrimSpace(route.TargetPeerID);
  if (!peer.empty()) return std::string(peer);
  // When the option is set its answer is final: an empty id from it does not fall through to the
  // Edge's registry.
  if (opts_.peerIDForIP) return opts_.peerIDForIP(TrimSpace(backend.IP));
  return edge_ ? edge_->peerIDForIP(TrimSpace(backend.IP)) : std::string();
}

}  // namespace kavren::ingress
