// The WAF's built-in rule table and the two rule records reported without a pattern.
//
// Threading: initDefaultRules runs once per process (BaselineRules, engine.h) on a scratch engine; the two
// records are built once and read-only.
#pragma once

#include "waf/rule.h"

namespace kavren::waf {

class Engine;

// Appends the built-in rules, in evaluation order, with Engine::addRule. A fixed pattern that fails to
// compile is a programming error and stops the process.
void initDefaultRules(Engine& engine);

// The rule of a cross-tenant access found by the BOLA detector (action "log", no pattern); the same record
// stands in the table so that block and audit records can name it.
const Rule& bolaSyntheticRule();

// The rule named by audit events of per-host IP allowlist refusals; never evaluated.
const Rule& mgmtVhostAllowlistRule();

}  // namespace kavren::waf
