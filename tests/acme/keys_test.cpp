#include "acme/keys.h"

#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "crypto/hmac.h"

namespace kavren::acme {
namespace {

// The JWS verifies under the key's own public part, the header names the key (jwk) or the account (kid), and
// the thumbprint is the digest of exactly the JWK text.
TEST(Keys, JWSAndThumbprint) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key.has_value());
  const ECKey& k = **key;
  EXPECT_TRUE(k.JWK().starts_with("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\""));
  EXPECT_EQ(k.Thumbprint(), base::Base64RawURLEncode(crypto::SHA256(k.JWK())));
  auto again = ECKey::FromPEM(k.PEM());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Thumbprint(), k.Thumbprint());

  for (std::string kid : {"", "https://ca.test/acct/1"}) {
    auto jws = SignJWS(k, kid, "nonce-1", "https://ca.test/new-order", "{\"a\":1}");
    ASSERT_TRUE(jws.has_value());
    auto doc = nlohmann::json::parse(*jws);
    auto header = nlohmann::json::parse(*base::Base64RawURLDecode(doc["protected"].get<std::string>()));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new-order");
    EXPECT_EQ(header.contains("jwk"), kid.empty());
    if (!kid.empty()) {
      EXPECT_EQ(header["kid"], kid);
    }
    std::string sig = *base::Base64RawURLDecode(doc["signature"].get<std::string>());
    ASSERT_EQ(sig.size(), 64u);
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(s, &der);
    std::string input = doc["protected"].get<std::string>() + "." + doc["payload"].get<std::string>();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k.Native());
    EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
  }
  // POST-as-GET: an empty payload.
  auto get = nlohmann::json::parse(*SignJWS(k, "kid", "n", "u", ""));
  EXPECT_EQ(get["payload"], "");

  auto eab = nlohmann::json::parse(SignEAB("kid-1", "mac-key", k, "https://ca.test/new-account"));
  auto eabHeader = nlohmann::json::parse(*base::Base64RawURLDecode(eab["protected"].get<std::string>()));
  EXPECT_EQ(eabHeader, nlohmann::json::parse(R"({"alg":"HS256","kid":"kid-1","url":"https://ca.test/new-account"})"));
  EXPECT_EQ(*base::Base64RawURLDecode(eab["payload"].get<std::string>()), k.JWK());
  EXPECT_EQ(*base::Base64RawURLDecode(eab["signature"].get<std::string>()),
            crypto::HMACSHA256("mac-key", eab["protected"].get<std::string>() + "." + eab["payload"].get<std::string>()));
}

// RFC 8737 section 3: the only name is the host and the critical acmeIdentifier holds SHA-256 of the key
// authorization.
TEST(Keys, ChallengeCertificate) {
  auto cert = MakeChallengeCertificate("a.example.test", "token.thumb", base::Time::Now());
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  EXPECT_EQ(net::tls::DNSNames((*cert)->Leaf()), std::vector<std::string>{"a.example.test"});
  EXPECT_EQ(ChallengeDigest(**cert), crypto::SHA256("token.thumb"));
  EXPECT_TRUE(net::tls::NotBefore((*cert)->Leaf()).Before(base::Time::Now()));
  auto csrKey = ECKey::Generate();
  auto csr = MakeCSR(**csrKey, {"a.example.test", "b.example.test"});
  ASSERT_TRUE(csr.has_value());
  EXPECT_FALSE(MakeCSR(**csrKey, {}).has_value());
}

}  // namespace
}  // namespace kavren::acme
