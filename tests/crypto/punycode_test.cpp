/*
 * Checks Punycode and UTF-8 conversion, HMAC-SHA256, constant-time comparison and random bytes
 * against fixed answers and malformed input. One table of label pairs drives the Punycode encoder
 * and decoder in opposite directions. The strings in that table and in the malformed list also go
 * through PunycodeDecodable, which must reach the same verdict as the full decoder. A refused
 * conversion shows as an empty optional.
 */
#include "crypto/punycode.h"

#include <gtest/gtest.h>

#include "crypto/hmac.h"

namespace kavren::crypto {
namespace {

struct PunyCase {
  std::u32string label;
  // Bare Punycode, without the "xn--" prefix used in domain names. The last hyphen ends the
  // literal part, so "abc-ü" becomes "abc-", a delimiter, then "3ra"; a label with no ASCII has no
  // delimiter. For "tda" the digits are 19, 3 and 0: 19 + 3*35 = 124, and 128 + 124 = 252, which
  // is U+00FC.
  std::string encoded;
};

// Expected values are the output of Python's "punycode" codec (label.encode("punycode")).
const PunyCase kPythonCases[] = {
    {U"bücher", "bcher-kva"},
    {U"münchen", "mnchen-3ya"},
    {U"ü", "tda"},
    {U"日本語", "wgv71a119e"},
    {U"😀", "e28h"},
    {U"ñandú", "and-6ma2c"},
    {U"abc-ü", "abc--3ra"},
    {U"παράδειγμα", "hxajbheg2az3al"},
    {U"правительство", "80aealotwbjpid2k"},
    {U"a-b-ç", "a-b--3oa"},
    {U"ÿ", "wda"},
    {U"ελληνικά", "hxargifdar"},
    {U"中文", "fiq228c"},
    {U"xn", "xn-"},
    {U"straße", "strae-oqa"},
};

TEST(Punycode, MatchesPythonCodecBothWays) {
  for (const auto& c : kPythonCases) {
    auto enc = PunycodeEncode(c.label);
    ASSERT_TRUE(enc.has_value()) << c.encoded;
    EXPECT_EQ(*enc, c.encoded);
    auto dec = PunycodeDecode(c.encoded);
    ASSERT_TRUE(dec.has_value()) << c.encoded;
    EXPECT_EQ(*dec, c.label) << c.encoded;
    EXPECT_TRUE(PunycodeDecodable(c.encoded));
  }
}

TEST(Punycode, DecodeAcceptsUpperCaseDigits) {
  auto dec = PunycodeDecode("BCHER-KVA");
  ASSERT_TRUE(dec.has_value());
  // Digits ignore case but literal letters keep theirs: BCHER stays upper case, while KVA still
  // inserts a lower-case ü at index 1.
  EXPECT_EQ(*dec, U"BüCHER");
}

TEST(Punycode, DecodeRejectsMalformedInput) {
  const char* bad[] = {
      "-abc",          // delimiter first: "-" is then read as a digit
      "abc-!",         // not a digit
      "bcher-kv",      // integer cut short
      "b\xc3\xbc-kva", // non-basic byte in the literal part
      "99",            // integer cut short
      "99999999999a",  // beyond U+10FFFF
  };
  for (const char* in : bad) {
    EXPECT_FALSE(PunycodeDecode(in).has_value()) << in;
    EXPECT_FALSE(PunycodeDecodable(in)) << in;
  }
}

TEST(Punycode, LiteralOnlyAndEmptyLabelsDecode) {
  EXPECT_EQ(PunycodeDecode("abc-").value(), U"abc");
  EXPECT_EQ(PunycodeDecode("").value(), U"");
}

TEST(Punycode, RefusesSurrogatesAndOverlongLabels) {
  // Built from a number because a character literal cannot name a surrogate.
  EXPECT_FALSE(PunycodeEncode(std::u32string(1, char32_t(0xD800))).has_value());
  EXPECT_FALSE(PunycodeEncode(std::u32string(1, char32_t(0x110000))).has_value());
  EXPECT_FALSE(PunycodeEncode(std::u32string(kPunycodeMaxCodePoints + 1, U'é')).has_value());
  // The limit is inclusive: exactly kPunycodeMaxCodePoints passes and one more is refused.
  EXPECT_TRUE(PunycodeEncode(std::u32string(kPunycodeMaxCodePoints, U'é')).has_value());
}

TEST(UTF8, RoundTripAndInvalidSequences) {
  std::string text = "a\xc3\xbc\xe6\x97\xa5\xf0\x9f\x98\x80";
  auto points = DecodeUTF8(text);
  ASSERT_TRUE(points.has_value());
  EXPECT_EQ(*points, U"aü日😀");
  EXPECT_EQ(EncodeUTF8(*points), text);
  // In turn: a lead byte without its continuation, an overlong NUL, the surrogate U+D800, a byte
  // that never occurs in UTF-8, and U+110000.
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xff", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(DecodeUTF8(bad).has_value()) << bad;
  }
}

TEST(HMAC, RFC4231TestCase2) {
  std::string mac = HMACSHA256("Jefe", "what do ya want for nothing?");
  static const unsigned char kWant[] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                                        0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                                        0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
  // The MAC is raw bytes, not hex. The explicit size keeps the 0x00 at index 17 from ending the
  // expected string early.
  EXPECT_EQ(mac, std::string(reinterpret_cast<const char*>(kWant), sizeof kWant));
}

TEST(HMAC, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kavren::crypto
