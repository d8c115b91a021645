#include "types/mesh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/netip.h"

namespace kavren::types {
namespace {

struct SequenceCase {
  const char* ip;
  int64_t sequence;
  const char* twin;
};

TEST(MeshAddressing, SequenceAndTwinOfDocumentedAddresses) {
  const SequenceCase cases[] = {
      {"100.64.0.1", 1, "fd6b:6176:7265::1"},
      {"100.64.1.2", 258, "fd6b:6176:7265::102"},
      {"100.127.255.254", 4194302, "fd6b:6176:7265::3f:fffe"},
      {"100.64.0.0", 0, ""},        // the range's first address has no twin
      {"100.127.255.255", 0, ""},   // nor its last
      {"100.128.0.1", 0, ""},       // outside the range
      {"10.0.0.1", 0, ""},
      {"::ffff:100.64.0.1", 1, "fd6b:6176:7265::1"},  // IPv4-mapped counts as IPv4
      {"fd6b:6176:7265::1", 0, ""},  // already IPv6
      {"", 0, ""},
      {"not an ip", 0, ""},
      {"100.64.0.1/10", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(MeshIPSequence(c.ip), c.sequence);
    EXPECT_EQ(MeshIPv6FromMeshIP(c.ip), c.twin);
  }
}

TEST(MeshAddressing, SequenceOutsideRangeHasNoAddress) {
  // MaxNodes - 1 is the offset of the range's last address, so it is refused just as 0 is; the
  // highest usable sequence is MaxNodes - 2.
  for (int64_t seq : {int64_t(0), int64_t(-1), MaxNodes - 1, MaxNodes, int64_t(1) << 40}) {
    EXPECT_EQ(MeshIPv6FromSequence(seq), "") << seq;
  }
  EXPECT_EQ(MeshIPv6FromSequence(1), "fd6b:6176:7265::1");
  EXPECT_EQ(MeshIPv6FromSequence(MaxNodes - 2), "fd6b:6176:7265::3f:fffe");
}

TEST(MeshAddressing, MappedMeshAddressIsMeshIPv4NotMeshIPv6) {
  auto mapped = base::ParseAddr("::ffff:100.64.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(IsMeshIP(*mapped));
  EXPECT_FALSE(IsMeshIPv6(*mapped));
  ASSERT_TRUE(ParseMeshIP("::ffff:100.64.0.1"));
  EXPECT_TRUE(ParseMeshIP("::ffff:100.64.0.1")->Is4());
  EXPECT_FALSE(IsMeshIP(base::IPAddr()));
  EXPECT_FALSE(IsMeshIPv6(base::IPAddr()));
}

TEST(NodeKind, Normalisation) {
  // Case and outer blanks do not count, system becomes platform, and an empty or unknown kind such
  // as relay falls back to peer.
  const std::pair<const char*, const char*> cases[] = {
      {"  System ", "platform"}, {"platform", "platform"}, {"PLATFORM", "platform"}, {"CORE", "core"},
      {"", "peer"},              {"peer", "peer"},         {"relay", "peer"},       {" \t", "peer"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeNodeKind(in), want) << '"' << in << '"';
}

// Cross-checks the conversions against Python's ipaddress module over the range's edges, a stride through the
// whole range, neighbours outside it and malformed texts.
TEST(MeshAddressing, AgreesWithPythonIpaddress) {
  // No answers stand beside these texts, as the script works them out. None may be empty or hold a
  // space, because the result lines are split on white space.
  std::vector<std::string> inputs = {
      "100.64.0.0",      "100.64.0.1",      "100.64.0.2",       "100.64.0.255",     "100.64.1.0",
      "100.64.1.2",      "100.64.255.255",  "100.65.0.0",       "100.127.255.253",  "100.127.255.254",
      "100.127.255.255", "100.63.255.255",  "100.128.0.0",      "10.0.0.1",         "0.0.0.0",
      "255.255.255.255", "100.64.0.256",    "100.064.0.1",      "1.2.3",            "abc",
      "::ffff:100.64.0.1", "::ffff:100.127.255.255", "::ffff:10.0.0.1", "fd6b:6176:7265::1",
      "fd6b:6176:7265:ffff:ffff:ffff:ffff:ffff", "fd6b:6176:7266::", "fd6b:6176:7264:ffff::1",
      "fd6b:6176:7265::3f:fffe", "::1", "fe80::1",
  };
  for (int64_t seq = 0; seq < MaxNodes; seq += 9973) {
    // The bits above the low 16 are added to 64 and the low 16 fill the last two octets: 9973
    // gives 100.64.38.245.
    inputs.push_back("100." + std::to_string(64 + (seq >> 16)) + "." + std::to_string((seq >> 8) & 255) + "." +
                     std::to_string(seq & 255));
  }

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/meshXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", py = std::string(dir) + "/t.py";
  {
    // Both streams close at the end of this block, which flushes the files before python3 opens
    // them.
    std::ofstream f(in);
    for (const auto& s : inputs) f << s << "\n";
    std::ofstream p(py);
    p << R"(import ipaddress, sys
net4 = ipaddress.ip_network("100.64.0.0/10")
net6 = ipaddress.ip_network("fd6b:6176:7265::/48")
for line in sys.stdin:
    text = line.rstrip("\n")
    try:
        ip = ipaddress.ip_address(text)
    except ValueError:
        print(text, 0, 0, "-", 0)
        continue
    v4 = ip if ip.version == 4 else ip.ipv4_mapped
    mesh4 = v4 is not None and v4 in net4
    mesh6 = ip.version == 6 and ip.ipv4_mapped is None and ip in net6
    seq = int(v4) - int(net4.network_address) if mesh4 else 0
    if not 1 <= seq <= net4.num_addresses - 2:
        seq = 0
    twin = str(ipaddress.IPv6Address(int(net6.network_address) + seq)) if seq else "-"
    print(text, int(mesh4), seq, twin, int(mesh6))
)";
  }
  std::string cmd = "python3 " + py + " < " + in + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream f(out);
  std::string line;
  size_t n = 0;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string text, twin;
    int mesh4 = 0, mesh6 = 0;
    int64_t seq = 0;
    ls >> text >> mesh4 >> seq >> twin >> mesh6;
    // The script prints a dash for a missing twin so that the line keeps five fields for the reads
    // above.
    if (twin == "-") twin.clear();
    SCOPED_TRACE(text);
    auto ip = base::ParseAddr(text);
    EXPECT_EQ(ip ? IsMeshIP(*ip) : false, mesh4 == 1);
    EXPECT_EQ(ip ? IsMeshIPv6(*ip) : false, mesh6 == 1);
    EXPECT_EQ(ParseMeshIP(text).has_value(), mesh4 == 1);
    EXPECT_EQ(MeshIPSequence(text), seq);
    EXPECT_EQ(MeshIPv6FromMeshIP(text), twin);
    if (!twin.empty()) {
      auto twinIP = base::ParseAddr(twin);
      ASSERT_TRUE(twinIP);
      EXPECT_TRUE(IsMeshIPv6(*twinIP));
      EXPECT_FALSE(IsMeshIP(*twinIP));
    }
    ++n;
  }
  // The loop checks only the lines it gets, so output cut short would pass without this count.
  EXPECT_EQ(n, inputs.size());
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(py.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kavren::types
