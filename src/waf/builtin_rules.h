// The WAF's built-in rule table and the rule records reported without a pattern.
//
// Threading: initDefaultRules runs once per process (BaselineRules, engine.h) on a scratch engine; the
// records are built once and read-only.
#pragma once

#include <string_view>

#include "waf/rule.h"

namespace kavren::waf {

class Engine;

// Appends the built-in rules, in evaluation order, with Engine::addRule. A fixed pattern that fails to
// compile is a programming error and stops the process.
void initDefaultRules(Engine& engine);

// Whether the body test of rule passes over binary bodies (isBinaryBodyContentType): true for the NUL-byte
// rule, since gRPC frames and octet streams hold NUL bytes by nature. Its query and header tests still run.
// A property of the rule alone, so it can be decided once when a list is installed.
bool ruleSkipsBinaryBodies(const Rule& rule);
// "application/grpc" and its "+proto", "-web"... forms, or "application/octet-stream": the "Content-Type"
// field's media type, trimmed, parameters dropped, in any case.
bool isBinaryBodyContentType(std::string_view contentType);

// The rule of a cross-tenant access found by the BOLA detector (action "log", no pattern); the same record
// stands in the table so that block and audit records can name it.
const Rule& bolaSyntheticRule();

// The rule named by audit events of per-host IP allowlist refusals; never evaluated.
const Rule& mgmtVhostAllowlistRule();

// The answer of an evaluation that ran out of its scanning budget (scan_budget.h): block, since what was not
// inspected must not reach the backend. Category "anomaly", so the client is not banned for it.
const Rule& inspectionBudgetRule();

}  // namespace kavren::waf
