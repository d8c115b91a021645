// Which version of the agent package the host's package manager records, for the heartbeat's statistics.
//
// The probes start dpkg-query, then rpm (found through PATH, no shell), each bounded by 750 ms; their answers,
// failures included, are cached for 600 s so a host is probed at most once per ten minutes. Everything here
// blocks the calling thread (up to about 1.5 s): call it on the blocking pool.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace kavren::agent {

inline constexpr base::Duration kPackageProbeTimeout = 750 * base::kMillisecond;
inline constexpr base::Duration kPackageStateCacheLifetime = 600 * base::kSecond;
inline constexpr const char* kAgentPackageName = "kavren-agent";

struct PackageState {
  std::string Version;  // "" when no package manager knows the package
  std::string Manager;  // "deb", "rpm" or ""
  bool operator==(const PackageState&) const = default;
};

// Runs argv with kPackageProbeTimeout; its standard output trimmed, or "" when it cannot start, exits
// non-zero or runs out of time (the whole process group is killed and reaped).
std::string runPackageVersionCommand(const std::vector<std::string>& argv);

// dpkg-query first ("deb"), then rpm ("rpm"); the first non-empty answer wins.
PackageState detectAgentPackageVersion();

// The cache in front of the probes. Thread-safe; the mutex is held while a probe runs, so concurrent callers
// wait for one probe instead of starting their own.
class PackageStateCache {
 public:
  using Probe = std::function<PackageState()>;
  explicit PackageStateCache(Probe probe = detectAgentPackageVersion, base::NowFunc now = base::SystemNow(),
                             base::Duration lifetime = kPackageStateCacheLifetime);

  // The cached pair when the last probe is younger than the lifetime, else a new probe's pair.
  PackageState Get();

 private:
  Probe probe_;
  base::NowFunc now_;
  base::Duration lifetime_;
  std::mutex mu_;
  bool probed_ = false;
  base::Time probedAt_;
  PackageState state_;
};

}  // namespace kavren::agent
