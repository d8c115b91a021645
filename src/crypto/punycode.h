// Punycode (RFC 3492) with the IDNA parameters of RFC 3492 section 5: base 36, tmin 1, tmax 26, skew 38,
// damp 700, initial bias 72, initial n 128. Pure functions, thread-safe.
//
// Only the bare coder lives here: no "xn--" prefix handling, no mapping and no IDNA validity rules, because the
// edge's host normalisation needs exactly the punycode form (a UTS 46 / IDNA2008 library refuses names that the
// edge must accept).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::crypto {

// Labels longer than this many code points are refused by both directions: the coder is quadratic in the
// label length and hosts come from clients.
inline constexpr std::size_t kPunycodeMaxCodePoints = 1024;

// Encodes the code points of one label (no "xn--" prefix). Errors: a code point above U+10FFFF or a surrogate,
// an over-long label, arithmetic overflow (RFC 3492 section 6.4).
base::Result<std::string> PunycodeEncode(std::u32string_view input);

// Decodes one label without its "xn--" prefix. Errors: a non-basic byte, a bad digit, a truncated integer,
// overflow, a decoded value that is basic, a surrogate or above U+10FFFF.
base::Result<std::u32string> PunycodeDecode(std::string_view input);

// True when PunycodeDecode(input) would succeed; allocates nothing.
bool PunycodeDecodable(std::string_view input);

// UTF-8 <-> code points. DecodeUTF8 fails on any invalid sequence (overlong forms, surrogates, truncation).
base::Result<std::u32string> DecodeUTF8(std::string_view text);
std::string EncodeUTF8(std::u32string_view codePoints);

}  // namespace kavren::crypto
