// The node's directory of the other mesh peers, filled from the coordinator's peer list.
//
// Ownership: one registry per enrollment, held by shared_ptr (the Edge, the end-to-end manager and the mesh
// transport share it); the Edge's peer fetch calls Update, the Edge closes it when the enrollment changes.
//
// Threading: any thread may call any operation. The content is one immutable table set; Update builds the
// next one without any lock and takes the write side only to swap the pointer, so a lookup never waits for a
// build and sees either the whole previous list or the whole new one. A lookup holds the read side (one
// shard of a sharded lock, no shared reference count) for one map access and the copy of its result.
//
// Texts are stored and compared exactly as given (mesh addresses trimmed by Update, lookups never trim).
// Nothing here reports an error: peers without a key or without any mesh address are skipped silently.
// After Close every lookup gives the empty result and Update is ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/peer_status.h"
#include "base/error.h"
#include "base/rwlock.h"

namespace kavren::agent {

class PeerRegistry {
 public:
  PeerRegistry();
  ~PeerRegistry();
  PeerRegistry(const PeerRegistry&) = delete;
  PeerRegistry& operator=(const PeerRegistry&) = delete;

  // Replaces the whole content with the peers of this list (in order; a later peer's values win in the
  // maps keyed by a text it shares with an earlier one).
  void Update(const std::vector<PeerStatus>& peers);

  // A copy of the peer's advertised "host:port" endpoints, as sent; empty when unknown.
  std::vector<std::string> EndpointsForIP(std::string_view meshAddr) const;
  // The id of the peer owning this mesh IPv4 or IPv6 address; "" when none.
  std::string IDForIP(std::string_view meshAddr) const;
  // The peer's end-to-end public key text (standard base64); "" when none.
  std::string PublicKeyForIP(std::string_view meshAddr) const;
  bool IsAllowedPublicKey(std::string_view publicKey) const;
  std::string MeshIPForPublicKey(std::string_view publicKey) const;
  std::string MeshIPv6ForPublicKey(std::string_view publicKey) const;
  // The peer's mesh IPv4 address by peer id; "" when none.
  std::string IPForID(std::string_view peerID) const;
  // Every registered mesh address (IPv4 and IPv6), in no fixed order.
  std::vector<std::string> AllMeshIPs() const;
  // Whether the peer at meshAddr (exact text) named exitNodeID (trimmed) as one of its exit nodes.
  bool PeerUsesExitNode(std::string_view meshAddr, std::string_view exitNodeID) const;

  // Drops the content for good; always succeeds.
  base::Status Close();

  struct Tables;

 private:
  mutable base::ShardedSharedMutex mu_;
  // Guarded by mu_ (the pointer; the tables behind it never change).
  std::shared_ptr<const Tables> tables_;
  bool closed_ = false;
};

std::shared_ptr<PeerRegistry> NewPeerRegistry();

}  // namespace kavren::agent
