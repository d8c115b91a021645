#include "firewall/host_protection.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "server/logger.h"

namespace kavren::firewall {
namespace {

using testing::recordingRunner;

struct Bootstrap : ::testing::Test {
  std::vector<std::string> lines;
  std::shared_ptr<server::Logger> logger =
      std::make_shared<server::Logger>("ingress", [this](std::string_view l) { lines.emplace_back(l); });
  std::shared_ptr<recordingRunner> runner = std::make_shared<recordingRunner>();
  int generators = 0;
  std::function<void(Manager&)> prepare = [this](Manager& m) {
    auto exec = NewNftablesExecutor(logger);
    exec->SetCommandRunner(runner);
    m.SetExecutor(exec);
    m.SetGeneratorFactory([this](std::shared_ptr<server::Logger> l) {
      ++generators;
      auto gen = NewFail2banGenerator(std::move(l));
      gen->SetConfigDir("/dev/null/fail2ban");
      gen->SetCommandRunner(runner);
      return gen;
    });
  };
  bool logged(std::string_view msg) {
    for (const auto& l : lines) {
      if (l.find(std::string("\"msg\":\"") + std::string(msg) + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Bootstrap, OnlyTheNftablesModeActs) {
  for (const char* mode : {"iptables", "off", "", "nft"}) {
    ASSERT_TRUE(BootstrapHostProtection(base::Context::Background(), logger, mode, {}, prepare));
  }
  EXPECT_TRUE(runner->runs.empty());
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(BootstrapHostProtection(base::Context::Background(), logger, "  NFTables \n", {}, prepare));
  ASSERT_GE(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[0].args, (std::vector<std::string>{"-c", "-f", "-"}));
  EXPECT_EQ(generators, 1);
  EXPECT_TRUE(logged("firewall_manager_initialized"));
  EXPECT_TRUE(logged("firewall_initialize_complete"));
  EXPECT_TRUE(logged("fail2ban_deploy_degraded")) << "no directory can be made under /dev/null";
}

TEST_F(Bootstrap, UnavailableNftIsTheSentinelAndOtherFailuresStayAsTheyAre) {
  runner->replies = {[] {
    CommandOutput o;
    o.err = base::Error("exec: \"nft\": executable file not found in $PATH");
    return o;
  }()};
  auto st = BootstrapHostProtection(base::Context::Background(), logger, "nftables", {}, prepare);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrHostProtectionUnavailable));
  EXPECT_EQ(st.error().Message(),
            "host firewall protection unavailable: failed to initialize base table: dry-run validation failed: : "
            "exec: \"nft\": executable file not found in $PATH");
  EXPECT_EQ(generators, 0) << "nothing after a failed base table";

  runner->replies = {recordingRunner::Failure("Error: syntax error\n")};
  st = BootstrapHostProtection(base::Context::Background(), logger, "nftables", {}, prepare);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrHostProtectionUnavailable));
  EXPECT_EQ(st.error().Message().rfind("failed to initialize base table: dry-run validation failed: ", 0), 0u);
}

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
  cfg.EnableFail2ban = false;
  cfg.EnableXDP = true;
  cfg.XDPProgramPath = "/var/lib/kavren/xdp_acl.o";
  auto m = NewManager(logger, &cfg);
  prepare(*m);
  // An interface no host has, so no real one is touched: the load fails at the lookup.
  m->xdpLoader().SetConfig(transport::xdpacl::XDPConfig{.Interface = "nosuch-xdp0"});
  ASSERT_TRUE(m->Initialize(base::Context::Background()));
  EXPECT_TRUE(logged("xdp_load_failed"));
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

TEST(ManagerHistory, KeepsTheLastTen) {
  auto m = NewManager(nullptr);
  for (int i = 0; i < 11; ++i) m->recordError("e" + std::to_string(i));
  auto h = m->ErrorHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front(), "e1");
  EXPECT_EQ(h.back(), "e10");
}

}  // namespace
}  // namespace kavren::firewall
