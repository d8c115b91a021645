/*
 * Turns the host snapshot and trust-health records into JSON. Each Write appends one complete
 * object to the caller's writer, so a record can stand alone or sit inside a larger document,
 * which is how NodeStats nests its network entries. ToJson runs Write on a fresh writer and
 * returns the text. Keys come out in the order of the calls.
 */
#include "types/node_stats.h"

#include "base/json.h"

namespace kavren::types {
namespace {

// Key and value are written together or not at all, since a key without a value would break the
// object.
void OptionalUint(base::json::Writer& w, std::string_view key, uint64_t v) {
  if (v != 0) w.Key(key).Uint(v);
}
void OptionalString(base::json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

void NodeNetworkStats::Write(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("name").String(Name);
  OptionalString(w, "oper_state", OperState);
  w.Key("is_up").Bool(IsUp);
  w.Key("rx_bytes").Uint(RXBytes);
  w.Key("tx_bytes").Uint(TXBytes);
  OptionalUint(w, "rx_errors", RXErrors);
  OptionalUint(w, "tx_errors", TXErrors);
  OptionalUint(w, "drops_in", DropsIn);
  OptionalUint(w, "drops_out", DropsOut);
  w.EndObject();
}

void NodeStats::Write(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("cpu_usage").Double(CPUUsage);
  w.Key("memory_usage").Double(MemoryUsage);
  w.Key("disk_usage").Double(DiskUsage);
  w.Key("network_rx_bytes").Uint(NetworkRXBytes);
  w.Key("network_tx_bytes").Uint(NetworkTXBytes);
  if (!Network.empty()) {
    w.Key("network").BeginArray();
    for (const auto& n : Network) n.Write(w);
    w.EndArray();
  }
  w.Key("uptime_seconds").Uint(UptimeSeconds);
  w.Key("process_started_at").String(base::FormatRFC3339Nano(ProcessStartedAt));
  OptionalString(w, "package_version", PackageVersion);
  OptionalString(w, "package_manager", PackageManager);
  if (RestartRequired) w.Key("restart_required").Bool(true);
  // Tested apart from the flag above: a reason that is set is written even when "restart_required"
  // is left out.
  OptionalString(w, "restart_required_reason", RestartRequiredReason);
  w.Key("restart_required_at").String(base::FormatRFC3339Nano(RestartRequiredAt));
  w.Key("collected_at").String(base::FormatRFC3339Nano(CollectedAt));
  w.EndObject();
}

std::string NodeStats::ToJson() const {
  base::json::Writer w;
  Write(w);
  return w.Take();
}

void TrustHealthReport::Write(base::json::Writer& w) const {
  w.BeginObject();
  OptionalString(w, "cert_issuer_id", CertIssuerID);
  if (!BundleCAIDs.empty()) {
    w.Key("bundle_ca_ids").BeginArray();
    for (const auto& id : BundleCAIDs) w.String(id);
    w.EndArray();
  }
  // OptionalUint would not do for these signed fields: it would turn -1 into 18446744073709551615,
  // while Int keeps the sign.
  if (SSHCAPinRotationID != 0) w.Key("sshca_pin_rotation_id").Int(SSHCAPinRotationID);
  if (CertNotAfterUnix != 0) w.Key("cert_not_after_unix").Int(CertNotAfterUnix);
  w.EndObject();
}

std::string TrustHealthReport::ToJson() const {
  base::json::Writer w;
  Write(w);
  return w.Take();
}

}  // namespace kavren::types
