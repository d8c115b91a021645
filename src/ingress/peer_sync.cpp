// The Edge's side of the mesh peer directory: the registry it holds and the fetch that fills it.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/client.h"
#include "agent/peer_registry.h"
#include "base/strings.h"
#include "ingress/edge.h"
#include "server/logger.h"

namespace kavren::ingress {

std::shared_ptr<agent::PeerRegistry> Edge::peerRegistry() const {
  std::shared_lock lock(mu_);
  return peerRegistry_;
}

std::string Edge::peerIDForIP(std::string_view ip) const {
  // The registry's own lock nests inside mu_ (mu_ is always taken first); no shared count is touched.
  std::shared_lock lock(mu_);
  return peerRegistry_ ? peerRegistry_->IDForIP(ip) : std::string();
}

boost::asio::awaitable<void> Edge::peerSync(base::ContextPtr ctx) {
  std::string token;
  agent::ClientOptions options;
  {
    std::shared_lock lock(mu_);
    token = nodeToken_;
    options = coordinatorClientOptions_;
  }
  if (base::TrimSpace(coordinatorURL_).empty() || token.empty()) co_return;
  // A new client per fetch, so that its breaker never stays open across fetches.
  auto client = agent::NewClientWithOptions(coordinatorURL_, std::move(token), options);
  if (!client) {
    if (logger_) logger_->Error("peer_sync_client_init_failed", {{"error", client.error()}});
    co_return;
  }
  auto peers = co_await (*client)->FetchPeers(std::move(ctx));
  if (!peers) {
    if (logger_) logger_->Error("peer_sync_error", {{"error", peers.error()}});
    co_return;
  }
  // The registry current now, not the one at the start: an enrollment may have replaced it during the fetch.
  auto list = std::make_shared<const std::vector<agent::PeerStatus>>(std::move(*peers));
  std::shared_ptr<agent::PeerRegistry> registry;
  {
    std::unique_lock lock(mu_);
    lastPeers_ = list;
    registry = peerRegistry_;
  }
  if (registry) registry->Update(*list);
}

}  // namespace kavren::ingress
