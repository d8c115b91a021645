// The transport record, its pool of direct connections, the idle reaper and the once-only close.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/client.h"
#include "base/ticker.h"
#include "ingress/mesh/transport.h"
#include "net/http/transport.h"
#include "server/logger.h"
#include "types/mesh.h"

namespace kavren::ingress {

namespace {

// Adapts a shared agent::Client to the interface relayAddressesForFallback calls. The client must
// not be null, since FetchRelays dereferences it unchecked; SetRelayClient keeps a null from being
// wrapped here.
class clientFetcher final : public relayAddressFetcher {
 public:
  explicit clientFetcher(std::shared_ptr<agent::Client> c) : c_(std::move(c)) {}
  asio::awaitable<base::Result<std::vector<std::string>>> FetchRelays(base::ContextPtr ctx) override {
    co_return co_await c_->FetchRelays(ctx);
  }

 private:
  std::shared_ptr<agent::Client> c_;
};

server::Fields toFields(const std::vector<std::pair<std::string, std::string>>& f) {
  server::Fields out;
  for (const auto& [k, v] : f) out.emplace(k, v);
  return out;
}

}  // namespace

MeshTransport::MeshTransport(agent::Enrollment enrollment, std::shared_ptr<agent::PeerRegistry> registry,
                             std::shared_ptr<server::Logger> logger, std::shared_ptr<metrics::Metrics> metrics,
                             Options opts)
    : logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      enrollment_(std::move(enrollment)),
      registry_(std::move(registry)),
      opts_(std::move(opts)),
      stop_(base::Context::WithCancel(base::Context::Background())) {}

// Cancels the context the reaper's ticker waits on, so the loop need not sit out its interval.
// Connections are not closed here; that is the work of Close.
MeshTransport::~MeshTransport() { stop_->Cancel(); }

std::shared_ptr<MeshTransport> NewMeshTransport(agent::Enrollment enrollment,
                                                std::shared_ptr<agent::PeerRegistry> registry,
                                                std::shared_ptr<server::Logger> logger,
                                                std::shared_ptr<metrics::Metrics> metrics,
                                                MeshTransport::Options opts) {
  // Copied out before opts is moved into the constructor; read afterwards, it would come from a
  // moved-from object.
  auto reaperEx = opts.reaperExecutor;
  auto t = std::make_shared<MeshTransport>(std::move(enrollment), std::move(registry), std::move(logger),
                                           std::move(metrics), std::move(opts));
  if (reaperEx) {
    // The loop holds a weak reference: a strong one would keep the transport alive for as long as
    // the loop runs, and its destructor could never stop the loop.
    std::weak_ptr<MeshTransport> weak = t;
    auto stop = t->StopContext();
    auto loop = [weak, stop]() -> asio::awaitable<void> {
      base::Ticker ticker(co_await asio::this_coro::executor, kReapInterval);
      while (co_await ticker.Next(stop)) {
        // The strong reference lives for one pass of the loop body, so the wait for the next tick
        // does not hold the transport.
        auto self = weak.lock();
        if (!self) break;
        self->ReapIdle();
      }
    };
    asio::co_spawn(*reaperEx, loop, asio::detached);
  }
  return t;
}

// Without a logger the line is dropped before its fields are converted; the other log helpers do
// the same.
void MeshTransport::logInfo(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) const {
  if (logger_) logger_->Info(msg, toFields(f));
}
void MeshTransport::logWarn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) const {
  if (logger_) logger_->Warn(msg, toFields(f));
}
void MeshTransport::logError(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) const {
  if (logger_) logger_->Error(msg, toFields(f));
}
void MeshTransport::logWarn(server::LineBound& bound, std::string_view msg,
                            const std::vector<std::pair<std::string, std::string>>& f) const {
  if (logger_) logger_->Warn(bound, msg, toFields(f));
}
void MeshTransport::logError(server::LineBound& bound, std::string_view msg,
                             const std::vector<std::pair<std::string, std::string>>& f) const {
  if (logger_) logger_->Error(bound, msg, toFields(f));
}

// relayAddressesForFallback copies the pointer out under the same lock, so a fetch already running
// keeps the old fetcher alive while later ones see the new one.
void MeshTransport::SetRelayAddressFetcher(std::shared_ptr<relayAddressFetcher> f) {
  std::lock_guard l(mu_);
  relayClient_ = std::move(f);
}

void MeshTransport::SetRelayClient(std::shared_ptr<agent::Client> client) {
  // A null client clears the fetcher instead of being wrapped, because relayAddressesForFallback
  // tests the fetcher for null to decide whether the known addresses must do.
  SetRelayAddressFetcher(client ? std::make_shared<clientFetcher>(std::move(client)) : nullptr);
}

// Gives the relay fallback addresses to use before a fetch has succeeded. A list that normalizes
// to nothing leaves the known addresses alone, and a later non-empty fetch replaces the seeded
// ones.
void MeshTransport::SeedRelayAddresses(const std::vector<std::string>& addrs) {
  auto list = normalizeRelayAddrs(addrs);
  if (list.empty()) return;
  std::lock_guard l(mu_);
  relayAddrs_ = std::move(list);
}

bool MeshTransport::isMeshIP(std::string_view host) {
  auto ip = base::ParseAddr(host);
  // Text that is not an IP address, such as a host name, is not a mesh host, nor is a scoped
  // address like fe80::1%eth0.
  if (!ip || !ip->Zone().empty()) return false;
  if (ip->Is4() || ip->Is4In6()) return types::IsMeshIP(*ip);
  return types::IsMeshIPv6(*ip);
}

// Later calls do nothing and also return Ok; a call made while the first is running waits for it
// to finish.
base::Status MeshTransport::Close() {
  std::call_once(closeOnce_, [this] {
    stop_->Cancel();
    std::lock_guard l(mu_);
    // Set under mu_, which cacheDirectConn and dialPeerViaRelayAddrs also hold when they test it.
    // A dial finishing now has either stored its connection, which is closed below, or sees the
    // flag and closes it itself.
    closed_ = true;
    for (auto& [host, list] : conns_) {
      for (auto& e : list) e.conn->CloseWithError("transport closing");
    }
    conns_.clear();
    pooled_ = 0;
    for (auto& [host, e] : relayConnCache_) {
      if (e.conn) e.conn->CloseWithError("transport closing");
    }
    relayConnCache_.clear();
    // Weak references can reach connections that are in neither map any more, such as one evicted
    // while its streams ran on; those already freed are skipped.
    for (auto& w : made_) {
      if (auto c = w.lock()) c->CloseWithError("transport closing");
    }
    made_.clear();
    if (tcp_) tcp_->CloseIdleConnections();
  });
  return base::Ok();
}

bool MeshTransport::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// Returns the host's list after dropping ended connections, or null when none is left, so a
// non-null list has at least one entry. The caller must hold mu_ for as long as it uses the
// pointer.
std::vector<MeshTransport::meshConn>* MeshTransport::pooledLocked(const std::string& host) {
  auto it = conns_.find(host);
  if (it == conns_.end()) return nullptr;
  auto& list = it->second;
  // pooled_ must stay the sum of all list sizes: with three entries of which one has ended, it
  // falls by one here.
  pooled_ -= std::erase_if(list, [](const meshConn& e) { return !e.conn->Open(); });
  if (list.empty()) {
    conns_.erase(it);
    return nullptr;
  }
  return &list;
}

// Needs mu_ held. Matches by connection identity, so a newer connection to the same host is
// untouched, and returns false when the entry had already gone.
bool MeshTransport::erasePooledLocked(const std::string& host, const MeshConnPtr& conn) {
  auto it = conns_.find(host);
  if (it == conns_.end()) return false;
  const std::size_t n = std::erase_if(it->second, [&](const meshConn& e) { return e.conn == conn; });
  pooled_ -= n;
  if (it->second.empty()) conns_.erase(it);
  return n > 0;
}

// Takes the first connection with stream room, not the least loaded. An empty result covers both
// no connection and all full; openOn then tells the two apart with leastBusyPooled.
connUse MeshTransport::lookupPooled(const std::string& host) {
  std::lock_guard l(mu_);
  auto* list = pooledLocked(host);
  if (!list) return {};
  for (auto& e : *list) {
    if (!e.conn->HasStreamRoom()) continue;
    // Refreshed under mu_ together with the hand-out, so ReapIdle's second look no longer finds
    // the entry idle.
    e.lastActive = now();
    return connUse(e.conn);
  }
  return {};
}

// Ignores stream room, as openOn uses the result to wait at a full connection. The count returned
// with it is what openOn compares with maxConnsPerHost_ before dialling another.
MeshTransport::busyPick MeshTransport::leastBusyPooled(const std::string& host) {
  std::lock_guard l(mu_);
  auto* list = pooledLocked(host);
  if (!list) return {};
  meshConn* best = nullptr;
  for (auto& e : *list) {
    // The strict comparison lets the earlier entry win a tie: with 5, 2 and 2 open streams the
    // second is chosen.
    if (!best || e.conn->openStreams.load() < best->conn->openStreams.load()) best = &e;
  }
  // best is set here, because pooledLocked does not return an empty list.
  best->lastActive = now();
  return {connUse(best->conn), static_cast<int>(list->size())};
}

namespace {

// Streams in flight keep their connection: it leaves the pool and is closed after its last stream.
void closeUnlessBusy(const MeshConnPtr& c, const char* reason) { c->Orphan(reason); }

}  // namespace

// Pools a freshly dialled connection and returns a use of the one the caller should take, which
// may be another. Making room under the host's limit comes before the pool-wide limit, and the
// whole decision runs under mu_.
base::Result<connUse> MeshTransport::cacheDirectConn(const std::string& host, MeshConnPtr conn) {
  std::lock_guard l(mu_);
  if (closed_) {
    // A dial that was in flight when the transport closed: nothing may stay open behind it.
    conn->CloseWithError("transport closing");
    return base::Fail(std::string("mesh transport closed"));
  }
  auto t = now();
  if (auto* list = pooledLocked(host)) {
    for (auto& e : *list) {
      if (!e.conn->HasStreamRoom()) continue;
      // The host gained room while this dial ran, so the pooled connection is used and the new
      // one, which carries no caller's stream yet, is closed.
      conn->CloseWithError("redundant connection");
      e.lastActive = t;
      return connUse(e.conn);
    }
    if (static_cast<int>(list->size()) >= maxConnsPerHost_) {
      // evictOldestForHost
      auto oldest = std::min_element(list->begin(), list->end(), [](const meshConn& a, const meshConn& b) {
        return a.lastActive < b.lastActive;
      });
      closeUnlessBusy(oldest->conn, "evicted from per-host pool");
      list->erase(oldest);
      // Counted down before the pool-wide test. With maxConns_ 4, four pooled and this host at its
      // own limit, pooled_ is 3 below and no second connection is evicted.
      --pooled_;
    }
  }
  if (pooled_ >= static_cast<std::size_t>(maxConns_)) {
    std::string oldestHost;
    const meshConn* oldest = nullptr;
    for (const auto& [h, list] : conns_) {
      for (const auto& e : list) {
        if (!oldest || e.lastActive < oldest->lastActive) {
          oldest = &e;
          oldestHost = h;
        }
      }
    }
    if (oldest) {
      // Copied because erasePooledLocked destroys the entry oldest points to while still comparing
      // against the connection it was given.
      MeshConnPtr victim = oldest->conn;
      closeUnlessBusy(victim, "evicted from pool");
      erasePooledLocked(oldestHost, victim);
    }
  }
  // Looked up afresh, since the evictions above may have removed this host's key from the map.
  conns_[host].push_back(meshConn{conn, t});
  ++pooled_;
  return connUse(std::move(conn));
}

void MeshTransport::removeCachedConn(const std::string& host, const MeshConnPtr& conn) {
  std::lock_guard l(mu_);
  erasePooledLocked(host, conn);
}

// Works in two passes: candidates are gathered under one hold of mu_, then each is judged again
// under its own hold before it is closed. Between the holds, other callers can take connections.
void MeshTransport::ReapIdle() {
  // Holds its own copy of the host and a share of the connection, so both stay valid after mu_ is
  // released and the map changes.
  struct judged {
    std::string host;
    MeshConnPtr conn;
  };
  std::vector<judged> idleHosts, idleRelays;
  {
    std::lock_guard l(mu_);
    auto t = now();
    // A connection that carries streams is in use however long ago it was handed out: a WebSocket, an L4
    // session or a download can run for hours on one stream.
    for (const auto& [host, list] : conns_) {
      for (const auto& e : list) {
        if (t - e.lastActive > kIdleLimit && e.conn->openStreams.load() == 0) idleHosts.push_back({host, e.conn});
      }
    }
    // Both conditions must hold: an endpoint still inside its skip period is kept however often it
    // failed, and so is one with few failures.
    std::erase_if(endpointHealth_, [&](const auto& kv) {
      return kv.second.failures > kPruneFailuresAbove && kv.second.skipUntil < t;
    });
    for (const auto& [host, e] : relayConnCache_) {
      if (e.conn && t - e.lastUsed > kIdleLimit && e.conn->openStreams.load() == 0) {
        idleRelays.push_back({host, e.conn});
      }
    }
  }
  for (auto& j : idleHosts) {
    bool closeIt = false;
    {
      std::lock_guard l(mu_);
      // Only the entry judged idle, and only if it is still idle: it may have been handed out or replaced.
      auto it = conns_.find(j.host);
      if (it != conns_.end()) {
        auto e = std::find_if(it->second.begin(), it->second.end(), [&](const meshConn& m) { return m.conn == j.conn; });
        if (e != it->second.end() && now() - e->lastActive > kIdleLimit && j.conn->openStreams.load() == 0) {
          erasePooledLocked(j.host, j.conn);
          closeIt = true;
        }
      }
    }
    if (!closeIt) continue;
    // Already out of the pool, so no look-up can hand it out any more, and the close and the log
    // line run without mu_.
    j.conn->CloseWithError("idle timeout");
    logInfo("closing_idle_mesh_connection", {{"host", j.host}});
  }
  for (auto& j : idleRelays) {
    std::lock_guard l(mu_);
    auto it = relayConnCache_.find(j.host);
    if (it != relayConnCache_.end() && it->second.conn == j.conn && now() - it->second.lastUsed > kIdleLimit &&
        j.conn->openStreams.load() == 0) {
      relayConnCache_.erase(it);
      j.conn->CloseWithError("relay idle timeout");
    }
  }
}

// Includes connections that have ended but have not been dropped yet, since that happens when
// their host is next looked up or they are reaped.
std::size_t MeshTransport::PooledCount() const {
  std::lock_guard l(mu_);
  return pooled_;
}

int MeshTransport::HostConnCount(const std::string& host) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(host);
  return it == conns_.end() ? 0 : static_cast<int>(it->second.size());
}

bool MeshTransport::HasRelayEntry(const std::string& host) const {
  std::lock_guard l(mu_);
  return relayConnCache_.contains(host);
}

// Returns a copy, as the map entry may be erased by ReapIdle once the lock is released; nullopt
// means nothing is recorded for the endpoint.
std::optional<MeshTransport::endpointHealth> MeshTransport::EndpointHealth(const std::string& endpoint) const {
  std::lock_guard l(mu_);
  auto it = endpointHealth_.find(endpoint);
  if (it == endpointHealth_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MeshTransport::RelayAddrs() const {
  std::lock_guard l(mu_);
  return relayAddrs_;
}

}  // namespace kavren::ingress
