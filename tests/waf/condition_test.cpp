/*
 * Exercises the life of a WAF rule condition: parsed from JSON, validated, prepared, and evaluated
 * against a request context. Most tests are tables whose rows pair an input with the wanted
 * result, and SCOPED_TRACE names the row when a check fails. The evaluation tests fill a request,
 * let buildRequestContext derive a context from it, and run conditions on that context, which
 * holds pointers and views into the request and body, so those must outlive it. Unprepared matches
 * conditions go through one shared cache of compiled expressions, so tests that depend on its
 * contents use patterns of their own and do not expect it to start empty.
 */
#include "waf/condition.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "net/http/http.h"
#include "waf/request_context.h"

namespace kavren::waf {
namespace {

// Leaves ID at its default and does not call Prepare(), so a matches condition built here has its
// pattern looked up when it is evaluated. Tests that want the other path call Prepare() themselves
// or go through the JSON parser.
RuleCondition cond(std::string field, std::string op, std::string value, bool negated = false,
                   std::string headerName = "") {
  RuleCondition c;
  c.Field = std::move(field);
  c.Operator = std::move(op);
  c.Value = std::move(value);
  c.HeaderName = std::move(headerName);
  c.Negated = negated;
  return c;
}

// Error text of ParseRuleDefinitionJSON, "" when it succeeds.
std::string parseError(std::string_view raw) {
  auto got = ParseRuleDefinitionJSON(raw);
  return got ? "" : got.error().Message();
}

TEST(ParseRuleDefinitionJSON, BlankInputIsNoDefinition) {
  for (std::string_view raw : {"", "  \n"}) {
    // The result has two layers: the outer one tells whether parsing succeeded, the inner one
    // whether there was a definition. Blank text succeeds with nothing inside, while the literal
    // null is an error.
    auto got = ParseRuleDefinitionJSON(raw);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(ParseRuleDefinitionJSON, DecodesEveryKey) {
  // The second condition leaves out the optional keys and carries one the decoder does not know,
  // which must be ignored and not refused.
  auto got = ParseRuleDefinitionJSON(R"({"logic":" OR ","conditions":[
      {"id":"c1","field":"header","operator":"eq","value":"v","header_name":"X-A","negated":true},
      {"field":"path","operator":"matches","value":"^/x","unknown":1}]})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const RuleDefinition& def = **got;
  // Logic is kept exactly as written. Trimming and case folding happen only when it is judged, so
  // " OR " survives parsing and still counts as or.
  EXPECT_EQ(def.Logic, " OR ");
  ASSERT_EQ(def.Conditions.size(), 2u);
  const RuleCondition& c0 = def.Conditions[0];
  EXPECT_EQ(c0.ID, "c1");
  EXPECT_EQ(c0.Field, "header");
  EXPECT_EQ(c0.Operator, "eq");
  EXPECT_EQ(c0.Value, "v");
  EXPECT_EQ(c0.HeaderName, "X-A");
  EXPECT_TRUE(c0.Negated);
  // An eq condition has no pattern, so parsing has nothing to compile and the pointer stays null.
  EXPECT_EQ(c0.prepared_, nullptr);
  const RuleCondition& c1 = def.Conditions[1];
  EXPECT_FALSE(c1.Negated);
  EXPECT_NE(c1.prepared_, nullptr);  // the pattern came with the definition
}

TEST(ParseRuleDefinitionJSON, DecodingErrors) {
  // The wanted texts are compared whole, so a change of wording breaks these rows. Type errors
  // name the JSON type found, the key and the type needed. The xor row has an empty condition list
  // as well, yet reports the logic, because that is checked first.
  const struct {
    std::string_view raw;
    std::string want;
  } cases[] = {
      {"null", "definition must contain at least one condition"},
      {"{}", "definition must contain at least one condition"},
      {R"({"logic":"and","conditions":[]})", "definition must contain at least one condition"},
      {R"({"logic":"xor","conditions":[]})", "definition logic must be 'and' or 'or'"},
      {R"({"conditions":[{"field":1,"operator":"eq","value":"x"}]})",
       R"(json: cannot unmarshal number into field "field" of type string)"},
      {R"({"conditions":[{"field":"path","operator":"eq","value":"x","negated":"yes"}]})",
       R"(json: cannot unmarshal string into field "negated" of type bool)"},
      {R"({"conditions":{"field":"path"}})", R"(json: cannot unmarshal object into field "conditions" of type array)"},
      {R"({"logic":1})", R"(json: cannot unmarshal number into field "logic" of type string)"},
      // A null element decodes to an empty condition, which names no known field.
      {R"({"conditions":[{"field":"path","operator":"eq","value":"x"},null]})", "condition 1 has unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseError(c.raw), c.want);
  }
  // Not an object, or not JSON at all.
  for (std::string_view raw : {"[]", "\"and\"", "{", "{\"logic\":\"and\"} x"}) {
    SCOPED_TRACE(raw);
    // Only the presence of an error matters here, not its wording. The last input is a complete
    // object followed by x, so text after the definition must be refused too.
    EXPECT_NE(parseError(raw), "");
  }
}

TEST(ValidateRuleDefinition, ErrorsInOrder) {
  const RuleCondition good = cond("path", "eq", "/x");
  // Validation stops at the first error: the logic, then the number of conditions, then each
  // condition by its zero-based index. With a good condition, a header condition lacking its name
  // and an unknown field, the answer is about condition 1, and condition 2 is not reached. The
  // pattern "(" is valid here although it cannot compile; at evaluation it simply does not match.
  const struct {
    const char* name;
    std::string logic;
    std::vector<RuleCondition> conditions;
    std::string want;  // "" for valid
  } cases[] = {
      {"empty logic", "", {good}, ""},
      {"logic in capitals", "AND", {good}, ""},
      {"padded or", "  or \t", {good}, ""},
      {"logic before conditions", "xor", {}, "definition logic must be 'and' or 'or'"},
      {"logic before a bad condition", "both", {cond("nope", "eq", "x")}, "definition logic must be 'and' or 'or'"},
      {"no condition", "and", {}, "definition must contain at least one condition"},
      {"second condition's field", "", {good, cond("cookie", "eq", "x")}, "condition 1 has unknown field"},
      {"first condition's operator", "", {cond("path", "like", "x"), good}, "condition 0 has unknown operator"},
      {"blank value", "", {cond("path", "eq", " \t ")}, "condition 0 must include a value"},
      {"header without name", "", {cond("header", "eq", "x", false, "  ")},
       "condition 0 must include header_name for header field"},
      // Within one condition: field, operator, value, header name.
      {"field before operator", "", {cond("nope", "like", "")}, "condition 0 has unknown field"},
      {"operator before value", "", {cond("path", "like", "")}, "condition 0 has unknown operator"},
      {"value before header name", "", {cond("header", "eq", "")}, "condition 0 must include a value"},
      // A condition is checked completely before the next one.
      {"whole condition first", "", {good, cond("header", "eq", "x"), cond("nope", "eq", "x")},
       "condition 1 must include header_name for header field"},
      {"matches is not compiled", "", {cond("path", "matches", "(")}, ""},
      {"names in any case", "", {cond(" User_Agent ", " STARTS_WITH ", "curl"), cond("HEADER", "In", "a", false, "X")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateRuleDefinition(c.logic, c.conditions);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
  }
}

// One request carrying every field a condition can read.
class ConditionEval : public ::testing::Test {
 protected:
  // Header names are added in differing case and some values are padded, so the tests also cover
  // case-blind lookup and trimming.
  ConditionEval() {
    req_.method = "GET";
    req_.url.path = "/api/v1/users";
    req_.url.rawQuery = "id=5&sort=name";
    req_.header.Add("user-agent", "curl/8.0");
    req_.header.Add("x-custom-header", "  Some Value  ");
    req_.header.Add("X-Kavren-Country", " de ");
    req_.header.Add("X-Kavren-ASN", "0013335");
    // Through a proxy the node trusts, whose reputation headers count.
    req_.remoteAddr = "10.0.0.2:5000";
    ctx_ = buildRequestContext(req_, body_, ip_, contextFields{true, true, &trusted_});
  }

  std::vector<base::Prefix> trusted_ = {*base::ParsePrefix("10.0.0.0/8")};
  net::http::Request req_;
  std::string body_ = R"({"user":"a","password":"[REDACTED]"})";
  std::string ip_ = "203.0.113.9";
  // Being declared last, it is destroyed before the request and body it points into.
  requestContext ctx_;
};

TEST_F(ConditionEval, ContextFields) {
  EXPECT_EQ(ctx_.Path, "/api/v1/users");
  // The URI is put together from path, "?" and query, so it can be searched across the boundary
  // between them.
  EXPECT_EQ(ctx_.URI, "/api/v1/users?id=5&sort=name");
  EXPECT_EQ(ctx_.Query, "id=5&sort=name");
  EXPECT_EQ(ctx_.Method, "GET");
  EXPECT_EQ(ctx_.Headers, &req_.header);
  EXPECT_EQ(ctx_.UserAgent, "curl/8.0");
  EXPECT_EQ(ctx_.SourceIP, "203.0.113.9");
  // The header said " de ": the value is trimmed and put in capitals. In the same way the ASN
  // "0013335" loses its leading zeros.
  EXPECT_EQ(ctx_.Country, "DE");
  EXPECT_EQ(ctx_.ASN, "13335");
  EXPECT_EQ(ctx_.Body, body_);
  // Views, not copies, of what the request already holds.
  EXPECT_EQ(ctx_.Method.data(), req_.method.data());
  EXPECT_EQ(ctx_.Body.data(), body_.data());

  // The same headers from anyone else are the client's own claim (and there is no resolver here).
  net::http::Request direct;
  direct.header.Add("X-Kavren-Country", "de");
  direct.header.Add("X-Kavren-ASN", "13335");
  direct.remoteAddr = "203.0.113.9:5000";
  const requestContext claimed = buildRequestContext(direct, body_, ip_, contextFields{true, true, &trusted_});
  EXPECT_EQ(claimed.Country, "");
  EXPECT_EQ(claimed.ASN, "");

  net::http::Request bare;
  bare.url.path = "/";
  // The context fields argument is left to its default here.
  const requestContext c = buildRequestContext(bare, "", "");
  EXPECT_EQ(c.URI, "/");  // no "?" without a query
  EXPECT_EQ(c.Query, "");
  EXPECT_EQ(c.UserAgent, "");
  EXPECT_EQ(c.Country, "");
  EXPECT_EQ(c.ASN, "");
}

TEST(RequestContext, DecodesPathURIAndQuery) {
  net::http::Request r;
  r.method = "GET";
  r.url.path = "/files/%2e%2e/etc";  // a client's double escape, decoded once by the server
  r.url.rawQuery = "q=%253Cscript%253E+x";
  const requestContext ctx = buildRequestContext(r, "", "192.0.2.1");
  // Decoding turns %2e%2e into "..", but the path is not resolved: the dot segments stay visible,
  // so a condition can look for them.
  EXPECT_EQ(ctx.Path, "/files/../etc");
  // Decoding goes on past one level: %253C becomes %3C and then "<". The plus sign reads as a
  // space.
  EXPECT_EQ(ctx.Query, "q=<script> x");
  EXPECT_EQ(ctx.URI, "/files/../etc?q=<script> x");
  EXPECT_TRUE(cond("uri", "contains", "../etc?q=<SCRIPT>").matches(ctx));
}

TEST_F(ConditionEval, OperatorsAndFields) {
  // Negation is applied last and also to failures: a pattern that does not compile or an unknown
  // operator counts as false, so the negated condition is true. Values are compared as text, which
  // is why "0013335" does not equal the context's "13335", although the header was sent with those
  // zeros.
  const struct {
    const char* name;
    RuleCondition c;
    bool want;
  } cases[] = {
      {"eq ignores case", cond("method", "eq", "get"), true},
      {"eq trims both sides", cond("method", "eq", "  GET "), true},
      {"eq other", cond("method", "eq", "POST"), false},
      {"eq is whole value", cond("method", "eq", "GE"), false},
      {"in small letters, blanks around commas", cond("country", "in", "us , de ,fr"), true},
      {"in without the value", cond("country", "in", "us,fr"), false},
      {"in single item", cond("country", "in", "De"), true},
      {"in items are whole values", cond("country", "in", "d, e"), false},
      {"starts_with upper-case prefix", cond("path", "starts_with", "/API/V1"), true},
      {"starts_with elsewhere", cond("path", "starts_with", "/v1"), false},
      {"ends_with", cond("path", "ends_with", "/USERS"), true},
      {"ends_with longer than value", cond("path", "ends_with", "x/api/v1/users"), false},
      {"contains ignores case", cond("path", "contains", "V1/Us"), true},
      {"contains absent", cond("path", "contains", "admin"), false},
      {"matches searches anywhere", cond("path", "matches", "v[0-9]+/u"), true},
      {"matches is case-sensitive", cond("path", "matches", "^/API"), false},
      {"matches anchored", cond("path", "matches", "^/api/v1/users$"), true},
      {"matches bad pattern is false", cond("path", "matches", "(unclosed"), false},
      {"matches bad pattern negated is true", cond("path", "matches", "(unclosed", true), true},
      {"negated true", cond("method", "eq", "get", true), false},
      {"negated false", cond("method", "eq", "post", true), true},
      {"header named in small letters", cond("header", "eq", "some value", false, "x-custom-header"), true},
      {"header named in capitals", cond("header", "eq", "SOME VALUE", false, "X-CUSTOM-HEADER"), true},
      {"header name padded", cond("header", "eq", "some value", false, " X-Custom-Header "), true},
      {"header missing reads empty", cond("header", "contains", "x", false, "X-Missing"), false},
      {"header missing negated", cond("header", "contains", "x", true, "X-Missing"), true},
      {"user_agent", cond("user_agent", "starts_with", "CURL/"), true},
      {"source_ip", cond("source_ip", "eq", "203.0.113.9"), true},
      {"source_ip in", cond("source_ip", "in", "198.51.100.1, 203.0.113.9"), true},
      {"asn without leading zeros", cond("asn", "eq", "13335"), true},
      {"asn with leading zeros", cond("asn", "eq", "0013335"), false},
      {"query", cond("query", "contains", "ID=5"), true},
      {"query has no question mark", cond("query", "starts_with", "?"), false},
      {"uri holds path and query", cond("uri", "contains", "users?id=5"), true},
      {"body", cond("body", "contains", "PASSWORD"), true},
      {"field and operator in any case", cond(" Path ", " Starts_With ", "/api"), true},
      {"unknown field reads empty", cond("cookie", "contains", "a"), false},
      {"unknown operator is false", cond("path", "like", "/api"), false},
      {"unknown operator negated", cond("path", "like", "/api", true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.matches(ctx_), c.want);
    // Prepare() needs a copy because the row is const. It runs on every row, so it must cope with
    // operators that have no pattern and with patterns like "(unclosed", and must not change any
    // result.
    RuleCondition prepared = c.c;
    prepared.Prepare();
    EXPECT_EQ(prepared.matches(ctx_), c.want) << "prepared";
  }
}

// Nobody could tell the country or the ASN: no value matches it, not even an empty list item or a pattern that
// matches "", so a negated allow-list refuses the client and a deny-list lets it pass.
TEST(ConditionEvalGeo, UnknownCountryOrASNMatchesNoValue) {
  net::http::Request r;
  r.method = "GET";
  r.url.path = "/";
  const requestContext ctx = buildRequestContext(r, "", "203.0.113.9");
  // The rows below mean something only when the country is unknown, so the test stops here if it
  // is not.
  ASSERT_EQ(ctx.Country, "");
  // In the list "US, ,DE" the blank item trims to "", which a plain comparison would find equal to
  // the empty country. The condition must still be false before negation, so the wanted result is
  // true. matchConditionValue on its own does accept "" eq "", so this rule has to be applied by
  // the condition, which knows the field.
  const struct {
    const char* name;
    RuleCondition c;
    bool want;
  } cases[] = {
      {"allow-list with an empty item, negated", cond("country", "in", "US, ,DE", true), true},
      {"allow-list, negated", cond("country", "in", "US,DE", true), true},
      {"deny-list", cond("country", "eq", "XX"), false},
      {"pattern that matches nothing at all", cond("country", "matches", "^$"), false},
      {"pattern that matches nothing at all, negated", cond("country", "matches", "^(US)?$", true), true},
      {"asn list with an empty item", cond("asn", "in", "64500,"), false},
      {"asn list, negated", cond("asn", "in", "64500", true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.matches(ctx), c.want);
    RuleCondition prepared = c.c;
    prepared.Prepare();
    EXPECT_EQ(prepared.matches(ctx), c.want) << "prepared";
  }
}

TEST_F(ConditionEval, MatchConditionValue) {
  // This function sees only two texts and an operator, with no field and no negation. An empty or
  // unknown operator gives false even when both texts are equal. The literal with the invalid byte
  // is split in two because the letter b would otherwise be read as part of the hex escape.
  const struct {
    std::string_view actual, op, expected;
    bool want;
  } cases[] = {
      {" GET ", "EQ", "get", true},
      {"", "eq", "", true},
      {"DE", "in", " us ,, de ", true},
      {"abc", "matches", " ^abc$ ", true},  // the pattern is trimmed too
      {"abc", "matches", "[", false},
      {"a\xff" "b", "matches", "^a.b$", true},  // an invalid byte is searched as U+FFFD
      {"abc", "nope", "abc", false},
      {"abc", "", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.actual, c.op, c.expected));
    EXPECT_EQ(matchConditionValue(c.actual, c.op, c.expected), c.want);
  }
}

TEST_F(ConditionEval, DefinitionLogic) {
  const RuleCondition yes = cond("method", "eq", "GET");
  const RuleCondition no = cond("method", "eq", "POST");
  // Empty logic counts as and. A definition without conditions is false under both kinds of logic,
  // although a plain "all of them hold" would be true for an empty list, so such a rule does not
  // match every request.
  const struct {
    const char* name;
    std::string logic;
    std::vector<RuleCondition> conditions;
    bool want;
  } cases[] = {
      {"and all true", "", {yes, yes}, true},
      {"and one false", "and", {yes, no}, false},
      {"or one true", " OR ", {no, yes}, true},
      {"or none true", "or", {no, no}, false},
      {"invalid logic", "xor", {yes}, false},
      {"no conditions", "and", {}, false},
      {"no conditions negated nothing", "or", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The definition is built directly and skips validation, so Matches() itself has to answer
    // false for an invalid logic or an empty list.
    RuleDefinition def{c.logic, c.conditions};
    EXPECT_EQ(def.Matches(ctx_), c.want);
  }
}

TEST_F(ConditionEval, PreparedPatternOutlivesCacheAndFollowsValue) {
  auto parsed = ParseRuleDefinitionJSON(R"({"conditions":[{"field":"path","operator":"matches","value":"^/api/"}]})");
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  // A copy that the test can edit. It keeps the expression that parsing prepared.
  RuleDefinition def = **parsed;
  // Push the pattern out of the shared cache: the definition still holds its expression.
  for (size_t i = 0; i <= regexCacheMaxEntries; ++i)
    ASSERT_TRUE(regexCacheGet(fmt::format("^outlive-{}$", i)).has_value());
  // The loop has just inserted one distinct pattern more than the cache can hold, so nothing
  // cached before it is left.
  EXPECT_TRUE(def.Matches(ctx_));
  // A changed value is not judged by the expression kept for the old one.
  def.Conditions[0].Value = "^/admin/";
  // Prepare() was not called after the change. The path /api/v1/users fits the old pattern but not
  // "^/admin/", so a true result would mean the stale expression was used.
  EXPECT_FALSE(def.Matches(ctx_));
  def.Conditions[0].Value = "(";
  EXPECT_FALSE(def.Matches(ctx_));
  def.Conditions[0].Prepare();
  // Preparing a value that does not compile must not fall back on the expression of an earlier
  // value.
  EXPECT_FALSE(def.Matches(ctx_));
  def.Conditions[0].Negated = true;
  EXPECT_TRUE(def.Matches(ctx_));
}

TEST(RequestContextHeaders, ASN) {
  // The header is read as a whole decimal number and written back, which drops blanks, a plus sign
  // and leading zeros: "+64512" gives "64512". Zero, negative numbers, and text with anything
  // after the digits give "", the same as no header. The largest accepted value is
  // 9223372036854775807, the top of a signed 64-bit integer.
  const struct {
    const char* header;  // null: not sent
    std::string want;
  } cases[] = {
      {"13335", "13335"},
      {"0013335", "13335"},
      {"+64512", "64512"},
      {"  42\t", "42"},
      {"9223372036854775807", "9223372036854775807"},
      {"0", ""},
      {"000", ""},
      {"-5", ""},
      {"abc", ""},
      {"12abc", ""},
      {"1.5", ""},
      {"9223372036854775808", ""},  // beyond 64 bits
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(absent)");
    net::http::Request r;
    if (c.header != nullptr) r.header.Add("x-kavren-asn", c.header);
    // The function receives the request alone, without a trusted list. Whether the header may
    // count is decided in buildRequestContext.
    EXPECT_EQ(extractASN(r), c.want);
  }
}

TEST(RequestContextHeaders, Country) {
  // X-Kavren-Country comes first, and cf-ipcountry is used only when the first is absent or blank.
  // So " fr " with "US" gives "FR", while "  " with " gb " gives "GB".
  const struct {
    const char* kavren;  // null: not sent
    const char* cf;
    std::string want;
  } cases[] = {
      {"de", nullptr, "DE"},
      {" fr ", "US", "FR"},
      {"  ", " gb ", "GB"},
      {nullptr, "nl", "NL"},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.kavren ? c.kavren : "-", c.cf ? c.cf : "-"));
    net::http::Request r;
    if (c.kavren != nullptr) r.header.Add("X-Kavren-Country", c.kavren);
    if (c.cf != nullptr) r.header.Add("cf-ipcountry", c.cf);
    EXPECT_EQ(extractCountry(r), c.want);
  }
}

TEST(RuleDefinitionJSON, EncodesInKeyOrderAndOmitsEmptyOptionals) {
  RuleDefinition def{"or",
                     {cond("path", "eq", "/<a>"),
                      [] {
                        // cond() has no parameter for the id, so it is added afterwards.
                        RuleCondition c = cond("header", "in", "a,b", true, "X-A");
                        c.ID = "c2";
                        return c;
                      }()}};
  const std::string want =
      R"({"logic":"or","conditions":[{"field":"path","operator":"eq","value":"/\u003ca\u003e"},)"
      R"({"id":"c2","field":"header","operator":"in","value":"a,b","header_name":"X-A","negated":true}]})";
  const std::string got = EncodeRuleDefinitionJSON(def);
  EXPECT_EQ(got, want);
  // An empty list is written as [] and not dropped. Encoding does not validate: the parser would
  // refuse this text for having no condition.
  EXPECT_EQ(EncodeRuleDefinitionJSON(RuleDefinition{}), R"({"logic":"","conditions":[]})");

  auto back = ParseRuleDefinitionJSON(got);
  ASSERT_TRUE(back.has_value() && back->has_value());
  // Comparing the second encoding with the first shows that parsing restored the escaped
  // characters and lost no key.
  EXPECT_EQ(EncodeRuleDefinitionJSON(**back), want);
}

TEST(RegexCache, TrimsKeysAndKeepsNoErrors) {
  auto a = regexCacheGet("^trim-key$");
  auto b = regexCacheGet("  ^trim-key$\t");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Equal pointers mean that both calls got the same compiled object, so the padded pattern was
  // trimmed before the lookup.
  EXPECT_EQ(a->get(), b->get());

  // The second round asks for the same broken pattern again and must get the error with its
  // message once more, not an entry left by the first failure.
  for (int i = 0; i < 2; ++i) {
    auto bad = regexCacheGet("(?P<x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().Message(), "");
  }
}

TEST(RegexCache, EvictsLeastRecentlyUsed) {
  // Patterns of this test only, so whatever earlier tests cached is pushed out first.
  auto pattern = [](size_t i) { return fmt::format("^lru-{}$", i); };
  // Holding these pointers keeps evicted expressions alive. A pattern compiled anew therefore
  // cannot land at the old address, which is what makes the last comparison of this test reliable.
  std::vector<std::shared_ptr<const re2::RE2>> first;
  for (size_t i = 0; i < regexCacheMaxEntries; ++i) {
    auto re = regexCacheGet(pattern(i));
    ASSERT_TRUE(re.has_value());
    first.push_back(*re);
  }
  // A hit hands out the cached expression and makes pattern 0 the most recent.
  EXPECT_EQ(regexCacheGet(pattern(0))->get(), first[0].get());
  // The 1001st distinct pattern pushes out the least recently used: pattern 1.
  ASSERT_TRUE(regexCacheGet(pattern(regexCacheMaxEntries)).has_value());
  // Patterns 0 and 2 must be checked before pattern 1. Looking up 1 is a miss that inserts it
  // again and evicts the oldest entry; done first, that would be pattern 2, and its check would
  // fail.
  EXPECT_EQ(regexCacheGet(pattern(0))->get(), first[0].get());
  EXPECT_EQ(regexCacheGet(pattern(2))->get(), first[2].get());
  EXPECT_NE(regexCacheGet(pattern(1))->get(), first[1].get());  // compiled afresh
}

TEST(ConditionConcurrency, EvaluatesFromManyThreadsWhileTheCacheChurns) {
  net::http::Request req;
  req.method = "POST";
  req.url.path = "/login";
  req.header.Add("User-Agent", "sqlmap/1.7");
  const std::string body = "user=admin";
  const std::string ip = "198.51.100.7";
  // The request, body and address are locals declared before the context, and they stay unchanged
  // until the threads have been joined.
  const requestContext ctx = buildRequestContext(req, body, ip);

  auto parsed = ParseRuleDefinitionJSON(R"({"logic":"and","conditions":[
      {"field":"method","operator":"eq","value":"post"},
      {"field":"user_agent","operator":"matches","value":"(?i)sqlmap"},
      {"field":"path","operator":"matches","value":"^/log(in|on)$"}]})");
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  // All threads share this one object and read it through const calls. Its two patterns were
  // compiled during parsing.
  const RuleDefinition prepared = **parsed;
  // Built by hand, never prepared: every evaluation goes through the shared cache.
  const RuleDefinition unprepared{"or", {cond("body", "matches", "admin$"), cond("path", "eq", "/x")}};

  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // The threads only count failures, and the one assertion is made after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!prepared.Matches(ctx) || !unprepared.Matches(ctx)) wrong.fetch_add(1);
        // Distinct patterns keep inserting and evicting beside the lookups.
        if (!matchConditionValue("x", "matches", fmt::format("^churn-{}-{}$|x", t, i % 700))) wrong.fetch_add(1);
      }
    });
  }
  // Joining comes before the count is read and before the locals that the threads use go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavren::waf
