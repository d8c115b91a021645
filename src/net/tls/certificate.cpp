/*
 * Turns PEM text into a certificate with its matching private key, puts that pair on an OpenSSL
 * connection, and reads reportable facts out of X509 objects. Loading reads both files, splits
 * each into named DER blocks, decodes the blocks by name and compares key with leaf before handing
 * out a read-only shared pointer. The object owns the OpenSSL handles it collects, so an early
 * return during parsing releases whatever was already stored. The fact readers borrow the
 * certificate and give an empty value for null.
 */
#include "net/tls/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace kavren::net::tls {
namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct PemBlock {
  std::string name;
  std::string der;
};

// Every PEM block in order, with its type name; OpenSSL's X509 reader would also take "TRUSTED CERTIFICATE".
std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  // The memory BIO reads the caller's bytes in place, so pem has to stay alive until the loop
  // ends.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // End of input and an unreadable block both end the loop, so callers judge by which blocks
    // arrived.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back(PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

// Null is checked here because ASN1_TIME_to_tm would take it as a request for the current time.
// struct tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and
// leaves as 2025 and 3.
base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NameEntry(X509_NAME* name, int nid) {
  if (!name) return "";
  // Starting at -1 searches from the beginning, so a name with several entries of this kind yields
  // the first.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  // The converted buffer is a fresh allocation with an explicit length; it is copied before being
  // freed.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

Certificate::~Certificate() {
  X509_free(leaf_);
  for (auto* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

// Can be repeated on one connection: the old chain is cleared before the new one is added. The
// leaf goes first because the chain calls act on the connection's current certificate. OpenSSL
// takes its own references, so this object keeps its handles. A false return may leave the
// connection partly configured.
bool Certificate::UseOn(ssl_st* ssl) const {
  if (SSL_use_certificate(ssl, leaf_) != 1) return false;
  if (SSL_use_PrivateKey(ssl, key_) != 1) return false;
  SSL_clear_chain_certs(ssl);
  for (auto* c : chain_) {
    if (SSL_add1_chain_cert(ssl, c) != 1) return false;
  }
  return true;
}

base::Result<CertificatePtr> ParseX509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  // The constructor is private, which rules out make_shared; this function gets in as a friend.
  std::shared_ptr<Certificate> cert(new Certificate());
  for (const auto& b : PemBlocks(certPEM)) {
    if (b.name != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (!x) return base::Fail("tls: failed to parse certificate");
    // File order decides the roles: the first certificate is the leaf, the later ones form the
    // chain.
    if (!cert->leaf_) cert->leaf_ = x;
    else cert->chain_.push_back(x);
  }
  if (!cert->leaf_) return base::Fail("tls: failed to find any PEM data in certificate input");
  for (const auto& b : PemBlocks(keyPEM)) {
    // Other blocks are skipped, so an "EC PARAMETERS" block ahead of the key does no harm. The
    // first supported key is used and later ones are ignored.
    if (b.name != "PRIVATE KEY" && b.name != "RSA PRIVATE KEY" && b.name != "EC PRIVATE KEY") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    EVP_PKEY* k = nullptr;
    // A "PRIVATE KEY" block states its algorithm inside the DER, so OpenSSL can detect it; for the
    // two older forms the type comes from the block name.
    if (b.name == "PRIVATE KEY") {
      k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size()));
    } else {
      int type = b.name == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
      k = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(b.der.size()));
    }
    if (!k) return base::Fail("tls: failed to parse private key");
    cert->key_ = k;
    break;
  }
  if (!cert->key_) return base::Fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert->leaf_, cert->key_) != 1) {
    return base::Fail("tls: private key does not match public key");
  }
  return CertificatePtr(std::move(cert));
}

base::Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = ReadFile(certFile);
  if (!certPEM) return base::Fail(certPEM.error());
  auto keyPEM = ReadFile(keyFile);
  if (!keyPEM) return base::Fail(keyPEM.error());
  return ParseX509KeyPair(*certPEM, *keyPEM);
}

std::vector<std::string> DNSNames(x509_st* cert) {
  std::vector<std::string> out;
  if (!cert) return out;
  // The decoded list is a new object owned here and freed below; a certificate without the
  // extension gives null and so an empty result.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CommonName(x509_st* cert) { return cert ? NameEntry(X509_get_subject_name(cert), NID_commonName) : ""; }

std::string IssuerCommonName(x509_st* cert) {
  return cert ? NameEntry(X509_get_issuer_name(cert), NID_commonName) : "";
}

namespace {

std::string NameRFC2253(X509_NAME* name) {
  if (!name) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // Prints the most specific part first, as in "CN=a,O=b,C=US". Dropping ESC_MSB leaves non-ASCII
  // characters as UTF-8 instead of backslash-hex pairs.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the copy has to come before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

std::string IssuerRFC2253(x509_st* cert) { return cert ? NameRFC2253(X509_get_issuer_name(cert)) : ""; }
std::string SubjectRFC2253(x509_st* cert) { return cert ? NameRFC2253(X509_get_subject_name(cert)) : ""; }

base::Time NotBefore(x509_st* cert) { return cert ? FromASN1(X509_get0_notBefore(cert)) : base::Time(); }
base::Time NotAfter(x509_st* cert) { return cert ? FromASN1(X509_get0_notAfter(cert)) : base::Time(); }

std::string SerialHex(x509_st* cert) {
  if (!cert) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? base::ToLowerASCII(hex) : "";
  OPENSSL_free(hex);
  BN_free(bn);
  // BN_bn2hex writes whole bytes, so serial 2571 comes as "0A0B" and leaves as "a0b". Zero is
  // handled first because stripping its zeros would leave nothing, which is the result for an
  // absent serial.
  if (out == "0") return "0";
  auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "" : out.substr(first);
}

}  // namespace kavren::net::tls
