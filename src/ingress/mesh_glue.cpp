// The Edge's mesh side: the identity it holds, and the peer registry, end-to-end manager and mesh transport
// built from it.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/client.h"
#include "agent/e2e.h"
#include "agent/identity.h"
#include "agent/peer_registry.h"
#include "base/strings.h"
#include "crypto/x25519.h"
#include "ingress/edge.h"
#include "ingress/mesh/caller_stream.h"
#include "ingress/mesh/transport.h"
#include "server/logger.h"

namespace kavren::ingress {

namespace {

// The handle the Edge and its tasks share: when the last copy goes (the Edge replaced it and every task that
// took it is done), the transport is closed, then the registry it dials with (a task that took the transport
// before a rebuild may still dial afterwards). Its own coroutines hold the transport itself, not this handle,
// so they do not keep it open.
std::shared_ptr<MeshTransport> holderHandle(std::shared_ptr<MeshTransport> t,
                                            std::shared_ptr<agent::PeerRegistry> registry) {
  MeshTransport* raw = t.get();
  auto release = [t = std::move(t), registry = std::move(registry)](MeshTransport*) mutable {
    (void)t->Close();
    t.reset();
    if (registry) (void)registry->Close();
  };
  return std::shared_ptr<MeshTransport>(raw, std::move(release));
}

}  // namespace

void Edge::SetEnrollment(agent::Enrollment e) {
  auto stored = std::make_shared<const agent::Enrollment>(std::move(e));
  const agent::Enrollment& en = *stored;
  std::shared_ptr<const std::vector<agent::PeerStatus>> peers;
  std::vector<std::string> relays;
  agent::ClientOptions clientOptions;
  {
    std::shared_lock lock(mu_);
    peers = lastPeers_;
    relays = relayAddrs_;
    clientOptions = coordinatorClientOptions_;
  }
  // The new set is built with no lock held: the transport starts its reaper on meshExecutor_ (inline when this
  // runs there), and no request needs to wait for key derivation or client set-up.
  std::shared_ptr<agent::PeerRegistry> registry;
  std::shared_ptr<agent::E2EManager> manager;
  std::shared_ptr<MeshTransport> transport;
  std::optional<base::Error> relayClientError;
  bool incomplete = false;
  if (!en.E2EPrivateKey.empty()) {
    if (auto key = agent::ParseE2EPrivateKey(en.E2EPrivateKey)) {
      registry = agent::NewPeerRegistry();
      if (peers) registry->Update(*peers);
      const std::string privateKey(key->begin(), key->end());
      // The public half is derived rather than decoded from the record: nothing reads it on this node, and a
      // stored text that is damaged or belongs to another pair would otherwise cost the manager.
      auto publicKey = crypto::X25519PublicKey(privateKey);
      if (publicKey) {
        if (auto m = agent::NewE2EManager(privateKey, *publicKey, registry)) manager = std::move(*m);
      }
    }
  }
  if (!en.MeshCert.empty() && !en.MeshKey.empty()) {
    if (registry) {
      MeshTransport::Options options;
      options.reaperExecutor = meshExecutor_;
      auto t = NewMeshTransport(en, registry, logger_, metrics_, std::move(options));
      t->SeedRelayAddresses(relays);
      if (!base::TrimSpace(coordinatorURL_).empty() && !en.Token.empty()) {
        auto client = agent::NewClientWithOptions(coordinatorURL_, en.Token, clientOptions);
        if (client) t->SetRelayClient(std::move(*client));
        else relayClientError = client.error();
      }
      transport = holderHandle(std::move(t), registry);
    } else {
      incomplete = true;
    }
  }
  std::shared_ptr<agent::PeerRegistry> oldRegistry;
  std::shared_ptr<agent::E2EManager> oldManager;
  std::shared_ptr<MeshTransport> oldTransport;
  std::unordered_map<std::string, net::http::RoundTripperPtr> oldCache;
  {
    // One exchange, so that no reader sees a half-replaced set.
    std::unique_lock lock(mu_);
    oldCache = TakeTransportCache();
    oldRegistry = std::exchange(peerRegistry_, registry);
    oldManager = std::exchange(e2eManager_, std::move(manager));
    oldTransport = std::exchange(meshTransport_, std::move(transport));
    // Kept (weakly) so that the shutdown close reaches it while a holder still uses it.
    std::erase_if(replacedTransports_, [](const std::weak_ptr<MeshTransport>& w) { return w.expired(); });
    if (oldTransport) replacedTransports_.push_back(oldTransport);
    nodeToken_ = en.Token;
    enrollment_ = stored;
    // A peer fetch or a relay list that came while the set was built went to the old one.
    if (registry && lastPeers_ && lastPeers_ != peers) registry->Update(*lastPeers_);
    if (meshTransport_ && relayAddrs_ != relays) meshTransport_->SeedRelayAddresses(relayAddrs_);
  }
  // Closes and log lines outside the lock: the old objects are out of every reader's reach already. A
  // registry that came with a transport goes with that transport's last holder.
  for (auto& [key, rt] : oldCache) rt->CloseIdleConnections();
  oldCache.clear();
  if (oldRegistry && !oldTransport) (void)oldRegistry->Close();
  if (oldManager) (void)oldManager->Close();
  oldTransport.reset();
  if (!logger_) return;
  if (relayClientError) logger_->Error("relay_client_init_failed", {{"error", *relayClientError}});
  if (incomplete) {
    logger_->Error("incomplete_enrollment",
                   {{"message", "mesh cert present but no E2E private key - mesh tunneling disabled"},
                    {"node_id", en.ID},
                    {"mesh_ip", en.MeshIP}});
  }
}

std::shared_ptr<const agent::Enrollment> Edge::enrollment() const {
  std::shared_lock lock(mu_);
  return enrollment_;
}

void Edge::SetCoordinatorClientOptions(agent::ClientOptions options) {
  if (!options.Trust) options.Trust = coordinatorTrust_;
  std::unique_lock lock(mu_);
  coordinatorClientOptions_ = std::move(options);
}

void Edge::SetRelayAddresses(const std::vector<std::string>& addrs) {
  std::vector<std::string> list = normalizeRelayAddrs(addrs);
  std::shared_ptr<MeshTransport> t;
  {
    std::unique_lock lock(mu_);
    relayAddrs_ = list;
    t = meshTransport_;
  }
  if (t) t->SeedRelayAddresses(list);
}

std::shared_ptr<MeshTransport> Edge::currentMeshTransport() const {
  std::shared_lock lock(mu_);
  return meshTransport_;
}

std::shared_ptr<agent::E2EManager> Edge::e2eManager() const {
  std::shared_lock lock(mu_);
  return e2eManager_;
}

void Edge::CloseMeshTransport() {
  std::vector<std::shared_ptr<MeshTransport>> all;
  {
    std::shared_lock lock(mu_);
    if (meshTransport_) all.push_back(meshTransport_);
    for (const auto& w : replacedTransports_) {
      if (auto t = w.lock()) all.push_back(std::move(t));
    }
  }
  for (const auto& t : all) (void)t->Close();
}

asio::awaitable<base::Result<net::StreamPtr>> Edge::dialMeshServiceStream(base::ContextPtr ctx, std::string host,
                                                                         std::string serviceID,
                                                                         std::string targetPeerID) {
  if (meshServiceStreamDialer_) co_return co_await meshServiceStreamDialer_(ctx, host, serviceID, targetPeerID);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<MeshTransport> t = currentMeshTransport();
  if (!t) co_return base::Fail(std::string("mesh transport unavailable"));
  auto s = co_await t->DialServiceStream(ctx, host, serviceID, targetPeerID);
  if (!s) co_return base::Fail(s.error());
  // The handle rides along, so that a rebuild does not cut a session (a WebSocket, an L4 relay) that
  // outlives the task that dialled it.
  co_return callerStream(std::move(*s), ex, std::move(t));
}

std::function<void(const agent::Enrollment&)> enrollmentSinkUntil(std::shared_ptr<Edge> edge,
                                                                 base::ContextPtr stop) {
  return [edge = std::move(edge), stop = std::move(stop)](const agent::Enrollment& e) {
    if (!edge || (stop && stop->Done())) return;
    edge->SetEnrollment(e);
  };
}

}  // namespace kavren::ingress
