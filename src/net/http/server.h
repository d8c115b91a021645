// The HTTP server: HTTP/1.1 and, when ALPN chose "h2", HTTP/2, over plain TCP, TLS, or any stream whose
// handshake someone else already did.
//
// Threading: each connection runs on one executor (the worker its socket was moved to, or the executor of a
// handed-over stream); handlers of one connection never run concurrently with that connection's I/O code.
// Serve, ServeTLS, ServeConn and Shutdown may be called from any thread. The Server must outlive every
// connection it serves (Shutdown or Close, then wait for the workers to stop).
//
// Time-outs (public side): TCP keep-alive on accepted sockets, the TLS handshake, the HTTP/1.1 request head
// from its first byte, HTTP/1.1 idle keep-alive, HTTP/2 idle connections and the HTTP/2 PING health check.
// There is deliberately no body or overall write time-out, so long downloads, uploads, SSE and WebSocket work;
// only a response write that makes no progress at all is ended (kWriteStallTimeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/runtime.h"
#include "net/http/http.h"
#include "net/stream.h"

namespace kavren::net::tls {
class ServerContext;
}

namespace kavren::net::http {

// Returned by Serve once Shutdown or Close was called.
extern const base::Error ErrServerClosed;  // "http: Server closed"
// Returned by a handler's Write or Flush once its response was ended for making no progress.
extern const base::Error ErrWriteStalled;  // "http: response write made no progress"

struct H2Settings {
  uint32_t maxConcurrentStreams = 250;
  uint32_t maxReadFrameSize = 1048576;       // advertised as SETTINGS_MAX_FRAME_SIZE
  base::Duration idleTimeout = 120 * base::kSecond;     // no open stream for this long: GOAWAY and close
  base::Duration readIdleTimeout = 30 * base::kSecond;  // no frame for this long: send a PING
  base::Duration pingTimeout = 15 * base::kSecond;      // no frame after that PING for this long: close
};

// Field lines of one request head (HTTP/1.1) or header block (HTTP/2, cookie crumbs each counted), trailers
// apart. Above it 431: a head of many tiny fields costs far more to take in than its bytes suggest.
inline constexpr std::size_t kMaxHeaderFields = 300;

// A response write that makes no progress for this long ends the HTTP/1.1 connection (not one byte taken by
// the socket) or the HTTP/2 stream (RST_STREAM CANCEL: no DATA of it sent while a flow-control window stays
// closed; a socket that takes nothing ends the whole connection). The handler's Write or Flush then fails
// with ErrWriteStalled, so a proxy lets its backend connection go. A client that stops reading would
// otherwise hold that backend connection and the queued bytes for as long as it likes. A slow reader that
// keeps taking bytes is never cut: each byte taken restarts the period, so long downloads, SSE and WebSocket
// are unaffected. Progress is seen as the kernel takes bytes, which it does once a part of its send buffer
// has drained.
inline constexpr base::Duration kWriteStallTimeout = 60 * base::kSecond;

struct ServerOptions {
  // Accepted connections are moved to the next worker; null keeps them on the acceptor's executor.
  base::WorkerPool* workers = nullptr;
  std::size_t maxHeaderBytes = 1 << 20;  // request line and header block; above it 431
  base::Duration readHeaderTimeout = 30 * base::kSecond;  // from the head's first byte
  base::Duration idleTimeout = 120 * base::kSecond;       // between HTTP/1.1 requests
  base::Duration tcpKeepAlive = 15 * base::kSecond;       // 0 leaves keep-alive off
  base::Duration tlsHandshakeTimeout = 10 * base::kSecond;
  base::Duration writeStallTimeout = kWriteStallTimeout;  // 0 leaves stalled writes alone
  bool enableHTTP2 = true;  // off: "h2" connections are served HTTP/1.1 anyway (ALPN should not offer it)
  H2Settings http2;
};

// Whether the HTTP/2 library takes the SETTINGS that every HTTP/2 connection of a server with these options
// opens with; its refusal otherwise, with the values. A connection whose settings are refused is closed at
// once (event "http2_configure_error"), so check before offering "h2".
base::Status CheckHTTP2Settings(const ServerOptions& options);

// Error events of the server ("http_handler_error", "http2_configure_error", "tls_handshake_error",
// "accept_error") with a cause.
using ServerLogFn = std::function<void(std::string_view event, const base::Error& err)>;

class Server {
 public:
  Server(ServerOptions options, HandlerPtr handler, ServerLogFn log = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts plain-TCP HTTP/1.1 connections until Shutdown/Close (then ErrServerClosed) or an accept error.
  // The acceptor must stay alive until this returns; run it on the acceptor's executor.
  asio::awaitable<base::Status> Serve(asio::ip::tcp::acceptor& acceptor);
  // Same, with a TLS handshake on each connection first; ALPN picks the protocol.
  asio::awaitable<base::Status> ServeTLS(asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<tls::ServerContext> tlsContext);
  // Serves one stream whose handshake is done (HTTP/2 when tls->alpn is "h2"). remoteAddr, when non-empty,
  // replaces stream->RemoteAddr() as the client's address. Returns at once; the connection runs on the
  // stream's executor. After Shutdown the stream is closed.
  void ServeConn(StreamPtr stream, std::optional<TLSInfo> tls, std::string remoteAddr = {});

  // Stops accepting, closes idle connections, sends GOAWAY on HTTP/2 and waits until every active request
  // finished, or the deadline (then ErrDeadlineExceeded; the remaining connections stay open: call Close).
  // Hijacked connections are not waited for.
  asio::awaitable<base::Status> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listeners and every connection at once (hijacked ones excepted).
  void Close();

  // Connections served right now, hijacked ones excepted.
  std::size_t ActiveConnections() const;
  // Of those, the connections parked right now: an HTTP/1.1 one waiting for its next request, an HTTP/2 one
  // quiet with no stream open; they hold no serving coroutine until the next byte comes (diagnostics and
  // tests).
  std::size_t ParkedConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavren::net::http
