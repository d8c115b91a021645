// The host snapshot and trust-health records that every heartbeat carries ("stats" and "trust_health" of the
// heartbeat body). The node only writes them; the writers follow the records' key order and omission rules.
//
// The shared records also have mesh-route, capability and exposure members; the ingress node never fills
// them, so they are not held here and their keys never appear in its heartbeats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace kavren::base::json {
class Writer;
}

namespace kavren::types {

struct NodeNetworkStats {
  std::string Name;       // "name"
  std::string OperState;  // "oper_state", omitted when empty
  bool IsUp = false;      // "is_up"
  uint64_t RXBytes = 0;   // "rx_bytes"
  uint64_t TXBytes = 0;   // "tx_bytes"
  uint64_t RXErrors = 0;  // "rx_errors", omitted when 0
  uint64_t TXErrors = 0;  // "tx_errors", omitted when 0
  uint64_t DropsIn = 0;   // "drops_in", omitted when 0
  uint64_t DropsOut = 0;  // "drops_out", omitted when 0

  void Write(base::json::Writer& w) const;
};

struct NodeStats {
  double CPUUsage = 0;                    // "cpu_usage", percent
  double MemoryUsage = 0;                 // "memory_usage", percent
  double DiskUsage = 0;                   // "disk_usage", percent of the file system holding "/"
  uint64_t NetworkRXBytes = 0;            // "network_rx_bytes"
  uint64_t NetworkTXBytes = 0;            // "network_tx_bytes"
  std::vector<NodeNetworkStats> Network;  // "network", omitted when empty
  uint64_t UptimeSeconds = 0;             // "uptime_seconds"
  base::Time ProcessStartedAt;            // "process_started_at", always written
  std::string PackageVersion;             // "package_version", omitted when empty
  std::string PackageManager;             // "package_manager", omitted when empty: "deb" or "rpm"
  bool RestartRequired = false;           // "restart_required", omitted when false
  std::string RestartRequiredReason;      // "restart_required_reason", omitted when empty
  base::Time RestartRequiredAt;           // "restart_required_at", always written (zero time: no marker)
  base::Time CollectedAt;                 // "collected_at"

  void Write(base::json::Writer& w) const;
  std::string ToJson() const;
};

struct TrustHealthReport {
  std::string CertIssuerID;              // "cert_issuer_id", omitted when empty
  std::vector<std::string> BundleCAIDs;  // "bundle_ca_ids", sorted, omitted when empty
  int64_t SSHCAPinRotationID = 0;        // "sshca_pin_rotation_id", omitted when 0
  int64_t CertNotAfterUnix = 0;          // "cert_not_after_unix", omitted when 0

  void Write(base::json::Writer& w) const;
  std::string ToJson() const;
};

}  // namespace kavren::types
