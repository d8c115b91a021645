// The host snapshot of every heartbeat (CPU, memory, root file system, network counters, uptime, agent
// package state, restart marker), and the process-wide trust-health report the heartbeat publishes.
//
// Collection never fails: a source that cannot be read leaves its fields at zero. It reads /proc, statvfs and
// /sys/class/net and may run the package probes (up to about 1.5 s once per ten minutes), so it blocks: the
// heartbeat task calls it through base::RunBlocking. A collector keeps the previous CPU sample, so the CPU
// figure covers the span since the previous collection without waiting. Collect is thread-safe, but two
// callers would split the CPU span between them: the heartbeat task is the one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/package_state.h"
#include "base/time.h"
#include "types/node_stats.h"

namespace kavren::agent {

inline constexpr const char* kAgentRestartMarkerPath = "/var/lib/kavren/agent/restart-required";
inline constexpr const char* kDefaultRestartReason = "agent restart required";

// Where the host facts are read; tests point these at fixture trees.
struct NodeStatsSources {
  std::string Proc = "/proc";
  std::string SysClassNet = "/sys/class/net";
  std::string DiskPath = "/";
  std::string RestartMarker = kAgentRestartMarkerPath;
};

// Busy and total jiffies of all CPUs together, from the first line of /proc/stat.
struct CPUSample {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CPUSample> ReadCPUSample(const std::string& procRoot);

class NodeStatsCollector {
 public:
  // previousCPU is the sample the first collection compares with (none: the first CPU figure is 0).
  NodeStatsCollector(NodeStatsSources sources, PackageStateCache& packages, base::NowFunc now,
                     base::Time processStart, std::optional<CPUSample> previousCPU);
  types::NodeStats Collect();

 private:
  NodeStatsSources sources_;
  PackageStateCache& packages_;
  base::NowFunc now_;
  base::Time processStart_;
  std::mutex cpuMu_;  // guards previousCPU_
  std::optional<CPUSample> previousCPU_;
};

// The moment the control-plane library was loaded, in UTC.
base::Time ProcessStartTime();
// A snapshot from the process-wide collector and package cache; the first CPU figure covers the span since
// the library was loaded. For the heartbeat task only (one caller).
types::NodeStats CollectNodeStats();

// The report every heartbeat carries; published whole and never changed afterwards. Thread-safe.
void SetCurrentTrustHealthReport(std::shared_ptr<const types::TrustHealthReport> report);
std::shared_ptr<const types::TrustHealthReport> CurrentTrustHealthReport();

// Trimmed content, or nullopt when unreadable or blank.
std::optional<std::string> agentReadSysfsString(const std::string& path);
// That content as a decimal unsigned 64-bit number.
std::optional<uint64_t> agentReadSysfsUint(const std::string& path);
// <sysClassNet>/<name>/operstate; nullopt for an empty name or a name that is not a single path element.
std::optional<std::string> agentInterfaceOperState(const std::string& sysClassNet, std::string_view name);

// The reason of a restart-marker file: the first non-blank "reason=" value or plain line (no "="), else "".
std::string parseAgentRestartMarkerReason(std::string_view content);
// Sets RestartRequired, RestartRequiredAt and RestartRequiredReason from the marker when it exists and is not
// a directory. The reason is read only from a regular file (a FIFO or device there gets the default reason).
void readAgentRestartMarker(const std::string& path, types::NodeStats& stats);

}  // namespace kavren::agent
