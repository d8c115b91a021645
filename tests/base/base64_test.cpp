/*
 * Checks the four base64 forms, standard and URL alphabet with and without padding, in both
 * directions. Known vectors and round trips cover valid input; tables of malformed text pin the
 * byte offset each error reports. The last test feeds random text to the decoders and re-encodes
 * whatever they accept, which must give back the same text.
 */
#include "base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

TEST(Base64Test, EncodeVectors) {
  // RFC 4648 section 10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64StdEncode(plain), enc);
    // The unpadded form is derived from the padded one, so one table serves both pairs of
    // functions.
    std::string raw = enc;
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(Base64RawStdEncode(plain), raw);
    EXPECT_EQ(*Base64StdDecode(enc), plain);
    EXPECT_EQ(*Base64RawStdDecode(raw), plain);
  }
  // The bits of fb ff fe split into the six-bit values 62, 63, 63 and 62, the two places where the
  // alphabets differ: + and / against - and _.
  const std::string high("\xfb\xff\xfe", 3);
  EXPECT_EQ(Base64StdEncode(high), "+//+");
  EXPECT_EQ(Base64URLEncode(high), "-__-");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64URLDecode("-_8="), "\xfb\xff");
  EXPECT_EQ(*Base64RawURLDecode("-__-"), high);
}

// The lengths 0 to 69 reach each remainder modulo 3 many times, and so each padding case.
TEST(Base64Test, RoundTripAllLengths) {
  std::string data;
  for (int n = 0; n < 70; ++n) {
    for (auto [enc, dec] : std::vector<std::pair<std::string (*)(std::string_view), Result<std::string> (*)(std::string_view)>>{
             {Base64StdEncode, Base64StdDecode},
             {Base64RawStdEncode, Base64RawStdDecode},
             {Base64URLEncode, Base64URLDecode},
             {Base64RawURLEncode, Base64RawURLDecode}}) {
      const auto back = dec(enc(data));
      ASSERT_TRUE(back.has_value()) << n;
      EXPECT_EQ(*back, data);
    }
    // Grown after the checks, so data holds exactly n bytes in round n. The cast keeps the low
    // eight bits: n = 7 gives 270, stored as 14.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

// Malformed text and the input offset its error message must name.
struct DecodeErr {
  std::string in;
  size_t at;
};

// Offsets follow the kind of fault. Text that ends without padding is reported at the start of its
// last group, so "Zm9vY" gives 4; half a padding is reported at the end of input. In "Zh==" the h
// stands for 33, binary 100001, whose low four bits belong to no byte and must be zero.
TEST(Base64Test, StdRefusesWhatTheEncoderCannotProduce) {
  const std::vector<DecodeErr> cases = {
      {"Zg", 0},          // padding missing
      {"Zg=", 3},         // half the padding
      {"Zm9vY", 4},       // one character left over
      {"Z===", 1},        // padding after one character
      {"====", 0},
      {"=Zg=", 0},
      {"Zg=x", 2},
      {"Zm8=a", 4},       // data after padding
      {"Zg==Zg==", 4},
      {"Zh==", 2},        // non-zero bits below the last byte
      {"Zm9=", 3},
      {"Zm9v\n", 4},      // no white space of any kind
      {"Zm9v\r\nYmFy", 4},
      {"Zm 9v", 2},
      {" Zm9v", 0},
      {"Zm9-", 3},        // URL alphabet in the standard form
      {"Zm9_", 3},
      {"Zm9v\x80", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Base64StdDecode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

// Leftover bits are reported at a different place than in the padded form: "Zh" gives 0 here,
// while "Zh==" gives 2 there.
TEST(Base64Test, RawAndURLForms) {
  const std::vector<std::pair<std::string, DecodeErr>> raw = {
      {"std", {"Zg==", 2}},  // no padding in the raw forms
      {"std", {"Z", 0}},
      {"std", {"Zh", 0}},
      {"std", {"Zm9", 2}},
      {"url", {"+/8", 0}},
      {"url", {"-_9", 2}},
  };
  for (const auto& [form, c] : raw) {
    SCOPED_TRACE(form + " " + c.in);
    const auto r = form == "std" ? Base64RawStdDecode(c.in) : Base64RawURLDecode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
  EXPECT_EQ(Base64URLDecode("+/8=").error().What(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64URLDecode("-_8").error().What(), "illegal base64 data at input byte 0");
}

TEST(Base64Test, KeyLengthsSurviveExactly) {
  // A 31- or 33-byte key must not come back as 32 bytes, so a caller's length check sees it.
  for (size_t n : {31u, 32u, 33u}) {
    const std::string key(n, '\x5a');
    const auto plain = Base64StdDecode(Base64StdEncode(key));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), n);
    const auto url = Base64RawURLDecode(Base64RawURLEncode(key));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->size(), n);
  }
  const std::string key(32, '\x01');
  const std::string padded = Base64StdEncode(key);  // 44 characters ending in one '='
  ASSERT_EQ(padded.size(), 44u);
  // 32 bytes are ten full groups, 40 characters, plus two bytes in three characters and one '='.
  // Without the '=' the last group, starting at 40, is incomplete; the raw decoder instead stops
  // at the '=' itself, at 43.
  EXPECT_EQ(Base64StdDecode(padded.substr(0, 43)).error().What(), "illegal base64 data at input byte 40");
  EXPECT_EQ(Base64RawStdDecode(padded).error().What(), "illegal base64 data at input byte 43");
  EXPECT_FALSE(Base64StdDecode(padded + "=").has_value());
}

}  // namespace
}  // namespace kavren::base

namespace kavren::base {
namespace {

// Strictness means one text per byte string: whatever the decoder accepts re-encodes to the same text.
TEST(Base64Test, AcceptedTextIsCanonical) {
  // A fixed seed makes each run try the same texts. The high half is returned because the low bits
  // of such a generator repeat after short periods.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  // Mixes characters of both alphabets with padding and white space, so that short texts often
  // come close to valid without being so.
  const std::string pool = "AQgw+/-_=Zz09\n ";
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t len = next() % 9;
    for (size_t i = 0; i < len; ++i) text.push_back(pool[next() % pool.size()]);
    const struct {
      std::string (*enc)(std::string_view);
      Result<std::string> (*dec)(std::string_view);
    } forms[] = {{Base64StdEncode, Base64StdDecode},
                 {Base64RawStdEncode, Base64RawStdDecode},
                 {Base64URLEncode, Base64URLDecode},
                 {Base64RawURLEncode, Base64RawURLDecode}};
    for (const auto& f : forms) {
      const auto r = f.dec(text);
      if (!r) continue;
      ++accepted;
      EXPECT_EQ(f.enc(*r), text);
    }
  }
  // Guards against an empty success: if the decoders refused nearly everything, the comparison
  // above would hardly run.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace kavren::base
