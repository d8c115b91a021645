#include "net/tls/server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>

#include <fmt/core.h>

#include "crypto/openssl_error.h"
#include "net/http/client_internal.h"
#include "net/tls/tls_stream.h"

namespace kavren::net::tls {

namespace {

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  unsigned char selectedLen = 0;
  // Our list first: the server's preference decides (RFC 7301 section 3.2).
  int rv = SSL_select_next_proto(&selected, &selectedLen, reinterpret_cast<const unsigned char*>(wire->data()),
                                 static_cast<unsigned int>(wire->size()), in, inLen);
  if (rv != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  *outLen = selectedLen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ServerContext::~ServerContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

namespace {

base::Result<std::shared_ptr<ServerContext>> NewContext(const std::vector<std::string>& alpn, SSL_CTX*& native,
                                                        std::string& wire) {
  native = crypto::OpenSSLCall(SSL_CTX_new, TLS_server_method());
  if (native == nullptr) return base::Fail(fmt::format("tls context: {}", crypto::OpenSSLError()));
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // SSL_MODE_RELEASE_BUFFERS is left off: freeing and reallocating the record buffers on every read and
  // write costs more CPU on busy keep-alive connections than the memory it saves on idle ones.
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return base::Fail(fmt::format("invalid ALPN protocol {:?}", p));
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<ServerContext>> ServerContext::WithoutCertificate(std::vector<std::string> alpn) {
  std::shared_ptr<ServerContext> out(new ServerContext());
  if (auto st = NewContext(alpn, out->ctx_, out->alpnWire_); !st) return base::Fail(st.error());
  if (!out->alpnWire_.empty()) SSL_CTX_set_alpn_select_cb(out->ctx_, SelectALPN, &out->alpnWire_);
  return out;
}

base::Result<std::shared_ptr<ServerContext>> ServerContext::FromFiles(const std::string& certFile,
                                                                      const std::string& keyFile,
                                                                      std::vector<std::string> alpn) {
  std::shared_ptr<ServerContext> out(new ServerContext());
  if (auto st = NewContext(alpn, out->ctx_, out->alpnWire_); !st) return base::Fail(st.error());
  SSL_CTX* native = out->ctx_;
  if (crypto::OpenSSLCall(SSL_CTX_use_certificate_chain_file, native, certFile.c_str()) != 1) {
    return base::Fail(fmt::format("load certificate {}: {}", certFile, crypto::OpenSSLError()));
  }
  if (crypto::OpenSSLCall(SSL_CTX_use_PrivateKey_file, native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Fail(fmt::format("load key {}: {}", keyFile, crypto::OpenSSLError()));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return base::Fail(fmt::format("key {} does not match certificate {}", keyFile, certFile));
  }
  if (!out->alpnWire_.empty()) SSL_CTX_set_alpn_select_cb(native, SelectALPN, &out->alpnWire_);
  return out;
}

asio::awaitable<base::Result<Accepted>> Handshake(std::shared_ptr<ServerContext> ctx, asio::ip::tcp::socket socket,
                                                  base::Duration timeout, CertificatePtr cert,
                                                  std::optional<asio::ip::tcp::endpoint> peer) {
  auto stream = std::make_unique<TlsStream>(std::move(ctx), std::move(socket), peer);
  if (cert && !cert->UseOn(stream->Native())) {
    std::string remote = stream->RemoteAddr();
    stream->Close();
    co_return base::Fail(fmt::format("tls handshake {}: cannot install the certificate", remote));
  }
  // The budget closes the stream if it runs out first. Its close may already be queued when the handshake
  // completes (cancelling a timer does not recall a handler that is due), or may have run before the
  // completion was delivered: stopped here, it closes nothing later, and a close it made counts as the
  // time-out, so the caller gets either an intact stream or a closed one with the failure.
  std::optional<http::detail::CloseAfter> budget;
  if (timeout > base::Duration::zero()) budget.emplace(stream.get(), timeout);
  base::Status st = co_await stream->Accept();
  const bool timedOut = budget && budget->Fired();
  if (budget) budget->Stop();
  if (!st || timedOut) {
    std::string remote = stream->RemoteAddr();
    stream->Close();
    if (timedOut) co_return base::Fail(fmt::format("tls handshake {}: timeout", remote));
    co_return base::Fail(fmt::format("tls handshake {}: {}", remote, st.error().Message()));
  }
  Accepted out;
  SSL* s = stream->Native();
  if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) out.info.serverName = sni;
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(s, &proto, &protoLen);
  if (proto != nullptr) out.info.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
  out.info.version = static_cast<uint16_t>(SSL_version(s));
  out.stream = std::move(stream);
  co_return out;
}

}  // namespace kavren::net::tls
