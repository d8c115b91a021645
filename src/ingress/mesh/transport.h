// The mesh transport: QUIC connections to mesh peers (a pool of direct connections and a cache of relay
// connections), direct dialing with back-off and the hybrid key confirmation, relay fallback, and service
// streams that open with the bridge handshake.
//
// Ownership: one MeshTransport per enrollment, held by shared_ptr; Close ends it (idempotent). Connections
// are held through MeshConn, whose last holder releases the QUIC connection on that connection's executor.
//
// Threading: every operation may be called from any executor. A new connection belongs to the executor of the
// coroutine that dialled it; calls on it and its streams hop there (and back). `mu_` guards every table and is
// never held across a suspension, a dial or stream I/O. The per-host dial locks (direct and relay) are
// asynchronous locks whose wait honours the caller's context.
//
// Errors are values; their texts are part of the interface (the Edge maps them to HTTP answers by substring).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/endpoint_class.h"
#include "agent/identity.h"
#include "agent/peer_registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "net/stream.h"
#include "server/logger.h"
#include "transport/quic/quic.h"

namespace kavren::agent {
class Client;
}
namespace kavren::metrics {
struct Metrics;
}
namespace kavren::net::http {
struct ClientRequest;
struct ClientResponse;
class Transport;
}

namespace kavren::ingress {

namespace asio = boost::asio;
namespace quic = transport::quic;

// Limits and time-outs of the transport, in one place.
inline constexpr int kMaxConns = 1000;
// Direct connections to one host: a further one is dialled when every pooled one is at the peer's stream
// limit (100 streams each at our peers), so that streams held for long (downloads, sessions) do not queue
// an unrelated request behind them; at this bound new streams wait at the least busy connection.
inline constexpr int kMaxConnsPerHost = 8;
inline constexpr std::chrono::seconds kReapInterval{60};
inline constexpr std::chrono::seconds kIdleLimit{300};
inline constexpr int kPruneFailuresAbove = 5;
inline constexpr std::chrono::seconds meshDirectEndpointDialTimeout{2};
inline constexpr std::chrono::seconds meshDirectHybridHandshakeTimeout{10};
inline constexpr std::chrono::seconds meshDirectEndpointFailureInitialBackoff{5};
inline constexpr std::chrono::seconds kBackoffCap{60};
// QUIC PINGs while a connection carries streams, well inside its 30 s idle time-out: a quiet session (SSH, a
// database, a WebSocket) lives by the relay's own idle bound, as it does to a local backend.
inline constexpr std::chrono::seconds meshStreamKeepAlive{10};
inline constexpr int kBackoffShiftCap = 6;
inline constexpr std::chrono::milliseconds meshCachedRelayStreamOpenTimeout{750};
// Bound of the bridge ack wait and of a relay forward exchange (sooner when the caller's deadline is).
inline constexpr std::chrono::seconds kPeerAnswerTimeout{10};
inline constexpr std::size_t kRelayResponseLimit = 512;
inline constexpr std::size_t kRelayResponseChunk = 256;
// Server name of every relay's certificate.
inline constexpr std::string_view kRelayServerName = "KAVREN";

// One QUIC connection as the transport holds it. The QUIC object is touched only on `ex`; `ended` is the
// lifetime signal (set on `ex` when the connection ends), `openStreams` counts service streams handed out.
struct MeshConn {
  quic::ConnectionPtr conn;
  asio::any_io_executor ex;
  std::string localAddr, remoteAddr;
  std::atomic<bool> ended{false};
  std::atomic<int> openStreams{0};

  MeshConn(quic::ConnectionPtr c, asio::any_io_executor e);
  ~MeshConn();
  MeshConn(const MeshConn&) = delete;
  MeshConn& operator=(const MeshConn&) = delete;
  bool Open() const { return !ended.load(std::memory_order_acquire); }
  // Whether a stream can be opened now without waiting at the peer's stream limit (a snapshot; a stand-in
  // without QUIC always has room).
  bool HasStreamRoom() const { return !conn || conn->StreamsLeft() > 0; }
  // Application code 0 and reason; runs on `ex`, returns at once. Without a QUIC connection (a stand-in
  // in tests) it only marks the holder ended.
  void CloseWithError(std::string reason);
  // The reason of the first close asked of this holder; empty when none was.
  std::string ClosedWith() const;
  // Out of the pool or cache: closed with reason now when it carries no stream, else when its last one ends.
  void Orphan(std::string reason);
  // A stream or pending open on it ends.
  void ReleaseUse();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> closedWith_;
  std::optional<std::string> orphaned_;
};
using MeshConnPtr = std::shared_ptr<MeshConn>;

// A use of a connection by a stream being opened: counted in openStreams from the moment the pool hands the
// connection out (under the pool's lock), so the reaper and the evictions never close it mid-open.
class connUse {
 public:
  connUse() = default;
  explicit connUse(MeshConnPtr c) : c_(std::move(c)) {
    if (c_) c_->openStreams.fetch_add(1, std::memory_order_acq_rel);
  }
  connUse(connUse&& o) noexcept : c_(std::move(o.c_)) {}
  connUse& operator=(connUse&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~connUse() { release(); }
  const MeshConnPtr& get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  void release() {
    if (c_) c_->ReleaseUse();
    c_.reset();
  }
  MeshConnPtr c_;
};

// Whether the caller's context is over: cancelled, or its deadline reached. The deadline counts even before
// the context's timer has fired, since stream deadlines derived from it fire on another clock tick.
bool callerGaveUp(const base::ContextPtr& ctx);
// The error of a caller that gave up: its context's, or the deadline's when its timer has not fired yet.
base::Error callerError(const base::ContextPtr& ctx);

// Wraps a freshly dialled connection (called on its executor) and starts its lifetime watch.
MeshConnPtr AdoptConnection(quic::ConnectionPtr conn);

// A stream handed out by the transport: counted as open on its connection until destroyed; the QUIC stream
// is released on the connection's executor.
struct MeshStream {
  MeshConnPtr conn;
  quic::StreamPtr stream;
  MeshStream(MeshConnPtr c, quic::StreamPtr s);
  ~MeshStream();
  MeshStream(const MeshStream&) = delete;
  MeshStream& operator=(const MeshStream&) = delete;
};
using MeshStreamPtr = std::unique_ptr<MeshStream>;

// One QUIC stream as a byte connection; callable from any executor (each call hops to the stream's). Close
// and CloseWrite end only our sending side (FIN): the peer's bytes can still be read.
class streamConn final : public net::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  streamConn(MeshStreamPtr s, std::string localAddr, std::string remoteAddr);
  ~streamConn() override;

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  asio::awaitable<base::Status> WriteAll(std::string_view data) override;
  asio::awaitable<base::Status> CloseWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override;
  std::string RemoteAddr() const override { return remoteAddr_; }
  std::string LocalAddr() const override { return localAddr_; }

  // Resets both directions at once (RESET_STREAM and STOP_SENDING): a pending read or write on it ends.
  void Abort();

  base::Status SetDeadline(Clock::time_point t);
  base::Status SetReadDeadline(Clock::time_point t);
  base::Status SetWriteDeadline(Clock::time_point t);

 private:
  MeshStreamPtr s_;
  std::string localAddr_, remoteAddr_;
  std::mutex mu_;
  Clock::time_point readDeadline_{}, writeDeadline_{};
};

std::unique_ptr<streamConn> newStreamConn(MeshStreamPtr s, std::string localAddr, std::string remoteAddr);

// The relay address source (the coordinator client's GET /v1/relays).
class relayAddressFetcher {
 public:
  virtual ~relayAddressFetcher() = default;
  virtual asio::awaitable<base::Result<std::vector<std::string>>> FetchRelays(base::ContextPtr ctx) = 0;
};

// A relay's refusal of a forward request.
class relayForwardError {
 public:
  explicit relayForwardError(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  std::string Error() const { return "relay forward failed: " + message_; }
  bool TargetUnavailable() const;
  base::Error AsError() const;

 private:
  std::string message_;
};
// The sentinel every relayForwardError carries, for Is().
extern const base::Error ErrRelayForward;

bool isRelayForwardResponseFailure(const base::Error& err);
bool isRelayTargetUnavailable(const std::optional<base::Error>& err);

// Trimmed, empty items and later duplicates dropped, first-seen order kept.
std::vector<std::string> normalizeRelayAddrs(const std::vector<std::string>& addrs);
// {"target_id":...,"type":"FORWARD"} and a line feed, with the node's JSON escaping.
std::string relayForwardMessage(std::string_view targetID);
// The 17 bridge bytes: version 0x01 and the first 16 bytes of SHA-256(service id).
std::string bridgeHandshakeBytes(std::string_view serviceID);
// Reads the relay's answer: "" for accept (also an all-blank reply), else the trimmed refusal text.
asio::awaitable<base::Result<std::string>> readRelayForwardResponse(net::Stream& s);

// An asynchronous mutex: the wait ends when the lock is granted or the caller's context ends.
class asyncLock {
 public:
  // what: the prefix of a failed wait's error ("relay dial lock: ").
  explicit asyncLock(std::string what) : what_(std::move(what)) {}
  asio::awaitable<base::Status> Lock(base::ContextPtr ctx);
  void Unlock();

 private:
  struct waiter;
  const std::string what_;
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<waiter>> queue_;
};

// Unlocks a granted asyncLock when the scope ends.
struct asyncLockHeld {
  std::shared_ptr<asyncLock> lock;
  ~asyncLockHeld() {
    if (lock) lock->Unlock();
  }
};

class MeshTransport : public std::enable_shared_from_this<MeshTransport> {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  using QuicDialFunc = std::function<asio::awaitable<base::Result<quic::ConnectionPtr>>(
      asio::any_io_executor, base::ContextPtr, std::string, quic::TLSConfig, quic::Config)>;
  using SubnetsFunc = std::function<std::vector<base::Prefix>()>;

  struct Options {
    // Runs the idle reaper every kReapInterval; none: no reaper task (ReapIdle is then the caller's).
    std::optional<asio::any_io_executor> reaperExecutor;
    NowFunc now;             // default steady_clock::now
    QuicDialFunc dial;       // default quic::Dial
    SubnetsFunc localSubnets;  // default agent::DefaultLocalSubnets
    agent::EndpointSkipLogger* skipLog = nullptr;  // default the process-wide gate
  };

  struct endpointHealth {
    int failures = 0;
    Clock::time_point lastFail{};
    Clock::time_point skipUntil{};
  };

  // A direct connection (hybrid handshake done) or a relayed stream (forward accepted).
  struct DialResult {
    MeshConnPtr conn;
    MeshStreamPtr stream;
  };

  MeshTransport(agent::Enrollment enrollment, std::shared_ptr<agent::PeerRegistry> registry,
                std::shared_ptr<server::Logger> logger, std::shared_ptr<metrics::Metrics> metrics, Options opts);
  ~MeshTransport();
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  void SetRelayAddressFetcher(std::shared_ptr<relayAddressFetcher> f);
  void SetRelayClient(std::shared_ptr<agent::Client> client);
  void SeedRelayAddresses(const std::vector<std::string>& addrs);
  // Runs once: stops the reaper, closes every pooled and relay connection ("transport closing"), and every
  // other connection it made (evicted ones still carrying streams). Later dials fail with "mesh transport
  // closed" and a connection that a dial in flight brings back is closed too.
  base::Status Close();

  // No trimming; IPv4 (or IPv4-mapped) in the mesh /10, other IPv6 in the mesh /48.
  static bool isMeshIP(std::string_view host);

  // A service stream to (host, service id): the bridge handshake done. ctx bounds the dial, the stream open
  // and the waits for the peer (the ack within kPeerAnswerTimeout at most).
  asio::awaitable<base::Result<std::unique_ptr<streamConn>>> DialServiceStream(
      base::ContextPtr ctx, std::string host, std::string serviceID, std::string targetPeerID);

  struct OpenedStream {
    MeshConnPtr conn;  // empty for a relayed stream
    MeshStreamPtr stream;
  };
  asio::awaitable<base::Result<OpenedStream>> openServiceStream(base::ContextPtr ctx, std::string host,
                                                                std::string targetPeerID);
  // The bridge handshake on s, its ack awaited within kPeerAnswerTimeout or ctx's deadline if sooner.
  asio::awaitable<base::Status> writeBridgeHandshake(base::ContextPtr ctx, MeshStream& s, std::string host,
                                                     std::string serviceID);
  // The bridge handshake on an opened stream, then the stream as a byte connection.
  asio::awaitable<base::Result<std::unique_ptr<streamConn>>> bridgeOpenedStream(base::ContextPtr ctx,
                                                                                OpenedStream opened,
                                                                                std::string host,
                                                                                std::string serviceID);

  // HTTP/1.1 on a service stream of its own (ingress/mesh/http.h): a host outside the mesh goes over TCP;
  // a mesh host needs "service_id" in req.ctx. req.ctx bounds every stage.
  asio::awaitable<base::Result<net::http::ClientResponse>> RoundTrip(net::http::ClientRequest& req);
  // Cleartext HTTP/2 with prior knowledge, one stream (and one HTTP/2 connection) per request; the same
  // argument checks and handshake as RoundTrip. Exchange failures are "http2 roundtrip to <host>: <cause>".
  // headTimeout (> 0) bounds the wait for the response head from the end of the upload.
  asio::awaitable<base::Result<net::http::ClientResponse>> RoundTripHTTP2(
      net::http::ClientRequest& req, base::Duration headTimeout = base::Duration::zero());
  // As RoundTrip, with openCtx (a child of req.ctx) bounding the dial, the stream open and the bridge ack,
  // and headTimeout (> 0) the wait for the response head from the end of the request write.
  asio::awaitable<base::Result<net::http::ClientResponse>> roundTripHTTP1(net::http::ClientRequest& req,
                                                                          base::ContextPtr openCtx,
                                                                          base::Duration headTimeout);
  asio::awaitable<base::Result<net::http::ClientResponse>> doRoundTripOnStream(net::http::ClientRequest& req,
                                                                               OpenedStream opened,
                                                                               std::string host,
                                                                               std::string serviceID,
                                                                               base::ContextPtr openCtx,
                                                                               base::Duration headTimeout);

  // Pool: up to kMaxConnsPerHost connections per host. An open pooled connection of the host with room at
  // the peer's stream limit (the longest pooled first); none when there is none.
  connUse lookupPooled(const std::string& host);
  // The open pooled connection of the host with the fewest streams, room or not (none when there is none),
  // and how many connections the host has, in one look at the pool.
  struct busyPick {
    connUse conn;
    int conns = 0;
  };
  busyPick leastBusyPooled(const std::string& host);
  // The connection to use: a pooled one with room when there is one (the new one then closed "redundant
  // connection"), else the new one, pooled beside the host's others. "mesh transport closed" after Close
  // (the new connection is closed then). An eviction closes a connection at once when it carries no stream;
  // one that does is dropped from the pool and closed after its last stream ends.
  base::Result<connUse> cacheDirectConn(const std::string& host, MeshConnPtr conn);
  void removeCachedConn(const std::string& host, const MeshConnPtr& conn);
  // One reaper tick.
  void ReapIdle();

  // Direct dialing and relay fallback.
  asio::awaitable<base::Result<DialResult>> dialPeerWithRelay(base::ContextPtr ctx, std::string host,
                                                              std::string targetPeerID);
  // The direct part of dialPeerWithRelay: a confirmed connection, or none when no endpoint was dialable or
  // every one failed (then the relay is next).
  asio::awaitable<base::Result<MeshConnPtr>> dialDirectPeer(base::ContextPtr ctx, std::string host);
  asio::awaitable<base::Result<MeshConnPtr>> dialDirectPeerEndpoint(base::ContextPtr ctx, std::string endpoint,
                                                                    quic::TLSConfig tls, quic::Config cfg);
  base::Result<quic::TLSConfig> createMeshTLSConfig(std::string_view serverName) const;
  static quic::Config meshQuicConfig();
  int endpointIndex(const std::string& host);
  bool endpointFailedRecently(const std::string& endpoint);
  void recordEndpointFailure(const std::string& endpoint);
  void recordEndpointSuccess(const std::string& endpoint);
  void logEndpointSkippedOnce(const std::string& host, const std::string& endpoint, agent::EndpointClass c);

  asio::awaitable<base::Result<MeshStreamPtr>> dialPeerViaRelay(base::ContextPtr ctx, std::string host,
                                                                std::string peerID);
  struct CachedTry {
    MeshStreamPtr stream;
    bool cached = false;
    std::optional<base::Error> err;
  };
  asio::awaitable<CachedTry> tryOpenCachedRelayStream(base::ContextPtr ctx, std::string host, std::string peerID);
  void touchCachedRelayConn(const std::string& host, const MeshConnPtr& conn);
  // Drops the host's entry when it holds conn (any when conn is empty); closes it ("relay cache stale")
  // unless it still carries streams.
  void removeCachedRelayConn(const std::string& host, const MeshConnPtr& conn);
  std::shared_ptr<asyncLock> relayDialLock(const std::string& host);
  // Held around a first direct dial to the host, so that simultaneous callers share one connection.
  std::shared_ptr<asyncLock> directDialLock(const std::string& host);
  asio::awaitable<base::Result<std::vector<std::string>>> relayAddressesForFallback(base::ContextPtr ctx,
                                                                                    std::string host);
  asio::awaitable<base::Result<MeshStreamPtr>> dialPeerViaRelayAddrs(base::ContextPtr ctx, std::string host,
                                                                     std::string peerID,
                                                                     std::vector<std::string> addrs);
  struct RelayForward {
    MeshConnPtr conn;
    MeshStreamPtr stream;
  };
  // existing empty: a fresh dial of relayAddr. The exchange is bounded by kPeerAnswerTimeout or ctx's deadline.
  asio::awaitable<base::Result<RelayForward>> dialRelayAndForward(base::ContextPtr ctx, MeshConnPtr existing,
                                                                  std::string relayAddr, std::string peerID);

  // Introspection for tests and the Edge's status. PooledCount counts connections, HostConnCount those of
  // one host.
  std::size_t PooledCount() const;
  int HostConnCount(const std::string& host) const;
  bool HasRelayEntry(const std::string& host) const;
  std::optional<endpointHealth> EndpointHealth(const std::string& endpoint) const;
  std::vector<std::string> RelayAddrs() const;
  bool Closed() const;
  // Cancelled by Close (and on destruction); the reaper task ends on it.
  const base::ContextPtr& StopContext() const { return stop_; }

 private:
  struct meshConn {
    MeshConnPtr conn;
    Clock::time_point lastActive;
  };
  struct relayConnEntry {
    MeshConnPtr conn;
    Clock::time_point lastUsed;
  };

  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  // With mu_ held: the host's pooled entries (null when none), after dropping those whose connection ended.
  std::vector<meshConn>* pooledLocked(const std::string& host);
  // With mu_ held: removes the entry for conn from the host's list; false when it is not there.
  bool erasePooledLocked(const std::string& host, const MeshConnPtr& conn);
  void logInfo(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) const;
  void logWarn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) const;
  void logError(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) const;
  // The same lines under a bound: those a failing peer makes every dial, stream or request write.
  void logWarn(server::LineBound& bound, std::string_view msg,
               const std::vector<std::pair<std::string, std::string>>& f) const;
  void logError(server::LineBound& bound, std::string_view msg,
                const std::vector<std::pair<std::string, std::string>>& f) const;
  // Dials with the hook; the result is adopted on the connection's executor.
  asio::awaitable<base::Result<MeshConnPtr>> quicDial(base::ContextPtr ctx, std::string addr, quic::TLSConfig tls,
                                                      quic::Config cfg);
  std::shared_ptr<asyncLock> hostLock(std::unordered_map<std::string, std::shared_ptr<asyncLock>>& locks,
                                      const std::string& host, std::string_view what);
  // The client transport for hosts outside the mesh, made on first use. Owned here rather than process-wide:
  // its pooled connections belong to the callers' executors and must go before those do.
  base::Result<std::shared_ptr<net::http::Transport>> tcpTransport();
  // Pool look-up, dial when no pooled connection has room (the direct dial one at a time per host, the pool
  // looked at again under its lock; a further connection only below kMaxConnsPerHost), open a stream; one
  // redial after a failed open.
  asio::awaitable<base::Result<OpenedStream>> openOn(base::ContextPtr ctx, const std::string& host,
                                                     const std::string& peerID, bool second, bool& openFailed);

  std::shared_ptr<server::Logger> logger_;
  // Per host: a flood about one peer neither hides the first line about another nor mixes their counts.
  // ("mesh_dial_endpoint_error" needs none: a failed endpoint is not dialled again within its back-off.)
  struct failureLines {
    server::LineBounds readResponseError;      // "mesh_read_response_error"
    server::LineBounds handshakeWriteError;    // "mesh_handshake_write_error"
    server::LineBounds handshakeAckReadError;  // "mesh_handshake_ack_read_error"
    server::LineBounds cachedRelayFailed;      // "cached_relay_stream_failed_retrying_fresh"
    server::LineBounds relayLookupFailed;      // "relay_lookup_failed_using_cache"
    server::LineBounds relayLookupEmpty;       // "relay_lookup_empty_using_cache"
    server::LineBounds relayCandidateFailed;   // "relay_fallback_candidate_failed", per host and relay
  };
  mutable failureLines lines_;
  std::shared_ptr<metrics::Metrics> metrics_;
  agent::Enrollment enrollment_;
  std::shared_ptr<agent::PeerRegistry> registry_;
  Options opts_;

  mutable std::mutex mu_;
  std::once_flag closeOnce_;
  bool closed_ = false;
  // Per host, in pooling order; pooled_ counts the entries of all hosts.
  std::unordered_map<std::string, std::vector<meshConn>> conns_;
  std::size_t pooled_ = 0;
  int maxConns_ = kMaxConns;
  int maxConnsPerHost_ = kMaxConnsPerHost;
  base::ContextPtr stop_;
  std::unordered_map<std::string, int> endpointIdx_;
  std::unordered_map<std::string, endpointHealth> endpointHealth_;
  std::shared_ptr<relayAddressFetcher> relayClient_;
  std::vector<std::string> relayAddrs_;
  std::unordered_map<std::string, relayConnEntry> relayConnCache_;
  std::unordered_map<std::string, std::shared_ptr<asyncLock>> relayDialLocks_;
  std::unordered_map<std::string, std::shared_ptr<asyncLock>> directDialLocks_;
  std::shared_ptr<net::http::Transport> tcp_;
  // Every connection this transport made, so that Close also ends those out of the pool and cache.
  std::vector<std::weak_ptr<MeshConn>> made_;
};

std::shared_ptr<MeshTransport> NewMeshTransport(agent::Enrollment enrollment,
                                                std::shared_ptr<agent::PeerRegistry> registry,
                                                std::shared_ptr<server::Logger> logger,
                                                std::shared_ptr<metrics::Metrics> metrics,
                                                MeshTransport::Options opts = {});

}  // namespace kavren::ingress
