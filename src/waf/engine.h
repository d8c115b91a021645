// The WAF's signature stage: one ordered list of detection rules, tested against a request, and the BOLA
// detector for requests that no rule matched.
//
// Rule order: the first rule in list order whose action is "block", "challenge" or "skip" wins, even after a
// "log" match; the first "log" match is reported only when nothing else matched; the BOLA check runs (and
// records ownership) only for requests that matched no rule at all.
//
// Threading: Inspect and Evaluate run on any number of request tasks at once, UpdateRules and addRule from any
// thread. The list is an immutable snapshot replaced whole; an evaluation keeps the snapshot it started with.
// Each thread keeps its own reference to the snapshot it last used and reloads it (under the engine's mutex)
// only when the engine's generation moves, so evaluating the list takes no lock and writes no shared reference
// count (a thread keeps an old list alive until it next evaluates). An evaluation works in buffers its thread
// keeps and reuses, so a benign request allocates little. The BOLA check takes its cache's mutex, for
// the requests it checks only: unmatched ones with a bearer tenant and an object path.
//
// Lifetime: the process engine (GetEngine) lives for the process; an engine made by NewEngine or a constructor
// must outlive every call on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/netip.h"
#include "waf/bola.h"
#include "waf/json_doc.h"
#include "waf/names.h"
#include "waf/request_context.h"
#include "waf/rule.h"
#include "waf/waf_metrics.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

struct RuleSnapshot;

// Trimmed and lower-cased: "log", "skip" and "challenge" stay; anything else, "" included, is "block".
std::string normalizeRuntimeAction(std::string_view action);
// The priority rules are ordered by: Priority when above 0, else 1000.
int normalizedPriority(int priority);

struct EngineOptions {
  std::unique_ptr<BOLACache> bola;  // null: BOLA detection off
  Metrics* metrics = nullptr;       // null: the process set (WAFMetrics)
  base::Duration captureWait{0};    // how long Inspect waits for body bytes; 0 or less: kBodyCaptureWait
};

// Whether the client of the request under evaluation has answered a challenge (holds a valid clearance).
class ChallengeAnswer {
 public:
  virtual bool Answered() = 0;

 protected:
  ~ChallengeAnswer() = default;
};

// How one request is evaluated; the defaults test every rule on every part it reads.
struct InspectOptions {
  // Only the query's texts are tested (the decoded query string, its parameter names and values), by the pattern
  // rules that read them; conditions and the BOLA check are left out. How a static file fetched with a query
  // string is inspected: the query is what reaches a script behind such a path.
  bool queryOnly = false;
  // Peers whose reputation headers name the client's country and ASN (client_ip.h); null: nobody's, so the
  // conditions' country and ASN come from the process resolver alone.
  const std::vector<base::Prefix>* trustedProxies = nullptr;
  // Asked at most once, when a rule whose action is "challenge" matches. A client that has answered the
  // challenge passes that rule, and the rules after it still apply: a clearance answers a challenge, it never
  // lets a request skip a blocking rule. Null: a challenge rule ends the evaluation like any other.
  ChallengeAnswer* clearance = nullptr;
  // The client's country, asked only when a condition reads it; null: found as requestGeo finds it.
  CountrySource* country = nullptr;
};

class Engine {
 public:
  // No rules.
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sorts the rules stably by normalizedPriority, ascending, and installs them in place of the current list.
  // Returns the generation this list was installed at (Generation() may already have moved past it).
  uint64_t UpdateRules(std::vector<Rule> rules);
  // Appends one rule to the current list (used while the built-in table is built).
  void addRule(Rule rule);
  std::size_t GetRuleCount() const;
  // Raised by every change of the list (UpdateRules, addRule); equal values mean the same list is in force.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // A copy of the current list.
  std::vector<Rule> Rules() const;

  // Captures and redacts the request's body (giving the request a body that still yields all of it), then
  // evaluates. clientIP is the client address as the WAF resolves it; it and options must outlive the call.
  // Must run on the request's executor. Adds the list's length to RulesEvaluatedTotal and counts truncated
  // bodies. A capture that ran out of time before the body's end or the limit sets BodyIncomplete.
  boost::asio::awaitable<MatchResult> Inspect(net::http::Request& request, std::string_view clientIP,
                                              const InspectOptions& options = {});

  // The evaluation of Inspect over a body already captured (inspectionBody: the redacted text, "" for none).
  // An evaluation whose searches cost more than the list's scanning budget (scan_budget.h) is not finished:
  // it answers with inspectionBudgetRule (a block), so that what was not inspected never passes.
  MatchResult Evaluate(const net::http::Request& request, std::string_view inspectionBody,
                       std::string_view clientIP, const InspectOptions& options = {});

  // Null when BOLA detection is off.
  BOLACache* BOLA() const { return bola_.get(); }

 private:
  friend std::unique_ptr<Engine> NewEngine();
  // Installs the list as it is (no sorting); returns the generation it set.
  uint64_t install(std::vector<Rule> rules);
  // The current snapshot through this thread's memo; valid until this thread next asks any engine for one.
  const RuleSnapshot& current() const;
  MatchResult inspectBOLA(const net::http::Request& request) const;
  // Evaluate, with the body's JSON value when the capture read it already (null: read when a rule needs it).
  MatchResult evaluate(const net::http::Request& request, std::string_view inspectionBody, const JSONDocument* json,
                       std::string_view clientIP, const InspectOptions& options);

  const uint64_t id_;  // identifies this engine in the per-thread memos (an address may be reused)
  std::unique_ptr<BOLACache> bola_;
  Metrics* metrics_;
  const base::Duration captureWait_;
  // Guards rules_. Readers take it only when the generation moved since their thread last looked, so a
  // request normally costs one atomic load of generation_. (A mutex rather than std::atomic<shared_ptr>,
  // whose libstdc++ 12 form hides its pointer accesses behind a lock bit that race detectors cannot see.)
  mutable std::mutex mu_;
  std::shared_ptr<const RuleSnapshot> rules_;
  std::atomic<uint64_t> generation_{0};  // raised under mu_ after each change of rules_
};

// The process engine, made by NewEngine on the first call (safe under concurrent first calls).
Engine& GetEngine();

// An engine holding a fresh copy of the baseline, with a BOLA cache built from bolaMaxSizeFromEnv and
// bolaTTLFromEnv when bolaEnabledFromEnv.
std::unique_ptr<Engine> NewEngine();

// A fresh copy of the built-in list (built once per process by initDefaultRules on a scratch engine; the
// copies share the compiled patterns).
std::vector<Rule> BaselineRules();

// The baseline followed by a copy of the overlay, in the overlay's order.
std::vector<Rule> BuildManagedRuleSet(std::span<const Rule> overlay);

// The scalar members (string, number as written, "true"/"false") of the first JSON value of body, as (key,
// text) in document order, every value of a repeated key included; keys pass through decodeJSONUnicodeEscapes.
// The walk goes into objects and arrays up to maxDepth levels below the top value. A blank body or one that
// does not start with a JSON value gives none; whatever follows the first value is ignored.
std::vector<std::pair<std::string, std::string>> extractJSONFieldsRecursive(std::string_view body, int maxDepth);

}  // namespace kavren::waf
