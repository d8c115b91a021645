/*
 * Checks how host protection comes up at start: which modes act, which nft failures turn into the
 * unavailable sentinel, and how bans outlive the replacement of their table. The Bootstrap tests
 * put a recordingRunner under the Manager, so the nft runs can be compared without root.
 * Initialize lists the two ban sets, checks the new script, applies it and then deploys fail2ban;
 * a failure of fail2ban or XDP is logged and does not stop it. One test repeats the ban handover
 * with the real nft in its own network namespace.
 */
#include "firewall/host_protection.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "server/logger.h"

namespace kavren::firewall {
namespace {

using testing::recordingRunner;

// One runner serves both the nft executor and the fail2ban generator, so their commands share one
// sequence in runs.
struct Bootstrap : ::testing::Test {
  std::vector<std::string> lines;
  std::shared_ptr<server::Logger> logger =
      std::make_shared<server::Logger>("ingress", [this](std::string_view l) { lines.emplace_back(l); });
  std::shared_ptr<recordingRunner> runner = std::make_shared<recordingRunner>();
  // Counts the factory calls, which tells whether Initialize got as far as fail2ban.
  int generators = 0;
  // Has to be applied before Initialize, which would otherwise run the real nft as
  // BootstrapRealNft does. Tests that build their own Manager call it directly.
  std::function<void(Manager&)> prepare = [this](Manager& m) {
    auto exec = NewNftablesExecutor(logger);
    exec->SetCommandRunner(runner);
    m.SetExecutor(exec);
    m.SetGeneratorFactory([this](std::shared_ptr<server::Logger> l) {
      ++generators;
      auto gen = NewFail2banGenerator(std::move(l));
      // /dev/null is no directory, so creating anything below it fails even for root. A deploy
      // through this generator ends degraded and leaves no file on the host.
      gen->SetConfigDir("/dev/null/fail2ban");
      gen->SetCommandRunner(runner);
      return gen;
    });
  };
  bool logged(std::string_view msg) {
    for (const auto& l : lines) {
      // Matches the whole quoted msg field, so a longer message that begins alike does not count.
      if (l.find(std::string("\"msg\":\"") + std::string(msg) + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Bootstrap, OnlyTheNftablesModeActs) {
  // Near misses such as "nft" leave the host alone yet return success, so an unknown mode is no
  // startup error.
  for (const char* mode : {"iptables", "off", "", "nft"}) {
    ASSERT_TRUE(BootstrapHostProtection(base::Context::Background(), logger, mode, {}, prepare));
  }
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(lines.empty());
  // The mode is trimmed and compared without case, so this spelling counts as nftables.
  ASSERT_TRUE(BootstrapHostProtection(base::Context::Background(), logger, "  NFTables \n", {}, prepare));
  ASSERT_GE(runner->runs.size(), 4u);
  // The listings must come before the script, because the script deletes the table and the bans
  // with it.
  EXPECT_EQ(runner->runs[0].args, (std::vector<std::string>{"list", "set", "inet", "kavren", "f2b_bans"}));
  EXPECT_EQ(runner->runs[1].args, (std::vector<std::string>{"list", "set", "inet", "kavren", "f2b_bans6"}));
  EXPECT_EQ(runner->runs[2].args, (std::vector<std::string>{"-c", "-f", "-"}));
  EXPECT_FALSE(logged("firewall_ban_restore_error")) << "empty listings carry nothing";
  EXPECT_EQ(generators, 1);
  EXPECT_TRUE(logged("firewall_manager_initialized"));
  EXPECT_TRUE(logged("firewall_initialize_complete"));
  EXPECT_TRUE(logged("fail2ban_deploy_degraded")) << "no directory can be made under /dev/null";
}

TEST_F(Bootstrap, UnavailableNftIsTheSentinelAndOtherFailuresStayAsTheyAre) {
  runner->answer = [](const testing::RecordedRun&) {
    CommandOutput o;
    o.err = base::Error("exec: \"nft\": executable file not found in $PATH");
    return o;
  };
  auto st = BootstrapHostProtection(base::Context::Background(), logger, "nftables", {}, prepare);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrHostProtectionUnavailable));
  // The gap between the two colons is the standard error text, which is empty for a program that
  // never started.
  EXPECT_EQ(st.error().Message(),
            "host firewall protection unavailable: failed to initialize base table: dry-run validation failed: : "
            "exec: \"nft\": executable file not found in $PATH");
  EXPECT_EQ(generators, 0) << "nothing after a failed base table";

  EXPECT_FALSE(logged("firewall_ban_restore_error")) << "no nft: nothing to carry, and nothing to say about it";
  // No table yet (the ban listings fail), then the check refuses the base table.
  runner->answer = [](const testing::RecordedRun& run) {
    return recordingRunner::Failure(run.args[0] == "list" ? "Error: No such file or directory\n"
                                                          : "Error: syntax error\n");
  };
  st = BootstrapHostProtection(base::Context::Background(), logger, "nftables", {}, prepare);
  ASSERT_FALSE(st);
  // A refused script says nothing about whether the host has nft, so the error keeps its own text
  // without the sentinel.
  EXPECT_FALSE(st.error().Is(ErrHostProtectionUnavailable));
  EXPECT_EQ(st.error().Message().rfind("failed to initialize base table: dry-run validation failed: ", 0), 0u);
}

// Initialize succeeds although the deploy fails, as the nft table is already in place by then. The
// size check would catch the same failure being recorded twice.
TEST_F(Bootstrap, DegradedFail2banIsRecordedOnce) {
  auto m = NewManager(logger);
  prepare(*m);
  ASSERT_TRUE(m->Initialize(base::Context::Background()));
  auto history = m->ErrorHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].rfind("fail2ban deploy degraded: failed to create directory ", 0), 0u) << history[0];
}

TEST_F(Bootstrap, FailedXdpLoadIsLoggedAndInitializationGoesOn) {
  Config cfg = DefaultConfig();
  EXPECT_FALSE(cfg.EnableXDP);
  EXPECT_TRUE(cfg.XDPProgramPath.empty());
  // With fail2ban on, its degraded deploy would enter the history and spoil the empty check at the
  // end.
  cfg.EnableFail2ban = false;
  cfg.EnableXDP = true;
  cfg.XDPProgramPath = "/var/lib/kavren/xdp_acl.o";
  auto m = NewManager(logger, &cfg);
  prepare(*m);
  // An interface no host has, so no real one is touched: the load fails at the lookup.
  m->xdpLoader().SetConfig(transport::xdpacl::XDPConfig{.Interface = "nosuch-xdp0"});
  ASSERT_TRUE(m->Initialize(base::Context::Background()));
  EXPECT_TRUE(logged("xdp_load_failed"));
  // One failure gives two messages; this picks the one that must carry the level, the path and the
  // cause together.
  std::string line;
  for (const auto& l : lines)
    if (l.find("\"msg\":\"firewall_xdp_load_failed\"") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(line.find("\"path\":\"/var/lib/kavren/xdp_acl.o\""), std::string::npos);
  EXPECT_NE(line.find("XDP load failed: xdp acl interface lookup: nosuch-xdp0"), std::string::npos) << line;
  EXPECT_TRUE(logged("firewall_initialize_complete"));
  EXPECT_TRUE(m->ErrorHistory().empty()) << "a failed XDP load is not recorded";
}

// The bans of the table being replaced go into the new one, in the same script, with the time they had left;
// texts that are no address of the set's family never reach the script.
TEST_F(Bootstrap, BansOfTheOldTableAreCarriedWithTheTimeTheyHadLeft) {
  // Mixes the forms a listing can hold. In the IPv4 set, .7 and .8 have time left, .9 has none and
  // .10 shows no expiry, while the IPv6 text and the one with a semicolon must be skipped.
  runner->answer = [](const testing::RecordedRun& run) {
    CommandOutput o;
    if (run.args[0] != "list") return o;
    if (run.args[4] == "f2b_bans") {
      o.stdoutText =
          "table inet kavren {\n\tset f2b_bans {\n\t\ttype ipv4_addr\n\t\tsize 1000000\n\t\ttimeout 1d\n"
          "\t\telements = { 198.51.100.7 timeout 1h expires 59m58s604ms, 198.51.100.8 expires 23h59m59s960ms,\n"
          "\t\t\t     2001:db8::9 expires 1h, 10.0.0.1;flush expires 1h, 198.51.100.9 expires 0ms,\n"
          "\t\t\t     198.51.100.10 }\n\t}\n}\n";
    } else {
      o.stdoutText = "table inet kavren {\n\tset f2b_bans6 {\n\t\telements = { 2001:DB8::1 timeout 2d3h expires "
                     "2d2h59m59s948ms }\n\t}\n}\n";
    }
    return o;
  };
  Config cfg = DefaultConfig();
  cfg.EnableFail2ban = false;
  auto m = NewManager(logger, &cfg);
  prepare(*m);
  ASSERT_TRUE(m->Initialize(base::Context::Background()));
  // Two listings, the check and the apply.
  ASSERT_EQ(runner->runs.size(), 4u);
  const std::string& script = runner->runs[2].stdinText.value();
  // The applied text must be the one that was checked, or the check would prove nothing about it.
  EXPECT_EQ(runner->runs[3].stdinText.value(), script);
  // Times are cut to whole seconds: 59m58s604ms is 3540 + 58 = 3598s. The entry with 0ms left is
  // dropped, and the one without an expiry gets no timeout, so it takes the set's default.
  const std::string v4 = "\t\tsize 1000000\n\t\telements = {\n\t\t\t198.51.100.7 timeout 3598s,\n"
                         "\t\t\t198.51.100.8 timeout 86399s,\n\t\t\t198.51.100.10\n\t\t}\n\t}\n";
  // 2d2h59m59s948ms is 172800 + 7200 + 3540 + 59 = 183599s; the original 2d3h does not count. The
  // address comes out in lower case.
  const std::string v6 = "\t\telements = {\n\t\t\t2001:db8::1 timeout 183599s\n\t\t}\n";
  EXPECT_NE(script.find(v4), std::string::npos) << script;
  EXPECT_NE(script.find(v6), std::string::npos) << script;
  EXPECT_EQ(script.find("flush"), std::string::npos) << script;
  EXPECT_EQ(script.find("2001:db8::9"), std::string::npos) << "an IPv6 text in the IPv4 set is dropped";
  EXPECT_TRUE(logged("firewall_bans_restored"));
  EXPECT_TRUE(logged("firewall_ban_restore_error")) << "the two texts that were skipped are told";

  // nft refuses the table with the carried elements: the base table goes in without them.
  runner->runs.clear();
  lines.clear();
  // The capture copies the old answer before the assignment replaces it, so the listings still
  // return the bans.
  runner->answer = [inner = runner->answer](const testing::RecordedRun& run) {
    if (run.args[0] == "-c" && run.stdinText->find("elements") != std::string::npos) {
      return recordingRunner::Failure("Error: syntax error\n");
    }
    return inner(run);
  };
  auto again = NewManager(logger, &cfg);
  prepare(*again);
  ASSERT_TRUE(again->Initialize(base::Context::Background()));
  // Two listings, the refused check, then a second check and the apply, both without elements.
  ASSERT_EQ(runner->runs.size(), 5u);
  EXPECT_EQ(runner->runs[4].stdinText->find("elements"), std::string::npos);
  EXPECT_TRUE(logged("firewall_ban_restore_error"));
  EXPECT_FALSE(logged("firewall_bans_restored"));
}

// The real nft in a network namespace of this test's own: a second start keeps the bans of the first with
// what they had left, a ban without an expiry takes the set's default, and nothing else of the table stays.
TEST(BootstrapRealNft, ASecondStartKeepsTheBans) {
  ASSERT_TRUE(LookPath("nft")) << "nft is not installed (scripts/bootstrap installs nftables)";
  ASSERT_EQ(testing::EnterFreshNetworkNamespace(), "") << "these tests need CAP_SYS_ADMIN";
  Config cfg = DefaultConfig();
  cfg.EnableFail2ban = false;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60 * base::kSecond);
  ASSERT_TRUE(NewManager(nullptr, &cfg)->Initialize(ctx));
  auto exec = NewNftablesExecutor(nullptr);
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "198.51.100.7", base::kHour));
  // Zero means no timeout of its own.
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "198.51.100.8", base::Duration::zero()));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans6", "2001:db8::7", 48 * base::kHour));
  auto nft = [&](std::vector<std::string> args) {
    auto out = NewRealCommandRunner()->Run(ctx, "nft", std::nullopt, args);
    EXPECT_FALSE(out.err) << out.stderrText;
    return out.stdoutText;
  };
  // A chain the base table does not define, to show later that the table is replaced and not
  // merged.
  nft({"add", "chain", "inet", "kavren", "stray"});

  ASSERT_TRUE(NewManager(nullptr, &cfg)->Initialize(ctx));
  auto v4 = ParseSetElementExpiries(*exec->GetSetContents(ctx, "kavren", "f2b_bans"));
  auto v6 = ParseSetElementExpiries(*exec->GetSetContents(ctx, "kavren", "f2b_bans6"));
  ASSERT_EQ(v4.size(), 2u);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v4[0].Element, "198.51.100.7");
  ASSERT_TRUE(v4[0].Remaining);
  // The upper bound rules out the set's 24h default; the 50-minute floor leaves room for a slow
  // run.
  EXPECT_LE(*v4[0].Remaining, base::kHour);
  EXPECT_GT(*v4[0].Remaining, 50 * base::kMinute);
  EXPECT_EQ(v4[1].Element, "198.51.100.8");
  ASSERT_TRUE(v4[1].Remaining);
  EXPECT_GT(*v4[1].Remaining, 23 * base::kHour) << "the set's default";
  EXPECT_EQ(v6[0].Element, "2001:db8::7");
  ASSERT_TRUE(v6[0].Remaining);
  // More than the 24h default, so the element's own timeout was carried.
  EXPECT_GT(*v6[0].Remaining, 47 * base::kHour);
  EXPECT_EQ(nft({"list", "table", "inet", "kavren"}).find("stray"), std::string::npos) << "the table is replaced";
}

TEST(ManagerHistory, KeepsTheLastTen) {
  auto m = NewManager(nullptr);
  // Eleven entries are one too many: e0, the oldest, falls out.
  for (int i = 0; i < 11; ++i) m->recordError("e" + std::to_string(i));
  auto h = m->ErrorHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front(), "e1");
  EXPECT_EQ(h.back(), "e10");
}

}  // namespace
}  // namespace kavren::firewall
