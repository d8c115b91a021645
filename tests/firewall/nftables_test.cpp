/*
 * Pins down how nft is driven: the argument lists, the rendered scripts, the listings read back
 * and the errors built from a failed run. The Fixture tests put NftablesExecutor on a
 * recordingRunner and compare what would have been executed, while plain tests cover the helpers
 * for durations, listings and rules. A ruleset goes from BuildBaseTable or SyncPolicy through
 * RenderRuleset to a check run and, if that passes, to an apply run. The RealNft tests take the
 * same path with the installed nft, in a new network namespace per test, which holds the expected
 * texts against real behaviour.
 */
#include "firewall/nftables.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "fakes.h"
#include "server/logger.h"

namespace kavren::firewall {
namespace {

using testing::recordingRunner;
using VS = std::vector<std::string>;

// SetUp swaps in the recording runner before the test body, so the executor starts no process.
// With nothing queued the runner reports success with empty output.
struct Fixture : ::testing::Test {
  std::vector<std::string> lines;
  std::shared_ptr<server::Logger> logger =
      std::make_shared<server::Logger>("ingress", [this](std::string_view l) { lines.emplace_back(l); });
  std::shared_ptr<recordingRunner> runner = std::make_shared<recordingRunner>();
  std::shared_ptr<NftablesExecutor> exec = NewNftablesExecutor(logger);
  base::ContextPtr ctx = base::Context::Background();
  void SetUp() override { exec->SetCommandRunner(runner); }
};

// One unit is kept and the rest dropped, so 90m gives "1h" and a timeout can be shorter than asked
// by almost a whole unit. Hours are the largest unit: a day stays "24h".
TEST(FormatDuration, LargestWholeUnitTruncated) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {24 * base::kHour, "24h"},
      {25 * base::kHour + 59 * base::kMinute, "25h"},
      {90 * base::kMinute, "1h"},
      {59 * base::kMinute + 59 * base::kSecond, "59m"},
      {61 * base::kSecond, "1m"},
      {59 * base::kSecond + 900 * base::kMillisecond, "59s"},
      {500 * base::kMillisecond, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << base::FormatDuration(c.d);
}

TEST_F(Fixture, ArgumentListsOfEachOperation) {
  // Every call down to the listing makes one run, and want holds them in the same order, so a call
  // added or moved here needs the same change there.
  ASSERT_TRUE(exec->CreateTable(ctx, "inet", "kavren"));
  // No flags and a size of 0 leave both clauses out of the set's definition.
  ASSERT_TRUE(exec->CreateSet(ctx, "kavren", "s", "ipv4_addr", {}, 0));
  ASSERT_TRUE(exec->CreateSet(ctx, "kavren", "s", "ipv4_addr", {"timeout", "interval"}, 1000000));
  // Zero and negative durations both drop the timeout clause, which leaves the element to the
  // set's default.
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.1", base::Duration::zero()));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.1", -base::kSecond));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.1", 90 * base::kMinute));
  // Under a second: nft would read "0s" as the set's 24 h default.
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.1", 200 * base::kMillisecond));
  ASSERT_TRUE(exec->DeleteElement(ctx, "kavren", "f2b_bans6", "2001:db8::1"));
  // Runs "delete table", so the table itself goes and not just its rules.
  ASSERT_TRUE(exec->FlushTable(ctx, "ip", "other"));
  ASSERT_TRUE(exec->ListElements(ctx, "kavren", "f2b_bans"));
  const std::vector<VS> want = {
      {"add", "table", "inet", "kavren"},
      {"add", "set", "inet", "kavren", "s", "{", "type", "ipv4_addr", ";", "}"},
      {"add", "set", "inet", "kavren", "s", "{", "type", "ipv4_addr", ";", "flags", "timeout,interval", ";", "size",
       "1000000", ";", "}"},
      {"add", "element", "inet", "kavren", "f2b_bans", "{", "192.0.2.1", "}"},
      {"add", "element", "inet", "kavren", "f2b_bans", "{", "192.0.2.1", "}"},
      {"add", "element", "inet", "kavren", "f2b_bans", "{", "192.0.2.1", "timeout", "1h", "}"},
      {"add", "element", "inet", "kavren", "f2b_bans", "{", "192.0.2.1", "timeout", "1s", "}"},
      {"delete", "element", "inet", "kavren", "f2b_bans6", "{", "2001:db8::1", "}"},
      {"delete", "table", "ip", "other"},
      {"list", "set", "inet", "kavren", "f2b_bans"},
  };
  ASSERT_EQ(runner->runs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(runner->runs[i].name, "nft");
    EXPECT_EQ(runner->runs[i].args, want[i]) << i;
    // These operations travel entirely as arguments; standard input is for the scripts of
    // ApplyRuleset.
    EXPECT_FALSE(runner->runs[i].stdinText) << i;
  }
}

TEST_F(Fixture, FailuresCarryStderrAndRunError) {
  // Used up in order: the first for the add, the other two for the two flushes.
  runner->replies = {recordingRunner::Failure("Error: No such file or directory\n"),
                     recordingRunner::Failure("Error: Could not process rule: No such file or directory\n"),
                     recordingRunner::Failure("Error: Operation not permitted\n")};
  auto add = exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.1", base::kHour);
  ASSERT_FALSE(add);
  // The raw standard error keeps its newline, which is why the run error after it begins on a new
  // line.
  EXPECT_EQ(add.error().Message(),
            "failed to add element to f2b_bans: Error: No such file or directory\n: exit status 1");
  // The same "No such file" text that fails AddElement is success here, since a table that is
  // missing is already what the delete wants.
  EXPECT_TRUE(exec->FlushTable(ctx, "inet", "kavren")) << "a missing table is no failure";
  auto flush = exec->FlushTable(ctx, "inet", "kavren");
  ASSERT_FALSE(flush);
  EXPECT_EQ(flush.error().Message(),
            "failed to flush table inet kavren: Error: Operation not permitted\n: exit status 1");
}

TEST(ParseNftTime, Texts) {
  using std::chrono::milliseconds;
  // The parts are added up: 86400000 + 7200000 + 180000 + 4000 + 5 = 93784005 milliseconds.
  EXPECT_EQ(parseNftTime("1d2h3m4s5ms"), base::Duration(milliseconds(93784005)));
  EXPECT_EQ(parseNftTime("90s"), base::Duration(90 * base::kSecond));
  EXPECT_EQ(parseNftTime("59m58s604ms"), base::Duration(milliseconds(3598604)));
  // A nine-digit number still parses, but the result is held at 100 years of 365 days.
  EXPECT_EQ(parseNftTime("999999999d"), base::Duration(milliseconds(int64_t{100} * 365 * 86400 * 1000))) << "capped";
  // A number without a unit, a unit without a number, a space, a sign and a ten-digit number are
  // refused. The text is refused as a whole: "1h 2m" does not give the hour that did parse.
  for (const char* bad : {"", "5", "5x", "h", "1h 2m", "-1s", "1234567890s"}) EXPECT_FALSE(parseNftTime(bad)) << bad;
}

// Reads the first elements block and ignores a later one. A listing without a block gives an empty
// list, and so does a block that is never closed. The empty item between two commas is skipped,
// and what follows an address, such as its timeout, is cut off.
TEST(ParseSetElements, Listings) {
  struct Case {
    const char* listing;
    VS want;
  } cases[] = {
      {"table inet kavren {\n\tset f2b_bans {\n\t\ttype ipv4_addr\n\t}\n}\n", {}},
      {"elements = { 192.0.2.1, , 192.0.2.2 }\n}\nelements = { 10.0.0.1 }", {"192.0.2.1", "192.0.2.2"}},
      {"elements = { 192.0.2.1 timeout 1h expires 59m58s, 2001:db8::1 expires 23h }", {"192.0.2.1", "2001:db8::1"}},
      {"elements = { 192.0.2.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSetElements(c.listing), c.want) << c.listing;
}

// The phrase may stand anywhere in the message, so errors wrapped in more text still count. No
// error at all does not mean that nft is unavailable.
TEST(IsNftablesUnavailableError, PhrasesWithoutCase) {
  EXPECT_FALSE(IsNftablesUnavailableError(std::nullopt));
  EXPECT_TRUE(IsNftablesUnavailableError(base::Error("x: Permission Denied")));
  EXPECT_TRUE(IsNftablesUnavailableError(base::Error("exec: \"nft\": executable file not found in $PATH")));
  EXPECT_TRUE(IsNftablesUnavailableError(base::Error("Error: unable to initialize Netlink socket")));
  EXPECT_FALSE(IsNftablesUnavailableError(base::Error("syntax error, unexpected junk")));
}

// Compared as a whole, so even a changed tab fails here. The bare table line before the delete
// creates the table if it is missing; without it the delete would fail the script on a first
// install. f2b_check has priority -50 and so runs ahead of the policy chains at 0, which means a
// banned source is dropped on ports 80 and 443 before the policy rules see it.
TEST_F(Fixture, BaseTableRendersTheWholeScript) {
  const std::string want =
      "# Kavren Firewall Configuration\n"
      "# WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY\n"
      "\n"
      "table inet kavren\n"
      "delete table inet kavren\n"
      "\n"
      "table inet kavren {\n"
      "\tset f2b_bans {\n\t\ttype ipv4_addr\n\t\tflags timeout\n\t\ttimeout 24h\n\t\tsize 1000000\n\t}\n\n"
      "\tset f2b_bans6 {\n\t\ttype ipv6_addr\n\t\tflags timeout\n\t\ttimeout 24h\n\t\tsize 1000000\n\t}\n\n"
      "\tchain f2b_check {\n"
      "\t\ttype filter hook input priority -50; policy accept;\n"
      "\t\tip saddr @f2b_bans tcp dport 80 drop\n"
      "\t\tip saddr @f2b_bans tcp dport 443 drop\n"
      "\t\tip6 saddr @f2b_bans6 tcp dport 80 drop\n"
      "\t\tip6 saddr @f2b_bans6 tcp dport 443 drop\n"
      "\t}\n\n"
      "\tchain policy_input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n\n"
      "\tchain policy_output {\n\t\ttype filter hook output priority 0; policy accept;\n\t}\n\n"
      "}\n";
  EXPECT_EQ(RenderRuleset(exec->BuildBaseTable("kavren", "inet")), want);
  NftablesConfig bare = exec->BuildBaseTable("t2", "ip");
  bare.Comments.clear();
  // Without comments the script begins at the blank line. The expected head is 32 characters long,
  // so the rest of the table is not compared.
  EXPECT_EQ(RenderRuleset(bare).substr(0, 32), "\ntable ip t2\ndelete table ip t2\n");
}

TEST_F(Fixture, ApplyChecksThenAppliesAndAFailedCheckAppliesNothing) {
  auto table = exec->BuildBaseTable("kavren", "inet");
  ASSERT_TRUE(exec->ApplyRuleset(ctx, table));
  ASSERT_EQ(runner->runs.size(), 2u);
  // "-c" makes nft check the script without applying it, and "-f -" makes it read the script from
  // standard input.
  EXPECT_EQ(runner->runs[0].args, (VS{"-c", "-f", "-"}));
  EXPECT_EQ(runner->runs[1].args, (VS{"-f", "-"}));
  // Both runs must get the same text, or the check would vouch for a script other than the applied
  // one.
  EXPECT_EQ(runner->runs[0].stdinText, RenderRuleset(table));
  EXPECT_EQ(runner->runs[1].stdinText, RenderRuleset(table));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"nftables_ruleset_applied\""), std::string::npos);
  // The three chains are f2b_check, policy_input and policy_output.
  EXPECT_NE(lines.back().find("\"chains\":3"), std::string::npos);

  runner->runs.clear();
  // The first reply goes to the check, so this failure hits that stage.
  runner->replies = {recordingRunner::Failure("Error: syntax error\n")};
  auto st = exec->ApplyRuleset(ctx, table);
  ASSERT_FALSE(st);
  EXPECT_EQ(runner->runs.size(), 1u) << "the apply run never starts";
  EXPECT_EQ(st.error().Message(), "dry-run validation failed: Error: syntax error\n: exit status 1");
  EXPECT_NE(lines.back().find("nftables_dry_run_failed"), std::string::npos);

  runner->runs.clear();
  // An empty success answers the check, so that the failure falls on the apply run. The message
  // prefix and the logged event tell the two stages apart.
  runner->replies = {CommandOutput{}, recordingRunner::Failure("Error: Could not process rule\n")};
  st = exec->ApplyRuleset(ctx, table);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to apply ruleset: Error: Could not process rule\n: exit status 1");
  EXPECT_NE(lines.back().find("nftables_apply_failed"), std::string::npos);
}

// The parts come in a fixed order: protocol, address, port, interface, action, comment. ICMP
// follows the address family, so "icmp" with an IPv6 source turns into ipv6-icmp. A missing action
// becomes accept, and the hook decides between iifname and oifname.
TEST(BuildRuleString, Rendering) {
  struct Case {
    const char* name;
    FirewallRule rule;
    const char* hook;
    const char* want;
  } cases[] = {
      {"the example", {.Protocol = "TCP", .Port = "22", .SourceCIDR = "10.0.0.0/8", .Interface = "eth0", .Comment = "ssh"},
       "input", R"(meta l4proto tcp ip saddr 10.0.0.0/8 th dport 22 iifname "eth0" accept comment "ssh")"},
      {"ICMP with an IPv6 source", {.Protocol = "ICMP", .SourceCIDR = "2001:db8::/32"}, "input",
       "meta l4proto ipv6-icmp ip6 saddr 2001:db8::/32 accept"},
      {"ICMP with IPv4", {.Protocol = "icmp", .DestCIDR = "192.0.2.1"}, "input", "meta l4proto icmp ip daddr 192.0.2.1 accept"},
      {"icmpv6", {.Protocol = "icmpv6"}, "input", "meta l4proto ipv6-icmp accept"},
      {"all adds nothing", {.Protocol = "all", .Action = "drop"}, "input", "drop"},
      {"only an action", {.Action = "drop"}, "output", "drop"},
      {"nothing at all", {}, "input", "accept"},
      {"output interface", {.Interface = " wg0 "}, "output", R"(oifname "wg0" accept)"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildRuleString(c.rule, c.hook), c.want) << c.name;
  // A blank name gives no match at all, not a match on an empty name.
  EXPECT_EQ(buildInterfaceMatch("  ", "input"), "");
}

TEST_F(Fixture, SyncPolicyPlacesRulesByDirectionAndRefusesScriptText) {
  // Directions and protocols are written with stray spaces and capitals on purpose, as both are
  // trimmed and compared without case.
  std::vector<FirewallRule> rules = {
      {.Direction = " Both ", .Protocol = "tcp", .Port = "443", .Interface = "eth0"},
      {.Direction = "outbound", .Protocol = "udp", .Port = "53,5353,6000-6010", .Action = "drop"},
      {.Direction = "sideways", .SourceCIDR = "198.51.100.7", .Action = "drop"},
      {.Direction = "in", .Protocol = " IPv6-ICMP ", .Action = "drop"},
  };
  ASSERT_TRUE(exec->SyncPolicy(ctx, rules));
  ASSERT_EQ(runner->runs.size(), 2u);
  // The second run is the apply.
  const std::string& script = runner->runs[1].stdinText.value();
  // The chain names serve as anchors, because finding a rule somewhere in the script would not
  // show which chain it is in.
  const std::size_t in = script.find("chain policy_input"), out = script.find("chain policy_output");
  ASSERT_NE(in, std::string::npos);
  ASSERT_NE(out, std::string::npos);
  // Looks at where the line starts, not where it ends. The udp rule therefore passes although its
  // own port set holds the first closing brace after policy_output.
  auto within = [&](std::size_t from, std::size_t to, const std::string& line) {
    const std::size_t at = script.find(line, from);
    return at != std::string::npos && at < to;
  };
  const std::size_t inEnd = script.find('}', in), outEnd = script.find('}', out);
  // The rule for both directions is written twice, with iifname on the way in and oifname on the
  // way out.
  EXPECT_TRUE(within(in, inEnd, R"(meta l4proto tcp th dport 443 iifname "eth0" accept)")) << script;
  EXPECT_TRUE(within(out, outEnd, R"(meta l4proto tcp th dport 443 oifname "eth0" accept)")) << script;
  // A list of ports becomes an nft set in braces, while a single port stands bare.
  EXPECT_TRUE(within(out, outEnd, "meta l4proto udp th dport { 53, 5353, 6000-6010 } drop")) << script;
  EXPECT_TRUE(within(in, inEnd, "ip saddr 198.51.100.7 drop")) << "an unknown direction is inbound: " << script;
  EXPECT_TRUE(within(in, inEnd, "meta l4proto ipv6-icmp drop")) << script;

  // Each entry spoils one field. The values end up in a script as text, so a semicolon, brace,
  // quote or newline could end the rule and begin another statement. A port of 70000 is refused
  // for its range, as ports end at 65535.
  const FirewallRule refused[] = {
      {.ID = "a", .SourceCIDR = "10.0.0.0/8; flush ruleset"},
      {.ID = "b", .DestCIDR = "not-an-address"},
      {.ID = "c", .Port = "22 } chain x {"},
      {.ID = "d", .Port = "70000"},
      {.ID = "e", .Action = "accept; flush ruleset"},
      {.ID = "f", .Interface = "eth0\" accept"},
      {.ID = "g", .Comment = "line\nbreak"},
      // The address parser keeps a zone as free text: it would reach the script as it stands.
      {.ID = "h", .SourceCIDR = "fe80::1%eth0 accept; flush ruleset"},
      {.ID = "i", .DestCIDR = "fe80::1%eth0"},
      // The protocol is written as it stands: only the known words and numbers pass.
      {.ID = "j", .Protocol = "tcp accept\nflush ruleset\n"},
      {.ID = "k", .Protocol = "counter"},
      {.ID = "l", .Protocol = "0"},
  };
  for (const FirewallRule& r : refused) {
    runner->runs.clear();
    auto st = exec->SyncPolicy(ctx, {r});
    ASSERT_FALSE(st) << r.ID;
    // The ID in the message tells which rule of a policy was refused.
    EXPECT_EQ(st.error().Message().rfind("policy rule " + r.ID + ": invalid ", 0), 0u) << st.error().Message();
    // The rules are validated before anything is handed to nft, so not even the check run starts.
    EXPECT_TRUE(runner->runs.empty()) << "nothing runs for rule " << r.ID;
  }
}

TEST(RealCommandRunner, MissingProgramAndExitStatus) {
  auto runner = NewRealCommandRunner();
  auto ctx = base::Context::Background();
  // A program that cannot be found comes back in err, with one of the phrases that
  // IsNftablesUnavailableError recognises.
  auto missing = runner->Run(ctx, "kavren-no-such-tool", std::nullopt, {});
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err->Message().find("executable file not found"), std::string::npos);
  // With "-s" the shell reads its commands from standard input, so this also shows that the text
  // is delivered. Both output streams are returned although the run failed, which the executor's
  // error messages depend on.
  auto fail = runner->Run(ctx, "sh", std::string("echo out; echo err >&2; exit 3"), {"-s"});
  ASSERT_TRUE(fail.err);
  EXPECT_EQ(fail.err->Message(), "exit status 3");
  EXPECT_EQ(fail.stdoutText, "out\n");
  EXPECT_EQ(fail.stderrText, "err\n");
  // The context's end kills the child.
  auto short_ = base::Context::WithTimeout(ctx, 200 * base::kMillisecond);
  // The sleep would take 30s against a limit of 200ms. The error wraps the deadline instead of a
  // plain exit status, so a caller can tell a timeout from a failing command.
  auto hung = runner->Run(short_, "sleep", std::nullopt, {"30"});
  ASSERT_TRUE(hung.err);
  EXPECT_TRUE(hung.err->Is(base::ErrDeadlineExceeded)) << hung.err->Message();
}

// ---- The real nft, in a network namespace of this test's own ----

class RealNft : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which would otherwise change the host's
  // own tables. Every test enters another new namespace and so starts without a table.
  void SetUp() override {
    ASSERT_TRUE(LookPath("nft")) << "nft is not installed (scripts/bootstrap installs nftables)";
    const std::string err = testing::EnterFreshNetworkNamespace();
    ASSERT_EQ(err, "") << "these tests need CAP_SYS_ADMIN to make a network namespace";
  }
  // No recording runner is set on this executor, so its calls start nft.
  std::shared_ptr<NftablesExecutor> exec = NewNftablesExecutor(nullptr);
  // The limit runs from the construction of the fixture and is shared by all commands of a test.
  base::ContextPtr ctx = base::Context::WithTimeout(base::Context::Background(), 30 * base::kSecond);
};

TEST_F(RealNft, BaseTableAppliedAndReappliedWithItsSetsEmptied) {
  const auto table = exec->BuildBaseTable("kavren", "inet");
  ASSERT_TRUE(exec->ApplyRuleset(ctx, table)) << "first install, no table yet";
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.7", base::kHour));
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans6", "2001:db8::7", base::Duration::zero()));
  auto v4 = exec->ListElements(ctx, "kavren", "f2b_bans");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(*v4, VS{"192.0.2.7"});
  auto v6 = exec->ListElements(ctx, "kavren", "f2b_bans6");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, VS{"2001:db8::7"});
  auto listing = exec->GetSetContents(ctx, "kavren", "f2b_bans");
  ASSERT_TRUE(listing);
  // The set's default is 24h, so this text has to come from the element's own timeout.
  EXPECT_NE(listing->find("timeout 1h"), std::string::npos) << *listing;

  // The same script now meets an existing table, and its delete takes the bans along; ApplyRuleset
  // by itself carries nothing over.
  ASSERT_TRUE(exec->ApplyRuleset(ctx, table)) << "re-install over the existing table";
  v4 = exec->ListElements(ctx, "kavren", "f2b_bans");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->empty()) << "a re-install starts with empty ban sets";

  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.8", base::Duration::zero()));
  ASSERT_TRUE(exec->DeleteElement(ctx, "kavren", "f2b_bans", "192.0.2.8"));
  v4 = exec->ListElements(ctx, "kavren", "f2b_bans");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->empty());
}

TEST_F(RealNft, MissingSetAndTableTexts) {
  ASSERT_TRUE(exec->ApplyRuleset(ctx, exec->BuildBaseTable("kavren", "inet")));
  auto noSet = exec->AddElement(ctx, "kavren", "nosuch", "192.0.2.1", base::Duration::zero());
  ASSERT_FALSE(noSet);
  // The full wording belongs to nft, so just the phrase that marks something missing is checked.
  EXPECT_NE(noSet.error().Message().find("No such file"), std::string::npos) << noSet.error().Message();
  auto noTable = exec->ListElements(ctx, "absent", "f2b_bans");
  ASSERT_FALSE(noTable);
  EXPECT_NE(noTable.error().Message().find("failed to list elements in f2b_bans: "), std::string::npos);
  EXPECT_NE(noTable.error().Message().find("No such file"), std::string::npos);
  EXPECT_TRUE(exec->FlushTable(ctx, "inet", "absent")) << "deleting a missing table is success";
  ASSERT_TRUE(exec->CreateTable(ctx, "inet", "other"));
  // The timeout flag is required here: nft refuses an element with a timeout in a set that lacks
  // it.
  ASSERT_TRUE(exec->CreateSet(ctx, "other", "s6", "ipv6_addr", {"timeout"}, 10));
  ASSERT_TRUE(exec->AddElement(ctx, "other", "s6", "2001:db8::1", 30 * base::kMinute));
  ASSERT_TRUE(exec->FlushTable(ctx, "inet", "other"));
  // The listing fails, where a table that had merely been emptied would give an empty list or keep
  // its set.
  EXPECT_FALSE(exec->ListElements(ctx, "other", "s6")) << "the whole table is gone";
}

TEST_F(RealNft, AFailingCheckIsNeverApplied) {
  ASSERT_TRUE(exec->ApplyRuleset(ctx, exec->BuildBaseTable("kavren", "inet")));
  // This ban is the marker: had the broken script been applied, the set would be empty.
  ASSERT_TRUE(exec->AddElement(ctx, "kavren", "f2b_bans", "192.0.2.9", base::kHour));
  auto broken = exec->BuildBaseTable("kavren", "inet");
  // Rendering passes the rule on as text, so the unknown set is first noticed by nft's check.
  broken.Chains[0].Rules.push_back("ip saddr @no_such_set drop");
  auto st = exec->ApplyRuleset(ctx, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("dry-run validation failed: ", 0), 0u) << st.error().Message();
  auto v4 = exec->ListElements(ctx, "kavren", "f2b_bans");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, VS{"192.0.2.9"}) << "the installed table and its bans are untouched";
}

TEST_F(RealNft, PolicyRulesAreAcceptedByNft) {
  // Puts the generated syntax before nft itself: a port set with a range, a comment, and an ICMP
  // rule with an IPv6 source.
  auto st = exec->SyncPolicy(ctx, {{.Direction = "both", .Protocol = "tcp", .Port = "22,80-81", .SourceCIDR = "10.0.0.0/8",
                                      .Interface = "lo", .Comment = "ssh"},
                                     {.Protocol = "icmp", .SourceCIDR = "2001:db8::/32", .Action = "drop"},
                                     {.Direction = "outbound", .DestCIDR = "192.0.2.1", .Action = "drop"}});
  ASSERT_TRUE(st) << st.error().Message();
  // Started from the thread that entered the namespace, so the child lists this test's table and
  // not the host's. In the output chain the destination comes from the outbound rule, the
  // interface and the ports from the rule for both directions.
  auto listing = base::RunCommand({"nft", "list", "chain", "inet", "kavren", "policy_output"}, "", 10 * base::kSecond);
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_NE(listing->stdoutText.find("192.0.2.1"), std::string::npos) << listing->stdoutText;
  EXPECT_NE(listing->stdoutText.find("oifname \"lo\""), std::string::npos) << listing->stdoutText;
  EXPECT_NE(listing->stdoutText.find("80-81"), std::string::npos) << listing->stdoutText;
}

}  // namespace
}  // namespace kavren::firewall
