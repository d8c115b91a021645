#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint_class.h"
#include "base/process.h"

namespace kavren::agent {
namespace {

using namespace std::chrono_literals;

std::vector<base::Prefix> prefixes(std::initializer_list<const char*> texts) {
  std::vector<base::Prefix> out;
  for (const char* t : texts) out.push_back(*base::ParsePrefix(t));
  return out;
}

struct ClassCase {
  std::string endpoint;
  EndpointClass want;
};

void expectTable(const std::vector<ClassCase>& cases, const std::vector<base::Prefix>& local) {
  for (const ClassCase& c : cases) {
    EXPECT_EQ(String(ClassifyEndpointAddress(c.endpoint, local)), String(c.want)) << '"' << c.endpoint << '"';
  }
}

// What no local prefix decides.
TEST(EndpointClass, ClassesIndependentOfLocalNetworks) {
  const auto local = prefixes({"10.1.0.0/16", "fe80::/64", "100.64.0.0/10", "0.0.0.0/0"});
  expectTable(
      {
          {"203.0.113.7:4242", EndpointClassPublic},
          {"[2001:db8::1]:4242", EndpointClassPublic},
          {"  198.51.100.1:1  ", EndpointClassPublic},
          {"100.64.0.9:4242", EndpointClassMeshAddress},
          {"100.127.255.254", EndpointClassMeshAddress},
          {"[fd6b:6176:7265::9]:4242", EndpointClassMeshAddress},
          {"[::ffff:100.64.0.9]:4242", EndpointClassMeshAddress},
          {"peer.example.com:4242", EndpointClassUnknown},
          {"", EndpointClassUnknown},
          {" \t", EndpointClassUnknown},
          {":4242", EndpointClassUnknown},
          {"[]:4242", EndpointClassUnknown},
          {"10.0.0.5:1:2:x", EndpointClassUnknown},
          {"1.2.3.4%eth0:80", EndpointClassUnknown},
      },
      local);
}

TEST(EndpointClass, PrivateOnOrOffLink) {
  const auto local = prefixes({"10.1.0.0/16", "fe80::/64", "192.168.1.0/24"});
  expectTable(
      {
          {"10.1.2.3:4242", EndpointClassPrivateOnLink},
          {"10.2.0.1:4242", EndpointClassPrivateOffLink},
          {"10.1.0.5", EndpointClassPrivateOnLink},    // no port
          {"[10.1.0.5]", EndpointClassPrivateOnLink},  // brackets, no port
          {"[[10.1.0.5]]", EndpointClassPrivateOnLink},
          {"[fe80::1]:4242", EndpointClassPrivateOnLink},
          {"fe80::1", EndpointClassPrivateOnLink},  // a bare IPv6 address
          {"[fe80::1%eth0]:4242", EndpointClassPrivateOffLink},  // zoned: matches no prefix
          {"fe80::1%eth0", EndpointClassPrivateOffLink},
          {"[::ffff:192.168.1.4]:4242", EndpointClassPrivateOnLink},  // IPv4-mapped meets the IPv4 prefix
          {"[::ffff:192.168.1.4%eth0]:4242", EndpointClassPrivateOffLink},  // the zone survives unmapping
          {"172.16.0.1:1", EndpointClassPrivateOffLink},
          {"127.0.0.1:1", EndpointClassPrivateOffLink},
          {"169.254.1.1:1", EndpointClassPrivateOffLink},
          {"224.0.0.1:1", EndpointClassPrivateOffLink},
          {"[ff02::1]:1", EndpointClassPrivateOffLink},
          {"[fd00::1]:1", EndpointClassPrivateOffLink},
          {"0.0.0.0:1", EndpointClassPrivateOffLink},
          {"[::]:1", EndpointClassPrivateOffLink},
          {"[::1]:1", EndpointClassPrivateOffLink},
      },
      local);
  // Without local networks every private endpoint is off-link; the unspecified addresses too, unless a
  // prefix holds them.
  expectTable({{"10.1.2.3:4242", EndpointClassPrivateOffLink}}, {});
  expectTable({{"0.0.0.0:1", EndpointClassPrivateOnLink}, {"[::]:1", EndpointClassPrivateOnLink}},
              prefixes({"0.0.0.0/8", "::/128"}));
  // Invalid prefixes (length beyond the family's bits) never match.
  expectTable({{"10.1.2.3:1", EndpointClassPrivateOffLink}},
              {base::Prefix(*base::ParseAddr("10.1.0.0"), 33), base::Prefix(*base::ParseAddr("10.1.0.0"), -1)});
}

TEST(EndpointClass, TextsAndReachability) {
  struct Row {
    int value;
    const char* text;
    bool reachable;
  };
  for (const Row& r : std::vector<Row>{{0, "unknown", true},
                                       {1, "public", true},
                                       {2, "private_on_link", true},
                                       {3, "private_off_link", false},
                                       {4, "mesh_address", false},
                                       {5, "unknown", true},
                                       {-1, "unknown", true}}) {
    auto c = static_cast<EndpointClass>(r.value);
    EXPECT_EQ(String(c), r.text) << r.value;
    if (r.value >= 0 && r.value <= 4) {
      EXPECT_EQ(Reachable(c), r.reachable) << r.value;
      EXPECT_EQ(Skippable(c), !r.reachable) << r.value;
    }
  }
}

// The cache reads the interfaces once per 300 s, counts a failed (empty) read as a fill, and hands out copies.
TEST(LocalSubnetCache, RefreshesOnlyAfterTheTTL) {
  auto now = LocalSubnetCache::Clock::time_point{} + 1000s;
  int calls = 0;
  std::vector<std::vector<base::Prefix>> answers = {{}, prefixes({"10.1.0.0/16"}), prefixes({"10.2.0.0/16"})};
  LocalSubnetCache cache([&] { return answers.at(static_cast<std::size_t>(calls++)); }, [&] { return now; });

  EXPECT_TRUE(cache.Get().empty());  // the failed read
  now += 300s;
  EXPECT_TRUE(cache.Get().empty());  // exactly 300 s: still cached
  EXPECT_EQ(calls, 1);
  now += 1s;
  auto first = cache.Get();  // 301 s after the fill
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(first, prefixes({"10.1.0.0/16"}));
  now += 100s;
  first.clear();
  EXPECT_EQ(cache.Get(), prefixes({"10.1.0.0/16"}));  // the caller's copy was its own
  EXPECT_EQ(calls, 2);
  now += 201s;
  EXPECT_EQ(cache.Get(), prefixes({"10.2.0.0/16"}));
  EXPECT_EQ(calls, 3);
}

TEST(EndpointSkipLogger, EachKeyOnce) {
  auto gate = NewEndpointSkipLogger();
  EXPECT_TRUE(gate->ShouldLog("peer-a|10.0.0.1:1"));
  EXPECT_FALSE(gate->ShouldLog("peer-a|10.0.0.1:1"));
  EXPECT_FALSE(ShouldLog(gate.get(), "peer-a|10.0.0.1:1"));
  EXPECT_TRUE(ShouldLog(gate.get(), "peer-b|10.0.0.1:1"));
  EXPECT_FALSE(ShouldLog(nullptr, "never-seen"));

  // Of several tasks offering one new key at once, exactly one is let through.
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (gate->ShouldLog("raced")) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

// The half of RealInterfacesInANamespace that runs inside the namespace (run only by it).
TEST(EndpointNetns, DISABLED_ClassifyAgainstRealInterfaces) {
  const std::vector<base::Prefix> local = DefaultLocalSubnets();
  auto has = [&](const char* text) { return std::count(local.begin(), local.end(), *base::ParsePrefix(text)) == 1; };
  EXPECT_TRUE(has("10.1.0.1/16")) << "host bits are kept";
  EXPECT_TRUE(has("fe80::1/64"));
  for (const base::Prefix& p : local) EXPECT_TRUE(p.Addr().Zone().empty()) << p.String();
  expectTable(
      {
          {"10.1.2.3:4242", EndpointClassPrivateOnLink},
          {"10.1.255.255", EndpointClassPrivateOnLink},
          {"10.2.0.1:4242", EndpointClassPrivateOffLink},
          {"192.168.1.4:4242", EndpointClassPrivateOffLink},
          {"[::ffff:10.1.0.9]:4242", EndpointClassPrivateOnLink},
          {"[fe80::1]:4242", EndpointClassPrivateOnLink},
          {"[fe80::1%d0]:4242", EndpointClassPrivateOffLink},
          {"[fe80::2%1]:4242", EndpointClassPrivateOffLink},
          {"100.64.0.9:4242", EndpointClassMeshAddress},
          {"[fd6b:6176:7265::9]:4242", EndpointClassMeshAddress},
          {"203.0.113.7:4242", EndpointClassPublic},
          {"peer.example.com:4242", EndpointClassUnknown},
      },
      local);
  // Within the TTL the cache keeps what it read, even after the interface is gone.
  ASSERT_TRUE(base::RunCommand({"ip", "link", "del", "d0"}, "", 10 * base::kSecond));
  EXPECT_EQ(DefaultLocalSubnets(), local);
  const std::vector<base::Prefix> now = LocalInterfacePrefixes();
  EXPECT_TRUE(std::none_of(now.begin(), now.end(),
                           [](const base::Prefix& p) { return p.Addr() == *base::ParseAddr("10.1.0.1"); }));
}

// Runs the half above in a new network namespace with one interface d0 holding 10.1.0.1/16 and fe80::1/64.
// A dummy interface where the kernel offers that type, else one end of a veth pair (same addresses).
TEST(EndpointNetns, RealInterfacesInANamespace) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script =
      "set -e\n"
      "ip link add d0 type dummy 2>/dev/null || ip link add d0 type veth peer name d0peer\n"
      "ip addr add 10.1.0.1/16 dev d0\n"
      "ip addr add fe80::1/64 dev d0 nodad\n"
      "ip link set d0 up\n"
      "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=EndpointNetns.DISABLED_ClassifyAgainstRealInterfaces\n";
  auto run = base::RunCommand({"unshare", "-n", "sh", "-c", script, self}, "", 60 * base::kSecond);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->stdoutText << run->stderrText;
  EXPECT_NE(run->stdoutText.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdoutText;
}

}  // namespace
}  // namespace kavren::agent
