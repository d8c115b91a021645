/*
 * Converts between raw bytes and base64 text in four variants, the standard or URL alphabet, each
 * with or without padding. The public functions are thin wrappers that pick an alphabet and a
 * padding flag for one shared encoder and one shared decoder. Both alphabets are turned into
 * lookup tables at compile time and stay constant, so calls share no mutable state.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kavren::base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Alphabet {
  std::string_view chars;
  // Indexed by the whole unsigned byte, so a lookup needs no range check; 0xFF marks a byte
  // outside the alphabet.
  std::array<uint8_t, 256> decode;
};

constexpr Alphabet MakeAlphabet(std::string_view chars) {
  Alphabet a{chars, {}};
  // Real values stop at 63. Left at zero, unknown bytes would decode as 'A'.
  for (auto& v : a.decode) v = 0xFF;
  for (size_t i = 0; i < chars.size(); ++i) a.decode[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  return a;
}

constexpr Alphabet kStd = MakeAlphabet(kStdAlphabet);
constexpr Alphabet kURL = MakeAlphabet(kURLAlphabet);

std::string Encode(std::string_view data, const Alphabet& a, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes give 8 characters, exact with padding and an
  // upper bound without.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the neighbouring
  // bits of the group.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(a.chars[v >> 18 & 0x3F]);
    out.push_back(a.chars[v >> 12 & 0x3F]);
    out.push_back(a.chars[v >> 6 & 0x3F]);
    out.push_back(a.chars[v & 0x3F]);
  }
  const size_t rem = data.size() - i;
  if (rem == 0) return out;
  // One or two bytes are left, and the missing ones count as zero bits: "A" (0x41) gives v =
  // 0x410000, sextets 16 and 16, so "QQ" and then "==" if padded.
  uint32_t v = byte(i) << 16;
  if (rem == 2) v |= byte(i + 1) << 8;
  out.push_back(a.chars[v >> 18 & 0x3F]);
  out.push_back(a.chars[v >> 12 & 0x3F]);
  if (rem == 2) {
    out.push_back(a.chars[v >> 6 & 0x3F]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error Corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Decodes in quanta of four characters. Nothing is skipped: white space and line breaks are errors, as are
// padding anywhere but at the very end, a short final quantum in the padded forms, and set bits below the
// last whole byte (so each byte string has exactly one accepted text). Error offsets follow Go's decoder.
Result<std::string> Decode(std::string_view src, const Alphabet& a, bool pad) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    // Zeroed for each quantum, so positions a short quantum never fills add no bits to val.
    std::array<uint8_t, 4> dbuf{};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // The input ended on a quantum boundary, which is also how empty input yields an empty
        // string.
        if (j == 0) return out;
        // A lone character carries six bits, less than a byte. The offset is the start of the
        // short quantum: "QUJDR" reports 4.
        if (j == 1 || pad) return Fail(Corrupt(si - j));
        dlen = j;
        end = true;
        break;
      }
      const auto in = static_cast<unsigned char>(src[si]);
      ++si;
      const uint8_t v = a.decode[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      // '=' is in neither alphabet, so it arrives here too and is accepted only in the padded
      // forms.
      if (!pad || in != '=') return Fail(Corrupt(si - 1));
      // Padding: only after two or three data characters, "==" after two, then the end of the input.
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      if (si < src.size()) return Fail(Corrupt(si));
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const auto b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8), b2 = static_cast<char>(val);
    switch (dlen) {
      case 4:
        out.push_back(b0);
        out.push_back(b1);
        out.push_back(b2);
        break;
      case 3:
        if (b2 != 0) return Fail(Corrupt(si - 1));
        out.push_back(b0);
        out.push_back(b1);
        break;
      case 2:
        // "QQ==" gives 0x410000 and passes; "QR==" gives 0x411000, so b1 is 0x10 and the error
        // names offset 2.
        if (b1 != 0 || b2 != 0) return Fail(Corrupt(si - 2));
        out.push_back(b0);
        break;
      default:
        break;
    }
    if (end) return out;
  }
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, kStd, false); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }

Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, kStd, true); }
Result<std::string> Base64RawStdDecode(std::string_view text) { return Decode(text, kStd, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, true); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace kavren::base
