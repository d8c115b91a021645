// One abuse-pressure decision as the coordinator receives it: the WAF's pressure detector builds these for
// its challenge, throttle and block decisions, and the global rate limiter for its refusals. Its JSON is the
// body of a pressure report, keys in this order: "timestamp" (RFC 3339, UTC), "action", "status",
// "client_ip", "subnet", "path", "method", "user_agent" (omitted when empty), "score", "reason", "signals"
// (name to count, null when the reporter has none), "count" (omitted when 1).
//
// A plain value; copies are independent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/time.h"

namespace kavren::waf {

struct PressureEvent {
  base::Time Timestamp;  // when decided (UTC)
  std::string Action;    // "challenge", "throttle" or "block"
  int Status = 0;        // pressureActionStatus of the action
  std::string ClientIP;
  std::string Subnet;  // the client's subnet key; empty in reports of the global rate limiter
  std::string Path;    // normalised by the WAF (normalizePressurePath); as received by the rate limiter
  std::string Method;
  std::string UserAgent;
  int Score = 0;
  std::string Reason;
  // The counts that fed the score, sorted by name; nullopt when the reporter has none.
  std::optional<std::map<std::string, int64_t>> Signals;
  // The decisions of this client the report stands for: the block logger holds back the later decisions of
  // a client's report window and reports the last of them with their number (written as "count" when above 1).
  int64_t Count = 1;
};

}  // namespace kavren::waf
