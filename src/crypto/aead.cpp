/*
 * Encrypts and authenticates byte strings with a fixed key, packing the tag behind the ciphertext
 * so that one string carries both. New fixes the key length, Seal produces the packed form and
 * Open splits it again and releases plaintext only once the tag has matched. Both feed OpenSSL in
 * the order GCM needs: key and nonce, then associated data, then the text, then the tag.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/openssl_error.h"

namespace kavren::crypto {

namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Const input, key_ included, takes this overload; a mutable std::string output buffer takes the
// one below.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// The constructor is private, so this check is what guarantees 32 bytes in key_. OpenSSL reads the
// key by the cipher's length and is never told its size.
base::Result<AESGCM> AESGCM::New(std::string_view key) {
  if (key.size() != kAESGCMKeySize) return base::Fail("aes-gcm: key must be 32 bytes");
  return AESGCM(std::string(key));
}

// The caller must use a fresh nonce for each message under one key: a repeat breaks both the
// secrecy and the authentication of GCM.
base::Result<std::string> AESGCM::Seal(std::string_view nonce, std::string_view plaintext,
                                       std::string_view aad) const {
  if (nonce.size() != kAESGCMNonceSize) return base::Fail("aes-gcm: nonce must be 12 bytes");
  CipherCtxPtr ctx(OpenSSLCall(EVP_CIPHER_CTX_new), EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  int len = 0;
  int total = 0;
  // The default IV length of GCM in OpenSSL is 12 bytes.
  if (!ctx || OpenSSLCall(EVP_EncryptInit_ex, ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      (!aad.empty() &&
       OpenSSLCall(EVP_EncryptUpdate, ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && OpenSSLCall(EVP_EncryptUpdate, ctx.get(), bytes(out), &len, bytes(plaintext),
                                         static_cast<int>(plaintext.size())) != 1)) {
    return base::Fail("aes-gcm: " + OpenSSLError());
  }
  // After an empty plaintext len may still hold the size of the associated data. With 20 bytes of
  // it, using len would put the tag at offset 20 of a 16-byte buffer.
  total = plaintext.empty() ? 0 : len;
  if (OpenSSLCall(EVP_EncryptFinal_ex, ctx.get(), bytes(out) + total, &len) != 1) {
    return base::Fail("aes-gcm: " + OpenSSLError());
  }
  total += len;
  // The tag exists only after the final call, so it is fetched last.
  if (OpenSSLCall(EVP_CIPHER_CTX_ctrl, ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize),
                  bytes(out) + total) != 1) {
    return base::Fail("aes-gcm: " + OpenSSLError());
  }
  out.resize(static_cast<std::size_t>(total) + kAESGCMTagSize);
  return out;
}

base::Result<std::string> AESGCM::Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  if (nonce.size() != kAESGCMNonceSize) return base::Fail("aes-gcm: nonce must be 12 bytes");
  if (sealed.size() < kAESGCMTagSize) return base::Fail("aes-gcm: ciphertext shorter than its tag");
  // The size check above keeps this subtraction from wrapping. A 21-byte input splits into 5 bytes
  // of ciphertext and 16 of tag.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtxPtr ctx(OpenSSLCall(EVP_CIPHER_CTX_new), EVP_CIPHER_CTX_free);
  std::string out(ciphertext.size(), '\0');
  int len = 0;
  // The chain stops at the first failing call. The expected tag has to be set before the final
  // call, which compares it.
  if (!ctx || OpenSSLCall(EVP_DecryptInit_ex, ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      (!aad.empty() &&
       OpenSSLCall(EVP_DecryptUpdate, ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      (!ciphertext.empty() && OpenSSLCall(EVP_DecryptUpdate, ctx.get(), bytes(out), &len, bytes(ciphertext),
                                          static_cast<int>(ciphertext.size())) != 1) ||
      OpenSSLCall(EVP_CIPHER_CTX_ctrl, ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAESGCMTagSize),
                  tag.data()) != 1) {
    return base::Fail("aes-gcm: " + OpenSSLError());
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + (ciphertext.empty() ? 0 : len), &tail) != 1) {
    (void)OpenSSLError();
    // Nothing of an unauthenticated plaintext leaves here.
    return base::Fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace kavren::crypto
