/*
 * Pins the results and exact error texts of the string helpers: number and bool parsing, float
 * formatting, quoting, trimming, splitting, ASCII folding, UTF-8 checks and hex. The error wording
 * follows Go's strconv and encoding/hex, so the message checks compare whole strings. Some checks
 * lean on a second helper: the expected ParseFloat and ParseBool errors are built with Quote, and
 * FormatFloat is read back with ParseFloat. A fault in one can therefore fail another's test.
 */
#include "base/strings.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

// One input with either a value or an error text; err is not looked at when want is set.
struct IntCase {
  std::string in;
  // Width the value must fit as a signed number, whatever the return type: 8 allows -128 to 127.
  int bits;
  std::optional<int64_t> want;  // nullopt: error
  std::string err;
};

// The negative range reaches one further than the positive: 9223372036854775808 fails alone but
// parses with a minus, so the limit depends on the sign. Input is plain decimal: spaces,
// underscores and a 0x prefix are syntax errors. The last row's input holds a real newline, which
// the message shows escaped.
TEST(ParseIntTest, Table) {
  const std::vector<IntCase> cases = {
      {"0", 64, 0, ""},
      {"+5", 64, 5, ""},
      {"-5", 64, -5, ""},
      {"007", 64, 7, ""},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 64, std::nullopt, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, std::nullopt, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 64, std::nullopt, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // Overflow is reported as soon as it happens, before a later bad character.
      {"99999999999999999999x", 64, std::nullopt, R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"abc", 64, std::nullopt, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 64, std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 64, std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", 64, std::nullopt, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {" 1", 64, std::nullopt, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 64, std::nullopt, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"1_000", 64, std::nullopt, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 64, std::nullopt, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"127", 8, 127, ""},
      {"-128", 8, -128, ""},
      {"128", 8, std::nullopt, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 8, std::nullopt, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483647", 32, 2147483647, ""},
      {"2147483648", 32, std::nullopt, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"1\n", 64, std::nullopt, R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseInt(c.in, c.bits);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(*r, *c.want);
    } else {
      // The streamed value is evaluated only when the assertion fails, that is, when there is a
      // value to print.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

// Each function puts its own name into the message, even where the parsing rules are alike.
TEST(ParseIntTest, UintAndAtoiNameThemselves) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616").error().What(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  // Unlike ParseInt, the unsigned form takes no sign at all, not even a plus.
  EXPECT_EQ(ParseUint("+1").error().What(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
  EXPECT_EQ(ParseUint("-1").error().What(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(*ParseUint("255", 8), 255u);
  EXPECT_FALSE(ParseUint("256", 8).has_value());
  EXPECT_EQ(*Atoi("-42"), -42);
  EXPECT_EQ(Atoi("4x").error().What(), R"(strconv.Atoi: parsing "4x": invalid syntax)");
  EXPECT_EQ(Atoi("99999999999999999999").error().What(),
            R"(strconv.Atoi: parsing "99999999999999999999": value out of range)");
}

TEST(QuoteTest, EscapesLikeGo) {
  EXPECT_EQ(Quote("abc"), R"("abc")");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\t\n\r\x01\x7f"), R"("\t\n\r\x01\x7f")");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), R"("\u2028")");
  // The literal is cut in two because a \x escape swallows every hex digit after it, and 'b' is
  // one.
  EXPECT_EQ(Quote("a\xC2\xA0" "b"), R"("a\u00a0b")");
}

TEST(ParseFloatTest, Table) {
  struct Case {
    std::string in;
    std::optional<double> want;
    std::string errKind;  // "syntax" or "range" when want is empty
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Hex floats are mantissa times a power of two: 0x1.8p1 is 1.5 x 2 = 3, and 0x1p-2 is 1/4. An
  // underscore is accepted only in hex input and only when a digit follows: 0x1_0p0 is 16, while
  // 0x1_p0 is refused. Too large a value is an error, too small a one is not.
  const std::vector<Case> cases = {
      {"0", 0.0, ""},
      {"1.5", 1.5, ""},
      {"-1.5", -1.5, ""},
      {"+.5", 0.5, ""},
      {"1.", 1.0, ""},
      {"1e3", 1000.0, ""},
      {"1E-2", 0.01, ""},
      {"1e+2", 100.0, ""},
      {"inf", inf, ""},
      {"+Inf", inf, ""},
      {"-infinity", -inf, ""},
      {"0x1p-2", 0.25, ""},
      {"0x1_0p0", 16.0, ""},
      {"0x1.8p1", 3.0, ""},
      {"1e-400", 0.0, ""},  // underflow rounds to zero without an error
      {"1e400", std::nullopt, "range"},
      {"-1e400", std::nullopt, "range"},
      {"", std::nullopt, "syntax"},
      {".", std::nullopt, "syntax"},
      {"e1", std::nullopt, "syntax"},
      {"1e", std::nullopt, "syntax"},
      {"1e+", std::nullopt, "syntax"},
      {"1..2", std::nullopt, "syntax"},
      {"1_000", std::nullopt, "syntax"},
      {"0x1", std::nullopt, "syntax"},  // hex needs a p exponent
      {"0x1_p0", std::nullopt, "syntax"},
      {"0x_1p0", 1.0, ""},
      {"infin", std::nullopt, "syntax"},
      {"+nan", std::nullopt, "syntax"},
      {" 1", std::nullopt, "syntax"},
      {"1 ", std::nullopt, "syntax"},
      {"abc", std::nullopt, "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseFloat(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().What(), "strconv.ParseFloat: parsing " + Quote(c.in) + ": " +
                                      (c.errKind == "range" ? "value out of range" : "invalid syntax"));
    }
  }
  // Kept out of the table because NaN never equals itself, so the table's EXPECT_EQ would fail on
  // a correct result.
  const auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// A fixed list of spellings, not a case-insensitive match: "True" is accepted and "tRUE" refused.
TEST(ParseBoolTest, Spellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  for (const char* s : {"", "yes", "tRUE", " true", "2"})
    EXPECT_EQ(ParseBool(s).error().What(), "strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

TEST(FormatFloatTest, ShortestGoForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e-7, "1e-07"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want);
}

// Exact equality, with no tolerance, proves that the shortened text lost nothing. The list
// includes the smallest positive double, which must not come back as zero.
TEST(FormatFloatTest, RoundTrips) {
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-10, 6.02214076e23, 4.9406564584124654e-324, 1e22, 999999.5}) {
    const auto text = FormatFloat(v);
    const auto back = ParseFloat(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, v) << text;
  }
}

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r a b \r\n"), "a b");
  // These are U+00A0 and U+0085; each two-byte character has to be removed whole, at either end.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\x85"), "x");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xE2\x80\x8A"), "x");  // U+3000, U+200A
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("   "), "");
  // A stray continuation byte is not space and stays.
  EXPECT_EQ(TrimSpace(" \xA0 "), "\xA0");
  // A cut-off sequence is not space, even though E2 80 also begins U+200A.
  EXPECT_EQ(TrimSpace("x\xE2\x80"), "x\xE2\x80");
}

TEST(SplitTest, GoSemantics) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // N separators give N+1 fields, so an empty input yields one empty string and not an empty list.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("abc", ""), (V{"a", "b", "c"}));
  // An empty separator splits between characters, not bytes, so the two bytes of U+00E9 stay
  // together.
  EXPECT_EQ(Split("a\xC3\xA9", ""), (V{"a", "\xC3\xA9"}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  // Fields are trimmed and the empty ones dropped: the five commas make six fields, of which three
  // remain.
  EXPECT_EQ(ParseList(" a, b ,,  ,c,"), (V{"a", "b", "c"}));
  EXPECT_EQ(ParseList(""), V{});
  EXPECT_EQ(ParseList(" , "), V{});
}

TEST(FoldTest, AsciiOnly) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  // The two sides are lower and upper case of the same letter, but bytes outside ASCII must match
  // exactly.
  EXPECT_FALSE(EqualFoldASCII("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(ContainsFoldASCII("Mozilla/5.0 CURL", "curl"));
  // An empty needle is found in any text.
  EXPECT_TRUE(ContainsFoldASCII("x", ""));
  EXPECT_FALSE(ContainsFoldASCII("cur", "curl"));
  EXPECT_EQ(ToLowerASCII("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(ToUpperASCII("aBc"), "ABC");
}

TEST(UTF8Test, ValidityTable) {
  // Some rows differ only in the second byte, because its allowed range depends on the first: E0
  // needs at least A0, ED at most 9F and F4 at most 8F. The NUL row passes a length, as the
  // literal would otherwise end at the NUL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
      {"\x80", false},                 // lone continuation
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},             // truncated
      {"\xFF", false},
  };
  // A failing case is printed as hex, since its raw bytes may not be readable text.
  for (const auto& [s, valid] : cases) EXPECT_EQ(IsValidUTF8(s), valid) << HexEncode(s);
}

// One U+FFFD stands for each bad byte, not for each broken sequence: the three-byte surrogate
// becomes three of them. As the replacement is itself three bytes, the output can be three times
// as long as the input.
TEST(UTF8Test, SanitizeReplacesEachBadByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(SanitizeUTF8("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(SanitizeUTF8("a\xFF" "b"), "a" + fffd + "b");
  EXPECT_EQ(SanitizeUTF8("\xE2\x82"), fffd + fffd);
  EXPECT_EQ(SanitizeUTF8("\xED\xA0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(SanitizeUTF8("\xE2\x82\xAC\x80"), "\xE2\x82\xAC" + fffd);
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(SanitizeUTF8(withNul), withNul);
  // NUL is valid UTF-8 and normally stays; passing true replaces it as well.
  EXPECT_EQ(SanitizeUTF8(withNul, true), "a" + fffd + "b");
  EXPECT_TRUE(IsValidUTF8(SanitizeUTF8("\xC0\xAF\xF5\xFE")));
}

TEST(HexTest, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // Upper-case digits are accepted on decoding, although HexEncode writes lower case.
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*HexDecode(""), "");
  // All three characters are valid digits, so only the length is left to complain about.
  EXPECT_EQ(HexDecode("abc").error().What(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().What(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(HexDecode("0g").error().What(), "encoding/hex: invalid byte: U+0067 'g'");
  // A bad final character of an odd-length input is reported as a bad byte.
  EXPECT_EQ(HexDecode("00z").error().What(), "encoding/hex: invalid byte: U+007A 'z'");
  // A non-printing character is named by its code point alone, without the quoted form.
  EXPECT_EQ(HexDecode("\n0").error().What(), "encoding/hex: invalid byte: U+000A");
}

}  // namespace
}  // namespace kavren::base
