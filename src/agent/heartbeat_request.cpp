/*
 * Writes a HeartbeatRequest as JSON text in a single pass over a Writer. Keys come out in the
 * order of the calls, so moving a line changes the body. Required keys are written even when their
 * value is empty, while optional ones are tested first, since a key once written needs a value
 * after it. Nested records write only their value; the code that calls them writes the key.
 */
#include "agent/heartbeat_request.h"

#include "base/json.h"

namespace kavren::agent {

namespace {

using base::json::Writer;

void optStr(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

// Gives [] for an empty list. Both callers test for emptiness first, because they need something
// else then: null for "endpoints", no key at all for "ip_addresses".
void writeStrList(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeTime(Writer& w, std::string_view key, base::Time t) { w.Key(key).String(base::FormatRFC3339Nano(t)); }

// The host, cpu, memory and storage objects are always present, with empty strings and zeros for
// unknown values; only "network" can be missing.
void writeInventory(Writer& w, const NodeInventory& inv) {
  w.BeginObject();
  writeTime(w, "collected_at", inv.CollectedAt);
  const auto& h = inv.Host;
  w.Key("host").BeginObject();
  w.Key("hostname").String(h.Hostname).Key("os").String(h.OS).Key("os_version").String(h.OSVersion);
  w.Key("kernel").String(h.Kernel).Key("architecture").String(h.Architecture).Key("platform").String(h.Platform);
  w.EndObject();
  const auto& c = inv.CPU;
  w.Key("cpu").BeginObject();
  w.Key("model").String(c.Model).Key("vendor").String(c.Vendor).Key("cores").Int(c.Cores);
  w.Key("threads").Int(c.Threads).Key("frequency_mhz").Double(c.FrequencyMHz).Key("cache_size_kb").Int(c.CacheSizeKB);
  w.EndObject();
  const auto& m = inv.Memory;
  w.Key("memory").BeginObject();
  // Byte counts are uint64_t and go through Uint; a signed conversion would turn values from 2^63
  // upwards negative.
  w.Key("total_bytes").Uint(m.TotalBytes).Key("type").String(m.Type).Key("speed_mhz").Int(m.SpeedMHz);
  w.Key("modules").Int(m.Modules).Key("manufacturer").String(m.Manufacturer);
  w.EndObject();
  const auto& s = inv.Storage;
  w.Key("storage").BeginObject();
  w.Key("root_path").String(s.RootPath).Key("type").String(s.Type).Key("filesystem").String(s.Filesystem);
  w.Key("total_bytes").Uint(s.TotalBytes).Key("used_bytes").Uint(s.UsedBytes).Key("free_bytes").Uint(s.FreeBytes);
  w.EndObject();
  if (!inv.Network.empty()) {
    w.Key("network").BeginArray();
    for (const auto& n : inv.Network) {
      w.BeginObject();
      w.Key("name").String(n.Name).Key("mac_address").String(n.MACAddress);
      if (!n.IPAddresses.empty()) writeStrList(w.Key("ip_addresses"), n.IPAddresses);
      w.Key("mtu").Int(n.MTU).Key("speed_mbps").Int(n.SpeedMbps);
      optStr(w, "oper_state", n.OperState);
      w.Key("is_up").Bool(n.IsUp);
      optStr(w, "kind", n.Kind);
      // Written only as true, so a missing key stands for false. "is_up" is different: it is
      // written either way.
      if (n.IsPhysical) w.Key("is_physical").Bool(true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

std::string EncodeHeartbeatRequest(const HeartbeatRequest& r) {
  Writer w;
  w.BeginObject();
  w.Key("id").String(r.ID);
  // No endpoints gives "endpoints":null, one gives an array with one string. The key itself is
  // never dropped.
  if (r.Endpoints.empty()) {
    w.Key("endpoints").Null();
  } else {
    writeStrList(w.Key("endpoints"), r.Endpoints);
  }
  w.Key("e2e_public_key").String(r.E2EPublicKey);
  if (r.RenewCert) w.Key("renew_cert").Bool(true);
  optStr(w, "kind", r.Kind);
  optStr(w, "os", r.OS);
  optStr(w, "env", r.Env);
  optStr(w, "agent_version", r.AgentVersion);
  if (r.Stats) r.Stats->Write(w.Key("stats"));
  if (r.Inventory) writeInventory(w.Key("inventory"), *r.Inventory);
  // In each result only "error" is optional; id, type and status are written even when empty.
  if (!r.CommandResults.empty()) {
    w.Key("command_results").BeginArray();
    for (const auto& c : r.CommandResults) {
      w.BeginObject();
      w.Key("id").String(c.ID).Key("type").String(c.Type).Key("status").String(c.Status);
      optStr(w, "error", c.Error);
      writeTime(w, "reported_at", c.ReportedAt);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.TrustHealth) r.TrustHealth->Write(w.Key("trust_health"));
  optStr(w, "host_fingerprint", r.HostFingerprint);
  w.EndObject();
  // Taken only after the outermost object is closed, so the text is complete JSON.
  return w.Take();
}

}  // namespace kavren::agent
