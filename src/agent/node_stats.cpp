/*
 * Builds one snapshot of the host's load, counters and restart state from /proc, sysfs, statvfs
 * and a marker file. Collect runs the readers in turn; one that finds its source unreadable yields
 * nothing, and the rest of the snapshot is still filled. CPU use is the difference between two
 * samples, so the collector keeps the latest sample between calls under a lock. CollectNodeStats
 * holds one collector for the process, primed with a sample taken at static initialization. The
 * trust report is separate process-wide state, swapped and read under its own lock.
 */
#include "agent/node_stats.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/hostfp.h"
#include "base/file.h"
#include "base/strings.h"

namespace kavren::agent {
namespace {

constexpr std::size_t kProcFileMax = 4u << 20;  // /proc/net/dev with thousands of interfaces still fits

// Whitespace-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the caller's text, which must outlive them. A newline is not a separator,
  // so callers cut the text into lines first.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // i equals start only after trailing blanks; without the test "a b " would give a third, empty
    // field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Text that is not an unsigned number reads as 0, which for an interface counter makes
// FillFromSysfs look the value up again.
uint64_t ParseCounter(std::string_view text) {
  auto v = base::ParseUint(text);
  return v ? *v : 0;
}

// Used share of physical memory: (total - available) / total, as the kernel estimates what is available.
std::optional<double> MemoryUsedPercent(const std::string& procRoot) {
  auto text = base::ReadFile(procRoot + "/meminfo", kProcFileMax);
  if (!text) return std::nullopt;
  // Optional, so that a reported 0 for MemAvailable is not confused with a missing line, which
  // selects the estimate below.
  std::optional<uint64_t> total, available;
  uint64_t freeKB = 0, buffers = 0, cached = 0;
  for (const auto& line : base::Split(*text, "\n")) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    uint64_t v = ParseCounter(f[1]);
    if (f[0] == "MemTotal:") total = v;
    else if (f[0] == "MemAvailable:") available = v;
    else if (f[0] == "MemFree:") freeKB = v;
    else if (f[0] == "Buffers:") buffers = v;
    else if (f[0] == "Cached:") cached = v;
  }
  if (!total || *total == 0) return std::nullopt;
  uint64_t avail = available ? *available : freeKB + buffers + cached;  // kernels before 3.14
  // Both are unsigned: without the cap an estimate above the total would wrap the subtraction to a
  // huge number.
  if (avail > *total) avail = *total;
  // The unit cancels out. With MemTotal 8000, no MemAvailable, MemFree 1000, Buffers 500 and
  // Cached 2500, avail is 4000 and the result 50.0.
  return static_cast<double>(*total - avail) / static_cast<double>(*total) * 100.0;
}

// Used share of the space an unprivileged user could have: used / (used + available to non-root).
std::optional<double> DiskUsedPercent(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  double frsize = static_cast<double>(st.f_frsize);
  // f_bfree includes the blocks reserved for root and f_bavail does not, so the reserve is in
  // neither term. With 100 blocks, 20 free and 15 of those available, used is 80 and the result 80
  // / 95, about 84.2 percent.
  double used = static_cast<double>(st.f_blocks - st.f_bfree) * frsize;
  double avail = static_cast<double>(st.f_bavail) * frsize;
  // A file system that reports no blocks would otherwise divide 0 by 0.
  if (used + avail <= 0) return std::nullopt;
  return used / (used + avail) * 100.0;
}

std::optional<uint64_t> UptimeSeconds(const std::string& procRoot) {
  auto text = base::ReadFile(procRoot + "/uptime", kProcFileMax);
  if (!text) return std::nullopt;
  auto f = Fields(base::TrimSpace(*text));
  if (f.empty()) return std::nullopt;
  auto v = base::ParseFloat(f[0]);
  // Converting NaN, an infinity or a value such as -3 to uint64_t is undefined, so these are
  // turned away first. The cast cuts the fraction: 350735.47 gives 350735.
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// One row of /proc/net/dev.
struct InterfaceCounters {
  std::string name;
  uint64_t rxBytes = 0, txBytes = 0, rxErrors = 0, txErrors = 0, rxDropped = 0, txDropped = 0;
};

std::optional<std::vector<InterfaceCounters>> ReadNetDev(const std::string& procRoot) {
  auto text = base::ReadFile(procRoot + "/net/dev", kProcFileMax);
  if (!text) return std::nullopt;
  std::vector<InterfaceCounters> out;
  for (const auto& line : base::Split(*text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines have "|" but no ":"
    auto f = Fields(std::string_view(line).substr(colon + 1));
    // Index 11 is the highest read below, hence at least 12 fields. Eight receive columns come
    // first, so the transmit bytes are at 8, and transmit errors and drops at 8 + 2 and 8 + 3.
    if (f.size() < 12) continue;
    InterfaceCounters c;
    c.name = std::string(base::TrimSpace(std::string_view(line).substr(0, colon)));
    c.rxBytes = ParseCounter(f[0]);
    c.rxErrors = ParseCounter(f[2]);
    c.rxDropped = ParseCounter(f[3]);
    c.txBytes = ParseCounter(f[8]);
    c.txErrors = ParseCounter(f[10]);
    c.txDropped = ParseCounter(f[11]);
    out.push_back(std::move(c));
  }
  return out;
}

// "lo" must match whole, so that an interface called "lowpan0" is not taken for loopback.
bool IsLoopbackName(std::string_view name) { return name == "lo" || name.starts_with("Loopback"); }

// Guards names that are joined into sysfs paths: ".." or "a/b" would lead out of the interface's
// own directory, and a NUL would end the path early in a C call.
bool IsSinglePathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Counters the statistics source reported as 0 are read from sysfs instead.
void FillFromSysfs(const std::string& sysClassNet, const std::string& name, std::string_view file,
                   uint64_t& counter) {
  // A true 0 and an unparsable counter look alike here, so both are looked up; if that fails too,
  // the counter stays 0.
  if (counter != 0) return;
  if (auto v = agentReadSysfsUint(sysClassNet + "/" + name + "/statistics/" + std::string(file))) counter = *v;
}

void CollectNetwork(const NodeStatsSources& src, types::NodeStats& stats) {
  auto interfaces = ReadNetDev(src.Proc);
  if (interfaces) {
    for (const auto& c : *interfaces) {
      if (IsLoopbackName(c.name)) continue;
      types::NodeNetworkStats n{.Name = c.name, .RXBytes = c.rxBytes, .TXBytes = c.txBytes,
                                .RXErrors = c.rxErrors, .TXErrors = c.txErrors, .DropsIn = c.rxDropped,
                                .DropsOut = c.txDropped};
      if (!n.Name.empty()) {
        if (auto state = agentInterfaceOperState(src.SysClassNet, n.Name)) {
          n.OperState = *state;
          // Drivers that do not track link state, such as tun devices, report "unknown" while they
          // work, so it counts as up.
          n.IsUp = *state == "up" || *state == "unknown";
        }
        if (IsSinglePathElement(n.Name)) {
          FillFromSysfs(src.SysClassNet, n.Name, "rx_bytes", n.RXBytes);
          FillFromSysfs(src.SysClassNet, n.Name, "tx_bytes", n.TXBytes);
          FillFromSysfs(src.SysClassNet, n.Name, "rx_errors", n.RXErrors);
          FillFromSysfs(src.SysClassNet, n.Name, "tx_errors", n.TXErrors);
          FillFromSysfs(src.SysClassNet, n.Name, "rx_dropped", n.DropsIn);
          FillFromSysfs(src.SysClassNet, n.Name, "tx_dropped", n.DropsOut);
        }
      }
      // Added after the sysfs lookups, so that the totals equal the sum of the listed rows.
      stats.NetworkRXBytes += n.RXBytes;
      stats.NetworkTXBytes += n.TXBytes;
      stats.Network.push_back(std::move(n));
    }
  }
  // The second test also protects the loop below, which dereferences interfaces.
  if (!stats.Network.empty() || !interfaces) return;
  // No interface but loopback: the all-interface total, loopback included.
  for (const auto& c : *interfaces) {
    stats.NetworkRXBytes += c.rxBytes;
    stats.NetworkTXBytes += c.txBytes;
  }
}

const base::Time kProcessStart = base::Time::Now();
// Gives the first Collect a sample to subtract from; without it the first snapshot would carry no
// CPU figure.
const std::optional<CPUSample> kProcessStartCPU = ReadCPUSample("/proc");

// Guards the pointer only. The report behind it is const, so readers use it without the lock. The
// pointer is null until a report is set.
std::shared_mutex gTrustMu;
std::shared_ptr<const types::TrustHealthReport> gTrust;

}  // namespace

std::optional<CPUSample> ReadCPUSample(const std::string& procRoot) {
  auto text = base::ReadFile(procRoot + "/stat", kProcFileMax);
  if (!text) return std::nullopt;
  std::string_view first = *text;
  first = first.substr(0, first.find('\n'));
  auto f = Fields(first);
  // Needs the label and the first four columns, up to idle; later columns that are absent stay 0.
  // The label must be "cpu" exactly, since "cpu0" is the row of a single core.
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
  uint64_t v[8] = {};
  for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = ParseCounter(f[i + 1]);
  CPUSample s;
  for (uint64_t x : v) s.total += x;
  // Indexes 3 and 4 are idle and iowait. "cpu 100 0 50 800 50 0 0 0" gives total 1000 and busy
  // 150.
  s.busy = s.total - v[3] - v[4];
  return s;
}

NodeStatsCollector::NodeStatsCollector(NodeStatsSources sources, PackageStateCache& packages,
                                       base::NowFunc now, base::Time processStart,
                                       std::optional<CPUSample> previousCPU)
    : sources_(std::move(sources)),
      packages_(packages),
      now_(std::move(now)),
      processStart_(processStart),
      previousCPU_(previousCPU) {}

types::NodeStats NodeStatsCollector::Collect() {
  types::NodeStats stats;
  stats.CollectedAt = now_();
  stats.ProcessStartedAt = processStart_;

  if (auto cpu = ReadCPUSample(sources_.Proc)) {
    std::lock_guard lock(cpuMu_);
    // Equal totals would divide by 0, and a value below the previous one, as when concurrent calls
    // arrive out of order, would wrap the unsigned subtraction. In both cases CPUUsage is left
    // unset.
    if (previousCPU_ && cpu->total > previousCPU_->total && cpu->busy >= previousCPU_->busy) {
      double busy = static_cast<double>(cpu->busy - previousCPU_->busy);
      double total = static_cast<double>(cpu->total - previousCPU_->total);
      // From busy 150 of 1000 to 210 of 1200 is 60 / 200, or 30.0. The cap matters when iowait
      // falls: busy up 30 and iowait down 10 make total rise by 20, which would be 150.
      stats.CPUUsage = std::min(100.0, busy / total * 100.0);
    }
    // Stored even when the comparison was refused, so the next call measures from this sample and
    // not from a stale one.
    previousCPU_ = cpu;
  }
  if (auto mem = MemoryUsedPercent(sources_.Proc)) stats.MemoryUsage = *mem;
  if (auto disk = DiskUsedPercent(sources_.DiskPath)) stats.DiskUsage = *disk;
  CollectNetwork(sources_, stats);
  if (auto up = UptimeSeconds(sources_.Proc)) {
    stats.UptimeSeconds = *up;
  } else {
    // Without a readable uptime the age of the process stands in. A negative span gives 0, as the
    // cast would turn it into a huge number.
    auto since = stats.CollectedAt.Sub(processStart_);
    stats.UptimeSeconds = since.count() > 0 ? static_cast<uint64_t>(since / base::kSecond) : 0;
  }
  PackageState pkg = packages_.Get();
  stats.PackageVersion = pkg.Version;
  stats.PackageManager = pkg.Manager;
  readAgentRestartMarker(sources_.RestartMarker, stats);
  return stats;
}

base::Time ProcessStartTime() { return kProcessStart; }

types::NodeStats CollectNodeStats() {
  // Declared before the collector that is given a reference to it, so it is built first and
  // destroyed last.
  static PackageStateCache packages;
  static NodeStatsCollector collector(NodeStatsSources{}, packages, base::SystemNow(), kProcessStart,
                                      kProcessStartCPU);
  return collector.Collect();
}

void SetCurrentTrustHealthReport(std::shared_ptr<const types::TrustHealthReport> report) {
  std::unique_lock lock(gTrustMu);
  gTrust = std::move(report);
}

// The returned copy keeps its report alive after the lock is released, even if a newer one
// replaces it meanwhile.
std::shared_ptr<const types::TrustHealthReport> CurrentTrustHealthReport() {
  std::shared_lock lock(gTrustMu);
  return gTrust;
}

std::optional<std::string> agentReadSysfsString(const std::string& path) {
  std::string value = readSysfsStringTrimmed(path);
  if (value.empty()) return std::nullopt;
  return value;
}

// Unlike ParseCounter, bad text gives nullopt and not 0, so a caller can keep the value it already
// has.
std::optional<uint64_t> agentReadSysfsUint(const std::string& path) {
  auto text = agentReadSysfsString(path);
  if (!text) return std::nullopt;
  auto v = base::ParseUint(*text);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> agentInterfaceOperState(const std::string& sysClassNet, std::string_view name) {
  // Checked here as well because CollectNetwork asks for the state before it tests the name
  // itself.
  if (!IsSinglePathElement(name)) return std::nullopt;
  return agentReadSysfsString(sysClassNet + "/" + std::string(name) + "/operstate");
}

// The first line that yields a reason wins: a non-empty "reason=" value, or a line without "=".
// Given "time=5", "reason=" and "kernel update" on three lines, the first two are passed over and
// the result is "kernel update".
std::string parseAgentRestartMarkerReason(std::string_view content) {
  for (const auto& raw : base::Split(content, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    constexpr std::string_view kReason = "reason=";
    if (line.starts_with(kReason)) {
      std::string_view value = base::TrimSpace(line.substr(kReason.size()));
      if (!value.empty()) return std::string(value);
      continue;
    }
    if (line.find('=') == std::string_view::npos) return std::string(line);
  }
  return {};
}

void readAgentRestartMarker(const std::string& path, types::NodeStats& stats) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  // The marker's presence alone sets the flag; its content only supplies the reason.
  stats.RestartRequired = true;
  stats.RestartRequiredAt = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  std::string reason;
  // Only a regular file is read: opening a FIFO planted at the path would block the heartbeat for good.
  if (S_ISREG(st.st_mode)) {
    if (auto content = base::ReadFile(path, kProcFileMax)) reason = parseAgentRestartMarkerReason(*content);
  }
  // Reached with an empty reason when the marker is not a regular file, cannot be read or names
  // none.
  stats.RestartRequiredReason = reason.empty() ? kDefaultRestartReason : reason;
}

}  // namespace kavren::agent
