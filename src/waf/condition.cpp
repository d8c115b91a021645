/*
 * Turns the JSON form of a rule into a list of conditions and evaluates it against a request.
 * Parsing runs in a fixed order: decode, validate, then Prepare, which fetches the compiled
 * expression of each "matches" condition from one process-wide cache. Evaluation goes from
 * RuleDefinition::Matches to each condition's matches, which picks the request value, trims both
 * sides and hands them to compareValues or searchPattern. Names are kept as text and normalized at
 * each use, so validation and evaluation read them through the same functions. The cache is the
 * only shared mutable state here and has its own mutex.
 */
#include "waf/condition.h"

#include <array>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "net/http/http.h"
#include "waf/request_context.h"

namespace kavren::waf {

namespace {

using base::EqualFoldASCII;
using base::TrimSpace;

// Names stand in lower case but are compared by case folding. A new field needs an entry here,
// with the array size raised, and a case in RuleCondition::actualValue; without the entry its name
// normalizes to kUnknown and validation refuses it.
constexpr std::array<std::pair<std::string_view, ConditionField>, 10> kFields{{
    {"path", ConditionField::kPath},
    {"uri", ConditionField::kURI},
    {"query", ConditionField::kQuery},
    {"method", ConditionField::kMethod},
    {"header", ConditionField::kHeader},
    {"user_agent", ConditionField::kUserAgent},
    {"source_ip", ConditionField::kSourceIP},
    {"country", ConditionField::kCountry},
    {"asn", ConditionField::kASN},
    {"body", ConditionField::kBody},
}};

constexpr std::array<std::pair<std::string_view, ConditionOperator>, 6> kOperators{{
    {"eq", ConditionOperator::kEq},
    {"in", ConditionOperator::kIn},
    {"contains", ConditionOperator::kContains},
    {"starts_with", ConditionOperator::kStartsWith},
    {"ends_with", ConditionOperator::kEndsWith},
    {"matches", ConditionOperator::kMatches},
}};

// Least-recently-used table of compiled patterns. The lock covers only the table: compiling happens outside
// it, so one slow pattern does not hold up every worker that looks up another.
class RegexCache {
 public:
  // Never null; an expression that failed to compile is returned (with its error) but not kept.
  std::shared_ptr<const re2::RE2> Get(std::string_view key) {
    {
      std::lock_guard lock(mu_);
      if (auto hit = lookup(key)) return hit;
    }
    std::shared_ptr<const re2::RE2> compiled = compilePattern(key);
    // Left out of the table, so failing patterns cannot push working ones out.
    if (!compiled->ok()) return compiled;
    std::lock_guard lock(mu_);
    // Another task may have compiled the same text meanwhile: keep one entry, the first.
    if (auto hit = lookup(key)) return hit;
    lru_.push_front(Entry{std::string(key), compiled});
    // The key has to view the string inside the list node, not the caller's text, which may be
    // gone after this call. That is why the node is pushed first.
    index_.emplace(lru_.front().pattern, lru_.begin());
    while (lru_.size() > regexCacheMaxEntries) {
      // The index entry goes before the node, because its key views the pattern that pop_back
      // destroys.
      index_.erase(lru_.back().pattern);
      lru_.pop_back();
    }
    return compiled;
  }

 private:
  struct Entry {
    std::string pattern;
    // Shared ownership: an expression evicted while a caller or a condition's prepared_ still
    // holds it lives on until the last holder drops it.
    std::shared_ptr<const re2::RE2> re;
  };

  // Under mu_: the entry's expression, moved to the most recent end; null on a miss.
  std::shared_ptr<const re2::RE2> lookup(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // splice relinks the node without copying or moving it, so the iterator and the key view held
    // in index_ stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->re;
  }

  std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  // Keys view the patterns of lru_'s elements, which do not move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// Built on first use; the language makes that initialization thread-safe, so no start-up order is
// needed.
RegexCache& processRegexCache() {
  static RegexCache cache;
  return cache;
}

// RE2 in UTF-8 mode never matches across an invalid byte: search the U+FFFD form of such a text.
bool searchPattern(const re2::RE2& re, std::string_view text) {
  if (!re.ok()) return false;
  if (!base::IsValidUTF8(text)) return RE2::PartialMatch(base::SanitizeUTF8(text), re);
  // PartialMatch is unanchored: a pattern may match anywhere in the text unless it carries its own
  // ^ or $.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  // The length test comes first so that equal-length pieces are compared; an empty prefix matches
  // every text.
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

bool inListFold(std::string_view actual, std::string_view list) {
  for (;;) {
    const size_t comma = list.find(',');
    // For actual "us" and list "de, US", the first item "de" differs, dropping 3 characters leaves
    // " US", and its trimmed form matches. When no comma is left, substr with npos takes the whole
    // rest, so the last item is tested before the loop ends.
    if (EqualFoldASCII(TrimSpace(list.substr(0, comma)), actual)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool isGeoField(ConditionField f) { return f == ConditionField::kCountry || f == ConditionField::kASN; }

// Every operator but "matches", on texts already trimmed.
bool compareValues(std::string_view actual, ConditionOperator op, std::string_view expected) {
  switch (op) {
    case ConditionOperator::kEq: return EqualFoldASCII(actual, expected);
    case ConditionOperator::kIn: return inListFold(actual, expected);
    case ConditionOperator::kContains: return base::ContainsFoldASCII(actual, expected);
    case ConditionOperator::kStartsWith: return startsWithFold(actual, expected);
    case ConditionOperator::kEndsWith: return endsWithFold(actual, expected);
    // Callers handle "matches" before coming here, since it needs a compiled expression rather
    // than a text comparison.
    case ConditionOperator::kMatches:
    case ConditionOperator::kUnknown: break;
  }
  return false;
}

base::Result<RuleCondition> decodeCondition(const base::json::Value& v) {
  RuleCondition c;
  base::json::ObjectReader r(v);
  r.Str("id", c.ID)
      .Str("field", c.Field)
      .Str("operator", c.Operator)
      .Str("value", c.Value)
      .Str("header_name", c.HeaderName)
      .Bool("negated", c.Negated);
  // The chained reads hand back the reader and not a status, so this is the one place where a
  // decoding error is checked.
  if (auto done = r.Done(); !done) return base::Fail(done.error());
  return c;
}

base::Result<RuleDefinition> decodeDefinition(const base::json::Value& v) {
  RuleDefinition def;
  base::json::ObjectReader r(v);
  // Conditions keep their order in the document, which is both the order of evaluation and the
  // position named in validation messages.
  r.Str("logic", def.Logic).Array("conditions", [&def](const base::json::Value& e) -> base::Status {
    auto c = decodeCondition(e);
    if (!c) return base::Fail(c.error());
    def.Conditions.push_back(std::move(*c));
    return base::Ok();
  });
  if (auto done = r.Done(); !done) return base::Fail(done.error());
  return def;
}

}  // namespace

// Compiled quietly (standard output carries JSON lines only) and with more room than RE2's default so that
// long alternations still compile.
constexpr int64_t kPatternMaxMem = 64 << 20;

std::shared_ptr<const re2::RE2> compilePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // 64 << 20 is 64 MiB for each expression, against RE2's default of 8 MiB.
  options.set_max_mem(kPatternMaxMem);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

ConditionLogic normalizeLogic(std::string_view logic) {
  const std::string_view v = TrimSpace(logic);
  if (v.empty() || EqualFoldASCII(v, "and")) return ConditionLogic::kAnd;
  if (EqualFoldASCII(v, "or")) return ConditionLogic::kOr;
  return ConditionLogic::kInvalid;
}

ConditionField normalizeConditionField(std::string_view field) {
  const std::string_view v = TrimSpace(field);
  for (const auto& [name, f] : kFields)
    if (EqualFoldASCII(v, name)) return f;
  return ConditionField::kUnknown;
}

ConditionOperator normalizeConditionOperator(std::string_view op) {
  const std::string_view v = TrimSpace(op);
  for (const auto& [name, o] : kOperators)
    if (EqualFoldASCII(v, name)) return o;
  return ConditionOperator::kUnknown;
}

base::Result<std::shared_ptr<const re2::RE2>> regexCacheGet(std::string_view pattern) {
  std::shared_ptr<const re2::RE2> re = processRegexCache().Get(TrimSpace(pattern));
  if (!re->ok()) return base::Fail(re->error());
  return re;
}

bool matchConditionValue(std::string_view actual, std::string_view op, std::string_view expected) {
  const ConditionOperator o = normalizeConditionOperator(op);
  const std::string_view a = TrimSpace(actual);
  const std::string_view e = TrimSpace(expected);
  // The temporary shared_ptr lives until the end of the full expression, so the pattern survives
  // the search even if another task evicts it meanwhile.
  if (o == ConditionOperator::kMatches) return searchPattern(*processRegexCache().Get(e), a);
  return compareValues(a, o, e);
}

std::string_view RuleCondition::actualValue(const requestContext& ctx) const {
  switch (normalizeConditionField(Field)) {
    case ConditionField::kPath: return ctx.Path;
    case ConditionField::kURI: return ctx.URI;
    case ConditionField::kQuery: return ctx.Query;
    case ConditionField::kMethod: return ctx.Method;
    case ConditionField::kHeader: {
      const std::string_view name = TrimSpace(HeaderName);
      if (ctx.Headers == nullptr || name.empty()) return {};
      // Null and an empty list both count as a missing header; the check below also keeps front()
      // from being called on an empty list.
      const net::http::HeaderValues* values = ctx.Headers->Values(name);
      if (values == nullptr || values->empty()) return {};
      return TrimSpace(values->front());
    }
    case ConditionField::kUserAgent: return ctx.UserAgent;
    case ConditionField::kSourceIP: return ctx.SourceIP;
    case ConditionField::kCountry: return ctx.Country;
    case ConditionField::kASN: return ctx.ASN;
    case ConditionField::kBody: return ctx.Body;
    case ConditionField::kUnknown: break;
  }
  return {};
}

void RuleCondition::Prepare() {
  if (normalizeConditionOperator(Operator) != ConditionOperator::kMatches) {
    // Drops an expression left over from a time when the operator was "matches".
    prepared_.reset();
    return;
  }
  // The text is trimmed exactly as in matches, which compares it with the expression's pattern; a
  // difference would send each evaluation back to the cache.
  prepared_ = processRegexCache().Get(TrimSpace(Value));
}

bool RuleCondition::matches(const requestContext& ctx) const {
  const ConditionOperator op = normalizeConditionOperator(Operator);
  const std::string_view actual = TrimSpace(actualValue(ctx));
  const std::string_view expected = TrimSpace(Value);
  // Stays false for an unknown country or ASN. With Negated and "in" over "DE,AT", such a request
  // therefore gives true, just as one from "FR" does.
  bool result = false;
  if (actual.empty() && isGeoField(normalizeConditionField(Field))) {
    // A country or ASN nobody could tell equals no value, not even an empty item of an "in" list or a
    // pattern that matches "", so a negated list of allowed countries refuses it.
  } else if (op == ConditionOperator::kMatches) {
    // The kept expression serves while it still belongs to Value; otherwise ask the cache.
    if (prepared_ != nullptr && prepared_->pattern() == expected) {
      // A pattern kept with its error comes here too: searchPattern returns false at once, and
      // nothing is compiled again for each request.
      result = searchPattern(*prepared_, actual);
    } else {
      result = searchPattern(*processRegexCache().Get(expected), actual);
    }
  } else {
    result = compareValues(actual, op, expected);
  }
  return Negated ? !result : result;
}

bool RuleDefinition::Matches(const requestContext& ctx) const {
  // Without this check an "and" over no conditions would run through its loop and match every
  // request.
  if (Conditions.empty()) return false;
  switch (normalizeLogic(Logic)) {
    case ConditionLogic::kAnd:
      for (const RuleCondition& c : Conditions)
        if (!c.matches(ctx)) return false;
      return true;
    case ConditionLogic::kOr:
      for (const RuleCondition& c : Conditions)
        if (c.matches(ctx)) return true;
      return false;
    case ConditionLogic::kInvalid: break;
  }
  return false;
}

// Writes prepared_ without a lock, so it has to finish before the definition is shared with
// request tasks.
void RuleDefinition::Prepare() {
  for (RuleCondition& c : Conditions) c.Prepare();
}

// Uses the normalizing functions that evaluation uses, so a definition that passes does not reach
// the kInvalid or kUnknown branches there unless its texts are changed later.
base::Status ValidateRuleDefinition(std::string_view logic, std::span<const RuleCondition> conditions) {
  if (normalizeLogic(logic) == ConditionLogic::kInvalid)
    return base::Fail("definition logic must be 'and' or 'or'");
  if (conditions.empty()) return base::Fail("definition must contain at least one condition");
  for (size_t i = 0; i < conditions.size(); ++i) {
    const RuleCondition& c = conditions[i];
    const ConditionField field = normalizeConditionField(c.Field);
    if (field == ConditionField::kUnknown) return base::Fail(fmt::format("condition {} has unknown field", i));
    if (normalizeConditionOperator(c.Operator) == ConditionOperator::kUnknown)
      return base::Fail(fmt::format("condition {} has unknown operator", i));
    // An empty expected text would make "starts_with" and "ends_with" hold for practically any
    // request value.
    if (TrimSpace(c.Value).empty()) return base::Fail(fmt::format("condition {} must include a value", i));
    if (field == ConditionField::kHeader && TrimSpace(c.HeaderName).empty())
      return base::Fail(fmt::format("condition {} must include header_name for header field", i));
  }
  return base::Ok();
}

base::Result<std::optional<RuleDefinition>> ParseRuleDefinitionJSON(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::optional<RuleDefinition>();
  auto doc = base::json::Parse(raw);
  if (!doc) return base::Fail(doc.error());
  auto def = decodeDefinition(*doc);
  if (!def) return base::Fail(def.error());
  if (auto valid = ValidateRuleDefinition(def->Logic, def->Conditions); !valid) return base::Fail(valid.error());
  // Runs only on a validated definition and returns no status: a pattern that does not compile
  // still parses, and its condition gives false before any negation.
  def->Prepare();
  return std::optional<RuleDefinition>(std::move(*def));
}

// Writes the stored texts as they are, so a Logic of " OR " comes out unchanged rather than
// normalized. prepared_ is not written; parsing the output rebuilds it.
void WriteRuleDefinitionJSON(base::json::Writer& w, const RuleDefinition& def) {
  w.BeginObject().Key("logic").String(def.Logic).Key("conditions").BeginArray();
  for (const RuleCondition& c : def.Conditions) {
    w.BeginObject();
    if (!c.ID.empty()) w.Key("id").String(c.ID);
    w.Key("field").String(c.Field).Key("operator").String(c.Operator).Key("value").String(c.Value);
    if (!c.HeaderName.empty()) w.Key("header_name").String(c.HeaderName);
    if (c.Negated) w.Key("negated").Bool(true);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

std::string EncodeRuleDefinitionJSON(const RuleDefinition& def) {
  base::json::Writer w;
  WriteRuleDefinitionJSON(w, def);
  return w.Take();
}

}  // namespace kavren::waf
