/*
 * Converts between nanosecond counts and Go-style text. ParseDuration strips an optional sign,
 * then loops over number-and-unit terms, cutting each piece off the front of a string view and
 * adding its value to an unsigned total; the sign is applied last. FormatDuration fills a fixed
 * buffer from its end towards the front, each helper returning the new start. Both hold magnitudes
 * as uint64_t because the most negative count, -2^63, has no positive int64_t counterpart.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>
#include <utility>

namespace kavren::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// 2^63, the largest magnitude accepted while parsing; a positive result must stay one below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Quotes as Go's time package does in its errors: non-ASCII and control bytes as \xNN, '"' and '\' escaped.
std::string QuoteTime(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + QuoteTime(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so x * 10 + 9 stays within uint64_t and the second test sees a
    // true value, not a wrapped one.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction; stops gaining precision on overflow instead of failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Later digits are still consumed, so that the unit name is found after them, but x and scale
    // both stay put and their ratio keeps its value.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitOf(std::string_view u, uint64_t& unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000'000},
      {"s", 1000'000'000},
      {"m", 60 * uint64_t{1000'000'000}},
      {"h", 3600 * uint64_t{1000'000'000}},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == u) {
      unit = value;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number allowed without a unit; "-0" and "+0" also get here, while "00"
  // fails for its missing unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(Invalid(orig));

  // "1.5h30m" takes two rounds: v = 1, f = 5 and scale = 10 give 3.6e12 + 1.8e12, then 30 minutes
  // add 1.8e12, so total ends at 7.2e12 ns.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Fail(Invalid(orig));
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      LeadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return Fail(Invalid(orig));  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteTime(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit))
      return Fail(Error("time: unknown unit " + QuoteTime(u) + " in duration " + QuoteTime(orig)));
    // Divides the limit instead of multiplying v, so that the test itself cannot overflow.
    if (v > kLimit / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit (3.6e12 ns per hour).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kLimit) return Fail(Invalid(orig));
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};  // -2^63 is representable
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Writes the fraction v / 10^prec (".12345", trailing zeros and a zero fraction omitted) ending at w.
size_t FormatFrac(std::array<char, 32>& buf, size_t w, uint64_t& v, int prec) {
  // Set at the first nonzero digit from the right. With v = 1500000 and prec = 6, five zeros are
  // skipped, ".5" is written and v is left as 1 for FormatInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, and "1h0m0s" needs those digits.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::array<char, 32> buf{};
  size_t w = buf.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negated as unsigned, which is defined for -2^63 too; negating the signed value would overflow.
  if (neg) u = 0 - u;

  if (u < 1000'000'000) {
    // Under a second: the largest unit that keeps an integer part ("1.5ms", "999ns").
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';  // U+00B5 micro sign
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // For 5400 s, 5400 % 60 gives "0s", then u = 90 gives "30m", then u = 1 gives "1h": "1h30m0s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace kavren::base
