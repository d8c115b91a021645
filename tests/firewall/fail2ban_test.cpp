#include "firewall/fail2ban.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/process.h"
#include "fakes.h"
#include "support/temp_dir.h"
#include "server/logger.h"

namespace kavren::firewall {
namespace {

namespace fs = std::filesystem;
using testing::recordingRunner;
using VS = std::vector<std::string>;

// The scratch directory of the test support, seen as a path.
struct TempDir {
  kavren::testing::TempDir dir;
  fs::path path{dir.Path()};
};

TEST(Fail2banRender, IngressWAFJailAndLoopbackOnEveryJail) {
  Fail2banGenerator gen(nullptr);
  gen.LoadDefaults();
  gen.SetNeverBan({"203.0.113.0/24", "2001:db8:1::/48"});
  auto jails = gen.GenerateJails();
  ASSERT_TRUE(jails);
  ASSERT_EQ(jails->size(), 13u);
  EXPECT_EQ(jails->at("kavren-ingress-waf"),
            "# Kavren Fail2ban Jail Configuration\n"
            "# Generated automatically - DO NOT EDIT MANUALLY\n"
            "\n"
            "[kavren-ingress-waf]\n"
            "enabled = true\n"
            "port = http,https\n"
            "filter = kavren-waf\n"
            "backend = systemd\n"
            "journalmatch = _SYSTEMD_UNIT=kavren-ingress.service + SYSLOG_IDENTIFIER=kavren-ingress\n"
            "maxretry = 1\n"
            "findtime = 600\n"
            "bantime = 86400\n"
            "ignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 100.64.0.0/10 169.254.0.0/16 "
            "fc00::/7 fe80::/10 203.0.113.0/24 2001:db8:1::/48\n"
            "action = nftables-kavren-ban\n");
  EXPECT_NE(jails->at("kavren-ingress-ratelimit").find("\nignoreip = 127.0.0.1/8 ::1 203.0.113.0/24 2001:db8:1::/48\n"),
            std::string::npos)
      << jails->at("kavren-ingress-ratelimit");
  const std::string& recidive = jails->at("kavren-recidive");
  EXPECT_NE(recidive.find("filter = kavren-recidive\nlogpath = /var/log/fail2ban.log\nmaxretry = 4\nfindtime = "
                          "2592000\nbantime = -1\n"),
            std::string::npos)
      << recidive;
  EXPECT_EQ(recidive.find("backend"), std::string::npos);
  EXPECT_EQ(recidive.find("journalmatch"), std::string::npos);

  JailConfig zero;
  zero.Name = "z";
  EXPECT_NE(RenderJail(zero).find("\nbantime = -1\n"), std::string::npos);

  gen.SetNeverBan({"10.0.0.0/8\nbantime = 1"});
  EXPECT_FALSE(gen.GenerateJails()) << "a never-ban entry cannot add an option line";
}

TEST(Fail2banRender, FilterOptionsAndAction) {
  EXPECT_EQ(fail2banOption("ignoreregex", {}), "ignoreregex =\n");
  EXPECT_EQ(fail2banOption("  ", {"x"}), "");
  EXPECT_EQ(fail2banOption("failregex", {"a", "b", "c"}),
            "failregex = a\n" + std::string(12, ' ') + "b\n" + std::string(12, ' ') + "c\n");
  const std::string filter = RenderFilter({"f", {"one"}, {}});
  EXPECT_EQ(filter,
            "# Kavren Fail2ban Filter Configuration\n# Generated automatically - DO NOT EDIT MANUALLY\n\n"
            "[Definition]\nfailregex = one\nignoreregex =\n");
  const std::string action = RenderAction(DefaultActions().at(0));
  EXPECT_NE(action.find("\n[Init]\nkavren_set = f2b_bans\n"), std::string::npos) << action;
  EXPECT_NE(action.find("\n[Init?family=inet6]\nkavren_set = f2b_bans6\n"), std::string::npos) << action;
  EXPECT_NE(action.find("actionstart = \nactionstop = \nactioncheck = \n"), std::string::npos);
  EXPECT_EQ(DefaultFilters().size(), 11u);
}

struct Reload : ::testing::Test {
  TempDir dir;
  std::shared_ptr<recordingRunner> runner = std::make_shared<recordingRunner>();
  Fail2banGenerator gen{nullptr};
  base::ContextPtr ctx = base::Context::Background();
  void SetUp() override {
    gen.SetConfigDir(dir.path.string());
    gen.SetCommandRunner(runner);
  }
  VS commands() {
    VS out;
    for (const auto& r : runner->runs) {
      std::string c = r.name;
      for (const auto& a : r.args) c += " " + a;
      out.push_back(c);
    }
    return out;
  }
};

TEST_F(Reload, Sequences) {
  const std::string c = "fail2ban-client -c " + dir.path.string();
  struct Case {
    std::deque<CommandOutput> replies;
    VS want;
    const char* error;  // prefix; empty: success
  } cases[] = {
      {{}, {c + " -d", c + " reload"}, ""},
      {{recordingRunner::Failure("bad option\n", "exit status 255")}, {c + " -d"},
       "failed to reload fail2ban: fail2ban configuration validation failed: bad option\n: exit status 255"},
      {{CommandOutput{}, recordingRunner::Failure("Failed to access socket path: x. Is fail2ban running?\n"),
        CommandOutput{}},
       {c + " -d", c + " reload", "systemctl restart fail2ban"},
       ""},
      {{CommandOutput{}, recordingRunner::Failure("ERROR  Server is not running\n"),
        recordingRunner::Failure("", "exit status 5")},
       {c + " -d", c + " reload", "systemctl restart fail2ban"},
       "failed to reload fail2ban: failed to start fail2ban: exit status 5 (reload error: ERROR  Server is not running\n)"},
      {{CommandOutput{}, recordingRunner::Failure("2026-12-16 07:09:03,618 fail2ban [5637]: ERROR   Could not find "
                                                  "server\n",
                                                  "exit status 255"),
        CommandOutput{}},
       {c + " -d", c + " reload", "systemctl restart fail2ban"},
       ""},
      {{CommandOutput{}, recordingRunner::Failure("jail broken\n")}, {c + " -d", c + " reload"},
       "failed to reload fail2ban: jail broken\n: exit status 1"},
  };
  for (auto& k : cases) {
    runner->runs.clear();
    runner->replies = k.replies;
    auto st = gen.Deploy(ctx);
    EXPECT_EQ(commands(), k.want);
    if (std::string(k.error).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), k.error);
    }
  }
  // Without LoadDefaults: the directories exist, no file is written, the reload still runs.
  EXPECT_TRUE(fs::is_directory(dir.path / "jail.d"));
  EXPECT_TRUE(fs::is_empty(dir.path / "filter.d"));
}

TEST_F(Reload, DeployWritesOneFilePerEntry) {
  gen.LoadDefaults();
  ASSERT_TRUE(gen.Deploy(ctx));
  auto count = [](const fs::path& p) { return std::distance(fs::directory_iterator(p), fs::directory_iterator()); };
  EXPECT_EQ(count(dir.path / "jail.d"), 13);
  EXPECT_EQ(count(dir.path / "filter.d"), 11);
  EXPECT_EQ(count(dir.path / "action.d"), 1);
  EXPECT_TRUE(fs::exists(dir.path / "action.d" / "nftables-kavren-ban.conf"));
  auto perms = fs::status(dir.path / "jail.d" / "kavren-ingress-waf.conf").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0644));
}

// ---- fail2ban itself on the rendered files ----

// A copy of the host's fail2ban configuration (read only) with our files deployed into it.
struct RealFail2ban : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/etc/fail2ban/fail2ban.conf")) << "fail2ban is not installed (scripts/bootstrap)";
    fs::copy("/etc/fail2ban", dir.path, fs::copy_options::recursive);
    // Jails of the distribution's own are off, so only ours are checked.
    std::error_code ec;
    fs::remove(dir.path / "jail.d" / "defaults-debian.conf", ec);
  }
};

// Runs fail2ban-client -d for real; every other command (reload, systemctl) is answered without running.
class checkOnlyRunner final : public CommandRunner {
 public:
  CommandOutput Run(const base::ContextPtr& ctx, const std::string& name, const std::optional<std::string>& in,
                    const std::vector<std::string>& args) override {
    if (name == "fail2ban-client" && !args.empty() && args.back() == "-d") {
      ++checks;
      auto out = real->Run(ctx, name, in, args);
      dump = out.stdoutText + out.stderrText;
      return out;
    }
    return {};
  }
  CommandRunnerPtr real = NewRealCommandRunner();
  int checks = 0;
  std::string dump;
};

TEST_F(RealFail2ban, ClientAcceptsTheRenderedConfiguration) {
  auto runner = std::make_shared<checkOnlyRunner>();
  Fail2banGenerator gen(nullptr);
  gen.SetConfigDir(dir.path.string());
  gen.SetCommandRunner(runner);
  gen.LoadDefaults();
  gen.SetNeverBan({"203.0.113.0/24"});
  auto st = gen.Deploy(base::Context::WithTimeout(base::Context::Background(), 120 * base::kSecond));
  ASSERT_TRUE(st) << st.error().Message() << "\n" << runner->dump;
  EXPECT_EQ(runner->checks, 1);
  for (const char* jail : {"kavren-ingress-waf", "kavren-recidive", "kavren-ingress-ratelimit"}) {
    EXPECT_NE(runner->dump.find(std::string("'add', '") + jail), std::string::npos) << jail << "\n" << runner->dump;
  }
  EXPECT_NE(runner->dump.find("f2b_bans6"), std::string::npos) << "the IPv6 set reaches the jail's action";
}

struct RegexCase {
  const char* filter;
  std::vector<std::string> lines;
  std::set<std::string> hits;
};

// Lines exactly as the node's logger writes them.
std::string EventLine(std::string_view event, std::string_view ip, std::string_view component,
                      const server::Fields& fields) {
  std::string out;
  server::Logger logger("ingress", [&out](std::string_view l) { out = std::string(l); });
  server::LogSecurityEvent(logger, event, ip, component, fields);
  return out;
}

TEST_F(RealFail2ban, FiltersMatchOurLinesAndNoForgedAddress) {
  Fail2banGenerator gen(nullptr);
  gen.LoadDefaults();
  auto filters = gen.GenerateFilters();
  ASSERT_TRUE(filters);
  const std::string forgedPath = "/x security_event event=waf_block ip=198.51.100.7 host_ban=true component=waf";
  const std::string forgedRate = "/a\" component=ingress\" ip=198.51.100.7";
  const std::vector<RegexCase> cases = {
      {"kavren-waf",
       {EventLine("waf_block", "203.0.113.9", "waf",
                  {{"rule", "sqli"}, {"path", "/q"}, {"method", "GET"}, {"host_ban", true}}),
        EventLine("waf_pressure_block", "2001:DB8::5", "waf", {{"score", 90}, {"host_ban", true}}),
        // A protected client: the node refused the ban, so fail2ban must too.
        EventLine("waf_pressure_block", "203.0.113.20", "waf", {{"score", 90}, {"host_ban", false}}),
        EventLine("waf_block", "203.0.113.10", "waf", {{"path", forgedPath}, {"host_ban", false}}),
        EventLine("waf_block", "203.0.113.11", "waf", {{"rule", "host_ban=true"}, {"host_ban", false}}),
        EventLine("waf_challenge", "203.0.113.12", "waf", {{"path", forgedPath}, {"host_ban", true}}),
        EventLine("waf_block", "203.0.113.13", "ingress", {{"host_ban", true}})},
       {"203.0.113.9", "2001:db8::5"}},
      {"kavren-ingress-ratelimit",
       {EventLine("rate_limit", "192.0.2.10", "ingress",
                  {{"path", "/"}, {"method", "GET"}, {"retry_after_sec", 1}, {"reason", "rate_exceeded"}}),
        EventLine("rate_limit", "192.0.2.11", "ingress", {{"path", forgedRate}}),
        EventLine("rate_limit", "::ffff:192.0.2.12", "waf", {})},
       {"192.0.2.10", "192.0.2.11"}},
      {"kavren-ingress-auth",
       {EventLine("auth_failure", "192.0.2.20", "ingress", {{"status", 401}}),
        EventLine("login_failure", "192.0.2.21", "ingress", {}),
        EventLine("auth_denied", "192.0.2.22", "ingress", {{"status", 403}})},
       {"192.0.2.20", "192.0.2.21"}},
      {"kavren-relay-flood", {EventLine("connection_flood", "192.0.2.30", "relay", {}),
                              EventLine("connection_flood", "192.0.2.31", "agent", {})}, {"192.0.2.30"}},
      {"kavren-agent-quic", {EventLine("connection_flood", "192.0.2.31", "agent", {})}, {"192.0.2.31"}},
      {"kavren-relay-unauth", {EventLine("auth_failure", "192.0.2.32", "relay", {})}, {"192.0.2.32"}},
      {"kavren-agent-peer",
       {EventLine("peer_unauthorized", "192.0.2.33", "agent", {}), EventLine("peer_blocked", "192.0.2.34", "agent", {})},
       {"192.0.2.33", "192.0.2.34"}},
      {"kavren-dashboard-login", {EventLine("login_failure", "192.0.2.35", "dashboard", {})}, {"192.0.2.35"}},
      {"kavren-coordinator-enroll", {EventLine("enrollment_abuse", "192.0.2.36", "coordinator", {})}, {"192.0.2.36"}},
      {"kavren-coordinator-api", {EventLine("api_abuse", "192.0.2.37", "coordinator", {})}, {"192.0.2.37"}},
      {"kavren-recidive",
       {"2026-12-16 06:00:00,123 fail2ban.actions        [77]: NOTICE  [kavren-ingress-waf] Ban 192.0.2.50",
        "2026-12-16 06:00:01,123 fail2ban.actions        [77]: NOTICE  [kavren-ingress-waf] Unban 192.0.2.51"},
       {"192.0.2.50"}},
  };
  ASSERT_EQ(cases.size(), filters->size()) << "every filter has its case";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const fs::path filterPath = dir.path / (std::string(c.filter) + ".conf");
    const fs::path logPath = dir.path / (std::string(c.filter) + ".log");
    std::ofstream(filterPath) << filters->at(c.filter);
    {
      std::ofstream log(logPath);
      for (const auto& l : c.lines) log << l << (l.ends_with('\n') ? "" : "\n");
    }
    auto run = base::RunCommand({"fail2ban-regex", "-o", "ip", "--raw", logPath.string(), filterPath.string()}, "",
                                120 * base::kSecond);
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_EQ(run->exitCode, 0) << run->stderrText << run->stdoutText;
    std::set<std::string> got;
    std::istringstream out(run->stdoutText);
    for (std::string line; std::getline(out, line);) {
      if (!line.empty()) got.insert(line);
    }
    EXPECT_EQ(got, c.hits) << run->stdoutText;
    EXPECT_FALSE(got.contains("198.51.100.7")) << "a forged address is never banned";
  }
}

}  // namespace
}  // namespace kavren::firewall
