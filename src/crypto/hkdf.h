// HKDF with SHA-256 (RFC 5869), through OpenSSL. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::crypto {

// Extract then expand: length bytes of output key material. An empty salt means a salt of 32 zero bytes
// (RFC 5869 section 2.2). Errors: OpenSSL's (a length above 255 * 32 among them).
base::Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info,
                                     std::size_t length);

}  // namespace kavren::crypto
