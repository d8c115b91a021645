/*
 * Checks how the host fingerprint is built: identifier files become labelled components, the
 * components are hashed into one digest, and the digest is shortened for logs. The component cases
 * write a small tree into a temporary directory and pass that directory as the root, so each row
 * lists the files it depends on. The digest and log cases call their functions directly with
 * literal text and need no files.
 */
#include "agent/hostfp.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kavren::agent {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A fixture tree standing in for the host's identifier files.
std::vector<std::string> ComponentsOf(const Files& files) {
  testing::TempDir root;
  for (const auto& [path, content] : files) {
    // The keys are absolute paths, so they are appended as text. The / operator of fs::path would
    // drop the root when its right side is absolute, and the write would go to the host's own
    // /etc.
    fs::path p = root.Path() + path;
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the components are read.
    std::ofstream(p, std::ios::binary) << content;
  }
  return enrollmentHostFingerprintComponents(root.Path());
}

constexpr const char* kMachineID = "/etc/machine-id";
constexpr const char* kDbusMachineID = "/var/lib/dbus/machine-id";
constexpr const char* kProductUUID = "/sys/class/dmi/id/product_uuid";
constexpr const char* kBoardSerial = "/sys/class/dmi/id/board_serial";
constexpr const char* kPackageID = "/sys/devices/system/cpu/cpu0/topology/physical_package_id";
constexpr const char* kCPUInfo = "/proc/cpuinfo";
constexpr const char* kCPUInfoText = "processor\t: 0\nvendor_id\t: X\nmodel name\t: Example CPU @ 2GHz \nflags\t: a\n";

struct SourceCase {
  const char* name;
  Files files;
  std::vector<std::string> want;
};

const SourceCase kSourceCases[] = {
    {"nothing readable", {}, {}},
    {"machine id only", {{kMachineID, " abc\n"}}, {"machine-id:abc"}},
    {"blank machine id falls back to the dbus copy",
     {{kMachineID, " \n\t"}, {kDbusMachineID, "def\n"}},
     {"machine-id:def"}},
    {"first machine id wins", {{kMachineID, "abc"}, {kDbusMachineID, "def"}}, {"machine-id:abc"}},
    {"the model line keeps its colon", {{kCPUInfo, kCPUInfoText}}, {"cpu-model:: Example CPU @ 2GHz"}},
    {"package id replaces the model", {{kPackageID, "0\n"}, {kCPUInfo, kCPUInfoText}}, {"cpu-pkg-id:0"}},
    {"blank package id reads the model",
     {{kPackageID, "\n"}, {kCPUInfo, kCPUInfoText}},
     {"cpu-model:: Example CPU @ 2GHz"}},
    {"cpuinfo without a model line", {{kCPUInfo, "processor\t: 0\n"}}, {}},
    {"every source, sorted by bytes",
     {{kMachineID, "m"}, {kProductUUID, "U-1"}, {kBoardSerial, "S 2"}, {kPackageID, "1"}},
     {"cpu-pkg-id:1", "dmi-board-serial:S 2", "dmi-product-uuid:U-1", "machine-id:m"}},
};

class HostSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(HostSources, Components) { EXPECT_EQ(ComponentsOf(GetParam().files), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, HostSources, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so the spaces and commas of the row titles are
                           // replaced.
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Known answers computed outside this code (Python hashlib over the 16-byte prefix and the joined text).
TEST(HostFingerprint, DigestOfSortedTrimmedComponents) {
  EXPECT_EQ(enrollmentHostFingerprintFromComponents({"machine-id:abc"}),
            "sha256:7da8764208b265c3a48552ab4937f6d770287b379525f866cccc8bd49a33b4af");
  const std::string ab = "sha256:153c8a3a2214ae2f9a2c6c58145a3a1eeeff320a6fcedf283c9bb07ea390075c";
  EXPECT_EQ(enrollmentHostFingerprintFromComponents({"b", "a"}), ab);         // order does not matter
  EXPECT_EQ(enrollmentHostFingerprintFromComponents({" a\n", "", "b "}), ab);  // trimmed, empties dropped
  // With nothing left to hash the result is an empty string, not the digest of empty text, so a
  // host without identifiers stays recognisable.
  EXPECT_EQ(enrollmentHostFingerprintFromComponents({}), "");
  EXPECT_EQ(enrollmentHostFingerprintFromComponents({" ", ""}), "");
  // 7 characters for "sha256:" and 64 hex digits.
  EXPECT_EQ(enrollmentHostFingerprintFromComponents({"machine-id:abc"}).size(), 71u);
}

TEST(HostFingerprint, LogForm) {
  EXPECT_EQ(LocalFingerprintForLog(""), "hostfp=unavailable");
  // 18 characters are kept: the 7 of the prefix and 11 hex digits.
  EXPECT_EQ(LocalFingerprintForLog("sha256:7da8764208b265c3a48552ab4937f6d770287b379525f866cccc8bd49a33b4af"),
            "hostfp=sha256:7da8764208b...");
  EXPECT_EQ(LocalFingerprintForLog("short"), "hostfp=short");
  EXPECT_EQ(LocalFingerprintForLog("12345678901234567"), "hostfp=12345678901234567");    // 17: whole
  EXPECT_EQ(LocalFingerprintForLog("123456789012345678"), "hostfp=123456789012345678...");  // 18: cut
}

}  // namespace
}  // namespace kavren::agent
