/*
 * Thin one-shot wrappers that return raw bytes in a std::string, with no state kept between calls.
 * Only RandomBytes reports failure through a Result.
 */
#include "crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kavren::crypto {

std::string SHA256(std::string_view data) {
  std::string out(kSHA256Size, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr);
  // The buffer has the full digest size up front because OpenSSL writes straight into it.
  out.resize(len);
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(kSHA256Size, '\0');
  unsigned int len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* keyPtr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

// The early return reveals only a difference in length. Empty views return before the comparison
// because their data pointers may be null.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes succeeds with an empty string and does not touch the generator.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("crypto: secure random source failed");
  }
  return out;
}

}  // namespace kavren::crypto
