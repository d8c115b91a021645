// AES-256-GCM (NIST SP 800-38D) with a 12-byte nonce and a 16-byte tag, through OpenSSL.
//
// Thread-safe: an AESGCM holds only its key; every Seal or Open uses a cipher context of its own, so one
// instance serves any number of threads without a lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::crypto {

inline constexpr std::size_t kAESGCMKeySize = 32;
inline constexpr std::size_t kAESGCMNonceSize = 12;
inline constexpr std::size_t kAESGCMTagSize = 16;

class AESGCM {
 public:
  // Errors: "aes-gcm: key must be 32 bytes".
  static base::Result<AESGCM> New(std::string_view key);

  // The ciphertext followed by the tag (plaintext size + 16 bytes). Errors: "aes-gcm: nonce must be 12
  // bytes", OpenSSL's.
  base::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad = {}) const;
  // The plaintext of ciphertext-and-tag. A wrong key, nonce, tag or any changed byte gives
  // "cipher: message authentication failed"; also "aes-gcm: nonce must be 12 bytes", "aes-gcm: ciphertext
  // shorter than its tag".
  base::Result<std::string> Open(std::string_view nonce, std::string_view sealed, std::string_view aad = {}) const;

 private:
  explicit AESGCM(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace kavren::crypto
