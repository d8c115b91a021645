// The condition language of managed WAF rules: a definition is a list of conditions on fields of the request
// (path, query, a header, country, ASN...), joined by "and" or "or". This header holds the records, their JSON
// form, their validation, their evaluation over a requestContext and the shared cache of compiled patterns.
//
// Case: field, operator and logic names are read trimmed and in any case. Values compare ignoring ASCII case
// (letters outside ASCII compare as they are); "matches" is case-sensitive unless the pattern says otherwise.
//
// Threading: a definition is read-only once built; Matches may run on any number of request tasks at once.
// Prepare (done by ParseRuleDefinitionJSON) gives each "matches" condition its compiled pattern, so evaluation
// takes no lock; a condition that was never prepared, or whose Value changed since, asks the cache on each
// evaluation, which takes the cache's mutex for a lookup.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace kavren::base::json {
class Writer;
}

namespace kavren::waf {

struct requestContext;

enum class ConditionLogic { kAnd, kOr, kInvalid };
enum class ConditionField {
  kUnknown,
  kPath,
  kURI,
  kQuery,
  kMethod,
  kHeader,
  kUserAgent,
  kSourceIP,
  kCountry,
  kASN,
  kBody,
};
enum class ConditionOperator { kUnknown, kEq, kIn, kContains, kStartsWith, kEndsWith, kMatches };

// Trimmed and case-folded: "" and "and" give kAnd, "or" gives kOr, anything else kInvalid.
ConditionLogic normalizeLogic(std::string_view logic);
// "path", "uri", "query", "method", "header", "user_agent", "source_ip", "country", "asn", "body".
ConditionField normalizeConditionField(std::string_view field);
// "eq", "in", "contains", "starts_with", "ends_with", "matches".
ConditionOperator normalizeConditionOperator(std::string_view op);

// One test of a request value. JSON keys in this order: "id" (omitted when empty), "field", "operator",
// "value", "header_name" (omitted when empty), "negated" (omitted when false).
struct RuleCondition {
  std::string ID;  // free identifier, not used in evaluation
  std::string Field;
  std::string Operator;
  std::string Value;
  std::string HeaderName;  // for Field "header"
  bool Negated = false;

  // The condition's result on the request, inverted when Negated. An unknown (empty) country or ASN matches
  // no value before the inversion.
  bool matches(const requestContext& ctx) const;
  // The request value the field names, trimmed only for "header"; "" for an unknown field or a missing header.
  // A view into ctx (or into the request ctx views).
  std::string_view actualValue(const requestContext& ctx) const;
  // For a "matches" condition, fetches the compiled pattern of the trimmed Value from the cache once and keeps
  // it (or the fact that it does not compile). No effect on other operators.
  void Prepare();

  // Set by Prepare: the expression for the trimmed Value (one that did not compile is kept with its error).
  std::shared_ptr<const re2::RE2> prepared_;
};

// Conditions joined by Logic ("and" when empty). JSON keys: "logic", "conditions".
struct RuleDefinition {
  std::string Logic;
  std::vector<RuleCondition> Conditions;

  // False without conditions or with an invalid Logic. "and" stops at the first false condition, "or" at the
  // first true one.
  bool Matches(const requestContext& ctx) const;
  // Prepare of every condition.
  void Prepare();
};

// The first problem found, in this order: logic, no condition, then per condition (position from 0, each
// checked completely before the next) unknown field, unknown operator, blank value, blank header_name of a
// "header" condition. A "matches" value is not compiled here.
base::Status ValidateRuleDefinition(std::string_view logic, std::span<const RuleCondition> conditions);

// Decodes, validates and prepares a definition. Blank input gives no definition and no error; a decoding error
// or a validation error is returned (the JSON null decodes to the empty definition, which fails validation).
base::Result<std::optional<RuleDefinition>> ParseRuleDefinitionJSON(std::string_view raw);

// Writes the definition as one JSON object (an empty condition list as []).
void WriteRuleDefinitionJSON(base::json::Writer& w, const RuleDefinition& def);
std::string EncodeRuleDefinitionJSON(const RuleDefinition& def);

// The operator applied to the request value and the expected value, both trimmed first. An unknown operator
// gives false; "matches" compiles through the cache and is false for a pattern that does not compile.
bool matchConditionValue(std::string_view actual, std::string_view op, std::string_view expected);

// Compiles a WAF pattern (a managed rule's, a condition's or a built-in one) the one way all are compiled:
// RE2 syntax, UTF-8, no logging of errors. Never null; a pattern that does not compile has !ok() and its error.
std::shared_ptr<const re2::RE2> compilePattern(std::string_view pattern);

// Compiled patterns shared by every definition of the process, keyed by the trimmed text.
inline constexpr std::size_t regexCacheMaxEntries = 1000;

// The compiled expression of the trimmed pattern, or its compile error. A hit becomes the most recent entry; a
// new pattern is compiled outside the cache's lock and added as the most recent, the least recently used
// leaving beyond regexCacheMaxEntries. A pattern that does not compile is not kept: the next call compiles it
// again. Thread-safe.
base::Result<std::shared_ptr<const re2::RE2>> regexCacheGet(std::string_view pattern);

}  // namespace kavren::waf
