/*
 * Drives a registry built by NewPeerRegistry through Update, its lookups and Close, and checks
 * what each leaves visible. A test hands Update a full peer list, then asks by mesh address,
 * public key or id; an unknown or dropped entry answers with an empty string or list, or false.
 * Later tests replace the list, close the registry, and run readers against a stream of updates.
 * Lookups match the stored, trimmed text exactly, so most expectations turn on which side of a
 * comparison was trimmed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/peer_registry.h"

namespace kavren::agent {
namespace {

// Sets only the fields the address and key lookups use; a test that needs exit nodes fills those
// in on the returned record.
PeerStatus peer(std::string id, std::string ip4, std::string ip6, std::string key,
                std::vector<std::string> endpoints = {}) {
  PeerStatus p;
  p.ID = std::move(id);
  p.MeshIP = std::move(ip4);
  p.MeshIPv6 = std::move(ip6);
  p.E2EPublicKey = std::move(key);
  p.Endpoints = std::move(endpoints);
  return p;
}

// The lookups of one mesh address, as one comparable record.
struct AddrView {
  std::string id, key;
  std::vector<std::string> endpoints;
  bool operator==(const AddrView&) const = default;
};
// Makes three separate registry calls, so the record is consistent only while no other thread
// updates the registry.
AddrView view(const PeerRegistry& r, std::string_view addr) {
  return {r.IDForIP(addr), r.PublicKeyForIP(addr), r.EndpointsForIP(addr)};
}

TEST(PeerRegistry, DualStackPeerAnswersEveryLookup) {
  auto r = NewPeerRegistry();
  r->Update({peer("p1", "100.64.0.2", "fd6b:6176:7265::2", "KEY1", {"203.0.113.7:4242", "[2001:db8::1]:4242"})});
  const AddrView want{"p1", "KEY1", {"203.0.113.7:4242", "[2001:db8::1]:4242"}};
  EXPECT_EQ(view(*r, "100.64.0.2"), want);
  EXPECT_EQ(view(*r, "fd6b:6176:7265::2"), want);
  EXPECT_TRUE(r->IsAllowedPublicKey("KEY1"));
  EXPECT_EQ(r->MeshIPForPublicKey("KEY1"), "100.64.0.2");
  EXPECT_EQ(r->MeshIPv6ForPublicKey("KEY1"), "fd6b:6176:7265::2");
  EXPECT_EQ(r->IPForID("p1"), "100.64.0.2");
  auto all = r->AllMeshIPs();
  // Sorted first so that the check does not rest on the order in which the registry lists
  // addresses; "1" sorts before "f", which puts the IPv4 address first.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"100.64.0.2", "fd6b:6176:7265::2"}));
}

// Entries the trimming rules skip or store differently.
TEST(PeerRegistry, TrimmingAndSkippingRules) {
  auto r = NewPeerRegistry();
  r->Update({
      peer("blank-key", "100.64.0.3", "", " \t "),               // no key: not registered at all
      peer("no-addr", " ", "", "KEY-NOADDR"),                   // no address: not registered
      peer("v6only", "", "fd6b:6176:7265::4", "KEY4", {"h:1"}),  // IPv6 only
      peer("", "100.64.0.5", "", "KEY5", {"e5:1"}),              // no id
      peer("padded", " 100.64.0.6\n", "", "  KEY6 "),            // stored trimmed
  });
  // A key of blanks counts as no key, and such a peer leaves no trace even though its address is
  // valid.
  EXPECT_EQ(r->IDForIP("100.64.0.3"), "");
  EXPECT_EQ(r->PublicKeyForIP("100.64.0.3"), "");
  EXPECT_FALSE(r->IsAllowedPublicKey("KEY-NOADDR"));
  EXPECT_EQ(r->IPForID("no-addr"), "");

  EXPECT_EQ(view(*r, "fd6b:6176:7265::4"), (AddrView{"v6only", "KEY4", {"h:1"}}));
  // A missing family answers with an empty string while the other still works: KEY4 has an IPv6
  // address only.
  EXPECT_EQ(r->MeshIPForPublicKey("KEY4"), "");
  EXPECT_EQ(r->MeshIPv6ForPublicKey("KEY4"), "fd6b:6176:7265::4");
  EXPECT_EQ(r->IPForID("v6only"), "");  // the IPv4 map only

  // An empty id does not keep a peer out; its key and endpoints are still found by address.
  EXPECT_EQ(view(*r, "100.64.0.5"), (AddrView{"", "KEY5", {"e5:1"}}));

  EXPECT_EQ(view(*r, "100.64.0.6"), (AddrView{"padded", "KEY6", {}}));
  EXPECT_EQ(r->IDForIP(" 100.64.0.6\n"), "");  // lookups do not trim
  EXPECT_TRUE(r->IsAllowedPublicKey("KEY6"));
  EXPECT_FALSE(r->IsAllowedPublicKey("  KEY6 "));
}

// Two entries in one list may claim the same address. The later one takes over key and endpoints,
// here KB and b:1, but its blank id leaves "first" in place; in the second update the later id is
// not blank, so "second" replaces it.
TEST(PeerRegistry, LaterEntryWinsButEmptyIDKeepsTheEarlierOne) {
  auto r = NewPeerRegistry();
  r->Update({peer("first", "100.64.0.7", "", "KA", {"a:1"}), peer("", "100.64.0.7", "", "KB", {"b:1"})});
  EXPECT_EQ(view(*r, "100.64.0.7"), (AddrView{"first", "KB", {"b:1"}}));
  r->Update({peer("first", "100.64.0.7", "", "KA"), peer("second", "100.64.0.7", "", "KB")});
  EXPECT_EQ(r->IDForIP("100.64.0.7"), "second");
  // Both keys stay allowed: the set is keyed by key, not address.
  EXPECT_TRUE(r->IsAllowedPublicKey("KA"));
}

TEST(PeerRegistry, UpdateReplacesWholeAndHandedOutListsStay) {
  auto r = NewPeerRegistry();
  r->Update({peer("p1", "100.64.0.2", "", "K1", {"old:1"}), peer("p2", "100.64.0.9", "", "K2")});
  // Held across the next Update to show that a list already handed out keeps old:1 while a fresh
  // lookup gives the two new endpoints.
  std::vector<std::string> before = r->EndpointsForIP("100.64.0.2");
  r->Update({peer("p1", "100.64.0.2", "", "K1", {"new:1", "new:2"})});
  EXPECT_EQ(before, std::vector<std::string>{"old:1"});
  EXPECT_EQ(r->EndpointsForIP("100.64.0.2"), (std::vector<std::string>{"new:1", "new:2"}));
  EXPECT_EQ(r->IDForIP("100.64.0.9"), "");  // missing from the new list: gone
  EXPECT_FALSE(r->IsAllowedPublicKey("K2"));
  // An empty list is a valid update and clears the table; it does not mean "no change".
  r->Update({});
  EXPECT_TRUE(r->AllMeshIPs().empty());
  EXPECT_EQ(r->IDForIP("100.64.0.2"), "");
}

// A peer uses an exit node when the id matches its selected one or one from the router LAN list.
// Blank entries in that list match nothing, and stored ids are compared trimmed, so " exit-a "
// answers to "exit-a".
TEST(PeerRegistry, ExitNodes) {
  PeerStatus p = peer("p1", "100.64.0.2", "fd6b:6176:7265::2", "K1");
  p.SelectedExitNodeID = " exit-a ";
  p.RouterLANExitNodeID = "";
  p.RouterLANExitNodeIDs = {"  ", "exit-lan"};
  PeerStatus none = peer("p2", "100.64.0.3", "", "K2");
  auto r = NewPeerRegistry();
  r->Update({p, none});
  struct Case {
    std::string addr, exit;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"100.64.0.2", "exit-a", true},
                                         {"100.64.0.2", "exit-lan", true},
                                         {"fd6b:6176:7265::2", "  exit-lan\t", true},
                                         {"100.64.0.2", "exit-b", false},
                                         {"100.64.0.2", "", false},
                                         {"", "exit-a", false},
                                         {" 100.64.0.2", "exit-a", false},
                                         {"100.64.0.3", "exit-a", false}}) {
    EXPECT_EQ(r->PeerUsesExitNode(c.addr, c.exit), c.want) << c.addr << " / " << c.exit;
  }
  ASSERT_TRUE(r->Close());
  EXPECT_FALSE(r->PeerUsesExitNode("100.64.0.2", "exit-a"));
}

// Close empties the registry for good: the Update after it is ignored, and closing a second time
// still reports success.
TEST(PeerRegistry, ClosedRegistryStaysEmpty) {
  auto r = NewPeerRegistry();
  r->Update({peer("p1", "100.64.0.2", "", "K1", {"e:1"})});
  ASSERT_TRUE(r->Close());
  r->Update({peer("p1", "100.64.0.2", "", "K1", {"e:1"})});
  EXPECT_EQ(view(*r, "100.64.0.2"), AddrView{});
  EXPECT_FALSE(r->IsAllowedPublicKey("K1"));
  EXPECT_EQ(r->MeshIPForPublicKey("K1"), "");
  EXPECT_EQ(r->IPForID("p1"), "");
  EXPECT_TRUE(r->AllMeshIPs().empty());
  EXPECT_TRUE(r->Close());
}

// Readers running through many updates never see a half-built or empty table.
TEST(PeerRegistry, ReadersSeeWholeSnapshots) {
  auto r = NewPeerRegistry();
  // All 50 peers of a generation share one id and one key, so the address that the readers query
  // is present in each generation.
  auto list = [](int gen) {
    std::vector<PeerStatus> peers;
    for (int i = 0; i < 50; ++i) {
      std::string g = std::to_string(gen);
      peers.push_back(peer("id-" + g, "100.64.1." + std::to_string(i), "", "key-" + g));
    }
    return peers;
  };
  // The first table must be in place before the readers start, or their early lookups would find
  // nothing and be counted as failures.
  r->Update(list(0));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The two lookups may straddle an update and return, say, key-3 with id-4. That is
        // allowed, so only emptiness is counted, not a mismatch between generations.
        std::string key = r->PublicKeyForIP("100.64.1.7");
        std::string id = r->IDForIP("100.64.1.7");
        if (key.empty() || id.empty()) ++mixed;
      }
    });
  }
  for (int gen = 1; gen <= 40; ++gen) r->Update(list(gen));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace kavren::agent
