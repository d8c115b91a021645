/*
 * Keeps an engine's rule list in step with the coordinator by fetching a JSON array, turning its
 * active elements into rules and installing them together with the built-in ones.
 * RunCoordinatorRuleSync repeats SyncRulesFromCoordinator, which fetches and decodes, then either
 * finds the answer already in force or passes it to applyRemoteRules. Failures to fetch or decode
 * return before the engine is touched, whereas a single unusable rule is only left out. The memo,
 * owned by the loop, ties an answer to the engine generation its install produced.
 */
#include "waf/rule_sync.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/coord_calls.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "net/http/http.h"
#include "server/logger.h"
#include "waf/condition.h"
#include "waf/engine.h"
#include "waf/rule.h"

namespace kavren::waf {

namespace asio = boost::asio;

namespace {

using base::TrimSpace;

base::Result<remoteRule> decodeRemoteRule(const base::json::Value& v) {
  remoteRule r;
  base::json::ObjectReader reader(v);
  reader.Str("id", r.ID)
      .Str("name", r.Name)
      .Str("description", r.Description)
      .Str("pattern", r.Pattern)
      .Str("category", r.Category)
      .Int("severity", r.Severity)
      .Str("action", r.Action)
      .Int("priority", r.Priority)
      .Str("mode", r.Mode)
      .StrList("fields", r.Fields)
      .Bool("enabled", r.Enabled);
  // The chained reads are not checked one by one; Done gives the verdict on them together, so r
  // must not be used before it has passed.
  if (auto done = reader.Done(); !done) return base::Fail(done.error());
  // Kept as text whatever its type: a definition that is not an object fails that rule only.
  if (v.is_object()) {
    // A value such as 5 becomes the text "5", and a JSON string keeps its quotes; both reach the
    // definition parser in makeRule. Null leaves the field empty, which means no definition.
    if (auto it = v.find("definition_json"); it != v.end() && !it->is_null()) r.DefinitionJSON = base::json::Dump(*it);
  }
  return r;
}

// The rule an active element gives, or nothing (warned about unless it simply has neither definition nor
// pattern).
std::optional<Rule> makeRule(const remoteRule& r, server::Logger& logger) {
  auto warn = [&](std::string_view msg, const base::Error& err) {
    logger.Warn(msg, {{"rule_id", r.ID}, {"name", r.Name}, {"error", err}});
  };
  std::optional<RuleDefinition> definition;
  if (!r.DefinitionJSON.empty()) {
    auto parsed = ParseRuleDefinitionJSON(r.DefinitionJSON);
    if (!parsed) {
      warn("waf_remote_rule_definition_invalid", parsed.error());
      return std::nullopt;
    }
    definition = std::move(*parsed);
  }
  if (definition) {
    // A "matches" value that does not compile would make its condition false on every request, and a negated
    // one true on every request: refused here, like a pattern that does not compile.
    for (size_t i = 0; i < definition->Conditions.size(); ++i) {
      const RuleCondition& c = definition->Conditions[i];
      // Only "matches" values are regular expressions; for the other operators there is nothing to
      // compile.
      if (normalizeConditionOperator(c.Operator) != ConditionOperator::kMatches) continue;
      if (auto re = regexCacheGet(c.Value); !re) {
        // The index counts from 0, so a fault in the second condition reads "condition 1 value".
        warn("waf_remote_rule_compile_failed", base::Wrapf(re.error(), "condition {} value: ", i));
        return std::nullopt;
      }
    }
  }
  std::shared_ptr<const re2::RE2> pattern;
  // Trimming only decides whether there is a pattern. The untrimmed text is compiled, because
  // spaces at its ends are part of the expression.
  if (!TrimSpace(r.Pattern).empty()) {
    pattern = compilePattern(r.Pattern);
    // RE2 reports a bad pattern through ok() and does not throw, so the object exists even then
    // and has to be tested before it goes into a rule.
    if (!pattern->ok()) {
      warn("waf_remote_rule_compile_failed", base::Error(pattern->error()));
      return std::nullopt;
    }
  }
  if (!definition && pattern == nullptr) return std::nullopt;
  // Enabled and Mode are not carried over: they had their effect in Active, before this function
  // was called.
  Rule rule;
  rule.ID = r.ID;
  rule.Name = r.Name;
  rule.Category = r.Category;
  rule.Description = r.Description;
  rule.Severity = r.Severity;
  rule.Action = r.Action;
  rule.Priority = r.Priority;
  rule.Definition = std::move(definition);
  rule.Pattern = std::move(pattern);
  rule.Fields = r.Fields;
  return rule;
}

// The answer's status as its status line shows it: the code and the reason phrase.
std::string statusLine(long status) {
  // For example 404 gives "404 Not Found", while a code without a known phrase gives the bare
  // number.
  const std::string_view reason = net::http::StatusText(static_cast<int>(status));
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace

bool remoteRule::Active() const {
  const std::string_view mode = TrimSpace(Mode);
  // Only these two modes switch a rule off. A blank or unknown mode leaves an enabled rule active,
  // and " Draft " counts as draft.
  return Enabled && !base::EqualFoldASCII(mode, "disabled") && !base::EqualFoldASCII(mode, "draft");
}

base::Result<std::vector<remoteRule>> DecodeRemoteRules(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  std::vector<remoteRule> rules;
  // An element that fails to decode returns its error from the callback, and the elements gathered
  // before it are dropped with the local vector.
  auto read = base::json::ReadArray(*doc, [&rules](const base::json::Value& e) -> base::Status {
    auto r = decodeRemoteRule(e);
    if (!r) return base::Fail(r.error());
    rules.push_back(std::move(*r));
    return base::Ok();
  });
  if (!read) return base::Fail(read.error());
  return rules;
}

namespace {

// Here active means the rules installed, built-in ones included, not the active elements of the
// answer. With 120 installed and 5 managed the baseline is 115; active must not be below managed,
// or the unsigned subtraction would wrap.
void logSynced(server::Logger& logger, std::size_t managed, std::size_t active) {
  logger.Info("waf_remote_rules_synced", {{"managed_rule_count", managed},
                                          {"active_rule_count", active},
                                          {"baseline_rule_count", active - managed}});
}

base::Status applyRemoteRules(std::span<const remoteRule> remote, server::Logger& logger, Engine& engine,
                              ruleSyncMemo* memo) {
  std::vector<Rule> managed;
  // Counts active elements whether or not they yield a rule, which is how "nothing switched on" is
  // told from "nothing usable" below.
  size_t active = 0;
  for (const remoteRule& r : remote) {
    if (!r.Active()) continue;
    ++active;
    if (auto rule = makeRule(r, logger)) managed.push_back(std::move(*rule));
  }
  // With 3 active elements and no rule made this fails; with 0 active it falls through and
  // installs the built-in rules alone.
  if (active > 0 && managed.empty()) {
    // Returns before the memo is written, so the same failing answer is tried, and warned about,
    // again at the next sync.
    return base::Fail(fmt::format("coordinator returned {} rules but none compiled successfully", remote.size()));
  }
  std::vector<Rule> set = BuildManagedRuleSet(managed);
  // Taken now because the set is moved into the engine below.
  const size_t activeCount = set.size();
  // The generation of our own install: one read afterwards could be another writer's, whose list would then
  // pass for ours.
  const uint64_t generation = engine.UpdateRules(std::move(set));
  if (memo != nullptr) {
    memo->valid = true;
    // The whole answer is kept, inactive and rejected elements included, since the next one is
    // compared as a whole. An unchanged answer therefore does not repeat the warnings about its
    // rejected elements.
    memo->remote.assign(remote.begin(), remote.end());
    memo->generation = generation;
    memo->managed = managed.size();
    memo->active = activeCount;
  }
  logSynced(logger, managed.size(), activeCount);
  return base::Ok();
}

}  // namespace

base::Status ApplyRemoteRules(std::span<const remoteRule> remote, server::Logger& logger, Engine* engine) {
  // Passes no memo, so a sync task learns of this install only through the engine's changed
  // generation.
  return applyRemoteRules(remote, logger, engine != nullptr ? *engine : GetEngine(), nullptr);
}

// Strings and shared pointers are taken by value so that the coroutine's frame owns them across
// suspension. engine and memo are raw pointers and must stay valid until it finishes.
asio::awaitable<base::Status> SyncRulesFromCoordinator(base::ContextPtr ctx, std::shared_ptr<server::Logger> logger,
                                                       std::string coordinatorURL, std::string token,
                                                       Engine* engine, ruleSyncMemo* memo,
                                                       agent::CoordinatorTrustPtr trust) {
  // Whitespace goes first, so that slashes followed by spaces are stripped too. The path begins
  // with "/", and a slash left here would be doubled.
  std::string url(TrimSpace(coordinatorURL));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) co_return base::Fail("coordinator URL is empty");
  const agent::CoordinatorCalls calls(std::move(url), std::string(TrimSpace(token)), kRuleSyncClientTimeout,
                                      std::move(trust));
  agent::CoordinatorCall call;
  call.Method = "GET";
  call.Path = kWAFRulesPath;
  auto resp = co_await calls.Do(std::move(ctx), std::move(call));
  if (!resp) co_return base::Fail(resp.error());
  // An answer with another status is still a successful exchange, so it needs its own check before
  // the body is decoded.
  if (resp->Status != 200) co_return base::Fail("unexpected status: " + statusLine(resp->Status));
  auto remote = DecodeRemoteRules(resp->Body);
  if (!remote) co_return base::Fail(remote.error());
  Engine& target = engine != nullptr ? *engine : GetEngine();
  // Equality alone is not enough: if the memo holds generation 7 and another writer has moved the
  // engine to 8, the same answer has to be installed again. The cheap number is compared before
  // the rule lists.
  if (memo != nullptr && memo->valid && memo->generation == target.Generation() && memo->remote == *remote) {
    logSynced(*logger, memo->managed, memo->active);
    co_return base::Ok();
  }
  co_return applyRemoteRules(*remote, *logger, target, memo);
}

asio::awaitable<void> RunCoordinatorRuleSync(base::ContextPtr ctx, std::shared_ptr<server::Logger> logger,
                                             std::string coordinatorURL, std::string token, base::Duration interval,
                                             Engine* engine, agent::CoordinatorTrustPtr trust) {
  if (interval <= base::Duration::zero()) interval = kRuleSyncDefaultInterval;
  // The loop below syncs before it first waits, so a context that has already ended must be caught
  // here.
  if (ctx->Done()) co_return;
  // Created before the first sync, so ticks are counted from the task's start: with a 30 s
  // interval and a first sync of 4 s, the second begins about 26 s after the first ends.
  base::Ticker ticker(co_await asio::this_coro::executor, interval);
  // Starts invalid, so the first usable answer is installed whatever the engine holds.
  ruleSyncMemo memo;
  do {
    base::ContextPtr syncCtx = base::Context::WithTimeout(ctx, kRuleSyncDeadline);
    // The URL, token and shared pointers are copied, not moved, because each round needs them
    // again.
    auto st = co_await SyncRulesFromCoordinator(syncCtx, logger, coordinatorURL, token, engine, &memo, trust);
    syncCtx->Cancel();  // releases its deadline now rather than 20 s later
    // There is no early retry; the next attempt waits for the next tick.
    if (!st) logger->Warn("waf_remote_sync_failed", {{"error", st.error()}});
  } while (co_await ticker.Next(ctx));
}

void StartCoordinatorRuleSync(asio::any_io_executor ex, base::ContextPtr ctx, std::shared_ptr<server::Logger> logger,
                              std::string coordinatorURL, std::string token, base::Duration interval,
                              Engine* engine, agent::CoordinatorTrustPtr trust) {
  if (TrimSpace(coordinatorURL).empty()) return;
  // The arguments are moved into the coroutine's frame before this returns, so nothing refers to
  // the caller's variables. Being detached, the task has no one awaiting it and is stopped through
  // ctx.
  asio::co_spawn(std::move(ex),
                 RunCoordinatorRuleSync(std::move(ctx), std::move(logger), std::move(coordinatorURL),
                                        std::move(token), interval, engine, std::move(trust)),
                 asio::detached);
}

}  // namespace kavren::waf
