/*
 * Guards the exported metric names, label names, selected help texts and histogram bounds against
 * accidental change. The first test reads the name and labels from each listed member of a new
 * record into one list and compares it by position with a list of literals. The second checks
 * chosen texts and bounds and that the shared accessor yields a single instance. Nothing is
 * incremented or observed, so only the definitions are tested.
 */
#include "waf/waf_metrics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::waf {
namespace {

// Names and label names of every member, in the record's order; a name that drifts breaks dashboards.
TEST(WAFMetrics, NamesAndLabelsOfEveryMember) {
  // Both tests build a record of their own, so NewMetrics has to work more than once in one
  // process.
  const auto m = NewMetrics();
  struct Want {
    std::string name;
    std::vector<std::string> labels;
  };
  // Filled by the calls below in the same order as the expected rows; the position is the only
  // link between the two lists.
  std::vector<Want> got;
  // Generic because the members differ in type, some being histograms with bounds. It writes an
  // empty label list itself, without asking the metric for one.
  auto plain = [&](const auto& metric) { got.push_back({metric->Name(), {}}); };
  // For members with labels: the label names are read from the metric, in the order it declares
  // them.
  auto family = [&](const auto& vec) { got.push_back({vec->Name(), vec->LabelNames()}); };
  // A new member needs a call here, a row at the same position in the expected list, and a higher
  // total in the count check. A call inserted at a different position from its row shifts the
  // comparison and makes the following members fail too.
  plain(m->RequestsInspectedTotal);
  family(m->RequestsBlockedTotal);
  plain(m->RequestsAllowedTotal);
  plain(m->SQLInjectionAttempts);
  plain(m->XSSAttempts);
  plain(m->PathTraversalAttempts);
  plain(m->CommandInjectionAttempts);
  plain(m->BotRequestsBlocked);
  plain(m->RulesEvaluatedTotal);
  family(m->RulesTriggeredTotal);
  plain(m->RuleEvaluationErrors);
  plain(m->RuleLatencySeconds);
  plain(m->FalsePositiveRate);
  plain(m->RequestBodyInspectedTotal);
  plain(m->RequestHeadersInspectedTotal);
  plain(m->URLDecodedTotal);
  plain(m->BodyParsingErrors);
  plain(m->MultipartParsingErrors);
  plain(m->BodyTruncatedTotal);
  // A metric's name can't always be derived from its member: this one is exported as
  // kavren_waf_per_vhost_rate_limited_total, so the literal in the table is what counts.
  family(m->PerVHostRateLimitedRequests);
  family(m->VHostAnomalyScore);
  family(m->VHostAnomalyThrottled);
  // The two connection-level metrics use the prefix kavren_l4_ instead of kavren_waf_.
  family(m->L4ConnectionRateLimited);
  plain(m->L4ConcurrentConnections);
  family(m->AuditEventsTotal);
  plain(m->AuditBufferSize);
  family(m->RateLimitedRequests);
  plain(m->RateLimitViolationsTotal);
  plain(m->ActiveRateLimits);
  family(m->BackendRequestsTotal);
  family(m->BackendResponsesTotal);
  family(m->BackendLatencySeconds);
  family(m->BackendCircuitBreakerTrips);
  family(m->BackendHealthChecks);
  family(m->GeoIPBlockedRequests);
  family(m->IPReputationBlocked);
  plain(m->TORExitNodeRequests);
  plain(m->ProxyDetectionTotal);
  plain(m->SessionValidationFailures);
  plain(m->JWTValidationFailures);
  plain(m->CookieTamperingDetected);
  plain(m->AuthBypassAttempts);
  plain(m->InspectionLatencySeconds);
  plain(m->MemoryUsageBytes);
  plain(m->CacheHitsTotal);
  plain(m->CacheMissesTotal);
  plain(m->ActiveConnections);
  family(m->CorrelatedThreats);
  plain(m->AttackCampaignsDetected);
  plain(m->ScannerActivityDetected);
  plain(m->DDoSIndicators);

  // Label order is part of the expectation, since the vectors are compared element by element:
  // {"rule_id", "attack_type"} would fail against {"attack_type", "rule_id"}.
  const std::vector<Want> want = {
      {"kavren_waf_requests_inspected_total", {}},
      {"kavren_waf_requests_blocked_total", {"attack_type", "rule_id"}},
      {"kavren_waf_requests_allowed_total", {}},
      {"kavren_waf_sql_injection_attempts", {}},
      {"kavren_waf_xss_attempts", {}},
      {"kavren_waf_path_traversal_attempts", {}},
      {"kavren_waf_command_injection_attempts", {}},
      {"kavren_waf_bot_requests_blocked", {}},
      {"kavren_waf_rules_evaluated_total", {}},
      {"kavren_waf_rules_triggered_total", {"rule_id", "severity"}},
      {"kavren_waf_rule_evaluation_errors", {}},
      {"kavren_waf_rule_latency_seconds", {}},
      {"kavren_waf_false_positive_rate", {}},
      {"kavren_waf_request_body_inspected_total", {}},
      {"kavren_waf_request_headers_inspected_total", {}},
      {"kavren_waf_url_decoded_total", {}},
      {"kavren_waf_body_parsing_errors", {}},
      {"kavren_waf_multipart_parsing_errors", {}},
      {"kavren_waf_body_truncated_total", {}},
      {"kavren_waf_per_vhost_rate_limited_total", {"vhost", "reason"}},
      {"kavren_waf_vhost_anomaly_score", {"vhost"}},
      {"kavren_waf_vhost_anomaly_throttled_total", {"vhost"}},
      {"kavren_l4_connection_rate_limited_total", {"reason"}},
      {"kavren_l4_concurrent_connections", {}},
      {"kavren_waf_audit_events_total", {"action"}},
      {"kavren_waf_audit_buffer_size", {}},
      {"kavren_waf_rate_limited_requests", {"limit_type", "client_ip_range"}},
      {"kavren_waf_rate_limit_violations_total", {}},
      {"kavren_waf_active_rate_limits", {}},
      {"kavren_waf_backend_requests_total", {"backend_id"}},
      {"kavren_waf_backend_responses_total", {"backend_id", "status_code"}},
      {"kavren_waf_backend_latency_seconds", {"backend_id"}},
      {"kavren_waf_backend_circuit_breaker_trips", {"backend_id"}},
      {"kavren_waf_backend_health_checks", {"backend_id", "status"}},
      {"kavren_waf_geoip_blocked_requests", {"country_code"}},
      {"kavren_waf_ip_reputation_blocked", {"reputation_score"}},
      {"kavren_waf_tor_exit_node_requests", {}},
      {"kavren_waf_proxy_detection_total", {}},
      {"kavren_waf_session_validation_failures", {}},
      {"kavren_waf_jwt_validation_failures", {}},
      {"kavren_waf_cookie_tampering_detected", {}},
      {"kavren_waf_auth_bypass_attempts", {}},
      {"kavren_waf_inspection_latency_seconds", {}},
      {"kavren_waf_memory_usage_bytes", {}},
      {"kavren_waf_cache_hits_total", {}},
      {"kavren_waf_cache_misses_total", {}},
      {"kavren_waf_active_connections", {}},
      {"kavren_waf_correlated_threats", {"threat_type", "severity"}},
      {"kavren_waf_attack_campaigns_detected", {}},
      {"kavren_waf_scanner_activity_detected", {}},
      {"kavren_waf_ddos_indicators", {}},
  };
  // The literal total catches a member dropped from both lists at once, which the comparison of
  // sizes can't see.
  ASSERT_EQ(got.size(), 51u);
  // Has to be fatal, because the loop indexes both lists up to the size of one; a shorter list of
  // read values would be accessed past its end.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The message gives the position, which counts from 0: member 1 is the blocked-requests
    // family.
    EXPECT_EQ(got[i].name, want[i].name) << "member " << i;
    EXPECT_EQ(got[i].labels, want[i].labels) << want[i].name;
  }
}

TEST(WAFMetrics, HelpTextsAndBounds) {
  const auto m = NewMetrics();
  // Help texts are matched in full, so even a change in the bracketed part fails the test.
  EXPECT_EQ(m->BodyTruncatedTotal->Help(), "Requests whose body exceeded BodyInspectionLimit (0.9.229.0 WAF-01)");
  EXPECT_EQ(m->AuditBufferSize->Help(), "Current in-memory audit log ring-buffer fill level (0.9.229.4)");
  EXPECT_EQ(m->VHostAnomalyScore->Help(), "Per-vhost anomaly score (gauge)");
  // Upper bounds in seconds, from 1 ms to 1 s. Exact comparison of doubles works here because
  // equal literals produce equal values; a bound computed by repeated multiplication could differ
  // in the last bit.
  const std::vector<double> latency{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1};
  EXPECT_EQ(m->InspectionLatencySeconds->Buckets(), latency);
  EXPECT_EQ(m->RuleLatencySeconds->Buckets(), latency);
  // Backend calls use a coarser scale, from 10 ms to 10 s. The parentheses around the vector are
  // needed, as the preprocessor would otherwise split the braces at their commas into extra macro
  // arguments.
  EXPECT_EQ(m->BackendLatencySeconds->Buckets(), (std::vector<double>{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10}));
  // Comparing addresses shows that two calls return the same object, so callers in different
  // places update the same metrics. The function shares its name with the test suite without a
  // clash, because the macro only pastes the suite name into a longer class name.
  EXPECT_EQ(&WAFMetrics(), &WAFMetrics());
}

}  // namespace
}  // namespace kavren::waf
