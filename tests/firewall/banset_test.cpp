/*
 * Tests how bans travel from an address string to nft set elements and back. An address is first
 * put in canonical form, which also picks the IPv4 or IPv6 set; the manager then issues nft
 * commands through an executor. Most tests swap in a recording runner, script its replies and
 * check the exact arguments, log lines and counters. The last test runs the real nft inside a
 * fresh network namespace.
 */
#include "firewall/banset.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "metrics/family.h"
#include "server/logger.h"

namespace kavren::firewall {
namespace {

using testing::recordingRunner;
using VS = std::vector<std::string>;

TEST(CanonicalBanAddress, FormsAndSets) {
  struct Case {
    const char* in;
    const char* value;
    const char* set;
  } ok[] = {
      {" 192.0.2.7\t", "192.0.2.7", "f2b_bans"},
      {"::ffff:192.0.2.7", "192.0.2.7", "f2b_bans"},
      {"2001:DB8:0:0::1", "2001:db8::1", "f2b_bans6"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "f2b_bans6"},
  };
  // One address must have one spelling, or a ban and a later lookup could miss each other.
  // Whitespace is trimmed, an IPv4-mapped address becomes plain IPv4, and hex is lower-cased. With
  // two zero runs of equal length, the first is the one shortened: 2001:db8:0:0:1:0:0:1 gives
  // 2001:db8::1:0:0:1.
  for (const auto& c : ok) {
    auto a = canonicalBanAddress(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->value, c.value);
    EXPECT_EQ(a->setName, c.set);
  }
  // Only a bare single address passes: no prefix, zone, port, brackets, host name or leading zero.
  // The error repeats the input unchanged.
  for (const char* bad : {"192.0.2.0/24", "fe80::1%eth0", "192.0.2.7:443", "[2001:db8::1]", "host.example",
                          "192.0.2.07", ""}) {
    auto a = canonicalBanAddress(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().Message(), std::string("invalid IP address: ") + bad);
  }
}

// Fixture wiring a manager to a fake command runner. The logger's callback captures this and
// appends to lines, so lines is declared first: it exists before the logger and is destroyed after
// the fixture's pointer to it. SetUp installs the runner before the manager is built, so no test
// here reaches the real nft.
struct Manager : ::testing::Test {
  std::vector<std::string> lines;
  std::shared_ptr<server::Logger> logger =
      std::make_shared<server::Logger>("ingress", [this](std::string_view l) { lines.emplace_back(l); });
  std::shared_ptr<recordingRunner> runner = std::make_shared<recordingRunner>();
  std::shared_ptr<NftablesExecutor> exec = NewNftablesExecutor(nullptr);
  std::shared_ptr<BanSetManager> bans;
  void SetUp() override {
    exec->SetCommandRunner(runner);
    bans = NewBanSetManager(logger, exec);
  }
  // The counter outlives a single test, so tests give each scenario its own jail label and compare
  // with a value read beforehand.
  uint64_t banCount(const std::string& jail) {
    return HostFirewallMetrics().BanOperationsTotal->Get({{"jail", jail}});
  }
};

TEST_F(Manager, AddBanTimeoutsAndLogLine) {
  struct Case {
    base::Duration d;
    VS tail;
  } cases[] = {
      {24 * base::kHour, {"timeout", "24h", "}"}},
      {30 * base::kMinute, {"timeout", "30m", "}"}},
      {90 * base::kMinute, {"timeout", "1h", "}"}},
      {base::Duration::zero(), {"}"}},
  };
  const uint64_t before = banCount("jail-a");
  // Hours are used from one hour up, so 90 minutes becomes 1h, while 30 minutes stays 30m. A zero
  // duration leaves the timeout out, which makes the element permanent.
  for (const auto& c : cases) {
    runner->runs.clear();
    ASSERT_TRUE(bans->AddBan("2001:DB8::1", c.d, "jail-a"));
    ASSERT_EQ(runner->runs.size(), 1u);
    // This argument order matters to the fakes below too: index 4 is the set name and index 6 the
    // address.
    VS want{"add", "element", "inet", "kavren", "f2b_bans6", "{", "2001:db8::1"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(runner->runs[0].args, want);
  }
  EXPECT_EQ(banCount("jail-a"), before + 4);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("\"msg\":\"ban_added\""), std::string::npos);
  // The log keeps the full duration text, unlike the short "24h" passed to nft.
  EXPECT_NE(lines.front().find("\"duration\":\"24h0m0s\""), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("\"set\":\"f2b_bans6\""), std::string::npos);
}

TEST_F(Manager, MissingSetIsCreatedOnceAndTheBanRetried) {
  runner->replies = {recordingRunner::Failure("Error: No such file or directory\n")};
  const uint64_t before = banCount("jail-b");
  ASSERT_TRUE(bans->AddBan("192.0.2.7", base::kHour, "jail-b"));
  // Failed add, set creation, repeated add. Replies are used up in order, and once they run out
  // commands succeed.
  ASSERT_EQ(runner->runs.size(), 3u);
  // The timeout flag is what lets elements of the set carry their own expiry; without it nft would
  // refuse the retried add.
  EXPECT_EQ(runner->runs[1].args, (VS{"add", "set", "inet", "kavren", "f2b_bans", "{", "type", "ipv4_addr", ";",
                                      "flags", "timeout", ";", "size", "1000000", ";", "}"}));
  EXPECT_EQ(runner->runs[2].args, runner->runs[0].args);
  EXPECT_EQ(banCount("jail-b"), before + 1);
  EXPECT_EQ(lines.size(), 1u);

  runner->runs.clear();
  runner->replies = {recordingRunner::Failure("Error: No such file or directory\n"),
                     recordingRunner::Failure("Error: table does not exist\n")};
  auto st = bans->AddBan("192.0.2.7", base::kHour, "jail-b");
  ASSERT_FALSE(st);
  // rfind with position 0 is a prefix test: the message must start with both layers of context,
  // whatever nft text follows.
  EXPECT_EQ(st.error().Message().rfind("failed to create ban set f2b_bans: failed to create set f2b_bans: ", 0), 0u)
      << st.error().Message();
}

TEST_F(Manager, OtherFailuresAndRefusedAddressesRunNoRetry) {
  runner->replies = {recordingRunner::Failure("Error: Operation not permitted\n")};
  auto st = bans->AddBan("192.0.2.7", base::kHour, "jail-c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to add ban to f2b_bans: failed to add element to f2b_bans: Error: Operation not permitted\n: exit "
            "status 1");
  // Only a missing set triggers creation and retry; a permission error ends after one command,
  // with no log line or count.
  EXPECT_EQ(runner->runs.size(), 1u);
  // Comparing with zero works because no ban for jail-c succeeds in these tests; a successful one
  // would break this.
  EXPECT_EQ(banCount("jail-c"), 0u);
  EXPECT_TRUE(lines.empty());

  runner->runs.clear();
  for (const char* own : {"127.0.0.1", "::1", "::ffff:127.0.0.2", "0.0.0.0", "::"}) {
    auto refused = bans->AddBan(own, base::kHour, "jail-c");
    ASSERT_FALSE(refused) << own;
    EXPECT_NE(refused.error().Message().find("refusing to ban"), std::string::npos);
  }
  EXPECT_FALSE(bans->AddBan("192.0.2.0/24", base::kHour, "jail-c"));
  EXPECT_TRUE(runner->runs.empty()) << "nothing reaches nft";
}

TEST_F(Manager, RemoveListAndLookup) {
  runner->replies = {recordingRunner::Failure("Error: Could not process rule: No such file or directory\n")};
  // An element that is already gone counts as success, so removal can be repeated; only the log
  // line tells the difference.
  ASSERT_TRUE(bans->RemoveBan("192.0.2.7"));
  EXPECT_NE(lines.back().find("ban_remove_not_found"), std::string::npos);

  // Answers by set name: the IPv4 set holds one element with a timeout and one without, and the
  // IPv6 set is missing. Listing must treat the missing set as empty, giving 2 bans and no error.
  runner->answer = [](const testing::RecordedRun& r) {
    CommandOutput o;
    if (r.args[4] == "f2b_bans") o.stdoutText = "elements = { 192.0.2.1 timeout 1h expires 59m, 192.0.2.2 }";
    else return recordingRunner::Failure("Error: No such file or directory\n");
    return o;
  };
  auto list = bans->ListBans();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].IP, "192.0.2.1");
  // The nft listing does not say which jail made a ban, so the set name fills this field.
  EXPECT_EQ((*list)[0].Jail, "f2b_bans");
  EXPECT_EQ(*bans->GetBanCount(), 2u);
  EXPECT_TRUE(*bans->IsBanned("::ffff:192.0.2.2"));
  EXPECT_FALSE(*bans->IsBanned("192.0.2.3"));
  EXPECT_FALSE(*bans->IsBanned("2001:db8::1")) << "a missing set holds nothing";

  // The name shares the f2b_ prefix but is still refused: only the ban sets themselves may be
  // read.
  auto raw = bans->GetSetContents("f2b_check");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "set f2b_check is not a protected ban set");
}

TEST_F(Manager, ClearAllBansGoesOnPastAFailure) {
  runner->answer = [](const testing::RecordedRun& r) {
    CommandOutput o;
    if (r.args[0] == "list" && r.args[4] == "f2b_bans") o.stdoutText = "elements = { 192.0.2.1, 192.0.2.2 }";
    if (r.args[0] == "list" && r.args[4] == "f2b_bans6") o.stdoutText = "elements = { 2001:db8::1 }";
    // Testing args[0] first means index 6 is read only for delete commands.
    if (r.args[0] == "delete" && r.args[6] == "192.0.2.2") return recordingRunner::Failure("Error: busy\n");
    return o;
  };
  ASSERT_TRUE(bans->ClearAllBans());
  int deletes = 0;
  for (const auto& r : runner->runs) deletes += r.args[0] == "delete";
  EXPECT_EQ(deletes, 3);
  bool failedLogged = false;
  for (const auto& l : lines) failedLogged |= l.find("ban_clear_failed") != std::string::npos;
  EXPECT_TRUE(failedLogged);
  EXPECT_NE(lines.back().find("\"msg\":\"ban_clear_all\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"count\":3"), std::string::npos);
}

TEST(BanEntry, ZeroDurationNeverExpires) {
  BanEntry e;
  // ExpiresAt is an hour in the past, yet a zero Duration marks the ban as permanent and overrides
  // it. Any expiry check that looked at ExpiresAt alone would drop permanent bans.
  e.ExpiresAt = base::Time::Now().Add(-base::kHour);
  EXPECT_FALSE(e.IsExpired(base::Time::Now()));
  e.Duration = base::kMinute;
  EXPECT_TRUE(e.IsExpired(base::Time::Now()));
}

// The real nft in a namespace of its own: bans land in the base table's sets, a deleted set comes back.
TEST(BanSetRealNft, BansLandInTheSetsAndAMissingSetIsRecreated) {
  ASSERT_TRUE(LookPath("nft")) << "nft is not installed (scripts/bootstrap installs nftables)";
  // Must come before the first nft command, so that the tables are created in the new namespace
  // and not in the host's. An empty string means success.
  ASSERT_EQ(testing::EnterFreshNetworkNamespace(), "");
  auto exec = NewNftablesExecutor(nullptr);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30 * base::kSecond);
  // The base table has to exist first: the manager can recreate a missing set, but its add
  // commands name a table that must already be there.
  ASSERT_TRUE(exec->ApplyRuleset(ctx, exec->BuildBaseTable("kavren", "inet")));
  BanSetManager bans(nullptr, exec);
  ASSERT_TRUE(bans.AddBan("198.51.100.7", base::kHour, "kavren-ingress-waf"));
  ASSERT_TRUE(bans.AddBan("2001:db8::7", 90 * base::kMinute, "kavren-ingress-waf"));
  ASSERT_TRUE(bans.AddBan("198.51.100.7", base::kHour, "kavren-ingress-waf")) << "adding again is no failure";
  EXPECT_TRUE(*bans.IsBanned("198.51.100.7"));
  EXPECT_TRUE(*bans.IsBanned("2001:DB8::7"));
  EXPECT_EQ(*bans.GetBanCount(), 2u);

  ASSERT_TRUE(exec->ApplyRuleset(ctx, [&] {
    auto t = exec->BuildBaseTable("kavren", "inet");
    // Relies on the order BuildBaseTable uses: the IPv6 set last, and any rule naming it after the
    // first two.
    t.Sets.pop_back();  // no f2b_bans6, and no rule naming it
    // nft loads a ruleset as a whole and rejects it if a rule refers to an undeclared set, so the
    // rules must go along with the set.
    t.Chains[0].Rules.resize(2);
    return t;
  }()));
  ASSERT_TRUE(bans.AddBan("2001:db8::8", base::kHour, "kavren-ingress-waf"));
  EXPECT_TRUE(*bans.IsBanned("2001:db8::8"));
  ASSERT_TRUE(bans.RemoveBan("2001:db8::8"));
  EXPECT_FALSE(*bans.IsBanned("2001:db8::8"));
  ASSERT_TRUE(bans.RemoveBan("2001:db8::8")) << "removing what is gone is success";
}

}  // namespace
}  // namespace kavren::firewall
