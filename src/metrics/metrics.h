// The node's named metric set (63 metrics named kavren_...), the /metrics handler and the HTTP metrics
// middleware.
//
// Threading: the set is built once at start-up and never changed; its fields are read without a lock from any
// thread. The handler and the middleware run on request tasks, any number at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/family.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "net/http/http.h"

namespace kavren::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The families whose label values come from requests (method, path and host of any client) hold at most
// kRequestSeriesPerFamily series each, and take a label set only when its values hold at most
// kRequestLabelBytes together; anything else is counted in the family's "other" series and in
// kavren_metric_series_folded_total. Worst case (every value at the byte bound, every byte escaped) the
// four families render to about 1.4 MB, so a scrape stays under 2 MB whatever clients send.
inline constexpr std::size_t kRequestSeriesPerFamily = 100;
inline constexpr std::size_t kRequestLabelBytes = 192;

struct Metrics {
  std::shared_ptr<MetricsRegistry> Registry;

  std::shared_ptr<CounterVec> HTTPRequestsTotal;
  std::shared_ptr<HistogramVec> HTTPRequestDuration;
  std::shared_ptr<Counter> EnrollsTotal;
  std::shared_ptr<Counter> HeartbeatsTotal;
  std::shared_ptr<CounterVec> AuthFailuresTotal;
  std::shared_ptr<Counter> QuicDatagramsInTotal;
  std::shared_ptr<Counter> QuicDatagramsOutTotal;
  std::shared_ptr<CounterVec> QuicDatagramsDroppedTotal;
  std::shared_ptr<Gauge> QuicConnectionsActive;
  std::shared_ptr<Counter> QuicConnectionsTotal;
  std::shared_ptr<Histogram> QuicConnectionDuration;
  std::shared_ptr<Counter> QuicBytesInTotal;
  std::shared_ptr<Counter> QuicBytesOutTotal;
  std::shared_ptr<CounterVec> QuicConnectionsRejectedTotal;
  std::shared_ptr<CounterVec> QuicRateLimitDecisionsTotal;
  std::shared_ptr<GaugeVec> QuicRateLimitTrackerSize;
  std::shared_ptr<Gauge> SSEConnections;
  std::shared_ptr<Counter> MeshIngressStreamsTotal;
  std::shared_ptr<Counter> MeshIngressProxyErrorsTotal;
  std::shared_ptr<Counter> MeshIngressHandshakeFailuresTotal;
  std::shared_ptr<HistogramVec> HeartbeatLatency;
  std::shared_ptr<HistogramVec> CertificateRenewalDuration;
  std::shared_ptr<GaugeVec> CertificateExpiryDays;
  std::shared_ptr<Gauge> DatabaseConnectionsActive;
  std::shared_ptr<Gauge> DatabaseConnectionsIdle;
  std::shared_ptr<Gauge> DatabaseConnectionsMax;
  std::shared_ptr<Gauge> DatabaseConnectionWaitCount;
  std::shared_ptr<Gauge> DatabaseConnectionWaitSeconds;
  std::shared_ptr<Gauge> DatabaseSQLiteReadOps;
  std::shared_ptr<Gauge> DatabaseSQLiteWriteOps;
  std::shared_ptr<Gauge> DatabaseSQLiteLockContention;
  std::shared_ptr<Gauge> RelayCommandQueueDepth;
  std::shared_ptr<Gauge> PeersTotal;
  std::shared_ptr<Gauge> PeersOnline;
  std::shared_ptr<Gauge> PeersOffline;
  std::shared_ptr<Gauge> AvailabilityPercent;
  std::shared_ptr<Counter> QuicAcceptErrorsTotal;
  std::shared_ptr<CounterVec> RelayAgentIdentifyTotal;
  std::shared_ptr<CounterVec> RelayStreamForwardTotal;
  std::shared_ptr<CounterVec> RelayRedirectCommandsTotal;
  std::shared_ptr<CounterVec> RelayCertRenewalTotal;
  std::shared_ptr<Counter> RelayHeartbeatFailuresTotal;
  std::shared_ptr<Counter> RelayRateLimitViolationsTotal;
  std::shared_ptr<Counter> RelaySendLoopTimeoutsTotal;
  std::shared_ptr<Counter> AFXDPRecvErrorsTotal;
  std::shared_ptr<Counter> AFXDPDroppedTotal;
  std::shared_ptr<Counter> AFXDPTxErrorsTotal;
  std::shared_ptr<Gauge> AFXDPReady;
  std::shared_ptr<CounterVec> IngressRequestsTotal;
  std::shared_ptr<HistogramVec> IngressRequestDuration;
  std::shared_ptr<CounterVec> TCPRelayStarted;
  std::shared_ptr<HistogramVec> TCPRelayEnded;
  std::shared_ptr<CounterVec> TCPRelayBytesIn;
  std::shared_ptr<CounterVec> TCPRelayBytesOut;
  std::shared_ptr<CounterVec> TCPRelayDialError;
  std::shared_ptr<CounterVec> TCPRelayRejected;
  std::shared_ptr<CounterVec> UDPRelayStarted;
  std::shared_ptr<HistogramVec> UDPRelayEnded;
  std::shared_ptr<CounterVec> UDPRelayBytesIn;
  std::shared_ptr<CounterVec> UDPRelayBytesOut;
  std::shared_ptr<CounterVec> UDPRelayDialError;
  std::shared_ptr<CounterVec> UDPRelayDropped;  // resource_id, host, mode, reason (a session cap)
  // Observations counted in a family's "other" series, by family.
  std::shared_ptr<CounterVec> MetricSeriesFolded;

  // +1 on kavren_quic_rate_limit_decisions_total{component, decision="allowed"|"blocked"}.
  void RecordRateLimitDecision(std::string_view component, bool allowed);
  // Sets kavren_quic_rate_limit_tracker_size{component}.
  void SetRateLimitTrackerSize(std::string_view component, int64_t size);
  // Accepted for callers that hand extra metrics to the set; the set registers only its own.
  template <typename... M>
  void MustRegister(const M&...) {}
};

// Builds the 63 metrics and registers each in field order on registry (a new one for service when null),
// ignoring each registration's result: a name already taken is skipped silently.
std::shared_ptr<Metrics> NewWithRegistry(std::string_view service, std::shared_ptr<MetricsRegistry> registry);

// The /metrics handler, any method: 503 "metrics unavailable" without a set or registry; else
// Content-Type kExpositionContentType and the rendered registry with status 200.
net::http::HandlerPtr Handler(std::shared_ptr<const Metrics> metrics);

// The HTTP metrics middleware: per request +1 on kavren_http_requests_total and an observation of the
// elapsed seconds in kavren_http_request_duration_seconds, labels method, path (decoded, no query), status
// (the final status the client got, from the writer's record). A handler that throws is not counted.
// Without a set (or its two families) it only calls next.
net::http::HandlerPtr WrapHandler(std::shared_ptr<const Metrics> metrics, net::http::HandlerPtr next);

}  // namespace kavren::metrics
