// The Edge's mesh side: the identity it holds, and the peer registry, end-to-end manager and mesh transport
// built from it.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "agent/client.h"
#include "agent/e2e.h"
#include "agent/identity.h"
#include "agent/peer_registry.h"
#include "base/strings.h"
#include "crypto/x25519.h"
#include "ingress/edge.h"
#include "ingress/mesh/transport.h"
#include "server/logger.h"

namespace kavren::ingress {

namespace {

// The handle the Edge and its tasks share: when the last copy goes (the Edge replaced it and every task that
// took it is done), the transport is closed. Its own coroutines hold the transport itself, not this handle,
// so they do not keep it open.
std::shared_ptr<MeshTransport> holderHandle(std::shared_ptr<MeshTransport> t) {
  MeshTransport* raw = t.get();
  return std::shared_ptr<MeshTransport>(raw, [t = std::move(t)](MeshTransport*) mutable {
    (void)t->Close();
    t.reset();
  });
}

// A service stream that keeps its transport's handle, so that a rebuild does not cut a session (a WebSocket,
// an L4 relay) that outlives the task that dialled it.
class heldStream final : public net::Stream {
 public:
  heldStream(std::unique_ptr<streamConn> s, std::shared_ptr<MeshTransport> t) : s_(std::move(s)), t_(std::move(t)) {}
  ~heldStream() override {
    // The stream goes before the handle: the transport's close must not meet it still open.
    s_.reset();
  }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override { return s_->ReadSome(buf); }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override { return s_->WriteAll(data); }
  asio::awaitable<base::Status> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  bool IdleReadable() override { return s_->IdleReadable(); }
  bool WatchIdle(std::function<void()> onActivity) override { return s_->WatchIdle(std::move(onActivity)); }
  void UnwatchIdle() override { s_->UnwatchIdle(); }
  asio::awaitable<base::Status> WaitReadable() override { return s_->WaitReadable(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::unique_ptr<streamConn> s_;
  std::shared_ptr<MeshTransport> t_;
};

}  // namespace

void Edge::SetEnrollment(agent::Enrollment e) {
  auto stored = std::make_shared<const agent::Enrollment>(std::move(e));
  const agent::Enrollment& en = *stored;
  std::shared_ptr<agent::PeerRegistry> oldRegistry;
  std::shared_ptr<agent::E2EManager> oldManager;
  std::shared_ptr<MeshTransport> oldTransport;
  std::optional<base::Error> relayClientError;
  bool incomplete = false;
  {
    // Held from the first step to the last, so that no reader sees a half-built set.
    std::unique_lock lock(mu_);
    ClearTransportCache();
    oldRegistry = std::move(peerRegistry_);
    oldManager = std::move(e2eManager_);
    oldTransport = std::move(meshTransport_);
    peerRegistry_.reset();
    e2eManager_.reset();
    meshTransport_.reset();
    nodeToken_ = en.Token;
    enrollment_ = stored;

    if (!en.E2EPrivateKey.empty()) {
      if (auto key = agent::ParseE2EPrivateKey(en.E2EPrivateKey)) {
        auto registry = agent::NewPeerRegistry();
        if (lastPeers_) registry->Update(*lastPeers_);
        const std::string privateKey(key->begin(), key->end());
        // The public half is derived rather than decoded from the record: nothing reads it on this node, and a
        // stored text that is damaged or belongs to another pair would otherwise cost the manager.
        auto publicKey = crypto::X25519PublicKey(privateKey);
        if (publicKey) {
          if (auto manager = agent::NewE2EManager(privateKey, *publicKey, registry)) e2eManager_ = std::move(*manager);
        }
        peerRegistry_ = std::move(registry);
      }
    }

    if (!en.MeshCert.empty() && !en.MeshKey.empty()) {
      if (peerRegistry_) {
        MeshTransport::Options options;
        options.reaperExecutor = meshExecutor_;
        auto t = NewMeshTransport(en, peerRegistry_, logger_, metrics_, std::move(options));
        t->SeedRelayAddresses(relayAddrs_);
        if (!base::TrimSpace(coordinatorURL_).empty() && !en.Token.empty()) {
          auto client = agent::NewClientWithOptions(coordinatorURL_, en.Token, agent::ClientOptions{});
          if (client) t->SetRelayClient(std::move(*client));
          else relayClientError = client.error();
        }
        meshTransport_ = holderHandle(std::move(t));
      } else {
        incomplete = true;
      }
    }
  }
  // Closes and log lines outside the lock: the old objects are out of every reader's reach already.
  if (oldRegistry) (void)oldRegistry->Close();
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
  if (auto t = currentMeshTransport()) (void)t->Close();
}

asio::awaitable<base::Result<net::StreamPtr>> Edge::dialMeshServiceStream(base::ContextPtr ctx, std::string host,
                                                                         std::string serviceID,
                                                                         std::string targetPeerID) {
  if (meshServiceStreamDialer_) co_return co_await meshServiceStreamDialer_(ctx, host, serviceID, targetPeerID);
  std::shared_ptr<MeshTransport> t = currentMeshTransport();
  if (!t) co_return base::Fail(std::string("mesh transport unavailable"));
  auto s = co_await t->DialServiceStream(ctx, host, serviceID, targetPeerID);
  if (!s) co_return base::Fail(s.error());
  net::StreamPtr out = std::make_unique<heldStream>(std::move(*s), std::move(t));
  co_return out;
}

}  // namespace kavren::ingress
