// HTTP over mesh service streams: the request and response go through our client transport's HTTP/1.1
// code on the stream; the body wrapper bounds what an early close still reads.
#include "ingress/mesh/http.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/netip.h"
#include "base/strings.h"
#include "ingress/mesh/caller_stream.h"
#include "ingress/mesh/transport.h"
#include "metrics/metrics.h"
#include "net/http/client_addr.h"

namespace kavren::ingress {

namespace http = net::http;

namespace {

constexpr std::size_t kDrainChunk = 16 * 1024;

// Reads what is left of an early-closed body, within both bounds; resets the stream when the end was not
// reached. Runs detached on the body's executor.
asio::awaitable<void> drainRest(http::BodyPtr body, std::shared_ptr<streamConn> stream) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kDrainTime);
  timer.async_wait([stream](const boost::system::error_code& ec) {
    if (!ec) stream->Abort();  // a pending read ends with the reset
  });
  std::vector<char> buf(kDrainChunk);
  std::size_t total = 0;
  bool ended = false;
  while (total < kDrainLimit) {
    auto n = co_await body->Read(std::span<char>(buf.data(), std::min(buf.size(), kDrainLimit - total)));
    if (!n) break;
    if (*n == 0) {
      ended = true;
      break;
    }
    total += *n;
  }
  if (!ended && total >= kDrainLimit) {
    // A body whose end lies exactly at the limit still ends in order.
    char probe = 0;
    auto n = co_await body->Read(std::span<char>(&probe, 1));
    ended = n && *n == 0;
  }
  if (!ended) stream->Abort();
  timer.cancel();
  body->Close();
}

// The host part of "host:port", "[v6]:port", a bare host or a bare "[v6]".
std::string addressHost(std::string_view address) {
  std::string h = http::RemoteHostPart(address);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

asio::awaitable<base::Result<http::ClientResponse>> viaTCP(base::Result<std::shared_ptr<http::Transport>> t,
                                                          http::ClientRequest& req) {
  if (!t) co_return base::Fail(t.error().Wrap("http transport unavailable: "));
  co_return co_await (*t)->RoundTrip(req);
}

// Whether req goes to the mesh (its host in the mesh ranges); then it must name the service in its Context.
base::Result<bool> meshTarget(const http::ClientRequest& req, std::string& host, std::string& serviceID) {
  host = addressHost(req.address);
  if (!MeshTransport::isMeshIP(host)) return false;
  serviceID = req.ctx->Value(std::string(kServiceIDKey));
  if (serviceID.empty()) return base::Fail(std::string(kErrMeshServiceIDRequired));
  return true;
}

}  // namespace

base::Result<std::shared_ptr<http::Transport>> MeshTransport::tcpTransport() {
  std::lock_guard l(mu_);
  if (!tcp_) {
    auto t = http::Transport::New({});
    if (!t) return base::Fail(t.error());
    tcp_ = std::move(*t);
  }
  return tcp_;
}

// ---------------------------------------------------------------------------------------------------------
// drainingStreamCloser

drainingStreamCloser::drainingStreamCloser(http::BodyPtr body, std::shared_ptr<streamConn> stream,
                                           asio::any_io_executor ex)
    : body_(std::move(body)), stream_(std::move(stream)), ex_(std::move(ex)) {}

drainingStreamCloser::~drainingStreamCloser() { Close(); }

asio::awaitable<base::Result<std::size_t>> drainingStreamCloser::Read(std::span<char> buf) {
  if (!body_) co_return base::Fail(std::string("http: read on closed response body"));
  auto n = co_await body_->Read(buf);
  if (n && *n == 0 && !buf.empty()) ended_ = true;
  co_return n;
}

void drainingStreamCloser::Close() {
  if (!body_) return;
  if (ended_) {
    body_->Close();
    body_.reset();
    return;
  }
  // The drain outlives the caller and its request: the body must not read from that request any more.
  body_->ReleaseRequest();
  asio::co_spawn(ex_, drainRest(std::move(body_), stream_), asio::detached);
}

void drainingStreamCloser::ReleaseRequest() {
  if (body_) body_->ReleaseRequest();
}

// ---------------------------------------------------------------------------------------------------------
// MeshTransport: HTTP/1.1

asio::awaitable<base::Result<http::ClientResponse>> MeshTransport::RoundTrip(http::ClientRequest& req) {
  if (!req.ctx) req.ctx = base::Context::Background();
  co_return co_await roundTripHTTP1(req, req.ctx, base::Duration::zero());
}

asio::awaitable<base::Result<http::ClientResponse>> MeshTransport::roundTripHTTP1(http::ClientRequest& req,
                                                                                  base::ContextPtr openCtx,
                                                                                  base::Duration headTimeout) {
  if (!req.ctx) req.ctx = base::Context::Background();
  std::string host, serviceID;
  auto mesh = meshTarget(req, host, serviceID);
  if (!mesh) co_return base::Fail(mesh.error());
  if (!*mesh) {
    auto t = tcpTransport();
    co_return co_await viaTCP(std::move(t), req);
  }
  std::string peerID = req.ctx->Value(std::string(kTargetPeerIDKey));
  auto opened = co_await openServiceStream(openCtx, host, peerID);
  if (!opened) co_return base::Fail(opened.error());
  co_return co_await doRoundTripOnStream(req, std::move(*opened), std::move(host), std::move(serviceID),
                                         std::move(openCtx), headTimeout);
}

asio::awaitable<base::Result<http::ClientResponse>> MeshTransport::doRoundTripOnStream(http::ClientRequest& req,
                                                                                       OpenedStream opened,
                                                                                       std::string host,
                                                                                       std::string serviceID,
                                                                                       base::ContextPtr openCtx,
                                                                                       base::Duration headTimeout) {
  auto ex = co_await asio::this_coro::executor;
  auto bridged = co_await bridgeOpenedStream(openCtx, std::move(opened), host, serviceID);
  if (!bridged) co_return base::Fail(bridged.error());
  // Counted as the round trip begins (HTTP/2 counts its round trips once they succeed).
  if (metrics_ && metrics_->MeshIngressStreamsTotal) metrics_->MeshIngressStreamsTotal->Inc();
  std::shared_ptr<streamConn> sc = std::move(*bridged);
  net::StreamPtr conn = callerStream(sc, ex);
  // A backend that takes the stream and never answers is cut at the head time-out (the stream reset), as a
  // local one is, instead of holding the request until the client gives up.
  auto resp = co_await http::RoundTripOnStream(std::move(conn), req, headTimeout);
  if (!resp) {
    if (metrics_ && metrics_->MeshIngressProxyErrorsTotal) metrics_->MeshIngressProxyErrorsTotal->Inc();
    logError(lines_.readResponseError.For(host), "mesh_read_response_error",
             {{"host", host}, {"error", resp.error().What()}});
    co_return base::Fail(base::Wrapf(resp.error(), "read response from {}: ", host));
  }
  resp->body = std::make_unique<drainingStreamCloser>(std::move(resp->body), std::move(sc), ex);
  co_return resp;
}

asio::awaitable<base::Result<http::ClientResponse>> MeshTransport::RoundTripHTTP2(http::ClientRequest& req,
                                                                                  base::Duration headTimeout) {
  auto ex = co_await asio::this_coro::executor;
  if (!req.ctx) req.ctx = base::Context::Background();
  std::string host, serviceID;
  auto mesh = meshTarget(req, host, serviceID);
  if (!mesh) co_return base::Fail(mesh.error());
  if (!*mesh) {
    auto t = tcpTransport();
    co_return co_await viaTCP(std::move(t), req);
  }
  // One open, no redial: the pooled connection's failure is the caller's answer.
  bool openFailed = false;
  const std::string peerID = req.ctx->Value(std::string(kTargetPeerIDKey));
  auto opened = co_await openOn(req.ctx, host, peerID, false, openFailed);
  if (!opened) co_return base::Fail(opened.error());
  auto bridged = co_await bridgeOpenedStream(req.ctx, std::move(*opened), host, serviceID);
  if (!bridged) co_return base::Fail(bridged.error());
  std::shared_ptr<streamConn> sc = std::move(*bridged);
  net::StreamPtr conn = callerStream(sc, ex);
  auto resp = co_await http::RoundTripH2COnStream(std::move(conn), req, headTimeout);
  if (!resp) {
    if (metrics_ && metrics_->MeshIngressProxyErrorsTotal) metrics_->MeshIngressProxyErrorsTotal->Inc();
    co_return base::Fail(base::Wrapf(resp.error(), "http2 roundtrip to {}: ", host));
  }
  if (metrics_ && metrics_->MeshIngressStreamsTotal) metrics_->MeshIngressStreamsTotal->Inc();
  resp->body = std::make_unique<drainingStreamCloser>(std::move(resp->body), std::move(sc), ex);
  co_return resp;
}

// ---------------------------------------------------------------------------------------------------------
// meshTransportWithTimeout

asio::awaitable<base::Result<http::ClientResponse>> meshTransportWithTimeout::RoundTrip(http::ClientRequest& req) {
  if (!transport) co_return base::Fail(std::string("mesh transport unavailable"));
  if (!req.ctx) req.ctx = base::Context::Background();
  // The response-header time-out bounds the wait for the head; the body (a long download, SSE) is bounded
  // only by the request's own Context.
  if (UseHTTP2) co_return co_await transport->RoundTripHTTP2(req, ResponseHeaderTimeout);
  // Over HTTP/1.1 it bounds obtaining the stream as well; that bound is released once the head is in.
  base::ContextPtr openCtx;
  if (ResponseHeaderTimeout > base::Duration::zero()) {
    openCtx = base::Context::WithTimeout(req.ctx, ResponseHeaderTimeout);
  } else {
    openCtx = base::Context::WithCancel(req.ctx);
  }
  auto r = co_await transport->roundTripHTTP1(req, openCtx, ResponseHeaderTimeout);
  openCtx->Cancel();
  co_return r;
}

// ---------------------------------------------------------------------------------------------------------
// meshServiceRoundTripper

asio::awaitable<base::Result<http::ClientResponse>> meshServiceRoundTripper::RoundTrip(http::ClientRequest& req) {
  co_return co_await transport_->RoundTrip(req);
}

void meshServiceRoundTripper::CloseIdleConnections() { transport_->CloseIdleConnections(); }

base::Result<std::shared_ptr<meshServiceRoundTripper>> newMeshServiceRoundTripper(
    std::shared_ptr<MeshTransport> transport, base::Duration dialTimeout, base::Duration responseHeaderTimeout,
    base::Duration idleConnTimeout, bool insecureSkipVerify) {
  // Keep-alive probes every 30 s and the idle caps (100, 10 per host) are the transport's defaults.
  http::TransportOptions o;
  o.dialTimeout = dialTimeout;
  o.responseHeaderTimeout = responseHeaderTimeout;
  o.idleConnTimeout = idleConnTimeout;
  o.tls.insecureSkipVerify = insecureSkipVerify;
  // An https service may speak HTTP/2; the session then carries the requests one after another.
  o.attemptHTTP2 = true;
  const base::Duration keepAlive = o.tcpKeepAlive;
  o.dial = [transport, keepAlive](base::ContextPtr ctx, std::string host,
                                  std::string port) -> asio::awaitable<base::Result<net::StreamPtr>> {
    if (!transport || !MeshTransport::isMeshIP(host)) co_return co_await http::DialTCP(ctx, host, port, keepAlive);
    std::string serviceID(base::TrimSpace(ctx->Value(std::string(kServiceIDKey))));
    if (serviceID.empty()) co_return base::Fail(std::string(kErrMeshServiceIDRequired));
    // The transport's dial context already carries the dial time-out.
    auto ex = co_await asio::this_coro::executor;
    std::string peerID = ctx->Value(std::string(kTargetPeerIDKey));
    auto c = co_await transport->DialServiceStream(ctx, host, std::move(serviceID), std::move(peerID));
    if (!c) co_return base::Fail(c.error());
    std::shared_ptr<streamConn> sc = std::move(*c);
    co_return callerStream(std::move(sc), ex);
  };
  auto t = http::Transport::New(std::move(o));
  if (!t) return base::Fail(t.error());
  return std::make_shared<meshServiceRoundTripper>(std::move(*t));
}

}  // namespace kavren::ingress
