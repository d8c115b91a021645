/*
 * Pins down the JSON layer from text to typed values and back. Parse accepts strict JSON within a
 * depth limit, Writer, Quote and Dump produce text with their own escaping, and ObjectReader,
 * ReadArray and ReadString move parsed values into C++ variables. Several tests feed written text
 * back through Parse, so the two directions have to agree. Many expected errors are compared word
 * for word, which makes the wording part of the contract.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavren::base::json {
namespace {

// Nested(2) gives "[[]]": valid JSON whose nesting depth equals the argument, so a refusal can
// come from depth alone.
std::string Nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

TEST(JsonParseTest, AcceptsAndRefuses) {
  EXPECT_TRUE(Parse(R"({"a":[1,2,{"b":null}]})").has_value());
  EXPECT_TRUE(Parse(" \n\t[1] \r\n").has_value());
  EXPECT_TRUE(Parse("\"caf\xC3\xA9\"").has_value());
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[1] x",          // trailing data
      "[1][2]",
      "{\"a\":1,}",     // trailing comma
      "[01]",
      "{'a':1}",
      "// c\n1",        // no comments
      "\"a\xFF\"",      // invalid UTF-8 in a string
      "\"\xED\xA0\x80\"",  // encoded surrogate
      "\"\xC0\xAF\"",   // overlong
      "\"a\nb\"",       // raw control character in a string
      "[1,",
      "NaN",
  };
  for (const auto& text : bad) {
    const auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    // rfind with position 0 can match only at the front, which makes this a prefix test and leaves
    // the detail after the prefix free to change.
    EXPECT_EQ(r.error().What().rfind("invalid JSON: ", 0), 0u) << r.error().What();
  }
}

TEST(JsonParseTest, DepthLimit) {
  // The limit is inclusive: kMaxDepth levels pass and one more fails. The message below also fixes
  // the limit at 10000.
  EXPECT_TRUE(Parse(Nested(kMaxDepth)).has_value());
  const auto deep = Parse(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().What(), "invalid JSON: exceeded max depth 10000");
  std::string objects;
  // The loop runs up to and including kMaxDepth, so it opens one object too many. Objects count
  // towards the depth just as arrays do, and the closing braces match so that the syntax is not at
  // fault.
  for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(static_cast<size_t>(kMaxDepth) + 1, '}');
  EXPECT_FALSE(Parse(objects).has_value());
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(Parse(Nested(1'000'000)).has_value());
}

TEST(JsonWriteTest, Escaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"bad\xFF", R"("bad\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},  // each stray byte, as Go's encoder does
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want);
    // Starting with a non-empty string shows that AppendQuoted adds to the end and keeps what was
    // there.
    std::string appended = "x";
    AppendQuoted(appended, in);
    EXPECT_EQ(appended, "x" + want);
    // What we write is always valid JSON that reads back.
    const auto back = Parse(want);
    ASSERT_TRUE(back.has_value()) << want;
  }
  EXPECT_EQ(*ReadString(*Parse(Quote("<&>\xE2\x80\xA8"))), "<&>\xE2\x80\xA8");
}

TEST(JsonWriteTest, WriterStructure) {
  // The calls mention no commas or colons: the writer has to place them, also after a nested
  // container closes. Keys keep the order of the calls and are escaped like strings, while Raw
  // text goes in as it stands.
  Writer w;
  w.BeginObject()
      .Key("b").String("x")
      .Key("a").Int(-3)
      .Key("list").BeginArray().Uint(18446744073709551615u).Bool(true).Null().BeginObject().EndObject().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("raw").Raw(R"({"k":1})")
      .Key("<k>").Double(1.5)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"b":"x","a":-3,"list":[18446744073709551615,true,null,{}],"empty":[],"raw":{"k":1},"\u003ck\u003e":1.5})");
  EXPECT_TRUE(Parse(w.str()).has_value());
  Writer top;
  top.String("a");
  EXPECT_EQ(top.Take(), R"("a")");
}

TEST(JsonWriteTest, Doubles) {
  // The digits are just enough to read back the same double. Plain notation holds for 1e20 and
  // 0.000001, while 1e21 and 1e-7 switch to an exponent, written without zero padding. NaN and the
  // infinities have no JSON form and become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {80.0, "80"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    Writer w;
    w.Double(v);
    EXPECT_EQ(w.str(), want);
    // The null written for non-finite values cannot be read as a double, so those are skipped.
    // Since -0.0 equals 0.0 in this comparison, the sign of zero is checked by the text alone.
    if (std::isfinite(v)) {
      EXPECT_EQ(Parse(want)->get<double>(), v) << want;
    }
  }
}

TEST(JsonWriteTest, DumpUsesOurEscaping) {
  const auto v = Parse(R"({"z":"<b>","a":[1,-2,2.5,18446744073709551615,true,null],"m":{}})");
  ASSERT_TRUE(v.has_value());
  // The keys come out sorted (a, m, z) although the input began with z, and the string is escaped
  // as Quote would do it.
  EXPECT_EQ(Dump(*v), R"({"a":[1,-2,2.5,18446744073709551615,true,null],"m":{},"z":"\u003cb\u003e"})");
  Value built = nlohmann::json::object();
  built["s"] = std::string("bad\xFF");
  EXPECT_EQ(Dump(built), R"({"s":"bad\ufffd"})");  // would throw in the library's own dump
  Writer w;
  // Value() puts a whole parsed tree in as one element, so the following Int must still get its
  // comma.
  w.BeginArray().Value(*v).Int(1).EndArray();
  EXPECT_EQ(w.str(), "[" + Dump(*v) + ",1]");
}

// Has one field for each kind of read that ReadRecord makes, so a single document can cover them
// together.
struct Record {
  std::string name;
  bool enabled = false;
  int port = 0;
  int64_t big = 0;
  uint64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};

// Each step pairs a JSON key with the variable to fill. A mismatch is not reported at its own
// step: the reader holds the first one until Done() returns it, so the result has to be taken from
// there.
Status ReadRecord(const Value& v, Record& r) {
  return ObjectReader(v)
      .Str("name", r.name)
      .Bool("enabled", r.enabled)
      .Int("port", r.port)
      .Int64("big", r.big)
      .Uint64("count", r.count)
      .Double("ratio", r.ratio)
      .StrList("tags", r.tags)
      .StrMap("labels", r.labels)
      .Done();
}

TEST(JsonReadTest, TypedFields) {
  // The 64-bit extremes would lose digits if they passed through a double. An integer is accepted
  // for the double field, null inside a list or map becomes an empty string, and the unknown key
  // is ignored.
  const auto v = Parse(R"({"name":"edge","enabled":true,"port":443,"big":-9223372036854775808,
      "count":18446744073709551615,"ratio":2,"tags":["a",null,"b"],"labels":{"k":"v","n":null},"unknown":[1,{}]})");
  ASSERT_TRUE(v.has_value());
  Record r;
  ASSERT_TRUE(ReadRecord(*v, r).has_value());
  EXPECT_EQ(r.name, "edge");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.count, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
}

TEST(JsonReadTest, NullGivesZeroAndAbsentLeavesField) {
  // Each field starts out non-zero or non-empty, so a reset by null can be told from a field left
  // alone.
  Record r{"old", true, 1, 2, 3, 4.5, {"t"}, {{"k", "v"}}};
  ASSERT_TRUE(ReadRecord(*Parse(R"({"name":null,"enabled":null,"port":null,"big":null,"count":null,
      "ratio":null,"tags":null,"labels":null})"), r).has_value());
  EXPECT_EQ(r.name, "");
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.big, 0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.ratio, 0.0);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.labels.empty());

  Record kept{"old", true, 1, 2, 3, 4.5, {"t"}, {}};
  ASSERT_TRUE(ReadRecord(*Parse("{}"), kept).has_value());
  EXPECT_EQ(kept.name, "old");
  EXPECT_EQ(kept.port, 1);
  // A null document reads like an object without keys: it succeeds and changes nothing.
  ASSERT_TRUE(ReadRecord(*Parse("null"), kept).has_value());
  EXPECT_EQ(kept.name, "old");
}

TEST(JsonReadTest, WrongTypesFailTheWholeRead) {
  // Integer fields want a number written as an integer: 80.0 and 1e2 are refused although their
  // values are whole, and the message shows them as 80 and 100. Range matters too, as 2147483648
  // is one above the largest 32-bit int. A wrong element in a list or map is reported under the
  // field's name, but with the element type, string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port":"80"})", R"(json: cannot unmarshal string into field "port" of type int)"},
      {R"({"port":80.0})", R"(json: cannot unmarshal number 80 into field "port" of type int)"},
      {R"({"port":80.5})", R"(json: cannot unmarshal number 80.5 into field "port" of type int)"},
      {R"({"port":1e2})", R"(json: cannot unmarshal number 100 into field "port" of type int)"},
      {R"({"port":2147483648})", R"(json: cannot unmarshal number 2147483648 into field "port" of type int)"},
      {R"({"port":-2147483649})", R"(json: cannot unmarshal number -2147483649 into field "port" of type int)"},
      {R"({"port":true})", R"(json: cannot unmarshal bool into field "port" of type int)"},
      {R"({"big":9223372036854775808})", R"(json: cannot unmarshal number 9223372036854775808 into field "big" of type int64)"},
      {R"({"count":-1})", R"(json: cannot unmarshal number -1 into field "count" of type uint64)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number 1.5 into field "count" of type uint64)"},
      {R"({"name":1})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"name":["a"]})", R"(json: cannot unmarshal array into field "name" of type string)"},
      {R"({"enabled":"true"})", R"(json: cannot unmarshal string into field "enabled" of type bool)"},
      {R"({"enabled":1})", R"(json: cannot unmarshal number into field "enabled" of type bool)"},
      {R"({"ratio":"1"})", R"(json: cannot unmarshal string into field "ratio" of type float64)"},
      {R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {R"({"tags":["a",1]})", R"(json: cannot unmarshal number into field "tags" of type string)"},
      {R"({"labels":[]})", R"(json: cannot unmarshal array into field "labels" of type map[string]string)"},
      {R"({"labels":{"k":false}})", R"(json: cannot unmarshal bool into field "labels" of type string)"},
      // The first fault wins, whatever comes after it.
      {R"({"name":1,"port":"x"})", R"(json: cannot unmarshal number into field "name" of type string)"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto v = Parse(text);
    ASSERT_TRUE(v.has_value());
    Record r;
    const auto st = ReadRecord(*v, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), want);
  }
  for (const char* notObject : {"[]", "1", "\"s\"", "true"}) {
    Record r;
    const auto st = ReadRecord(*Parse(notObject), r);
    ASSERT_FALSE(st.has_value()) << notObject;
    EXPECT_EQ(st.error().What().rfind("json: cannot unmarshal ", 0), 0u);
  }
}

TEST(JsonReadTest, NestedObjectsAndArrays) {
  const auto v = Parse(R"({"inner":{"port":8080},"items":[{"port":1},{"port":2}],"none":null,"hosts":["a","b"]})");
  ASSERT_TRUE(v.has_value());
  int innerPort = 0;
  std::vector<int> ports;
  // Must stay false: a null member is passed over without calling its callback.
  bool noneCalled = false;
  ObjectReader reader(*v);
  reader
      .Object("inner", [&](const Value& o) { return ObjectReader(o).Int("port", innerPort).Done(); })
      .Array("items", [&](const Value& item) {
        int p = 0;
        auto st = ObjectReader(item).Int("port", p).Done();
        ports.push_back(p);
        return st;
      })
      .Object("none", [&](const Value&) {
        noneCalled = true;
        return Ok();
      });
  ASSERT_TRUE(reader.Done().has_value());
  EXPECT_EQ(innerPort, 8080);
  EXPECT_EQ(ports, (std::vector<int>{1, 2}));
  EXPECT_FALSE(noneCalled);
  EXPECT_TRUE(reader.Has("inner"));
  // Has() treats an explicit null like a missing key.
  EXPECT_FALSE(reader.Has("none"));
  EXPECT_FALSE(reader.Has("missing"));

  // An element's failure stops the walk and becomes the reader's error.
  int seen = 0;
  const auto bad = Parse(R"({"items":[{"port":1},{"port":"x"},{"port":3}]})");
  const auto st = ObjectReader(*bad)
                      .Array("items", [&](const Value& item) {
                        ++seen;
                        int p = 0;
                        return ObjectReader(item).Int("port", p).Done();
                      })
                      .Done();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), R"(json: cannot unmarshal string into field "port" of type int)");
  // Two calls and not three: the second element fails, so {"port":3} is not visited.
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(ObjectReader(*Parse(R"({"inner":[1]})")).Object("inner", [](const Value&) { return Ok(); }).Done());
  EXPECT_FALSE(ObjectReader(*Parse(R"({"items":{}})")).Array("items", [](const Value&) { return Ok(); }).Done());

  std::vector<std::string> hosts;
  ASSERT_TRUE(ReadArray((*v)["hosts"], [&](const Value& h) {
                auto s = ReadString(h);
                // The explicit Status gives both returns one type, which a lambda without a
                // declared return type needs.
                if (!s) return Status(Fail(s.error()));
                hosts.push_back(*s);
                return Ok();
              }).has_value());
  EXPECT_EQ(hosts, (std::vector<std::string>{"a", "b"}));
  // A null document counts as an empty array, so the failing callback does not run.
  EXPECT_TRUE(ReadArray(*Parse("null"), [](const Value&) { return Fail("called"); }).has_value());
  EXPECT_EQ(ReadArray(*Parse("{}"), [](const Value&) { return Ok(); }).error().What(),
            "json: cannot unmarshal object into array");
  EXPECT_EQ(ReadString(*Parse("3")).error().What(), "json: cannot unmarshal number into string");
  EXPECT_EQ(*ReadString(*Parse("null")), "");
}

}  // namespace
}  // namespace kavren::base::json
