#include "waf/decode.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"

namespace kavren::waf {
namespace {

using namespace std::string_literals;

using Decoder = std::string (*)(std::string_view);

struct Case {
  const char* name;
  Decoder decode;
  std::string in;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeTest, Decodes) {
  EXPECT_EQ(base::Quote(GetParam().decode(GetParam().in)), base::Quote(GetParam().want));
}

constexpr Decoder kURL = decodeURLRecursive;
constexpr Decoder kHTML = htmlUnescape;
constexpr Decoder kEscapes = decodeJSONUnicodeEscapes;
constexpr Decoder kSoftHyphen = bestFitNormalize;

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::ValuesIn(std::vector<Case>{
        {"url_double_encoded_traversal", kURL, "%252e%252e%252f", "../"},
        {"url_four_times_encoded_keeps_one_level", kURL, "%2525252e", "%2e"},
        {"url_unicode_escapes", kURL, "\\u003cscript\\u003e", "<script>"},
        {"url_html_references", kURL, "&lt;script&gt;", "<script>"},
        {"url_percent_escapes", kURL, "%3Cscript%3E", "<script>"},
        {"url_references_built_by_percent_decoding", kURL, "%26lt%3Bscript%26gt;", "<script>"},
        {"url_unicode_escape_built_by_percent_decoding", kURL, "%5Cu003c", "<"},
        {"url_plus_is_space", kURL, "union+select", "union select"},
        {"url_encoded_plus_decodes_to_space_in_the_next_pass", kURL, "a%2Bb", "a b"},
        // A malformed escape no longer ends the decoding: the valid escapes around it are decoded ...
        {"url_malformed_escape_at_end", kURL, "q=%27%20OR%201%3D1--%zz", "q=' OR 1=1--%zz"},
        {"url_short_escape", kURL, "%3Cscript%3E%4", "<script>%4"},
        {"url_trailing_percent", kURL, "%3Cscript%3E%", "<script>%"},
        {"url_only_malformed_escapes", kURL, "100%zz%", "100%zz%"},
        // ... and "+" is a space in that pass as in any other.
        {"url_plus_beside_malformed_escape", kURL, "UNION+SELECT+1--%", "UNION SELECT 1--%"},
        {"url_malformed_then_valid_after_a_pass", kURL, "%25zz%2541", "%zzA"},
        {"url_plain_text_unchanged", kURL, "/api/v1/items?id=7", "/api/v1/items?id=7"},
        {"url_empty", kURL, "", ""},

        {"html_named", kHTML, "&amp;&lt;&gt;&quot;", "&<>\""},
        {"html_legacy_without_semicolon", kHTML, "&amp &lt1", "& <1"},
        {"html_longest_legacy_prefix", kHTML, "&notit;", "\xC2\xACit;"},
        {"html_full_name_beats_prefix", kHTML, "&notin;", "\xE2\x88\x89"},
        {"html_semicolon_required", kHTML, "&hellip &hellip;", "&hellip \xE2\x80\xA6"},
        {"html_unknown_stays", kHTML, "&bogus; &; &", "&bogus; &; &"},
        {"html_longest_name", kHTML, "&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
        {"html_two_code_points", kHTML, "&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
        {"html_decimal", kHTML, "&#60;&#0000062", "<>"},
        {"html_hex", kHTML, "&#x3c;&#X3E", "<>"},
        {"html_numeric_without_digits_stays", kHTML, "&#; &#x; &#xg", "&#; &#x; &#xg"},
        {"html_zero", kHTML, "&#0;", "\xEF\xBF\xBD"},
        {"html_surrogate", kHTML, "&#xD800;", "\xEF\xBF\xBD"},
        {"html_above_unicode", kHTML, "&#1114112;&#99999999999999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"html_windows_1252", kHTML, "&#128;&#x9F;&#x81;", "\xE2\x82\xAC\xC5\xB8\xC2\x81"},
        {"html_carriage_return", kHTML, "&#13;", "\r"},
        {"html_controls_and_noncharacters_vanish", kHTML, "a&#1;&#x7F;&#xFFFE;&#x10FFFF;&#xFDD0;b", "ab"},
        {"html_delimiters_end_the_name", kHTML, "&lt\t&gt<&amp#", "<\t><&#"},
        // Query-like runs: a byte that is no name character ends every name the run can hold before it.
        {"html_legacy_prefix_of_a_parameter", kHTML, "a=1&copy=2&not=3&lt=4", "a=1\xC2\xA9=2\xC2\xAC=3<=4"},
        {"html_longest_legacy_prefix_of_a_parameter", kHTML, "&notit=1&amplifier=2", "\xC2\xACit=1&lifier=2"},
        {"html_parameter_names_that_hold_no_reference", kHTML, "x=1&color=blue&sort=a_b&id=7",
         "x=1&color=blue&sort=a_b&id=7"},
        {"html_full_name_needs_the_whole_run", kHTML, "&notin-x &hellip=1", "\xC2\xACin-x &hellip=1"},

        {"escape_either_case", kEscapes, "\\u00E9\\u00e9", "\xC3\xA9\xC3\xA9"},
        {"escape_nul", kEscapes, "a\\u0000b", "a\0b"s},
        {"escape_surrogates_replaced", kEscapes, "\\ud83d\\ude00", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"escape_one_pass", kEscapes, "\\u005cu0041", "\\u0041"},
        {"escape_after_backslash", kEscapes, "\\\\u0041", "\\A"},
        {"escape_incomplete_stays", kEscapes, "\\u12 \\u \\U0041 \\u00g1", "\\u12 \\u \\U0041 \\u00g1"},

        {"soft_hyphen_stray_byte", kSoftHyphen, "\xAD" "d allow_url_include=1", "-d allow_url_include=1"},
        {"soft_hyphen_code_point", kSoftHyphen, "\xC2\xAD" "d", "-d"},
        // 0xAD also continues "í" and "中"; turning it into "-" broke the character and made "í-" read "--".
        {"soft_hyphen_continuing_other_characters", kSoftHyphen, "d\xC3\xAD" "a \xE4\xB8\xAD-",
         "d\xC3\xAD" "a \xE4\xB8\xAD-"},
        {"soft_hyphen_after_a_cut_sequence", kSoftHyphen, "\xE4\xAD" "d", "\xE4-d"},
        {"soft_hyphen_none", kSoftHyphen, "plain", "plain"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// What a rule sees: the searched form of DecodedTexts, the decoding followed by the soft-hyphen rule.
std::string Searched(std::string_view in) {
  DecodedTexts memo;
  return std::string(memo.Get(in));
}

TEST(SearchedFormTest, SoftHyphenAfterDecodingAndInvalidUTF8Replaced) {
  EXPECT_EQ(Searched("%ADd allow_url_include=1"), "-d allow_url_include=1");
  EXPECT_EQ(Searched("%ADd+allow_url_include%3D1"), "-d allow_url_include=1");
  EXPECT_EQ(base::Quote(Searched("%3Cscript%FF%3E")), base::Quote("<script\xEF\xBF\xBD>"));
}

TEST(MatchesDecodedTest, SearchesTheDecodedForm) {
  const RE2 script("(?i)<script[^>]*>");
  const RE2 sqli("(?i)union\\s+select");
  const RE2 php("-d\\s+allow_url_include");
  ASSERT_TRUE(script.ok() && sqli.ok() && php.ok());
  struct {
    const RE2* pattern;
    std::string text;
    bool want;
  } cases[] = {
      {nullptr, "<script>", false},
      {&script, "x=%3Cscript%3E", true},
      {&script, "\\u003cSCRIPT src=x\\u003e", true},
      {&script, "&lt;script&gt;", true},
      // A byte that is not UTF-8 inside the tag; RE2's "[^>]" steps over it only as U+FFFD.
      {&script, "%3Cscript%20%FF%3E", true},
      {&sqli, "1+UNION+SELECT+pw--%", true},
      {&sqli, "1+UNION+SELECT+pw--%zz", true},
      {&php, "%ADd+allow_url_include%3d1", true},
      {&script, "<scrip>", false},
  };
  DecodedTexts memo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(matchesDecoded(c.pattern, c.text), c.want);
    EXPECT_EQ(matchesDecoded(c.pattern, c.text, memo), c.want);
  }
}

std::string jwtOf(std::string_view header, std::string_view payload = R"({"sub":"1"})") {
  return base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(payload) + ".c2lnbmF0dXJl";
}

// A compact JWT's header is appended, decoded, to the searched form: rules about its members read a token as
// it travels. Texts that only look like the start of one stay as they are.
TEST(SearchedFormTest, AppendsTheDecodedHeaderOfEachToken) {
  const std::string kid = R"({"alg":"RS256","kid":"../../dev/null"})";
  const std::string token = jwtOf(kid);
  EXPECT_EQ(Searched("Authorization: Bearer " + token), "Authorization: Bearer " + token + "\n" + kid);
  // Its escapes decoded as any text's; white space before the first member still makes it a header.
  EXPECT_EQ(Searched(jwtOf(R"({ "kid":"a\u0000b"})")), jwtOf(R"({ "kid":"a\u0000b"})") + "\n{ \"kid\":\"a" +
                                                            std::string(1, '\0') + "b\"}");
  // In a query, after the percent-decoding; two tokens, two headers.
  const std::string two = "a=" + jwtOf(R"({"alg":"HS256"})") + "&b=" + jwtOf(R"({"kid":"k1"})");
  EXPECT_EQ(Searched(two), two + "\n" + R"({"alg":"HS256"})" + "\n" + R"({"kid":"k1"})");
  // Not tokens: no second ".", a first part too short, a part inside a longer base64 run, prose.
  for (const std::string& text : std::vector<std::string>{base::Base64RawURLEncode(kid) + ".e30", "eyJhbGciOiJ9.e30.x",
                           "x" + token, std::string("next eyes, they say; extraordinarily new.x.y")}) {
    EXPECT_EQ(Searched(text), text);
  }
  // Bounds: at most eight headers of a text, none whose part is longer than 4096 characters.
  std::string many;
  for (int i = 0; i < 10; ++i) many += jwtOf(R"({"alg":"RS256","n":)" + std::to_string(i) + "}") + " ";
  const std::string got = Searched(many);
  EXPECT_NE(got.find(R"("n":7})"), std::string::npos);
  EXPECT_EQ(got.find(R"("n":8})"), std::string::npos);
  const std::string huge = jwtOf(R"({"kid":")" + std::string(3100, 'a') + "\"}");
  EXPECT_EQ(Searched(huge), huge);
}

TEST(DecodedTextsTest, DecodesEachContentOnceAndKeepsItsViews) {
  DecodedTexts memo;
  // Nothing to decode: the caller's own text comes back, nothing is copied.
  const std::string plain = "Mozilla/5.0 (X11; Linux x86_64)";
  EXPECT_EQ(memo.Get(plain).data(), plain.data());

  std::string_view first = memo.Get(std::string("%3Cscript%3E"));  // a temporary: the memo keeps a copy
  EXPECT_EQ(first, "<script>");
  // Many further texts grow the arena past its first block; the first view stays valid and is reused.
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back("%41" + std::to_string(i));
  for (const std::string& t : texts) EXPECT_EQ(memo.Get(t), "A" + t.substr(3));
  EXPECT_EQ(first, "<script>");
  EXPECT_EQ(memo.Get("%3Cscript%3E").data(), first.data());
  // Same length, other content, likely the same address: the key is the content, not the address.
  EXPECT_EQ(memo.Get(std::string("%3Cstyle%3E1")), "<style>1");
}

// A large body decoded once must not leave its thread holding buffers of its size; the result is intact.
TEST(DecodedTextsTest, LargeTextLeavesNoLargeThreadBuffers) {
  DecodedTexts memo;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "%41";  // 600 KB, decoded to 200 KB of "A"
  const std::string_view got = memo.Get(big);
  EXPECT_EQ(got, std::string(200000, 'A'));
  EXPECT_LE(decodeScratchCapacity(), 2u * 256 * 1024);
  EXPECT_EQ(memo.Get("%3Cb%3E"), "<b>");  // the buffers work again after being given back
}

}  // namespace
}  // namespace kavren::waf
