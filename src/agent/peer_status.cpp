/*
 * Decodes a peer list all or nothing: an error from the parser, from one element or from its
 * timestamp is returned in place of the peers gathered so far.
 */
#include "agent/peer_status.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavren::agent {

base::Result<std::vector<PeerStatus>> DecodePeerList(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  std::vector<PeerStatus> peers;
  base::Status st = base::json::ReadArray(*doc, [&](const base::json::Value& v) -> base::Status {
    PeerStatus p;
    std::string lastSeen;
    // Tells a missing last_seen from an empty string, which look the same in lastSeen: a missing
    // one leaves p.LastSeen at its default, an empty one still goes to ParseRFC3339. The key is
    // looked for first because a const operator[] needs it to exist.
    bool lastSeenIsString = v.is_object() && v.contains("last_seen") && v["last_seen"].is_string();
    base::json::ObjectReader r(v);
    r.Str("id", p.ID)
        .Str("name", p.Name)
        .Str("mesh_ip", p.MeshIP)
        .Str("mesh_ipv6", p.MeshIPv6)
        .Str("dns_name", p.DNSName)
        .Str("last_seen", lastSeen)
        .Str("status", p.Status)
        .StrList("endpoints", p.Endpoints)
        .Str("e2e_public_key", p.E2EPublicKey)
        .Str("selected_exit_node_id", p.SelectedExitNodeID)
        .Str("router_lan_exit_node_id", p.RouterLANExitNodeID)
        .StrList("router_lan_exit_node_ids", p.RouterLANExitNodeIDs);
    if (auto done = r.Done(); !done) return done;
    if (lastSeenIsString) {
      auto t = base::ParseRFC3339(lastSeen);
      if (!t) return base::Fail(t.error());
      p.LastSeen = *t;
    }
    peers.push_back(std::move(p));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return peers;
}

}  // namespace kavren::agent
