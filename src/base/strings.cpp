/*
 * Parses, formats, escapes and trims text, with results and error texts modelled on Go's.
 * DecodeRune is the core of the UTF-8 side: quoting, trimming, splitting by rune, validating and
 * sanitizing walk the text by the width it returns, and treat width 0 as one bad byte. Integer
 * parsing runs through ParseDigits, while ParseFloat checks the syntax itself before a library
 * conversion. Failed number parsing goes through NumError and Quote, so the input appears escaped
 * in the message. The functions keep no state between calls.
 */
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavren::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its width, or width 0 for an invalid byte.
struct Decoded {
  char32_t rune;
  size_t width;
};

// Requires i < s.size(), since the first byte is read unchecked. The lead byte gives the top bits
// and each later byte adds six: E2 82 AC starts at r = 0x2, becomes 0x82 and then 0x20AC, with
// width 3.
Decoded DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They end in the
  // last branch, as do stray continuation bytes 80 to BF and leads above F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    if (b0 == 0xED) hi = 0x9F;       // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
  } else {
    return {0xFFFD, 0};
  }
  // i + need is the index of the last byte of the sequence, so text cut off in the middle is
  // refused before anything past the end is read.
  if (i + need >= s.size()) return {0xFFFD, 0};
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range; the later ones may be anything from 80 to BF.
    // This is how E0 80 80 fails at its second byte.
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, 0};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}


bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Rough printability for quoting: control characters, C1 controls, line/paragraph separators, the BOM and
// non-characters are escaped; everything else valid is shown as is.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  // The plain space is the one space shown as is. The others would be invisible or ambiguous
  // inside a quoted text.
  if (r != ' ' && IsSpaceRune(r)) return false;  // U+00A0 and the other Unicode spaces
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// num is the caller's whole input, sign included, not the part where parsing stopped.
Error NumError(std::string_view fn, std::string_view num, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + Quote(num) + ": " + std::string(what));
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Decimal digits only (base 10 in Go allows no underscores and no prefix). Returns nullopt-like flags.
enum class DigitsResult { kOk, kSyntax, kRange };

// Stops at the first fault, as Go does: "99999999999999999999x" is out of range, "12x" is bad syntax.
DigitsResult ParseDigits(std::string_view s, uint64_t maxValue, uint64_t& out) {
  // Also catches a lone sign, because ParseSigned has removed it by then. out is written only when
  // the result is kOk.
  if (s.empty()) return DigitsResult::kSyntax;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return DigitsResult::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that v * 10 + d cannot wrap. With maxValue 255 and v = 25, the
    // digit 5 gives a limit of 250 / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and is out of
    // range.
    if (v > (maxValue - d) / 10) return DigitsResult::kRange;
    v = v * 10 + d;
  }
  out = v;
  return DigitsResult::kOk;
}

// Serves both ParseInt and Atoi; fn only changes the name in the error text. A bits of 0 means 64.
Result<int64_t> ParseSigned(std::string_view fn, std::string_view s, int bits) {
  if (bits == 0) bits = 64;
  if (bits < 1 || bits > 64) return Fail(Error("strconv." + std::string(fn) + ": parsing " + Quote(s) +
                                               ": invalid bit size " + std::to_string(bits)));
  std::string_view digits = s;
  bool neg = false;
  // Takes off one sign at most. In "+-5" the "-" stays in digits, and ParseDigits refuses it as
  // bad syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The magnitude is read as an unsigned value of the same width first, then checked against the sign.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|
  // A shift by 64 is undefined for a 64-bit value, so the full width needs its own case.
  const uint64_t maxUnsigned = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  switch (ParseDigits(digits, maxUnsigned, v)) {
    case DigitsResult::kSyntax: return Fail(NumError(fn, s, kSyntax));
    case DigitsResult::kRange: return Fail(NumError(fn, s, kRange));
    case DigitsResult::kOk: break;
  }
  if (neg) {
    if (v > cutoff) return Fail(NumError(fn, s, kRange));
    // The minimum's magnitude does not fit the signed type at 64 bits, so it is reached in two
    // steps. With bits = 8 the cutoff is 128, and "-128" gives -127 - 1. Without a sign, 128 is
    // refused below.
    return v == cutoff ? -static_cast<int64_t>(cutoff - 1) - 1 : -static_cast<int64_t>(v);
  }
  if (v >= cutoff) return Fail(NumError(fn, s, kRange));
  return static_cast<int64_t>(v);
}

// Checks s against Go's float literal syntax (decimal, or hexadecimal with a mandatory p exponent and
// optional underscores between digits). On success fills a cleaned copy without sign and underscores.
bool FloatSyntax(std::string_view s, bool& neg, bool& hex, std::string& cleaned) {
  // cleaned is appended to and not cleared, so it must come in empty. On a false return it may
  // hold a partial copy.
  size_t i = 0;
  neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  hex = false;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    // The prefix is left out of cleaned because std::from_chars expects hexadecimal text without
    // "0x".
    i += 2;
  }
  // Underscores: only with a base prefix, and each one between digits (or after the prefix).
  bool sawDigits = false, sawDot = false, sawExp = false;
  char prev = hex ? '0' : '^';  // a prefix counts as a digit for underscore placement
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool isDigit = (c >= '0' && c <= '9') ||
                         (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (c == '_') {
      // "1_000" fails here, while "0x1_0p0" passes and is cleaned to "10p0".
      if (!hex) return false;
      const bool prevDigit = (prev >= '0' && prev <= '9') || (prev >= 'a' && prev <= 'f') ||
                             (prev >= 'A' && prev <= 'F');
      if (!prevDigit) return false;
      prev = c;
      continue;
    }
    if (prev == '_' && !isDigit) return false;
    if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
      cleaned.push_back(c);
    } else if (isDigit) {
      sawDigits = true;
      cleaned.push_back(c);
    } else {
      // Stops at the first character that cannot belong to the mantissa. It must then be an
      // exponent letter, or the final length check fails.
      break;
    }
    prev = c;
  }
  if (prev == '_') return false;
  // Digits on one side of the dot are enough: "5." and ".5" pass, "." does not.
  if (!sawDigits) return false;
  // In hexadecimal "e" is a digit and was consumed above, so the exponent letter there is "p".
  if (i < s.size() && ((!hex && (s[i] == 'e' || s[i] == 'E')) || (hex && (s[i] == 'p' || s[i] == 'P')))) {
    sawExp = true;
    cleaned.push_back(hex ? 'p' : 'e');
    ++i;
    // The exponent keeps its sign, "+" included: std::from_chars accepts a plus there, though not
    // in front of the number.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) cleaned.push_back(s[i++]);
    bool expDigits = false;
    char eprev = '^';
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '_') {
        if (!hex || !(eprev >= '0' && eprev <= '9')) return false;
        eprev = c;
        continue;
      }
      if (c < '0' || c > '9') break;
      expDigits = true;
      cleaned.push_back(c);
      eprev = c;
    }
    if (!expDigits || eprev == '_') return false;
  }
  // "0x10" alone is refused, "0x10p0" is accepted.
  if (hex && !sawExp) return false;
  // Anything left over makes the whole text invalid: "1.5x" stops at the "x".
  return i == s.size();
}

}  // namespace

// The reverse of DecodeRune: the branch picks the length and the low six bits go last. U+00E9
// gives C0 | 3 = C3 and then 80 | 29 = A9 (hex). The value is not checked here, so a surrogate
// would be written out as invalid UTF-8.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (d.width == 0) {
      // Only this one byte is escaped and skipped, so valid text right after it is still read: the
      // bytes FF 41 come out as \xffA.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    i += d.width;
    // Must come before the printable test, which accepts both characters and would let a quote end
    // the literal early.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      AppendUTF8(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short form get two hex digits: 0x7F becomes \x7f.
          if (r < 0x80) {
            out += "\\x";
            out.push_back(kLowerHex[r >> 4]);
            out.push_back(kLowerHex[r & 0xF]);
          } else {
            const int n = r < 0x10000 ? 4 : 8;
            out += n == 4 ? "\\u" : "\\U";
            for (int k = n - 1; k >= 0; --k) out.push_back(kLowerHex[(r >> (4 * k)) & 0xF]);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

// The result is a view into s and copies nothing; it is valid only as long as the text behind s.
std::string_view TrimSpace(std::string_view s) {
  // Nearly every text trimmed (header values, addresses) starts and ends with a printable ASCII byte: a
  // byte below 0x80 is a whole rune, so neither end can hold a space then.
  auto asciiNonSpace = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
  };
  if (s.empty() || (asciiNonSpace(s.front()) && asciiNonSpace(s.back()))) return s;
  size_t start = 0;
  while (start < s.size()) {
    const Decoded d = DecodeRune(s, start);
    // An invalid byte counts as text, so trimming stops there instead of dropping it.
    if (d.width == 0 || !IsSpaceRune(d.rune)) break;
    start += d.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one UTF-8 sequence (at most 4 bytes) and check that it decodes to exactly that span.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    const Decoded d = DecodeRune(s, b);
    // For "a" followed by C2 A0, b has moved back to C2; the decoded width 2 equals the span and
    // the rune is a space, so both bytes go. A stray continuation byte decodes with width 0,
    // matches no span and stays.
    if (d.width != end - b || !IsSpaceRune(d.rune)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Only the 26 ASCII letters change. Bytes of multi-byte sequences are 0x80 or above, so UTF-8 text
// keeps its length and its other characters.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Tries each start in turn, the last being the one where needle ends exactly with haystack. An
// empty needle is found in any text, even an empty one.
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence; an invalid byte stands alone.
    for (size_t i = 0; i < s.size();) {
      // The width is 0 for an invalid byte; without the minimum of 1 the loop would never advance.
      // An empty s skips the loop and yields no items.
      const size_t w = std::max<size_t>(DecodeRune(s, i).width, 1);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest after the last separator is added even when empty: "a,," split at "," gives "a", ""
  // and "".
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& item : Split(s, ",")) {
    const auto t = TrimSpace(item);
    // t points into item, which is copied here before the temporary list goes away. " a, ,b," ends
    // up as "a" and "b".
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseSigned("ParseInt", s, bits); }

// Signs are not stripped, so "+5" and "-5" are both bad syntax. With bits = 8, "255" passes and
// "256" is out of range.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (bits == 0) bits = 64;
  if (bits < 1 || bits > 64)
    return Fail(Error("strconv.ParseUint: parsing " + Quote(s) + ": invalid bit size " + std::to_string(bits)));
  const uint64_t maxValue = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  switch (ParseDigits(s, maxValue, v)) {
    case DigitsResult::kSyntax: return Fail(NumError("ParseUint", s, kSyntax));
    case DigitsResult::kRange: return Fail(NumError("ParseUint", s, kRange));
    case DigitsResult::kOk: break;
  }
  return v;
}

Result<int64_t> Atoi(std::string_view s) { return ParseSigned("Atoi", s, 64); }

Result<double> ParseFloat(std::string_view s) {
  // Infinity and NaN spellings, case-insensitive; a sign only for infinity.
  {
    // Tried first because FloatSyntax knows no letters for these words. "+nan" matches neither
    // test and is then refused there as bad syntax.
    std::string_view rest = s;
    int sign = 1;
    bool hadSign = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      sign = rest[0] == '-' ? -1 : 1;
      hadSign = true;
      rest.remove_prefix(1);
    }
    if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity"))
      return sign * std::numeric_limits<double>::infinity();
    if (!hadSign && EqualFoldASCII(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  bool neg = false, hex = false;
  std::string cleaned;
  if (!FloatSyntax(s, neg, hex, cleaned)) return Fail(NumError("ParseFloat", s, kSyntax));
  double v = 0;
  // The syntax check has to run first: from_chars would stop quietly at trailing text and knows
  // nothing of underscores or a leading plus.
  const auto res = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != cleaned.data() + cleaned.size()) return Fail(NumError("ParseFloat", s, kSyntax));
  // from_chars leaves v untouched in this case, so the value has to be computed again.
  if (res.ec == std::errc::result_out_of_range) {
    // Either overflow (an error) or underflow (rounds to zero or a denormal silently). strtod tells which;
    // the cleaned text uses only '.', which strtod reads in the "C" locale the process runs in.
    std::string withPrefix = hex ? "0x" + cleaned : cleaned;
    errno = 0;
    v = std::strtod(withPrefix.c_str(), nullptr);
    // "1e400" turns infinite and is an error; "1e-400" becomes 0 and is returned as a success.
    if (std::isinf(v)) return Fail(NumError("ParseFloat", s, kRange));
  } else if (res.ec != std::errc()) {
    return Fail(NumError("ParseFloat", s, kSyntax));
  }
  // The sign was left out of cleaned, so it is put back last. This also keeps "-0" a negative
  // zero.
  return neg ? -v : v;
}

// Compares whole spellings without trimming or folding case, so " true" and "tRUE" are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumError("ParseBool", s, kSyntax));
}

std::string FormatFloat(double v) {
  // NaN and the infinities have no digits or exponent, which the code below relies on finding.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits come from to_chars in scientific form; the layout is Go's 'g' with precision
  // -1, which picks the exponent form when the decimal exponent is below -4 or at least 6 (whatever the
  // number of digits) and writes at least two exponent digits ("1e+06").
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  // Splits the text into plain digits and an exponent: 1234.5 arrives as "1.2345e+03" and gives
  // digits "12345" and exp 3.
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars reads a minus but not a plus, so the plus is stepped over; otherwise exp would stay
  // 0.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Zero prints as "0" (digits "0").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(digits.size());
  // 123456 has exp 5 and is written in full, 1000000 has exp 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // 0.00012 has digits "12" and exp -4, so dp is -3: "0.", three zeros, then "12".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    // Fills up to the units place: 1200 has digits "12" and dp 4, so two zeros follow.
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    // The point falls inside the digits: "12345" with dp 4 gives "1234.5".
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

// On a return of 0 rune is set to U+FFFD, and the caller has to step over the byte itself.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& rune) {
  const Decoded d = DecodeRune(s, i);
  rune = d.rune;
  return d.width;
}

// Empty text is valid, and so is a NUL byte, which decodes as an ordinary rune of width 1.
bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (d.width == 0) return false;
    i += d.width;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s, bool replaceNUL) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (d.width == 0 || (replaceNUL && d.rune == 0)) {
      // U+FFFD in UTF-8. It takes three bytes for one, so the output may outgrow the reserved
      // size.
      out += "\xEF\xBF\xBD";
      // One byte is right for both cases, as NUL is one byte wide. A cut-off E2 82 therefore gives
      // two replacements.
      ++i;
      continue;
    }
    out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed; without the cast a byte of 0x80 or above could shift to a negative
    // index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out;
}

namespace {

Error InvalidHexByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  std::string msg = "encoding/hex: invalid byte: U+00";
  msg.push_back(static_cast<char>(std::toupper(kLowerHex[b >> 4])));
  msg.push_back(static_cast<char>(std::toupper(kLowerHex[b & 0xF])));
  // The byte is taken as the code point of the same number, so E9 is shown as the two-byte UTF-8
  // form of U+00E9. Unprintable bytes get only the U+00XX part.
  if (IsPrintRune(b)) {
    msg += " '";
    AppendUTF8(msg, b);
    msg += "'";
  }
  return Error(std::move(msg));
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Takes whole pairs and stops at the first bad digit, high one first. "41" gives 4 << 4 | 1, the
  // byte 0x41.
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    if (hi < 0) return Fail(InvalidHexByte(hex[i]));
    const int lo = HexDigitValue(hex[i + 1]);
    if (lo < 0) return Fail(InvalidHexByte(hex[i + 1]));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (i < hex.size()) {
    // A bad last character is reported ahead of the odd length: "abg" names the "g", "abc" gets
    // the length error.
    if (HexDigitValue(hex[i]) < 0) return Fail(InvalidHexByte(hex[i]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Text that was already escaped is: "&amp;" becomes "&amp;amp;".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string URLWithoutUserinfo(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // Limits the search to the authority, so an "@" in a path or query does not count. Without "://"
  // the authority is taken to start at 0, and "u:p@host:80" becomes "host:80".
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  // at counts from start, not from the beginning of url, hence the sum.
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace kavren::base
