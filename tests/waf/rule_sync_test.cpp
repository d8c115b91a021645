/*
 * Tests the pull of managed WAF rules by serving answers from a fake coordinator and reading back
 * the Engine's rule list, its match results and the captured log. One fixture runs a single pull
 * to its end, a second runs the repeating task on a thread of its own and polls for its effects.
 * The Engine starts without rules, so even the built-in ones appear only once a pull has
 * succeeded. A failed pull has to leave the rules in force untouched, which is why many tests
 * first install a rule named "keep".
 */
#include "waf/rule_sync.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http/http.h"
#include "server/log_capture.h"
#include "support/fake_coordinator_process.h"
#include "waf/engine.h"
#include "waf/waf_metrics.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeCoordinatorProcess;
using testing::LogCapture;
using testing::RunAwait;

// Both the fake's expectation and the default argument of sync() use this token, so a plain sync()
// is accepted.
constexpr const char* kToken = "api-token";
const std::string kPath(kWAFRulesPath);

// The id is copied, not moved, because the name is built from it too. Priority 0 places the rule
// behind the built-in ones.
json patternRule(std::string id, std::string pattern, int priority = 0) {
  return {{"id", id},          {"name", id + "-name"}, {"pattern", std::move(pattern)},
          {"priority", priority}, {"enabled", true},   {"mode", "enforce"}};
}

// Sets no "mode", unlike patternRule, so rules built here also show that a rule without a mode is
// enforced.
json definitionRule(std::string id, json definition, int priority = 0) {
  return {{"id", id},
          {"name", id + "-name"},
          {"definition_json", std::move(definition)},
          {"priority", priority},
          {"enabled", true}};
}

json pathCondition(std::string op, std::string value, bool negated = false) {
  return {{"field", "path"}, {"operator", std::move(op)}, {"value", std::move(value)}, {"negated", negated}};
}

// Keeps the order of the rules, so comparing two id lists checks their order as well as their
// content.
std::vector<std::string> ids(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(r.ID);
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The path is copied into url.path before it is moved into requestURI. The other way round,
// url.path would get a moved-from string.
net::http::Request get(std::string path) {
  net::http::Request r;
  r.method = "GET";
  r.url.path = path;
  r.requestURI = std::move(path);
  r.host = "app.example.com";
  return r;
}

// Each test gets its own coordinator, log and Engine, so rules, counters and log entries do not
// carry over between tests.
class RuleSyncTest : public ::testing::Test {
 protected:
  // A request with another token is answered 401 and recorded as a violation, which lets tests
  // check the header through Violations().
  void SetUp() override { fake_.ExpectToken(kPath, kToken); }

  // Waits for the pull's coroutine to finish, so the Engine and the log can be examined as soon as
  // this returns.
  base::Status sync(std::string url, std::string token = kToken) {
    return RunAwait(SyncRulesFromCoordinator(base::Context::Background(), log_.logger, std::move(url),
                                             std::move(token), &engine_));
  }
  base::Status sync() { return sync(fake_.URL()); }
  std::vector<std::string> engineIDs() const { return ids(engine_.Rules()); }
  // The ID of the rule the engine answers with for a GET of path, "" for none.
  std::string matched(const std::string& path) {
    MatchResult m = engine_.Evaluate(get(path), "", "198.51.100.7");
    return m.Matched ? m.Rule.ID : "";
  }
  // Installs one managed rule through a sync, so that a later sync has something to keep or drop.
  void installKeep() {
    fake_.SetWAFRules(json::array({patternRule("keep", "kept-rule")}));
    // A failed ASSERT ends only this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(sync());
    ASSERT_EQ(engineIDs(), concat(baseline_, {"keep"}));
  }

  FakeCoordinatorProcess fake_;
  LogCapture log_;
  // Declared before engine_, which gets a raw pointer to it. Members are destroyed in reverse
  // order, so the metrics outlive the Engine.
  std::unique_ptr<Metrics> metrics_ = NewMetrics();
  Engine engine_{EngineOptions{.metrics = metrics_.get()}};
  // Taken from the built-in list itself, so the expectations still hold when a built-in rule is
  // added or removed.
  const std::vector<std::string> baseline_ = ids(BaselineRules());
};

TEST_F(RuleSyncTest, PatternAndDefinitionRulesGoBehindTheBaselineInPriorityOrder) {
  // The served order differs from the expected one: "m-late" comes first here but must end up
  // last. "/ADMIN" is expected to match /admin/users below, so starts_with has to ignore case.
  json rules = json::array({
      patternRule("m-late", "late-only", 2000),
      definitionRule("m-def", {{"logic", "OR"}, {"conditions", {pathCondition("starts_with", "/ADMIN")}}}, 5),
      patternRule("m-pat", "evil-pattern"),
      patternRule("m-off", "never", 1),
      patternRule("m-draft", "never", 1),
      {{"id", "m-empty"}, {"name", "nothing to match"}, {"enabled", true}},
  });
  // Gives "m-pat" a distinct value for each optional field, so that a field lost on the way from
  // JSON to Rule shows up below.
  rules[2].update(json{{"category", "custom"},
                       {"description", "a managed pattern"},
                       {"severity", 7},
                       {"action", "log"},
                       {"fields", {"url"}},
                       {"definition_json", nullptr}});
  rules[3]["enabled"] = false;
  // The blanks and the capital letter check that the mode is trimmed and compared without regard
  // to case.
  rules[4]["mode"] = " Draft ";
  fake_.SetWAFRules(rules);

  ASSERT_TRUE(sync());
  // Priority 5 runs before the built-in rules, 0 after them (as 1000), 2000 last; disabled, draft and empty
  // elements are left out.
  EXPECT_EQ(engineIDs(), concat(concat({"m-def"}, baseline_), {"m-pat", "m-late"}));
  // The list is held in a local because pat refers into it. "m-late" is last, so "m-pat" is at
  // size() - 2.
  const std::vector<Rule> installed = engine_.Rules();
  const Rule& pat = installed[installed.size() - 2];
  EXPECT_EQ(pat.Name, "m-pat-name");
  EXPECT_EQ(pat.Category, "custom");
  EXPECT_EQ(pat.Description, "a managed pattern");
  EXPECT_EQ(pat.Severity, 7);
  EXPECT_EQ(pat.Action, "log");
  EXPECT_EQ(pat.Fields, std::vector<std::string>{"url"});
  EXPECT_FALSE(pat.Definition.has_value());  // JSON null is no definition
  // "m-def" is at the front thanks to priority 5. It has only a definition, so its Pattern stays
  // null.
  ASSERT_TRUE(installed.front().Definition.has_value());
  EXPECT_EQ(installed.front().Pattern, nullptr);

  // Both kinds are in force.
  EXPECT_EQ(matched("/admin/users"), "m-def");
  EXPECT_EQ(matched("/x/evil-pattern"), "m-pat");
  // The disabled and the draft rule both carry the pattern "never", so an empty result shows that
  // neither is in force.
  EXPECT_EQ(matched("/never"), "");

  auto synced = log_.With("waf_remote_rules_synced");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["level"], "info");
  EXPECT_EQ(synced[0]["managed_rule_count"], 3);
  EXPECT_EQ(synced[0]["active_rule_count"], baseline_.size() + 3);
  EXPECT_EQ(synced[0]["baseline_rule_count"], baseline_.size());
  EXPECT_TRUE(log_.With("waf_remote_rule_compile_failed").empty());
  EXPECT_TRUE(log_.With("waf_remote_rule_definition_invalid").empty());
  EXPECT_TRUE(fake_.Violations().empty()) << fake_.Violations().dump();
}

TEST_F(RuleSyncTest, EmptyAnswerResetsToTheBaseline) {
  // A Go coordinator encodes an empty rule slice as null (a string body is sent as its text).
  for (const json& empty : {json::array(), json("null")}) {
    // Repeated for each form of empty answer, since the round before has already dropped "keep"
    // and a second reset would otherwise prove nothing.
    installKeep();
    fake_.SetWAFRules(empty);
    ASSERT_TRUE(sync()) << empty.dump();
    EXPECT_EQ(engineIDs(), baseline_) << empty.dump();
    EXPECT_EQ(log_.With("waf_remote_rules_synced").back()["managed_rule_count"], 0);
  }
}

// Mended: an answer whose elements are all disabled or draft used to fail as "none compiled" and keep the
// managed rules in force, so the last managed rule could never be switched off.
TEST_F(RuleSyncTest, DisablingEveryRuleRestoresTheBaseline) {
  installKeep();
  // Three ways to switch a rule off: the enabled flag, draft mode and disabled mode, the modes
  // again with mixed case or blanks. With no active element left, the answer counts as a valid
  // empty set, not as a failure.
  json rules = json::array({patternRule("was-on", "x"), patternRule("drafted", "y"), patternRule("off", "z")});
  rules[0]["enabled"] = false;
  rules[1]["mode"] = " DRAFT ";
  rules[2]["mode"] = "Disabled";
  fake_.SetWAFRules(rules);
  ASSERT_TRUE(sync());
  EXPECT_EQ(engineIDs(), baseline_);
  EXPECT_EQ(matched("/kept-rule"), "");
  EXPECT_EQ(log_.With("waf_remote_rules_synced").back()["managed_rule_count"], 0);
}

TEST_F(RuleSyncTest, ActiveRulesOfWhichNoneIsUsableKeepTheRulesInForce) {
  installKeep();
  // Three active elements fail for different reasons: a pattern that does not compile, a
  // definition without conditions, and neither pattern nor definition. The fourth has a usable
  // pattern but is disabled, so it must not save the answer.
  json rules = json::array({patternRule("bad-re", "(unclosed"),
                            definitionRule("bad-def", {{"conditions", json::array()}}),
                            {{"id", "empty"}, {"enabled", true}},
                            patternRule("off", "fine")});
  rules[3]["enabled"] = false;
  fake_.SetWAFRules(rules);
  auto st = sync();
  ASSERT_FALSE(st);
  // The 4 is the length of the whole answer, including the disabled element, not the number of
  // active rules.
  EXPECT_EQ(st.error().Message(), "coordinator returned 4 rules but none compiled successfully");
  EXPECT_EQ(engineIDs(), concat(baseline_, {"keep"}));
}

TEST_F(RuleSyncTest, FailedPullsKeepTheRulesInForce) {
  const struct {
    const char* name;
    json answer;
    std::string wantError;  // the whole text, or its start when it ends in "*"
  } cases[] = {
      {"server error", {{"status", 500}, {"body", {{"error", "boom"}}}},
       "unexpected status: 500 Internal Server Error"},
      {"not found", {{"status", 404}}, "unexpected status: 404 Not Found"},
      {"object, not array", {{"body", {{"rules", json::array()}}}}, "json: cannot unmarshal object*"},
      {"wrong field type", {{"body", json::array({{{"id", "r"}, {"severity", "high"}}})}},
       "json: cannot unmarshal string into field \"severity\"*"},
      {"not JSON", {{"body", "<html>"}}, "invalid JSON: *"},
      {"connection cut", {{"close", true}}, "Get \"*"},
  };
  // Installed once for all cases: each failure must leave "keep" in place, so the next case starts
  // from the same state.
  installKeep();
  for (const auto& c : cases) {
    json answer = c.answer;
    answer["path"] = kPath;
    fake_.SetAnswer(answer);
    auto st = sync();
    ASSERT_FALSE(st) << c.name;
    const std::string& got = st.error().Message();
    // A trailing "*" asks for a prefix match. "invalid JSON: *" is cut to "invalid JSON: " and
    // must begin the message, while the rest of the text is left open.
    if (c.wantError.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.wantError.substr(0, c.wantError.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.wantError) << c.name;
    }
    EXPECT_EQ(engineIDs(), concat(baseline_, {"keep"})) << c.name;
  }
}

// One unusable rule with the log message it must cause and a part of that entry's error text. The
// name also becomes the test's name, so it has to be unique.
struct LeftOutCase {
  const char* name;
  json rule;  // id "bad"
  const char* wantMsg;
  const char* wantErrorPart;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure.
// Without it the struct would be shown as raw bytes.
void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because RuleSyncTest already derives from ::testing::Test. TestWithParam
// would bring in that base a second time.
class RuleSyncLeftOut : public RuleSyncTest, public ::testing::WithParamInterface<LeftOutCase> {};

// One bad element is warned about and left out; the good one beside it goes in.
TEST_P(RuleSyncLeftOut, BadRuleIsWarnedAndLeftOut) {
  const LeftOutCase& c = GetParam();
  // The bad rule comes first, so a sync that stopped at the first bad element would lose "good"
  // and fail here.
  fake_.SetWAFRules(json::array({c.rule, patternRule("good", "good-pattern")}));
  ASSERT_TRUE(sync());
  EXPECT_EQ(engineIDs(), concat(baseline_, {"good"}));
  // A refused rule matches nothing, whatever its conditions would have said.
  EXPECT_EQ(matched("/anything"), "");

  auto warned = log_.With(c.wantMsg);
  ASSERT_EQ(warned.size(), 1u) << c.name;
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["rule_id"], "bad");
  EXPECT_EQ(warned[0]["name"], "bad-name");
  EXPECT_NE(warned[0]["error"].get<std::string>().find(c.wantErrorPart), std::string::npos) << warned[0].dump();
  // Picks the message that was not expected, to check that a rule is reported under one cause and
  // not under both.
  const char* other = std::string_view(c.wantMsg) == "waf_remote_rule_compile_failed"
                          ? "waf_remote_rule_definition_invalid"
                          : "waf_remote_rule_compile_failed";
  EXPECT_TRUE(log_.With(other).empty()) << c.name;
  EXPECT_EQ(log_.With("waf_remote_rules_synced").back()["managed_rule_count"], 1);
}

// Adds a pattern to a definition rule, to show that the definition decides alone. If the pattern
// were a fallback, "bad" with "good-pattern" would be installed.
json withPattern(json rule, std::string pattern) {
  rule["pattern"] = std::move(pattern);
  return rule;
}

// A definition with a wrong structure, such as unknown logic or an unknown operator, is logged as
// invalid. One that is well formed but holds a "matches" value that does not compile is logged as
// a compile failure, with the condition's index counted from 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleSyncLeftOut,
    ::testing::Values(
        LeftOutCase{"pattern that does not compile", patternRule("bad", "a(b"), "waf_remote_rule_compile_failed",
                    "missing )"},
        LeftOutCase{"invalid definition wins over a good pattern",
                    withPattern(definitionRule("bad", {{"logic", "xor"}, {"conditions", {pathCondition("eq", "/")}}}),
                                "good-pattern"),
                    "waf_remote_rule_definition_invalid", "definition logic must be 'and' or 'or'"},
        LeftOutCase{"invalid definition wins over a bad pattern",
                    withPattern(definitionRule("bad", {{"conditions", {pathCondition("like", "/")}}}), "("),
                    "waf_remote_rule_definition_invalid", "condition 0 has unknown operator"},
        LeftOutCase{"definition that is not an object", definitionRule("bad", json::array({1})),
                    "waf_remote_rule_definition_invalid", "json: cannot unmarshal"},
        // Mended: a "matches" value that does not compile made its condition false on every request, so a
        // negated one matched (and blocked) every request.
        LeftOutCase{"negated matches condition that does not compile",
                    definitionRule("bad", {{"conditions", {pathCondition("matches", "[a-", true)}}}),
                    "waf_remote_rule_compile_failed", "condition 0 value: "},
        LeftOutCase{"second matches condition that does not compile",
                    definitionRule("bad", {{"logic", "or"},
                                           {"conditions", {pathCondition("eq", "/a"), pathCondition("matches", "(")}}}),
                    "waf_remote_rule_compile_failed", "condition 1 value: "}),
    [](const ::testing::TestParamInfo<LeftOutCase>& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores in these names, so "pattern that
      // does not compile" becomes "pattern_that_does_not_compile". The cast is needed because
      // isalnum is undefined for negative char values.
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(RuleSyncTest, BearerTokenIsTrimmedAndCheckedAndAbsentWithoutOne) {
  ASSERT_TRUE(sync(fake_.URL(), "  api-token\t"));
  EXPECT_TRUE(fake_.Violations().empty()) << fake_.Violations().dump();

  auto wrong = sync(fake_.URL(), "other-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "unexpected status: 401 Unauthorized");
  EXPECT_EQ(fake_.Violations().size(), 1u);

  // Clears the recorded requests and the violation from the wrong token, so the counts below cover
  // only the sync that follows.
  fake_.Reset();
  fake_.ExpectToken(kPath, nullptr);
  // A token of blanks is trimmed to nothing, and then the header is left out altogether, not sent
  // empty.
  ASSERT_TRUE(sync(fake_.URL(), "   "));
  EXPECT_TRUE(fake_.Violations().empty()) << fake_.Violations().dump();
  auto requests = fake_.Requests(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

TEST_F(RuleSyncTest, CoordinatorURLIsTrimmedOfBlanksAndTrailingSlashes) {
  // " /// " holds no blank-only text, but nothing remains once blanks and slashes are trimmed, so
  // it gets the same error.
  for (const char* blank : {"", "  ", " /// "}) {
    auto st = sync(blank);
    ASSERT_FALSE(st) << blank;
    EXPECT_EQ(st.error().Message(), "coordinator URL is empty");
  }
  ASSERT_TRUE(sync("  " + fake_.URL() + "//  "));
  // A count of 1 also shows that the three blank URLs above failed before sending a request.
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kPath);
}

// The task on an io_context run by a thread of its own, as on the control context.
class RuleSyncTaskTest : public RuleSyncTest {
 protected:
  // An empty url stands for the fake's own. A test that wants a blank URL has to pass blanks, not
  // "".
  void start(base::Duration interval, std::string url = {}) {
    ctx_ = base::Context::WithCancel(base::Context::Background());
    StartCoordinatorRuleSync(ioc_.get_executor(), ctx_, log_.logger, url.empty() ? fake_.URL() : url, kToken,
                             interval, &engine_);
    // Started after the task is in place, because run() returns as soon as the io_context has no
    // work. Its result is the number of handlers run.
    runner_ = std::async(std::launch::async, [this] { return ioc_.run(); });
  }
  // Polls (at most 10 s) until done() holds.
  static bool waitFor(const std::function<bool()>& done) {
    // 500 rounds of 20 ms make the 10 s limit, not counting the time done() itself takes.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Counts requests that reached the coordinator. The last may still be unanswered, so a test that
  // needs its effect waits with waitForInstalls() instead.
  bool waitForPulls(size_t n) {
    return waitFor([&] { return fake_.Requests(kPath).size() >= n; });
  }
  bool waitForInstalls(size_t n) {
    return waitFor([&] { return log_.With("waf_remote_rules_synced").size() >= n; });
  }
  // Cancels the context; true when the task then ended (the io_context ran out of work) within 10 s.
  bool cancelAndWaitForEnd() {
    ctx_->Cancel();
    if (runner_.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    // Stops the loop by force, since the destructor of runner_ would otherwise wait for a thread
    // that does not end.
    ioc_.stop();
    return false;
  }
  // Also runs after a failed ASSERT, when the task may still be active. valid() is false if the
  // test never called start() or has already taken the result with get().
  void TearDown() override {
    if (runner_.valid() && runner_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ctx_->Cancel();
      ioc_.stop();
    }
  }

  asio::io_context ioc_;
  base::ContextPtr ctx_;
  // Declared last so that it is destroyed first: a future from std::async blocks until its thread
  // ends, and that thread still uses ioc_ and the base fixture's members.
  std::future<size_t> runner_;
};

TEST_F(RuleSyncTaskTest, FirstSyncRunsAtOnce) {
  fake_.SetWAFRules(json::array({patternRule("m1", "one")}));
  // With an hour between ticks, a pull seen during the test can only be the first one.
  start(base::kHour);
  ASSERT_TRUE(waitForInstalls(1));
  ASSERT_TRUE(cancelAndWaitForEnd());
  EXPECT_EQ(fake_.Requests(kPath).size(), 1u);
  EXPECT_EQ(engineIDs(), concat(baseline_, {"m1"}));
}

TEST_F(RuleSyncTaskTest, FailuresAreLoggedAndTheNextTickTriesAgain) {
  fake_.SetAnswer({{"path", kPath}, {"status", 500}, {"times", 1}});
  // "replace": false queues this answer behind the single 500, so the first pull fails and later
  // ones succeed.
  fake_.SetAnswer({{"path", kPath}, {"body", json::array({patternRule("m1", "one")})}, {"replace", false}});
  start(50 * base::kMillisecond);
  // Two installs show that ticking goes on after a success as well as after the failure.
  ASSERT_TRUE(waitForInstalls(2));
  ASSERT_TRUE(cancelAndWaitForEnd());
  auto failed = log_.With("waf_remote_sync_failed");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["error"], "unexpected status: 500 Internal Server Error");
  EXPECT_GE(log_.With("waf_remote_rules_synced").size(), 2u);
  EXPECT_EQ(engineIDs(), concat(baseline_, {"m1"}));
  EXPECT_TRUE(fake_.Violations().empty()) << fake_.Violations().dump();
}

TEST_F(RuleSyncTaskTest, EndingTheContextCutsOffAStalledPull) {
  fake_.SetAnswer({{"path", kPath}, {"delay", 30}});
  start(base::kHour);
  // The request must have arrived before the context is cancelled, or the test would end the task
  // without a pull under way.
  ASSERT_TRUE(waitForPulls(1));
  ASSERT_TRUE(cancelAndWaitForEnd());
  auto failed = log_.With("waf_remote_sync_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0]["error"].get<std::string>().ends_with(": context canceled")) << failed[0].dump();
  EXPECT_TRUE(engineIDs().empty());  // nothing was installed
}

// An unchanged answer is not installed again (each install compiles the pattern sets anew); a changed
// answer, or a list someone else installed meanwhile, is.
TEST_F(RuleSyncTaskTest, UnchangedAnswerIsNotInstalledAgain) {
  fake_.SetWAFRules(json::array({patternRule("m1", "one")}));
  const uint64_t before = engine_.Generation();
  start(20 * base::kMillisecond);
  ASSERT_TRUE(waitForPulls(4));
  ASSERT_TRUE(waitForInstalls(4));  // every sync still reports the rules in force
  // At least four syncs have succeeded by now, yet only the first may have raised the generation.
  EXPECT_EQ(engine_.Generation(), before + 1);
  EXPECT_EQ(engineIDs(), concat(baseline_, {"m1"}));

  // Another writer's list is replaced by the coordinator's at the next sync, though the answer is the same.
  engine_.UpdateRules({});
  // UpdateRules({}) removed the built-in rules too, so this list can only come from a new install.
  ASSERT_TRUE(waitFor([&] { return engineIDs() == concat(baseline_, {"m1"}); }));

  fake_.SetWAFRules(json::array({patternRule("m1", "one"), patternRule("m2", "two")}));
  ASSERT_TRUE(waitFor([&] { return engineIDs() == concat(baseline_, {"m1", "m2"}); }));
  const uint64_t settled = engine_.Generation();
  // Counted from here, three further pulls of the same answer give a needless install the chance
  // to raise the generation above settled.
  const size_t pulls = fake_.Requests(kPath).size();
  ASSERT_TRUE(waitForPulls(pulls + 3));
  ASSERT_TRUE(cancelAndWaitForEnd());
  EXPECT_EQ(engine_.Generation(), settled);
  auto synced = log_.With("waf_remote_rules_synced");
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.back()["managed_rule_count"], 2);
  EXPECT_EQ(synced.back()["active_rule_count"], baseline_.size() + 2);
}

TEST_F(RuleSyncTaskTest, BlankURLStartsNothing) {
  // Blanks get past start()'s empty check and reach the task, which must treat them as no URL.
  start(50 * base::kMillisecond, " \t");
  ASSERT_EQ(runner_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(runner_.get(), 0u);  // no handler ever ran
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace kavren::waf
