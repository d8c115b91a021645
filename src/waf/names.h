// Names the rules treat specially wherever they appear: in a query, a form or a JSON body.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavren::waf {

// Whether a query parameter or JSON member name (trimmed, ASCII case ignored) is one that carries a URL a
// server might fetch ("url", "redirect_uri", "webhook" ...).
bool isSSRFParamName(std::string_view name);

// Bits of classifyBodyJSONKey, the key classifier the capture reads JSON bodies with.
inline constexpr uint8_t kBodyKeySensitive = 1;  // isSensitiveBodyKey
inline constexpr uint8_t kBodyKeySSRFName = 2;   // isSSRFParamName of the name with backslash-u escapes decoded
uint8_t classifyBodyJSONKey(std::string_view key);

// Secret-looking names: "password", "api_key", "X-CSRF-Token", "user_pin", "TOTP-Code" ... but not "zip.code",
// "pinned" or "postcode".
bool isSensitiveBodyKey(std::string_view key);

}  // namespace kavren::waf
