// Host fingerprint: a SHA-256 over hardware and installation identifiers of the machine, sent with every
// heartbeat and shortened for the start-up log. Computed afresh at every call (no cache), so a hardware change
// shows at the next heartbeat. Stateless and thread-safe; reads a few small files, never fails.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavren::agent {

// Put in front of the components before hashing so this digest is never equal to another use of the same
// identifiers. Exactly 16 bytes; the coordinator uses the same value.
inline constexpr std::string_view kHostFingerprintDomain = "kavren-hostfp-v1";
static_assert(kHostFingerprintDomain.size() == 16);

// "sha256:" and 64 lowercase hex digits, or "" when no source could be read.
std::string CurrentEnrollmentHostFingerprint();
// "hostfp=unavailable", or "hostfp=" and the first 18 characters of the fingerprint followed by "..."
// (the whole fingerprint when it is shorter than 18 characters).
std::string LocalFingerprintForLog();
std::string LocalFingerprintForLog(std::string_view fingerprint);

// The sources are read under root ("" in production; tests point it at a fixture tree). Each component is a
// source tag ending in ":" followed by the source's trimmed value: machine id (the first of /etc/machine-id
// and /var/lib/dbus/machine-id with a value), DMI product UUID, DMI board serial, CPU package id, and only
// without a package id the "model name" line of /proc/cpuinfo.
void addHostFingerprintSources(std::set<std::string>& components, std::string_view root = "");
// The distinct components, sorted in byte order.
std::vector<std::string> enrollmentHostFingerprintComponents(std::string_view root = "");
// The fingerprint of the components: each trimmed, empty ones dropped, sorted, joined by "\n", hashed after
// the domain prefix. "" when none is left.
std::string enrollmentHostFingerprintFromComponents(const std::vector<std::string>& components);
// A file's content trimmed of white space at both ends; "" when it cannot be read.
std::string readSysfsStringTrimmed(const std::string& path);

}  // namespace kavren::agent
