#include "server/pinner.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/openssl_error.h"

namespace kavren::server {
namespace {

struct PEMBlock {
  std::string type;
  bool hasHeaders = false;
  std::string bytes;
};

// Every well-formed PEM block of the text, in order. PEM_read_bio accepts any block name, so the caller
// decides by type; a block that does not decode is skipped, as the reader moves past it.
std::vector<PEMBlock> PEMBlocks(const std::string& text) {
  std::vector<PEMBlock> blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return blocks;
  for (;;) {
    std::size_t before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end is told by this call's own error: "no start line".
    int ok = crypto::OpenSSLCall(PEM_read_bio, bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      blocks.push_back(PEMBlock{name, header != nullptr && header[0] != '\0',
                                std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No further "-----BEGIN" line, or no progress: the end.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_pending(bio.get()) == 0 ||
          static_cast<std::size_t>(BIO_pending(bio.get())) >= before) {
        break;
      }
    }
  }
  return blocks;
}

}  // namespace

HTTPClientConfig CertificatePinner::CreateHTTPClient(base::Duration timeout) const {
  HTTPClientConfig cfg;
  cfg.Timeout = timeout;
  cfg.RootCAsPEM = caPoolPEM_;
  cfg.MinTLSVersion = kTLSVersion12;
  cfg.UseEnvironmentProxy = false;
  return cfg;
}

base::Result<CertificatePinner> NewCertificatePinner(std::string_view caCertPath) {
  if (caCertPath.empty()) return base::Fail("CA certificate path is required for certificate pinning");
  // Only a regular file: a FIFO or a device would hold the read (and start-up) for good.
  auto file = base::ReadRegularFile(std::string(caCertPath));
  if (!file) return base::Fail(file.error().Wrap("read CA certificate: "));
  const std::string& content = file->Content;

  std::vector<PEMBlock> blocks = PEMBlocks(content);
  CertificatePinner pinner;
  for (const PEMBlock& b : blocks) {
    // Only plain "CERTIFICATE" blocks without headers join the pool ("TRUSTED CERTIFICATE" carries trust
    // settings of its own and is not a pool member).
    if (b.type != "CERTIFICATE" || b.hasHeaders) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size()));
    if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(b.bytes.data()) + b.bytes.size()) {
      X509_free(cert);
      ERR_clear_error();
      continue;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (out && PEM_write_bio_X509(out.get(), cert) == 1) {
      char* mem = nullptr;
      long n = BIO_get_mem_data(out.get(), &mem);
      pinner.caPoolPEM_.append(mem, static_cast<std::size_t>(n));
      ++pinner.poolSize_;
    }
    X509_free(cert);
  }
  if (pinner.poolSize_ == 0) return base::Fail("failed to parse CA certificate");
  if (blocks.empty()) return base::Fail("no PEM block found in CA certificate");

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blocks.front().bytes.data()), blocks.front().bytes.size(),
         digest);
  pinner.pinnedHash_ = base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  return pinner;
}

}  // namespace kavren::server
