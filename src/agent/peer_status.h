// One entry of the coordinator's peer list (GET /v1/peers), passed unchanged to the peer registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavren::agent {

struct PeerStatus {
  std::string ID;                              // "id"
  std::string Name;                            // "name"
  std::string MeshIP;                          // "mesh_ip"
  std::string MeshIPv6;                        // "mesh_ipv6", optional
  std::string DNSName;                         // "dns_name"
  base::Time LastSeen;                         // "last_seen"
  std::string Status;                          // "status"
  std::vector<std::string> Endpoints;          // "endpoints": host and port each
  std::string E2EPublicKey;                    // "e2e_public_key", base64
  std::string SelectedExitNodeID;              // "selected_exit_node_id", optional
  std::string RouterLANExitNodeID;             // "router_lan_exit_node_id", optional
  std::vector<std::string> RouterLANExitNodeIDs;  // "router_lan_exit_node_ids", optional
};

// Decodes the answer: a JSON array of peers, or null (no peers). A value of the wrong JSON type anywhere
// fails the whole answer; unknown keys are ignored.
base::Result<std::vector<PeerStatus>> DecodePeerList(std::string_view body);

}  // namespace kavren::agent
