// TLS client side: a context built from verification options and ALPN, and the client handshake over any
// byte stream (a TCP socket, a mesh stream), yielding a Stream and the negotiated protocol.
//
// A ClientContext is immutable once built and may be shared by every worker. The handshake runs on the
// stream's executor and honours the Context: cancelling it closes the stream and ends the handshake with
// the Context's error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"

struct ssl_ctx_st;

namespace kavren::net::tls {

struct ClientOptions {
  // Name sent as SNI and checked against the certificate; empty: the dialled host. An IP address is checked
  // against the certificate's IP entries and sent without SNI (RFC 6066 section 3).
  std::string serverName;
  // Accepts any certificate (backends with self-signed certificates); the handshake is still encrypted.
  bool insecureSkipVerify = false;
  std::string caFile;  // PEM bundle to trust instead of the system roots
  std::string caPEM;   // PEM text to trust instead of the system roots (added to caFile's when both are set)
  std::vector<std::string> alpn;  // offered protocols, in order of preference; empty offers none
};

class ClientContext {
 public:
  static base::Result<std::shared_ptr<ClientContext>> New(ClientOptions options);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  const ClientOptions& Options() const { return options_; }
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  ClientContext() = default;
  ClientOptions options_;
  ssl_ctx_st* ctx_ = nullptr;
  std::string alpnWire_;
  friend struct ClientContextAccess;
};

struct ClientConn {
  StreamPtr stream;
  std::string alpn;  // negotiated protocol, "" when none
};

// Runs the client handshake over `raw`. serverName overrides the context's name when the context has none
// (the transport passes the dialled host). Errors: "tls: handshake: <cause>", the Context's error when it
// ended first.
asio::awaitable<base::Result<ClientConn>> ClientHandshake(std::shared_ptr<ClientContext> ctx, StreamPtr raw,
                                                          std::string serverName, base::ContextPtr context);

}  // namespace kavren::net::tls
