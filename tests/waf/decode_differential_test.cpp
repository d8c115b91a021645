// Differential test of the WAF's text decoding against a reference built on Python's html.unescape and
// urllib.parse.unquote_to_bytes (tests/waf/decode_reference.py), over seeded random mixes of every kind of
// escape the decoder knows, malformed ones and raw bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/process.h"
#include "base/strings.h"
#include "waf/decode.h"

namespace kavren::waf {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kInputs = 5000;

// The environment variable wins. Without it the script is looked up next to this source file,
// which works as long as the path the compiler recorded can still be resolved from the working
// directory.
std::filesystem::path ReferenceScript() {
  if (const char* src = std::getenv("KAVREN_SOURCE_DIR")) {
    return std::filesystem::path(src) / "tests/waf/decode_reference.py";
  }
  return std::filesystem::path(__FILE__).parent_path() / "decode_reference.py";
}

// Random inputs from pieces that meet at every edge of the decoder: references cut short, escapes that build
// other escapes once decoded, and bytes that are not UTF-8.
class InputGenerator {
 public:
  explicit InputGenerator(uint64_t seed) : rng_(seed) {}

  // Joins 1 to 12 pieces with nothing between them, so neighbours can combine: a cut-off reference
  // may be completed by the text that follows it.
  std::string Next() {
    std::string s;
    const int pieces = Pick(12) + 1;
    for (int i = 0; i < pieces; ++i) s += Piece(0);
    return s;
  }

 private:
  // Taking the remainder gives the same number with every standard library, which
  // std::uniform_int_distribution does not promise, so a seed repeats its inputs. n must be above
  // zero.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  template <size_t N>
  const char* From(const char* const (&items)[N]) {
    return items[Pick(static_cast<int>(N))];
  }

  static char Digit(uint32_t v, bool upper) {
    // v must be below 16, which the callers ensure with % 16 or & 15. The byte encodes to two
    // digits and the second is the one wanted: 11 gives "0b" and so 'b'.
    const char c = base::HexEncode(std::string(1, static_cast<char>(v)))[1];
    return upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
  }

  std::string Hex(uint32_t v, bool upper) {
    std::string out;
    // The loop runs at least once, so 0 gives "0" and not an empty string. Digits come out lowest
    // first and are inserted at the front.
    do {
      out.insert(out.begin(), Digit(v % 16, upper));
      v /= 16;
    } while (v != 0);
    return out;
  }

  std::string Percent(uint32_t b) {
    const bool upper = Pick(2) == 0;
    return {'%', Digit((b >> 4) & 15, upper), Digit(b & 15, upper)};
  }

  // Percent-encodes some or all bytes of s.
  std::string Encode(const std::string& s) {
    // Decided once for the whole string. If not all bytes are encoded, each one gets its own coin
    // toss, which leaves half-encoded escapes.
    const bool all = Pick(2) == 0;
    std::string out;
    for (char c : s) {
      out += all || Pick(2) == 0 ? Percent(static_cast<unsigned char>(c)) : std::string(1, c);
    }
    return out;
  }

  std::string Piece(int depth) {
    // Some names, like amp and not, are accepted by HTML without a semicolon, and others begin
    // with such a name, like notin and ltscript. Together with the optional semicolon below, they
    // test how much of a name is taken.
    static constexpr const char* kNames[] = {
        "amp", "lt", "gt", "quot", "not", "notin", "AElig", "frac34", "nbsp", "shy", "copy", "LT", "GT",
        "CounterClockwiseContourIntegral", "bogus", "ampx", "ltscript", "Aacute", "acE", "NotEqualTilde", "x"};
    static constexpr const char* kBadEscapes[] = {"%", "%z", "%4", "%zz", "%g1", "%%", "%4G", "%-1"};
    static constexpr const char* kText[] = {
        "a", "Z", "0", "9", ";", "#", "&", " ", "<", ">", "\t", "\n", "\f", "\r", "=", "x", "X", "u", "\\",
        "script", "union select", "../", "'", "\"", "--", "/", "?", "\v"};
    static constexpr const char* kUTF8[] = {
        "\xC3\xA9", "\xE4\xB8\xAD", "\xC3\xAD", "\xF0\x9F\x98\x80", "\xC2\xAD", "\xE2\x80\xA8", "\xEF\xBF\xBD"};
    static constexpr const char* kInvalid[] = {"\xAD", "\xE4\xB8", "\xE4\xAD", "\xC0\xBC", "\xED\xA0\x80",
                                               "\xFF", "\x80", "\xF4\x90\x80\x80", "\xC2"};
    static constexpr uint32_t kNumbers[] = {0,      1,      9,       11,      12,      13,       31,
                                            38,     60,     65,      127,     128,     129,      141,
                                            150,    159,    160,     173,     0xD7FF,  0xD800,   0xDFFF,
                                            0xFDD0, 0xFFFE, 0x1FFFF, 0x10FFFF, 0x110000, 0xFFFFFFFF};
    static constexpr uint32_t kEscapes[] = {0x0000, 0x0026, 0x0025, 0x003C, 0x005C, 0x0075, 0x00AD, 0x00E9,
                                            0x2028, 0xD800, 0xDBFF, 0xDC00, 0xFFFD, 0x002B, 0x0023};
    // Only a result of 11 reaches the default branch, which calls Piece() again. From depth 2 on
    // the draw ends at 10, so the recursion stops there.
    switch (Pick(depth < 2 ? 12 : 11)) {
      case 0: {
        std::string s = "&";
        s += From(kNames);
        if (Pick(3) != 0) s += ";";
        return s;
      }
      case 1: {
        // One time in four any 32-bit number is used, otherwise one from the list.
        const uint32_t n = Pick(4) == 0 ? static_cast<uint32_t>(rng_()) : kNumbers[Pick(std::size(kNumbers))];
        std::string s = "&#";
        if (Pick(2) == 0) {
          s += Pick(2) == 0 ? "x" : "X";
          s += Hex(n, Pick(2) == 0);
        } else {
          s += std::to_string(n);
        }
        if (Pick(3) != 0) s += ";";
        return s;
      }
      case 2:
        return From({"&#", "&#x", "&#;", "&;", "&", "&#X;", "&&"});
      case 3: {
        const uint32_t v = Pick(3) == 0 ? static_cast<uint32_t>(rng_() & 0xFFFF) : kEscapes[Pick(std::size(kEscapes))];
        std::string h = Hex(v, Pick(2) == 0);
        return "\\u" + std::string(4 - h.size(), '0') + h;
      }
      case 4:
        return From({"\\u12", "\\u", "\\\\u0041", "\\U0041", "\\u00g1"});
      case 5:
        return Percent(static_cast<unsigned char>(rng_()));
      case 6:
        return From(kBadEscapes);
      case 7:
        return "+";
      case 8:
        return From(kUTF8);
      case 9:
        return Pick(2) == 0 ? From(kInvalid) : std::string(1, static_cast<char>(0x80 + Pick(128)));
      case 10:
        return From(kText);
      default:
        // An escape of another piece, once or twice over, so decoded bytes form new references and escapes.
        std::string s = Encode(Piece(depth + 1));
        // One time in three a second round encodes the escapes themselves. If it picks only the
        // percent sign of %3C, the result is %253C, which takes two decoding passes.
        return Pick(3) == 0 ? Encode(s) : s;
    }
  }

  std::mt19937_64 rng_;
};

std::string Show(const std::string& s) { return base::Quote(s); }

TEST(DecodeDifferentialTest, MatchesPythonReferenceByteForByte) {
  ASSERT_EQ(access(kPython, X_OK), 0) << kPython << " is needed to run the reference";
  const std::filesystem::path script = ReferenceScript();
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  // The seed is fixed, so each run tests the same inputs and a failure can be repeated.
  InputGenerator gen(0x6B617672656E);
  std::vector<std::string> inputs;
  inputs.reserve(kInputs);
  for (int i = 0; i < kInputs; ++i) inputs.push_back(gen.Next());

  // The process id in the name keeps test runs going on at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kavren_decode_inputs_" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream out(file, std::ios::binary);
    // Written in hex, one input per line, because the inputs may contain newlines and bytes that
    // are not valid text.
    for (const std::string& in : inputs) out << base::HexEncode(in) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
  auto run = base::RunCommand({kPython, script.string(), file.string()}, "", 120 * base::kSecond);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ(run->exitCode, 0) << run->stderrText;

  std::istringstream lines(run->stdoutText);
  std::string line;
  DecodedTexts memo;
  std::vector<std::string_view> firstViews;
  int mismatches = 0;
  size_t n = 0;
  // Stops at whichever ends first, inputs or answers. The check of n after the loop then catches
  // an answer that was too short.
  for (; n < inputs.size() && std::getline(lines, line); ++n) {
    std::istringstream fields(line);
    std::string want[4];
    for (std::string& w : want) {
      fields >> w;
      // The reference writes "-" for an empty result. Reading with >> skips blanks, so an empty
      // field would vanish and shift the others.
      auto bytes = base::HexDecode(w == "-" ? "" : w);
      ASSERT_TRUE(bytes.has_value()) << line;
      w = std::move(*bytes);
    }
    const std::string& in = inputs[n];
    // The order must match the four columns of the reference's output and the names in kWhat.
    const std::string got[4] = {decodeJSONUnicodeEscapes(in), htmlUnescape(in), decodeURLRecursive(in),
                                std::string(memo.Get(in))};
    static constexpr const char* kWhat[] = {"decodeJSONUnicodeEscapes", "htmlUnescape", "decodeURLRecursive",
                                            "searched form"};
    for (int k = 0; k < 4; ++k) {
      // The counter goes up only for a real difference, and it counts them all, but only the first
      // ten are reported in detail.
      if (got[k] != want[k] && ++mismatches <= 10) {
        ADD_FAILURE() << kWhat[k] << " of " << Show(in) << "\n  got  " << Show(got[k]) << "\n  want "
                      << Show(want[k]);
      }
    }
    firstViews.push_back(memo.Get(in));
  }
  ASSERT_EQ(n, inputs.size()) << "the reference answered fewer lines than it was given";
  EXPECT_EQ(mismatches, 0) << "inputs kept in " << file;
  // Views handed out early stay valid while the memo grows.
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Each input is asked for again after the memo has seen them all, and the view stored earlier
    // must still read the same.
    ASSERT_EQ(std::string(firstViews[i]), std::string(memo.Get(inputs[i]))) << Show(inputs[i]);
  }
  // With mismatches the input file is kept, so the reference can be run on it by hand.
  if (mismatches == 0) std::filesystem::remove(file);
}

}  // namespace
}  // namespace kavren::waf
