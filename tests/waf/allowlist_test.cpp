// The global IP allowlist: parsing, ordering, IPv4-mapped containment, the environment, concurrent use.
#include "waf/allowlist.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::waf {
namespace {

using Texts = std::vector<std::string>;

TEST(IPAllowlist, SetSkipsBadEntriesAndOrdersLongestFirst) {
  IPAllowlistPtr l = NewIPAllowlist();
  EXPECT_EQ(l->Size(), 0u);
  EXPECT_FALSE(l->Allow("10.9.9.9"));

  l->Set({" 10.0.0.0/8", "", "not-a-network", "10.1.2.0/24"});
  EXPECT_EQ(l->Size(), 2u);
  EXPECT_EQ(l->CIDRs(), (Texts{"10.1.2.0/24", "10.0.0.0/8"}));
  EXPECT_TRUE(l->Allow("10.9.9.9"));
  EXPECT_FALSE(l->Allow("11.0.0.1"));
  EXPECT_FALSE(l->Allow(" 10.9.9.9"));  // the address is not trimmed
  EXPECT_FALSE(l->Allow("10.9.9.9/32"));

  // Lengths count over each network's own width: an IPv6 /64 goes before an IPv4 /32. A bare address is no
  // network; host bits are cleared.
  l->Set({"192.0.2.7/32", "2001:db8::/64", "203.0.113.9", "10.1.2.3/8", "::/0"});
  EXPECT_EQ(l->CIDRs(), (Texts{"2001:db8::/64", "192.0.2.7/32", "10.0.0.0/8", "::/0"}));
  EXPECT_FALSE(l->Allow("203.0.113.9"));

  l->Set({});
  EXPECT_EQ(l->Size(), 0u);
}

TEST(IPAllowlist, AddPlacesNewestFirstAmongEqualLengths) {
  IPAllowlistPtr l = NewIPAllowlist();
  l->Set({"10.0.0.0/8", "192.0.2.0/24"});
  l->Add("198.51.100.0/24");
  l->Add("172.16.0.0/12");
  l->Add("203.0.113.9/32");
  l->Add("2001:db8::/48");
  EXPECT_EQ(l->CIDRs(),
            (Texts{"2001:db8::/48", "203.0.113.9/32", "198.51.100.0/24", "192.0.2.0/24", "172.16.0.0/12",
                   "10.0.0.0/8"}));
  for (const char* bad : {" 10.0.0.0/8", "10.0.0.0/8 ", "10.0.0.0", "10.0.0.0/33", "fe80::/10%eth0", ""}) {
    l->Add(bad);
  }
  EXPECT_EQ(l->Size(), 6u);
}

TEST(IPAllowlist, IPv4MappedContainment) {
  IPAllowlistPtr l = NewIPAllowlist();
  l->Set({"10.0.0.0/8", "::ffff:192.168.0.0/112", "fd00::/8"});
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},     // an IPv4 network holds the mapped form
      {"192.168.4.5", true},         // a mapped network holds the IPv4 form
      {"::ffff:192.168.4.5", true},
      {"192.169.0.1", false},
      {"fd12::1", true},
      {"fe80::1%eth0", false},
      {"fd00::1%eth0", true},  // a zone does not change which network holds an address
      {"::ffff:11.0.0.1", false},
      {"", false},
      {"junk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(l->Allow(c.ip), c.want) << c.ip;
}

class AllowlistEnv : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KAVREN_IP_ALLOWLIST"); }
};

TEST_F(AllowlistEnv, NoneUnlessSomeEntryIsANetwork) {
  unsetenv("KAVREN_IP_ALLOWLIST");
  EXPECT_EQ(IPAllowlistFromEnv(), nullptr);
  for (const char* none : {"", "   ", "junk, 10.0.0.1, ,", " , "}) {
    setenv("KAVREN_IP_ALLOWLIST", none, 1);
    EXPECT_EQ(IPAllowlistFromEnv(), nullptr) << '"' << none << '"';
  }
  setenv("KAVREN_IP_ALLOWLIST", " 10.0.0.0/8 ,junk,, 203.0.113.9/32 ", 1);
  IPAllowlistPtr l = IPAllowlistFromEnv();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->CIDRs(), (Texts{"203.0.113.9/32", "10.0.0.0/8"}));
}

// Readers keep answering while writers replace and extend the list (run under TSan/ASan for the races).
TEST(IPAllowlist, ConcurrentReadersAndWriters) {
  IPAllowlistPtr l = NewIPAllowlist();
  l->Set({"10.0.0.0/8"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&l] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(l->Allow("10.1.1.1"));
        EXPECT_GE(l->Size(), 1u);
      }
    });
  }
  threads.emplace_back([&l] {
    for (int i = 0; i < 200; ++i) {
      l->Set({"10.0.0.0/8", "192.0.2.0/24"});
      l->Add("198.51.100." + std::to_string(i % 250) + "/32");
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(l->Size(), 3u);
}

}  // namespace
}  // namespace kavren::waf
