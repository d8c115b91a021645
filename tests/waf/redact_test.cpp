/*
 * Runs JSON, form and multipart bodies through the redactions that come before rule inspection,
 * and checks the key classifier, readers and media type parser beneath them. JSON and form bodies
 * are written anew only when a sensitive name was found in a body that parses; otherwise they have
 * to come back byte for byte with changed false. Multipart bodies become a text summary of their
 * parts instead, and the Content-Type decides which of the three ways a request takes. Tables that
 * share a signature go through ExpectRedaction, while tests of limits also call the readers
 * directly, to tell a refusal from a body with nothing to redact. No state passes between the
 * tests.
 */
#include "waf/redact.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/body.h"
#include "waf/json_doc.h"
#include "waf/mime.h"

namespace kavren::waf {
namespace {

namespace http = net::http;

struct KeyCase {
  std::string key;
  bool sensitive;
};

// Some words count wherever they stand, so "tokenizer" is sensitive for its "token". A short one
// such as "pin" has to be a word of its own: "user_pin" matches, "pinned" and "spinach" do not.
// "code" is the narrowest: it counts as the whole key once blanks are trimmed, or after certain
// words, as in "auth_code" and "usermfacode", but not in "zip.code" or "postcode".
TEST(IsSensitiveBodyKey, WordsPartsWholeKeysAndEndings) {
  const std::vector<KeyCase> cases = {
      {"password", true},      {"Pass-Word", true},     {"user[password]", true}, {"new_passwd", true},
      {"passphrase", true},    {"client_secret", true}, {"tokenizer", true},      {"sessionId", true},
      {"X-CSRF-Token", true},  {"api_key", true},       {"API.Key", true},        {"accessKey", true},
      {"private_key", true},   {"credentials", true},   {"Authorization", true},  {"cookie", true},
      {"user_pin", true},      {"otp", true},           {"mfa[0]", true},         {"TOTP-Code", true},
      {" code ", true},        {"auth_code", true},     {"backup-code", true},    {"recovery.code", true},
      {"sms_otpcode", true},   {"usermfacode", true},
      {"zip.code", false},     {"pinned", false},       {"postcode", false},      {"username", false},
      {"", false},             {"   ", false},          {"shipping", false},      {"opt", false},
      {"codes", false},        {"spinach", false},
  };
  // The key is quoted in the failure text so that the empty and the blank key can be told apart.
  for (const auto& c : cases) EXPECT_EQ(isSensitiveBodyKey(c.key), c.sensitive) << "key \"" << c.key << "\"";
}

struct BodyCase {
  std::string name;
  std::string in;
  std::string want;  // "" when the body stays as it is
};

// Runs one redaction over a table: an empty want means the body must come back as it was, unchanged.
void ExpectRedaction(RedactedBody (*redact)(std::string_view), const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    RedactedBody got = redact(c.in);
    // An empty want stands for "unchanged", so a table cannot express a redaction whose result is
    // the empty text. The "empty" JSON row fits this, since its input and its result are both
    // empty.
    EXPECT_EQ(got.changed, !c.want.empty()) << c.name;
    EXPECT_EQ(got.text, c.want.empty() ? c.in : c.want) << c.name;
  }
}

// The function pointer type admits redactions that take the body alone. The multipart one also
// needs a boundary, so its tests loop for themselves.
void ExpectJSON(const std::vector<BodyCase>& cases) { ExpectRedaction(sanitizeJSONBodyForInspection, cases); }
void ExpectForm(const std::vector<BodyCase>& cases) { ExpectRedaction(sanitizeFormBodyForInspection, cases); }

// The value under a sensitive key is replaced whole by one string, whatever its type: array, null
// and number all become "[redacted]". Numbers elsewhere keep their spelling, so 1.50e2 and -0 are
// not normalised. Sorting and escaping come with re-encoding, which is why the row with nothing
// sensitive keeps its blanks and its b before a. Text after the first value, other than white
// space, makes the whole body unparsable and leaves it as sent.
TEST(SanitizeJSONBody, RedactsSecretsAndReencodesSorted) {
  ExpectJSON({
      {"tautology in password", R"({"user":"bob","password":"' OR '1'='1"})",
       R"({"password":"[redacted]","user":"bob"})"},
      {"nested api_key array, number text kept", R"({"data":{"n":1.50e2,"api_key":["k1",{"x":1}]},"z":-0})",
       R"({"data":{"api_key":"[redacted]","n":1.50e2},"z":-0})"},
      {"objects inside arrays", R"([{"token":1},{"a":[{"secret":null}]}])",
       R"([{"token":"[redacted]"},{"a":[{"secret":"[redacted]"}]}])"},
      {"escaping of the node's writer", "{\"password\":1,\"h\":\"<a href='x'>&\\u2028\\u2029\\n\"}",
       R"({"h":"\u003ca href='x'\u003e\u0026\u2028\u2029\n","password":"[redacted]"})"},
      {"surrogate pair and big number", R"({"e":"\ud83d\ude00","n":123456789012345678901234567890,"pin":"1"})",
       "{\"e\":\"\xF0\x9F\x98\x80\",\"n\":123456789012345678901234567890,\"pin\":\"[redacted]\"}"},
      {"lone surrogate and invalid UTF-8 become U+FFFD", "{\"a\":\"\\ud800x\xff\",\"otp\":1}",
       "{\"a\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\",\"otp\":\"[redacted]\"}"},
      {"trailing white space allowed", "{\"password\":\"x\"} \r\n\t", R"({"password":"[redacted]"})"},
      {"two objects one after the other", R"({"password":"x"}{"a":1})", ""},
      {"two objects with space between", R"({"password":"x"} {"a":1})", ""},
      {"trailing garbage", R"({"password":"x"}x)", ""},
      {"nothing sensitive keeps the text as sent", R"({ "b" : 1, "a" : [ 2 ] })", ""},
      {"parse error", R"({"password":"x",})", ""},
      {"bad number", R"({"password":01})", ""},
      {"control byte in string", "{\"password\":\"a\x01\"}", ""},
      {"bad escape", R"({"password":"\x"})", ""},
      {"empty", "", ""},
      {"scalar", "42", ""},
  });
}

// A backend that reads the last (or the first) of two equal keys must not find a value the rules never saw.
TEST(SanitizeJSONBody, DuplicateKeysSurviveInTheirOrder) {
  // Sorting by key has to be stable and must not merge equals: a moves ahead of both b members,
  // while "1" stays in front of the second b value. Each password copy is redacted separately.
  ExpectJSON({
      {"both copies kept, stable order", R"({"b":"1","password":"x","a":2,"b":"' OR 1=1--","password":"y"})",
       R"({"a":2,"b":"1","b":"' OR 1=1--","password":"[redacted]","password":"[redacted]"})"},
  });
}

TEST(SanitizeJSONBody, NestingLimitIsTenThousandLevels) {
  // The object adds one level to the arrays, so nested(10000) is 10001 levels deep. The password
  // sits at the bottom, so a result can be marked changed only if the reader got all the way down.
  auto nested = [](std::size_t arrays) {
    return std::string(arrays, '[') + R"({"password":"x"})" + std::string(arrays, ']');
  };
  // 9999 arrays and the object: 10000 levels, read and redacted without deep native recursion.
  RedactedBody deepest = sanitizeJSONBodyForInspection(nested(9999));
  // The argument was a temporary that is gone by now, so the text of a changed body has to stand
  // without its input.
  ASSERT_TRUE(deepest.changed);
  EXPECT_EQ(deepest.text, std::string(9999, '[') + R"({"password":"[redacted]"})" + std::string(9999, ']'));
  // One level more is a parse error: the body stays as it came.
  std::string tooDeep = nested(10000);
  RedactedBody refused = sanitizeJSONBodyForInspection(tooDeep);
  EXPECT_FALSE(refused.changed);
  EXPECT_EQ(refused.text, tooDeep);
}

// Regression: a document had no bound on its values, so a 1 MiB body of "[0,0,..." took about a hundred
// times its size in memory. Past kMaxNodes values it is a parse error, and the body is inspected as text.
TEST(SanitizeJSONBody, ValueLimit) {
  auto withValues = [](std::size_t values) {
    // The object, its member and values - 2 array elements.
    std::string body = R"({"password":"x","l":[)";
    // The object, the password's string and the array already make three values, so values - 3
    // zeros follow: withValues(5) yields "[0,0]". Writing i + 3 < values instead of subtracting
    // keeps the unsigned count from wrapping when values is below 3.
    for (std::size_t i = 0; i + 3 < values; ++i) body += i == 0 ? "0" : ",0";
    return body + "]}";
  };
  const std::string atLimit = withValues(JSONDocument::kMaxNodes);
  // Parse is asked first, so a failure here points to the limit itself and not to the redaction
  // built on it.
  ASSERT_TRUE(JSONDocument::Parse(atLimit).has_value());
  EXPECT_TRUE(sanitizeJSONBodyForInspection(atLimit).changed);

  const std::string over = withValues(JSONDocument::kMaxNodes + 1);
  auto refused = JSONDocument::Parse(over);
  ASSERT_FALSE(refused.has_value());
  // The message is checked because any syntax error would also refuse the text; this shows that
  // the count was the reason. The text differs from the accepted one by a single ",0".
  EXPECT_NE(refused.error().Message().find("too many values"), std::string::npos) << refused.error().Message();
  RedactedBody asText = sanitizeJSONBodyForInspection(over);
  EXPECT_FALSE(asText.changed);
  EXPECT_EQ(asText.text, over);
}

TEST(JSONDocument, ReadFirstStopsAfterTheFirstValue) {
  std::size_t used = 0;
  auto doc = JSONDocument::ReadFirst(R"(  {"a":[1,true,null,"s"]} {"b":2})", used);
  ASSERT_TRUE(doc.has_value());
  // Two leading spaces and the 23 bytes of the object make 25. Blanks before the value are counted
  // as used, while the one after it is left for the next read.
  EXPECT_EQ(used, 25u);
  EXPECT_EQ(doc->Encode(), R"({"a":[1,true,null,"s"]})");
  // Parse, unlike ReadFirst, accepts no second value behind the first.
  EXPECT_FALSE(JSONDocument::Parse(R"({"a":1} {"b":2})").has_value());
}

// Texts and keys view the document's own copy of its text (or its decoded store), which copies share: a
// copy outlives both the text it was read from and the document it was copied from.
TEST(JSONDocument, CopyOutlivesItsTextAndTheOriginal) {
  // Declared empty outside the block so that it can receive the copy inside and still be alive
  // once the text and the first document are destroyed.
  std::optional<JSONDocument> copy;
  {
    // Mixes strings that can be read straight from the text with ones that need decoding: an
    // escaped key, an escaped line feed and an invalid UTF-8 byte.
    std::string text = "{\"plain\":\"v\",\"esc\\u0061ped\":\"a\\nb\",\"n\":-1.5e3,\"bad\":\"x\xff\",\"arr\":[true,null]}";
    std::size_t used = 0;
    auto doc = JSONDocument::ReadFirst(text, used);
    ASSERT_TRUE(doc.has_value());
    copy = *doc;
    // Overwriting at the same length makes a stray view into text show '#' characters, where freed
    // memory might still happen to hold the right bytes.
    text.assign(text.size(), '#');
  }
  EXPECT_EQ(copy->Encode(), "{\"arr\":[true,null],\"bad\":\"x\xEF\xBF\xBD\",\"escaped\":\"a\\nb\",\"n\":-1.5e3,\"plain\":\"v\"}");
}

// The reader asks the classifier once per distinct name and remembers the answer in a small table: with
// far more names than its slots, and names repeated, every member still carries its own name's class.
TEST(JSONDocument, KeyClassesHoldForManyRepeatedNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back(i % 3 == 0 ? "password_" + std::to_string(i) : i % 3 == 1 ? "u\\\\u0072l" : "f" + std::to_string(i));
  }
  std::string body = "[";
  // The second object repeats all 300 names, so each is asked for again after many others have
  // passed through the table.
  for (int round = 0; round < 2; ++round) {
    body += round ? ",{" : "{";
    for (std::size_t i = 0; i < names.size(); ++i) body += (i ? ",\"" : "\"") + names[i] + "\":1";
    body += "}";
  }
  body += "]";
  std::size_t used = 0;
  // The classifier is handed to the reader, which stores its answer in each member's keyClass
  // while it parses.
  auto doc = JSONDocument::ReadFirst(body, used, &classifyBodyJSONKey);
  ASSERT_TRUE(doc.has_value());
  std::size_t members = 0, sensitive = 0, ssrf = 0;
  // Children form a linked list: firstChild enters it, nextSibling steps on, and kNoJSONNode ends
  // it. The outer loop visits the two objects, the inner one their members.
  for (uint32_t obj = doc->Node(JSONDocument::kRoot).firstChild; obj != kNoJSONNode; obj = doc->Node(obj).nextSibling) {
    for (uint32_t m = doc->Node(obj).firstChild; m != kNoJSONNode; m = doc->Node(m).nextSibling) {
      const JSONNode& n = doc->Node(m);
      // Calling the classifier afresh on the decoded key shows up an answer remembered for a
      // different name.
      ASSERT_EQ(n.keyClass, classifyBodyJSONKey(n.key)) << n.key;
      ++members;
      // Comparing with 0 adds one per member instead of the numeric value of the flag bit.
      sensitive += (n.keyClass & kBodyKeySensitive) != 0;
      ssrf += (n.keyClass & kBodyKeySSRFName) != 0;
    }
  }
  // 300 names in two objects. The fixed totals below catch a classifier that answers nothing at
  // all, which the comparison in the loop would let through.
  EXPECT_EQ(members, 600u);
  EXPECT_EQ(sensitive, 200u);
  EXPECT_EQ(ssrf, 200u);  // each escaped "url" name, decoded once more, is an SSRF name
}

// Byte order puts capitals first: 'P' (0x50) comes before 'a' (0x61). The sort compares names
// alone, so z=2 stays ahead of z=1. Pairs are decoded and escaped again on the way out, hence
// "flag" gains its "=" and empty pairs vanish. One pair that cannot be parsed keeps the entire
// body as sent, including the pairs that were fine.
TEST(SanitizeFormBody, RedactsSensitiveNamesAndSortsByByteValue) {
  ExpectForm({
      {"names keep their case, sorted by byte", "a=1&Pass-Word=x&b=%3Cscript%3E",
       "Pass-Word=%5Bredacted%5D&a=1&b=%3Cscript%3E"},
      {"every value of the name, order within a name kept", "z=2&token=a&x=1+2&token=b&z=1",
       "token=%5Bredacted%5D&token=%5Bredacted%5D&x=1+2&z=2&z=1"},
      {"pair without = and empty pairs", "flag&&csrf_token=x&", "csrf_token=%5Bredacted%5D&flag="},
      {"names re-escaped", "user%5Bpassword%5D=x&q=%27+OR+1%3D1", "q=%27+OR+1%3D1&user%5Bpassword%5D=%5Bredacted%5D"},
      {"malformed escape leaves the whole body", "a=1&b=%zz&password=x", ""},
      {"semicolon leaves the whole body", "a=1;b=2&password=x", ""},
      {"nothing sensitive keeps the text", "b=1&a=2", ""},
  });
}

// The form example decodes back to readable text for the rules.
TEST(SanitizeFormBody, RedactedFormStillParsesToTheOriginalValues) {
  RedactedBody got = sanitizeFormBodyForInspection("a=1&Pass-Word=x&b=%3Cscript%3E");
  http::URLValues v = http::ParseQuery(got.text);
  ASSERT_FALSE(v.err.has_value());
  // %3Cscript%3E passes through the redaction still escaped and decodes to "<script>" here, so a
  // rule looking for markup in the value still finds it.
  EXPECT_EQ(v.Get("b"), "<script>");
  EXPECT_EQ(v.Get("Pass-Word"), "[redacted]");
}

http::Request RequestWithType(std::string_view contentType) {
  http::Request r;
  // An empty type adds no header, so the "" row tests a request without a Content-Type and not one
  // with a blank value.
  if (!contentType.empty()) r.header.Set("Content-Type", contentType);
  return r;
}

// The type is matched without regard to case, surrounding blanks or parameters, and a "+json"
// ending counts as JSON. The last row shows a quoted boundary with a space in it being unquoted on
// its way to the multipart reader.
TEST(SanitizeRequestBody, ChoosesTheRedactionByMediaType) {
  const std::string json = R"({"password":"x"})";
  const std::string form = "password=x";
  const std::string redactedJSON = R"({"password":"[redacted]"})";
  struct Case {
    std::string contentType;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"application/json", json, redactedJSON},
      {"  Application/JSON; charset=UTF-8 ", json, redactedJSON},
      {"application/vnd.api+json", json, redactedJSON},
      {"application/x-www-form-urlencoded", form, "password=%5Bredacted%5D"},
      {"APPLICATION/X-WWW-FORM-URLENCODED; charset=utf-8", form, "password=%5Bredacted%5D"},
      // A field that does not parse stands whole for the type, so it names none of the redacted types.
      {"application/json; charset", json, json},
      {"text/plain", json, json},
      {"", json, json},
      {"application/json", "   \n", "   \n"},
      {"multipart/form-data", "--b\r\n\r\nx\r\n--b--\r\n", "--b\r\n\r\nx\r\n--b--\r\n"},  // no boundary
      {"multipart/form-data; boundary=\"b b\"",
       "--b b\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n1234\r\n--b b--\r\n",
       "\npart name=pin disposition=form-data; name=\"pin\" content-type=text/plain content=[redacted]"},
  };
  for (const auto& c : cases) {
    // This function returns plain text without a changed flag, so rows for untouched bodies repeat
    // the body as want.
    EXPECT_EQ(sanitizeRequestBodyForInspection(RequestWithType(c.contentType), c.body), c.want) << c.contentType;
  }
}

TEST(SanitizeMultipartBody, SummarisesEachPart) {
  // The parts cover, in order: a plain field, a sensitive name, a binary file, an encoded file
  // name with quoted-printable content, and a disposition other than form-data. The last content
  // holds a line starting with "--XyZx", which is no delimiter because a further character follows
  // the boundary.
  const std::string body =
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"user\"\r\n"
      "\r\n"
      "alice\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"\r\n"
      "\r\n"
      "hunter2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"C/dir/report.pdf\"\r\n"
      "Content-Type: application/pdf\r\n"
      "\r\n"
      "%PDF-1.7 binary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"; filename*=UTF-8''%E2%82%AC.txt\r\n"
      "Content-Type:   text/plain ; charset=utf-8  \r\n"
      "Content-Transfer-Encoding: Quoted-Printable\r\n"
      "\r\n"
      "caf=C3=A9 =3cscript=3E a=b  \r\n"
      "soft=\r\n"
      "break\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; name=\"ignored\"\r\n"
      "\r\n"
      "x\r\n--XyZx not a delimiter\r\n"
      "--XyZ--\r\n"
      "epilogue\r\n";
  // The blanks around the boundary have to be trimmed, or no delimiter in the body would match.
  RedactedBody got = sanitizeMultipartBodyForInspection(body, " XyZ ");
  ASSERT_TRUE(got.changed);
  // Preamble and epilogue are dropped. The raw disposition is printed as sent, while filename=
  // carries the decoded name without its directories: "C/dir/report.pdf" gives report.pdf and
  // %E2%82%AC gives the euro sign. The attachment's name stays empty, as only form-data names a
  // field. In the quoted-printable part "=3c" becomes "<", blanks at a line's end go, "soft="
  // joins the next line, and the "=" in "a=b" stays because no two hex digits follow.
  EXPECT_EQ(got.text,
            "\npart name=user disposition=form-data; name=\"user\" content-type=text/plain content=alice"
            "\npart name=password disposition=form-data; name=\"password\" content-type=text/plain content=[redacted]"
            "\npart name=doc disposition=form-data; name=\"doc\"; filename=\"C/dir/report.pdf\" filename=report.pdf"
            " content-type=application/pdf content=[binary-file-redacted]"
            "\npart name=note disposition=form-data; name=\"note\"; filename*=UTF-8''%E2%82%AC.txt"
            " filename=\xE2\x82\xAC.txt content-type=text/plain ; charset=utf-8"
            " content=caf\xC3\xA9 <script> a=b\r\nsoftbreak"
            "\npart name= disposition=attachment; name=\"ignored\" content-type=text/plain"
            " content=x\r\n--XyZx not a delimiter");
}

TEST(SanitizeMultipartBody, EdgesOfTheReader) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // "" when no summary is made
  };
  const std::string big(3000, 'q');
  // Content is read up to 2048 bytes, which explains the two cut-off rows: 3000 bytes fill that
  // window before the end of the body is reached, whereas "short tail" runs out without a closing
  // delimiter and is reported as [unreadable]. A malformed header instead stops the reading, and
  // the parts summarised before it are kept.
  const std::vector<Case> cases = {
      {"bare line feeds", "--b\nContent-Disposition: form-data; name=\"a\"\n\nv1\n--b\n\nv2\n--b--\n",
       "\npart name=a disposition=form-data; name=\"a\" content-type=text/plain content=v1"
       "\npart name= content-type=text/plain content=v2"},
      {"content cut at 2048 bytes", "--b\r\n\r\n" + big + "\r\n--b--",
       "\npart name= content-type=text/plain content=" + big.substr(0, 2048)},
      {"a part cut off by the capture limit is unreadable", "--b\r\n\r\nshort tail\r\n--",
       "\npart name= content-type=text/plain content=[unreadable]"},
      {"a long part cut off still shows its first bytes", "--b\r\n\r\n" + big,
       "\npart name= content-type=text/plain content=" + big.substr(0, 2048)},
      {"broken quoted-printable is unreadable",
       "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nbad\x01 byte\r\n--b--",
       "\npart name= content-type=text/plain content=[unreadable]"},
      {"malformed header ends the reading after the good parts",
       "--b\r\n\r\nok\r\n--b\r\nno colon here\r\n\r\nx\r\n--b--", "\npart name= content-type=text/plain content=ok"},
      {"empty part right before the close delimiter", "--b\r\nContent-Disposition: form-data; name=e\r\n\r\n--b--",
       "\npart name=e disposition=form-data; name=e content-type=text/plain content="},
      {"no delimiter at all", "just text", ""},
      {"other boundary", "--c\r\n\r\nx\r\n--c--", ""},
  };
  for (const auto& c : cases) {
    RedactedBody got = sanitizeMultipartBodyForInspection(c.body, "b");
    if (c.want.empty()) {
      EXPECT_FALSE(got.changed) << c.name;
      EXPECT_EQ(got.text, c.body) << c.name;
    } else {
      EXPECT_TRUE(got.changed) << c.name;
      EXPECT_EQ(got.text, c.want) << c.name;
    }
  }
  // Trimming leaves nothing of this boundary, so no summary is made although the body is well
  // formed for "b".
  EXPECT_FALSE(sanitizeMultipartBodyForInspection("--b\r\n\r\nx\r\n--b--", "  ").changed);
}

// Folded lines join their field in place; repeated fields keep their order.
TEST(MultipartReader, FoldedHeaderLinesJoinTheirField) {
  // The line holding a single space is still a continuation and does not end the header block;
  // only an empty line does. Each fold's surrounding blanks shrink to one space, so "two", "and"
  // and "more" join into the second X-A value, and X-C, empty on its own line, takes "c" without a
  // leading space.
  const std::string body =
      "--b\r\nX-A: one\r\nX-B: first\r\nX-A: two\r\n \t  and\r\n\tmore \r\n \r\nX-C:\r\n c\r\n\r\nv\r\n--b--";
  MultipartReader reader(body, "b");
  auto part = reader.Next();
  // The outer level tells whether reading worked, the inner one whether there was a part. The
  // order matters, since the inner one may be asked only after a successful read.
  ASSERT_TRUE(part.has_value() && part->has_value());
  const http::Header& h = (*part)->Header();
  ASSERT_NE(h.Values("X-A"), nullptr);
  // The extra parentheses around the expected list keep the commas in its braces from being read
  // as separate macro arguments.
  EXPECT_EQ(std::vector<std::string>(h.Values("X-A")->begin(), h.Values("X-A")->end()),
            (std::vector<std::string>{"one", "two and more"}));
  EXPECT_EQ(h.Get("X-B"), "first");
  EXPECT_EQ(h.Get("X-C"), "c");
}

// Regression: a part's header block had no bound (and each folded line copied its whole field again). Past
// the field limit the part fails to read, as the backends' readers refuse it.
TEST(MultipartReader, PartHeaderFieldLimit) {
  auto bodyWith = [](std::size_t fields) {
    std::string body = "--b\r\n";
    for (std::size_t i = 0; i < fields; ++i) body += "X-F" + std::to_string(i) + ": v\r\n";
    return body + "\r\ncontent\r\n--b--";
  };
  const std::string atLimitBody = bodyWith(kMaxPartHeaderFields), overBody = bodyWith(kMaxPartHeaderFields + 1);
  MultipartReader atLimit(atLimitBody, "b");
  auto ok = atLimit.Next();
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  // Numbering starts at 0, so X-F9999 is the 10000th field, and this line holds only while the
  // limit is at least that high.
  EXPECT_EQ((*ok)->Header().Get("X-F9999"), "v");

  MultipartReader over(overBody, "b");
  auto refused = over.Next();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "multipart: message too large");
  // Folded lines are no way around it: they count against the byte limit.
  std::string folded = "--b\r\nX-A: v\r\n";
  // Each fold is 1026 bytes long and starts no new field. X-A remains the only one, so the refusal
  // has to come from the byte count and not from the field count.
  const std::string fold = " " + std::string(1023, 'f') + "\r\n";
  while (folded.size() <= kMaxPartHeaderBytes) folded += fold;
  folded += "\r\nx\r\n--b--";
  MultipartReader foldedOver(folded, "b");
  auto refusedFolded = foldedOver.Next();
  ASSERT_FALSE(refusedFolded.has_value());
  EXPECT_EQ(refusedFolded.error().Message(), "multipart: message too large");
}

// Case, outer blanks and parameters do not matter, and "image/" without a subtype still counts by
// its prefix. SVG is the exception among images because it is XML text, which the rules can read.
TEST(IsBinaryMultipartContentType, ImagesAudioVideoAndContainersButNotSVG) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"image/png", true},        {" IMAGE/PNG ", true},          {"image/jpeg; q=1", true},
      {"video/mp4", true},        {"audio/ogg", true},            {"application/pdf", true},
      {"application/zip", true},  {"application/gzip", true},     {"application/x-tar", true},
      {"application/x-gzip", true}, {"application/vnd.rar", true}, {"application/octet-stream", true},
      {"application/x-7z-compressed", true}, {"image/", true},
      {"image/svg+xml", false},   {"Image/SVG+XML; charset=utf-8", false}, {"text/plain", false},
      {"application/json", false}, {"text/html", false},           {"", false},
  };
  for (const auto& [type, binary] : cases) EXPECT_EQ(isBinaryMultipartContentType(type), binary) << type;
}

TEST(ParseMediaType, ParametersQuotingAndContinuations) {
  // The semicolon inside the quotes must not end the parameter, and the backslash before the inner
  // quote is dropped, giving a"b; c. Type and parameter names are lowered, and a trailing
  // semicolon is tolerated.
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a\\\"b; c\" ; charset=utf-8;");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params["boundary"], "a\"b; c");
  EXPECT_EQ(mt->params["charset"], "utf-8");

  // Numbered pieces are joined in order, quoted or not: "long " and "name" give "long name". The
  // starred form carries charset and language before its percent-encoded value, so %41%42 gives
  // "AB".
  auto cont = ParseMediaType("form-data; name*0=\"long \"; name*1=name; filename*=utf-8'en'%41%42");
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->type, "form-data");
  EXPECT_EQ(cont->params["name"], "long name");
  EXPECT_EQ(cont->params["filename"], "AB");

  // Refused in turn: no type at all, either half of it empty, stray text after it, a parameter
  // without "=", an unclosed quote, and one name with two different values.
  for (const char* bad : {"", "/json", "text/", "text/plain x", "text/plain; a", "text/plain; a=\"open",
                          "text/plain; a=1; a=2"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ParseMediaType("text/plain; a=1; a=1").has_value());  // a repeated equal value is tolerated
}

TEST(BodyInspectionLimit, OnlyAPositiveDecimalReplacesTheDefault) {
  // A leading plus is accepted, but blanks are not trimmed and "0x10" is not taken as hexadecimal.
  // The largest int64_t still counts, while one more overflows and gives the default of 1048576 (1
  // MiB), not a clamped maximum.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::nullopt, 1048576}, {"2048", 2048},  {"+7", 7},          {"0", 1048576},  {"-1", 1048576},
      {"abc", 1048576},        {" 5", 1048576}, {"5 ", 1048576},     {"", 1048576},   {"0x10", 1048576},
      {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", 1048576},
  };
  for (const auto& [value, want] : cases) {
    // Left unset for nullopt, which is a separate case from the empty string. The view points into
    // the table's own string, which outlives the call.
    std::optional<std::string_view> v;
    if (value) v = *value;
    EXPECT_EQ(ParseBodyInspectionLimit(v), want) << (value ? *value : "(unset)");
  }
}

}  // namespace
}  // namespace kavren::waf
