#include "waf/engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/strings.h"
#include "base/thread_memo.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/body.h"
#include "waf/builtin_rules.h"
#include "waf/decode.h"
#include "waf/json_doc.h"
#include "waf/names.h"
#include "waf/redact.h"
#include "waf/request_context.h"
#include "waf/vhost.h"

namespace kavren::waf {

namespace {

// The texts a pattern rule can be tested on. Each kind is produced (and decoded) once per request, the first
// time a rule asks for it. The patterns that test one kind share one RE2::Set, scanned once per text, which
// leaves each rule a lookup of its own index.
enum TextKind : uint8_t {
  kPath,               // the view's Path, also when empty
  kQuery,              // the view's Query, when not empty
  kParams,             // every query parameter name and value
  kHeadersGeneral,     // the header test with the general list
  kHeadersAuth,        // ... with the list of "auth" rules
  kHeadersSmuggling,   // ... with the list of "smuggling" rules
  kBody,               // the view's Body, when not empty
  kMethod,             // the view's Method
  kSSRF,               // the SSRF vectors
  kTextKindCount,
};
using KindSet = uint16_t;
constexpr KindSet bit(TextKind k) { return static_cast<KindSet>(1u << k); }

constexpr std::array<std::string_view, 11> kGeneralHeaders{
    "User-Agent", "Referer",   "X-Original-URL", "Host",      "Origin", "X-Forwarded-Host", "Content-Type",
    "Accept",     "X-Forwarded-For", "X-Real-IP", "Spring-Cloud-Function-Routing-Expression",
};
constexpr std::array<std::string_view, 7> kAuthHeaders{
    "Authorization", "Cookie", "X-Api-Key", "X-Auth-Token", "Proxy-Authorization", "Host", "X-Forwarded-Host",
};
constexpr std::array<std::string_view, 9> kSmugglingHeaders{
    "Transfer-Encoding", "TE", "Content-Length", "Content-Type", "Connection", "Upgrade", "Sec-WebSocket-Key",
    "Sec-WebSocket-Version", "HTTP2-Settings",
};

constexpr std::array<std::string_view, 4> kSSRFHeaders{"Referer", "X-Original-URL", "Host", "X-Forwarded-Host"};
constexpr int kSSRFJSONDepth = 5;

std::string normalizedCategory(std::string_view category) { return base::ToLowerASCII(base::TrimSpace(category)); }

TextKind headerKindFor(std::string_view category) {
  if (category == "smuggling") return kHeadersSmuggling;
  if (category == "auth") return kHeadersAuth;
  return kHeadersGeneral;
}

std::span<const std::string_view> headerList(TextKind k) {
  switch (k) {
    case kHeadersAuth:
      return kAuthHeaders;
    case kHeadersSmuggling:
      return kSmugglingHeaders;
    default:
      return kGeneralHeaders;
  }
}

// "application/json" or any "+json" type, parameters ignored.
bool isJSONContentType(std::string_view contentType) {
  std::string_view t = base::TrimSpace(contentType);
  t = base::TrimSpace(t.substr(0, t.find(';')));
  const std::string lower = base::ToLowerASCII(t);
  return lower == "application/json" || lower.ends_with("+json");
}

// Calls visit(member) for each scalar member of an object down to maxDepth levels below the root, in
// document order. Iterative, so a deep document costs no native stack.
template <typename Visit>
void walkJSON(const JSONDocument& doc, int maxDepth, Visit&& visit) {
  if (maxDepth < 0) return;
  struct Cursor {
    uint32_t next;
    int depth;
    bool inObject;
  };
  auto isContainer = [](const JSONNode& n) {
    return n.kind == JSONNode::Kind::kObject || n.kind == JSONNode::Kind::kArray;
  };
  const JSONNode& root = doc.Node(JSONDocument::kRoot);
  if (!isContainer(root)) return;
  std::vector<Cursor> stack{{root.firstChild, 0, root.kind == JSONNode::Kind::kObject}};
  while (!stack.empty()) {
    Cursor& top = stack.back();
    if (top.next == kNoJSONNode) {
      stack.pop_back();
      continue;
    }
    const JSONNode& member = doc.Node(top.next);
    top.next = member.nextSibling;
    const int depth = top.depth;
    if (top.inObject && (member.kind == JSONNode::Kind::kString || member.kind == JSONNode::Kind::kNumber ||
                         member.kind == JSONNode::Kind::kBool)) {
      visit(member);
    }
    if (isContainer(member) && depth < maxDepth) {
      stack.push_back({member.firstChild, depth + 1, member.kind == JSONNode::Kind::kObject});
    }
  }
}

// Whether a member's name is an SSRF parameter name; a document read with classifyBodyJSONKey has the
// answer in each member already.
bool isSSRFMember(const JSONDocument& doc, const JSONNode& member) {
  if (doc.Classifier() == &classifyBodyJSONKey) return (member.keyClass & kBodyKeySSRFName) != 0;
  return isSSRFParamName(decodeJSONUnicodeEscapes(member.key));
}

// What a pattern rule is tested on, worked out once when a list is installed.
struct RulePlan {
  enum class Test : uint8_t { kNever, kDefinition, kPattern };
  Test test = Test::kNever;
  KindSet texts = 0;
  bool log = false;
  bool skipsBinaryBodies = false;  // the body test is left out for gRPC and octet-stream bodies
  std::string action;  // normalised
};

RulePlan planFor(const Rule& rule) {
  RulePlan plan;
  plan.action = normalizeRuntimeAction(rule.Action);
  plan.log = plan.action == "log";
  if (rule.Definition && !rule.Definition->Conditions.empty()) {
    plan.test = RulePlan::Test::kDefinition;
    return plan;
  }
  if (!rule.Pattern) return plan;
  plan.test = RulePlan::Test::kPattern;
  plan.skipsBinaryBodies = ruleSkipsBinaryBodies(rule);
  const std::string category = normalizedCategory(rule.Category);
  const TextKind headers = headerKindFor(category);
  if (category == "ssrf") {
    plan.texts = bit(kSSRF);  // whatever Fields say
  } else if (!rule.Fields.empty()) {
    for (const std::string& field : rule.Fields) {
      if (field == "url") plan.texts |= bit(kPath);
      else if (field == "body") plan.texts |= bit(kBody);
      else if (field == "query") plan.texts |= bit(kQuery) | bit(kParams);
      else if (field == "method") plan.texts |= bit(kMethod);
      else if (field == "headers") plan.texts |= bit(headers);
    }
  } else {
    plan.texts = bit(kPath) | bit(kQuery) | bit(kParams) | bit(headers) | bit(kBody);
  }
  return plan;
}

// The patterns of every rule that tests one kind of text, in one RE2::Set: a text is scanned once for all of
// them instead of once per rule. ruleOf maps the set's indexes back to rule positions.
struct PatternSet {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<uint32_t> ruleOf;
};

// Only patterns whose matching options equal the set's can share it (the set has one set of options).
bool setCompatible(const re2::RE2& pattern, const re2::RE2::Options& o) {
  const re2::RE2::Options& p = pattern.options();
  return pattern.ok() && p.encoding() == o.encoding() && p.posix_syntax() == o.posix_syntax() &&
         p.literal() == o.literal() && p.never_nl() == o.never_nl() && p.dot_nl() == o.dot_nl() &&
         p.case_sensitive() == o.case_sensitive() && p.perl_classes() == o.perl_classes() &&
         p.word_boundary() == o.word_boundary() && p.one_line() == o.one_line();
}

// The DFA of a set of a hundred patterns needs more room than one pattern's; past this a scan reports it ran
// out of memory and that text's rules are matched one by one instead.
constexpr int64_t kPatternSetMaxMem = 64 << 20;

// Per kind of text: the rules whose set said they match one of its texts. Worked out for a kind the first
// time a rule asks for it, like the texts themselves.
class SetHits {
 public:
  explicit SetHits(std::size_t rules) : rules_(rules) {}

  // null when the scan could not finish (the set's DFA ran out of memory): match the rules one by one.
  const std::vector<uint8_t>* For(TextKind k, const PatternSet& ps, const std::vector<std::string_view>& texts) {
    Slot& slot = slots_[k];
    if (slot.state == State::kNotYet) {
      slot.hits.assign(rules_, 0);
      slot.state = State::kDone;
      for (std::string_view text : texts) {
        // Most texts match nothing: asked without a list, the set stops at its first match and allocates
        // nothing; only a text that matches is scanned again for which patterns it matches.
        re2::RE2::Set::ErrorInfo info{};
        if (!ps.set->Match(text, nullptr, &info)) {
          if (info.kind != re2::RE2::Set::kNoError) {
            slot.state = State::kFailed;
            break;
          }
          continue;
        }
        matched_.clear();
        if (!ps.set->Match(text, &matched_, &info)) {
          if (info.kind != re2::RE2::Set::kNoError) {
            slot.state = State::kFailed;
            break;
          }
          continue;
        }
        for (int idx : matched_) slot.hits[ps.ruleOf[static_cast<std::size_t>(idx)]] = 1;
      }
    }
    return slot.state == State::kDone ? &slot.hits : nullptr;
  }

 private:
  enum class State : uint8_t { kNotYet, kDone, kFailed };
  struct Slot {
    State state = State::kNotYet;
    std::vector<uint8_t> hits;  // bytes: a bit vector costs more to fill and read than its size saves
  };
  std::size_t rules_;
  std::vector<int> matched_;
  std::array<Slot, kTextKindCount> slots_;
};

// The texts of one request, produced on demand and kept as their searched forms (decoded once each).
// Belongs to one evaluation; views stay valid while it lives.
class RequestTexts {
 public:
  // json: ctx.Body's first JSON value when the caller read it already (null: read it here when needed).
  RequestTexts(const net::http::Request& request, const requestContext& ctx, const JSONDocument* json)
      : request_(request), ctx_(ctx), json_(json) {}
  RequestTexts(const RequestTexts&) = delete;
  RequestTexts& operator=(const RequestTexts&) = delete;

  bool Matches(const re2::RE2& pattern, TextKind k) {
    for (std::string_view text : Texts(k)) {
      if (RE2::PartialMatch(text, pattern)) return true;
    }
    return false;
  }

  // Framed binary bodies (gRPC, octet streams) hold NUL bytes by design.
  bool BinaryBody() {
    if (!binaryBody_) binaryBody_ = isBinaryBodyContentType(request_.header.First("Content-Type"));
    return *binaryBody_;
  }

  const std::vector<std::string_view>& Texts(TextKind k) {
    std::optional<std::vector<std::string_view>>& slot = texts_[k];
    if (!slot) {
      slot.emplace();
      produce(k, *slot);
    }
    return *slot;
  }

 private:
  void add(std::vector<std::string_view>& out, std::string_view raw) { out.push_back(decoded_.Get(raw)); }
  // For texts made here, in a buffer the next one reuses: the memo keeps the searched form.
  void addStable(std::vector<std::string_view>& out, std::string_view text) {
    out.push_back(decoded_.GetStable(text));
  }

  // Parsed from the raw query; pairs with ";" or a malformed escape are left out, the rest kept.
  const net::http::URLValues& params() {
    if (!params_) params_ = net::http::ParseQuery(request_.url.rawQuery);
    return *params_;
  }

  void produce(TextKind k, std::vector<std::string_view>& out) {
    switch (k) {
      case kPath:
        add(out, ctx_.Path);
        break;
      case kQuery:
        if (!ctx_.Query.empty()) add(out, ctx_.Query);
        break;
      case kParams:
        for (const auto& [name, value] : params().pairs) {
          add(out, name);
          add(out, value);
        }
        break;
      case kHeadersGeneral:
      case kHeadersAuth:
      case kHeadersSmuggling:
        produceHeaders(headerList(k), out);
        break;
      case kBody:
        if (!ctx_.Body.empty()) add(out, ctx_.Body);
        break;
      case kMethod:
        add(out, ctx_.Method);
        break;
      case kSSRF:
        produceSSRF(out);
        break;
      case kTextKindCount:
        break;
    }
  }

  // Each non-empty value as "Name: value" (the name as the list spells it); a field with several values also
  // as "Name: v1, v2, ..." so that a pattern spanning the values sees them together.
  void produceHeaders(std::span<const std::string_view> names, std::vector<std::string_view>& out) {
    for (std::string_view name : names) {
      const net::http::HeaderValues* values = request_.header.Values(name);
      if (values == nullptr) continue;
      for (const std::string& v : *values) {
        if (v.empty()) continue;
        scratch_.assign(name).append(": ").append(v);
        addStable(out, scratch_);
      }
      if (values->size() < 2) continue;
      scratch_.assign(name).append(": ").append(values->front());
      for (std::size_t i = 1; i < values->size(); ++i) scratch_.append(", ").append((*values)[i]);
      addStable(out, scratch_);
    }
  }

  void produceSSRF(std::vector<std::string_view>& out) {
    for (const auto& [name, value] : params().pairs) {
      if (isSSRFParamName(name)) add(out, value);
    }
    for (std::string_view name : kSSRFHeaders) {
      const std::string_view v = request_.header.First(name);
      if (!v.empty()) add(out, v);
    }
    if (ctx_.Body.empty() || !isJSONContentType(request_.header.First("Content-Type"))) return;
    if (json_ != nullptr) {
      // The caller's document outlives the evaluation: its texts are added as they are.
      walkJSON(*json_, kSSRFJSONDepth, [&](const JSONNode& m) {
        if (isSSRFMember(*json_, m)) add(out, m.text);
      });
      return;
    }
    std::size_t consumed = 0;
    if (auto doc = JSONDocument::ReadFirst(ctx_.Body, consumed, &classifyBodyJSONKey)) {
      walkJSON(*doc, kSSRFJSONDepth, [&](const JSONNode& m) {
        if (isSSRFMember(*doc, m)) addStable(out, m.text);
      });
    }
  }

  const net::http::Request& request_;
  const requestContext& ctx_;
  const JSONDocument* json_;
  DecodedTexts decoded_;
  std::optional<net::http::URLValues> params_;
  std::optional<bool> binaryBody_;
  std::string scratch_;  // "Name: value" texts, built one at a time
  std::array<std::optional<std::vector<std::string_view>>, kTextKindCount> texts_;
};

std::atomic<uint64_t> nextEngineID{1};

// What a thread last read of an engine's list; see Engine::current.
struct SnapshotRef {
  std::shared_ptr<const RuleSnapshot> snapshot;
  void clear() { snapshot.reset(); }
};
thread_local base::ThreadMemo<SnapshotRef> tlsSnapshot;

}  // namespace

// An installed list and what each rule is tested on; immutable once made.
struct RuleSnapshot {
  std::vector<Rule> rules;
  std::vector<RulePlan> plans;
  std::array<PatternSet, kTextKindCount> sets;  // a kind without a set has a null .set
  std::vector<KindSet> inSet;  // per rule: the kinds whose set holds its pattern

  // withSets false: every rule is matched on its own (a list still being assembled rule by rule, where
  // compiling the sets for each step would cost a hundred set compilations).
  RuleSnapshot(std::vector<Rule> list, bool withSets) : rules(std::move(list)) {
    plans.reserve(rules.size());
    for (const Rule& r : rules) plans.push_back(planFor(r));
    inSet.assign(rules.size(), 0);
    if (withSets) buildSets();
  }

 private:
  void buildSets() {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kPatternSetMaxMem);
    for (uint8_t k = 0; k < kTextKindCount; ++k) {
      const TextKind kind = static_cast<TextKind>(k);
      PatternSet ps;
      ps.set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (plans[i].test != RulePlan::Test::kPattern || (plans[i].texts & bit(kind)) == 0) continue;
        if (!setCompatible(*rules[i].Pattern, options)) continue;
        if (ps.set->Add(rules[i].Pattern->pattern(), nullptr) < 0) continue;
        ps.ruleOf.push_back(static_cast<uint32_t>(i));
      }
      // One pattern gains nothing from a set; a set that does not compile leaves its rules to themselves.
      if (ps.ruleOf.size() < 2 || !ps.set->Compile()) continue;
      for (uint32_t i : ps.ruleOf) inSet[i] |= bit(kind);
      sets[k] = std::move(ps);
    }
  }
};

std::string normalizeRuntimeAction(std::string_view action) {
  std::string a = base::ToLowerASCII(base::TrimSpace(action));
  if (a == "log" || a == "skip" || a == "challenge") return a;
  return "block";
}

int normalizedPriority(int priority) { return priority > 0 ? priority : 1000; }

std::vector<std::pair<std::string, std::string>> extractJSONFieldsRecursive(std::string_view body, int maxDepth) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (base::TrimSpace(body).empty()) return fields;
  std::size_t consumed = 0;
  auto doc = JSONDocument::ReadFirst(body, consumed);
  if (!doc) return fields;
  walkJSON(*doc, maxDepth,
           [&](const JSONNode& m) { fields.emplace_back(decodeJSONUnicodeEscapes(m.key), m.text); });
  return fields;
}

Engine::Engine(EngineOptions options)
    : id_(nextEngineID.fetch_add(1, std::memory_order_relaxed)),
      bola_(std::move(options.bola)),
      metrics_(options.metrics != nullptr ? options.metrics : &WAFMetrics()),
      rules_(std::make_shared<const RuleSnapshot>(std::vector<Rule>{}, false)) {}

Engine::~Engine() = default;

uint64_t Engine::install(std::vector<Rule> rules) {
  auto snapshot = std::make_shared<const RuleSnapshot>(std::move(rules), true);
  std::lock_guard lock(mu_);
  rules_ = std::move(snapshot);
  // After the store: a reader that sees the new generation loads this list or a later one.
  return generation_.fetch_add(1, std::memory_order_release) + 1;
}

uint64_t Engine::UpdateRules(std::vector<Rule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    return normalizedPriority(a.Priority) < normalizedPriority(b.Priority);
  });
  return install(std::move(rules));
}

void Engine::addRule(Rule rule) {
  std::lock_guard lock(mu_);
  std::vector<Rule> rules = rules_->rules;
  rules.push_back(std::move(rule));
  rules_ = std::make_shared<const RuleSnapshot>(std::move(rules), false);
  generation_.fetch_add(1, std::memory_order_release);
}

const RuleSnapshot& Engine::current() const {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  SnapshotRef& ref = tlsSnapshot.For(id_, generation);
  if (!ref.snapshot) {
    std::lock_guard lock(mu_);
    ref.snapshot = rules_;
  }
  return *ref.snapshot;
}

std::size_t Engine::GetRuleCount() const { return current().rules.size(); }

std::vector<Rule> Engine::Rules() const { return current().rules; }

boost::asio::awaitable<MatchResult> Engine::Inspect(net::http::Request& request, std::string_view clientIP) {
  const int64_t limit = BodyInspectionLimit();
  const base::Duration wait = kBodyCaptureWait;
  BodyCapture capture = co_await CaptureBodyForInspection(request, limit, wait);
  if (capture.truncated) metrics_->BodyTruncatedTotal->Inc();
  MatchResult result = evaluate(request, capture.inspection, capture.json ? &*capture.json : nullptr, clientIP);
  co_return result;
}

MatchResult Engine::Evaluate(const net::http::Request& request, std::string_view inspectionBody,
                             std::string_view clientIP) {
  return evaluate(request, inspectionBody, nullptr, clientIP);
}

MatchResult Engine::evaluate(const net::http::Request& request, std::string_view inspectionBody,
                             const JSONDocument* json, std::string_view clientIP) {
  // Used without a suspension point until the end, so this thread's memo cannot replace it meanwhile.
  const RuleSnapshot& snapshot = current();
  if (!snapshot.rules.empty()) metrics_->RulesEvaluatedTotal->Add(snapshot.rules.size());

  const requestContext ctx = buildRequestContext(request, inspectionBody, clientIP);
  RequestTexts texts(request, ctx, json);
  SetHits setHits(snapshot.rules.size());
  std::optional<std::size_t> firstLog;
  for (std::size_t i = 0; i < snapshot.rules.size(); ++i) {
    const Rule& rule = snapshot.rules[i];
    const RulePlan& plan = snapshot.plans[i];
    bool hit = false;
    switch (plan.test) {
      case RulePlan::Test::kNever:
        break;
      case RulePlan::Test::kDefinition:
        hit = rule.Definition->Matches(ctx);
        break;
      case RulePlan::Test::kPattern:
      {
        KindSet kinds = plan.texts;
        if (plan.skipsBinaryBodies && texts.BinaryBody()) kinds &= static_cast<KindSet>(~bit(kBody));
        // Only the kinds the rule reads: a hundred rules times every kind was most of this loop's cost.
        for (unsigned rest = kinds; rest != 0 && !hit; rest &= rest - 1) {
          const auto k = static_cast<uint8_t>(std::countr_zero(rest));
          const TextKind kind = static_cast<TextKind>(k);
          if ((snapshot.inSet[i] & bit(kind)) != 0) {
            if (const std::vector<uint8_t>* h = setHits.For(kind, snapshot.sets[k], texts.Texts(kind))) {
              hit = (*h)[i] != 0;
              continue;
            }
          }
          hit = texts.Matches(*rule.Pattern, kind);
        }
      }
        break;
    }
    if (!hit) continue;
    if (plan.log) {
      if (!firstLog) firstLog = i;
      continue;
    }
    MatchResult result{true, rule};
    result.Rule.Action = plan.action;
    return result;
  }
  if (firstLog) {
    MatchResult result{true, snapshot.rules[*firstLog]};
    result.Rule.Action = snapshot.plans[*firstLog].action;
    return result;
  }
  if (bola_) return inspectBOLA(request);
  return {};
}

MatchResult Engine::inspectBOLA(const net::http::Request& request) const {
  const std::string tenant = extractTenantFromJWT(request.header.First("Authorization"));
  // The token is not verified, so its claims and the host are whatever the client sends: texts longer than
  // any real tenant id or DNS name are not remembered, which bounds an entry (the cache bounds the count).
  if (tenant.empty() || tenant.size() > kMaxBOLATenantBytes) return {};
  const std::string host = DefaultHostKey(request.host);
  if (host.size() > kMaxBOLAHostBytes) return {};
  const std::optional<BOLAObject> object = extractObjectIDFromURL(request.url.path);
  if (!object) return {};
  // One object is one id of one collection of one service: the bare id would make /users/1 of two hosts,
  // or /users/1 and /orders/1 of one host, the same object. Collection and id hold neither "/" nor "@".
  std::string key;
  key.reserve(object->collection.size() + object->id.size() + host.size() + 2);
  key.append(object->collection).append("/").append(object->id).append("@").append(host);
  const BOLACheck check = bola_->CheckAndRecord(key, tenant);
  if (!check.crossTenant) return {};
  MatchResult result{true, bolaSyntheticRule()};
  result.Rule.Action = normalizeRuntimeAction(result.Rule.Action);
  return result;
}

Engine& GetEngine() {
  // Never destroyed: request threads may still evaluate while the process exits.
  static Engine* const engine = NewEngine().release();
  return *engine;
}

std::unique_ptr<Engine> NewEngine() {
  EngineOptions options;
  if (bolaEnabledFromEnv()) options.bola = NewBOLACache(bolaMaxSizeFromEnv(), bolaTTLFromEnv());
  auto engine = std::make_unique<Engine>(std::move(options));
  engine->install(BaselineRules());
  return engine;
}

namespace {

const std::vector<Rule>& baselineRuleSet() {
  static const std::vector<Rule> rules = [] {
    Engine scratch;
    initDefaultRules(scratch);
    return scratch.Rules();
  }();
  return rules;
}

}  // namespace

std::vector<Rule> BaselineRules() { return baselineRuleSet(); }

std::vector<Rule> BuildManagedRuleSet(std::span<const Rule> overlay) {
  std::vector<Rule> rules = BaselineRules();
  rules.insert(rules.end(), overlay.begin(), overlay.end());
  return rules;
}

}  // namespace kavren::waf
