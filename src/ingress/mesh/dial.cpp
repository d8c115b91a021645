// Direct dialing of a mesh peer: dialable endpoints in round-robin order, back-off of failed endpoints, the
// mesh TLS and QUIC settings, and the hybrid key confirmation before a connection is used.
#include <boost/asio/this_coro.hpp>

#include "agent/endpoint_class.h"
#include "ingress/mesh/hop.h"
#include "ingress/mesh/transport.h"
#include "net/tls/certificate.h"
#include "transport/hybrid/handshake.h"

namespace kavren::ingress {

using detail::RunOn;

// The key pair is parsed only to report a bad one before any dialling; the result is dropped and
// the configuration carries the PEM texts themselves. A node without a certificate or key fails
// here.
base::Result<quic::TLSConfig> MeshTransport::createMeshTLSConfig(std::string_view serverName) const {
  if (enrollment_.MeshCert.empty() || enrollment_.MeshKey.empty()) {
    return base::Fail(std::string("node not enrolled for mesh connectivity"));
  }
  if (auto kp = net::tls::ParseX509KeyPair(enrollment_.MeshCert, enrollment_.MeshKey); !kp) {
    return base::Fail(kp.error().Wrap("load mesh keypair: "));
  }
  quic::TLSConfig tls;
  tls.certPEM = enrollment_.MeshCert;
  tls.keyPEM = enrollment_.MeshKey;
  tls.caPEM = enrollment_.MeshCACert;  // blocks that do not parse are skipped; empty trusts nobody
  tls.serverName = std::string(serverName);
  return tls;
}

quic::Config MeshTransport::meshQuicConfig() {
  quic::Config cfg;
  cfg.handshakeTimeout = std::chrono::seconds(10);
  cfg.idleTimeout = std::chrono::seconds(30);
  cfg.datagrams = true;
  cfg.keepAlive = meshStreamKeepAlive;
  return cfg;
}

// Returns the count before raising it, so a host not seen before starts at 0 and its next call
// gets 1. dialDirectPeer reduces the number to the size of its list.
int MeshTransport::endpointIndex(const std::string& host) {
  std::lock_guard l(mu_);
  return endpointIdx_[host]++;
}

// True only while the back-off runs; at skipUntil itself the endpoint may be dialled again. The
// entry stays after that, so a further failure continues the old count instead of starting over.
bool MeshTransport::endpointFailedRecently(const std::string& endpoint) {
  std::lock_guard l(mu_);
  auto it = endpointHealth_.find(endpoint);
  return it != endpointHealth_.end() && now() < it->second.skipUntil;
}

void MeshTransport::recordEndpointFailure(const std::string& endpoint) {
  std::lock_guard l(mu_);
  auto& h = endpointHealth_[endpoint];
  auto t = now();
  h.failures++;
  h.lastFail = t;
  // The wait doubles with each failure in a row: the first gives shift 0 and the initial back-off,
  // the third gives shift 2 and four times that, until a cap applies. Capping the shift as well
  // keeps 1 << shift in range however long the endpoint goes on failing.
  int shift = std::min(h.failures - 1, kBackoffShiftCap);
  auto backoff = std::min<Clock::duration>(meshDirectEndpointFailureInitialBackoff * (1 << shift), kBackoffCap);
  h.skipUntil = t + backoff;
}

// Erasing the entry drops the failure count too, so the next failure waits only the initial
// back-off again.
void MeshTransport::recordEndpointSuccess(const std::string& endpoint) {
  std::lock_guard l(mu_);
  endpointHealth_.erase(endpoint);
}

void MeshTransport::logEndpointSkippedOnce(const std::string& host, const std::string& endpoint,
                                           agent::EndpointClass c) {
  if (!logger_) return;
  // One gate for the whole process: transports without their own skipLog share it, and a host and
  // endpoint pair logged through one is known to the others.
  static agent::EndpointSkipLogger processGate;
  auto* gate = opts_.skipLog ? opts_.skipLog : &processGate;
  if (!agent::ShouldLog(gate, host + "|" + endpoint)) return;
  logInfo("mesh_endpoint_skipped_unreachable",
          {{"host", host},
           {"endpoint", endpoint},
           {"class", std::string(agent::String(c))},
           {"reason", "private_off_link"},
           {"fallback", "relay"},
           {"note", "private endpoint not on any local link; direct dial statically unreachable from this node"}});
}

asio::awaitable<base::Result<MeshConnPtr>> MeshTransport::quicDial(base::ContextPtr ctx, std::string addr,
                                                                   quic::TLSConfig tls, quic::Config cfg) {
  auto ex = co_await asio::this_coro::executor;
  // Only a starting value; one of the two branches below replaces it.
  base::Result<quic::ConnectionPtr> c = base::Fail(std::string("no dial"));
  if (opts_.dial) {
    c = co_await opts_.dial(ex, ctx, addr, tls, cfg);
  } else {
    c = co_await quic::Dial(ex, ctx, addr, tls, cfg);
  }
  if (!c) co_return base::Fail(c.error());
  auto conn = std::move(*c);
  auto connEx = conn->Executor();
  // Adoption reads the connection's addresses and starts its watcher, so it runs on the executor
  // that owns the connection, whichever one this task is on.
  auto adopt = [conn]() -> asio::awaitable<MeshConnPtr> { co_return AdoptConnection(conn); };
  auto mc = co_await RunOn<MeshConnPtr>(connEx, adopt);
  {
    std::lock_guard l(mu_);
    // made_ holds weak references and so keeps no connection alive. Dropping the expired ones at
    // each dial stops the list from growing with every connection ever made.
    std::erase_if(made_, [](const auto& w) { return w.expired(); });
    made_.push_back(mc);
  }
  co_return mc;
}

// Dial and key confirmation have separate time limits, both under the caller's context. A
// connection is handed out only once the confirmation has succeeded; a failure of either step
// counts as a failure of the endpoint in dialDirectPeer.
asio::awaitable<base::Result<MeshConnPtr>> MeshTransport::dialDirectPeerEndpoint(base::ContextPtr ctx,
                                                                                 std::string endpoint,
                                                                                 quic::TLSConfig tls,
                                                                                 quic::Config cfg) {
  auto dialCtx = base::Context::WithTimeout(ctx, meshDirectEndpointDialTimeout);
  auto c = co_await quicDial(dialCtx, endpoint, std::move(tls), std::move(cfg));
  dialCtx->Cancel();
  if (!c) co_return base::Fail(c.error());
  auto mc = std::move(*c);
  auto qc = mc->conn;
  // The handshake's own limit is derived from the caller's context, not from the dial's.
  auto hsCtx = base::Context::WithTimeout(ctx, meshDirectHybridHandshakeTimeout);
  auto confirm = [qc, hsCtx]() -> asio::awaitable<base::Status> {
    auto wrapped = transport::hybrid::WrapConnection(qc);
    co_return co_await transport::hybrid::ConfirmDialedConnection(hsCtx, *wrapped);
  };
  auto st = co_await RunOn<base::Status>(mc->ex, confirm);
  hsCtx->Cancel();
  if (!st) co_return base::Fail(st.error());
  co_return mc;
}

// The result carries either a direct connection or a relayed stream. An error from the direct
// attempt ends the call without trying the relay; only a null connection, meaning that no endpoint
// could be used, leads there.
asio::awaitable<base::Result<MeshTransport::DialResult>> MeshTransport::dialPeerWithRelay(
    base::ContextPtr ctx, std::string host, std::string targetPeerID) {
  auto direct = co_await dialDirectPeer(ctx, host);
  if (!direct) co_return base::Fail(direct.error());
  if (*direct) {
    DialResult r;
    r.conn = std::move(*direct);
    co_return r;
  }
  auto s = co_await dialPeerViaRelay(ctx, host, targetPeerID);
  if (!s) co_return base::Fail(s.error());
  DialResult r;
  r.stream = std::move(*s);
  co_return r;
}

// Has three outcomes: a confirmed connection, an error when the TLS settings cannot be built, or
// null when the peer has no known endpoint, or each one was skipped or failed. Failures of single
// endpoints are logged and not returned.
asio::awaitable<base::Result<MeshConnPtr>> MeshTransport::dialDirectPeer(base::ContextPtr ctx, std::string host) {
  std::vector<std::string> endpoints;
  if (registry_) endpoints = registry_->EndpointsForIP(host);
  std::vector<std::string> dialable;
  if (!endpoints.empty()) {
    auto local = opts_.localSubnets ? opts_.localSubnets() : agent::DefaultLocalSubnets();
    for (const auto& ep : endpoints) {
      auto cls = agent::ClassifyEndpointAddress(ep, local);
      if (agent::Skippable(cls)) {
        logEndpointSkippedOnce(host, ep, cls);
        continue;
      }
      dialable.push_back(ep);
    }
  }
  // The settings are built only when there is something to dial, so a node without a mesh
  // certificate still gets null, not an error, for a peer that has no dialable endpoint.
  if (!dialable.empty()) {
    auto tls = createMeshTLSConfig(host);
    if (!tls) co_return base::Fail(tls.error());
    auto cfg = meshQuicConfig();
    int n = static_cast<int>(dialable.size());
    int start = endpointIndex(host);
    for (int j = 0; j < n; ++j) {
      // Goes once round the list from the host's turn: with n = 3 and start = 4 the order is 1, 2,
      // 0. The added n keeps the index valid for a negative start, since % keeps the sign: -1
      // gives 2.
      int idx = ((start + j) % n + n) % n;
      const std::string endpoint = dialable[static_cast<std::size_t>(idx)];
      // Holds even when no other endpoint is left: if all are backing off, nothing is dialled and
      // the result is null.
      if (endpointFailedRecently(endpoint)) continue;
      auto c = co_await dialDirectPeerEndpoint(ctx, endpoint, *tls, cfg);
      if (c) {
        recordEndpointSuccess(endpoint);
        co_return std::move(*c);
      }
      // The caller giving up says nothing about the endpoint: no back-off for it.
      if (!callerGaveUp(ctx)) recordEndpointFailure(endpoint);
      logError("mesh_dial_endpoint_error", {{"host", host}, {"endpoint", endpoint}, {"error", c.error().What()}});
    }
  }
  co_return MeshConnPtr{};
}

}  // namespace kavren::ingress
