/*
 * Reads PEM text into certificates through OpenSSL, merges and compares CA bundles, and verifies a
 * certificate against them. DecodePEMBlocks is the common first step; ParsePEMCertificates parses
 * its blocks and drops duplicates by certSKIKey. MergePEMBundles and BundleContainsAllCerts use
 * that same key, so they agree on which certificates are equal. VerifyCertificateChain goes from
 * the blocks straight to X509 objects, because OpenSSL needs those to build a chain. Nothing is
 * kept between calls except OpenSSL's error queue for the thread, which is cleared where a failure
 * is expected or skipped.
 */
#include "pki/bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <set>

#include "crypto/openssl_error.h"
#include "net/tls/certificate.h"

namespace kavren::pki {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct X509StackFree {
  // Frees the certificates along with the stack, so a pushed certificate must have no other owner.
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

std::unique_ptr<X509, X509Free> ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed; stopping short of the end means extra bytes follow the
  // certificate, and the input is refused.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

// i2d of an OpenSSL object as bytes; "" when it cannot be encoded.
template <typename T, typename F>
std::string Encode(const T* obj, F i2d) {
  if (obj == nullptr) return {};
  unsigned char* out = nullptr;
  // With out null, i2d allocates the buffer itself, and OPENSSL_free has to release it.
  int n = i2d(obj, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string OctetString(const ASN1_OCTET_STRING* s) {
  // A certificate without the extension gives "", which certSKIKey takes as its cue to use the
  // whole DER.
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

base::Result<std::vector<PEMBlock>> DecodePEMBlocks(std::string_view text, std::size_t maxBlocks) {
  std::vector<PEMBlock> out;
  if (text.empty()) return out;
  // The BIO reads the caller's memory without copying it. The length is passed because a
  // string_view need not end in NUL.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return base::Fail("bad PEM block: out of memory");
  // Text after the block that reaches maxBlocks is not looked at, so errors there go unnoticed.
  while (out.size() < maxBlocks) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (crypto::OpenSSLCall(PEM_read_bio, bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      // Running out of text with no further "-----BEGIN" line is the normal end.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        // Removed so that this expected end does not show up as the cause of a later OpenSSL
        // failure on the thread.
        ERR_clear_error();
        break;
      }
      // One malformed block fails the whole call; the blocks decoded before it are not returned.
      return base::Fail("bad PEM block: " + crypto::OpenSSLError());
    }
    out.push_back(PEMBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    // PEM_read_bio allocates all three buffers, and the caller has to free them. The header text
    // is dropped.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

base::Result<Certificate> ParseCertificate(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> x(crypto::OpenSSLCall(d2i_X509, nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Fail("x509: " + crypto::OpenSSLError());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return base::Fail("x509: trailing data");
  Certificate c;
  c.DER = std::string(der);
  // The get0 and get calls return pointers into x, so the bytes are copied out before x is freed
  // on return.
  c.SubjectKeyID = OctetString(X509_get0_subject_key_id(x.get()));
  c.AuthorityKeyID = OctetString(X509_get0_authority_key_id(x.get()));
  c.IssuerDER = Encode(X509_get_issuer_name(x.get()), i2d_X509_NAME);
  c.SubjectDER = Encode(X509_get_subject_name(x.get()), i2d_X509_NAME);
  c.PublicKeyInfoDER = Encode(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY);
  c.NotBefore = net::tls::NotBefore(x.get());
  c.NotAfter = net::tls::NotAfter(x.get());
  return c;
}

// Tagged so that keys of the two kinds never collide, whatever bytes an identifier holds.
std::string certSKIKey(const Certificate& cert) {
  // Two certificates with the same subject key identifier share a key even if their other bytes
  // differ, as when a CA certificate is reissued for the same key pair.
  return cert.SubjectKeyID.empty() ? "der:" + cert.DER : "ski:" + cert.SubjectKeyID;
}

base::Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view bundle) {
  std::vector<Certificate> out;
  auto blocks = DecodePEMBlocks(bundle);
  if (!blocks) return base::Fail(blocks.error().Wrap("parse certificate: "));
  std::set<std::string> seen;
  for (const auto& b : *blocks) {
    // Other block types, such as a private key in the same text, are skipped, whereas a
    // CERTIFICATE block that does not parse fails the whole bundle.
    if (b.Type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(b.Bytes);
    if (!cert) return base::Fail(cert.error().Wrap("parse certificate: "));
    // The first of several certificates with one key is kept.
    if (!seen.insert(certSKIKey(*cert)).second) continue;
    out.push_back(std::move(*cert));
  }
  return out;
}

std::string EncodePEMCertificate(std::string_view der) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  if (PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    // "" stands for failure here; MergePEMBundles tests for it.
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so it is copied before the BIO goes away.
  return std::string(data, static_cast<std::size_t>(n));
}

base::Result<std::string> MergePEMBundles(std::string_view existing, std::string_view incoming) {
  auto old = ParsePEMCertificates(existing);
  if (!old) return base::Fail(old.error().Wrap("parse existing: "));
  auto add = ParsePEMCertificates(incoming);
  if (!add) return base::Fail(add.error().Wrap("parse new: "));
  std::vector<Certificate> merged;
  std::set<std::string> taken;
  // The existing bundle comes first, so its certificate wins when both hold the same key. Existing
  // A, B and incoming B, C give A, B, C.
  for (auto* list : {&*old, &*add}) {
    for (auto& c : *list) {
      if (taken.insert(certSKIKey(c)).second) merged.push_back(std::move(c));
    }
  }
  // Orders by start of validity and then by bytes, so the same set of certificates gives the same
  // text whatever order it arrived in. Text between the PEM blocks of the inputs is not carried
  // over.
  std::stable_sort(merged.begin(), merged.end(), [](const Certificate& a, const Certificate& b) {
    if (a.NotBefore != b.NotBefore) return a.NotBefore < b.NotBefore;
    return a.DER < b.DER;
  });
  std::string out;
  for (const auto& c : merged) {
    std::string block = EncodePEMCertificate(c.DER);
    // Fails rather than leaving a certificate out of the bundle unnoticed.
    if (block.empty()) return base::Fail("encode cert: PEM write failed");
    out += block;
  }
  return out;
}

bool BundleContainsAllCerts(std::string_view onDisk, std::string_view incoming) {
  auto have = ParsePEMCertificates(onDisk);
  auto want = ParsePEMCertificates(incoming);
  // The empty case needs its own test, because all_of over no certificates would answer true.
  if (!have || !want || have->empty() || want->empty()) return false;
  std::set<std::string> keys;
  for (const auto& c : *have) keys.insert(certSKIKey(c));
  // Extra certificates on disk do not matter; only those of incoming are looked up.
  return std::all_of(want->begin(), want->end(), [&](const Certificate& c) { return keys.contains(certSKIKey(c)); });
}

base::Status VerifyCertificateChain(std::string_view certPEM, const std::vector<std::string_view>& bundles,
                                    base::Time at) {
  auto blocks = DecodePEMBlocks(certPEM);
  if (!blocks) return base::Fail(blocks.error().Wrap("parse certificate: "));
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<STACK_OF(X509), X509StackFree> intermediates(sk_X509_new_null());
  if (!intermediates) return base::Fail("out of memory");
  for (const PEMBlock& b : *blocks) {
    if (b.Type != "CERTIFICATE") continue;
    auto x = ParseDER(b.Bytes);
    if (!x) return base::Fail("parse certificate: x509: " + crypto::OpenSSLError());
    // The first certificate is the one to verify. Those after it only help to build the chain and
    // are not trust anchors.
    if (!leaf) {
      leaf = std::move(x);
    } else if (sk_X509_push(intermediates.get(), x.get()) > 0) {
      // The stack owns the certificate only after a successful push; otherwise x still frees it.
      x.release();
    }
  }
  if (!leaf) return base::Fail("no certificate");

  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store) return base::Fail("out of memory");
  int anchors = 0;
  for (std::string_view bundle : bundles) {
    auto caBlocks = DecodePEMBlocks(bundle);
    // A CA bundle that cannot be decoded is passed over, as is a single CA that cannot be parsed,
    // so the remaining ones still count. Errors in certPEM end the call instead.
    if (!caBlocks) continue;
    for (const PEMBlock& b : *caBlocks) {
      if (b.Type != "CERTIFICATE") continue;
      auto ca = ParseDER(b.Bytes);
      // X509_STORE_add_cert takes its own reference; a certificate already added is no error.
      if (ca && X509_STORE_add_cert(store.get(), ca.get()) == 1) ++anchors;
    }
  }
  // Drops what skipped bundles and certificates left in the queue, so it cannot appear in the
  // error text below.
  ERR_clear_error();
  if (anchors == 0) return base::Fail("no CA certificate to verify against");

  // The context borrows the store, the leaf and the intermediates. Being declared last, it is
  // destroyed before them.
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
    return base::Fail("verify: " + crypto::OpenSSLError());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A CA of the bundle is trusted as it stands, whether or not it is a self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Validity periods are judged at the caller's time instead of the system clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at.Unix()));
  if (X509_verify_cert(ctx.get()) == 1) return base::Ok();
  // The reason is stored in the context, not in the error queue, which is therefore just emptied.
  const int reason = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return base::Fail(X509_verify_cert_error_string(reason));
}

}  // namespace kavren::pki
