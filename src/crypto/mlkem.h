// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation, with the hash functions of
// OpenSSL 3 (SHA3-256, SHA3-512, SHAKE128, SHAKE256) and its secure random source. Stateless and thread-safe.
//
// Keys, ciphertexts and secrets are raw bytes in their standard encodings (FIPS 203 section 8, table 3). Work on
// secret data (the key's s, the message, the noise, the shared secret) runs in time independent of its value:
// no branch or table index depends on it, the compressions divide by q through multiply and shift, and the
// re-encryption check of decapsulation compares and selects with masks. Intermediate secrets are wiped before
// return; the returned byte strings are the caller's to protect.
//
// Errors are values: a wrong size or a malformed key is refused (FIPS 203 sections 7.2 and 7.3 checks); a
// ciphertext that was tampered with is NOT an error: decapsulation then returns the implicit-rejection secret
// J(z || c), which the sender cannot predict, so the two sides simply disagree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::crypto {

inline constexpr std::size_t kMLKEM768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMLKEM768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMLKEM768CiphertextSize = 1088;
inline constexpr std::size_t kMLKEMSharedSecretSize = 32;
// Size of each of the key-generation seeds d and z, and of the encapsulation message m.
inline constexpr std::size_t kMLKEMSeedSize = 32;

struct MLKEM768KeyPair {
  std::string encapsulationKey;  // 1184 bytes, public
  std::string decapsulationKey;  // 2400 bytes, secret
};

struct MLKEM768Encapsulation {
  std::string ciphertext;    // 1088 bytes
  std::string sharedSecret;  // 32 bytes, secret
};

// Key pair from fresh seeds d and z of the secure random source.
// Errors: the random source fails, or (never expected) a hash of OpenSSL fails.
base::Result<MLKEM768KeyPair> MLKEM768KeyGen();

// Key pair determined by the seeds d and z, 32 bytes each (ML-KEM.KeyGen_internal): for known-answer tests and
// for keys stored as their 64-byte seed. Errors: "mlkem: invalid seed size".
base::Result<MLKEM768KeyPair> MLKEM768KeyGenFromSeed(std::string_view d, std::string_view z);

// Encapsulation to ek with a fresh 32-byte message m from the secure random source.
// Errors: "mlkem: invalid encapsulation key size", "mlkem: invalid encapsulation key: coefficient not reduced
// modulo q" (the modulus check: every 12-bit value of ek's encoded vector must be below 3329), a failing source.
base::Result<MLKEM768Encapsulation> MLKEM768Encaps(std::string_view encapsulationKey);

// Encapsulation determined by the 32-byte message m (ML-KEM.Encaps_internal), for known-answer tests; the
// same checks of ek as MLKEM768Encaps, and "mlkem: invalid message size".
base::Result<MLKEM768Encapsulation> MLKEM768EncapsWithMessage(std::string_view encapsulationKey, std::string_view m);

// The shared secret of ciphertext c under dk: the encapsulated one, or, when c does not re-encrypt to itself,
// the implicit-rejection secret. Errors: "mlkem: invalid decapsulation key size", "mlkem: invalid ciphertext
// size", "mlkem: invalid decapsulation key: hash check failed" (the H(ek) stored in dk does not match the ek
// stored beside it).
base::Result<std::string> MLKEM768Decaps(std::string_view decapsulationKey, std::string_view ciphertext);

}  // namespace kavren::crypto
