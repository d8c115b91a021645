/*
 * Turns package manager output into a version and manager pair: a failed command and a blank
 * output both become an empty string, which sends detection on to the next manager, and the cache
 * stores whichever pair comes out.
 */
#include "agent/package_state.h"

#include "base/process.h"
#include "base/strings.h"

namespace kavren::agent {

std::string runPackageVersionCommand(const std::vector<std::string>& argv) {
  auto result = base::RunCommand(argv, "", kPackageProbeTimeout);
  if (!result || result->exitCode != 0) return {};
  return std::string(base::TrimSpace(result->stdoutText));
}

PackageState detectAgentPackageVersion() {
  std::string deb = runPackageVersionCommand({"dpkg-query", "-W", "-f=${Version}", kAgentPackageName});
  if (!deb.empty()) return {deb, "deb"};
  std::string rpm = runPackageVersionCommand({"rpm", "-q", "--qf", "%{VERSION}-%{RELEASE}", kAgentPackageName});
  if (!rpm.empty()) return {rpm, "rpm"};
  return {};
}

PackageStateCache::PackageStateCache(Probe probe, base::NowFunc now, base::Duration lifetime)
    : probe_(std::move(probe)), now_(std::move(now)), lifetime_(lifetime) {}

PackageState PackageStateCache::Get() {
  std::lock_guard lock(mu_);
  // The flag, not an empty state_, marks the first call, so an answer of "no package" is cached
  // too; at an age of exactly lifetime_ the probe runs again.
  if (probed_ && now_().Sub(probedAt_) < lifetime_) return state_;
  state_ = probe_();
  probed_ = true;
  probedAt_ = now_();  // the lifetime counts from the answer, not from the start of a slow probe
  return state_;
}

}  // namespace kavren::agent
