/*
 * Builds the full set of node metrics, registers it, and connects it to HTTP. NewWithRegistry
 * creates the metric objects first, then offers them to the registry, and returns the set that the
 * rest of the code records through. The middleware wraps another handler and records a count and a
 * duration per finished request; the metrics handler renders the registry as text for a scrape.
 * Both handlers share ownership of the set, so it outlives whoever built it. Recording code
 * tolerates missing members by doing nothing, and label values are passed by position, so their
 * order must match the names declared here.
 */
#include "metrics/metrics.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/duration.h"

namespace kavren::metrics {

namespace http = net::http;
namespace asio = boost::asio;

namespace {
// Upper bounds in seconds, from a tenth of a second to an hour; a longer session is counted only
// in the +Inf bucket. The TCP and UDP relay duration families both use them, so their buckets can
// be compared.
const std::vector<double> kRelayDurationBuckets = {0.1, 1, 10, 60, 300, 3600};
}  // namespace

std::shared_ptr<Metrics> NewWithRegistry(std::string_view service, std::shared_ptr<MetricsRegistry> registry) {
  // The service name is used only here: when the caller passes a registry, it is ignored.
  if (!registry) registry = NewMetricsRegistry(service);
  auto m = std::make_shared<Metrics>();
  m->Registry = registry;
  // Must be made before the limit below, which holds a pointer to it. It gets the default limit
  // itself, with no fold counter, so counting a fold cannot lead to another counted fold.
  m->MetricSeriesFolded = NewCounterVec(
      "kavren_metric_series_folded_total",
      "Observations counted in a family's \"other\" series because the family was full or their label values too long.",
      {"family"});
  // Goes to the four families whose labels come from requests: the HTTP and ingress counts and
  // durations. Each one keeps its own copy and has its own series cap, but they report folds to
  // one shared counter, told apart by family name.
  const SeriesLimit fromRequests{
      .maxSeries = kRequestSeriesPerFamily, .maxLabelBytes = kRequestLabelBytes, .folded = m->MetricSeriesFolded};
  // Middleware passes method, path and status by position. Reordering these names without changing
  // it would put values under the wrong labels with no error, since only the number of values is
  // checked.
  m->HTTPRequestsTotal = NewCounterVec("kavren_http_requests_total", "Total number of HTTP requests.",
                                       {"method", "path", "status"}, fromRequests);
  // Same labels as the request count, so the two can be joined per series. With the 11 default
  // bounds each series carries 12 bucket counts, which makes a label set dearer here than in the
  // counter.
  m->HTTPRequestDuration = NewHistogramVec("kavren_http_request_duration_seconds", "HTTP request duration in seconds.",
                                           {"method", "path", "status"}, DefaultBuckets(), fromRequests);
  // NewCounter checks its name at once, so a bad literal throws while the set is being built.
  // Gauge and histogram names are not checked, and a CounterVec checks its name only when its
  // first series is made.
  m->EnrollsTotal = NewCounter("kavren_enrolls_total", "Total number of successful enrollments.");
  m->HeartbeatsTotal = NewCounter("kavren_heartbeats_total", "Total number of successful heartbeats.");
  // No limit is given, so the defaults apply: at most kMaxSeriesPerFamily series, no bound on
  // label bytes, and folds that are not counted in MetricSeriesFolded. The same holds for the
  // other families made without fromRequests.
  m->AuthFailuresTotal =
      NewCounterVec("kavren_auth_failures_total", "Total number of authentication failures.", {"reason"});
  // The datagram and byte totals are plain counters without labels, so recording one is a single
  // atomic add with no label encoding or series lookup.
  m->QuicDatagramsInTotal = NewCounter("kavren_quic_datagrams_in_total", "Total number of QUIC datagrams received.");
  m->QuicDatagramsOutTotal = NewCounter("kavren_quic_datagrams_out_total", "Total number of QUIC datagrams sent.");
  m->QuicDatagramsDroppedTotal =
      NewCounterVec("kavren_quic_datagrams_dropped_total", "Total number of QUIC datagrams dropped.", {"reason"});
  m->QuicConnectionsActive = NewGauge("kavren_quic_connections_active", "Current number of active QUIC connections.");
  m->QuicConnectionsTotal =
      NewCounter("kavren_quic_connections_total", "Total number of QUIC connections accepted over lifetime.");
  // Bounds in seconds from 1 to 86400, one day. They are far wider than the default bounds, which
  // end at 10 seconds and would put nearly every long-lived connection in +Inf.
  m->QuicConnectionDuration =
      NewHistogram("kavren_quic_connection_duration_seconds", "Duration of QUIC connections in seconds.",
                   {1, 5, 30, 60, 300, 900, 3600, 14400, 86400});
  m->QuicBytesInTotal = NewCounter("kavren_quic_bytes_in_total", "Total bytes received via QUIC.");
  m->QuicBytesOutTotal = NewCounter("kavren_quic_bytes_out_total", "Total bytes sent via QUIC.");
  m->QuicConnectionsRejectedTotal =
      NewCounterVec("kavren_quic_connections_rejected_total", "Total number of rejected QUIC connections.", {"reason"});
  // RecordRateLimitDecision supplies these two values in this order.
  m->QuicRateLimitDecisionsTotal = NewCounterVec("kavren_quic_rate_limit_decisions_total",
                                                 "Total QUIC rate limiting decisions.", {"component", "decision"});
  m->QuicRateLimitTrackerSize =
      NewGaugeVec("kavren_quic_rate_limit_tracker_size", "Current size of rate limiter IP tracker map.", {"component"});
  m->SSEConnections = NewGauge("kavren_sse_connections", "Number of active SSE connections.");
  m->MeshIngressStreamsTotal =
      NewCounter("kavren_mesh_ingress_streams_total", "Total number of mesh ingress streams opened.");
  m->MeshIngressProxyErrorsTotal =
      NewCounter("kavren_mesh_ingress_proxy_errors_total", "Total number of mesh ingress proxy errors.");
  m->MeshIngressHandshakeFailuresTotal =
      NewCounter("kavren_mesh_ingress_handshake_failures_total", "Total number of mesh ingress handshake failures.");
  // Runs from 10 ms to 30 s. The bounds are listed in ascending order, which lets the histogram
  // touch a single slot per observation; an unordered list would still count correctly but update
  // every matching slot.
  m->HeartbeatLatency =
      NewHistogramVec("kavren_heartbeat_latency_seconds", "Heartbeat round-trip latency by component and outcome.",
                      {"component", "status"}, {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
  // Starts higher than the heartbeat bounds and ends at 60 s: a renewal of 45 s falls in the last
  // finite bucket, where the heartbeat bounds would leave it in +Inf.
  m->CertificateRenewalDuration = NewHistogramVec(
      "kavren_certificate_renewal_duration_seconds", "Certificate renewal latency by component and outcome.",
      {"component", "status"}, {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60});
  m->CertificateExpiryDays =
      NewGaugeVec("kavren_certificate_expiry_days", "Days until certificate expiry by component.", {"component"});
  m->DatabaseConnectionsActive = NewGauge("kavren_db_connections_active", "Active database connections in use.");
  m->DatabaseConnectionsIdle = NewGauge("kavren_db_connections_idle", "Idle database connections in pool.");
  m->DatabaseConnectionsMax = NewGauge("kavren_db_connections_max", "Maximum configured database connections.");
  // Cumulative, yet a gauge: Gauge has Set, so a running total kept elsewhere can be copied in as
  // it stands, while Counter takes only increments. The wait time and the SQLite operation totals
  // below are gauges too.
  m->DatabaseConnectionWaitCount =
      NewGauge("kavren_db_connection_wait_count", "Cumulative number of waits for a database connection.");
  m->DatabaseConnectionWaitSeconds =
      NewGauge("kavren_db_connection_wait_seconds", "Cumulative time spent waiting for a database connection.");
  m->DatabaseSQLiteReadOps =
      NewGauge("kavren_db_sqlite_read_ops", "Total SQLite read operations observed by the hybrid store.");
  m->DatabaseSQLiteWriteOps =
      NewGauge("kavren_db_sqlite_write_ops", "Total SQLite write operations observed by the hybrid store.");
  m->DatabaseSQLiteLockContention =
      NewGauge("kavren_db_sqlite_lock_contention_percent", "Estimated SQLite lock contention percentage.");
  m->RelayCommandQueueDepth =
      NewGauge("kavren_relay_command_queue_depth", "Total pending relay control commands queued by the coordinator.");
  m->PeersTotal = NewGauge("kavren_peers_total", "Current total number of peers known to the coordinator.");
  m->PeersOnline = NewGauge("kavren_peers_online", "Current number of peers considered online by the coordinator.");
  m->PeersOffline = NewGauge("kavren_peers_offline", "Current number of peers considered offline by the coordinator.");
  // A gauge holds a double, so a fractional percentage is kept.
  m->AvailabilityPercent = NewGauge("kavren_availability_percent", "Current coordinator peer availability percentage.");
  m->QuicAcceptErrorsTotal = NewCounter("kavren_quic_accept_errors_total", "Total number of QUIC accept loop errors.");
  m->RelayAgentIdentifyTotal =
      NewCounterVec("kavren_relay_agent_identify_total", "Total agent identification attempts.", {"status"});
  m->RelayStreamForwardTotal =
      NewCounterVec("kavren_relay_stream_forward_total", "Total stream forward attempts.", {"status"});
  m->RelayRedirectCommandsTotal =
      NewCounterVec("kavren_relay_redirect_commands_total", "Total redirect commands processed.", {"status"});
  m->RelayCertRenewalTotal =
      NewCounterVec("kavren_relay_cert_renewal_total", "Total certificate renewal attempts.", {"status"});
  m->RelayHeartbeatFailuresTotal =
      NewCounter("kavren_relay_heartbeat_failures_total", "Total relay heartbeat failures.");
  m->RelayRateLimitViolationsTotal =
      NewCounter("kavren_relay_rate_limit_violations_total",
                 "Total rate limit violations (datagrams dropped due to rate limiting).");
  m->RelaySendLoopTimeoutsTotal =
      NewCounter("kavren_relay_send_loop_timeouts_total", "Total send loop timeouts due to QUIC flow control.");
  m->AFXDPRecvErrorsTotal = NewCounter("kavren_af_xdp_rx_errors_total", "Total number of AF_XDP receive errors.");
  m->AFXDPDroppedTotal = NewCounter("kavren_af_xdp_drops_total", "Total number of AF_XDP packets dropped.");
  m->AFXDPTxErrorsTotal = NewCounter("kavren_af_xdp_tx_errors_total", "Total number of AF_XDP transmit errors.");
  m->AFXDPReady = NewGauge("kavren_af_xdp_ready", "AF_XDP readiness status.");
  // Four labels, one more than the duration family below. Every distinct combination is a series,
  // so the number of hosts multiplies with resources, modes and statuses until the limit folds new
  // ones into "other".
  m->IngressRequestsTotal =
      NewCounterVec("kavren_ingress_requests_total", "Total number of ingress requests per resource.",
                    {"resource_id", "host", "mode", "status"}, fromRequests);
  // Leaves out status, so one series covers all outcomes of a resource, host and mode, and callers
  // must pass three values here but four to the count above.
  m->IngressRequestDuration =
      NewHistogramVec("kavren_ingress_request_duration_seconds", "Ingress request duration per resource.",
                      {"resource_id", "host", "mode"}, DefaultBuckets(), fromRequests);
  m->TCPRelayStarted = NewCounterVec("kavren_tcp_relay_started_total", "Total number of TCP relay sessions started.",
                                     {"resource_id", "host", "mode"});
  // A histogram despite its name: each observation adds a duration and also raises the count, so
  // the series' count is the number of durations recorded. Comparing it with TCPRelayStarted needs
  // the same three label values in both.
  m->TCPRelayEnded = NewHistogramVec("kavren_tcp_relay_duration_seconds", "Duration of TCP relay sessions.",
                                     {"resource_id", "host", "mode"}, kRelayDurationBuckets);
  m->TCPRelayBytesIn = NewCounterVec("kavren_tcp_relay_bytes_in_total", "Total bytes received via TCP relay.",
                                     {"resource_id", "host", "mode"});
  m->TCPRelayBytesOut = NewCounterVec("kavren_tcp_relay_bytes_out_total", "Total bytes sent via TCP relay.",
                                      {"resource_id", "host", "mode"});
  m->TCPRelayDialError = NewCounterVec("kavren_tcp_relay_dial_errors_total", "Total TCP relay dial errors.",
                                       {"resource_id", "host", "mode"});
  // Takes a fourth value, the reason. Passing only the three used by the other TCP relay families
  // throws std::logic_error at the call.
  m->TCPRelayRejected = NewCounterVec("kavren_tcp_relay_rejected_total", "Total TCP relay rejections.",
                                      {"resource_id", "host", "mode", "reason"});
  // The UDP families mirror the TCP ones with the same label names but separate objects, so a
  // series in one group never shares a count or a series cap with the other.
  m->UDPRelayStarted = NewCounterVec("kavren_udp_relay_started_total", "Total number of UDP relay sessions started.",
                                     {"resource_id", "host", "mode"});
  m->UDPRelayEnded = NewHistogramVec("kavren_udp_relay_duration_seconds", "Duration of UDP relay sessions.",
                                     {"resource_id", "host", "mode"}, kRelayDurationBuckets);
  m->UDPRelayBytesIn = NewCounterVec("kavren_udp_relay_bytes_in_total", "Total bytes received via UDP relay.",
                                     {"resource_id", "host", "mode"});
  m->UDPRelayBytesOut = NewCounterVec("kavren_udp_relay_bytes_out_total", "Total bytes sent via UDP relay.",
                                      {"resource_id", "host", "mode"});
  m->UDPRelayDialError = NewCounterVec("kavren_udp_relay_dial_errors_total", "Total UDP relay dial errors.",
                                       {"resource_id", "host", "mode"});
  // Counts datagrams, not sessions: one session kept out by a cap can add many.
  m->UDPRelayDropped = NewCounterVec("kavren_udp_relay_dropped_total",
                                     "Total UDP datagrams dropped because a session cap was reached.",
                                     {"resource_id", "host", "mode", "reason"});

  // A name already taken in its kind's table is skipped silently, so the set can be built on a registry that
  // already holds some of these names.
  (void)registry->RegisterCounterVec(m->HTTPRequestsTotal);
  (void)registry->RegisterHistogramVec(m->HTTPRequestDuration);
  (void)registry->RegisterCounter(m->EnrollsTotal);
  (void)registry->RegisterCounter(m->HeartbeatsTotal);
  (void)registry->RegisterCounterVec(m->AuthFailuresTotal);
  (void)registry->RegisterCounter(m->QuicDatagramsInTotal);
  (void)registry->RegisterCounter(m->QuicDatagramsOutTotal);
  (void)registry->RegisterCounterVec(m->QuicDatagramsDroppedTotal);
  (void)registry->RegisterGauge(m->QuicConnectionsActive);
  (void)registry->RegisterCounter(m->QuicConnectionsTotal);
  (void)registry->RegisterHistogram(m->QuicConnectionDuration);
  (void)registry->RegisterCounter(m->QuicBytesInTotal);
  (void)registry->RegisterCounter(m->QuicBytesOutTotal);
  (void)registry->RegisterCounterVec(m->QuicConnectionsRejectedTotal);
  (void)registry->RegisterCounterVec(m->QuicRateLimitDecisionsTotal);
  (void)registry->RegisterGaugeVec(m->QuicRateLimitTrackerSize);
  (void)registry->RegisterGauge(m->SSEConnections);
  (void)registry->RegisterCounter(m->MeshIngressStreamsTotal);
  (void)registry->RegisterCounter(m->MeshIngressProxyErrorsTotal);
  (void)registry->RegisterCounter(m->MeshIngressHandshakeFailuresTotal);
  (void)registry->RegisterHistogramVec(m->HeartbeatLatency);
  (void)registry->RegisterHistogramVec(m->CertificateRenewalDuration);
  (void)registry->RegisterGaugeVec(m->CertificateExpiryDays);
  (void)registry->RegisterGauge(m->DatabaseConnectionsActive);
  (void)registry->RegisterGauge(m->DatabaseConnectionsIdle);
  (void)registry->RegisterGauge(m->DatabaseConnectionsMax);
  (void)registry->RegisterGauge(m->DatabaseConnectionWaitCount);
  (void)registry->RegisterGauge(m->DatabaseConnectionWaitSeconds);
  (void)registry->RegisterGauge(m->DatabaseSQLiteReadOps);
  (void)registry->RegisterGauge(m->DatabaseSQLiteWriteOps);
  (void)registry->RegisterGauge(m->DatabaseSQLiteLockContention);
  (void)registry->RegisterGauge(m->RelayCommandQueueDepth);
  (void)registry->RegisterGauge(m->PeersTotal);
  (void)registry->RegisterGauge(m->PeersOnline);
  (void)registry->RegisterGauge(m->PeersOffline);
  (void)registry->RegisterGauge(m->AvailabilityPercent);
  (void)registry->RegisterCounter(m->QuicAcceptErrorsTotal);
  (void)registry->RegisterCounterVec(m->RelayAgentIdentifyTotal);
  (void)registry->RegisterCounterVec(m->RelayStreamForwardTotal);
  (void)registry->RegisterCounterVec(m->RelayRedirectCommandsTotal);
  (void)registry->RegisterCounterVec(m->RelayCertRenewalTotal);
  (void)registry->RegisterCounter(m->RelayHeartbeatFailuresTotal);
  (void)registry->RegisterCounter(m->RelayRateLimitViolationsTotal);
  (void)registry->RegisterCounter(m->RelaySendLoopTimeoutsTotal);
  (void)registry->RegisterCounter(m->AFXDPRecvErrorsTotal);
  (void)registry->RegisterCounter(m->AFXDPDroppedTotal);
  (void)registry->RegisterCounter(m->AFXDPTxErrorsTotal);
  (void)registry->RegisterGauge(m->AFXDPReady);
  (void)registry->RegisterCounterVec(m->IngressRequestsTotal);
  (void)registry->RegisterHistogramVec(m->IngressRequestDuration);
  (void)registry->RegisterCounterVec(m->TCPRelayStarted);
  (void)registry->RegisterHistogramVec(m->TCPRelayEnded);
  (void)registry->RegisterCounterVec(m->TCPRelayBytesIn);
  (void)registry->RegisterCounterVec(m->TCPRelayBytesOut);
  (void)registry->RegisterCounterVec(m->TCPRelayDialError);
  (void)registry->RegisterCounterVec(m->TCPRelayRejected);
  (void)registry->RegisterCounterVec(m->UDPRelayStarted);
  (void)registry->RegisterHistogramVec(m->UDPRelayEnded);
  (void)registry->RegisterCounterVec(m->UDPRelayBytesIn);
  (void)registry->RegisterCounterVec(m->UDPRelayBytesOut);
  (void)registry->RegisterCounterVec(m->UDPRelayDialError);
  (void)registry->RegisterCounterVec(m->UDPRelayDropped);
  (void)registry->RegisterCounterVec(m->MetricSeriesFolded);
  // A metric whose name was already taken is still set in m, so recording through it works, but it
  // updates this new object and not the one the registry holds under that name.
  return m;
}

// Records one decision as a count. For component "relay" and allowed false it increments the
// series component="relay", decision="blocked". Does nothing on a set built without this family.
void Metrics::RecordRateLimitDecision(std::string_view component, bool allowed) {
  if (!QuicRateLimitDecisionsTotal) return;
  QuicRateLimitDecisionsTotal->WithLabelValues({component, allowed ? "allowed" : "blocked"}).Inc();
}

void Metrics::SetRateLimitTrackerSize(std::string_view component, int64_t size) {
  if (!QuicRateLimitTrackerSize) return;
  // Replaces the previous size instead of adding to it, so callers pass the current total. The
  // conversion to double is exact up to 2^53.
  QuicRateLimitTrackerSize->WithLabelValues({component}).Set(static_cast<double>(size));
}

namespace {

// Serves one scrape per request. The request itself is not read, so method, path and query make no
// difference to the answer.
class MetricsHandler : public http::Handler {
 public:
  explicit MetricsHandler(std::shared_ptr<const Metrics> m) : metrics_(std::move(m)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    // A null set, or one without a registry, is accepted at construction and answered here with
    // 503 on each request.
    if (!metrics_ || !metrics_->Registry) {
      co_await http::Error(w, "metrics unavailable", 503);
      co_return;
    }
    w.Header().Set("Content-Type", std::string(kExpositionContentType));
    // Rendered first and written after the registry's lock is released: no lock is held across the write.
    const std::string text = metrics_->Registry->RenderPrometheus();
    // text is a local of the coroutine, so its bytes stay alive while the write is suspended.
    if (auto st = co_await w.Write(text); !st) co_await http::Error(w, "failed to render metrics", 500);
  }

 private:
  std::shared_ptr<const Metrics> metrics_;
};

// Times the wrapped handler and records the result after it completes. next must not be null: it
// is called without a check on both paths.
class Middleware : public http::Handler {
 public:
  Middleware(std::shared_ptr<const Metrics> m, http::HandlerPtr next)
      : metrics_(std::move(m)), next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Both families are needed; if either is missing the request is passed through and nothing is
    // recorded, so count and duration never drift apart for that reason.
    if (!metrics_ || !metrics_->HTTPRequestsTotal || !metrics_->HTTPRequestDuration) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    // The steady clock does not jump when the system time is adjusted, so a duration cannot come
    // out negative.
    const auto start = std::chrono::steady_clock::now();
    // An exception from next propagates past the counting: such a request is not counted.
    co_await next_->ServeHTTP(w, r);
    // Can be read only now, once next has chosen a status. It needs a named variable because
    // WithLabelValues takes string views, and both calls below look at the same text.
    const std::string status = std::to_string(w.Record().Status());
    const double seconds = base::Seconds(std::chrono::steady_clock::now() - start);
    // Method and path are read after next has run, so a handler that rewrites the request changes
    // the labels. A GET of /peers answered with 200 counts in method="GET", path="/peers",
    // status="200", or in the "other" series when the limit refuses that set.
    metrics_->HTTPRequestsTotal->WithLabelValues({r.method, r.url.path, status}).Inc();
    metrics_->HTTPRequestDuration->WithLabelValues({r.method, r.url.path, status}).Observe(seconds);
  }

 private:
  // The const covers only the set's own pointers: the families they point to can still be updated,
  // which is what ServeHTTP does.
  std::shared_ptr<const Metrics> metrics_;
  http::HandlerPtr next_;
};

}  // namespace

// A null set is allowed; the handler then answers 503 instead of failing here.
http::HandlerPtr Handler(std::shared_ptr<const Metrics> metrics) {
  return std::make_shared<MetricsHandler>(std::move(metrics));
}

// A null set makes the wrapper a plain pass-through. It times only what lies inside next, so
// handlers wrapped around it add nothing to the recorded duration.
http::HandlerPtr WrapHandler(std::shared_ptr<const Metrics> metrics, http::HandlerPtr next) {
  return std::make_shared<Middleware>(std::move(metrics), std::move(next));
}

}  // namespace kavren::metrics
