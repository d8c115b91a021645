// Service streams: a stream on the host's pooled connection (or a fresh dial, or a relay), the bridge
// handshake that names the service, and the adapter handed to callers.
#include <boost/asio/this_coro.hpp>

#include "base/strings.h"
#include "ingress/mesh/hop.h"
#include "ingress/mesh/transport.h"
#include "metrics/metrics.h"

namespace kavren::ingress {

using detail::RunOn;

namespace {

using Clock = std::chrono::steady_clock;

// A connection found at the peer's stream limit by an open that was not to wait there.
const base::Error errNoStreamRoom = base::Error::Sentinel("mesh connection at its stream limit");

// Rounds of looking for room before a stream open waits at a full connection anyway (each round finds room,
// dials a further connection, or lost the last slot to a caller that came first).
constexpr int kOpenRounds = kMaxConnsPerHost + 2;

// wait: at the peer's stream limit, wait for a slot (until ctx ends); else fail with errNoStreamRoom. The
// test and the open run on the connection's executor in one step, so no other open comes between them.
asio::awaitable<base::Result<quic::StreamPtr>> openOnConn(const MeshConnPtr& c, base::ContextPtr ctx, bool wait) {
  auto qc = c->conn;
  auto open = [qc, ctx, wait]() -> asio::awaitable<base::Result<quic::StreamPtr>> {
    if (!wait && !qc->HasEnded() && qc->StreamsLeft() == 0) co_return base::Fail(errNoStreamRoom);
    co_return co_await qc->OpenStream(ctx);
  };
  co_return co_await RunOn<base::Result<quic::StreamPtr>>(c->ex, open);
}

}  // namespace

asio::awaitable<base::Result<MeshTransport::OpenedStream>> MeshTransport::openOn(base::ContextPtr ctx,
                                                                                const std::string& host,
                                                                                const std::string& peerID,
                                                                                bool second, bool& openFailed) {
  for (int round = 0;; ++round) {
    connUse use = second && round == 0 ? connUse() : lookupPooled(host);
    // At a full connection: wait there for a slot (the host has all the connections it may have, a further
    // one could not be dialled, or the rounds are spent) rather than fall back to a relay.
    bool wait = round + 1 >= kOpenRounds;
    if (!use) {
      if (Closed()) co_return base::Fail(std::string("mesh transport closed"));
      {
        // Callers arriving together wait for the first one's dial and take its connection from the pool.
        auto lock = directDialLock(host);
        if (auto st = co_await lock->Lock(ctx); !st) co_return base::Fail(st.error());
        asyncLockHeld held{lock};
        use = lookupPooled(host);
        if (!use) {
          auto [busy, conns] = leastBusyPooled(host);
          if (busy && (wait || conns >= maxConnsPerHost_)) {
            use = std::move(busy);
            wait = true;
          } else {
            auto direct = co_await dialDirectPeer(ctx, host);
            if (direct && *direct) {
              auto pooled = cacheDirectConn(host, std::move(*direct));
              if (!pooled) co_return base::Fail(pooled.error());
              use = std::move(*pooled);
              // Dialled for this caller: its first stream may wait the moment until the peer gives back the
              // credit of the key-confirmation stream.
              wait = true;
            } else if (busy && !callerGaveUp(ctx)) {
              use = std::move(busy);
              wait = true;
            } else if (!direct) {
              co_return base::Fail(direct.error());
            }
          }
        }
      }
      if (!use) {
        auto s = co_await dialPeerViaRelay(ctx, host, peerID);
        if (!s) co_return base::Fail(s.error());
        OpenedStream out;
        out.stream = std::move(*s);
        co_return out;
      }
    }
    const MeshConnPtr& conn = use.get();
    auto s = co_await openOnConn(conn, ctx, wait);
    if (!s) {
      // Another caller took the last slot since the look-up: look again.
      if (s.error().Is(errNoStreamRoom)) continue;
      // A caller that gave up (say while waiting at the peer's stream limit) says nothing about the
      // connection: it stays pooled, and a redial under the ended context could only fail.
      if (callerGaveUp(ctx)) co_return base::Fail(base::Wrapf(callerError(ctx), "open stream to {}: ", host));
      openFailed = true;
      removeCachedConn(host, conn);
      conn->Orphan("stream open failed");
      co_return base::Fail(s.error());
    }
    OpenedStream out;
    out.stream = std::make_unique<MeshStream>(conn, std::move(*s));
    out.conn = conn;
    co_return out;
  }
}

asio::awaitable<base::Result<MeshTransport::OpenedStream>> MeshTransport::openServiceStream(base::ContextPtr ctx,
                                                                                           std::string host,
                                                                                           std::string targetPeerID) {
  bool openFailed = false;
  auto first = co_await openOn(ctx, host, targetPeerID, false, openFailed);
  if (first || !openFailed) co_return first;
  // A dial or relay failure is final; only a failed open on a connection earns one redial.
  bool again = false;
  co_return co_await openOn(ctx, host, targetPeerID, true, again);
}

asio::awaitable<base::Status> MeshTransport::writeBridgeHandshake(base::ContextPtr ctx, MeshStream& s,
                                                                  std::string host, std::string serviceID) {
  auto bytes = bridgeHandshakeBytes(serviceID);
  auto st = s.stream;
  // A silent peer must not hold the caller: the ack comes within kPeerAnswerTimeout or the caller's deadline.
  auto deadline = Clock::now() + kPeerAnswerTimeout;
  if (auto cd = ctx->Deadline(); cd && *cd < deadline) deadline = *cd;
  struct outcome {
    std::optional<base::Error> writeErr, readErr;
    unsigned char ack = 0;
  };
  auto exchange = [st, bytes, deadline]() -> asio::awaitable<outcome> {
    outcome o;
    st->SetDeadline(deadline);
    if (auto w = co_await st->WriteAll(bytes); !w) {
      o.writeErr = w.error();
    } else {
      char b = 0;
      if (auto r = co_await net::ReadFull(*st, std::span<char>(&b, 1)); !r) {
        o.readErr = r.error();
      } else {
        o.ack = static_cast<unsigned char>(b);
      }
    }
    st->SetDeadline(Clock::time_point::max());
    if (o.writeErr || o.readErr || o.ack != 0x00) (void)co_await st->CloseWrite();
    co_return o;
  };
  auto o = co_await RunOn<outcome>(s.conn->ex, exchange);
  if (o.writeErr) {
    if (metrics_ && metrics_->MeshIngressHandshakeFailuresTotal) metrics_->MeshIngressHandshakeFailuresTotal->Inc();
    logError(lines_.handshakeWriteError.For(host), "mesh_handshake_write_error",
             {{"host", host}, {"error", o.writeErr->What()}});
    co_return base::Fail(base::Wrapf(*o.writeErr, "handshake write to {}: ", host));
  }
  if (o.readErr) {
    logError(lines_.handshakeAckReadError.For(host), "mesh_handshake_ack_read_error",
             {{"host", host}, {"error", o.readErr->What()}});
    co_return base::Fail(base::Wrapf(*o.readErr, "handshake ack read from {}: ", host));
  }
  switch (o.ack) {
    case 0x00:
      co_return base::Ok();
    case 0x01:
      co_return base::Fail(base::Errorf("mesh target {} unauthorized (Resource ID unavailable)", host));
    case 0x02:
      co_return base::Fail(base::Errorf("mesh transport {} version mismatch", host));
    default:
      co_return base::Fail(base::Errorf("mesh transport {} unexpected ack: 0x{:02x}", host, o.ack));
  }
}

asio::awaitable<base::Result<std::unique_ptr<streamConn>>> MeshTransport::DialServiceStream(
    base::ContextPtr ctx, std::string host, std::string serviceID, std::string targetPeerID) {
  host = std::string(base::TrimSpace(host));
  serviceID = std::string(base::TrimSpace(serviceID));
  if (host.empty() || !isMeshIP(host)) co_return base::Fail(std::string("mesh service stream requires a mesh IP host"));
  if (serviceID.empty()) co_return base::Fail(std::string("mesh service stream requires service_id"));
  auto opened = co_await openServiceStream(ctx, host, targetPeerID);
  if (!opened) co_return base::Fail(opened.error());
  co_return co_await bridgeOpenedStream(std::move(ctx), std::move(*opened), std::move(host), std::move(serviceID));
}

asio::awaitable<base::Result<std::unique_ptr<streamConn>>> MeshTransport::bridgeOpenedStream(base::ContextPtr ctx,
                                                                                            OpenedStream opened,
                                                                                            std::string host,
                                                                                            std::string serviceID) {
  if (auto st = co_await writeBridgeHandshake(ctx, *opened.stream, host, serviceID); !st) {
    co_return base::Fail(st.error());
  }
  std::string local, remote;
  if (opened.conn) {
    local = opened.conn->localAddr;
    remote = opened.conn->remoteAddr;
  }
  co_return newStreamConn(std::move(opened.stream), std::move(local), std::move(remote));
}

}  // namespace kavren::ingress
