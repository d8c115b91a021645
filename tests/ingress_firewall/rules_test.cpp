/*
 * Pins down, as exact text, how a list of firewallRule values becomes an iptables or nftables
 * script. Rule() builds the inputs. kIptablesHead and NftScript() supply the fixed frame, so an
 * expected script spells out just its rule lines. The parts are also tested alone: chain names,
 * directions, port lists and the lines of a single rule. The last tests cover refusal, where one
 * bad enabled rule fails the whole render and the error names the rule. The tests share no mutable
 * state, so their order does not matter.
 */
#include "ingress/firewall/rules.h"

#include <gtest/gtest.h>

namespace kavren::ingress {
namespace {

using Rules = std::vector<firewallRule>;

// Builds an enabled rule with the ID "r". The trailing parameters default to empty, which means no
// match on that field, so a case names only what it tests. Tests that need a disabled rule or a
// distinct ID in an error change the returned copy.
firewallRule Rule(std::string direction, std::string action, std::string protocol, std::string ports,
                  std::string source = {}, std::string destination = {}, std::string iface = {}) {
  firewallRule r;
  r.ID = "r";
  r.Direction = std::move(direction);
  r.Action = std::move(action);
  r.Protocol = std::move(protocol);
  r.Ports = std::move(ports);
  r.Source = std::move(source);
  r.Destination = std::move(destination);
  r.Interface = std::move(iface);
  r.Enabled = true;
  return r;
}

// The three rules of the worked example: allowed SSH and HTTP in, FTP out denied, HTTPS forwarding denied.
Rules ExampleRules() {
  // Three rules give four lines, because "22, 80" is split into one line per port. The set also
  // mixes direction spellings ("in", "egress", "forward"), a single port with a range, and rules
  // with and without an interface, so one render covers the main paths.
  return {Rule("in", "allow", "tcp", "22, 80", "10.0.0.0/8", "", "eth0"),
          Rule("egress", "deny", "udp", "20-21", "", "192.0.2.0/24", "eth0"),
          Rule("forward", "deny", "tcp", "443", "10.0.0.0/8")};
}

// The fixed opening of an iptables script for the chain name KAVREN. The three own chains are
// declared before the jumps that refer to them. COMMIT is left out because the rule lines go
// between this text and it; each test appends it.
constexpr char kIptablesHead[] =
    "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
    ":KAVREN - [0:0]\n:KAVREN_OUT - [0:0]\n:KAVREN_FWD - [0:0]\n"
    "-A INPUT -j KAVREN\n-A OUTPUT -j KAVREN_OUT\n-A FORWARD -j KAVREN_FWD\n";

// Wraps rule lines in the nftables frame for the name kavren. Each argument holds complete lines,
// with the four-space indent and the final newline; an empty one leaves that chain with its header
// and no rules. The chain order is fixed as input, output, forward, whatever the order of the
// rules.
std::string NftScript(std::string_view in, std::string_view out, std::string_view fwd) {
  return std::string("table inet kavren {\n") +
         "  chain kavren { type filter hook input priority 0; policy accept;\n" + std::string(in) + "  }\n" +
         "  chain kavren_out { type filter hook output priority 0; policy accept;\n" + std::string(out) + "  }\n" +
         "  chain kavren_fwd { type filter hook forward priority 0; policy accept;\n" + std::string(fwd) +
         "  }\n}\n";
}

// The mode " IPTables " shows that blanks and case in the setting do not matter. The same rules
// then go through both back-ends, which write the port range differently: 20:21 for iptables,
// 20-21 for nftables.
TEST(RenderFirewallRuleset, WorkedExampleUnderBothBackends) {
  auto ipt = renderFirewallRuleset(" IPTables ", "KAVREN", ExampleRules());
  ASSERT_TRUE(ipt) << ipt.error().Message();
  EXPECT_EQ(*ipt, std::string(kIptablesHead) +
                      "-A KAVREN -i eth0 -s 10.0.0.0/8 -p tcp --dport 22 -j ACCEPT\n"
                      "-A KAVREN -i eth0 -s 10.0.0.0/8 -p tcp --dport 80 -j ACCEPT\n"
                      "-A KAVREN_OUT -o eth0 -d 192.0.2.0/24 -p udp --dport 20:21 -j DROP\n"
                      "-A KAVREN_FWD -s 10.0.0.0/8 -p tcp --dport 443 -j DROP\n"
                      "COMMIT\n");
  auto nft = renderFirewallRuleset("nftables", "KAVREN", ExampleRules());
  ASSERT_TRUE(nft) << nft.error().Message();
  EXPECT_EQ(*nft, NftScript("    iifname \"eth0\" ip saddr 10.0.0.0/8 tcp dport 22 accept\n"
                            "    iifname \"eth0\" ip saddr 10.0.0.0/8 tcp dport 80 accept\n",
                            "    oifname \"eth0\" ip daddr 192.0.2.0/24 udp dport 20-21 drop\n",
                            "    ip saddr 10.0.0.0/8 tcp dport 443 drop\n"));

  // An unknown mode is an error even though the rules are valid; there is no default back-end.
  auto bad = renderFirewallRuleset("ipfw", "KAVREN", ExampleRules());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "firewall mode is invalid");
}

TEST(RenderFirewallRuleset, NoEnabledRuleGivesTheBareChains) {
  // The ports and the source are both invalid on purpose. The render can succeed only if the rule
  // is skipped before its fields are looked at, so the result must equal that of an empty list.
  firewallRule off = Rule("in", "deny", "tcp", "not a port", "not an address");
  off.Enabled = false;
  for (const Rules& rules : {Rules{}, Rules{off}}) {
    EXPECT_EQ(*renderIptablesRuleset("KAVREN", rules), std::string(kIptablesHead) + "COMMIT\n");
    EXPECT_EQ(*renderNftRuleset("KAVREN", rules), NftScript("", "", ""));
  }
}

TEST(ChainNames, SanitisedPerBackend) {
  // The setting is trimmed first and its unusable characters replaced afterwards, so " my-chain "
  // has no "_" at either end, and a blank setting falls back to KAVREN. The literal for the
  // invalid bytes is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xFE escape.
  struct Case {
    const char* setting;
    const char* sanitised;
  } cases[] = {
      {" my-chain ", "my_chain"}, {"", "KAVREN"},         {" \t ", "KAVREN"},  {"KAVREN", "KAVREN"},
      {"a.b c", "a_b_c"},         {"k\xC3\xA9t", "k_t"},  // one "_" for a two-byte character
      {"x\xE2\x82\xACy", "x_y"},  {"a\xFF\xFE" "b", "a__b"},  // each invalid byte is one "_"
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeChainName(c.setting), c.sanitised) << c.setting;

  // The iptables names keep the case of the setting and add upper-case suffixes.
  const firewallChains ipt = iptablesChains(" my-chain ");
  EXPECT_EQ((std::vector<std::string>{ipt.Input, ipt.Output, ipt.Forward}),
            (std::vector<std::string>{"my_chain", "my_chain_OUT", "my_chain_FWD"}));
  // The nftables names are lower-cased as a whole, and the table has the same name as the input
  // chain.
  const firewallChains nft = nftChains("My-Chain");
  EXPECT_EQ((std::vector<std::string>{nft.Table, nft.Input, nft.Output, nft.Forward}),
            (std::vector<std::string>{"my_chain", "my_chain", "my_chain_out", "my_chain_fwd"}));
  auto script = renderIptablesRuleset(" my-chain ", {});
  // The searched text spans the last chain declaration and the first jump, so it also proves that
  // nothing stands between them.
  EXPECT_NE(script->find(":my_chain_FWD - [0:0]\n-A INPUT -j my_chain\n"), std::string::npos) << *script;
  // rfind with position 0 matches at the start of the string only, which makes this a prefix
  // check. The blank name has become KAVREN and then kavren.
  EXPECT_EQ(renderNftRuleset("  ", {})->rfind("table inet kavren {\n  chain kavren {", 0), 0u);
}

TEST(NormalizeDirection, Table) {
  // Input is trimmed and compared without regard to case. An empty or unknown word comes back as
  // it is rather than as a guess: reading empty as inbound and refusing "sideways" are left to the
  // rendering step.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"in", "inbound"},     {" Ingress ", "inbound"}, {"OUT", "outbound"}, {"egress", "outbound"},
               {"Forward", "both"},   {"both", "both"},         {"inbound", "inbound"}, {"", ""},
               {"sideways", "sideways"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeDirection(c.in), c.want) << c.in;
}

TEST(ParsePortRanges, ItemsRangesAndErrors) {
  // Items are split at commas, trimmed, and skipped when empty, so " , ," succeeds with no ranges.
  // A range is split at its first "-": "1-2-3" has start 1 and end "2-3", and "-5" has an empty
  // start, so neither reads as a number. A single port becomes a range with equal ends.
  struct Case {
    const char* text;
    std::vector<std::pair<int, int>> want;
    const char* err;  // empty: success
  } cases[] = {
      {"22,,80 ", {{22, 22}, {80, 80}}, ""},
      {" , ,", {}, ""},
      {"20 - 21,+443", {{20, 21}, {443, 443}}, ""},
      {"0", {}, "port 0 out of valid range (1-65535)"},
      {"65536", {}, "port 65536 out of valid range (1-65535)"},
      {"90-80", {}, "port range 90-80 out of valid range (1-65535)"},
      {"0-5", {}, "port range 0-5 out of valid range (1-65535)"},
      {"1-2-3", {}, "invalid port range end \"2-3\" in \"1-2-3\": strconv.Atoi: parsing \"2-3\": invalid syntax"},
      {"-5", {}, "invalid port range start \"\" in \"-5\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"http", {}, "invalid port number \"http\": strconv.Atoi: parsing \"http\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parsePortRanges(c.text);
    // An empty err marks a case that must succeed; the failing cases leave want unused.
    if (*c.err) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    std::vector<std::pair<int, int>> pairs;
    // Copied into pairs because gtest can compare and print those directly.
    for (const portRange& r : *got) pairs.emplace_back(r.Start, r.End);
    EXPECT_EQ(pairs, c.want) << c.text;
  }
  // The two formatters differ only in the separator; equal ends collapse to one number, as 22
  // does.
  EXPECT_EQ(formatPortRange({20, 21}), "20:21");
  EXPECT_EQ(formatNftPortExpr({20, 21}), "20-21");
  EXPECT_EQ(formatPortRange({22, 22}), "22");
}

// Each rule alone: its iptables lines (input chain KAVREN) and its nftables lines.
TEST(RuleLines, ActionsProtocolsPortsAndDirections) {
  // One rule with the lines expected from each back-end. Two empty vectors mean success without
  // output: for tcp with ports " , " no line is written, since a line without ports would match
  // all of tcp. The nftables lines have no indent here; the full script adds it.
  struct Case {
    const char* what;
    firewallRule rule;
    std::vector<std::string> ipt;
    std::vector<std::string> nft;
  } cases[] = {
      {"deny in any case drops", Rule("in", "DeNy", "", ""), {"-A KAVREN -j DROP"}, {"drop"}},
      {"drop drops", Rule("in", "drop", "", ""), {"-A KAVREN -j DROP"}, {"drop"}},
      {"blanks around the action", Rule("in", " deny\t", "", ""), {"-A KAVREN -j DROP"}, {"drop"}},
      {"reject rejects", Rule("in", "Reject", "tcp", "23"), {"-A KAVREN -p tcp --dport 23 -j REJECT"},
       {"tcp dport 23 reject"}},
      {"accept accepts", Rule("in", "ACCEPT", "", ""), {"-A KAVREN -j ACCEPT"}, {"accept"}},
      {"two commas and a trailing blank", Rule("in", "allow", "tcp", "22,,80 "),
       {"-A KAVREN -p tcp --dport 22 -j ACCEPT", "-A KAVREN -p tcp --dport 80 -j ACCEPT"},
       {"tcp dport 22 accept", "tcp dport 80 accept"}},
      {"ports of only commas and blanks", Rule("in", "allow", "tcp", " , "), {}, {}},
      {"ALL without ports writes no protocol", Rule("in", "deny", "ALL", ""), {"-A KAVREN -j DROP"}, {"drop"}},
      {"icmp ignores its ports", Rule("in", "deny", "icmp", "22"), {"-A KAVREN -p icmp -j DROP"},
       {"meta l4proto icmp drop"}},
      {"sctp keeps its ports", Rule("in", "deny", "SCTP", "9"), {"-A KAVREN -p sctp --dport 9 -j DROP"},
       {"sctp dport 9 drop"}},
      {"dccp port range", Rule("in", "deny", "dccp", "5-6"), {"-A KAVREN -p dccp --dport 5:6 -j DROP"},
       {"dccp dport 5-6 drop"}},
      {"tcp without ports", Rule("in", "deny", "TCP", "", "10.0.0.0/8"), {"-A KAVREN -s 10.0.0.0/8 -p tcp -j DROP"},
       {"ip saddr 10.0.0.0/8 meta l4proto tcp drop"}},
      {"protocol number", Rule("in", "allow", "47", ""), {"-A KAVREN -p 47 -j ACCEPT"}, {"meta l4proto 47 accept"}},
      {"icmp towards IPv6 is ipv6-icmp", Rule("in", "deny", "icmp", "", "", "2001:db8::1"),
       {"-A KAVREN -d 2001:db8::1 -p icmp -j DROP"}, {"ip6 daddr 2001:db8::1 meta l4proto ipv6-icmp drop"}},
      {"empty direction is inbound", Rule("", "deny", "udp", "53", "", "", "eth2"),
       {"-A KAVREN -i eth2 -p udp --dport 53 -j DROP"}, {"iifname \"eth2\" udp dport 53 drop"}},
      {"Out with an interface", Rule("Out", "deny", "", "", "", "", "eth1"), {"-A KAVREN_OUT -o eth1 -j DROP"},
       {"oifname \"eth1\" drop"}},
      {"forward with an interface", Rule("forward", "deny", "", "", "", "", "eth1"),
       {"-A KAVREN_FWD -i eth1 -j DROP"}, {"iifname \"eth1\" drop"}},
      {"IPv6 takes the ip6 form under nft", Rule("in", "deny", "", "", "2001:db8::/32"),
       {"-A KAVREN -s 2001:db8::/32 -j DROP"}, {"ip6 saddr 2001:db8::/32 drop"}},
  };
  for (const auto& c : cases) {
    // The iptables builder needs the three chain names because each line names its chain. The
    // nftables builder takes none, since its lines are placed inside a chain block. Comparing
    // whole vectors checks the number and order of lines too.
    auto ipt = buildIptablesRuleLines("KAVREN", "KAVREN_OUT", "KAVREN_FWD", c.rule);
    ASSERT_TRUE(ipt) << c.what << ": " << ipt.error().Message();
    EXPECT_EQ(*ipt, c.ipt) << c.what;
    auto nft = buildNftRuleLines(c.rule);
    ASSERT_TRUE(nft) << c.what << ": " << nft.error().Message();
    EXPECT_EQ(*nft, c.nft) << c.what;
  }
}

TEST(RenderFirewallRuleset, ChainsFollowTheNormalisedDirection) {
  // The list is deliberately not in chain order. iptables keeps the list order, as each line
  // carries its chain, while nftables groups by chain, so the udp rule is last in the first script
  // and first in the second.
  const Rules rules = {Rule("Out", "deny", "tcp", "25", "", "", "wg0"), Rule("forward", "deny", "", "", "", "", "br0"),
                       Rule("", "deny", "udp", "53")};
  EXPECT_EQ(*renderIptablesRuleset("KAVREN", rules), std::string(kIptablesHead) +
                                                        "-A KAVREN_OUT -o wg0 -p tcp --dport 25 -j DROP\n"
                                                        "-A KAVREN_FWD -i br0 -j DROP\n"
                                                        "-A KAVREN -p udp --dport 53 -j DROP\n"
                                                        "COMMIT\n");
  // The empty direction is inbound under both back-ends.
  EXPECT_EQ(*renderNftRuleset("KAVREN", rules),
            NftScript("    udp dport 53 drop\n", "    oifname \"wg0\" tcp dport 25 drop\n", "    iifname \"br0\" drop\n"));
}

// Every field that is written into the script as it stands is checked first; the error names rule and field.
TEST(RenderFirewallRuleset, FieldCheckRefusesScriptText) {
  // Each rule has one field that must be refused, and field is the word the error has to use for
  // it. The interface cases show why quoting is not enough: a quote inside the name would end the
  // nftables string and turn the rest into script.
  struct Case {
    const char* field;
    firewallRule rule;
  } cases[] = {
      {"source", Rule("in", "deny", "", "", "10.0.0.1\n-A INPUT -j ACCEPT")},
      {"source", Rule("in", "deny", "", "", "10.0.0.1 accept")},
      {"source", Rule("in", "deny", "", "", "fe80::1%eth0")},
      {"destination", Rule("in", "deny", "", "", "", "example.com")},
      {"destination", Rule("in", "deny", "", "", "", "10.0.0.0/33")},
      {"protocol", Rule("in", "deny", "tcp;", "")},
      {"protocol", Rule("in", "deny", "tcp accept", "")},
      // Letters alone are not enough: these are nft statements, and "counter drop" drops everything.
      {"protocol", Rule("in", "deny", "counter", "")},
      {"protocol", Rule("in", "deny", "log", "")},
      {"protocol", Rule("in", "deny", "0", "")},
      {"protocol", Rule("in", "deny", "047", "")},
      {"protocol", Rule("in", "deny", "256", "")},
      // Ports a back-end cannot match must not vanish and leave a rule over every port.
      {"ports", Rule("in", "deny", "", "22")},
      {"ports", Rule("in", "deny", "ALL", "22")},
      {"ports", Rule("in", "deny", "gre", "22")},
      {"ports", Rule("in", "deny", "", "x")},
      // A misspelt direction would otherwise land in the input chain (iptables) or nowhere (nft).
      {"direction", Rule("outbund", "deny", "tcp", "25")},
      {"interface", Rule("in", "deny", "", "", "", "", "eth0\" accept")},
      {"interface", Rule("in", "deny", "", "", "", "", "eth0 }")},
      // An action this node does not know must not become accept: the whole set is refused.
      {"action", Rule("in", "permit", "tcp", "22")},
      {"action", Rule("in", "", "tcp", "22")},
      {"action", Rule("in", "deny; accept", "tcp", "22")},
      {"action", Rule("in", "denied", "tcp", "22")},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, with the bad rule after three valid ones. This shows that good
    // rules ahead of it do not yield a partial script, and the distinct ID shows that the error
    // points at the right rule.
    Rules rules = ExampleRules();
    firewallRule bad = c.rule;
    bad.ID = "bad-7";
    rules.push_back(bad);
    for (const char* mode : {"iptables", "nftables"}) {
      auto got = renderFirewallRuleset(mode, "KAVREN", rules);
      ASSERT_FALSE(got) << mode << " " << c.field;
      // Checks only the start of the message, up to the blank after the field name; the quoted
      // value that follows differs per case and appears in the failure output.
      EXPECT_EQ(got.error().Message().rfind(std::string("firewall rule \"bad-7\": invalid ") + c.field + " ", 0), 0u)
          << got.error().Message();
    }
  }
  // Accepted as they stand: an interface wildcard, a mapped address, a protocol number.
  firewallRule fine = Rule("in", "deny", "47", "", "::ffff:10.0.0.1", "10.0.0.0/8", "veth+.1_a-b");
  // Only success is asserted here, not the text. The source is an IPv4-mapped address beside a
  // plain IPv4 destination, a pair that must not be refused as mixed families.
  EXPECT_TRUE(renderFirewallRuleset("iptables", "KAVREN", {fine}));
  EXPECT_TRUE(renderFirewallRuleset("nftables", "KAVREN", {fine}));
}

// A disabled rule is never checked; an enabled one is, under both back-ends, whatever its chain.
TEST(RenderFirewallRuleset, UnrenderedRulesAreNotChecked) {
  firewallRule disabled = Rule("in", "deny", "tcp", "0", "bad source");
  disabled.Enabled = false;
  EXPECT_TRUE(renderIptablesRuleset("KAVREN", {disabled}));
  EXPECT_TRUE(renderNftRuleset("KAVREN", {disabled}));

  // The first bad rule in list order is the one named, although the nft chains are written input first.
  firewallRule out = Rule("out", "deny", "tcp", "25", "bad source");
  out.ID = "first";
  firewallRule in = Rule("in", "deny", "tcp", "22", "", "bad destination");
  in.ID = "second";
  // Both renderers have the same signature, so they fit in one list of function pointers. Each
  // must name "first": a back-end that checked rules while writing the input chain would reach
  // "second" before it.
  for (auto render : {renderIptablesRuleset, renderNftRuleset}) {
    auto got = render("KAVREN", {out, in});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "firewall rule \"first\": invalid source \"bad source\"");
  }

  // Ports are parsed only where they are written: icmp drops them, so a bad list passes.
  EXPECT_TRUE(renderIptablesRuleset("KAVREN", {Rule("in", "deny", "icmp", "0")}));
  // With tcp the port list is written, so it is parsed and 0 is refused. The parser's message
  // arrives unchanged, without the rule ID that the field check puts in front.
  auto port0 = renderNftRuleset("KAVREN", {Rule("in", "deny", "tcp", "0")});
  ASSERT_FALSE(port0);
  EXPECT_EQ(port0.error().Message(), "port 0 out of valid range (1-65535)");
}

}  // namespace
}  // namespace kavren::ingress
