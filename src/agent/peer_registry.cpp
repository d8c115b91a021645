/*
 * Builds hash tables from a peer list and answers lookups by mesh address, peer id or public key
 * from them. Update filters the peers into entries, fills a new table set while no lock is held,
 * and swaps it in under the write lock. Lookups copy their answer out under the read lock, because
 * a swap may release the tables as soon as that lock is gone. Close swaps in the shared empty set
 * and raises a flag that Update tests under the same lock, so a build already under way cannot
 * bring content back.
 */
#include "agent/peer_registry.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"

namespace kavren::agent {

using TextSet = std::unordered_set<std::string, base::StringHash, std::equal_to<>>;
// The transparent hash and equality let find take a string_view without building a std::string per
// lookup.
template <typename V>
using TextMap = std::unordered_map<std::string, V, base::StringHash, std::equal_to<>>;
// The two mesh addresses of one peer share one endpoint list and one exit-node set.
using EndpointList = std::shared_ptr<const std::vector<std::string>>;
using ExitSet = std::shared_ptr<const TextSet>;

struct PeerRegistry::Tables {
  TextMap<std::string> byIP;       // mesh address -> public key
  TextMap<std::string> byID;       // peer id -> mesh IPv4
  TextMap<std::string> byIDv6;     // peer id -> mesh IPv6
  TextMap<std::string> idByIP;     // mesh address -> peer id
  TextMap<std::string> byKey;      // public key -> mesh IPv4
  TextMap<std::string> byKeyIPv6;  // public key -> mesh IPv6
  TextMap<EndpointList> endpoints; // mesh address -> endpoints
  TextSet allowed;                 // public keys
  TextMap<ExitSet> exitByIP;       // mesh address -> exit node ids (absent when none)
};

namespace {

// New and closed registries share this one empty set, so tables_ is not null and lookups need no
// check for it.
const std::shared_ptr<const PeerRegistry::Tables>& emptyTables() {
  static const auto empty = std::make_shared<const PeerRegistry::Tables>();
  return empty;
}

template <typename M>
std::string lookup(const M& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Merges the three exit node fields into one set, which drops blanks and duplicates; null stands
// for a peer without exit nodes.
ExitSet peerExitNodeSet(const PeerStatus& p) {
  TextSet set;
  auto add = [&set](std::string_view id) {
    id = base::TrimSpace(id);
    if (!id.empty()) set.emplace(id);
  };
  add(p.SelectedExitNodeID);
  add(p.RouterLANExitNodeID);
  for (const std::string& id : p.RouterLANExitNodeIDs) add(id);
  if (set.empty()) return nullptr;
  return std::make_shared<const TextSet>(std::move(set));
}

// One accepted peer, its texts trimmed.
struct Entry {
  std::string key, addr4, addr6;
  // Points into the caller's peer list, so an entry must not outlive that list. Unlike the key and
  // the addresses, the id is not trimmed.
  const std::string* id;
  EndpointList endpoints;
  ExitSet exits;
};

std::shared_ptr<const PeerRegistry::Tables> buildTables(const std::vector<PeerStatus>& peers) {
  std::vector<Entry> entries;
  entries.reserve(peers.size());
  for (const PeerStatus& p : peers) {
    Entry e{std::string(base::TrimSpace(p.E2EPublicKey)), std::string(base::TrimSpace(p.MeshIP)),
            std::string(base::TrimSpace(p.MeshIPv6)), &p.ID, nullptr, nullptr};
    if (e.key.empty() || (e.addr4.empty() && e.addr6.empty())) continue;
    e.endpoints = std::make_shared<const std::vector<std::string>>(p.Endpoints);
    e.exits = peerExitNodeSet(p);
    entries.push_back(std::move(e));
  }

  // Each map is filled in a pass of its own, in list order (a later peer wins), so that its nodes lie close
  // together in memory: a lookup then touches fewer cache lines.
  auto t = std::make_shared<PeerRegistry::Tables>();
  const std::size_t n = entries.size();
  // Calls value once per non-empty address, so a peer with both addresses gets two entries per
  // map; hence the room for 2 * n, which is 6 for 3 peers.
  auto perAddress = [&entries](auto& map, auto value) {
    for (const Entry& e : entries) {
      if (!e.addr4.empty()) value(map, e, e.addr4);
      if (!e.addr6.empty()) value(map, e, e.addr6);
    }
  };
  t->idByIP.reserve(2 * n);
  perAddress(t->idByIP, [](auto& m, const Entry& e, const std::string& a) {
    if (!e.id->empty()) m[a] = *e.id;
  });
  t->byIP.reserve(2 * n);
  perAddress(t->byIP, [](auto& m, const Entry& e, const std::string& a) { m[a] = e.key; });
  t->endpoints.reserve(2 * n);
  perAddress(t->endpoints, [](auto& m, const Entry& e, const std::string& a) { m[a] = e.endpoints; });
  t->exitByIP.reserve(2 * n);
  // A null set is stored too, so a later peer without exit nodes replaces the set of an earlier
  // one at the same address. PeerUsesExitNode therefore tests the pointer as well as the iterator.
  perAddress(t->exitByIP, [](auto& m, const Entry& e, const std::string& a) { m[a] = e.exits; });
  t->byID.reserve(n);
  t->byIDv6.reserve(n);
  t->byKey.reserve(n);
  t->byKeyIPv6.reserve(n);
  t->allowed.reserve(n);
  for (const Entry& e : entries) {
    if (!e.addr4.empty()) {
      if (!e.id->empty()) t->byID[*e.id] = e.addr4;
      t->byKey[e.key] = e.addr4;
    }
    if (!e.addr6.empty()) {
      if (!e.id->empty()) t->byIDv6[*e.id] = e.addr6;
      t->byKeyIPv6[e.key] = e.addr6;
    }
    t->allowed.insert(e.key);
  }
  return t;
}

}  // namespace

PeerRegistry::PeerRegistry() : tables_(emptyTables()) {}
PeerRegistry::~PeerRegistry() = default;

std::shared_ptr<PeerRegistry> NewPeerRegistry() { return std::make_shared<PeerRegistry>(); }

void PeerRegistry::Update(const std::vector<PeerStatus>& peers) {
  std::shared_ptr<const Tables> next = buildTables(peers);
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    tables_.swap(next);
  }
  // next now holds the previous tables, released here outside the lock.
}

base::Status PeerRegistry::Close() {
  // After the swap this holds the dropped content and frees it when the function returns, outside
  // the lock. A second Close only swaps one empty set for another.
  std::shared_ptr<const Tables> old = emptyTables();
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    tables_.swap(old);
  }
  return base::Ok();
}

std::vector<std::string> PeerRegistry::EndpointsForIP(std::string_view meshAddr) const {
  std::shared_lock lock(mu_);
  auto it = tables_->endpoints.find(meshAddr);
  if (it == tables_->endpoints.end()) return {};
  // The pointer needs no null check: buildTables gives each accepted peer a list, even an empty
  // one.
  return *it->second;
}

std::string PeerRegistry::IDForIP(std::string_view meshAddr) const {
  std::shared_lock lock(mu_);
  return lookup(tables_->idByIP, meshAddr);
}

std::string PeerRegistry::PublicKeyForIP(std::string_view meshAddr) const {
  std::shared_lock lock(mu_);
  return lookup(tables_->byIP, meshAddr);
}

bool PeerRegistry::IsAllowedPublicKey(std::string_view publicKey) const {
  std::shared_lock lock(mu_);
  return tables_->allowed.find(publicKey) != tables_->allowed.end();
}

std::string PeerRegistry::MeshIPForPublicKey(std::string_view publicKey) const {
  std::shared_lock lock(mu_);
  return lookup(tables_->byKey, publicKey);
}

std::string PeerRegistry::MeshIPv6ForPublicKey(std::string_view publicKey) const {
  std::shared_lock lock(mu_);
  return lookup(tables_->byKeyIPv6, publicKey);
}

std::string PeerRegistry::IPForID(std::string_view peerID) const {
  std::shared_lock lock(mu_);
  return lookup(tables_->byID, peerID);
}

std::vector<std::string> PeerRegistry::AllMeshIPs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tables_->byIP.size());
  // Addresses are the keys here, so one that two peers share is listed once.
  for (const auto& [addr, key] : tables_->byIP) out.push_back(addr);
  return out;
}

bool PeerRegistry::PeerUsesExitNode(std::string_view meshAddr, std::string_view exitNodeID) const {
  if (meshAddr.empty() || exitNodeID.empty()) return false;
  // An id made only of blanks passes the test above and becomes empty here; peerExitNodeSet stores
  // no empty id, so the answer is false.
  const std::string_view want = base::TrimSpace(exitNodeID);
  std::shared_lock lock(mu_);
  auto it = tables_->exitByIP.find(meshAddr);
  if (it == tables_->exitByIP.end() || !it->second) return false;
  return it->second->find(want) != it->second->end();
}

}  // namespace kavren::agent
