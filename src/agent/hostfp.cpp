/*
 * Derives a stable identifier for the machine from files under a root directory. Sources are read
 * into a set of tagged components, which are then sorted, joined and hashed behind a fixed prefix.
 * A source that is unreadable or blank simply adds no component, so the digest covers whatever
 * could be read and changes when that selection changes.
 */
#include "agent/hostfp.h"

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/hmac.h"

namespace kavren::agent {
namespace {

// Identifier files are tiny; /proc/cpuinfo grows with the core count (about 1.5 KiB per core), so it keeps
// the reader's default room: a cut read would drop the component and change the fingerprint.
constexpr std::size_t kSourceFileMax = 1u << 20;
constexpr std::size_t kLogPrefixChars = 18;  // "sha256:" and 11 hex digits

void addComponent(std::set<std::string>& components, std::string_view tag, std::string_view value) {
  // Tested before the tag is added, since "machine-id:" alone would pass the later check and be
  // hashed as if it were an identifier.
  if (value.empty()) return;
  std::string component(tag);
  component += value;
  std::string_view trimmed = base::TrimSpace(component);
  if (!trimmed.empty()) components.emplace(trimmed);
}

// The value after the "model name" key of the first such line, with the separating colon kept in front.
std::string cpuModel(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  for (const auto& line : base::Split(*text, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    constexpr std::string_view kKey = "model name";
    // Only the key is cut off, so "model name : Example CPU" yields ": Example CPU" and the
    // component "cpu-model:: Example CPU". Removing the extra colon would change the fingerprint
    // of hosts that use this source.
    if (trimmed.starts_with(kKey)) return std::string(base::TrimSpace(trimmed.substr(kKey.size())));
  }
  return {};
}

}  // namespace

std::string readSysfsStringTrimmed(const std::string& path) {
  auto text = base::ReadFile(path, kSourceFileMax);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

void addHostFingerprintSources(std::set<std::string>& components, std::string_view root) {
  const std::string r(root);
  std::string machineID = readSysfsStringTrimmed(r + "/etc/machine-id");
  // Also tried when the first file exists but is blank. Both paths share one tag, so the same id
  // gives the same component from either.
  if (machineID.empty()) machineID = readSysfsStringTrimmed(r + "/var/lib/dbus/machine-id");
  addComponent(components, "machine-id:", machineID);
  addComponent(components, "dmi-product-uuid:", readSysfsStringTrimmed(r + "/sys/class/dmi/id/product_uuid"));
  addComponent(components, "dmi-board-serial:", readSysfsStringTrimmed(r + "/sys/class/dmi/id/board_serial"));
  std::string packageID = readSysfsStringTrimmed(r + "/sys/devices/system/cpu/cpu0/topology/physical_package_id");
  // The test is for text, not for a number: package id "0" counts as present and gives
  // "cpu-pkg-id:0".
  if (!packageID.empty()) {
    addComponent(components, "cpu-pkg-id:", packageID);
  } else {
    addComponent(components, "cpu-model:", cpuModel(r + "/proc/cpuinfo"));
  }
}

std::vector<std::string> enrollmentHostFingerprintComponents(std::string_view root) {
  std::set<std::string> components;
  addHostFingerprintSources(components, root);
  return {components.begin(), components.end()};  // std::set orders by bytes
}

// Trims and sorts again because any list may be passed in; the order of the input does not matter.
// Duplicates are not removed here, so a repeated component changes the digest.
std::string enrollmentHostFingerprintFromComponents(const std::vector<std::string>& components) {
  std::vector<std::string> kept;
  for (const auto& c : components) {
    std::string_view t = base::TrimSpace(c);
    if (!t.empty()) kept.emplace_back(t);
  }
  // Without this, a host with no sources would get the hash of the bare prefix, the same on each
  // such host.
  if (kept.empty()) return {};
  std::sort(kept.begin(), kept.end());
  std::string input(kHostFingerprintDomain);
  for (size_t i = 0; i < kept.size(); ++i) {
    // The newline goes only between components, none after the prefix:
    // "kavren-hostfp-v1cpu-pkg-id:0", a newline, then "machine-id:abc".
    if (i > 0) input += '\n';
    input += kept[i];
  }
  return "sha256:" + base::HexEncode(crypto::SHA256(input));
}

std::string CurrentEnrollmentHostFingerprint() {
  return enrollmentHostFingerprintFromComponents(enrollmentHostFingerprintComponents());
}

std::string LocalFingerprintForLog(std::string_view fingerprint) {
  if (fingerprint.empty()) return "hostfp=unavailable";
  if (fingerprint.size() < kLogPrefixChars) return "hostfp=" + std::string(fingerprint);
  return "hostfp=" + std::string(fingerprint.substr(0, kLogPrefixChars)) + "...";
}

std::string LocalFingerprintForLog() { return LocalFingerprintForLog(CurrentEnrollmentHostFingerprint()); }

}  // namespace kavren::agent
