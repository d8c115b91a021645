// Small text helpers with Go-compatible semantics where settings and wire formats depend on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavren::base {

// Trims white space as Go's strings.TrimSpace: ASCII space, \t, \n, \v, \f, \r and the Unicode spaces
// (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Inline: header names and tokens are compared with it on every request.
inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);
// Go's strings.Split: an empty sep splits after each UTF-8 sequence; an empty s gives one empty item.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Splits a comma-separated setting, trims each item and drops empty ones.
std::vector<std::string> ParseList(std::string_view s);

// Decimal integers as Go's strconv.ParseInt(s, 10, bits): optional sign, no spaces, range checked.
// Errors: `strconv.ParseInt: parsing "abc": invalid syntax`, `... value out of range`.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Go's strconv.Atoi: like ParseInt(s, 64) but the error names "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);
// Go's strconv.ParseFloat(s, 64); error `strconv.ParseFloat: parsing "x": invalid syntax`.
Result<double> ParseFloat(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
// Error: `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Shortest text that reads back as the same double (Go's strconv.FormatFloat(v, 'g', -1, 64)), with
// "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v);

// Go's strconv.Quote: a double-quoted literal with escapes for \", \\, control and non-printable
// characters, and \xNN for bytes that are not valid UTF-8. Used in error texts that quote their input.
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence starting at s[i] into rune and returns its length, or 0 when s[i] does not start
// a valid sequence (overlong forms, surrogates and values above U+10FFFF are invalid). Requires i < s.size().
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& rune);

// Appends the UTF-8 form of rune, which must be a Unicode scalar value (not a surrogate, at most U+10FFFF).
void AppendUTF8(std::string& out, char32_t rune);

bool IsValidUTF8(std::string_view s);
// Replaces each byte that does not start a valid UTF-8 sequence with U+FFFD (as Go's decoder steps over
// it); with replaceNUL, NUL bytes too.
std::string SanitizeUTF8(std::string_view s, bool replaceNUL = false);

// Lower-case hex. HexDecode accepts either case; errors read as Go's encoding/hex
// ("encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'").
std::string HexEncode(std::string_view bytes);
// 0 to 15 for a hex digit of either case, -1 for any other byte. Inline: percent-decoding calls it per byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
Result<std::string> HexDecode(std::string_view hex);
// Appends "%XX" for byte c, upper-case hex as RFC 3986 section 2.1 recommends: the one percent encoder of
// URL paths, queries and log fields.
inline void AppendPercentEscape(std::string& out, unsigned char c) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// Escapes text for HTML element content and quoted attribute values: & < > " ' become &amp; &lt; &gt; &#34;
// &#39;. Every page the node writes puts request-derived text through it.
std::string HTMLEscape(std::string_view s);

// A URL as it may appear in logs and error texts: the user info of its authority (a user name, a password,
// both) and its "@" removed, the rest unchanged ("https://u:p@host/x" -> "https://host/x"). Works on text
// that does not parse as well, so a URL refused for another reason never carries its password into a line.
std::string URLWithoutUserinfo(std::string_view url);

// Hash that lets tables keyed by std::string be searched with a string_view (no allocation per lookup); use
// with std::equal_to<>.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace kavren::base
