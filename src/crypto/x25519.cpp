/*
 * Turns raw 32-byte strings into OpenSSL key objects, runs key generation, public-key derivation
 * or key agreement on them, and exports the results as raw bytes again. No state is kept between
 * calls: each call builds its own OpenSSL objects, and the unique_ptr aliases free them on success
 * and on early return. Private keys coming in pass through one length-checked import, and public
 * keys going out through one export whose empty result stands for failure. Errors reach the caller
 * as failed Results prefixed "x25519: ".
 */
#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/openssl_error.h"

namespace kavren::crypto {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The view need not end in a zero byte, so the pointer has to travel together with the view's
// size.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Result<PKeyPtr> privateKeyOf(std::string_view raw) {
  if (raw.size() != kX25519KeySize) return base::Fail("x25519: private key must be 32 bytes");
  PKeyPtr key(OpenSSLCall(EVP_PKEY_new_raw_private_key, EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()),
              EVP_PKEY_free);
  if (!key) return base::Fail("x25519: " + OpenSSLError());
  return key;
}

// Returns an empty string on failure, so callers compare the size with kX25519KeySize before they
// use the result. The key is borrowed, not freed.
std::string rawPublicOf(EVP_PKEY* key) {
  std::string out(kX25519KeySize, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written; the resize below lets a
  // short export fail the callers' size check.
  std::size_t len = out.size();
  if (OpenSSLCall(EVP_PKEY_get_raw_public_key, key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace

base::Result<X25519KeyPair> X25519GenerateKey() {
  PKeyCtxPtr ctx(OpenSSLCall(EVP_PKEY_CTX_new_id, EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || OpenSSLCall(EVP_PKEY_keygen_init, ctx.get()) != 1 || OpenSSLCall(EVP_PKEY_keygen, ctx.get(), &raw) != 1) {
    return base::Fail("x25519: " + OpenSSLError());
  }
  // keygen has allocated the key, so it gets its owner here, before any later return could leak
  // it.
  PKeyPtr key(raw, EVP_PKEY_free);
  X25519KeyPair pair;
  pair.privateKey.assign(kX25519KeySize, '\0');
  std::size_t len = pair.privateKey.size();
  if (OpenSSLCall(EVP_PKEY_get_raw_private_key, key.get(), reinterpret_cast<unsigned char*>(pair.privateKey.data()),
                  &len) != 1 ||
      len != kX25519KeySize) {
    return base::Fail("x25519: " + OpenSSLError());
  }
  pair.publicKey = rawPublicOf(key.get());
  if (pair.publicKey.size() != kX25519KeySize) return base::Fail("x25519: " + OpenSSLError());
  return pair;
}

base::Result<std::string> X25519PublicKey(std::string_view privateKey) {
  auto key = privateKeyOf(privateKey);
  if (!key) return base::Fail(key.error());
  std::string pub = rawPublicOf(key->get());
  if (pub.size() != kX25519KeySize) return base::Fail("x25519: " + OpenSSLError());
  return pub;
}

base::Result<std::string> X25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey) {
  // The private key is checked first, so when both keys have a wrong length the error names the
  // private one.
  auto own = privateKeyOf(privateKey);
  if (!own) return base::Fail(own.error());
  if (peerPublicKey.size() != kX25519KeySize) return base::Fail("x25519: public key must be 32 bytes");
  PKeyPtr peer(OpenSSLCall(EVP_PKEY_new_raw_public_key, EVP_PKEY_X25519, nullptr, bytes(peerPublicKey),
                           peerPublicKey.size()),
               EVP_PKEY_free);
  if (!peer) return base::Fail("x25519: " + OpenSSLError());
  // Declared after both keys, so it is destroyed before them.
  PKeyCtxPtr ctx(OpenSSLCall(EVP_PKEY_CTX_new, own->get(), nullptr), EVP_PKEY_CTX_free);
  std::string secret(kX25519KeySize, '\0');
  std::size_t len = secret.size();
  if (!ctx || OpenSSLCall(EVP_PKEY_derive_init, ctx.get()) != 1 ||
      OpenSSLCall(EVP_PKEY_derive_set_peer, ctx.get(), peer.get()) != 1) {
    return base::Fail("x25519: " + OpenSSLError());
  }
  if (OpenSSLCall(EVP_PKEY_derive, ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    // OpenSSL refuses the all-zero result itself; report it in the same words as the check below.
    (void)OpenSSLError();
    return base::Fail("x25519: all-zero shared secret (low-order public key)");
  }
  // ORs all bytes together, so the result is 0 only if every byte is: 0, 0, 4 gives 4. The loop's
  // length does not depend on where the first non-zero byte stands.
  unsigned char any = 0;
  for (char c : secret) any |= static_cast<unsigned char>(c);  // no early exit on secret bytes
  if (len != kX25519KeySize || any == 0) return base::Fail("x25519: all-zero shared secret (low-order public key)");
  return secret;
}

}  // namespace kavren::crypto
