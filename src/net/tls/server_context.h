// TLS server side: a context built from certificate and key files with ALPN selection, and the server
// handshake over an accepted TCP socket that yields a Stream plus the facts handlers see.
//
// A ServerContext is immutable once built and may be shared by every worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "net/http/http.h"
#include "net/stream.h"
#include "net/tls/certificate.h"

struct ssl_ctx_st;

namespace kavren::net::tls {

// Protocols offered by ALPN, in order of preference.
inline const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1"};

class ServerContext {
 public:
  // Loads a PEM certificate chain and its private key. The server picks the first protocol of `alpn` that the
  // client offers; a client offering none of them still connects, without ALPN.
  static base::Result<std::shared_ptr<ServerContext>> FromFiles(const std::string& certFile,
                                                                const std::string& keyFile,
                                                                std::vector<std::string> alpn = kDefaultALPN);
  // A context without a certificate of its own: each connection is given one (Handshake's cert).
  static base::Result<std::shared_ptr<ServerContext>> WithoutCertificate(std::vector<std::string> alpn = kDefaultALPN);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  ssl_ctx_st* Native() const { return ctx_; }
  // The wire form of the ALPN list (length-prefixed names).
  const std::string& ALPNWire() const { return alpnWire_; }

 private:
  ServerContext() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::string alpnWire_;
};

struct Accepted {
  StreamPtr stream;
  http::TLSInfo info;
};

// Runs the server handshake on `socket` (on the socket's executor) within `timeout`; the socket is closed
// on failure. With cert, that certificate serves this connection in place of the context's. peer: as
// TlsStream takes it (the socket's TCP peer from accept, on a socket of a no-delay listener).
asio::awaitable<base::Result<Accepted>> Handshake(std::shared_ptr<ServerContext> ctx, asio::ip::tcp::socket socket,
                                                  base::Duration timeout, CertificatePtr cert = nullptr,
                                                  std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);

}  // namespace kavren::net::tls
