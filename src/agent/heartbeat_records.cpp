/*
 * Turns the body of a heartbeat answer into a HeartbeatResponse. The parsed document is read key
 * by key through an ObjectReader, and nested objects go to one helper each, which fills a record
 * and returns a Status. A failure in a helper travels back through the enclosing reader to its
 * Done() check, so the caller gets either the whole answer or an error, never a partly filled one.
 */
#include "agent/heartbeat_records.h"

#include <nlohmann/json.hpp>

#include "agent/wire_time.h"
#include "base/json.h"

namespace kavren::agent {

namespace {

using base::json::ObjectReader;
using base::json::Value;

// Reads the plain keys first and the time last, directly from v. With both a numeric "id" and a
// malformed "requested_at", the error returned is therefore the one for "id".
base::Status decodeCommand(const Value& v, AgentCommand& c) {
  ObjectReader r(v);
  r.Str("id", c.ID)
      .Str("type", c.Type)
      .StrList("paths", c.Paths)
      .StrList("files", c.Files)
      .Str("destination", c.Destination)
      .StrMap("params", c.Params);
  if (auto st = r.Done(); !st) return st;
  return ReadTimeKey(v, "requested_at", c.RequestedAt);
}

base::Status decodeRemoteSSH(const Value& v, RemoteSSHAgentConfig& c) {
  ObjectReader r(v);
  r.Bool("enabled", c.Enabled)
      .Int("port", c.Port)
      .StrList("authorized_keys", c.AuthorizedKeys)
      .StrList("allowed_users", c.AllowedUsers);
  if (auto st = r.Done(); !st) return st;
  return ReadTimeKey(v, "updated_at", c.UpdatedAt);
}

base::Status decodeRouterLANExit(const Value& v, RouterLANExitAgentConfig& c) {
  ObjectReader r(v);
  r.Bool("supported", c.Supported)
      .Bool("ready", c.Ready)
      .Str("state", c.State)
      .Str("reason", c.Reason)
      .Int64("active_policy_version", c.ActivePolicyVersion)
      .Str("active_policy_hash", c.ActivePolicyHash)
      .Str("active_exit_peer_id", c.ActiveExitPeerID)
      .Str("active_exit_mesh_ipv4", c.ActiveExitMeshIPv4)
      .Array("active_exits", [&](const Value& e) -> base::Status {
        // Each element has a reader of its own, whose errors the outer reader cannot see, so its
        // Done() status must be returned from here. A target is appended only once complete, which
        // keeps the order of the JSON array.
        RouterLANExitTarget t;
        ObjectReader tr(e);
        tr.Str("peer_id", t.PeerID).Str("mesh_ipv4", t.MeshIPv4);
        if (auto st = tr.Done(); !st) return st;
        c.ActiveExits.push_back(std::move(t));
        return base::Ok();
      });
  return r.Done();
}

base::Status decodeExposure(const Value& v, PeerExposureAgentConfig& c) {
  ObjectReader r(v);
  r.Str("mode", c.Mode);
  if (auto st = r.Done(); !st) return st;
  return ReadTimeKey(v, "updated_at", c.UpdatedAt);
}

// "last_update_at" is read as plain text, unlike the times of the other records, so a string that
// is not a valid time does not fail the answer. Strategy, window and statuses are likewise stored
// without a check against known values.
base::Status decodeAutoUpdate(const Value& v, AutoUpdateConfig& c) {
  ObjectReader r(v);
  r.Bool("enabled", c.Enabled)
      .Str("strategy", c.Strategy)
      .Str("window", c.Window)
      .Str("pinned_version", c.PinnedVersion)
      .Str("current_version", c.CurrentVersion)
      .Str("last_update_at", c.LastUpdateAt)
      .Str("last_update_status", c.LastUpdateStatus)
      .Str("current_rollout_id", c.CurrentRolloutID)
      .Str("current_rollout_status", c.CurrentRolloutStatus)
      .Str("rollout_target_version", c.RolloutTargetVersion)
      .Bool("rollout_dry_run", c.RolloutDryRun);
  return r.Done();
}

// A nested record held by reference: absent or null leaves it absent.
template <typename T, typename F>
void optionalRecord(ObjectReader& r, std::string_view key, std::optional<T>& out, F decode) {
  // This function returns nothing, so a decoding error can only reach the caller through r and its
  // later Done(); a caller that skipped that check would lose it.
  r.Object(key, [&](const Value& v) -> base::Status {
    // Decoding goes into a local record, so out is never engaged with half-read fields.
    T rec;
    if (auto st = decode(v, rec); !st) return st;
    out = std::move(rec);
    return base::Ok();
  });
}

}  // namespace

base::Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  HeartbeatResponse h;
  ObjectReader r(*doc);
  r.Str("id", h.ID)
      .Bool("is_exit_node", h.IsExitNode)
      .Str("selected_exit_node_id", h.SelectedExitNodeID)
      .Array("commands", [&](const Value& v) -> base::Status {
        // One bad command fails the whole answer, including the commands before it. Ids are not
        // compared, so two commands with the same id are both kept, in order.
        AgentCommand c;
        if (auto st = decodeCommand(v, c); !st) return st;
        h.Commands.push_back(std::move(c));
        return base::Ok();
      });
  optionalRecord(r, "remote_ssh", h.RemoteSSH, decodeRemoteSSH);
  optionalRecord(r, "router_lan_exit", h.RouterLANExit, decodeRouterLANExit);
  optionalRecord(r, "exposure", h.Exposure, decodeExposure);
  r.Bool("masquerade", h.Masquerade)
      .Str("mesh_ca_cert", h.MeshCACert)
      .Str("mesh_cert", h.MeshCert)
      .Str("mesh_key", h.MeshKey)
      .Str("sshca_pubkey", h.SSHCAPubkey)
      .Int64("sshca_rotation_id", h.SSHCARotationID);
  optionalRecord(r, "auto_update", h.AutoUpdate, decodeAutoUpdate);
  r.Str("renew_refused_reason", h.RenewRefusedReason);
  // The one check for every key read above, nested records included. It must stay after the last
  // read and before h is returned.
  if (auto st = r.Done(); !st) return base::Fail(st.error());
  return h;
}

}  // namespace kavren::agent
