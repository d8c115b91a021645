// Relay fallback: a stream to the peer through a relay, on the host's cached relay connection when it still
// works, else through a fresh relay connection (one fresh dial per host at a time).
#include <boost/asio/this_coro.hpp>

#include "ingress/mesh/hop.h"
#include "ingress/mesh/transport.h"
#include "transport/quic/endpoint.h"

namespace kavren::ingress {

using detail::RunOn;

namespace {

using Clock = std::chrono::steady_clock;

// The bound of one exchange with a relay or a peer: kPeerAnswerTimeout, or the caller's deadline if sooner.
Clock::time_point answerDeadline(const base::ContextPtr& ctx) {
  auto d = Clock::now() + kPeerAnswerTimeout;
  // With no deadline on the caller the full kPeerAnswerTimeout applies; a caller with less time
  // left than that gets its own deadline.
  if (auto cd = ctx->Deadline(); cd && *cd < d) d = *cd;
  return d;
}

// The context for reusing a cached relay connection: the caller's own when it ends within the budget.
base::ContextPtr cachedRelayOpenContext(const base::ContextPtr& ctx) {
  // Returning the very same pointer matters: tryOpenCachedRelayStream compares it with ctx to know
  // whether it may cancel it.
  if (auto d = ctx->Deadline(); d && *d - Clock::now() <= meshCachedRelayStreamOpenTimeout) return ctx;
  // The shorter budget keeps a stalled cached connection from using up the caller's time, so that
  // some is left for a fresh dial.
  return base::Context::WithTimeout(ctx, meshCachedRelayStreamOpenTimeout);
}

}  // namespace

// Finds or creates the host's lock. mu_ guards just the map; callers wait on the returned lock
// after mu_ is released, so a slow dial to one host does not hold up the rest of the transport.
std::shared_ptr<asyncLock> MeshTransport::hostLock(
    std::unordered_map<std::string, std::shared_ptr<asyncLock>>& locks, const std::string& host,
    std::string_view what) {
  std::lock_guard l(mu_);
  // The text in what counts when the lock is first created; later calls for the host get the
  // existing lock.
  auto& lk = locks[host];
  if (!lk) lk = std::make_shared<asyncLock>(std::string(what));
  return lk;
}

std::shared_ptr<asyncLock> MeshTransport::relayDialLock(const std::string& host) {
  return hostLock(relayDialLocks_, host, "relay dial lock: ");
}

// Kept in a map apart from the relay locks, so a direct dial and a relay dial for the same host do
// not wait for each other.
std::shared_ptr<asyncLock> MeshTransport::directDialLock(const std::string& host) {
  return hostLock(directDialLocks_, host, "direct dial lock: ");
}

void MeshTransport::touchCachedRelayConn(const std::string& host, const MeshConnPtr& conn) {
  std::lock_guard l(mu_);
  auto it = relayConnCache_.find(host);
  // The connection is compared as well as the host: an exchange that ends after its connection was
  // replaced must not refresh the newer entry.
  if (it != relayConnCache_.end() && it->second.conn == conn) it->second.lastUsed = now();
}

// Drops the entry if it still holds conn; a null conn matches whatever is cached. The comparison
// protects a replacement that another caller stored in the meantime.
void MeshTransport::removeCachedRelayConn(const std::string& host, const MeshConnPtr& conn) {
  MeshConnPtr victim;
  {
    std::lock_guard l(mu_);
    auto it = relayConnCache_.find(host);
    if (it == relayConnCache_.end() || (conn && it->second.conn != conn)) return;
    // Moved out so that the entry can be erased under mu_ and the connection orphaned after the
    // lock is released.
    victim = std::move(it->second.conn);
    relayConnCache_.erase(it);
  }
  // A slow reuse says little about the streams already running on it: those keep their connection.
  if (victim) victim->Orphan("relay cache stale");
}

// Tries the cached connection first without the dial lock, then takes the lock, tries the cache
// again and only then dials. The peer ID is needed because the forward message names the peer by
// it; if the caller gave none, the registry is asked by IP.
asio::awaitable<base::Result<MeshStreamPtr>> MeshTransport::dialPeerViaRelay(base::ContextPtr ctx,
                                                                             std::string host,
                                                                             std::string peerID) {
  if (peerID.empty() && registry_) peerID = registry_->IDForIP(host);
  if (peerID.empty()) {
    co_return base::Fail(base::Errorf("relay fallback: cannot resolve agent ID for mesh IP {}", host));
  }
  auto first = co_await tryOpenCachedRelayStream(ctx, host, peerID);
  // cached means the attempt settled the matter, with a stream or with a final error. A result
  // without it and without an error means going on to a fresh dial.
  if (first.cached) {
    if (first.err) co_return base::Fail(*first.err);
    co_return std::move(first.stream);
  }
  if (first.err) co_return base::Fail(*first.err);

  auto lock = relayDialLock(host);
  if (auto st = co_await lock->Lock(ctx); !st) co_return base::Fail(st.error());
  // Released on each return below, so it covers the second cache look, the address fetch and the
  // dials.
  asyncLockHeld held{lock};

  // The caller that held the lock before may have just cached a working connection. Without this
  // second look, ten callers arriving together would dial ten relay connections one after another.
  auto again = co_await tryOpenCachedRelayStream(ctx, host, peerID);
  if (again.cached) {
    if (again.err) co_return base::Fail(*again.err);
    co_return std::move(again.stream);
  }
  if (again.err) co_return base::Fail(*again.err);
  auto list = co_await relayAddressesForFallback(ctx, host);
  if (!list) co_return base::Fail(list.error());
  co_return co_await dialPeerViaRelayAddrs(ctx, host, peerID, std::move(*list));
}

asio::awaitable<MeshTransport::CachedTry> MeshTransport::tryOpenCachedRelayStream(base::ContextPtr ctx,
                                                                                 std::string host,
                                                                                 std::string peerID) {
  MeshConnPtr conn;
  connUse use;
  {
    std::lock_guard l(mu_);
    auto it = relayConnCache_.find(host);
    if (it == relayConnCache_.end() || !it->second.conn) co_return CachedTry{};
    conn = it->second.conn;
    if (conn->Open()) {
      it->second.lastUsed = now();
      use = connUse(conn);  // taken under the lock, so the reaper sees it in use
    }
  }
  // Tested again outside the lock, which also covers a connection that was closed when found and
  // one that ended since. Dropping it and returning an empty result sends the caller to a fresh
  // dial.
  if (!conn->Open()) {
    removeCachedRelayConn(host, conn);
    co_return CachedTry{};
  }
  auto openCtx = cachedRelayOpenContext(ctx);
  auto r = co_await dialRelayAndForward(openCtx, conn, "", peerID);
  // Ends the derived timeout as soon as the exchange is over; the caller's own context must not be
  // cancelled here.
  if (openCtx != ctx) openCtx->Cancel();
  if (r) {
    // The exchange may have taken a while, so idle time is counted from its end rather than from
    // the look-up.
    touchCachedRelayConn(host, conn);
    CachedTry out;
    out.stream = std::move(r->stream);
    out.cached = true;
    co_return out;
  }
  // Gives up this attempt's own hold first, so that it does not count as use of the connection if
  // it is orphaned below.
  use = connUse();
  // A caller that gave up, or a relay that answered with a refusal, says nothing against the connection:
  // it stays cached. Only its own failure (a stream that would not open or carry the exchange) drops it.
  const bool gaveUp = callerGaveUp(ctx);
  if (gaveUp || isRelayForwardResponseFailure(r.error())) {
    CachedTry out;
    out.cached = true;
    // When both apply, the caller's own ending is reported rather than the exchange error it led
    // to.
    const base::Error& cause = gaveUp ? callerError(ctx) : r.error();
    out.err = base::Wrapf(cause, "relay fallback to {} via cached relay: ", host);
    co_return out;
  }
  removeCachedRelayConn(host, conn);
  logWarn(lines_.cachedRelayFailed.For(host), "cached_relay_stream_failed_retrying_fresh",
          {{"peer_ip", host}, {"error", r.error().What()}});
  co_return CachedTry{};
}

// Prefers a fresh fetch and falls back to the addresses known so far when the fetch fails, comes
// back empty or no fetcher is set. It fails when there are no known addresses either.
asio::awaitable<base::Result<std::vector<std::string>>> MeshTransport::relayAddressesForFallback(
    base::ContextPtr ctx, std::string host) {
  std::shared_ptr<relayAddressFetcher> fetcher;
  std::vector<std::string> cached;
  {
    std::lock_guard l(mu_);
    fetcher = relayClient_;
    // Both are copied under the lock because mu_ must not be held across the awaited fetch.
    cached = relayAddrs_;
  }
  if (!fetcher) {
    if (cached.empty()) co_return base::Fail(base::Errorf("no relay client configured for fallback to {}", host));
    co_return cached;
  }
  auto got = co_await fetcher->FetchRelays(ctx);
  if (!got) {
    if (cached.empty()) co_return base::Fail(got.error().Wrap("relay fallback: fetch relays: "));
    logWarn(lines_.relayLookupFailed.For(host), "relay_lookup_failed_using_cache",
            {{"peer_ip", host}, {"cached", std::to_string(cached.size())}, {"error", got.error().What()}});
    co_return cached;
  }
  auto list = normalizeRelayAddrs(*got);
  // Only a usable answer replaces the known addresses. If two are known and the fetch returns
  // none, those two are returned and stay stored for the next call.
  if (!list.empty()) {
    std::lock_guard l(mu_);
    relayAddrs_ = list;
      co_return list;
  }
  if (cached.empty()) co_return base::Fail(base::Errorf("no relays available for fallback to {}", host));
  logWarn(lines_.relayLookupEmpty.For(host), "relay_lookup_empty_using_cache",
          {{"peer_ip", host}, {"cached", std::to_string(cached.size())}});
  co_return cached;
}

// Tries the addresses one at a time in list order and stops at the first that gives a stream. Its
// connection is cached for the host, so later calls reuse it. The caller holds the host's relay
// dial lock.
asio::awaitable<base::Result<MeshStreamPtr>> MeshTransport::dialPeerViaRelayAddrs(base::ContextPtr ctx,
                                                                                  std::string host,
                                                                                  std::string peerID,
                                                                                  std::vector<std::string> addrs) {
  if (addrs.empty()) co_return base::Fail(base::Errorf("no relays available for fallback to {}", host));
  std::optional<base::Error> last;
  for (const auto& addr : addrs) {
    auto r = co_await dialRelayAndForward(ctx, nullptr, addr, peerID);
    if (!r) {
      logWarn(lines_.relayCandidateFailed.For(host + "|" + addr), "relay_fallback_candidate_failed",
              {{"peer_ip", host}, {"relay_addr", addr}, {"error", r.error().What()}});
      last = r.error();
      continue;
    }
    MeshConnPtr replaced;
    bool closed = false;
    {
      std::lock_guard l(mu_);
      // Read under the same lock as the insertion below, so Close cannot slip in between and leave
      // a cached connection open.
      closed = closed_;
      if (!closed) {
        auto& e = relayConnCache_[host];
        // Taken out before the entry is overwritten, so that a connection being displaced can
        // still be orphaned once the lock is released.
        replaced = std::move(e.conn);
        e = relayConnEntry{r->conn, now()};
      }
    }
    if (closed) {
      // The transport closed while this dial ran: the connection is not cached, so nothing would free it.
      r->stream.reset();
      r->conn->CloseWithError("transport closing");
      co_return base::Fail(std::string("mesh transport closed"));
    }
    if (replaced && replaced != r->conn) replaced->Orphan("relay cache replaced");
    logInfo("mesh_relay_fallback_established", {{"peer_ip", host}, {"relay_addr", addr}});
    co_return std::move(r->stream);
  }
  // last is set here: the list was not empty and each failed candidate stored its error. With
  // three addresses the text reads "all 3 relay candidates failed", followed by the third one's
  // error.
  co_return base::Fail(last->WithMessage(fmt::format("relay fallback to {}: all {} relay candidates failed (last: {})",
                                                     host, addrs.size(), last->What())));
}

// Asks a relay to forward a new stream to the peer, over existing if given, else over a connection
// dialled to relayAddr. It does not touch the cache: the callers store, refresh or drop the
// connection.
asio::awaitable<base::Result<MeshTransport::RelayForward>> MeshTransport::dialRelayAndForward(
    base::ContextPtr ctx, MeshConnPtr existing, std::string relayAddr, std::string peerID) {
  // Also decides who closes on failure. A connection dialled here has no other user and is closed
  // here; a cached one may carry other streams, so its fate is left to tryOpenCachedRelayStream.
  bool fresh = !existing;
  MeshConnPtr conn = existing;
  if (fresh) {
    auto tls = createMeshTLSConfig(kRelayServerName);
    if (!tls) co_return base::Fail(tls.error().Wrap("create relay TLS config: "));
    auto cfg = meshQuicConfig();
    auto ep = quic::NewEndpoint(&*tls, &cfg);
    if (!ep) co_return base::Fail(ep.error().Wrap("create relay endpoint: "));
    if (relayAddr.empty()) co_return base::Fail(std::string("dial relay: address is empty"));
    auto c = co_await quicDial(ctx, relayAddr, ep->TLS(), ep->QUIC());
    if (!c) co_return base::Fail(c.error().Wrap("dial relay: "));
    conn = std::move(*c);
  }
  auto qc = conn->conn;
  auto msg = relayForwardMessage(peerID);
  // Taken after the dial, so dialling does not use up the answer time. It is one fixed moment, so
  // writing the message and reading the answer share it instead of each getting the full time.
  auto deadline = answerDeadline(ctx);
  // Everything below runs on the connection's executor; stream and connection calls belong there.
  auto exchange = [qc, ctx, msg, deadline, fresh]() -> asio::awaitable<base::Result<quic::StreamPtr>> {
    auto s = co_await qc->OpenStream(ctx);
    if (!s) {
      if (fresh) qc->CloseWithError(0, "stream open failed");
      co_return base::Fail(s.error().Wrap("open stream to relay: "));
    }
    auto stream = std::move(*s);
    stream->SetDeadline(deadline);
    // Its arguments are named locals at every call: g++ 12 mishandles temporaries passed to a coroutine.
    auto fail = [&](std::string reason, base::Error err) -> asio::awaitable<base::Result<quic::StreamPtr>> {
      // Lifted first, as after a timeout the elapsed deadline would still be in force while the
      // write side is closed.
      stream->SetDeadline(Clock::time_point::max());
      (void)co_await stream->CloseWrite();
      if (fresh) qc->CloseWithError(0, reason);
      co_return base::Fail(std::move(err));
    };
    if (auto w = co_await stream->WriteAll(msg); !w) {
      std::string reason = "forward message failed";
      base::Error err = w.error().Wrap("send forward message: ");
      co_return co_await fail(std::move(reason), std::move(err));
    }
    auto resp = co_await readRelayForwardResponse(*stream);
    if (!resp) {
      std::string reason = "forward response failed";
      base::Error err = resp.error().Wrap("read forward response: ");
      co_return co_await fail(std::move(reason), std::move(err));
    }
    // An empty answer means the relay accepted; any text is its reason for refusing. The refusal
    // is passed on unwrapped, unlike the failures above, and tryOpenCachedRelayStream tells it
    // apart to keep the connection cached.
    if (!resp->empty()) {
      relayForwardError refusal(*resp);
      std::string reason = "forward failed: " + *resp;
      base::Error err = refusal.AsError();
      co_return co_await fail(std::move(reason), std::move(err));
    }
    // The deadline was for the exchange alone; left in place, it would cut off the service traffic
    // that uses the stream next.
    stream->SetDeadline(Clock::time_point::max());
    co_return stream;
  };
  auto s = co_await RunOn<base::Result<quic::StreamPtr>>(conn->ex, exchange);
  if (!s) co_return base::Fail(s.error());
  RelayForward out;
  // The stream gets its own share of the connection before conn is moved into the result on the
  // next line; the other order would hand it a null pointer.
  out.stream = std::make_unique<MeshStream>(conn, std::move(*s));
  out.conn = std::move(conn);
  co_return out;
}

}  // namespace kavren::ingress
