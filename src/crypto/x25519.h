// X25519 (RFC 7748) over raw 32-byte keys, through OpenSSL. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavren::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519KeyPair {
  std::string privateKey;  // 32 raw bytes
  std::string publicKey;   // 32 raw bytes
};

// A new key pair from the secure random source.
base::Result<X25519KeyPair> X25519GenerateKey();
// The public half of a raw private key. Errors: "x25519: private key must be 32 bytes", OpenSSL's.
base::Result<std::string> X25519PublicKey(std::string_view privateKey);
// The 32-byte shared secret. A low-order peer key gives the all-zero secret, which is refused: it would make
// the derived key one that anybody can compute. Errors: "x25519: private key must be 32 bytes",
// "x25519: public key must be 32 bytes", "x25519: all-zero shared secret (low-order public key)", OpenSSL's.
base::Result<std::string> X25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey);

}  // namespace kavren::crypto
