// The pooled HTTP/1.1 client transport: connections per scheme+host:port over TCP (or any stream a dial hook
// returns), with TLS over that stream for "https". With attemptHTTP2, TLS offers "h2" too, and a connection
// on which the server chose it speaks HTTP/2, one request at a time, pooled like an HTTP/1.1 one.
//
// Pooling: an idle connection serves the next request for the same key on the same worker thread (a
// connection's I/O stays on the worker that dialled it; each worker has its own idle lists, touched without a
// lock). An idle connection is watched by the event loop and closed when bytes or an end of stream arrive; an
// idle HTTP/2 one has its session read them instead (answering a PING) and is closed on a GOAWAY or an error.
// The caps apply to connections idle longer than one second: at most maxIdleConnsPerHost idle per key and
// maxIdleConns in all (shared out over the workers); a sweep closes the least recently used surplus, so a
// burst's connections are reused instead of dialled again. An idle one is closed after idleConnTimeout.
// Time-outs: the dial (and TLS handshake) by dialTimeout; the response head by responseHeaderTimeout counted
// from the end of the request write; the request's Context bounds every stage, body reads included. A request
// without a body, or with a getBody, and an idempotent method (or an Idempotency-Key header), is sent once
// more on a fresh connection when a reused keep-alive connection fails before any response byte (HTTP/2:
// before any frame of the request's stream, or when a GOAWAY or REFUSED_STREAM names it unprocessed).
//
// Thread-safe: RoundTrip may be called from any executor at once. Create with New; keep the shared_ptr.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/http/client.h"
#include "net/stream.h"
#include "net/tls/client_context.h"

namespace kavren::net::http {

// Returns a connected byte stream to host:port (a TCP socket, a mesh stream). Must honour the Context (it
// carries the dial time-out) and return on the caller's executor.
using DialFunc =
    std::function<asio::awaitable<base::Result<StreamPtr>>(base::ContextPtr, std::string host, std::string port)>;

struct TransportOptions {
  base::Duration dialTimeout = 30 * base::kSecond;   // connect plus TLS handshake; <= 0: no limit
  base::Duration tcpKeepAlive = 30 * base::kSecond;  // probes on dialled TCP sockets; <= 0: off
  base::Duration responseHeaderTimeout{0};           // <= 0: no limit
  base::Duration idleConnTimeout = 90 * base::kSecond;  // <= 0: no limit
  std::size_t maxIdleConns = 100;                    // 0: no limit
  std::size_t maxIdleConnsPerHost = 10;              // 0: keep no idle connection
  std::size_t maxResponseHeaderBytes = 1 << 20;
  bool disableKeepAlives = false;
  bool attemptHTTP2 = false;  // "https": offer "h2" before "http/1.1" by ALPN
  DialFunc dial;              // null: TCP with the system resolver
  tls::ClientOptions tls;     // for "https"; serverName "" verifies the dialled host
};

// Dials TCP to host:port ("localhost" and other names through the asio resolver, every address in turn)
// under ctx. Errors: "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp: lookup x: no such host",
// "dial tcp ...: i/o timeout" is left to the caller that set the deadline; the Context's error otherwise.
asio::awaitable<base::Result<StreamPtr>> DialTCP(base::ContextPtr ctx, std::string host, std::string port,
                                                 base::Duration keepAlive = base::Duration::zero());

// One HTTP/1.1 exchange on a stream the caller holds (a mesh service stream): the request is written as
// RoundTrip writes it (origin form, no Connection header added), then the response head is read. The stream
// belongs to the response body from then on: it is closed at the body's end or when the body is dropped, and
// never pooled. req.ctx bounds every stage as in RoundTrip, and responseHeaderTimeout (> 0) the response head
// from the end of the request write; on an error the stream has been closed.
asio::awaitable<base::Result<ClientResponse>> RoundTripOnStream(
    StreamPtr stream, ClientRequest& req, base::Duration responseHeaderTimeout = base::Duration::zero(),
    std::size_t maxResponseHeaderBytes = 1 << 20);

// One request as cleartext HTTP/2 with prior knowledge on a stream the caller holds, a connection of its own
// for this request alone (a mesh service stream). The body's reads drive the connection; dropping the body
// closes the stream. A request with a body must outlive the response body (the rest of it is sent as the
// peer's flow control allows), unless the body's ReleaseRequest was called: then an unsent rest is given up
// and the stream cancelled. req.ctx bounds every stage, and responseHeaderTimeout (> 0) the response head from
// the end of the upload.
asio::awaitable<base::Result<ClientResponse>> RoundTripH2COnStream(
    StreamPtr stream, ClientRequest& req, base::Duration responseHeaderTimeout = base::Duration::zero());

class Transport final : public RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  static base::Result<std::shared_ptr<Transport>> New(TransportOptions options);
  ~Transport() override;

  asio::awaitable<base::Result<ClientResponse>> RoundTrip(ClientRequest& req) override;
  // Closes every idle connection (each on its own executor); connections in use are not touched.
  void CloseIdleConnections() override;

  const TransportOptions& Options() const { return options_; }
  // Idle connections now: in all (any thread), and for one key ("http://127.0.0.1:8080") on the calling
  // worker only.
  std::size_t IdleCount() const;
  std::size_t IdleCount(const std::string& key) const;

  struct Conn;
  struct Pool;

 private:
  explicit Transport(TransportOptions options);
  TransportOptions options_;
  std::shared_ptr<tls::ClientContext> tls_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kavren::net::http
