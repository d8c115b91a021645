// SHA-256, HMAC-SHA256, constant-time comparison and the secure random source, over OpenSSL. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::crypto {

inline constexpr std::size_t kSHA256Size = 32;

// SHA-256 of data (FIPS 180-4), as 32 raw bytes.
std::string SHA256(std::string_view data);

// HMAC-SHA256 of data under key (RFC 2104), as 32 raw bytes.
std::string HMACSHA256(std::string_view key, std::string_view data);

// Compares in time that depends only on the lengths; unequal lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the operating system's secure random source; an error when it cannot deliver.
base::Result<std::string> RandomBytes(std::size_t n);

}  // namespace kavren::crypto
