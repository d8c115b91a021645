// Managed WAF rules from the coordinator: GET /v1/waf/rules, each usable element turned into an engine rule,
// the engine's list replaced by the built-in rules followed by them.
//
// Which answers change the engine:
// - an empty array (or JSON null), or an array none of whose elements is active (each has "enabled" false or
//   "mode" "disabled"/"draft"): the built-in rules alone, so that switching off the last managed rule takes
//   it out of the engine;
// - an array with at least one active element of which at least one gives a rule: the built-in rules
//   followed by the rules made;
// - an array with active elements none of which gives a rule (every one has an invalid definition, a pattern
//   or "matches" condition that does not compile, or neither definition nor pattern): an error, and the
//   engine keeps its rules, since a broken push must not strip the rules in force;
// - any failure to fetch or decode: an error, the engine keeps its rules.
//
// Threading: SyncRulesFromCoordinator may run on any executor; the exchange runs on the coordinator
// transport's thread and the coroutine resumes on its own executor. The rule sync task runs on the executor it
// is started on; one task per engine is intended (two would install in turn, each a whole list).
//
// Lifetime: the logger is shared with the task; an engine passed explicitly must outlive every sync and task
// that uses it (the default, GetEngine, lives for the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/coordinator_trust.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kavren::server {
class Logger;
}

namespace kavren::waf {

class Engine;

inline constexpr std::string_view kWAFRulesPath = "/v1/waf/rules";
// The HTTP client's overall time-out of one pull.
inline constexpr base::Duration kRuleSyncClientTimeout = 15 * base::kSecond;
// The deadline of one whole sync (pull, decode, install), derived from the task's context.
inline constexpr base::Duration kRuleSyncDeadline = 20 * base::kSecond;
// The task's interval when it is given none (0 or less).
inline constexpr base::Duration kRuleSyncDefaultInterval = 30 * base::kSecond;

// One element of the coordinator's array. JSON keys: "id", "name", "description", "pattern", "category",
// "severity", "action", "priority", "mode", "definition_json", "fields", "enabled".
struct remoteRule {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Pattern;  // a regular expression; blank means none
  std::string Category;
  int Severity = 0;
  std::string Action;
  int Priority = 0;
  std::string Mode;            // "disabled" or "draft" (trimmed, any case) keep the rule out
  std::string DefinitionJSON;  // the "definition_json" value as JSON text; "" when absent or null
  std::vector<std::string> Fields;
  bool Enabled = false;  // false keeps the rule out

  // Enabled and Mode neither "disabled" nor "draft".
  bool Active() const;
  bool operator==(const remoteRule&) const = default;
};

// What a sync task installed last: the answer it made the list from, and the engine's generation right
// after. A later answer equal to it, on an engine still at that generation, is already in force.
struct ruleSyncMemo {
  bool valid = false;
  std::vector<remoteRule> remote;
  uint64_t generation = 0;
  std::size_t managed = 0;  // rules made from remote
  std::size_t active = 0;   // rules installed
};

// Decodes the coordinator's answer: a JSON array of remoteRule (JSON null is the empty array). A value of the
// wrong type in any element fails the whole answer; "definition_json" may hold any JSON value (it is checked
// per rule, when the rule is made).
base::Result<std::vector<remoteRule>> DecodeRemoteRules(std::string_view body);

// The second half of a sync, on an answer already decoded. Each active element, in order: an invalid
// "definition_json" warns "waf_remote_rule_definition_invalid"; then a "matches" condition value or a
// "pattern" (compiled as sent) that does not compile warns "waf_remote_rule_compile_failed" (both with rule_id,
// name and error); an element with neither definition nor pattern is passed over silently; the rest become
// rules. Then, as the comment at the top says, either the built-in rules followed by the rules made are
// installed (info "waf_remote_rules_synced" with managed_rule_count, active_rule_count = the rules installed,
// baseline_rule_count) or the error "coordinator returned <n> rules but none compiled successfully" (n: the
// number of elements) leaves the engine as it was. engine null: GetEngine().
base::Status ApplyRemoteRules(std::span<const remoteRule> remote, server::Logger& logger, Engine* engine = nullptr);

// One sync: the URL trimmed and stripped of trailing "/" ("coordinator URL is empty" when nothing is left),
// GET URL + kWAFRulesPath under ctx with "Authorization: Bearer <token>" when the trimmed token is not empty,
// and kRuleSyncClientTimeout. Errors: the transport's or ctx's error unchanged; "unexpected status: <code>
// <reason phrase>" for any status but 200; the decoding error; ApplyRemoteRules's error. On error the engine
// keeps its rules. logger must not be null.
//
// memo (null: none) makes repeated syncs cheap: an answer equal to the one memo holds, with the engine at
// memo's generation, installs nothing (the nine pattern sets are not compiled again) and logs
// "waf_remote_rules_synced" with memo's counts; an answer that is installed is remembered in memo.
// trust: the node's coordinator trust (null: the system's roots).
boost::asio::awaitable<base::Status> SyncRulesFromCoordinator(base::ContextPtr ctx,
                                                              std::shared_ptr<server::Logger> logger,
                                                              std::string coordinatorURL, std::string token,
                                                              Engine* engine = nullptr,
                                                              ruleSyncMemo* memo = nullptr,
                                                              agent::CoordinatorTrustPtr trust = nullptr);

// The sync task: one sync at once, then one on every tick of interval (Go ticker semantics: fixed phase, missed
// ticks dropped) until ctx ends, each under its own kRuleSyncDeadline derived from ctx; a failed sync logs warn
// "waf_remote_sync_failed" with error and the task goes on. interval 0 or less: kRuleSyncDefaultInterval.
// Ends at once when ctx ends, cutting off a sync under way. The task keeps a ruleSyncMemo, so an unchanged
// answer costs a pull and a comparison, not a recompiled list.
boost::asio::awaitable<void> RunCoordinatorRuleSync(base::ContextPtr ctx, std::shared_ptr<server::Logger> logger,
                                                    std::string coordinatorURL, std::string token,
                                                    base::Duration interval, Engine* engine = nullptr,
                                                    agent::CoordinatorTrustPtr trust = nullptr);

// Starts RunCoordinatorRuleSync on ex (start-up passes the control context and the stop signal's context) and
// returns; does nothing when the URL is blank after trimming.
void StartCoordinatorRuleSync(boost::asio::any_io_executor ex, base::ContextPtr ctx,
                              std::shared_ptr<server::Logger> logger, std::string coordinatorURL, std::string token,
                              base::Duration interval, Engine* engine = nullptr,
                              agent::CoordinatorTrustPtr trust = nullptr);

}  // namespace kavren::waf
