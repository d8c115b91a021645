#include "ingress/firewall/sync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "firewall/fakes.h"
#include "firewall/nftables.h"
#include "server/logger.h"
#include "support/fake_coordinator_process.h"
#include "support/temp_dir.h"

namespace kavren::ingress {
namespace {

using nlohmann::json;
using kavren::testing::FakeCoordinatorProcess;
using kavren::testing::RunAwait;
using kavren::testing::TempDir;

// The whole executable moves into a network namespace of its own before any test (and so before any thread)
// starts: the host commands run from blocking-pool threads, which must never reach the host's own tables.
class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(ThreadCount(), 1) << "the namespace must be entered while the process has one thread";
    ASSERT_EQ(firewall::testing::EnterFreshNetworkNamespace(), "") << "these tests need root";
    auto lo = base::RunCommand({"ip", "link", "set", "lo", "up"}, "", 10 * base::kSecond);
    ASSERT_TRUE(lo && lo->exitCode == 0) << "ip link set lo up failed (iproute2 is in scripts/bootstrap)";
  }
  static int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }
};
const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

constexpr char kToken[] = "fw-api-token";

std::string Stamp(int minute) { return fmt::format("2026-03-01T10:{:02d}:00Z", minute); }

json RuleJSON(std::string id, std::string direction, std::string action, std::string protocol, std::string ports,
              std::string source = {}) {
  return {{"id", id}, {"direction", direction}, {"action", action}, {"protocol", protocol}, {"ports", ports},
          {"source", source}, {"enabled", true}, {"priority", 1}, {"name", "n-" + id}};
}

std::string Tool(const std::vector<std::string>& argv, std::string_view input = {}) {
  auto r = base::RunCommand(argv, input, 30 * base::kSecond);
  EXPECT_TRUE(r && r->exitCode == 0) << argv[0] << " " << (r ? r->stderrText : r.error().Message());
  return r ? r->stdoutText : std::string();
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// PATH shims in front of the real nft and iptables-restore: each records its call and, while a count file
// says so, refuses a test ("fail-test"), refuses an install ("fail-install") or installs and then reports
// failure ("fail-after-install").
class ToolShims {
 public:
  ToolShims() {
    for (const char* tool : {"nft", "iptables-restore"}) {
      auto real = firewall::LookPath(tool);
      if (!real) {
        missing_ += std::string(tool) + " ";
        continue;
      }
      const std::string path = dir_.File(tool);
      std::ofstream(path) << "#!/bin/sh\n"
                          << "d=" << dir_.Path() << "\n"
                          << "echo \"" << tool << " $*\" >> $d/calls\n"
                          << "kind=install\n"
                          << "case \"$1\" in -c|--test) kind=test ;; esac\n"
                          << "take() { [ -s $d/$1 ] || return 1; n=$(cat $d/$1); [ \"$n\" -gt 0 ] || return 1; "
                             "echo $((n-1)) > $d/$1; }\n"
                          << "if take fail-$kind; then echo \"shim: $kind refused\" >&2; exit 1; fi\n"
                          << "if [ $kind = install ] && take fail-after-install; then " << *real
                          << " \"$@\"; exit 1; fi\n"
                          << "exec " << *real << " \"$@\"\n";
      ::chmod(path.c_str(), 0755);
    }
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
  }
  ~ToolShims() { ::setenv("PATH", oldPath_.c_str(), 1); }
  const std::string& Missing() const { return missing_; }
  void Fail(const std::string& what, int times) { std::ofstream(dir_.File(what)) << times << "\n"; }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.File("calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void ClearCalls() const { std::remove(dir_.File("calls").c_str()); }

 private:
  TempDir dir_;
  std::string oldPath_;
  std::string missing_;
};

struct SyncFixture : ::testing::Test {
  std::vector<std::string> lines;
  std::shared_ptr<server::Logger> logger =
      std::make_shared<server::Logger>("ingress", [this](std::string_view l) { lines.emplace_back(l); });
  FakeCoordinatorProcess fake;
  TempDir state;
  ToolShims shims;

  void SetUp() override {
    ASSERT_EQ(shims.Missing(), "") << "not installed (scripts/bootstrap installs nftables and iptables)";
    Tool({"nft", "flush", "ruleset"});
    shims.ClearCalls();
    fake.ExpectToken(kFirewallSyncPath, kToken);
    fake.ExpectToken(kFirewallFailurePath, kToken);
  }

  std::shared_ptr<FirewallManager> Manager(std::string mode, std::string chain = "KAVREN") {
    FirewallManagerOptions options;
    options.AllowInsecureHTTP = true;
    return NewFirewallManager(fake.URL() + "/", kToken, std::move(mode), std::move(chain), state.File("fw"), base::Duration::zero(),
                              logger, options);
  }
  // The sync answer; without rules the key is left out.
  void Serve(const std::string& updatedAt, const std::vector<json>& rules = {}) {
    json body = json::object();
    if (!rules.empty()) body["rules"] = rules;
    if (!updatedAt.empty()) body["updated_at"] = updatedAt;
    fake.SetAnswer({{"path", kFirewallSyncPath}, {"method", "GET"}, {"status", 200}, {"body", body}});
  }
  void Sync(FirewallManager& m) { RunAwait(m.syncOnce(base::Context::Background())); }
  // The event ids of the lines at level error or warn, in order, and then forgets them.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto j = json::parse(l);
      if (j["level"] != "info") out.push_back(j["msg"]);
    }
    return out;
  }
  json Line(std::string_view msg) {
    for (const auto& l : lines) {
      auto j = json::parse(l);
      if (j["msg"] == msg) return j;
    }
    return nullptr;
  }
  std::string Table(const std::string& name = "kavren") { return Tool({"nft", "list", "table", "inet", name}); }
};

bool Has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// The shared table "kavren": host protection's ban chain and sets survive every install, and installs replace
// (not add to) the node's chains; a set is installed once per updated_at and never for an older one.
TEST_F(SyncFixture, NftablesInstallsBesideHostProtectionAndOnlyForNewerSets) {
  auto exec = firewall::NewNftablesExecutor(nullptr);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30 * base::kSecond);
  ASSERT_TRUE(exec->ApplyRuleset(ctx, exec->BuildBaseTable("kavren", "inet")));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "198.51.100.7", base::kHour));
  auto m = Manager("nftables");

  Serve(Stamp(1), {RuleJSON("a", "in", "allow", "tcp", "22, 80", "10.0.0.0/8"),
                   RuleJSON("b", "egress", "deny", "udp", "20-21")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{});
  EXPECT_EQ(m->LastApplied(), *base::ParseRFC3339(Stamp(1)));
  std::string table = Table();
  EXPECT_TRUE(Has(table, "ip saddr 10.0.0.0/8 tcp dport 80 accept")) << table;
  EXPECT_TRUE(Has(table, "udp dport 20-21 drop")) << table;
  EXPECT_TRUE(Has(table, "ip saddr @f2b_bans tcp dport 443 drop")) << "f2b_check keeps its rules: " << table;
  EXPECT_TRUE(Has(Tool({"nft", "list", "set", "inet", "kavren", "f2b_bans"}), "198.51.100.7")) << "the ban stays";
  EXPECT_EQ(FileMode(m->CurrentPath()), 0600u);
  EXPECT_FALSE(Exists(m->PreviousPath()));
  const std::string first = Slurp(m->CurrentPath());

  // The same updated_at with other rules, then an older one: nothing runs.
  shims.ClearCalls();
  Serve(Stamp(1), {RuleJSON("c", "in", "deny", "tcp", "23")});
  Sync(*m);
  Serve(Stamp(0), {RuleJSON("c", "in", "deny", "tcp", "23")});
  Sync(*m);
  EXPECT_EQ(shims.Calls(), std::vector<std::string>{});
  EXPECT_EQ(fake.Requests(kFirewallSyncPath).size(), 3u);

  Serve(Stamp(2), {RuleJSON("c", "in", "deny", "tcp", "23")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{});
  table = Table();
  EXPECT_TRUE(Has(table, "tcp dport 23 drop")) << table;
  EXPECT_FALSE(Has(table, "tcp dport 80 accept")) << "the earlier set is replaced: " << table;
  EXPECT_TRUE(Has(table, "ip saddr @f2b_bans tcp dport 443 drop")) << table;
  EXPECT_TRUE(Has(Tool({"nft", "list", "set", "inet", "kavren", "f2b_bans"}), "198.51.100.7"));
  EXPECT_EQ(Slurp(m->PreviousPath()), first);
  EXPECT_EQ(FileMode(m->PreviousPath()), 0600u);
  EXPECT_FALSE(Exists(m->CandidatePath()));
  EXPECT_FALSE(Exists(m->RollbackPath()));
  for (const json& r : fake.Requests(kFirewallSyncPath)) EXPECT_EQ(r["path"], kFirewallSyncPath) << "one / before v1";
  EXPECT_EQ(fake.Violations(), json::array());
}

// A failed test leaves the host alone; a failed install is rolled back to the current script; when the
// rollback fails too the manager enters safe mode, tells the coordinator once and never polls again.
TEST_F(SyncFixture, NftablesTestFailureRollbackAndSafeMode) {
  auto m = Manager("nftables");
  Serve(Stamp(1), {RuleJSON("a", "in", "deny", "tcp", "23")});
  Sync(*m);
  ASSERT_EQ(Events(), std::vector<std::string>{});
  const std::string installed = Table();

  // A field the check refuses: nothing is written or run.
  shims.ClearCalls();
  Serve(Stamp(2), {RuleJSON("evil", "in", "deny", "tcp", "23", "10.0.0.1 accept; flush ruleset")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  EXPECT_TRUE(Has(Line("firewall_apply_error")["error"], "\"evil\": invalid source")) << lines.back();
  EXPECT_EQ(shims.Calls(), std::vector<std::string>{});
  lines.clear();

  // The host tool refuses the test: the candidate goes, nothing is installed.
  shims.Fail("fail-test", 1);
  Serve(Stamp(3), {RuleJSON("b", "in", "deny", "tcp", "24")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  EXPECT_TRUE(Has(Line("firewall_apply_error")["error"], "shim: test refused")) << lines.back();
  EXPECT_FALSE(Exists(m->CandidatePath()));
  EXPECT_EQ(Table(), installed);
  lines.clear();

  // The install lands and then reports failure: the rollback puts the current script back.
  shims.ClearCalls();
  shims.Fail("fail-after-install", 1);
  Serve(Stamp(4), {RuleJSON("b", "in", "deny", "tcp", "24")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  const auto calls = shims.Calls();
  EXPECT_EQ(Table(), installed) << "rolled back";
  EXPECT_FALSE(m->InSafeMode());
  EXPECT_EQ(m->LastApplied(), *base::ParseRFC3339(Stamp(1))) << "tried again at the next poll";
  EXPECT_FALSE(Exists(m->RollbackPath()));
  EXPECT_FALSE(Exists(m->CandidatePath()));
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(Has(calls[1], "nft -f ") && Has(calls[1], "firewall.next.nft")) << calls[1];
  EXPECT_TRUE(Has(calls[2], "nft -f ") && Has(calls[2], "firewall.rollback.nft")) << calls[2];
  EXPECT_TRUE(fake.Requests(kFirewallFailurePath).empty());
  lines.clear();

  // Install and rollback both refused.
  shims.Fail("fail-install", 2);
  Sync(*m);
  EXPECT_EQ(Events(), (std::vector<std::string>{"firewall_rollback_error", "firewall_safe_mode",
                                                "firewall_apply_error"}));
  EXPECT_EQ(Line("firewall_safe_mode")["message"],
            "both apply and rollback failed; entering safe mode, manual intervention required");
  EXPECT_EQ(Line("firewall_safe_mode")["mode"], "nftables");
  EXPECT_EQ(Line("firewall_safe_mode")["chain"], "KAVREN");
  EXPECT_TRUE(Has(Line("firewall_rollback_error")["rollback_error"], "shim: install refused"));
  EXPECT_TRUE(m->InSafeMode());
  EXPECT_EQ(Table(), installed) << "a refused install changes nothing";
  auto posts = fake.Requests(kFirewallFailurePath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["body"], R"({"status":"safe_mode"})");
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");

  const size_t gets = fake.Requests(kFirewallSyncPath).size();
  Serve(Stamp(9), {RuleJSON("b", "in", "deny", "tcp", "24")});
  Sync(*m);
  Sync(*m);
  EXPECT_EQ(fake.Requests(kFirewallSyncPath).size(), gets) << "no GET in safe mode";
  EXPECT_EQ(fake.Requests(kFirewallFailurePath).size(), 1u);
  EXPECT_EQ(fake.Violations(), json::array());
}

// Coordinator actions are read fail-closed: "drop" and "deny" drop and "reject" rejects on the host, and an
// action the node does not know refuses the whole set (nothing run, the installed rules stay).
TEST_F(SyncFixture, ActionsDropRejectAndAnUnknownOneRefusesTheSet) {
  auto m = Manager("nftables");
  Serve(Stamp(1), {RuleJSON("a", "in", "drop", "tcp", "23"), RuleJSON("b", "in", " DENY ", "tcp", "24"),
                   RuleJSON("c", "in", "reject", "udp", "25"), RuleJSON("d", "in", "allow", "tcp", "26")});
  Sync(*m);
  ASSERT_EQ(Events(), std::vector<std::string>{});
  const std::string installed = Table();
  EXPECT_TRUE(Has(installed, "tcp dport 23 drop")) << installed;
  EXPECT_TRUE(Has(installed, "tcp dport 24 drop")) << installed;
  EXPECT_TRUE(Has(installed, "udp dport 25 reject")) << installed;
  EXPECT_TRUE(Has(installed, "tcp dport 26 accept")) << installed;

  shims.ClearCalls();
  Serve(Stamp(2), {RuleJSON("e", "in", "deny", "tcp", "27"), RuleJSON("f", "in", "permit", "tcp", "22")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  EXPECT_EQ(Line("firewall_apply_error")["error"], "firewall rule \"f\": invalid action \"permit\"");
  EXPECT_EQ(shims.Calls(), std::vector<std::string>{});
  EXPECT_EQ(Table(), installed);
  EXPECT_EQ(m->LastApplied(), *base::ParseRFC3339(Stamp(1)));
}

// A restart: the base table has replaced the coordinator's chains; the script installed last goes back in
// before any poll, beside the ban chain and the bans. A stored script that no longer applies is logged and
// changes nothing.
TEST_F(SyncFixture, RestoreInstalledPutsTheLastScriptBackBesideTheBans) {
  auto m = Manager("nftables");
  Serve(Stamp(1), {RuleJSON("a", "in", "deny", "tcp", "23")});
  Sync(*m);
  ASSERT_EQ(Events(), std::vector<std::string>{});
  auto exec = firewall::NewNftablesExecutor(nullptr);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30 * base::kSecond);
  ASSERT_TRUE(exec->ApplyRuleset(ctx, exec->BuildBaseTable("kavren", "inet")));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "198.51.100.7", base::kHour));
  ASSERT_FALSE(Has(Table(), "tcp dport 23 drop"));

  const size_t gets = fake.Requests(kFirewallSyncPath).size();
  auto restarted = Manager("nftables");
  EXPECT_TRUE(restarted->RestoreInstalled());
  EXPECT_EQ(fake.Requests(kFirewallSyncPath).size(), gets) << "no poll needed";
  std::string table = Table();
  EXPECT_TRUE(Has(table, "tcp dport 23 drop")) << table;
  EXPECT_TRUE(Has(table, "ip saddr @f2b_bans tcp dport 443 drop")) << table;
  EXPECT_TRUE(Has(Tool({"nft", "list", "set", "inet", "kavren", "f2b_bans"}), "198.51.100.7"));
  EXPECT_EQ(Line("firewall_ruleset_restored")["path"], restarted->CurrentPath());
  EXPECT_EQ(Events(), std::vector<std::string>{});

  // The stored script no longer applies: logged, and the table with its bans stays as it is.
  ASSERT_TRUE(base::WriteFileAtomic(restarted->CurrentPath(), "table inet kavren {\n  chain kavren { nonsense }\n}\n"));
  ASSERT_TRUE(exec->ApplyRuleset(ctx, exec->BuildBaseTable("kavren", "inet")));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "198.51.100.8", base::kHour));
  const std::string chains = Tool({"nft", "list", "chains"});
  lines.clear();
  EXPECT_FALSE(Manager("nftables")->RestoreInstalled());
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_restore_error"});
  EXPECT_EQ(Tool({"nft", "list", "chains"}), chains);
  table = Table();
  EXPECT_TRUE(Has(table, "ip saddr @f2b_bans tcp dport 443 drop")) << table;
  EXPECT_TRUE(Has(Tool({"nft", "list", "set", "inet", "kavren", "f2b_bans"}), "198.51.100.8"));

  // Nothing stored, or mode "off": nothing runs and nothing is said.
  lines.clear();
  shims.ClearCalls();
  EXPECT_TRUE(Manager("iptables")->RestoreInstalled());
  EXPECT_TRUE(Manager("off")->RestoreInstalled());
  EXPECT_EQ(shims.Calls(), std::vector<std::string>{});
  EXPECT_TRUE(lines.empty());
}

// A set that is refused (by the field check, or by the host tool's test) is tried once per updated_at and
// logged once, however often it is polled; a newer updated_at is tried again.
TEST_F(SyncFixture, RefusedSetIsTriedAndLoggedOncePerUpdatedAt) {
  auto m = Manager("nftables");
  shims.Fail("fail-test", 100);
  Serve(Stamp(1), {RuleJSON("a", "in", "deny", "tcp", "23")});
  for (int i = 0; i < 10; ++i) Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  EXPECT_EQ(shims.Calls().size(), 1u) << ::testing::PrintToString(shims.Calls());
  EXPECT_EQ(fake.Requests(kFirewallSyncPath).size(), 10u) << "polling goes on";
  lines.clear();

  Serve(Stamp(2), {RuleJSON("bad", "in", "permit", "tcp", "23")});
  for (int i = 0; i < 10; ++i) Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  lines.clear();

  shims.Fail("fail-test", 0);
  shims.ClearCalls();
  Serve(Stamp(3), {RuleJSON("a", "in", "deny", "tcp", "23")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{});
  EXPECT_EQ(m->LastApplied(), *base::ParseRFC3339(Stamp(3)));
  EXPECT_TRUE(Has(Table(), "tcp dport 23 drop"));
}

// iptables: the first install has no current script to roll back to (no safe mode, the next poll tries the
// same set again); later failures roll back.
TEST_F(SyncFixture, IptablesFirstInstallFailureThenInstallAndRollback) {
  auto m = Manager("iptables");
  Serve(Stamp(1), {RuleJSON("a", "in", "allow", "tcp", "22, 80", "10.0.0.0/8"),
                   RuleJSON("b", "out", "deny", "udp", "20-21"), RuleJSON("c", "forward", "deny", "icmp", "")});
  shims.Fail("fail-install", 1);
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  EXPECT_FALSE(m->InSafeMode());
  EXPECT_FALSE(Exists(m->CurrentPath()));
  EXPECT_FALSE(Exists(m->RollbackPath()));
  EXPECT_EQ(shims.Calls(), (std::vector<std::string>{"iptables-restore --test", "iptables-restore "}));
  lines.clear();

  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{});
  const std::string saved = Tool({"iptables-save", "-t", "filter"});
  EXPECT_TRUE(Has(saved, "-A KAVREN -s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT")) << saved;
  EXPECT_TRUE(Has(saved, "--dport 80 -j ACCEPT")) << saved;
  EXPECT_TRUE(Has(saved, "-A KAVREN_OUT -p udp -m udp --dport 20:21 -j DROP")) << saved;
  EXPECT_TRUE(Has(saved, "-A KAVREN_FWD -p icmp -j DROP")) << saved;
  EXPECT_EQ(FileMode(state.File("fw/firewall.rules")), 0600u);

  shims.Fail("fail-after-install", 1);
  Serve(Stamp(2), {RuleJSON("d", "in", "deny", "tcp", "25")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_apply_error"});
  EXPECT_EQ(Tool({"iptables-save", "-t", "filter"}).find("--dport 25"), std::string::npos) << "rolled back";
  EXPECT_FALSE(m->InSafeMode());
}

// The rendered scripts of a varied rule set pass both host tools' own checks.
TEST_F(SyncFixture, RenderedScriptsPassTheHostToolsChecks) {
  const std::vector<firewallRule> rules = {
      {.ID = "1", .Direction = "in", .Action = "allow", .Protocol = "tcp", .Source = "10.0.0.0/8", .Ports = "22, 80,8000-8100", .Interface = "eth0", .Enabled = true},
      {.ID = "2", .Direction = "egress", .Action = "deny", .Protocol = "udp", .Destination = "192.0.2.0/24", .Ports = "53", .Interface = "wg+", .Enabled = true},
      {.ID = "3", .Direction = "forward", .Action = "DENY", .Protocol = "TCP", .Source = "198.51.100.7", .Ports = "1", .Enabled = true},
      {.ID = "4", .Direction = "inbound", .Action = "deny", .Protocol = "all", .Destination = "203.0.113.1", .Enabled = true},
      {.ID = "5", .Direction = "in", .Action = "accept", .Enabled = true},
      // A protocol without ports, and icmp, whose ports are ignored: nft matches both through meta l4proto.
      {.ID = "6", .Direction = "in", .Action = "deny", .Protocol = "icmp", .Ports = "1", .Enabled = true},
      {.ID = "7", .Direction = "", .Action = "deny", .Protocol = "sctp", .Source = "10.0.0.0/8", .Enabled = true},
      {.ID = "8", .Direction = "out", .Action = "deny", .Protocol = "47", .Enabled = true},
      {.ID = "9", .Direction = "in", .Action = "deny", .Protocol = "sctp", .Ports = "9,10-11", .Enabled = true},
      {.ID = "10", .Direction = "out", .Action = " Reject", .Protocol = "udp", .Ports = "5353", .Enabled = true},
      {.ID = "11", .Direction = "forward", .Action = "drop", .Source = "192.0.2.128/25", .Enabled = true},
  };
  auto ipt = renderFirewallRuleset("iptables", "KAVREN", rules);
  ASSERT_TRUE(ipt);
  auto check = base::RunCommand({"iptables-restore", "--test"}, *ipt, 30 * base::kSecond);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->exitCode, 0) << check->stderrText << *ipt;

  auto nft = renderFirewallRuleset("nftables", "KAVREN", rules);
  ASSERT_TRUE(nft);
  const std::string path = state.File("check.nft");
  ASSERT_TRUE(base::WriteFileAtomic(path, nftInstallScript("KAVREN", *nft)));
  auto nftCheck = base::RunCommand({"nft", "-c", "-f", path}, "", 30 * base::kSecond);
  ASSERT_TRUE(nftCheck);
  EXPECT_EQ(nftCheck->exitCode, 0) << nftCheck->stderrText << *nft;
}

// Without the real tools: the request's shape, the modes that do nothing and the failures before any command.
struct RecordedSync : SyncFixture {
  std::shared_ptr<firewall::testing::recordingRunner> runner = std::make_shared<firewall::testing::recordingRunner>();
  // From now on nft's install ("-f") is refused and its test step passes.
  void RefuseNftInstall() {
    runner->answer = [](const firewall::testing::RecordedRun& run) {
      return run.args[0] == "-f" ? firewall::testing::recordingRunner::Failure("Error: refused")
                                 : firewall::CommandOutput{};
    };
  }
};

TEST_F(RecordedSync, OffModeSendsNothingAndCreatesNothing) {
  for (const char* mode : {"off", "", " OFF "}) {
    auto m = Manager(mode);
    m->SetCommandRunner(runner);
    RunAwait(m->Run(base::Context::Background()));  // returns at once
  }
  EXPECT_TRUE(fake.Requests(kFirewallSyncPath).empty());
  EXPECT_FALSE(Exists(state.File("fw")));
  EXPECT_TRUE(runner->runs.empty());
}

TEST_F(RecordedSync, DefaultsAndRefusedTransport) {
  auto m = NewFirewallManager("", "", " NFTables ", "", "", -base::kSecond, nullptr);
  EXPECT_EQ(m->Mode(), "nftables");
  EXPECT_EQ(m->PollInterval(), 10 * base::kSecond);
  EXPECT_EQ(m->CurrentPath(), "/var/lib/kavren/firewall/firewall.nft");
  RunAwait(m->syncOnce(base::Context::Background()));  // no coordinator: nothing at all

  // http:// without the insecure-HTTP setting: refused before anything is sent.
  auto plain = NewFirewallManager(fake.URL(), kToken, "iptables", "", state.File("fw"), base::Duration::zero(), logger);
  plain->SetCommandRunner(runner);
  RunAwait(plain->syncOnce(base::Context::Background()));
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_sync_error"});
  EXPECT_EQ(Line("firewall_sync_error")["error"], "coordinator url must use https");
  EXPECT_TRUE(fake.Requests(kFirewallSyncPath).empty());
}

TEST_F(RecordedSync, AnswersThatInstallNothing) {
  struct Case {
    const char* what;
    json answer;
    const char* event;  // "" : no line
  } cases[] = {
      {"no updated_at", {{"status", 200}, {"body", {{"rules", json::array()}}}}, ""},
      {"not 200", {{"status", 503}, {"body", "busy"}}, "firewall_sync_error"},
      {"priority as text",
       {{"status", 200}, {"body", {{"updated_at", Stamp(1)}, {"rules", {{{"id", "x"}, {"priority", "1"}}}}}}},
       "firewall_sync_error"},
      {"enabled as text",
       {{"status", 200}, {"body", {{"updated_at", Stamp(1)}, {"rules", {{{"id", "x"}, {"enabled", "true"}}}}}}},
       "firewall_sync_error"},
      {"bad time", {{"status", 200}, {"body", {{"updated_at", "yesterday"}, {"rules", json::array()}}}},
       "firewall_sync_error"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "firewall_sync_error"},
  };
  auto m = Manager("iptables");
  m->SetCommandRunner(runner);
  for (const auto& c : cases) {
    lines.clear();
    json answer = c.answer;
    answer["path"] = kFirewallSyncPath;
    answer["method"] = "GET";
    fake.SetAnswer(answer);
    Sync(*m);
    EXPECT_EQ(Events(), *c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(runner->runs.empty()) << c.what;
  }
  lines.clear();
  fake.SetAnswer({{"path", kFirewallSyncPath}, {"method", "GET"}, {"status", 503}, {"body", "busy"}});
  Sync(*m);
  EXPECT_EQ(Line("firewall_sync_error")["error"], "status 503");

  // A newer set without "rules" installs the chains alone.
  Serve(Stamp(5));
  Sync(*m);
  ASSERT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[1].args, std::vector<std::string>{});
  EXPECT_TRUE(Has(*runner->runs[1].stdinText, ":KAVREN_FWD - [0:0]\n"));
}

// The rollback script cannot be written (its name is taken by a directory): safe mode with the preparation
// message; no token means no notice.
TEST_F(RecordedSync, RollbackThatCannotBePreparedWithoutToken) {
  FirewallManagerOptions options;
  options.AllowInsecureHTTP = true;
  fake.ExpectToken(kFirewallSyncPath, nullptr);
  auto m = NewFirewallManager(fake.URL(), "", "nftables", "Edge-1", state.File("fw"), base::Duration::zero(), logger, options);
  m->SetCommandRunner(runner);
  Serve(Stamp(1), {RuleJSON("a", "in", "deny", "tcp", "23")});
  Sync(*m);
  ASSERT_EQ(Events(), std::vector<std::string>{});
  ASSERT_TRUE(Has(Slurp(m->CurrentPath()), "table inet edge_1 {"));
  ASSERT_EQ(::mkdir(m->RollbackPath().c_str(), 0700), 0);
  RefuseNftInstall();
  Serve(Stamp(2), {RuleJSON("b", "in", "deny", "tcp", "24")});
  Sync(*m);
  EXPECT_EQ(Events(), (std::vector<std::string>{"firewall_rollback_prepare_error", "firewall_safe_mode",
                                                "firewall_apply_error"}));
  EXPECT_EQ(Line("firewall_safe_mode")["message"],
            "rollback preparation failed; entering safe mode, manual intervention required");
  EXPECT_EQ(Line("firewall_safe_mode")["chain"], "Edge-1");
  EXPECT_TRUE(m->InSafeMode());
  EXPECT_TRUE(fake.Requests(kFirewallFailurePath).empty()) << "no API token: no notice";
  EXPECT_EQ(fake.Violations(), json::array()) << "no Authorization header without a token";
}

// The current script is there but cannot be read (a directory holds its name): the state to go back to is
// lost, so a failed install enters safe mode as when the rollback cannot be written; only a missing current
// script is the first install.
TEST_F(RecordedSync, UnreadableCurrentScriptIsSafeModeNotFirstInstall) {
  auto m = Manager("nftables");
  m->SetCommandRunner(runner);
  ASSERT_EQ(::mkdir(state.File("fw").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(m->CurrentPath().c_str(), 0700), 0);
  RefuseNftInstall();
  Serve(Stamp(1), {RuleJSON("a", "in", "deny", "tcp", "23")});
  Sync(*m);
  EXPECT_EQ(Events(), (std::vector<std::string>{"firewall_rollback_prepare_error", "firewall_safe_mode",
                                                "firewall_apply_error"}));
  const json prepare = Line("firewall_rollback_prepare_error");
  EXPECT_TRUE(prepare.contains("read_error")) << prepare;
  EXPECT_EQ(prepare["apply_error"].get<std::string>().rfind("nft -f ", 0), 0u) << prepare;
  EXPECT_TRUE(m->InSafeMode());
  EXPECT_FALSE(Exists(m->RollbackPath()));
  EXPECT_EQ(fake.Requests(kFirewallFailurePath).size(), 1u);
}

// The previous script cannot be kept (its name is taken by a directory): a warning, and the install stands.
TEST_F(RecordedSync, PreviousThatCannotBeWrittenOnlyWarns) {
  auto m = Manager("iptables");
  m->SetCommandRunner(runner);
  Serve(Stamp(1), {RuleJSON("a", "in", "deny", "tcp", "23")});
  Sync(*m);
  ASSERT_EQ(::mkdir(m->PreviousPath().c_str(), 0700), 0);
  Serve(Stamp(2), {RuleJSON("b", "in", "deny", "tcp", "24")});
  Sync(*m);
  EXPECT_EQ(Events(), std::vector<std::string>{"firewall_previous_ruleset_write_error"});
  EXPECT_EQ(Line("firewall_previous_ruleset_write_error")["level"], "warn");
  EXPECT_EQ(m->LastApplied(), *base::ParseRFC3339(Stamp(2)));
  EXPECT_TRUE(Has(Slurp(m->CurrentPath()), "--dport 24 -j DROP"));
  EXPECT_FALSE(Exists(m->CandidatePath()));
}

TEST_F(RecordedSync, RunPollsAtEachTickUntilStopped) {
  auto m = NewFirewallManager(fake.URL(), kToken, "iptables", "", state.File("fw"), 100 * base::kMillisecond,
                              logger, {.AllowInsecureHTTP = true});
  m->SetCommandRunner(runner);
  auto stop = base::Context::WithCancel(base::Context::Background());
  std::thread ender([&] {
    fake.WaitForRequests(kFirewallSyncPath, 3, std::chrono::seconds(30));
    stop->Cancel();
  });
  RunAwait(m->Run(stop));
  ender.join();
  EXPECT_GE(fake.Requests(kFirewallSyncPath).size(), 3u);
}

}  // namespace
}  // namespace kavren::ingress
