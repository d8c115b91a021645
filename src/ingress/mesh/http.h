// HTTP round trips to backends on mesh peers, over service streams that open with the bridge handshake.
//
// - meshTransportWithTimeout: the per-request round tripper of plain HTTP mesh backends: HTTP/1.1 on a
//   stream of its own (MeshTransport::RoundTrip) or, with UseHTTP2, cleartext HTTP/2 with prior knowledge on
//   a stream of its own (MeshTransport::RoundTripHTTP2).
// - meshServiceRoundTripper: our pooled client transport whose dial is DialServiceStream, for https backends
//   (TLS end to end over the stream; idle streams are reused for later requests).
//
// The request's Context carries "service_id" (required for a mesh host) and optionally "target_peer_id".
// A host outside the mesh ranges goes to an ordinary TCP client transport.
//
// Response bodies are drainingStreamCloser: closing one early reads at most kDrainLimit bytes within
// kDrainTime (so an orderly end is kept for a short rest), then resets the stream, so an endless response
// whose client has gone never holds the stream.
//
// Threading: RoundTrip may be called from any executor; the response body belongs to the calling task.
// Errors are values whose texts the Edge matches by substring.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "net/http/client.h"
#include "net/http/transport.h"

namespace kavren::ingress {

namespace asio = boost::asio;

class MeshTransport;
class streamConn;

// The type of the request-context keys the Edge sets for mesh backends.
using contextKey = std::string_view;
inline constexpr contextKey kServiceIDKey = "service_id";
inline constexpr contextKey kTargetPeerIDKey = "target_peer_id";

inline constexpr std::string_view kErrMeshServiceIDRequired = "mesh ingress requires service_id in context";

// Bounds of the rest of a body read when it is closed early; past either the stream is reset.
inline constexpr std::size_t kDrainLimit = 64 * 1024;
inline constexpr std::chrono::seconds kDrainTime{1};

// The body of a mesh round trip: reads go to the wrapped body. Close (also on destruction) hands an unread
// rest to a task on ex that reads at most kDrainLimit bytes within kDrainTime, then resets the stream when
// the end was not reached; the caller never waits for it.
class drainingStreamCloser final : public net::http::Body {
 public:
  drainingStreamCloser(net::http::BodyPtr body, std::shared_ptr<streamConn> stream, asio::any_io_executor ex);
  ~drainingStreamCloser() override;
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override;
  void ReleaseRequest() override;

 private:
  net::http::BodyPtr body_;
  std::shared_ptr<streamConn> stream_;
  asio::any_io_executor ex_;
  bool ended_ = false;
};

class meshTransportWithTimeout final : public net::http::RoundTripper {
 public:
  std::shared_ptr<MeshTransport> transport;
  base::Duration DialTimeout{0};            // carried for the Edge's cache key
  // Bounds the wait for the response head (from the end of the request write) and, over HTTP/1.1, obtaining
  // the stream.
  base::Duration ResponseHeaderTimeout{0};
  base::Duration IdleConnTimeout{0};        // carried for the Edge's cache key
  bool UseHTTP2 = false;

  asio::awaitable<base::Result<net::http::ClientResponse>> RoundTrip(net::http::ClientRequest& req) override;
};

class meshServiceRoundTripper final : public net::http::RoundTripper {
 public:
  explicit meshServiceRoundTripper(std::shared_ptr<net::http::Transport> t) : transport_(std::move(t)) {}
  asio::awaitable<base::Result<net::http::ClientResponse>> RoundTrip(net::http::ClientRequest& req) override;
  void CloseIdleConnections() override;
  const std::shared_ptr<net::http::Transport>& Inner() const { return transport_; }

 private:
  std::shared_ptr<net::http::Transport> transport_;
};

// transport may be null (then every host is dialled over TCP). insecureSkipVerify: backend certificates are
// not checked (the mesh's mutual TLS already authenticates the peer).
base::Result<std::shared_ptr<meshServiceRoundTripper>> newMeshServiceRoundTripper(
    std::shared_ptr<MeshTransport> transport, base::Duration dialTimeout, base::Duration responseHeaderTimeout,
    base::Duration idleConnTimeout, bool insecureSkipVerify);

}  // namespace kavren::ingress
