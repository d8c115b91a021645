/*
 * Checks X25519 key agreement, HKDF-SHA256 and AES-256-GCM against published vectors, then against
 * input they must refuse. Vectors are written as hex and turned into raw byte strings, since the
 * functions under test take and return raw bytes. Results carry either a value or an error, and
 * the refusal tests compare the exact error text, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"

namespace kavren::crypto {
namespace {

// Dereferences the decode result unchecked, so pass it only well-formed hex literals.
std::string hex(std::string_view h) { return *base::HexDecode(h); }

// RFC 7748 section 6.1.
TEST(X25519, RFC7748Vectors) {
  const std::string alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alicePub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const std::string bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(*X25519PublicKey(alice), alicePub);
  EXPECT_EQ(*X25519PublicKey(bob), bobPub);
  const std::string shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*X25519SharedSecret(alice, bobPub), shared);
  EXPECT_EQ(*X25519SharedSecret(bob, alicePub), shared);

  // Low-order points give the all-zero secret: refused.
  for (std::string_view low : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // X25519 clamps the private scalar to a multiple of 8, so a point whose order divides 8 ends
    // at zero whatever the private key is. Such a secret would not depend on alice at all, hence
    // an error instead of a value.
    auto r = X25519SharedSecret(alice, hex(low));
    ASSERT_FALSE(r) << low;
    EXPECT_EQ(r.error().Message(), "x25519: all-zero shared secret (low-order public key)");
  }
  // Lengths one off in each direction: 31 bytes for the private key here, 33 for the public key
  // below.
  EXPECT_EQ(X25519SharedSecret(alice.substr(1), bobPub).error().Message(), "x25519: private key must be 32 bytes");
  EXPECT_EQ(X25519SharedSecret(alice, bobPub + "x").error().Message(), "x25519: public key must be 32 bytes");

  auto a = X25519GenerateKey();
  auto b = X25519GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->privateKey, b->privateKey);
  EXPECT_EQ(*X25519PublicKey(a->privateKey), a->publicKey);
  // Generated keys are random and have no expected value, so the test relies on a property: both
  // sides must derive the same secret from their own private key and the other's public key.
  EXPECT_EQ(*X25519SharedSecret(a->privateKey, b->publicKey), *X25519SharedSecret(b->privateKey, a->publicKey));
}

// RFC 5869 appendix A, cases 1 and 3 (no salt, no info).
TEST(HKDF, RFC5869Vectors) {
  const std::string ikm(22, '\x0b');
  // 42 bytes is more than one SHA-256 output, so the expand step has to chain two blocks and cut
  // the second to 10 bytes (32 + 10).
  EXPECT_EQ(base::HexEncode(*HKDFSHA256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(base::HexEncode(*HKDFSHA256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The published GCM test cases 13 and 14 (256-bit zero key, zero nonce).
TEST(AESGCM, KnownAnswersAndTampering) {
  auto gcm = AESGCM::New(std::string(32, '\0'));
  ASSERT_TRUE(gcm);
  const std::string nonce(12, '\0');
  // An empty plaintext leaves just the 16-byte tag, hence 32 hex digits. The 16-byte plaintext
  // below gives 32 bytes: ciphertext first, then tag.
  EXPECT_EQ(base::HexEncode(*gcm->Seal(nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
  const std::string sealed = *gcm->Seal(nonce, std::string(16, '\0'));
  EXPECT_EQ(base::HexEncode(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*gcm->Open(nonce, sealed), std::string(16, '\0'));

  struct Case {
    std::string name, nonce, sealed, aad, error;
  };
  std::string flipped = sealed;
  // Index 3 falls in the ciphertext (bytes 0 to 15), while the last byte changed below belongs to
  // the tag (bytes 16 to 31), so the two cases damage different parts.
  flipped[3] ^= 0x40;
  std::string badTag = sealed;
  badTag.back() ^= 1;
  for (const Case& c : std::vector<Case>{
           {"ciphertext bit", nonce, flipped, "", "cipher: message authentication failed"},
           {"tag bit", nonce, badTag, "", "cipher: message authentication failed"},
           {"other nonce", std::string(11, '\0') + "\x01", sealed, "", "cipher: message authentication failed"},
           {"added data", nonce, sealed, "aad", "cipher: message authentication failed"},
           {"short", nonce, sealed.substr(0, 15), "", "aes-gcm: ciphertext shorter than its tag"},
           {"nonce size", std::string(8, '\0'), sealed, "", "aes-gcm: nonce must be 12 bytes"},
       }) {
    auto r = gcm->Open(c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r) << c.name;
    // Any mismatch in ciphertext, tag, nonce or additional data gives the same message, so the
    // caller can't tell which one differed. Only wrong sizes, such as 15 bytes where the tag alone
    // needs 16, have messages of their own.
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  EXPECT_EQ(AESGCM::New(std::string(16, 'k')).error().Message(), "aes-gcm: key must be 32 bytes");
  // With additional data both ways.
  auto withAAD = gcm->Seal(nonce, "hello", "hdr");
  // Additional data is authenticated but not stored in the output, so the opener must supply the
  // same "hdr" again.
  EXPECT_EQ(*gcm->Open(nonce, *withAAD, "hdr"), "hello");
}

}  // namespace
}  // namespace kavren::crypto
