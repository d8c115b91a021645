// Strict base64 (RFC 4648): a decoder that refuses what the encoder could not have produced (bad length,
// stray padding, non-zero trailing bits, characters outside the alphabet, white space).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::base {

std::string Base64StdEncode(std::string_view data);     // with padding
std::string Base64RawStdEncode(std::string_view data);  // no padding
std::string Base64URLEncode(std::string_view data);     // url alphabet, padding
std::string Base64RawURLEncode(std::string_view data);  // url alphabet, no padding

// Errors read as Go's: "illegal base64 data at input byte N".
Result<std::string> Base64StdDecode(std::string_view text);
Result<std::string> Base64RawStdDecode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace kavren::base
