/*
 * Converts labels between code points and Punycode, and text between UTF-8 and code points.
 * Encoder and decoder walk the same state (code point n, a running delta, a bias) and must update
 * it identically through Threshold and Adapt, or one could not read the other's output. DecodeInto
 * holds the only decoding loop: PunycodeDecode gives it callbacks that build the string and
 * PunycodeDecodable empty ones, so both apply the same checks.
 */
#include "crypto/punycode.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace kavren::crypto {
namespace {

constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// RFC 3492 section 6.1.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  // The first delta is damped much harder than later ones. For "bücher", delta 745 with 6 points
  // becomes 745 / 700 = 1, and the new bias is 36 * 1 / 39 = 0.
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

// Clamps k - bias to 1..26, comparing first because the unsigned difference would wrap when k is
// below bias. With bias 72, k = 36 and 72 give 1, and 108 gives 26.
uint32_t Threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Digit value of a byte, or kBase when it is no digit.
uint32_t DecodeDigit(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  // Upper case decodes to the same values, although EncodeDigit emits only lower case.
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
  return kBase;
}

base::Error PunyError(std::string_view input) {
  return base::Error("idna: invalid label \"" + std::string(input) + "\"");
}

// The decoding loop of RFC 3492 section 6.2. `insert(position, codePoint)` receives each decoded code point;
// `basic(byte)` each literal one. Returns false on any decoding error.
template <typename Basic, typename Insert>
bool DecodeInto(std::string_view input, Basic&& basic, Insert&& insert) {
  // The last hyphen is the delimiter, since the literal part may contain hyphens itself while the
  // digits cannot.
  std::size_t b = input.rfind(kDelimiter);
  std::size_t in = 0;
  uint32_t outLen = 0;
  if (b != std::string_view::npos) {
    for (std::size_t j = 0; j < b; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return false;
      basic(input[j]);
    }
    outLen = static_cast<uint32_t>(b);
    // The delimiter is consumed only when literal code points precede it (section 6.2); "-abc" then fails
    // on the "-" as a digit.
    in = b > 0 ? b + 1 : 0;
  }
  if (outLen > kPunycodeMaxCodePoints) return false;
  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  while (in < input.size()) {
    uint32_t oldI = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return false;
      uint32_t digit = DecodeDigit(input[in++]);
      if (digit >= kBase) return false;
      // Dividing before multiplying keeps i + digit * w within 32 bits.
      if (digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      uint32_t t = Threshold(k, bias);
      // A digit below its threshold ends the number. In "bcher-kva", k = 10 and v = 21 give 10 +
      // 21 * 35 = 745, and a = 0 ends it.
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    if (outLen + 1 > kPunycodeMaxCodePoints) return false;
    // oldI is 0 only for the first delta, because the ++i below leaves at least 1; this matches h
    // == b in PunycodeEncode.
    bias = Adapt(i - oldI, outLen + 1, oldI == 0);
    if (i / (outLen + 1) > kMaxInt - n) return false;
    // Each full pass over the outLen + 1 insertion positions raises n by one, and the remainder is
    // the position. For 745 and 6 positions, n = 128 + 124 = 252 (ü) at position 1.
    n += i / (outLen + 1);
    i %= outLen + 1;
    if (n < kInitialN || n > kMaxCodePoint || IsSurrogate(n)) return false;
    insert(i, static_cast<char32_t>(n));
    ++outLen;
    ++i;
  }
  return true;
}

}  // namespace

base::Result<std::string> PunycodeEncode(std::u32string_view input) {
  if (input.size() > kPunycodeMaxCodePoints) return base::Fail("idna: label too long");
  std::string out;
  for (char32_t c : input) {
    if (c > kMaxCodePoint || IsSurrogate(c)) return base::Fail("idna: invalid code point");
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  // An all-ASCII label keeps a trailing hyphen ("abc" becomes "abc-"); one without ASCII gets
  // none, as DecodeInto expects.
  if (b > 0) out.push_back(kDelimiter);
  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  const uint32_t length = static_cast<uint32_t>(input.size());
  while (h < length) {
    // All code points below n are already written and h counts them, so h < length guarantees that
    // the scan finds the next larger one.
    uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if ((m - n) > (kMaxInt - delta) / (h + 1)) return base::Fail("idna: punycode overflow");
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // Passing a character already written moves the insertion position by one. For "bücher", 124
      // * 6 = 744 plus one for the b gives 745.
      if (c < n) {
        if (delta == kMaxInt) return base::Fail("idna: punycode overflow");
        ++delta;
      }
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = Threshold(k, bias);
          if (q < t) break;
          out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(EncodeDigit(q));
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    if (delta == kMaxInt) return base::Fail("idna: punycode overflow");
    ++delta;
    ++n;
  }
  return out;
}

base::Result<std::u32string> PunycodeDecode(std::string_view input) {
  std::u32string out;
  bool ok = DecodeInto(
      input, [&](char c) { out.push_back(static_cast<unsigned char>(c)); },
      [&](uint32_t pos, char32_t c) { out.insert(out.begin() + pos, c); });
  if (!ok) return base::Fail(PunyError(input));
  return out;
}

bool PunycodeDecodable(std::string_view input) {
  return DecodeInto(input, [](char) {}, [](uint32_t, char32_t) {});
}

base::Result<std::u32string> DecodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len;
    char32_t c;
    // Smallest value that needs this length; a smaller result is an overlong form, such as C0 AF,
    // which yields 0x2F.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      // Stray continuation bytes (0x80 to 0xBF) and lead bytes from 0xF8 up end here.
      return base::Fail("invalid UTF-8");
    }
    if (i + static_cast<std::size_t>(len) > text.size()) return base::Fail("invalid UTF-8");
    for (int j = 1; j < len; ++j) {
      auto bj = static_cast<unsigned char>(text[i + j]);
      if ((bj & 0xC0) != 0x80) return base::Fail("invalid UTF-8");
      c = (c << 6) | (bj & 0x3F);
    }
    if (c < min || c > kMaxCodePoint || IsSurrogate(c)) return base::Fail("invalid UTF-8");
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string EncodeUTF8(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t c : codePoints) base::AppendUTF8(out, c);
  return out;
}

}  // namespace kavren::crypto
