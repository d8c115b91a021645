// The heartbeat body the node sends (POST /v1/heartbeat) and the records that may ride in it. The node fills
// only the statistics; the inventory and command-result records belong to the coordinator contract for other
// node kinds and are written only when a caller passes them. Keys follow the records' declared order; optional
// keys are left out when empty, a time held by value is always written (the zero time as year 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "types/node_stats.h"

namespace kavren::agent {

struct NodeInventoryHost {
  std::string Hostname, OS, OSVersion, Kernel, Architecture, Platform;
};
struct NodeInventoryCPU {
  std::string Model, Vendor;
  int Cores = 0, Threads = 0;
  double FrequencyMHz = 0;
  int CacheSizeKB = 0;
};
struct NodeInventoryMemory {
  uint64_t TotalBytes = 0;
  std::string Type;
  int SpeedMHz = 0, Modules = 0;
  std::string Manufacturer;
};
struct NodeInventoryStorage {
  std::string RootPath, Type, Filesystem;
  uint64_t TotalBytes = 0, UsedBytes = 0, FreeBytes = 0;
};
struct NodeInventoryNetworkNIC {
  std::string Name, MACAddress;
  std::vector<std::string> IPAddresses;  // optional
  int MTU = 0, SpeedMbps = 0;
  std::string OperState;  // optional
  bool IsUp = false;
  std::string Kind;         // optional
  bool IsPhysical = false;  // optional
};
struct NodeInventory {
  base::Time CollectedAt;
  NodeInventoryHost Host;
  NodeInventoryCPU CPU;
  NodeInventoryMemory Memory;
  NodeInventoryStorage Storage;
  std::vector<NodeInventoryNetworkNIC> Network;  // optional
};

struct AgentCommandResult {
  std::string ID, Type, Status;
  std::string Error;  // optional
  base::Time ReportedAt;
};

struct HeartbeatRequest {
  std::string ID;
  std::vector<std::string> Endpoints;  // always written; empty is null
  std::string E2EPublicKey;            // always written
  bool RenewCert = false;
  std::string Kind, OS, Env, AgentVersion;
  std::optional<types::NodeStats> Stats;
  std::optional<NodeInventory> Inventory;
  std::vector<AgentCommandResult> CommandResults;
  std::optional<types::TrustHealthReport> TrustHealth;
  std::string HostFingerprint;
};

// Compact JSON with the node's escaping rules.
std::string EncodeHeartbeatRequest(const HeartbeatRequest& r);

}  // namespace kavren::agent
