#include "waf/engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <limits>
#include <mutex>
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
#include "waf/scan_budget.h"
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

// The header fields the rule texts read, spelled as the texts name them ("Name: value").
enum HeaderName : uint8_t {
  hUserAgent, hReferer, hXOriginalURL, hHost, hOrigin, hXForwardedHost, hContentType, hAccept, hXForwardedFor,
  hXRealIP, hSpringRouting, hAuthorization, hCookie, hXAPIKey, hXAuthToken, hProxyAuthorization,
  hTransferEncoding, hTE, hContentLength, hConnection, hUpgrade, hSecWebSocketKey, hSecWebSocketVersion,
  hHTTP2Settings, kHeaderNameCount,
};
constexpr std::array<std::string_view, kHeaderNameCount> kHeaderNames{
    "User-Agent", "Referer", "X-Original-URL", "Host", "Origin", "X-Forwarded-Host", "Content-Type", "Accept",
    "X-Forwarded-For", "X-Real-IP", "Spring-Cloud-Function-Routing-Expression", "Authorization", "Cookie",
    "X-Api-Key", "X-Auth-Token", "Proxy-Authorization", "Transfer-Encoding", "TE", "Content-Length",
    "Connection", "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "HTTP2-Settings",
};

constexpr std::array<HeaderName, 11> kGeneralHeaders{
    hUserAgent, hReferer,       hXOriginalURL, hHost,      hOrigin, hXForwardedHost, hContentType,
    hAccept,    hXForwardedFor, hXRealIP,      hSpringRouting,
};
constexpr std::array<HeaderName, 7> kAuthHeaders{
    hAuthorization, hCookie, hXAPIKey, hXAuthToken, hProxyAuthorization, hHost, hXForwardedHost,
};
constexpr std::array<HeaderName, 9> kSmugglingHeaders{
    hTransferEncoding, hTE, hContentLength, hContentType, hConnection, hUpgrade, hSecWebSocketKey,
    hSecWebSocketVersion, hHTTP2Settings,
};

constexpr std::array<HeaderName, 4> kSSRFHeaders{hReferer, hXOriginalURL, hHost, hXForwardedHost};

// Per name length, the listed names of that length (a bit each).
constexpr std::size_t kLongestHeaderName = [] {
  std::size_t n = 0;
  for (std::string_view name : kHeaderNames) n = std::max(n, name.size());
  return n;
}();
static_assert(kHeaderNameCount <= 32);
constexpr auto kHeaderNamesByLength = [] {
  std::array<uint32_t, kLongestHeaderName + 1> byLength{};
  for (std::size_t i = 0; i < kHeaderNameCount; ++i) byLength[kHeaderNames[i].size()] |= 1u << i;
  return byLength;
}();

// The listed fields of one request, found in one walk over its fields: a lookup per listed name and kind of
// text (two dozen hash or scan lookups) was a visible share of a benign request's inspection. Field names
// are unique in a header ignoring case, as Header::Values finds them.
class ListedHeaders {
 public:
  explicit ListedHeaders(const net::http::Header& header) {
    for (const net::http::Header::Entry& e : header.Entries()) {
      if (e.name.size() >= kHeaderNamesByLength.size()) continue;
      for (uint32_t c = kHeaderNamesByLength[e.name.size()]; c != 0; c &= c - 1) {
        const auto n = static_cast<std::size_t>(std::countr_zero(c));
        if (base::EqualFoldASCII(e.name, kHeaderNames[n])) {
          if (values_[n] == nullptr) values_[n] = &e.values;
          break;
        }
      }
    }
  }

  const net::http::HeaderValues* Values(HeaderName n) const { return values_[n]; }
  // The first value, "" when absent (as Header::First).
  std::string_view First(HeaderName n) const {
    const net::http::HeaderValues* v = values_[n];
    return v == nullptr || v->empty() ? std::string_view{} : std::string_view(v->front());
  }

 private:
  std::array<const net::http::HeaderValues*, kHeaderNameCount> values_{};
};

constexpr int kSSRFJSONDepth = 5;

std::string normalizedCategory(std::string_view category) { return base::ToLowerASCII(base::TrimSpace(category)); }

TextKind headerKindFor(std::string_view category) {
  if (category == "smuggling") return kHeadersSmuggling;
  if (category == "auth") return kHeadersAuth;
  return kHeadersGeneral;
}

std::span<const HeaderName> headerList(TextKind k) {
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

// Whether a member of doc is named like an SSRF parameter; a document read with classifyBodyJSONKey has the
// answer in each member already. Asked of every member of a body, so the document is looked at once.
auto ssrfMemberTest(const JSONDocument& doc) {
  const bool classified = doc.Classifier() == &classifyBodyJSONKey;
  return [classified](const JSONNode& member) {
    return classified ? (member.keyClass & kBodyKeySSRFName) != 0
                      : isSSRFParamName(decodeJSONUnicodeEscapes(member.key));
  };
}

// What a pattern rule is tested on, worked out once when a list is installed.
struct RulePlan {
  enum class Test : uint8_t { kNever, kDefinition, kPattern };
  Test test = Test::kNever;
  KindSet texts = 0;
  bool log = false;
  bool challenge = false;
  bool skipsBinaryBodies = false;  // the body test is left out for gRPC and octet-stream bodies
  std::string action;  // normalised
};

bool definitionReadsGeo(const RuleDefinition& def) {
  return std::any_of(def.Conditions.begin(), def.Conditions.end(), [](const RuleCondition& c) {
    const ConditionField f = normalizeConditionField(c.Field);
    return f == ConditionField::kCountry || f == ConditionField::kASN;
  });
}

RulePlan planFor(const Rule& rule) {
  RulePlan plan;
  plan.action = normalizeRuntimeAction(rule.Action);
  plan.log = plan.action == "log";
  plan.challenge = plan.action == "challenge";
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

// The program of a set and its DFA cache. The cache holds the states ordinary traffic needs many times over;
// text built to make new states fills it, and RE2 then drops it and starts again, so this is also the most a
// set's cache can hold whatever is sent (nine sets: about 70 MiB). A set whose program does not fit leaves its
// rules to be matched one by one.
constexpr int64_t kPatternSetMaxMem = 8 << 20;

// What one evaluation works in besides its memo of decoded texts, kept per thread and reused request after
// request, so that a benign request allocates none of it. An evaluation runs to its end without suspending,
// so evaluations on one thread never overlap; a nested one would take a scratch of its own.
struct EvalScratch {
  // Room kept after a larger request: one request with a huge query or header block must not pin it.
  static constexpr std::size_t kKeepTexts = 1024;
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  bool busy = false;
  bool grown = false;  // some buffer may be past what trim keeps
  std::array<std::vector<std::string_view>, kTextKindCount> texts;
  std::array<std::string, kTextKindCount> headerTexts;  // a header kind's "Name: value" texts, back to back
  std::vector<uint64_t> hits;                           // per kind, a bit per rule
  std::vector<uint64_t> candidates;                     // a bit per rule
  std::vector<int> matched;

  void trim() {
    if (!grown) return;
    grown = false;
    for (auto& t : texts) {
      if (t.capacity() > kKeepTexts) std::vector<std::string_view>().swap(t);
    }
    for (auto& t : headerTexts) {
      if (t.capacity() > kKeepBytes) std::string().swap(t);
    }
  }
};

thread_local EvalScratch tlsEvalScratch;

// This thread's scratch, or a fresh one when it is taken already.
class ScratchLease {
 public:
  ScratchLease() : scratch_(tlsEvalScratch.busy ? *(own_ = std::make_unique<EvalScratch>()) : tlsEvalScratch) {
    scratch_.busy = true;
  }
  ~ScratchLease() {
    scratch_.trim();
    scratch_.busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  EvalScratch& operator*() const { return scratch_; }
  EvalScratch* operator->() const { return &scratch_; }

 private:
  std::unique_ptr<EvalScratch> own_;
  EvalScratch& scratch_;
};

constexpr std::size_t ruleWords(std::size_t rules) { return (rules + 63) / 64; }
constexpr bool testBit(const uint64_t* words, std::size_t i) { return ((words[i / 64] >> (i % 64)) & 1u) != 0; }

enum class ScanOutcome : uint8_t {
  kDone,
  kFailed,      // the set's DFA ran out of memory: that kind's rules are matched one by one
  kOverBudget,  // the evaluation's scanning budget ran out
};

// Per kind of text: the rules whose set said they match one of its texts, a bit per rule.
class SetHits {
 public:
  SetHits(std::size_t rules, EvalScratch& scratch)
      : words_(ruleWords(rules)), hits_(scratch.hits), matched_(scratch.matched) {
    hits_.assign(words_ * kTextKindCount, 0);
  }

  // Scans every text of kind k with its set, a long one window by window (scan_budget.h). rules: the list the
  // set's patterns come from.
  ScanOutcome Scan(TextKind k, const PatternSet& ps, const std::vector<std::string_view>& texts,
                   std::span<const Rule> rules, ScanBudget& budget) {
    uint64_t* row = &hits_[k * words_];
    for (std::string_view text : texts) {
      ScanOutcome outcome = ScanOutcome::kDone;
      if (text.size() <= kScanWindow + kScanOverlap) {
        outcome = scanWindow(ps, text, 0, text.size(), true, rules, budget, row);
      } else {
        forEachScanWindow(text.size(), [&](std::size_t start, std::size_t end) {
          outcome = scanWindow(ps, text, start, end, false, rules, budget, row);
          return outcome == ScanOutcome::kDone;
        });
      }
      if (outcome != ScanOutcome::kDone) return outcome;
    }
    return ScanOutcome::kDone;
  }

  std::span<const uint64_t> Row(TextKind k) const { return {&hits_[k * words_], words_}; }
  bool Has(TextKind k, std::size_t rule) const { return testBit(&hits_[k * words_], rule); }

 private:
  // Scans text[start, end) (whole: that is all of text) and marks in row the rules it finds.
  ScanOutcome scanWindow(const PatternSet& ps, std::string_view text, std::size_t start, std::size_t end,
                         bool whole, std::span<const Rule> rules, ScanBudget& budget, uint64_t* row) {
    const std::string_view window(text.data() + start, end - start);
    // Most texts match nothing: asked without a list, the set stops at its first match and allocates
    // nothing; only a text that matches is scanned again for which patterns it matches.
    re2::RE2::Set::ErrorInfo info{};
    if (!budget.Admit(window.size())) return ScanOutcome::kOverBudget;
    if (ps.set->Match(window, nullptr, &info)) return listWindow(ps, text, start, end, whole, rules, budget, row);
    return info.kind == re2::RE2::Set::kNoError ? ScanOutcome::kDone : ScanOutcome::kFailed;
  }

  // The rules of a window the set matched.
  ScanOutcome listWindow(const PatternSet& ps, std::string_view text, std::size_t start, std::size_t end,
                         bool whole, std::span<const Rule> rules, ScanBudget& budget, uint64_t* row) {
    const std::string_view window(text.data() + start, end - start);
    re2::RE2::Set::ErrorInfo info{};
    matched_.clear();
    if (!budget.Admit(window.size())) return ScanOutcome::kOverBudget;
    if (!ps.set->Match(window, &matched_, &info)) {
      return info.kind == re2::RE2::Set::kNoError ? ScanOutcome::kDone : ScanOutcome::kFailed;
    }
    for (int idx : matched_) {
      const uint32_t rule = ps.ruleOf[static_cast<std::size_t>(idx)];
      if (testBit(row, rule)) continue;
      // The set took a window's edges for the ends of a text ("^", "$" and "\b" see nothing beyond them):
      // what it finds in a window of a longer text is confirmed by the rule's own pattern, which sees the
      // text around the window.
      if (!whole) {
        if (!budget.Admit(window.size())) return ScanOutcome::kOverBudget;
        if (!rules[rule].Pattern->Match(text, start, end, re2::RE2::UNANCHORED, nullptr, 0)) continue;
      }
      row[rule / 64] |= uint64_t{1} << (rule % 64);
    }
    return ScanOutcome::kDone;
  }

  std::size_t words_;
  std::vector<uint64_t>& hits_;
  std::vector<int>& matched_;
};

// The texts of one request, produced on demand and kept as their searched forms (decoded once each).
// Belongs to one evaluation; views stay valid while it and its scratch live.
class RequestTexts {
 public:
  // json: ctx.Body's first JSON value when the caller read it already (null: read it here when needed).
  RequestTexts(const net::http::Request& request, const requestContext& ctx, const JSONDocument* json,
               EvalScratch& scratch)
      : request_(request), ctx_(ctx), json_(json), scratch_(scratch) {}
  RequestTexts(const RequestTexts&) = delete;
  RequestTexts& operator=(const RequestTexts&) = delete;

  enum class Match : uint8_t { kNo, kYes, kOverBudget };
  // Whether pattern matches a text of kind k: in a window of it when it is long, as the sets find it.
  Match Matches(const re2::RE2& pattern, TextKind k, ScanBudget& budget) {
    for (std::string_view text : Texts(k)) {
      if (text.size() <= kScanWindow + kScanOverlap) {
        if (!budget.Admit(text.size())) return Match::kOverBudget;
        if (RE2::PartialMatch(text, pattern)) return Match::kYes;
        continue;
      }
      bool hit = false;
      const bool done = forEachScanWindow(text.size(), [&](std::size_t start, std::size_t end) {
        if (!budget.Admit(end - start)) return false;
        hit = pattern.Match(text, start, end, re2::RE2::UNANCHORED, nullptr, 0);
        return !hit;
      });
      if (hit) return Match::kYes;
      if (!done) return Match::kOverBudget;
    }
    return Match::kNo;
  }

  // Framed binary bodies (gRPC, octet streams) hold NUL bytes by design.
  bool BinaryBody() {
    if (!binaryBody_) binaryBody_ = isBinaryBodyContentType(headers().First(hContentType));
    return *binaryBody_;
  }

  const std::vector<std::string_view>& Texts(TextKind k) {
    std::vector<std::string_view>& texts = scratch_.texts[k];
    if ((produced_ & bit(k)) == 0) {
      produced_ |= bit(k);
      texts.clear();
      produce(k, texts);
      if (texts.capacity() > EvalScratch::kKeepTexts) scratch_.grown = true;
    }
    return texts;
  }

 private:
  void add(std::vector<std::string_view>& out, std::string_view raw) { out.push_back(decoded_.Get(raw)); }
  // For texts made here, in a buffer the next one reuses: the memo keeps the searched form.
  void addStable(std::vector<std::string_view>& out, std::string_view text) {
    out.push_back(decoded_.GetStable(text));
  }

  const ListedHeaders& headers() {
    if (!headers_) headers_.emplace(request_.header);
    return *headers_;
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
        produceHeaders(headerList(k), scratch_.headerTexts[k], out);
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
  // as "Name: v1, v2, ..." so that a pattern spanning the values sees them together. The texts are written
  // back to back into buf, sized for all of them first so that the views into it stay valid.
  void produceHeaders(std::span<const HeaderName> names, std::string& buf, std::vector<std::string_view>& out) {
    const ListedHeaders& h = headers();
    std::size_t size = 0;
    for (HeaderName n : names) {
      const net::http::HeaderValues* values = h.Values(n);
      if (values == nullptr) continue;
      const std::size_t prefix = kHeaderNames[n].size() + 2;
      std::size_t joined = prefix;
      for (const std::string& v : *values) {
        if (!v.empty()) size += prefix + v.size();
        joined += v.size() + 2;
      }
      if (values->size() >= 2) size += joined - 2;
    }
    buf.clear();
    buf.reserve(size);
    if (buf.capacity() > EvalScratch::kKeepBytes) scratch_.grown = true;
    [[maybe_unused]] const char* const start = buf.data();
    auto text = [&](std::size_t from) { return std::string_view(buf).substr(from); };
    for (HeaderName n : names) {
      const net::http::HeaderValues* values = h.Values(n);
      if (values == nullptr) continue;
      const std::string_view name = kHeaderNames[n];
      for (const std::string& v : *values) {
        if (v.empty()) continue;
        const std::size_t from = buf.size();
        buf.append(name).append(": ").append(v);
        add(out, text(from));
      }
      if (values->size() < 2) continue;
      const std::size_t from = buf.size();
      buf.append(name).append(": ").append(values->front());
      for (std::size_t i = 1; i < values->size(); ++i) buf.append(", ").append((*values)[i]);
      add(out, text(from));
    }
    // Sized above: appending never moved the texts the views point at.
    assert(buf.data() == start && buf.size() == size);
  }

  void produceSSRF(std::vector<std::string_view>& out) {
    for (const auto& [name, value] : params().pairs) {
      if (isSSRFParamName(name)) add(out, value);
    }
    const ListedHeaders& h = headers();
    for (HeaderName name : kSSRFHeaders) {
      const std::string_view v = h.First(name);
      if (!v.empty()) add(out, v);
    }
    if (ctx_.Body.empty() || !isJSONContentType(h.First(hContentType))) return;
    if (json_ != nullptr) {
      // The caller's document outlives the evaluation: its texts are added as they are.
      const auto isSSRF = ssrfMemberTest(*json_);
      walkJSON(*json_, kSSRFJSONDepth, [&](const JSONNode& m) {
        if (isSSRF(m)) add(out, m.text);
      });
      return;
    }
    std::size_t consumed = 0;
    if (auto doc = JSONDocument::ReadFirst(ctx_.Body, consumed, &classifyBodyJSONKey)) {
      const auto isSSRF = ssrfMemberTest(*doc);
      walkJSON(*doc, kSSRFJSONDepth, [&](const JSONNode& m) {
        if (isSSRF(m)) addStable(out, m.text);
      });
    }
  }

  const net::http::Request& request_;
  const requestContext& ctx_;
  const JSONDocument* json_;
  EvalScratch& scratch_;
  DecodedTexts decoded_;
  std::optional<ListedHeaders> headers_;
  std::optional<net::http::URLValues> params_;
  std::optional<bool> binaryBody_;
  KindSet produced_ = 0;  // the kinds whose texts are in scratch_ for this request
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
  // A bit per rule: the rules the sets cannot answer alone (conditions, or a kind of text no set holds).
  // Every other rule matches only where a set names it.
  std::vector<uint64_t> alone;
  std::array<std::vector<uint64_t>, kTextKindCount> members;  // per kind: a bit per rule its set holds
  KindSet scanned = 0;  // the kinds some pattern rule is tested on
  bool hasDefinitions = false;
  bool readsGeo = false;  // a condition reads the country or the ASN

  // withSets false: every rule is matched on its own (a list still being assembled rule by rule, where
  // compiling the sets for each step would cost a hundred set compilations).
  RuleSnapshot(std::vector<Rule> list, bool withSets) : rules(std::move(list)) {
    plans.reserve(rules.size());
    for (const Rule& r : rules) plans.push_back(planFor(r));
    inSet.assign(rules.size(), 0);
    if (withSets) buildSets();
    alone.assign(ruleWords(rules.size()), 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const RulePlan& plan = plans[i];
      hasDefinitions = hasDefinitions || plan.test == RulePlan::Test::kDefinition;
      if (plan.test == RulePlan::Test::kPattern) scanned |= plan.texts;
      if (plan.test == RulePlan::Test::kDefinition) readsGeo = readsGeo || definitionReadsGeo(*rules[i].Definition);
      const bool byItself = plan.test == RulePlan::Test::kDefinition ||
                            (plan.test == RulePlan::Test::kPattern && (plan.texts & ~inSet[i]) != 0);
      if (byItself) alone[i / 64] |= uint64_t{1} << (i % 64);
    }
    // An installed list is measured now, off the request path; one assembled rule by rule when first used.
    if (withSets) (void)Allowance();
  }

  // What an evaluation on this list may spend scanning (scan_budget.h).
  const ScanAllowance& Allowance() const {
    std::call_once(calibrated_, [this] { allowance_ = calibrate(); });
    return allowance_;
  }

 private:
  // The allowance is measured on this machine with this list: every set, and every pattern some kind tests
  // without a set, searches an ordinary text once with fresh DFAs (the floor is a few times that: a cold
  // cache) and then a few times more (the cheapest of those gives the rate per byte of ordinary text).
  // Ordinary traffic then costs about the rate; text built to make DFA states costs thousands of times it.
  ScanAllowance calibrate() const {
    constexpr int64_t kFloorFactor = 4;
    constexpr int64_t kMinFloorNs = 2'000'000;
    constexpr double kByteFactor = 8;
    const std::string_view text = calibrationText();
    std::vector<const re2::RE2::Set*> setScans;
    for (const PatternSet& ps : sets) {
      if (ps.set) setScans.push_back(ps.set.get());
    }
    std::vector<const re2::RE2*> patternScans;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (plans[i].test == RulePlan::Test::kPattern && (plans[i].texts & ~inSet[i]) != 0) {
        patternScans.push_back(rules[i].Pattern.get());
      }
    }
    const std::size_t scans = setScans.size() + patternScans.size();
    if (scans == 0) return {kMinFloorNs, 0};
    auto pass = [&] {
      const int64_t t0 = threadCPUNanos();
      for (const re2::RE2::Set* set : setScans) (void)set->Match(text, nullptr, nullptr);
      for (const re2::RE2* p : patternScans) (void)p->Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
      return threadCPUNanos() - t0;
    };
    const int64_t cold = pass();
    int64_t warm = std::numeric_limits<int64_t>::max();
    for (int k = 0; k < 3; ++k) warm = std::min(warm, pass());
    const double perByte = static_cast<double>(warm) / static_cast<double>(text.size() * scans);
    return {std::max(kMinFloorNs, kFloorFactor * cold), kByteFactor * perByte};
  }

  // About 16 KiB of what bodies ordinarily hold (JSON records, prose, numbers), matched by no built-in rule.
  static std::string_view calibrationText() {
    static const std::string text = [] {
      std::string t;
      for (int i = 0; t.size() < 16 * 1024; ++i) {
        const std::string n = std::to_string(1000 + i * 37);
        t += "{\"id\":" + n + ",\"name\":\"Customer " + n + "\",\"email\":\"c" + n +
             "@example.com\",\"items\":[{\"sku\":\"SKU-" + n + "\",\"qty\":2,\"price\":19.99}],\"note\":\"Please "
             "leave the parcel at the back door; we are out until 6 pm. Thanks!\"},\n";
      }
      return t;
    }();
    return text;
  }

  mutable std::once_flag calibrated_;
  mutable ScanAllowance allowance_;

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
      members[k].assign(ruleWords(rules.size()), 0);
      for (uint32_t i : ps.ruleOf) {
        inSet[i] |= bit(kind);
        members[k][i / 64] |= uint64_t{1} << (i % 64);
      }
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

namespace {

// An evaluation whose scanning budget ran out: refused, as nothing of it may pass uninspected.
MatchResult overBudget() {
  MatchResult result{true, inspectionBudgetRule()};
  result.Rule.Action = normalizeRuntimeAction(result.Rule.Action);
  return result;
}

}  // namespace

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
      captureWait_(options.captureWait > base::Duration::zero() ? options.captureWait : kBodyCaptureWait),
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

boost::asio::awaitable<MatchResult> Engine::Inspect(net::http::Request& request, std::string_view clientIP,
                                                    const InspectOptions& options) {
  // Nothing to capture (as CaptureBodyForInspection finds too): most requests are spared its coroutine.
  if (!request.body || request.contentLength == 0) co_return evaluate(request, {}, nullptr, clientIP, options);
  const int64_t limit = BodyInspectionLimit();
  BodyCapture capture = co_await CaptureBodyForInspection(request, limit, captureWait_);
  if (capture.truncated) metrics_->BodyTruncatedTotal->Inc();
  MatchResult result =
      evaluate(request, capture.inspection, capture.json ? &*capture.json : nullptr, clientIP, options);
  result.BodyIncomplete = capture.timedOut;
  co_return result;
}

MatchResult Engine::Evaluate(const net::http::Request& request, std::string_view inspectionBody,
                             std::string_view clientIP, const InspectOptions& options) {
  return evaluate(request, inspectionBody, nullptr, clientIP, options);
}

MatchResult Engine::evaluate(const net::http::Request& request, std::string_view inspectionBody,
                             const JSONDocument* json, std::string_view clientIP, const InspectOptions& options) {
  // Used without a suspension point until the end, so this thread's memo cannot replace it meanwhile.
  const RuleSnapshot& snapshot = current();
  if (!snapshot.rules.empty()) metrics_->RulesEvaluatedTotal->Add(snapshot.rules.size());

  const std::size_t n = snapshot.rules.size();
  std::optional<std::size_t> firstLog;
  // The kinds of text this evaluation may test.
  const KindSet tested = options.queryOnly ? static_cast<KindSet>(bit(kQuery) | bit(kParams)) : KindSet(~0u);
  // The clearance is looked at once, when a challenge rule first matches.
  std::optional<bool> answered;
  if (n != 0) {
    ScratchLease scratch;
    // Conditions read the whole context; pattern rules only the parts their texts come from.
    const bool conditions = snapshot.hasDefinitions && !options.queryOnly;
    requestContext ctx = buildRequestContext(
        request, inspectionBody, clientIP,
        contextFields{conditions, conditions && snapshot.readsGeo, options.trustedProxies, options.country});
    RequestTexts texts(request, ctx, json, *scratch);
    SetHits setHits(n, *scratch);
    // The texts are made (and decoded, a cost linear in their size) before any is scanned, so that the budget
    // holds scanning alone.
    for (unsigned rest = snapshot.scanned & tested; rest != 0; rest &= rest - 1) {
      (void)texts.Texts(static_cast<TextKind>(std::countr_zero(rest)));
    }
    ScanBudget budget(snapshot.Allowance());
    // Every set is scanned first. A rule that only sets test and that none of them names cannot match, so
    // the loop visits only the rules that can (in list order): those tested by themselves, those a set
    // names, and every rule of a set whose scan failed.
    std::vector<uint64_t>& todo = scratch->candidates;
    todo = snapshot.alone;
    KindSet failed = 0;
    for (uint8_t k = 0; k < kTextKindCount; ++k) {
      const PatternSet& ps = snapshot.sets[k];
      const TextKind kind = static_cast<TextKind>(k);
      if (!ps.set || (tested & bit(kind)) == 0) continue;
      std::span<const uint64_t> row = snapshot.members[k];
      switch (setHits.Scan(kind, ps, texts.Texts(kind), snapshot.rules, budget)) {
        case ScanOutcome::kDone:
          row = setHits.Row(kind);
          break;
        case ScanOutcome::kFailed:
          failed |= bit(kind);
          break;
        case ScanOutcome::kOverBudget:
          return overBudget();
      }
      for (std::size_t w = 0; w < todo.size(); ++w) todo[w] |= row[w];
    }
    for (std::size_t w = 0; w < todo.size(); ++w) {
      for (uint64_t rest = todo[w]; rest != 0; rest &= rest - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(rest));
        const Rule& rule = snapshot.rules[i];
        const RulePlan& plan = snapshot.plans[i];
        bool hit = false;
        switch (plan.test) {
          case RulePlan::Test::kNever:
            break;
          case RulePlan::Test::kDefinition:
            if (options.queryOnly) break;
            // A condition searches the parts of the view it names: the allowance grows by the view's texts.
            if (!budget.Admit(ctx.Path.size() + ctx.URI.size() + ctx.Query.size() + ctx.Body.size())) {
              return overBudget();
            }
            hit = rule.Definition->Matches(ctx);
            break;
          case RulePlan::Test::kPattern:
          {
            KindSet kinds = plan.texts & tested;
            if (plan.skipsBinaryBodies && texts.BinaryBody()) kinds &= static_cast<KindSet>(~bit(kBody));
            const KindSet answered = static_cast<KindSet>(snapshot.inSet[i] & ~failed);
            for (unsigned rest = kinds; rest != 0 && !hit; rest &= rest - 1) {
              const TextKind kind = static_cast<TextKind>(std::countr_zero(rest));
              if ((answered & bit(kind)) != 0) {
                hit = setHits.Has(kind, i);
                continue;
              }
              switch (texts.Matches(*rule.Pattern, kind, budget)) {
                case RequestTexts::Match::kNo:
                  break;
                case RequestTexts::Match::kYes:
                  hit = true;
                  break;
                case RequestTexts::Match::kOverBudget:
                  return overBudget();
              }
            }
          }
            break;
        }
        if (!hit) continue;
        if (plan.log) {
          if (!firstLog) firstLog = i;
          continue;
        }
        if (plan.challenge && options.clearance != nullptr) {
          if (!answered) answered = options.clearance->Answered();
          if (*answered) continue;
        }
        MatchResult result{true, rule};
        result.Rule.Action = plan.action;
        return result;
      }
    }
  }
  if (firstLog) {
    MatchResult result{true, snapshot.rules[*firstLog]};
    result.Rule.Action = snapshot.plans[*firstLog].action;
    return result;
  }
  if (bola_ && !options.queryOnly) return inspectBOLA(request);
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
