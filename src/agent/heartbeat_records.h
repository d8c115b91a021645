// The records of the coordinator's heartbeat answer. The node uses only the mesh certificate fields and the
// auto-update record, but the whole answer is decoded strictly: a record whose keys carry the wrong JSON type
// (a port as a string, a command parameter that is not text) fails the answer as a whole, as the coordinator
// contract requires. Unknown keys are ignored; a missing time is the zero time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavren::agent {

// The `auto_update` record of the last successful heartbeat.
struct AutoUpdateConfig {
  bool Enabled = false;
  std::string Strategy;
  std::string Window, PinnedVersion, CurrentVersion, LastUpdateAt, LastUpdateStatus, CurrentRolloutID,
      CurrentRolloutStatus, RolloutTargetVersion;
  bool RolloutDryRun = false;
};

struct AgentCommand {
  std::string ID, Type;
  std::vector<std::string> Paths, Files;
  std::string Destination;
  std::map<std::string, std::string> Params;
  base::Time RequestedAt;
};

struct RemoteSSHAgentConfig {
  bool Enabled = false;
  int Port = 0;  // the platform word (32 bits on the reference build)
  std::vector<std::string> AuthorizedKeys, AllowedUsers;
  base::Time UpdatedAt;
};

struct RouterLANExitTarget {
  std::string PeerID, MeshIPv4;
};

struct RouterLANExitAgentConfig {
  bool Supported = false, Ready = false;
  std::string State, Reason;
  int64_t ActivePolicyVersion = 0;
  std::string ActivePolicyHash, ActiveExitPeerID, ActiveExitMeshIPv4;
  std::vector<RouterLANExitTarget> ActiveExits;
};

struct PeerExposureAgentConfig {
  std::string Mode;
  base::Time UpdatedAt;
};

struct HeartbeatResponse {
  std::string ID;
  bool IsExitNode = false;
  std::string SelectedExitNodeID;
  std::vector<AgentCommand> Commands;
  std::optional<RemoteSSHAgentConfig> RemoteSSH;
  std::optional<RouterLANExitAgentConfig> RouterLANExit;
  std::optional<PeerExposureAgentConfig> Exposure;
  bool Masquerade = false;
  std::string MeshCACert, MeshCert, MeshKey, SSHCAPubkey;
  int64_t SSHCARotationID = 0;
  std::optional<AutoUpdateConfig> AutoUpdate;
  std::string RenewRefusedReason;
};

// Errors: the JSON parser's, or `json: cannot unmarshal ... into field "<key>" ...` of the first bad value,
// or the time parser's for a time that is not RFC 3339.
base::Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body);

}  // namespace kavren::agent
