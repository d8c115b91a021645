/*
 * Builds the ingress metric families, refreshes a few process gauges on a timer, and offers free
 * functions that record relay and request events. Two separate sets of metrics are involved:
 * IngressMetrics, a process-wide instance created on first use and exposed through
 * RegisterMetrics, and a metrics::Metrics set installed with SetMetricsRecorder, which the record
 * functions write to. Until such a set is installed, the record functions do nothing. The
 * installed set is published through an atomic pointer, so recording takes no lock in this code,
 * and replaced sets are kept alive for callers still using them.
 */
#include "ingress/ingress_metrics.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ticker.h"

namespace kavren::ingress {

namespace {

// The origin of the uptime gauge: when this code initialises, before start-up runs.
const std::chrono::steady_clock::time_point ingressStartTime = std::chrono::steady_clock::now();

// Upper bounds in bytes, each ten times the last, from 100 to 100000000. Both body size histograms
// share them, so their distributions can be compared bucket by bucket. The vector is built during
// static initialisation, so another file's static initialiser must not call NewIngressMetrics.
const std::vector<double> kSizeBuckets = {100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The set the record functions use; null means recording is off. It does not own the set,
// KeepAlive does.
std::atomic<metrics::Metrics*> globalMetrics{nullptr};

// Every set ever handed to SetMetricsRecorder: a recorder may still hold the previous pointer, so none is
// freed before the process ends.
std::mutex keepAliveMu;
// The vector is allocated once and deliberately never deleted, so no destructor frees the sets at
// exit while another thread may still be recording. Callers must hold keepAliveMu, since only the
// creation of the static is synchronised by the language, not later changes to the vector.
std::vector<std::shared_ptr<metrics::Metrics>>& KeepAlive() {
  static auto* sets = new std::vector<std::shared_ptr<metrics::Metrics>>();
  return *sets;
}

}  // namespace

// Creates the families without registering them, so separate sets can be built and passed to the
// overloads that take one. A new family must be added here and in the RegisterMetrics list, or it
// will be updated without being exposed.
std::unique_ptr<IngressMetrics> NewIngressMetrics() {
  auto m = std::make_unique<IngressMetrics>();
  m->IngressInfo = metrics::NewGaugeVec("kavren_ingress_info", "Ingress identity information (version, region, zone)",
                                        {"ingress_id", "version", "region", "zone", "hostname"});
  m->IngressISPInfo = metrics::NewGaugeVec("kavren_ingress_isp_info", "Ingress ISP and geolocation information",
                                           {"public_ip", "isp", "country", "city", "latitude", "longitude"});
  m->IngressUptime = metrics::NewGauge("kavren_ingress_uptime_seconds", "Ingress uptime in seconds");
  m->RequestsPerSecond = metrics::NewGauge("kavren_ingress_requests_per_second", "Current HTTP requests per second");
  m->ActiveConnections = metrics::NewGauge("kavren_ingress_active_connections", "Current active HTTP connections");
  m->RequestsInFlight = metrics::NewGauge("kavren_ingress_requests_in_flight", "Requests currently being processed");
  // The label is a status category rather than an exact code, which keeps the number of series
  // small.
  m->ResponseCodesTotal = metrics::NewCounterVec("kavren_ingress_response_codes_total",
                                                 "Total HTTP responses by status code category", {"code_category"});
  m->RequestSizeBytes =
      metrics::NewHistogram("kavren_ingress_request_size_bytes", "HTTP request body size distribution", kSizeBuckets);
  m->ResponseSizeBytes =
      metrics::NewHistogram("kavren_ingress_response_size_bytes", "HTTP response body size distribution", kSizeBuckets);
  // This rate runs from 0 to 100, whereas CacheHitRate below runs from 0.0 to 1.0; a writer must
  // use the matching scale.
  m->ConnectionReuseRate =
      metrics::NewGauge("kavren_ingress_connection_reuse_rate", "Connection reuse rate percentage (0-100)");
  // Bounds are in seconds, so 0.01 is 10 ms. A handshake of 0.3 s falls above the 0.25 bound and
  // within 0.5.
  m->TLSHandshakeDuration = metrics::NewHistogram("kavren_ingress_tls_handshake_duration_seconds",
                                                  "TLS handshake duration", {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
  m->BackendsActive = metrics::NewGauge("kavren_ingress_backends_active", "Number of healthy backends");
  m->BackendsUnhealthy = metrics::NewGauge("kavren_ingress_backends_unhealthy", "Number of unhealthy backends");
  // The state is a label, so each pair of backend and state is its own series; moving a backend to
  // a new state does not by itself change the series of the old one.
  m->CircuitBreakerState = metrics::NewGaugeVec("kavren_ingress_circuit_breaker_state",
                                                "Circuit breaker state per backend", {"backend_id", "state"});
  // The same bounds as the handshake histogram plus 10 s, so that slower answers between 5 and 10
  // s can still be told apart from longer ones.
  m->BackendResponseTime =
      metrics::NewHistogramVec("kavren_ingress_backend_response_time_seconds", "Backend response time distribution",
                               {"backend_id"}, {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  m->BackendErrorsTotal =
      metrics::NewCounterVec("kavren_ingress_backend_errors_total", "Total backend errors by type", {"error_type"});
  // One series per pair of route and host, so the series count grows with both.
  m->RouteHitsTotal =
      metrics::NewCounterVec("kavren_ingress_route_hits_total", "Total route hit counts", {"route_id", "host"});
  m->RoutingDecisionsTotal =
      metrics::NewCounterVec("kavren_ingress_routing_decisions_total", "Total routing decisions", {"decision"});
  m->WAFRulesTriggeredTotal = metrics::NewCounterVec("kavren_ingress_waf_rules_triggered_total",
                                                     "Total WAF rules triggered", {"rule_id", "severity"});
  m->WAFBlocksTotal = metrics::NewCounterVec("kavren_ingress_waf_blocks_total", "Total requests blocked by WAF",
                                             {"category", "severity"});
  m->WAFSQLInjectionAttempts =
      metrics::NewCounter("kavren_ingress_waf_sql_injection_attempts_total", "Total SQL injection attempts blocked");
  m->WAFXSSAttempts = metrics::NewCounter("kavren_ingress_waf_xss_attempts_total", "Total XSS attempts blocked");
  m->WAFRateLimitViolations =
      metrics::NewCounter("kavren_ingress_waf_rate_limit_violations_total", "Total rate limit violations");
  m->WAFIPBlocksTotal = metrics::NewCounter("kavren_ingress_waf_ip_blocks_total", "Total IPs blocked by WAF");
  m->WAFAuthFailuresTotal =
      metrics::NewCounterVec("kavren_ingress_waf_auth_failures_total", "Total authentication failures", {"reason"});
  m->WAFCertValidationErrors =
      metrics::NewCounter("kavren_ingress_waf_cert_validation_errors_total", "Total certificate validation errors");
  m->CPUUsagePercent = metrics::NewGauge("kavren_ingress_cpu_usage_percent", "Ingress CPU usage percentage");
  m->MemoryUsageBytes = metrics::NewGauge("kavren_ingress_memory_usage_bytes", "Ingress memory usage in bytes");
  m->MemoryUsagePercent = metrics::NewGauge("kavren_ingress_memory_usage_percent", "Ingress memory usage percentage");
  // UpdateIngressHealth fills this with the process's thread count, whatever the metric's name and
  // help text say.
  m->Goroutines = metrics::NewGauge("kavren_ingress_goroutines", "Current number of goroutines");
  m->FilesOpen = metrics::NewGauge("kavren_ingress_files_open", "Current number of open file descriptors");
  m->BandwidthInBytes =
      metrics::NewCounter("kavren_ingress_bandwidth_in_bytes_total", "Total inbound bandwidth in bytes");
  m->BandwidthOutBytes =
      metrics::NewCounter("kavren_ingress_bandwidth_out_bytes_total", "Total outbound bandwidth in bytes");
  m->BandwidthPerRouteBytes = metrics::NewCounterVec("kavren_ingress_bandwidth_per_route_bytes_total",
                                                     "Bandwidth per route in bytes", {"route_id"});
  m->PacketsInTotal = metrics::NewCounter("kavren_ingress_packets_in_total", "Total packets received");
  m->PacketsOutTotal = metrics::NewCounter("kavren_ingress_packets_out_total", "Total packets sent");
  m->ConnectionDropsTotal = metrics::NewCounter("kavren_ingress_connection_drops_total", "Total connections dropped");
  m->LoadBalancersActive = metrics::NewGauge("kavren_ingress_load_balancers_active", "Number of active load balancers");
  m->StickySessionsActive =
      metrics::NewGauge("kavren_ingress_sticky_sessions_active", "Number of active sticky sessions");
  m->SessionAffinityHitsTotal =
      metrics::NewCounter("kavren_ingress_session_affinity_hits_total", "Total session affinity hits");
  m->SessionAffinityMissesTotal =
      metrics::NewCounter("kavren_ingress_session_affinity_misses_total", "Total session affinity misses");
  m->BackendSelectionDist = metrics::NewCounterVec("kavren_ingress_backend_selection_distribution_total",
                                                   "Backend selection distribution", {"backend_id"});
  m->HealthCheckResultsTotal = metrics::NewCounterVec("kavren_ingress_health_check_results_total",
                                                      "Health check results", {"backend_id", "result"});
  m->FailoverEventsTotal = metrics::NewCounter("kavren_ingress_failover_events_total", "Total failover events");
  m->CacheHitsTotal = metrics::NewCounter("kavren_ingress_cache_hits_total", "Total cache hits");
  m->CacheMissesTotal = metrics::NewCounter("kavren_ingress_cache_misses_total", "Total cache misses");
  m->CacheHitRate = metrics::NewGauge("kavren_ingress_cache_hit_rate", "Cache hit rate (0.0-1.0)");
  m->CacheSizeBytes = metrics::NewGauge("kavren_ingress_cache_size_bytes", "Current cache size in bytes");
  m->WebSocketConnectionsActive =
      metrics::NewGauge("kavren_ingress_websocket_connections_active", "Current active WebSocket connections");
  m->WebSocketMessagesIn =
      metrics::NewCounter("kavren_ingress_websocket_messages_in_total", "Total WebSocket messages received");
  m->WebSocketMessagesOut =
      metrics::NewCounter("kavren_ingress_websocket_messages_out_total", "Total WebSocket messages sent");
  m->SSEConnectionsActive =
      metrics::NewGauge("kavren_ingress_sse_connections_active", "Current active SSE (Server-Sent Events) connections");
  return m;
}

// Built on the first call, which the language makes thread-safe, and released from its unique_ptr
// so that it is never destroyed. References to it therefore stay valid during process exit.
IngressMetrics& IngressMetricsInstance() {
  static IngressMetrics* instance = NewIngressMetrics().release();
  return *instance;
}

// The shared instance is created even when the registry is null, because the argument is evaluated
// before the overload checks for null.
void RegisterMetrics(metrics::MetricsRegistry* registry) { RegisterMetrics(registry, IngressMetricsInstance()); }

// Hands over every family that NewIngressMetrics creates; a null registry makes this a no-op.
void RegisterMetrics(metrics::MetricsRegistry* registry, const IngressMetrics& m) {
  if (registry == nullptr) return;
  registry->MustRegister(
      m.IngressInfo, m.IngressISPInfo, m.IngressUptime, m.RequestsPerSecond, m.ActiveConnections, m.RequestsInFlight,
      m.ResponseCodesTotal, m.RequestSizeBytes, m.ResponseSizeBytes, m.ConnectionReuseRate, m.TLSHandshakeDuration,
      m.BackendsActive, m.BackendsUnhealthy, m.CircuitBreakerState, m.BackendResponseTime, m.BackendErrorsTotal,
      m.RouteHitsTotal, m.RoutingDecisionsTotal, m.WAFRulesTriggeredTotal, m.WAFBlocksTotal, m.WAFSQLInjectionAttempts,
      m.WAFXSSAttempts, m.WAFRateLimitViolations, m.WAFIPBlocksTotal, m.WAFAuthFailuresTotal, m.WAFCertValidationErrors,
      m.CPUUsagePercent, m.MemoryUsageBytes, m.MemoryUsagePercent, m.Goroutines, m.FilesOpen, m.BandwidthInBytes,
      m.BandwidthOutBytes, m.BandwidthPerRouteBytes, m.PacketsInTotal, m.PacketsOutTotal, m.ConnectionDropsTotal,
      m.LoadBalancersActive, m.StickySessionsActive, m.SessionAffinityHitsTotal, m.SessionAffinityMissesTotal,
      m.BackendSelectionDist, m.HealthCheckResultsTotal, m.FailoverEventsTotal, m.CacheHitsTotal, m.CacheMissesTotal,
      m.CacheHitRate, m.CacheSizeBytes, m.WebSocketConnectionsActive, m.WebSocketMessagesIn, m.WebSocketMessagesOut,
      m.SSEConnectionsActive);
}

// Uses the steady clock, so uptime does not jump when the wall clock is adjusted.
double getUptimeSeconds() { return base::Seconds(std::chrono::steady_clock::now() - ingressStartTime); }

// Uses mallinfo2 because its fields are size_t; those of the older mallinfo are int and wrap on
// large heaps. This counts allocator memory only, not thread stacks, code or mapped files.
uint64_t HeapBytesInUse() {
  // In-use bytes of every arena plus the blocks the allocator mapped directly for large requests.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

// Counts the threads of this process by scanning the kernel's status text for one line. If the
// file cannot be opened, the first getline fails and the result is 0, the same as for a missing or
// unreadable count.
int64_t TaskCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("Threads:", 0) == 0) {
      try {
        // The prefix is 8 characters long, so "Threads:\t12" leaves "\t12"; stoll skips the
        // leading tab and returns 12. It throws when no number follows or the number does not fit.
        return std::stoll(line.substr(8));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

void UpdateIngressHealth() { UpdateIngressHealth(IngressMetricsInstance()); }

// Takes a fresh reading for each gauge that exists. The null checks allow a partly filled set, and
// a missing gauge also saves the cost of its reading.
void UpdateIngressHealth(IngressMetrics& m) {
  if (m.IngressUptime) m.IngressUptime->Set(getUptimeSeconds());
  if (m.MemoryUsageBytes) m.MemoryUsageBytes->Set(static_cast<double>(HeapBytesInUse()));
  if (m.Goroutines) m.Goroutines->Set(static_cast<double>(TaskCount()));
}

// Refreshes the shared instance once at the start, so the gauges hold values before the first
// interval has passed, then again after each successful wait. The coroutine finishes when Next
// yields false; the context is passed to each wait for that purpose.
boost::asio::awaitable<void> RunIngressHealth(base::ContextPtr ctx) {
  UpdateIngressHealth();
  base::Ticker ticker(co_await boost::asio::this_coro::executor, kIngressHealthInterval);
  while (co_await ticker.Next(ctx)) UpdateIngressHealth();
  ticker.Stop();
}

// Installs the set that later record calls use; with concurrent calls, the last store wins.
// Passing null turns recording off but frees nothing, as earlier sets stay in KeepAlive. Each
// non-null call adds an entry for the life of the process, so this is meant for rare changes, not
// for regular use.
void SetMetricsRecorder(std::shared_ptr<metrics::Metrics> set) {
  // Taken before the move below, which leaves the shared_ptr empty.
  metrics::Metrics* raw = set.get();
  if (set) {
    // Ownership is recorded before the pointer is published, so no reader can obtain a set that
    // KeepAlive does not yet hold. The lock protects the vector only; the pointer is atomic by
    // itself.
    std::lock_guard lock(keepAliveMu);
    KeepAlive().push_back(std::move(set));
  }
  globalMetrics.store(raw, std::memory_order_release);
}

// Acquire pairs with the release store in SetMetricsRecorder, so a caller that sees the pointer
// also sees the finished set behind it. The result may be null, and otherwise stays valid until
// the process ends, even after a replacement.
metrics::Metrics* MetricsRecorder() { return globalMetrics.load(std::memory_order_acquire); }

namespace {

// Label values are matched by position, so the order service, host, mode must agree with the
// family's declaration. A null family is skipped, which lets a set carry only some of the
// families.
void Inc(const std::shared_ptr<metrics::CounterVec>& family, std::string_view serviceID, std::string_view host,
         std::string_view mode) {
  if (family) family->WithLabelValues({serviceID, host, mode}).Inc();
}

void AddBytes(const std::shared_ptr<metrics::CounterVec>& family, std::string_view serviceID, std::string_view host,
              std::string_view mode, uint64_t n) {
  if (family) family->WithLabelValues({serviceID, host, mode}).Add(n);
}

// Whole seconds plus the nanosecond remainder, so long durations keep their nanoseconds.
double ToSeconds(base::Duration d) {
  // For 1.5 s the whole part is 1 and the remainder 500000000 ns, giving 1 + 0.5. The cast
  // truncates towards zero, so both parts share a sign and negative durations add up correctly
  // too.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

void ObserveDuration(const std::shared_ptr<metrics::HistogramVec>& family, std::string_view serviceID,
                     std::string_view host, std::string_view mode, base::Duration d) {
  if (family) family->WithLabelValues({serviceID, host, mode}).Observe(ToSeconds(d));
}

}  // namespace

void recordTCPRelayStarted(std::string_view serviceID, std::string_view host, std::string_view mode) {
  if (auto* m = MetricsRecorder()) Inc(m->TCPRelayStarted, serviceID, host, mode);
}

// Ended relays go into a histogram of their lifetimes, whose sample count also gives the number
// that ended, for comparison with the started counter.
void recordTCPRelayEnded(std::string_view serviceID, std::string_view host, std::string_view mode,
                         base::Duration duration) {
  if (auto* m = MetricsRecorder()) ObserveDuration(m->TCPRelayEnded, serviceID, host, mode, duration);
}

// The amounts are added to running counters, so a caller must pass the bytes since its last
// report, not a total so far: reporting 500 and then 700 gives 1200.
void recordTCPRelayBytes(std::string_view serviceID, std::string_view host, std::string_view mode, uint64_t bytesIn,
                         uint64_t bytesOut) {
  // The pointer is loaded once, so both directions land in the same set even if another is
  // installed in between.
  if (auto* m = MetricsRecorder()) {
    AddBytes(m->TCPRelayBytesIn, serviceID, host, mode, bytesIn);
    AddBytes(m->TCPRelayBytesOut, serviceID, host, mode, bytesOut);
  }
}

void recordTCPRelayDialError(std::string_view serviceID, std::string_view host, std::string_view mode) {
  if (auto* m = MetricsRecorder()) Inc(m->TCPRelayDialError, serviceID, host, mode);
}

void recordUDPRelayStarted(std::string_view serviceID, std::string_view host, std::string_view mode) {
  if (auto* m = MetricsRecorder()) Inc(m->UDPRelayStarted, serviceID, host, mode);
}

// Like its TCP counterpart, this observes the lifetime in seconds, but in a separate UDP family.
void recordUDPRelayEnded(std::string_view serviceID, std::string_view host, std::string_view mode,
                         base::Duration duration) {
  if (auto* m = MetricsRecorder()) ObserveDuration(m->UDPRelayEnded, serviceID, host, mode, duration);
}

void recordUDPRelayBytes(std::string_view serviceID, std::string_view host, std::string_view mode, uint64_t bytesIn,
                         uint64_t bytesOut) {
  // Null families are checked one by one in AddBytes, so one direction can be counted without the
  // other.
  if (auto* m = MetricsRecorder()) {
    AddBytes(m->UDPRelayBytesIn, serviceID, host, mode, bytesIn);
    AddBytes(m->UDPRelayBytesOut, serviceID, host, mode, bytesOut);
  }
}

void recordUDPRelayDialError(std::string_view serviceID, std::string_view host, std::string_view mode) {
  if (auto* m = MetricsRecorder()) Inc(m->UDPRelayDialError, serviceID, host, mode);
}

// Carries a fourth label, the reason, which is why it cannot go through Inc with its three fixed
// labels.
void recordUDPRelayDropped(std::string_view serviceID, std::string_view host, std::string_view mode,
                           std::string_view reason) {
  auto* m = MetricsRecorder();
  if (m != nullptr && m->UDPRelayDropped) m->UDPRelayDropped->WithLabelValues({serviceID, host, mode, reason}).Inc();
}

// The status labels only the request counter; the duration histogram has just service, host and
// mode, so latency cannot be split by status. Either family may be absent without affecting the
// other.
void recordIngressRequest(std::string_view serviceID, std::string_view host, std::string_view mode,
                          std::string_view status, base::Duration duration) {
  auto* m = MetricsRecorder();
  if (m == nullptr) return;
  if (m->IngressRequestsTotal) m->IngressRequestsTotal->WithLabelValues({serviceID, host, mode, status}).Inc();
  ObserveDuration(m->IngressRequestDuration, serviceID, host, mode, duration);
}

}  // namespace kavren::ingress
