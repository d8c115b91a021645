// One WAF detection rule and the engine's answer for one request.
//
// A Rule is a plain value: copies share the compiled pattern (and the prepared patterns of a definition), which
// are immutable, so copies may be read from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "waf/condition.h"

namespace re2 {
class RE2;
}

namespace kavren::waf {

struct Rule {
  std::string ID;           // stable identifier ("kavren.sqli.union_select"); key of suppressions, metrics, reports
  std::string Name;         // short display name ("SQLi-UNION"); stands in for an empty ID
  std::string Category;     // attack family; "ssrf", "smuggling" and "auth" change how the rule is matched
  std::string Description;  // for operators
  int Severity = 0;         // higher is graver
  std::string Action;       // "block", "log", "challenge" or "skip"; anything else acts as "block"
  int Priority = 0;         // lower runs first; 0 or below counts as 1000
  // With at least one condition the rule matches by its conditions alone; Pattern and Fields are not used.
  std::optional<RuleDefinition> Definition;
  std::shared_ptr<const re2::RE2> Pattern;  // null: none (a rule with neither conditions nor pattern never matches)
  std::vector<std::string> Fields;          // "url", "query", "body", "headers", "method"; empty means all parts
};

struct MatchResult {
  bool Matched = false;
  waf::Rule Rule;  // the matched rule with its Action normalised; empty when Matched is false
  // The body capture ran out of time before the body's end or the inspection limit: the rules saw only part
  // of what the backend would get.
  bool BodyIncomplete = false;
};

}  // namespace kavren::waf
