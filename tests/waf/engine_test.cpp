/*
 * Drives the rule engine from outside: a test installs a rule list with UpdateRules, builds a
 * request and compares the resulting MatchResult with an expected one. Evaluate takes the body as
 * text, while Inspect is a coroutine that first captures the body stream, so helpers run it on a
 * local io_context until it finishes. GoogleTest builds a new fixture for each test, but the cases
 * inside one test share its engine. There a new list replaces the former one, while counters and
 * the BOLA cache keep their state, so the order of requests matters and expected counts are
 * running totals. Later tests cover the scan budget, window edges and list swaps under concurrent
 * evaluation.
 */
#include "waf/engine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "net/http/http.h"
#include "waf/body.h"
#include "waf/builtin_rules.h"
#include "waf/condition.h"
#include "waf/scan_budget.h"
#include "fake_clock.h"
#include "support/state_hungry_text.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

// Compiles the pattern into a shared object, so copies of a Rule point at one automaton. The check
// is non-fatal: a pattern that does not compile is reported with its text, and the caller still
// gets the unusable object.
std::shared_ptr<const re2::RE2> re(std::string_view pattern) {
  auto p = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()));
  EXPECT_TRUE(p->ok()) << pattern;
  return p;
}

// Builds a rule from the parts a test varies. Empty fields leave the rule unscoped, so it reads
// all the parts a pattern rule can read, and an empty action counts as "block" once normalised.
// The ID doubles as the name, which lets a test recognise the matching rule by its ID.
Rule patternRule(std::string id, std::string_view pattern, std::vector<std::string> fields = {},
                 std::string category = "test", std::string action = "") {
  Rule r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.Category = std::move(category);
  r.Action = std::move(action);
  r.Pattern = re(pattern);
  r.Fields = std::move(fields);
  return r;
}

// A request as the server hands it over: target split into the decoded path and the raw query.
http::Request request(std::string_view target, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  // Without a "?" this is npos, and substr(0, npos) then yields the whole target as the path.
  const std::size_t q = target.find('?');
  // A path whose percent-escapes cannot be decoded is kept as written. The query is left encoded
  // either way: "/a%20b?x=%20" gives the path "/a b" and the raw query "x=%20".
  auto path = http::UnescapePath(target.substr(0, q));
  r.url.path = path ? *path : std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.url.rawQuery = std::string(target.substr(q + 1));
  r.requestURI = std::string(target);
  r.host = "app.example.com";
  return r;
}

// Gives each test its own engine and counters. metrics_ has to be declared before engine_, because
// the engine is handed a plain pointer to it: members are built in this order and destroyed in
// reverse, so the pointer stays valid for the engine's whole life.
class EngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Metrics> metrics_ = NewMetrics();
  Engine engine_{EngineOptions{.metrics = metrics_.get()}};

  // The synchronous path: the body goes to the rules as given, with no capture and no redaction
  // before it.
  MatchResult eval(const http::Request& r, std::string_view body = "") { return engine_.Evaluate(r, body, "1.2.3.4"); }
  // The same request with the body sent, through the capture (which reads a JSON body once for the redaction
  // and the field extraction).
  MatchResult inspect(http::Request& r, const std::string& body) {
    // Declared ahead of the coroutine's result and run to completion below, so the references the
    // coroutine takes to locals stay valid while it runs.
    asio::io_context io;
    // The length has to be declared, since a request that declares 0 is passed on without its body
    // being captured.
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = http::StringBody(body);
    std::optional<MatchResult> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await engine_.Inspect(r, "1.2.3.4"); }, asio::detached);
    // Returns once the coroutine and whatever it waits for are done; before this call nothing
    // guarantees that result is filled.
    io.run();
    r.body = nullptr;  // the replacement body may hold the capture's timer, which must go before io
    // An exception leaving the coroutine is dropped by the detached token, which leaves result
    // empty; the caller then sees "not matched".
    return result.value_or(MatchResult{});
  }
  // The ID of the matched rule, "" when none matched.
  std::string matchedID(const http::Request& r, std::string_view body = "") {
    MatchResult m = eval(r, body);
    return m.Matched ? m.Rule.ID : "";
  }
};

// Surrounding spaces and letter case do not count, but a space inside the word does: "  LOG "
// becomes "log" while "lo g" becomes "block". Unknown and empty actions fall to "block", so a
// misspelt action makes a rule stricter instead of disabling it.
TEST(NormalizeRuntimeAction, KeepsTheThreeAndBlocksTheRest) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"log", "log"},     {"  LOG ", "log"},         {"skip", "skip"},   {"Challenge", "challenge"},
      {"block", "block"}, {"deny", "block"},         {"", "block"},      {"lo g", "block"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRuntimeAction(c.in), c.want) << "action " << c.in;
}

// Priorities below 1 are sorted as 1000, and equal priorities keep their order in the list. Thus
// 0, -5, 1000 and 0 form one group in the order given, behind 1 and 999 and ahead of 1001.
TEST_F(EngineTest, UpdateRulesSortsStablyByNormalisedPriority) {
  auto withPriority = [](std::string id, int p) {
    Rule r = patternRule(std::move(id), "x");
    r.Priority = p;
    return r;
  };
  engine_.UpdateRules({withPriority("zero", 0), withPriority("late", 1001), withPriority("neg", -5),
                       withPriority("early", 1), withPriority("thousand", 1000), withPriority("mid", 999),
                       withPriority("zero2", 0)});
  std::vector<std::string> ids;
  for (const Rule& r : engine_.Rules()) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "mid", "zero", "neg", "thousand", "zero2", "late"}));
  EXPECT_EQ(engine_.GetRuleCount(), 7u);
}

// A matching log rule does not end the evaluation: the first one is remembered and reported only
// when no later rule with another action matches. The reported action is the normalised one, which
// is why the "deny" rule is expected to come back as "block".
TEST_F(EngineTest, FirstNonLogMatchWinsAndLogIsReportedOnlyAlone) {
  const Rule logA = patternRule("log-a", "evil", {"url"}, "test", " LOG ");
  const Rule logB = patternRule("log-b", "evil", {"url"}, "test", "log");
  const Rule block = patternRule("block", "evil", {"url"}, "test", "deny");
  const Rule challenge = patternRule("challenge", "evil", {"url"}, "test", "Challenge");
  const Rule miss = patternRule("miss", "absent", {"url"}, "test", "skip");
  const struct {
    const char* name;
    std::vector<Rule> rules;
    std::string wantID, wantAction;
  } cases[] = {
      {"log then block", {logA, block}, "block", "block"},
      {"two logs", {logA, logB}, "log-a", "log"},
      {"log, a miss, then challenge", {logA, miss, challenge}, "challenge", "challenge"},
      {"block before log", {block, logA}, "block", "block"},
      {"log alone among misses", {miss, logB, miss}, "log-b", "log"},
      {"nothing", {miss}, "", ""},
  };
  const http::Request r = request("/evil");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.UpdateRules(c.rules);
    MatchResult m = eval(r);
    // An empty wantID stands for "no match"; the ID and action of the result are then expected to
    // be empty too.
    EXPECT_EQ(m.Matched, !c.wantID.empty());
    EXPECT_EQ(m.Rule.ID, c.wantID);
    EXPECT_EQ(m.Rule.Action, c.wantAction);
  }
}

// The counter grows by the length of the installed list, not by the number of rules tried. The
// first request matches rule one of three and still adds 3; the empty list adds 0, so the total
// stays at 3.
TEST_F(EngineTest, EveryRuleOfTheListCountsAsEvaluated) {
  engine_.UpdateRules({patternRule("first", "evil"), patternRule("second", "x"), patternRule("third", "y")});
  eval(request("/evil"));  // ends at the first rule
  EXPECT_EQ(metrics_->RulesEvaluatedTotal->Get(), 3u);
  engine_.UpdateRules({});
  eval(request("/evil"));
  EXPECT_EQ(metrics_->RulesEvaluatedTotal->Get(), 3u);
}

TEST_F(EngineTest, RulesWithoutPatternOrWithDefinition) {
  Rule empty;
  empty.ID = "empty";
  auto definition = [](std::string value) {
    RuleDefinition d;
    d.Conditions.push_back(RuleCondition{.Field = "path", .Operator = "contains", .Value = std::move(value)});
    return d;
  };
  // A definition decides alone: its pattern and fields are ignored, whichever way they would go.
  Rule byDefinition = patternRule("by-definition", "never-there", {"method"});
  // The pattern alone would miss here, as the method is GET, so a match can come only from the
  // definition.
  byDefinition.Definition = definition("admin");
  Rule definitionMisses = patternRule("definition-misses", "admin", {"url"});
  // The reverse case: the pattern would match "/admin", but the definition asks for "other".
  // Placed ahead of the rule expected to match, it would be reported first if its pattern were
  // still consulted.
  definitionMisses.Definition = definition("other");
  // A definition without conditions leaves the pattern in charge.
  Rule emptyDefinition = patternRule("empty-definition", "admin", {"url"});
  emptyDefinition.Definition = RuleDefinition{};

  const http::Request r = request("/admin");
  engine_.UpdateRules({empty, definitionMisses, byDefinition});
  EXPECT_EQ(matchedID(r), "by-definition");
  engine_.UpdateRules({empty, definitionMisses, emptyDefinition});
  EXPECT_EQ(matchedID(r), "empty-definition");
  // With neither a pattern nor a definition there is nothing to test, and the rule matches
  // nothing.
  engine_.UpdateRules({empty});
  EXPECT_EQ(matchedID(r), "");
}

// Which parts a pattern rule reads: the named ones for a scoped rule, all of them for one without Fields.
struct PartCase {
  const char* name;
  std::vector<std::string> fields;
  // Receives both the request and the body, because the body travels apart from the request until
  // eval or inspect joins them.
  std::function<void(http::Request&, std::string& body)> place;  // puts "EVIL" somewhere
  bool want;
};

// Pairs of cases mark both sides of a limit: a part the field names, and a neighbour it must leave
// alone. Values are tested decoded. "EV%49L" matches because %49 is "I", while "q=EV+IL" becomes
// "EV IL" and does not. "%2545VIL" needs two passes, first to "%45VIL" and then to "EVIL".
const PartCase kPartCases[] = {
    {"url reads the path", {"url"}, [](http::Request& r, std::string&) { r.url.path = "/a/EVIL"; }, true},
    {"url does not read the query", {"url"}, [](http::Request& r, std::string&) { r.url.rawQuery = "q=EVIL"; },
     false},
    {"query reads the raw query", {"query"}, [](http::Request& r, std::string&) { r.url.rawQuery = "EV%49L"; },
     true},
    {"query reads parameter names", {"query"}, [](http::Request& r, std::string&) { r.url.rawQuery = "EVIL=1"; },
     true},
    {"query reads parameter values ('+' is a space)", {"query"},
     [](http::Request& r, std::string&) { r.url.rawQuery = "q=EV+IL"; }, false},
    {"query does not read the path", {"query"}, [](http::Request& r, std::string&) { r.url.path = "/EVIL"; },
     false},
    {"body reads the body", {"body"}, [](http::Request&, std::string& b) { b = "x=EVIL"; }, true},
    {"body does not read headers", {"body"},
     [](http::Request& r, std::string&) { r.header.Add("User-Agent", "EVIL"); }, false},
    {"method reads the method", {"method"}, [](http::Request& r, std::string&) { r.method = "EVIL"; }, true},
    {"headers reads a listed header", {"headers"},
     [](http::Request& r, std::string&) { r.header.Add("referer", "EVIL"); }, true},
    {"headers skips an unlisted header", {"headers"},
     [](http::Request& r, std::string&) { r.header.Add("X-Custom", "EVIL"); }, false},
    {"entries are case-sensitive", {"URL", "Body"}, [](http::Request& r, std::string& b) {
       // Both parts carry the text, so accepting either "URL" or "Body" as a field name would turn
       // the case into a match.
       r.url.path = "/EVIL";
       b = "EVIL";
     },
     false},
    {"unknown entries read nothing", {"cookie"},
     [](http::Request& r, std::string&) { r.header.Add("Cookie", "EVIL"); }, false},
    {"all parts: path", {}, [](http::Request& r, std::string&) { r.url.path = "/EVIL"; }, true},
    {"all parts: query", {}, [](http::Request& r, std::string&) { r.url.rawQuery = "EVIL"; }, true},
    {"all parts: decoded parameter value", {}, [](http::Request& r, std::string&) { r.url.rawQuery = "a=%2545VIL"; },
     true},
    {"all parts: header", {}, [](http::Request& r, std::string&) { r.header.Add("Accept", "EVIL"); }, true},
    {"all parts: body", {}, [](http::Request&, std::string& b) { b = "EVIL"; }, true},
    {"all parts: not the method", {}, [](http::Request& r, std::string&) { r.method = "EVIL"; }, false},
};

// Joins the engine fixture with the parameter interface, so a table row gets a new engine along
// with eval and inspect.
class PartTest : public EngineTest, public ::testing::WithParamInterface<PartCase> {};

// Runs the row twice on the same request, first with the body handed over as text and then through
// the capture, and expects the same verdict. The order matters: inspect changes the request's
// length and body, and eval should see it as the row left it.
TEST_P(PartTest, PatternReadsTheNamedParts) {
  const PartCase& c = GetParam();
  engine_.UpdateRules({patternRule("rule", "EVIL", c.fields)});
  http::Request r = request("/");
  std::string body;
  c.place(r, body);
  EXPECT_EQ(eval(r, body).Matched, c.want);
  EXPECT_EQ(inspect(r, body).Matched, c.want) << "through the capture";
}

// Rows are named by position because GoogleTest allows no spaces or punctuation in test names. The
// fourth row is "case3", so inserting a row renames those behind it.
INSTANTIATE_TEST_SUITE_P(Parts, PartTest, ::testing::ValuesIn(kPartCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A header is tested as "Name: value", with the name spelled as in the engine's list. The values
// of a repeated header are tested one by one and then joined with ", ", so an anchored pattern can
// match "a", "b" or "a, b".
TEST_F(EngineTest, HeaderTestNamesTheFieldAsListedAndJoinsRepeatedValues) {
  http::Request r = request("/");
  r.header.Add("x-forwarded-for", "a");
  r.header.Add("X-Forwarded-For", "b");
  r.header.Add("Accept", "");
  const struct {
    std::string_view pattern;
    bool want;
  } cases[] = {
      {"^X-Forwarded-For: a$", true},
      {"^X-Forwarded-For: b$", true},
      {"^X-Forwarded-For: a, b$", true},
      {"^x-forwarded-for", false},  // the list's spelling, not the client's
      {"^Accept: ", false},         // an empty value alone is not tested
  };
  for (const auto& c : cases) {
    engine_.UpdateRules({patternRule("h", c.pattern, {"headers"})});
    EXPECT_EQ(eval(r).Matched, c.want) << c.pattern;
  }
  // Two empty values still make a join to test.
  http::Request empties = request("/");
  // Two empty values join to ", ", so the tested text is "Accept: , ". A single empty value gives
  // no text to test, as the table above expects of "^Accept: ".
  empties.header.Add("Accept", "");
  empties.header.Add("Accept", "");
  engine_.UpdateRules({patternRule("h", "^Accept: , $", {"headers"})});
  EXPECT_TRUE(eval(empties).Matched);
}

// The rule's category picks which headers a "headers" rule reads; it is compared without regard to
// case or surrounding spaces, as " Auth " and "SMUGGLING" show. A header can be read under one
// category and ignored under another, so rows come in both kinds.
TEST_F(EngineTest, HeaderListFollowsTheCategory) {
  const struct {
    const char* header;
    std::string_view category;
    bool want;
  } cases[] = {
      {"Cookie", "auth", true},
      {"Cookie", "xss", false},
      {"X-Forwarded-Host", " Auth ", true},
      {"User-Agent", "auth", false},
      {"User-Agent", "scanner", true},
      {"Spring-Cloud-Function-Routing-Expression", "rce", true},
      {"Upgrade", "SMUGGLING", true},
      {"Upgrade", "rce", false},
      {"HTTP2-Settings", "smuggling", true},
      {"Referer", "smuggling", false},
  };
  for (const auto& c : cases) {
    http::Request r = request("/");
    r.header.Add(c.header, "EVIL");
    engine_.UpdateRules({patternRule("h", "EVIL", {"headers"}, std::string(c.category))});
    EXPECT_EQ(eval(r).Matched, c.want) << c.header << " under " << c.category;
  }
  // The host is not a header field of the request, so the listed "Host" finds nothing.
  http::Request r = request("/");
  // The host lives in its own member of the request. No header named "Host" is added, so a rule
  // that lists it has nothing to read.
  r.host = "EVIL";
  engine_.UpdateRules({patternRule("h", "EVIL", {"headers"}, "auth")});
  EXPECT_FALSE(eval(r).Matched);
}

// SSRF rules read the SSRF vectors only, whatever their Fields say.
struct SSRFCase {
  // Like PartCase but without fields, since a rule of this category takes its texts from a fixed
  // set of places and ignores what Fields name.
  const char* name;
  std::function<void(http::Request&, std::string& body)> place;
  bool want;
};

// Sets the content type along with the body, because JSON members are extracted only from a body
// whose type is a JSON one; with "text/plain" the same text yields no vector.
void jsonBody(http::Request& r, std::string& body, std::string json, std::string type = "application/json") {
  r.header.Set("Content-Type", type);
  body = std::move(json);
}

// The rule's pattern is anchored at the start, so a hit shows that a value was tested alone,
// without a header name or JSON syntax before it. Names are unescaped, trimmed and lower-cased
// before they are compared: "+url+" becomes "url". The doubled backslash in the raw string
// survives JSON parsing as a backslash-u escape, which is decoded afterwards to give "url".
const SSRFCase kSSRFCases[] = {
    {"never the path", [](http::Request& r, std::string&) { r.url.path = "/fetch/http://127.0.0.1/"; }, false},
    {"parameter name lower-cased", [](http::Request& r, std::string&) {
       r.url.rawQuery = "Redirect_URI=http%3A%2F%2F127.0.0.1%2F";
     },
     true},
    {"name trimmed", [](http::Request& r, std::string&) { r.url.rawQuery = "+url+=http://127.0.0.1/"; }, true},
    {"every value of the parameter", [](http::Request& r, std::string&) {
       r.url.rawQuery = "next=https://ok.example&next=http://127.0.0.1/";
     },
     true},
    {"other parameter names", [](http::Request& r, std::string&) { r.url.rawQuery = "q=http://127.0.0.1/"; },
     false},
    {"Referer value alone", [](http::Request& r, std::string&) { r.header.Add("Referer", "http://127.0.0.1/"); },
     true},
    {"only the first Referer", [](http::Request& r, std::string&) {
       // The address stands in the second value on purpose. Unlike query parameters, where all
       // values are tested, this header contributes its first value alone.
       r.header.Add("Referer", "https://ok.example/");
       r.header.Add("Referer", "http://127.0.0.1/");
     },
     false},
    {"X-Forwarded-Host", [](http::Request& r, std::string&) { r.header.Add("X-Forwarded-Host", "http://127.0.0.1"); },
     true},
    {"not the request host", [](http::Request& r, std::string&) { r.host = "http://127.0.0.1"; }, false},
    {"not other headers", [](http::Request& r, std::string&) { r.header.Add("Origin", "http://127.0.0.1/"); },
     false},
    {"JSON member", [](http::Request& r, std::string& b) { jsonBody(r, b, R"({"url":"http://127.0.0.1/"})"); },
     true},
    {"JSON key trimmed and lower-cased",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"({" WebHook ":"http://127.0.0.1/"})"); }, true},
    {"JSON key with a backslash-u escape after parsing",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"({"\\u0075rl":"http://127.0.0.1/"})"); }, true},
    {"+json type with parameters",
     [](http::Request& r, std::string& b) {
       // The type is accepted after trimming, lower-casing and cutting at ";", which leaves
       // "application/problem+json" with its JSON suffix.
       jsonBody(r, b, R"({"src":"http://127.0.0.1/"})", " Application/Problem+JSON ; charset=utf-8");
     },
     true},
    {"JSON needs a JSON type",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"({"url":"http://127.0.0.1/"})", "text/plain"); },
     false},
    {"JSON of another key",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"({"note":"http://127.0.0.1/"})"); }, false},
    {"first JSON value, trailing text ignored",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"( {"url":"http://127.0.0.1/"} {"x": )"); }, true},
    {"JSON five levels down",
     [](http::Request& r, std::string& b) {
       // Containers count as levels, arrays included: the object under "a" is level 1, the array
       // under "b" 2, its element 3, the object under "c" 4 and the one under "d" 5. Members at
       // level 5 are still read.
       jsonBody(r, b, R"({"a":{"b":[{"c":{"d":{"url":"http://127.0.0.1/"}}}]}})");
     },
     true},
    {"JSON six levels down",
     [](http::Request& r, std::string& b) {
       // The extra array pushes the innermost object to level 6, past the limit, so its "url" is
       // not extracted.
       jsonBody(r, b, R"({"a":{"b":[[{"c":{"d":{"url":"http://127.0.0.1/"}}}]]}})");
     },
     false},
    // Regression: a repeated key kept one value, so the harmless copy could hide the other.
    {"repeated JSON key, bad value last",
     [](http::Request& r, std::string& b) {
       jsonBody(r, b, R"({"url":"https://ok.example/","url":"http://127.0.0.1/"})");
     },
     true},
    {"repeated JSON key, bad value first",
     [](http::Request& r, std::string& b) {
       jsonBody(r, b, R"({"url":"http://127.0.0.1/","url":"https://ok.example/"})");
     },
     true},
    // The capture redacts these before the rules see them; the field extraction reads the same value.
    {"JSON member beside a redacted secret",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"({"token":"t","l":[{"url":"http://127.0.0.1/"}]})"); },
     true},
    {"redaction stops at trailing text, extraction does not",
     [](http::Request& r, std::string& b) { jsonBody(r, b, R"({"password":"p","url":"http://127.0.0.1/"} x)"); },
     true},
};

// Brings the engine fixture and a row of the table together; a row starts with a new engine.
class SSRFTest : public EngineTest, public ::testing::WithParamInterface<SSRFCase> {};

TEST_P(SSRFTest, ReadsTheVectorsOnly) {
  const SSRFCase& c = GetParam();
  // The fields name "url" and the category has stray spaces and capitals, yet the vectors decide:
  // neither the scope nor the spelling may change what this rule reads.
  engine_.UpdateRules({patternRule("ssrf", R"(^https?://127\.0\.0\.1)", {"url"}, " SSRF ")});
  http::Request r = request("/");
  std::string body;
  c.place(r, body);
  EXPECT_EQ(eval(r, body).Matched, c.want);
}

INSTANTIATE_TEST_SUITE_P(Vectors, SSRFTest, ::testing::ValuesIn(kSSRFCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Scalars come out as key and text pairs in document order, and repeated keys are all kept.
// Numbers keep their spelling, so -1.50e3 is not rewritten; null is left out, and so is a bare
// array element, which has no key.
TEST(ExtractJSONFieldsRecursive, ScalarsInDocumentOrderWithRepeatsAndDepth) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(extractJSONFieldsRecursive(R"({"a":"x","n":-1.50e3,"t":true,"f":false,"z":null,"o":{"a":"y"},)"
                                       R"("l":[{"a":"z"},"bare"],"a":"w"})",
                                       5),
            (Fields{{"a", "x"}, {"n", "-1.50e3"}, {"t", "true"}, {"f", "false"}, {"a", "y"}, {"a", "z"}, {"a", "w"}}));
  // The limit counts steps below the outermost value. With 0 the object under "a" is not entered,
  // with 1 it is, and its member "b" appears.
  EXPECT_EQ(extractJSONFieldsRecursive(R"({"a":{"b":"deep"}})", 0), (Fields{}));
  EXPECT_EQ(extractJSONFieldsRecursive(R"({"a":{"b":"deep"}})", 1), (Fields{{"b", "deep"}}));
  // Empty, malformed and incomplete texts give an empty list, and so do valid scalars at the top,
  // because no key belongs to them.
  for (std::string_view none : {"", "  \n", "not json", "[1,2", "\"just a string\"", "42"}) {
    EXPECT_EQ(extractJSONFieldsRecursive(none, 5), (Fields{})) << none;
  }
}

// A bearer token whose payload is the given JSON.
std::string bearer(std::string_view payload) {
  // Three parts joined by dots, as a compact JWT has them. The last part is a fixed word and no
  // real signature, which suffices because the tenant is read from the payload without
  // verification.
  return "Bearer " + base::Base64RawURLEncode(R"({"alg":"HS256"})") + "." + base::Base64RawURLEncode(payload) +
         ".sig";
}

// An engine with a cache of ten objects and a lifetime of one hour on a clock the test moves by
// hand. clock_ is declared first because the cache reads time through it, so it has to outlive the
// engine.
class BOLAEngineTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  std::unique_ptr<Metrics> metrics_ = NewMetrics();
  Engine engine_{EngineOptions{.bola = NewBOLACache(10, base::kHour, clock_.Func()), .metrics = metrics_.get()}};

  // Sends one request on behalf of a tenant. The tenant is pasted into the JSON without escaping,
  // so pass text that needs none. Successive calls build on each other: the first tenant seen for
  // an object becomes its owner.
  MatchResult get(std::string_view target, std::string_view tenant, std::string host = "app.example.com") {
    http::Request r = request(target);
    r.host = std::move(host);
    r.header.Add("Authorization", bearer(R"({"tenant_id":")" + std::string(tenant) + R"("})"));
    return engine_.Evaluate(r, "", "1.2.3.4");
  }
};

// The first tenant to touch an object owns it, and a later request of another tenant is reported
// with the action "log". Reporting does not hand the object over, which is why t1 is accepted
// again afterwards and t2 is reported a second time.
TEST_F(BOLAEngineTest, AnotherTenantWithinTheHourIsReportedAndTheOwnerStays) {
  EXPECT_FALSE(get("/api/orders/42", "t1").Matched);
  MatchResult m = get("/api/orders/42", "t2");
  ASSERT_TRUE(m.Matched);
  EXPECT_EQ(m.Rule.ID, "kavren.auth.bola_cross_tenant");
  EXPECT_EQ(m.Rule.Name, "BOLA-CrossTenant");
  EXPECT_EQ(m.Rule.Action, "log");
  EXPECT_FALSE(get("/api/orders/42", "t1").Matched);  // still t1's
  EXPECT_TRUE(get("/api/orders/42", "t2").Matched);

  // An hour without any access lets the object go; the next tenant owns it.
  clock_.Advance(base::kHour + base::kSecond);
  // One second past the hour the entry has run out, so t2 becomes the owner and t1 is now the
  // stranger. This accounts for the single expiration counted below.
  EXPECT_FALSE(get("/api/orders/42", "t2").Matched);
  EXPECT_TRUE(get("/api/orders/42", "t1").Matched);
  EXPECT_EQ(engine_.BOLA()->Expirations(), 1u);
}

// Regression: the key was the bare id, so /users/1 of two services, or two collections' 1, were one object.
TEST_F(BOLAEngineTest, ObjectsAreKeyedOnHostCollectionAndID) {
  // Host, collection and id together form the key. The next two requests change one part each and
  // must count as new objects. The last one writes the first host with capitals and a port, and
  // must be recognised as t1's object.
  EXPECT_FALSE(get("/users/1", "t1", "a.example.com").Matched);
  EXPECT_FALSE(get("/users/1", "t2", "b.example.com").Matched);
  EXPECT_FALSE(get("/orders/1", "t2", "a.example.com").Matched);
  // The same host however the client spells it.
  EXPECT_TRUE(get("/users/1", "t2", "A.Example.com:443").Matched);
}

// Regression: tenant and host come unverified from the client and were stored whole, so 10,000 entries of
// megabyte-long texts could pin gigabytes.
TEST_F(BOLAEngineTest, OverlongTenantOrHostIsNotRemembered) {
  get("/users/1", std::string(kMaxBOLATenantBytes + 1, 't'));
  get("/users/1", "t1", std::string(kMaxBOLAHostBytes + 1, 'h'));
  // One byte over either limit is enough for the access to be left out of the cache.
  EXPECT_EQ(engine_.BOLA()->Size(), 0u);
  get("/users/1", std::string(kMaxBOLATenantBytes, 't'), std::string(kMaxBOLAHostBytes, 'h'));
  // Both texts are exactly at their limits here and are stored, so the limits themselves are still
  // allowed.
  EXPECT_EQ(engine_.BOLA()->Size(), 1u);
}

// The ownership check comes after the rules and is skipped when one of them matched, even a log
// rule. Misses() tells whether it ran, since the first access to an object counts as one.
TEST_F(BOLAEngineTest, RunsOnlyForRequestsNoRuleMatched) {
  engine_.UpdateRules({patternRule("block", "blocked", {"url"}), patternRule("log", "logged", {"url"}, "t", "log")});
  get("/orders/7/blocked", "t1");
  get("/orders/7/logged", "t1");
  EXPECT_EQ(engine_.BOLA()->Misses(), 0u);  // nothing recorded
  EXPECT_FALSE(get("/orders/7", "t1").Matched);
  EXPECT_EQ(engine_.BOLA()->Misses(), 1u);
  // A cross-tenant request that a rule matches reports that rule, not BOLA.
  EXPECT_EQ(get("/orders/7/logged", "t2").Rule.ID, "log");
  // Order 7 belongs to t1 by now, so the last request of t2 would have been counted here if the
  // check had run beside the log rule.
  EXPECT_EQ(engine_.BOLA()->CrossTenant(), 0u);
}

// The check needs both a tenant and an object. "/health" names no object and "/users/" has an
// empty id; without a token, or with a list in "aud", no tenant results.
TEST_F(BOLAEngineTest, NoTenantOrNoObjectMeansNoCheck) {
  http::Request noToken = request("/users/9");
  EXPECT_FALSE(engine_.Evaluate(noToken, "", "").Matched);
  get("/health", "t1");
  get("/users/", "t1");
  http::Request audList = request("/users/9");
  audList.header.Add("Authorization", bearer(R"({"aud":["t1","t2"]})"));
  EXPECT_FALSE(engine_.Evaluate(audList, "", "").Matched);
  // Not matching would prove little, since a first access is unmatched as well. The count of 0
  // shows that nothing was recorded.
  EXPECT_EQ(engine_.BOLA()->Misses(), 0u);
}

// The second tenant's request would be reported if a cache existed. A default-built engine has
// none, and callers of BOLA() must expect a null pointer.
TEST(EngineWithoutBOLA, ReportsNothingForCrossTenantAccess) {
  Engine engine;
  for (std::string_view tenant : {"t1", "t2"}) {
    http::Request r = request("/users/1");
    r.header.Add("Authorization", bearer(R"({"tid":")" + std::string(tenant) + R"("})"));
    EXPECT_FALSE(engine.Evaluate(r, "", "").Matched);
  }
  EXPECT_EQ(engine.BOLA(), nullptr);
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // An empty optional unsets the variable, which differs from setting it to "". The old value is
  // copied before the change, because the pointer from getenv may not survive it. The environment
  // belongs to the whole process, so use this while no other thread reads it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restores the former value, or removes the variable if it was not set before. Objects in one
  // scope are undone in reverse order.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer and not copied: the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The variables are read while the engine is built, so they have to be set before NewEngine is
// called. Unset means the cache is on, and spaces around the size are ignored.
TEST(NewEngine, BaselineAndBOLASettingsFromTheEnvironment) {
  {
    ScopedEnv enabled("KAVREN_WAF_BOLA_ENABLED", std::nullopt);
    ScopedEnv size("KAVREN_WAF_BOLA_MAX_SIZE", " 2 ");
    ScopedEnv ttl("KAVREN_WAF_BOLA_TTL_SECONDS", "60");
    auto engine = NewEngine();
    ASSERT_NE(engine->BOLA(), nullptr);
    EXPECT_EQ(engine->BOLA()->MaxSize(), 2);
    EXPECT_EQ(engine->BOLA()->TTL(), 60 * base::kSecond);
    EXPECT_EQ(engine->GetRuleCount(), BaselineRules().size());
  }
  // Besides the usual words for "off", the unknown word "nope" disables the cache too, so a
  // misspelt value does not turn it on.
  for (const char* off : {"false", "0", "off", "nope"}) {
    ScopedEnv enabled("KAVREN_WAF_BOLA_ENABLED", off);
    EXPECT_EQ(NewEngine()->BOLA(), nullptr) << off;
  }
}

// A caller may change the list it gets without touching later ones, as the renamed first rule
// shows. The compiled patterns are shared between copies, so a further list costs no
// recompilation.
TEST(BaselineRules, FreshCopiesSharingPatternsAndTheOverlayAfterThem) {
  std::vector<Rule> a = BaselineRules();
  ASSERT_FALSE(a.empty());
  a[0].ID = "changed";
  const std::vector<Rule> b = BaselineRules();
  EXPECT_NE(b[0].ID, "changed");
  EXPECT_EQ(a[0].Pattern, b[0].Pattern);

  const std::vector<Rule> overlay{patternRule("o1", "x"), patternRule("o2", "y")};
  const std::vector<Rule> managed = BuildManagedRuleSet(overlay);
  // Fatal on a mismatch, because the loop and the two lines after it index by these sizes.
  ASSERT_EQ(managed.size(), b.size() + 2);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(managed[i].ID, b[i].ID);
  EXPECT_EQ(managed[b.size()].ID, "o1");
  EXPECT_EQ(managed[b.size() + 1].ID, "o2");
  EXPECT_EQ(BuildManagedRuleSet({}).size(), b.size());
  EXPECT_EQ(&GetEngine(), &GetEngine());
}

// Inspect reads the start of the body for the rules, and the reader after it must still receive
// all of it. The rows vary the real and the declared length, where -1 means that no length was
// declared, as with a chunked body.
TEST_F(EngineTest, InspectCapturesTheBodyAndHandsItOnWhole) {
  engine_.UpdateRules({patternRule("body", "needle", {"body"})});
  const int64_t limit = BodyInspectionLimit();
  const struct {
    const char* name;
    std::string body;
    int64_t declared;
    bool wantMatch;
    uint64_t wantTruncated;
  } cases[] = {
      {"short body", "a needle here", 13, true, 0},
      {"chunked body", "a needle here", -1, true, 0},
      {"declared empty: not captured", "needle", 0, false, 0},
      {"needle past the limit", std::string(static_cast<std::size_t>(limit) + 1, 'a') + "needle", -1, false, 1},
      {"declared length above the limit", "needle", limit + 1, true, 1},
  };
  // The counter belongs to the fixture and is not reset between rows, so the expected value is
  // summed up row by row. A declared length above the limit counts as truncated even though the
  // six bytes actually sent are inspected and match.
  uint64_t truncated = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;  // outlives the request: the replacement body may hold the capture's timer
    http::Request r = request("/upload", "POST");
    r.contentLength = c.declared;
    r.body = http::StringBody(c.body);
    std::optional<MatchResult> result;
    std::string forwarded;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await engine_.Inspect(r, "1.2.3.4");
          // Reads from r.body after the inspection, as the next handler would. Allowing one byte
          // more than the body's size lets a surplus byte show up instead of being cut off.
          auto rest = co_await http::ReadAll(*r.body, c.body.size() + 1);
          if (rest) forwarded = std::move(*rest);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Matched, c.wantMatch);
    // Compares inside EXPECT_TRUE so that a failure prints two sizes; EXPECT_EQ would print both
    // bodies, and one of them is longer than the inspection limit.
    EXPECT_TRUE(forwarded == c.body) << "forwarded " << forwarded.size() << " of " << c.body.size() << " bytes";
    truncated += c.wantTruncated;
    EXPECT_EQ(metrics_->BodyTruncatedTotal->Get(), truncated);
  }
}

// Text an ordinary client sends, repeated to `size` bytes.
std::string repeatedTo(std::string_view unit, std::size_t size) {
  // The unit must not be empty, or the loop below would not end.
  std::string s;
  while (s.size() < size) s += unit;
  // Cuts the overshoot: a unit of 10 bytes and a size of 25 grow the text to 30 bytes and leave
  // 25. The cut goes by bytes and may split a multi-byte character at the end.
  s.resize(size);
  return s;
}

class ScanBudgetTest : public ::testing::Test {
 protected:
  // Uses the built-in rules instead of a small test list, because the cost of a scan depends on
  // the automata these patterns build.
  void SetUp() override { engine_.UpdateRules(BaselineRules()); }

  // The inspection of body sent as contentType (captured and redacted, as for live traffic) and the thread CPU
  // time it took, in nanoseconds.
  std::pair<MatchResult, int64_t> timed(const std::string& body, std::string_view contentType = "text/plain") {
    asio::io_context io;
    http::Request r = request("/api/import", "POST");
    r.header.Set("Content-Type", contentType);
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = http::StringBody(body);
    std::optional<MatchResult> result;
    // The clock counts this thread's CPU time, and io.run() below executes the coroutine on this
    // same thread, so waiting and other processes do not enter the measurement. Building the
    // request happens before it starts.
    const int64_t t0 = threadCPUNanos();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await engine_.Inspect(r, "203.0.113.7"); },
        asio::detached);
    io.run();
    const int64_t ns = threadCPUNanos() - t0;
    r.body = nullptr;  // the replacement body may hold the capture's timer, which must go before io
    return {result.value_or(MatchResult{}), ns};
  }

  std::unique_ptr<Metrics> metrics_ = NewMetrics();
  Engine engine_{EngineOptions{.metrics = metrics_.get()}};
};

// The body built to make the automata grow is refused with the budget's rule, at a cost bounded by what an
// ordinary body of the same size costs (measured here, on this machine, so that a slow or loaded one does not
// matter); ordinary large bodies of several kinds pass untouched.
TEST_F(ScanBudgetTest, StateHungryBodyIsRefusedAndOrdinaryBodiesPass) {
  constexpr std::size_t kSize = 1u << 20;
  // Builds valid JSON just under kSize. The loop stops 200 bytes early, which leaves room for one
  // more record and the closing; the empty object appended last absorbs the comma behind the final
  // record. The running number keeps the records from being identical.
  const std::string json = [] {
    std::string s = "[";
    for (int i = 0; s.size() < kSize - 200; ++i) {
      const std::string n = std::to_string(10000 + i);
      s += "{\"order\":" + n + ",\"customer\":\"Client " + n + "\",\"mail\":\"user" + n +
           "@shop.example\",\"lines\":[{\"sku\":\"A-" + n + "\",\"count\":3,\"price\":4.5}],\"paid\":true},";
    }
    s += "{}]";
    return s;
  }();
  const struct {
    const char* name;
    std::string body;
    const char* contentType;
  } ordinary[] = {
      {"json records", json, "application/json"},
      {"prose in several scripts",
       repeatedTo("The delivery arrived on Tuesday, two boxes out of three; the third is still at the depot.\n"
                  "Die Lieferung kam am Dienstag. La livraison est arrivée mardi. Доставка прибыла во вторник. "
                  "配送は火曜日に届きました。 التسليم وصل يوم الثلاثاء.\n",
                  kSize),
       "text/plain"},
      {"base64 upload", repeatedTo(base::Base64StdEncode(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\x00"
                                                                       "\0\0\x01\x00\x08\x06\0\0\0\x5c\x72\xa8\x66",
                                                                       33)),
                                   kSize),
       "text/plain"},
      {"csv export", repeatedTo("2026-12-01,ORD-77812,\"Smith, Anna\",3,19.99,EUR,shipped\n", kSize), "text/csv"},
  };
  int64_t ordinaryNs = 0;
  for (const auto& c : ordinary) {
    SCOPED_TRACE(c.name);
    (void)timed(c.body, c.contentType);  // the first search of a kind of text builds its automaton states
    // The second run is the one judged and timed. The first pays for building states, which would
    // inflate the yardstick and loosen the bound below.
    const auto [m, ns] = timed(c.body, c.contentType);
    EXPECT_FALSE(m.Matched) << m.Rule.ID;
    if (std::string_view(c.name) == "json records") ordinaryNs = ns;
  }
  // A yardstick of 0 would make the comparison further down meaningless, so the test stops here
  // instead.
  ASSERT_GT(ordinaryNs, 0);

  const std::string hungry = testsupport::StateHungryText(kSize);
  const auto [m, ns] = timed(hungry);
  // Fatal, because the fields checked next describe the budget's own rule only if there was a
  // match.
  ASSERT_TRUE(m.Matched);
  EXPECT_EQ(m.Rule.ID, "kavren.anomaly.inspection_budget");
  EXPECT_EQ(m.Rule.Action, "block");
  EXPECT_EQ(m.Rule.Category, "anomaly");
  // The bound is relative: if the JSON body took 10 ms, refusing the state-hungry one may take up
  // to 200 ms. A slower machine raises both figures together.
  EXPECT_LE(ns, 20 * ordinaryNs) << "refused after " << ns / 1000 << " us; an ordinary body took "
                                 << ordinaryNs / 1000 << " us";
  // A state-hungry text short enough to be searched whole is inspected, not refused.
  EXPECT_NE(timed(hungry.substr(0, 1500)).first.Rule.ID, "kavren.anomaly.inspection_budget");
}

// A long text is searched in windows: an attack anywhere (before an edge, across the end of a window, across
// the start of the next, at the very end) is found, by a set and by a rule tested alone; and what a window's
// edges would make of "^" and "\b" is not taken for a match.
TEST_F(EngineTest, LongTextsAreSearchedWithoutLosingMatchesAtWindowEdges) {
  // One rule for each thing a window edge can spoil: a phrase cut in two, word boundaries, and the
  // anchors at the start and end of the text.
  const std::vector<Rule> list{
      patternRule("sqli", R"((?i)union\s+select)", {"body"}),
      patternRule("word", R"(\bneedle\b)", {"body"}),
      patternRule("start", R"(^begin)", {"body"}),
      patternRule("end", R"(finish$)", {"body"}),
  };
  // Windows start at multiples of w and reach o bytes into the next one, so the first covers 0 to
  // w + o and the second starts at w. A phrase at w + o - 5 is cut by the first window's end but
  // lies whole in the second, while one at w - 5 lies whole in the first.
  const std::size_t w = kScanWindow;
  const std::size_t o = kScanOverlap;
  const struct {
    const char* name;
    std::size_t at;  // where the attack starts
    std::string attack;
    const char* rule;  // the rule that reads it
    bool want;
  } cases[] = {
      {"inside the first window", 100, "UNION SELECT", "sqli", true},
      {"across the end of a window", w + o - 5, "union  select", "sqli", true},
      {"across the start of a window", w - 5, "union select", "sqli", true},
      {"across a later window's end", 2 * w + o - 3, "union select", "sqli", true},
      {"at the very end", 3 * w - 12, "union select", "sqli", true},
      {"a word that a window start would cut off", w, "needle", "word", false},
      {"a word that a window end would cut off", w + o - 6, "needle", "word", false},
      {"a whole word at a window start", w - 1, " needle ", "word", true},
      {"a text start that is a window start", w, "begin", "start", false},
      {"a text end that is a window end", w + o - 6, "finish", "end", false},
      {"the true text end", 3 * w - 6, "finish", "end", true},
  };
  for (const auto& c : cases) {
    // The filler is a word character, so a needle placed directly between two x has no boundary in
    // the full text. A hit there could come only from mistaking a window's edge for the end of a
    // word.
    std::string body(3 * w, 'x');
    body.replace(c.at, c.attack.size(), c.attack);
    // In a set with the others, and alone (a single rule has no set).
    for (const bool inSet : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (inSet ? " (set)" : " (alone)"));
      std::vector<Rule> rules;
      for (const Rule& r : list) {
        // The lone run keeps just the rule the row is about, which sends the same text through the
        // search without a set.
        if (inSet || r.ID == c.rule) rules.push_back(r);
      }
      engine_.UpdateRules(rules);
      // Comparing the ID also catches a wrong rule answering for the right one, which a plain
      // "matched" would hide.
      EXPECT_EQ(matchedID(request("/upload", "POST"), body), c.want ? c.rule : "");
    }
  }
}

// Lists swapped while other threads evaluate: every evaluation sees one whole list (its last rule, the only one
// that matches, names the list, and the evaluated count adds up to the lengths of the lists seen).
TEST(EngineConcurrency, SwapsUnderConcurrentInspectionLoseNothing) {
  auto metrics = NewMetrics();
  Engine engine(EngineOptions{.metrics = metrics.get()});
  // Puts the single matching rule last, so reaching it means the whole list was walked, and its ID
  // tells which list that was. The small list has 2 + 1 = 3 rules and the large one 9 + 1 = 10.
  auto list = [](std::string name, std::size_t misses) {
    std::vector<Rule> rules;
    for (std::size_t i = 0; i < misses; ++i) rules.push_back(patternRule(name + "-miss", "absent", {"url"}));
    rules.push_back(patternRule(name, "target", {"url"}));
    return rules;
  };
  const std::vector<Rule> small = list("small", 2), large = list("large", 9);
  // Installed before the threads start, so that no reader evaluates an engine without a list and
  // counts it as wrong.
  engine.UpdateRules(small);

  constexpr int kReaders = 4, kWriters = 2, kSwaps = 300, kEvaluations = 1500;
  std::atomic<uint64_t> expectedEvaluated{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // The writers are out of step: in round 0 the first installs the large list and the second
      // the small one, so both lists keep being swapped in throughout.
      for (int i = 0; i < kSwaps; ++i) engine.UpdateRules((i + w) % 2 == 0 ? large : small);
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      const http::Request r = request("/target");
      for (int i = 0; i < kEvaluations; ++i) {
        const MatchResult m = engine.Evaluate(r, "", "");
        // Adds the length of the list this evaluation reports, 3 or 10. Any other ID, including
        // none, means the reader did not see a complete list.
        if (m.Rule.ID == "small") expectedEvaluated += small.size();
        else if (m.Rule.ID == "large") expectedEvaluated += large.size();
        else ++wrong;
        // Another swap may have happened since the evaluation, so the count need not belong to the
        // same list; it must still be one of the two lengths.
        const std::size_t n = engine.GetRuleCount();
        if (n != small.size() && n != large.size()) ++wrong;
      }
    });
  }
  // The totals are compared only after all threads have ended, when neither counter can change any
  // more.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  // Equality shows that no evaluation was counted with the length of a list other than the one it
  // matched in, and that no increment was lost among the 4 * 1500 concurrent evaluations.
  EXPECT_EQ(metrics->RulesEvaluatedTotal->Get(), expectedEvaluated.load());
  // The last install is what stays.
  engine.UpdateRules(large);
  EXPECT_EQ(engine.GetRuleCount(), large.size());
  EXPECT_EQ(engine.Evaluate(request("/target"), "", "").Rule.ID, "large");
}

}  // namespace
}  // namespace kavren::waf
