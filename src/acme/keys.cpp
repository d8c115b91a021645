/*
 * Does the key work for ACME with OpenSSL: P-256 keys, signatures, the CSR and self-signed
 * certificates. A key comes from ECKey::Generate or FromPEM, and FillPublic derives the JWK and
 * thumbprint that SignJWS, SignEAB and KeyAuthorization read. MakeChallengeCertificate and
 * MakeFallbackCertificate both build through SelfSigned, and ChallengeDigest reads back the value
 * that the first one embeds. The longer builders carry an ok flag from step to step instead of
 * returning early, so their cleanup runs after a failure too.
 */
#include "acme/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/hmac.h"
#include "crypto/openssl_error.h"

namespace kavren::acme {
namespace {

constexpr std::size_t kCoordSize = 32;  // P-256 field element
constexpr char kACMEIdentifierOID[] = "1.3.6.1.5.5.7.1.31";  // id-pe-acmeIdentifier, RFC 8737 section 6.1

using crypto::OpenSSLCall;

std::string OpenSSLError(std::string_view what) { return std::string(what) + ": " + crypto::OpenSSLError(); }

// Pads with zeros on the left to 32 bytes. A BIGNUM keeps no leading zeros, so a value of 31 bytes
// would otherwise come out short, while JWK coordinates and JWS signatures need the fixed width.
std::string BigNumPadded(const BIGNUM* bn) {
  std::string out(kCoordSize, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(kCoordSize));
  return out;
}

// Refuses other curves and key types, which lets the rest of the code count on 32-byte values and
// ES256.
base::Status FillPublic(EVP_PKEY* pkey, std::string& jwk, std::string& thumbprint) {
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    return base::Fail("acme: key is not an ECDSA P-256 key");
  }
  // Both start null so that EVP_PKEY_get_bn_param allocates them, and so that BN_free can be
  // called on either after a failed read.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (OpenSSLCall(EVP_PKEY_get_bn_param, pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      OpenSSLCall(EVP_PKEY_get_bn_param, pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    BN_free(y);
    return base::Fail(OpenSSLError("acme: read public key"));
  }
  // RFC 7638 section 3.2: required members only, lexicographic order, no white space.
  jwk = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base::Base64RawURLEncode(BigNumPadded(x)) + "\",\"y\":\"" +
        base::Base64RawURLEncode(BigNumPadded(y)) + "\"}";
  BN_free(x);
  BN_free(y);
  // The hash covers the exact text of jwk, so a change in member order or spacing would change the
  // thumbprint and each key authorization made from it.
  thumbprint = base::Base64RawURLEncode(crypto::SHA256(jwk));
  return {};
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Copies the bytes, since they belong to the BIO and go away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

ECKey::~ECKey() { EVP_PKEY_free(key_); }

base::Result<ECKeyPtr> ECKey::Generate() {
  std::shared_ptr<ECKey> k(new ECKey());
  k->key_ = OpenSSLCall([] { return EVP_EC_gen("P-256"); });
  if (k->key_ == nullptr) return base::Fail(OpenSSLError("acme: generate key"));
  // The public parts are filled in before the key is handed out. On failure k goes out of scope,
  // and its destructor frees the EVP_PKEY.
  if (auto st = FillPublic(k->key_, k->jwk_, k->thumbprint_); !st) return base::Fail(st.error());
  return ECKeyPtr(std::move(k));
}

base::Result<ECKeyPtr> ECKey::FromPEM(std::string_view pem) {
  // The BIO reads pem in place without copying, so the bytes must stay valid until parsing ends.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail("acme: out of memory");
  std::shared_ptr<ECKey> k(new ECKey());
  k->key_ = OpenSSLCall(PEM_read_bio_PrivateKey, bio.get(), nullptr, nullptr, nullptr);
  if (k->key_ == nullptr) return base::Fail(OpenSSLError("acme: parse key"));
  if (auto st = FillPublic(k->key_, k->jwk_, k->thumbprint_); !st) return base::Fail(st.error());
  return ECKeyPtr(std::move(k));
}

// No cipher is given, so the result is the private key in clear text; "" marks a failure.
std::string ECKey::PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  return BioText(bio.get());
}

base::Result<std::string> ECKey::SignES256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return base::Fail("acme: out of memory");
  std::string der;
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first EVP_DigestSign has no output buffer and reports only the largest size. The second
  // writes the signature and sets len to the real size, hence the second resize. DER integers vary
  // in length, up to 72 bytes in total for P-256: 2 + 2 * (2 + 33).
  bool ok = OpenSSLCall(EVP_DigestSignInit, md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            OpenSSLCall(EVP_DigestSign, md, nullptr, &len, in, data.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = OpenSSLCall(EVP_DigestSign, md, reinterpret_cast<unsigned char*>(der.data()), &len, in, data.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail(OpenSSLError("acme: sign"));
  // OpenSSL writes the DER SEQUENCE of RFC 3279; JWS wants the fixed-width concatenation.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = OpenSSLCall(d2i_ECDSA_SIG, nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return base::Fail(OpenSSLError("acme: decode signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so they are copied out before it is freed. The result is 64
  // bytes, r then s.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out = BigNumPadded(r) + BigNumPadded(s);
  ECDSA_SIG_free(sig);
  return out;
}

// An empty kid puts the public JWK in the header, otherwise the account URL goes there; the two
// never appear together. The signature covers the two base64url strings joined by a dot, so
// exactly those strings must go into the output. An empty payload gives an empty "payload" member,
// as a POST-as-GET needs.
base::Result<std::string> SignJWS(const ECKey& key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload) {
  base::json::Writer h;
  h.BeginObject().Key("alg").String("ES256");
  if (kid.empty()) h.Key("jwk").Raw(key.JWK());
  else h.Key("kid").String(kid);
  h.Key("nonce").String(nonce).Key("url").String(url).EndObject();
  std::string protectedB64 = base::Base64RawURLEncode(h.str());
  std::string payloadB64 = base::Base64RawURLEncode(payload);
  auto sig = key.SignES256(protectedB64 + "." + payloadB64);
  if (!sig) return base::Fail(sig.error());
  base::json::Writer w;
  w.BeginObject()
      .Key("protected").String(protectedB64)
      .Key("payload").String(payloadB64)
      .Key("signature").String(base::Base64RawURLEncode(*sig))
      .EndObject();
  return w.Take();
}

// The inner JWS of an external account binding (RFC 8555 section 7.3.4). Its payload is the
// account's public JWK, and the HMAC under macKey shows the CA that the holder of keyID agrees to
// that key. Unlike SignJWS it carries no nonce, and url must be the one the outer newAccount
// request is sent to.
std::string SignEAB(std::string_view keyID, std::string_view macKey, const ECKey& accountKey, std::string_view url) {
  base::json::Writer h;
  h.BeginObject().Key("alg").String("HS256").Key("kid").String(keyID).Key("url").String(url).EndObject();
  std::string protectedB64 = base::Base64RawURLEncode(h.str());
  std::string payloadB64 = base::Base64RawURLEncode(accountKey.JWK());
  std::string mac = crypto::HMACSHA256(macKey, protectedB64 + "." + payloadB64);
  base::json::Writer w;
  w.BeginObject()
      .Key("protected").String(protectedB64)
      .Key("payload").String(payloadB64)
      .Key("signature").String(base::Base64RawURLEncode(mac))
      .EndObject();
  return w.Take();
}

// Token "abc" gives "abc." and then the 43 characters that a 32-byte SHA-256 takes in unpadded
// base64url.
std::string KeyAuthorization(std::string_view token, const ECKey& accountKey) {
  return std::string(token) + "." + accountKey.Thumbprint();
}

base::Result<std::string> MakeCSR(const ECKey& key, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return base::Fail("acme: CSR without names");
  X509_REQ* req = X509_REQ_new();
  if (req == nullptr) return base::Fail("acme: out of memory");
  std::string san;
  // Two hosts become "DNS:a.example,DNS:b.example", a list in OpenSSL's configuration syntax. A
  // comma inside a name would start another entry, so hosts must hold plain host names.
  for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  const auto* cn = reinterpret_cast<const unsigned char*>(hosts[0].c_str());
  bool ok = OpenSSLCall(X509_REQ_set_version, req, 0) == 1 &&
            OpenSSLCall(X509_NAME_add_entry_by_txt, name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
            OpenSSLCall(X509_REQ_set_pubkey, req, key.Native()) == 1;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext =
      ok ? OpenSSLCall(X509V3_EXT_conf_nid, nullptr, nullptr, NID_subject_alt_name, san.c_str()) : nullptr;
  // A successful push hands ext over to exts, and the pop_free below releases both. When the push
  // did not happen, the next line frees ext by itself; freeing it in both places would be a double
  // free.
  ok = ok && ext != nullptr && exts != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
  if (!ok && ext != nullptr) X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the names, the key and the extensions.
  // X509_REQ_sign returns the signature's size, hence > 0 and not == 1.
  ok = ok && OpenSSLCall(X509_REQ_add_extensions, req, exts) == 1 &&
       OpenSSLCall(X509_REQ_sign, req, key.Native(), EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  std::string der;
  if (ok) {
    // With a null output i2d returns just the length. The second call moves p past the bytes it
    // wrote, so it gets a separate pointer.
    int n = OpenSSLCall(i2d_X509_REQ, req, nullptr);
    if (n > 0) {
      der.resize(static_cast<std::size_t>(n));
      unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
      ok = OpenSSLCall(i2d_X509_REQ, req, &p) == n;
    } else {
      ok = false;
    }
  }
  X509_REQ_free(req);
  if (!ok) return base::Fail(OpenSSLError("acme: build CSR"));
  return der;
}

namespace {

// A self-signed certificate whose only name (subject common name and DNS name) is host, valid from notBefore
// to notAfter, with a fresh P-256 key; with identifier non-empty also the critical acmeIdentifier extension
// holding that value (the DER OCTET STRING the extension's extnValue wraps).
base::Result<net::tls::CertificatePtr> SelfSigned(std::string_view host, std::string_view identifier,
                                                  base::Time notBefore, base::Time notAfter) {
  auto key = ECKey::Generate();
  if (!key) return base::Fail(key.error());
  X509* x = OpenSSLCall(X509_new);
  if (x == nullptr) return base::Fail("acme: out of memory");
  std::string hostText(host);
  std::string san = "DNS:" + hostText;
  unsigned char serial[16];
  auto rnd = crypto::RandomBytes(sizeof serial);
  bool ok = rnd.has_value();
  if (ok) {
    std::memcpy(serial, rnd->data(), sizeof serial);
    serial[0] &= 0x7f;  // a positive INTEGER
    BIGNUM* bn = OpenSSLCall(BN_bin2bn, serial, static_cast<int>(sizeof serial), nullptr);
    ok = bn != nullptr && OpenSSLCall(BN_to_ASN1_INTEGER, bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
  }
  X509_NAME* name = X509_get_subject_name(x);
  const auto* cn = reinterpret_cast<const unsigned char*>(hostText.c_str());
  // Version 2 means X.509 v3, which extensions need. The common name is added before the issuer is
  // set, because X509_set_issuer_name copies the name as it stands at that moment.
  ok = ok && OpenSSLCall(X509_set_version, x, 2) == 1 &&
       OpenSSLCall(X509_NAME_add_entry_by_txt, name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
       OpenSSLCall(X509_set_issuer_name, x, name) == 1 &&
       OpenSSLCall(ASN1_TIME_set, X509_getm_notBefore(x), static_cast<time_t>(notBefore.Unix())) != nullptr &&
       OpenSSLCall(ASN1_TIME_set, X509_getm_notAfter(x), static_cast<time_t>(notAfter.Unix())) != nullptr &&
       OpenSSLCall(X509_set_pubkey, x, (*key)->Native()) == 1;
  if (ok) {
    X509_EXTENSION* sanExt = OpenSSLCall(X509V3_EXT_conf_nid, nullptr, nullptr, NID_subject_alt_name, san.c_str());
    // X509_add_ext stores a copy, so the local extension is freed whether or not the call worked.
    ok = sanExt != nullptr && OpenSSLCall(X509_add_ext, x, sanExt, -1) == 1;
    X509_EXTENSION_free(sanExt);
  }
  if (ok && !identifier.empty()) {
    ASN1_OCTET_STRING* value = OpenSSLCall(ASN1_OCTET_STRING_new);
    ASN1_OBJECT* oid = value != nullptr ? OpenSSLCall(OBJ_txt2obj, kACMEIdentifierOID, 1) : nullptr;
    ok = value != nullptr && oid != nullptr &&
         OpenSSLCall(ASN1_OCTET_STRING_set, value, reinterpret_cast<const unsigned char*>(identifier.data()),
                     static_cast<int>(identifier.size())) == 1;
    // The 1 marks the extension critical, which ChallengeDigest insists on. The new extension
    // copies oid and value, so both are freed below.
    X509_EXTENSION* idExt = ok ? OpenSSLCall(X509_EXTENSION_create_by_OBJ, nullptr, oid, 1, value) : nullptr;
    ok = idExt != nullptr && OpenSSLCall(X509_add_ext, x, idExt, -1) == 1;
    X509_EXTENSION_free(idExt);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
  }
  // Signed after the last extension is added; a later change to the certificate would not match
  // the signature.
  ok = ok && OpenSSLCall(X509_sign, x, (*key)->Native(), EVP_sha256()) > 0;
  std::string certPEM;
  if (ok) {
    BioPtr bio(OpenSSLCall(BIO_new, BIO_s_mem()));
    ok = bio && OpenSSLCall(PEM_write_bio_X509, bio.get(), x) == 1;
    if (ok) certPEM = BioText(bio.get());
  }
  X509_free(x);
  if (!ok) return base::Fail(OpenSSLError("acme: build self-signed certificate"));
  return net::tls::ParseX509KeyPair(certPEM, (*key)->PEM());
}

}  // namespace

// inner is 34 bytes: tag 0x04, length 0x20 for 32, then the SHA-256 of keyAuth.
base::Result<net::tls::CertificatePtr> MakeChallengeCertificate(std::string_view host, std::string_view keyAuth,
                                                                base::Time now) {
  // The extension's value is the DER OCTET STRING of the digest (RFC 8737 section 3), itself wrapped in the
  // extnValue OCTET STRING.
  std::string inner = std::string("\x04\x20", 2) + crypto::SHA256(keyAuth);
  // The start lies an hour back, so a peer whose clock runs up to an hour behind still finds the
  // certificate within its dates.
  return SelfSigned(host, inner, now.Add(-base::kHour), now.Add(7 * 24 * base::kHour));
}

// The empty identifier leaves out the ACME extension, so ChallengeDigest returns "" for this
// certificate. Its end is 87600 hours after now, with no leap days counted.
base::Result<net::tls::CertificatePtr> MakeFallbackCertificate(base::Time now) {
  return SelfSigned(kFallbackCertificateName, "", now.Add(-base::kHour), now.Add(10 * 365 * 24 * base::kHour));
}

// Returns the raw 32-byte digest, comparable with the SHA-256 of a key authorization, or "" when
// the extension is absent, not critical or of another form.
std::string ChallengeDigest(const net::tls::Certificate& cert) {
  ASN1_OBJECT* oid = OBJ_txt2obj(kACMEIdentifierOID, 1);
  int idx = X509_get_ext_by_OBJ(cert.Leaf(), oid, -1);
  ASN1_OBJECT_free(oid);
  if (idx < 0) return "";
  X509_EXTENSION* ext = X509_get_ext(cert.Leaf(), idx);
  if (X509_EXTENSION_get_critical(ext) != 1) return "";
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
  // 34 is the two header bytes plus the digest, the same layout that MakeChallengeCertificate
  // writes.
  if (v.size() != 34 || v[0] != '\x04' || v[1] != '\x20') return "";
  return std::string(v.substr(2));
}

}  // namespace kavren::acme
