/*
 * Derives key material in a single call to OpenSSL's HKDF, described by a parameter list built on
 * the stack. Smart pointers free the algorithm and its context on every return.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/openssl_error.h"

namespace kavren::crypto {

base::Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info,
                                     std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(OpenSSLCall(EVP_KDF_fetch, nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
  if (!kdf) return base::Fail("hkdf: " + OpenSSLError());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(OpenSSLCall(EVP_KDF_CTX_new, kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return base::Fail("hkdf: " + OpenSSLError());
  // OpenSSL takes a non-const pointer here, hence the array; length 0 makes it measure the string
  // itself.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Without a salt only four slots are used,
  // so n tracks the position.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters store pointers, not copies, so the inputs must stay alive until the derive call
  // returns.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
  // Without a salt parameter OpenSSL uses the zero salt of the RFC.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // No mode is set, so OpenSSL runs its default, extract followed by expand.
  if (OpenSSLCall(EVP_KDF_derive, ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return base::Fail("hkdf: " + OpenSSLError());
  }
  return out;
}

}  // namespace kavren::crypto
