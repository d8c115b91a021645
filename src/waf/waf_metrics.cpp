#include "waf/waf_metrics.h"

#include <vector>

namespace kavren::waf {

namespace {

// Latency bounds of the per-request and per-rule histograms, in seconds.
const std::vector<double> kLatencyBuckets{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1};
// Backends answer slower than rules run.
const std::vector<double> kBackendLatencyBuckets{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10};

}  // namespace

std::unique_ptr<Metrics> NewMetrics() {
  using metrics::NewCounter;
  using metrics::NewCounterVec;
  using metrics::NewGauge;
  using metrics::NewGaugeVec;
  using metrics::NewHistogram;
  using metrics::NewHistogramVec;

  auto m = std::make_unique<Metrics>();
  m->RequestsInspectedTotal =
      NewCounter("kavren_waf_requests_inspected_total", "Total HTTP requests inspected by WAF");
  m->RequestsBlockedTotal =
      NewCounterVec("kavren_waf_requests_blocked_total", "Requests blocked by WAF rules", {"attack_type", "rule_id"});
  m->RequestsAllowedTotal = NewCounter("kavren_waf_requests_allowed_total", "Requests allowed through WAF");
  m->SQLInjectionAttempts =
      NewCounter("kavren_waf_sql_injection_attempts", "SQL injection attack attempts detected");
  m->XSSAttempts = NewCounter("kavren_waf_xss_attempts", "Cross-Site Scripting attempts detected");
  m->PathTraversalAttempts =
      NewCounter("kavren_waf_path_traversal_attempts", "Path traversal attack attempts detected");
  m->CommandInjectionAttempts =
      NewCounter("kavren_waf_command_injection_attempts", "Command injection attempts detected");
  m->BotRequestsBlocked = NewCounter("kavren_waf_bot_requests_blocked", "Requests from bots blocked");
  m->RulesEvaluatedTotal = NewCounter("kavren_waf_rules_evaluated_total", "Total WAF rules evaluated");
  m->RulesTriggeredTotal =
      NewCounterVec("kavren_waf_rules_triggered_total", "WAF rules triggered", {"rule_id", "severity"});
  m->RuleEvaluationErrors = NewCounter("kavren_waf_rule_evaluation_errors", "Errors while evaluating WAF rules");
  m->RuleLatencySeconds =
      NewHistogram("kavren_waf_rule_latency_seconds", "Latency of evaluating one WAF rule", kLatencyBuckets);
  m->FalsePositiveRate = NewGauge("kavren_waf_false_positive_rate", "Estimated rate of WAF false positives");
  m->RequestBodyInspectedTotal =
      NewCounter("kavren_waf_request_body_inspected_total", "Requests with body inspected");
  m->RequestHeadersInspectedTotal =
      NewCounter("kavren_waf_request_headers_inspected_total", "Requests with headers inspected");
  m->URLDecodedTotal = NewCounter("kavren_waf_url_decoded_total", "Request texts URL-decoded before inspection");
  m->BodyParsingErrors = NewCounter("kavren_waf_body_parsing_errors", "Request bodies that failed to parse");
  m->MultipartParsingErrors =
      NewCounter("kavren_waf_multipart_parsing_errors", "Multipart request bodies that failed to parse");
  m->BodyTruncatedTotal = NewCounter("kavren_waf_body_truncated_total",
                                     "Requests whose body exceeded BodyInspectionLimit (0.9.229.0 WAF-01)");
  m->PerVHostRateLimitedRequests = NewCounterVec("kavren_waf_per_vhost_rate_limited_total",
                                                 "Per-vhost rate limit denials", {"vhost", "reason"});
  m->VHostAnomalyScore =
      NewGaugeVec("kavren_waf_vhost_anomaly_score", "Per-vhost anomaly score (gauge)", {"vhost"});
  m->VHostAnomalyThrottled =
      NewCounterVec("kavren_waf_vhost_anomaly_throttled_total", "Per-vhost anomaly throttle events", {"vhost"});
  m->L4ConnectionRateLimited =
      NewCounterVec("kavren_l4_connection_rate_limited_total", "L4 connection denials", {"reason"});
  m->L4ConcurrentConnections = NewGauge("kavren_l4_concurrent_connections", "Current L4 connections");
  m->AuditEventsTotal =
      NewCounterVec("kavren_waf_audit_events_total", "WAF audit log events (by action)", {"action"});
  m->AuditBufferSize = NewGauge("kavren_waf_audit_buffer_size",
                                "Current in-memory audit log ring-buffer fill level (0.9.229.4)");
  m->RateLimitedRequests = NewCounterVec("kavren_waf_rate_limited_requests", "Requests rate-limited",
                                         {"limit_type", "client_ip_range"});
  m->RateLimitViolationsTotal = NewCounter("kavren_waf_rate_limit_violations_total", "Total rate limit violations");
  m->ActiveRateLimits = NewGauge("kavren_waf_active_rate_limits", "Rate limits currently in force");
  m->BackendRequestsTotal =
      NewCounterVec("kavren_waf_backend_requests_total", "Requests sent to backends", {"backend_id"});
  m->BackendResponsesTotal = NewCounterVec("kavren_waf_backend_responses_total", "Responses received from backends",
                                           {"backend_id", "status_code"});
  m->BackendLatencySeconds = NewHistogramVec("kavren_waf_backend_latency_seconds", "Latency of backend responses",
                                             {"backend_id"}, kBackendLatencyBuckets);
  m->BackendCircuitBreakerTrips = NewCounterVec("kavren_waf_backend_circuit_breaker_trips",
                                                "Backend circuit breaker trips", {"backend_id"});
  m->BackendHealthChecks =
      NewCounterVec("kavren_waf_backend_health_checks", "Backend health checks", {"backend_id", "status"});
  m->GeoIPBlockedRequests =
      NewCounterVec("kavren_waf_geoip_blocked_requests", "Requests blocked by country", {"country_code"});
  m->IPReputationBlocked =
      NewCounterVec("kavren_waf_ip_reputation_blocked", "Requests blocked by IP reputation", {"reputation_score"});
  m->TORExitNodeRequests = NewCounter("kavren_waf_tor_exit_node_requests", "Requests from Tor exit nodes");
  m->ProxyDetectionTotal = NewCounter("kavren_waf_proxy_detection_total", "Requests detected as coming via proxies");
  m->SessionValidationFailures =
      NewCounter("kavren_waf_session_validation_failures", "Session validation failures");
  m->JWTValidationFailures = NewCounter("kavren_waf_jwt_validation_failures", "JWT validation failures");
  m->CookieTamperingDetected = NewCounter("kavren_waf_cookie_tampering_detected", "Tampered cookies detected");
  m->AuthBypassAttempts = NewCounter("kavren_waf_auth_bypass_attempts", "Authentication bypass attempts detected");
  m->InspectionLatencySeconds = NewHistogram("kavren_waf_inspection_latency_seconds",
                                             "Total WAF inspection latency per request", kLatencyBuckets);
  m->MemoryUsageBytes = NewGauge("kavren_waf_memory_usage_bytes", "Memory used by the WAF");
  m->CacheHitsTotal = NewCounter("kavren_waf_cache_hits_total", "WAF cache hits");
  m->CacheMissesTotal = NewCounter("kavren_waf_cache_misses_total", "WAF cache misses");
  m->ActiveConnections = NewGauge("kavren_waf_active_connections", "Connections currently open through the WAF");
  m->CorrelatedThreats =
      NewCounterVec("kavren_waf_correlated_threats", "Correlated threats detected", {"threat_type", "severity"});
  m->AttackCampaignsDetected = NewCounter("kavren_waf_attack_campaigns_detected", "Attack campaigns detected");
  m->ScannerActivityDetected = NewCounter("kavren_waf_scanner_activity_detected", "Scanner activity detected");
  m->DDoSIndicators = NewCounter("kavren_waf_ddos_indicators", "DDoS pattern indicators detected");
  return m;
}

Metrics& WAFMetrics() {
  // Never destroyed, like the engine that updates it.
  static Metrics* const set = NewMetrics().release();
  return *set;
}

}  // namespace kavren::waf
