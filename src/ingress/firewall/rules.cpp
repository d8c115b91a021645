/*
 * Turns a list of firewall rules into the text of a complete ruleset, for either iptables or
 * nftables. renderFirewallRuleset picks the back-end; its renderer derives three chain names from
 * one configured name, skips disabled rules and asks a line builder for the text of each remaining
 * one. The line builders run checkRuleFields before they place any rule value in the text, and
 * write one line per port range. The first error ends the rendering and no partial ruleset is
 * returned. Nothing here applies the text or keeps state between calls.
 */
#include "ingress/firewall/rules.h"

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "firewall/nftables.h"

namespace kavren::ingress {

const base::Error ErrFirewallModeInvalid("firewall mode is invalid");

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// Written out as ranges so that the result does not depend on the locale and bytes above 0x7F,
// negative where char is signed, are simply refused.
bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty string passes, which lets a rule leave its interface unset.
bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

// Interface names go into the rule text as they are. Leaving out spaces, quotes and line breaks
// keeps a name one word in an iptables line and inside its quotes in an nft line.
bool interfaceChar(char c) { return isASCIIAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+'; }

// The words are views, so the strings behind them must live until the join returns.
std::string joinWords(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The verdict of an action, trimmed and lower-cased; none for an action this node does not know (the empty one
// included), which the field check refuses: a rule meant to deny must never be installed as one that accepts.
enum class ruleVerdict { kAccept, kDrop, kReject };
std::optional<ruleVerdict> actionVerdict(std::string_view action) {
  const std::string a = base::ToLowerASCII(base::TrimSpace(action));
  if (a == "deny" || a == "drop") return ruleVerdict::kDrop;
  if (a == "reject") return ruleVerdict::kReject;
  if (a == "allow" || a == "accept") return ruleVerdict::kAccept;
  return std::nullopt;
}

// The back-end's word for a checked rule's verdict (iptables targets are upper case).
std::string_view verdictWord(const firewallRule& rule, bool iptables) {
  // Only checked rules get here; should one not be, it drops rather than accepts.
  switch (actionVerdict(rule.Action).value_or(ruleVerdict::kDrop)) {
    case ruleVerdict::kAccept: return iptables ? "ACCEPT" : "accept";
    case ruleVerdict::kReject: return iptables ? "REJECT" : "reject";
    case ruleVerdict::kDrop: break;
  }
  return iptables ? "DROP" : "drop";
}

// Protocols whose header carries a destination port that both back-ends can match on.
bool carriesPorts(std::string_view proto) {
  return proto == "tcp" || proto == "udp" || proto == "sctp" || proto == "dccp";
}

// The hook of a rule's chain: an empty direction is inbound, as iptables has always placed it.
std::string ruleDirection(const firewallRule& rule) {
  std::string d = normalizeDirection(rule.Direction);
  return d.empty() ? "inbound" : d;
}

// Only IPv6 text contains a colon, so one in either address marks the rule as IPv6. A rule without
// addresses counts as not IPv6.
bool hasAddressV6(const firewallRule& rule) {
  return rule.Source.find(':') != std::string::npos || rule.Destination.find(':') != std::string::npos;
}

}  // namespace

// Maps the accepted spellings to "inbound", "outbound" and "both", where "both" stands for
// forwarded traffic and selects the forward chain, not the other two together. " Egress " gives
// "outbound". An unknown word comes back trimmed and lower-cased, for checkRuleFields to refuse.
std::string normalizeDirection(std::string_view direction) {
  std::string d = base::ToLowerASCII(base::TrimSpace(direction));
  if (d == "in" || d == "ingress") return "inbound";
  if (d == "out" || d == "egress") return "outbound";
  if (d == "forward") return "both";
  return d;
}

// Replaces each character other than an ASCII letter, digit or underscore by one underscore, so
// "web-é" becomes "web__". Different names can therefore meet: "a-b" and "a.b" both give "a_b". A
// blank name gives the default chain.
std::string sanitizeChainName(std::string_view chain) {
  const std::string_view trimmed = base::TrimSpace(chain);
  if (trimmed.empty()) return kDefaultFirewallChain;
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const char c = trimmed[i];
    if (isASCIIAlnum(c) || c == '_') {
      out += c;
      ++i;
      continue;
    }
    char32_t rune = 0;
    // A multi-byte character is consumed whole, so it yields one underscore and not one per byte.
    const size_t width = static_cast<unsigned char>(c) < 0x80 ? 1 : base::DecodeUTF8(trimmed, i, rune);
    out += '_';
    // A width of 0 still moves on by one byte; otherwise the loop would never end.
    i += width == 0 ? 1 : width;
  }
  return out;
}

// The table is the built-in "filter", and the inbound chain has the bare name: "Web" gives Web,
// Web_OUT and Web_FWD.
firewallChains iptablesChains(std::string_view chain) {
  const std::string c = sanitizeChainName(chain);
  return {"filter", c, c + "_OUT", c + "_FWD"};
}

// Lower-cased throughout, and the table shares its name with the inbound chain: "Web" gives table
// web with chains web, web_out and web_fwd.
firewallChains nftChains(std::string_view chain) {
  const std::string c = base::ToLowerASCII(sanitizeChainName(chain));
  return {c, c, c + "_out", c + "_fwd"};
}

// A single port becomes a range with equal ends: "443" gives {443, 443} and "8000-8010" gives
// {8000, 8010}. Ranges keep the order of the list and are neither merged nor deduplicated. One bad
// item fails the whole list.
base::Result<std::vector<portRange>> parsePortRanges(std::string_view ports) {
  std::vector<portRange> out;
  for (const std::string& item : base::ParseList(ports)) {
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      auto n = base::Atoi(item);
      if (!n) return base::Fail(n.error().Wrap(fmt::format("invalid port number {}: ", base::Quote(item))));
      // The bounds are checked before the cast to int, so the cast cannot change the value.
      if (*n < kMinPort || *n > kMaxPort) return base::Fail(base::Errorf("port {} out of valid range (1-65535)", *n));
      out.push_back({static_cast<int>(*n), static_cast<int>(*n)});
      continue;
    }
    const std::string_view startText = base::TrimSpace(std::string_view(item).substr(0, dash));
    const std::string_view endText = base::TrimSpace(std::string_view(item).substr(dash + 1));
    auto start = base::Atoi(startText);
    if (!start) {
      return base::Fail(start.error().Wrap(
          fmt::format("invalid port range start {} in {}: ", base::Quote(startText), base::Quote(ports))));
    }
    auto end = base::Atoi(endText);
    if (!end) {
      return base::Fail(end.error().Wrap(
          fmt::format("invalid port range end {} in {}: ", base::Quote(endText), base::Quote(ports))));
    }
    // A reversed range such as 90-80 is refused with the same message; equal ends are allowed.
    if (*start < kMinPort || *start > kMaxPort || *end < kMinPort || *end > kMaxPort || *end < *start) {
      return base::Fail(base::Errorf("port range {}-{} out of valid range (1-65535)", *start, *end));
    }
    out.push_back({static_cast<int>(*start), static_cast<int>(*end)});
  }
  return out;
}

// iptables writes a range with a colon: {8000, 8010} gives "8000:8010", while {80, 80} gives just
// "80".
std::string formatPortRange(const portRange& r) {
  return r.Start == r.End ? std::to_string(r.Start) : fmt::format("{}:{}", r.Start, r.End);
}

// The nft form of the same range uses a dash: "8000-8010".
std::string formatNftPortExpr(const portRange& r) {
  return r.Start == r.End ? std::to_string(r.Start) : fmt::format("{}-{}", r.Start, r.End);
}

// Checks the fields that end up in the rule text and names the first bad one along with the rule's
// ID. Port numbers are not parsed here; parsePortRanges does that when the lines are built.
base::Status checkRuleFields(const firewallRule& rule) {
  auto refuse = [&](std::string_view field, std::string_view value) {
    return base::Fail(base::Errorf("firewall rule {}: invalid {} {}", base::Quote(rule.ID), field, base::Quote(value)));
  };
  if (!rule.Source.empty() && !firewall::IsAddressOrNetwork(rule.Source)) return refuse("source", rule.Source);
  if (!rule.Destination.empty() && !firewall::IsAddressOrNetwork(rule.Destination)) {
    return refuse("destination", rule.Destination);
  }
  if (!actionVerdict(rule.Action)) return refuse("action", rule.Action);
  const std::string proto = base::ToLowerASCII(rule.Protocol);
  if (!proto.empty() && !firewall::IsKnownProtocol(proto)) return refuse("protocol", rule.Protocol);
  if (!allOf(rule.Interface, interfaceChar)) return refuse("interface", rule.Interface);
  // A rule in no known direction would land in some chain it was not meant for.
  if (const std::string d = ruleDirection(rule); d != "inbound" && d != "outbound" && d != "both") {
    return refuse("direction", rule.Direction);
  }
  // Ports that a back-end cannot match would be dropped from the line and the rule would cover every port of
  // every protocol. icmp alone keeps its documented form: the ports are ignored for it.
  if (!carriesPorts(proto) && proto != "icmp" && !base::ParseList(rule.Ports).empty()) {
    return base::Fail(base::Errorf("firewall rule {}: invalid ports {}: ports need protocol tcp, udp, sctp or dccp",
                                   base::Quote(rule.ID), base::Quote(rule.Ports)));
  }
  return base::Ok();
}

// Writes one line per port range, or a single line without ports. An inbound tcp rule that allows
// 80 and 8000-8010 on chain WEB gives "-A WEB -p tcp --dport 80 -j ACCEPT" and "-A WEB -p tcp
// --dport 8000:8010 -j ACCEPT".
base::Result<std::vector<std::string>> buildIptablesRuleLines(std::string_view inputChain,
                                                              std::string_view outputChain,
                                                              std::string_view forwardChain, const firewallRule& rule) {
  if (auto st = checkRuleFields(rule); !st) return base::Fail(st.error());
  const std::string_view target = verdictWord(rule, true);
  const std::string direction = normalizeDirection(rule.Direction);
  const std::string proto = base::ToLowerASCII(rule.Protocol);
  // An empty direction falls through to the input chain, the same result ruleDirection gives.
  std::vector<std::string_view> words{"-A", direction == "both"       ? forwardChain
                                            : direction == "outbound" ? outputChain
                                                                      : inputChain};
  if (!rule.Interface.empty()) {
    // iptables refuses -i in the output chain, where a packet has no incoming interface. Forwarded
    // rules match on the interface the packet came in by.
    words.push_back(direction == "outbound" ? "-o" : "-i");
    words.push_back(rule.Interface);
  }
  if (!rule.Source.empty()) words.insert(words.end(), {"-s", rule.Source});
  if (!rule.Destination.empty()) words.insert(words.end(), {"-d", rule.Destination});
  // Must come before --dport, an option iptables only knows once the protocol is named. Without -p
  // the rule covers every protocol, so "all" needs no word.
  if (!proto.empty() && proto != "all") words.insert(words.end(), {"-p", proto});

  std::vector<std::string> lines;
  if (!rule.Ports.empty() && proto != "icmp" && proto != "all") {
    auto ranges = parsePortRanges(rule.Ports);
    if (!ranges) return base::Fail(ranges.error());
    for (const portRange& r : *ranges) {
      const std::string port = formatPortRange(r);
      // Each line starts from a fresh copy of the shared matches; appending to words itself would
      // pile up the ports of earlier ranges.
      std::vector<std::string_view> line = words;
      line.insert(line.end(), {"--dport", port, "-j", target});
      lines.push_back(joinWords(line));
    }
    return lines;
  }
  words.insert(words.end(), {"-j", target});
  lines.push_back(joinWords(words));
  return lines;
}

// Leaves out the chain, since the renderer writes each line inside its chain's block. A rule that
// drops inbound tcp 8000-8010 on eth0 gives: iifname "eth0" tcp dport 8000-8010 drop.
base::Result<std::vector<std::string>> buildNftRuleLines(const firewallRule& rule) {
  if (auto st = checkRuleFields(rule); !st) return base::Fail(st.error());
  const std::string_view verdict = verdictWord(rule, false);
  const std::string proto = base::ToLowerASCII(rule.Protocol);
  // Quoted: an interface name may begin with a digit or hold "-", which nft would read as other tokens.
  const std::string iface = rule.Interface.empty() ? std::string() : fmt::format("\"{}\"", rule.Interface);
  std::vector<std::string_view> words;
  if (!rule.Interface.empty()) {
    words.push_back(normalizeDirection(rule.Direction) == "outbound" ? "oifname" : "iifname");
    words.push_back(iface);
  }
  const std::string source = firewall::buildAddressMatch("saddr", rule.Source);
  const std::string destination = firewall::buildAddressMatch("daddr", rule.Destination);
  if (!source.empty()) words.push_back(source);
  if (!destination.empty()) words.push_back(destination);

  std::vector<std::string> lines;
  // For icmp the ports are skipped and the rule goes on to the single line below.
  if (!rule.Ports.empty() && carriesPorts(proto)) {
    auto ranges = parsePortRanges(rule.Ports);
    if (!ranges) return base::Fail(ranges.error());
    for (const portRange& r : *ranges) {
      const std::string port = formatNftPortExpr(r);
      std::vector<std::string_view> line = words;
      // "tcp dport" already restricts the line to tcp, so this branch returns before the separate
      // protocol match is added.
      line.insert(line.end(), {proto, "dport", port, verdict});
      lines.push_back(joinWords(line));
    }
    return lines;
  }
  // A bare protocol word is no nft expression: the protocol is matched through meta l4proto.
  const std::string protoMatch = firewall::buildProtocolMatch(proto, hasAddressV6(rule));
  if (!protoMatch.empty()) words.push_back(protoMatch);
  words.push_back(verdict);
  lines.push_back(joinWords(words));
  return lines;
}

// Follows the order iptables-restore reads: chains are declared first, then the jumps from the
// built-in chains, then the rules, and COMMIT applies the table. The built-in chains get the
// policy ACCEPT; the three own chains have "-" because user-defined chains carry no policy.
base::Result<std::string> renderIptablesRuleset(std::string_view chain, const std::vector<firewallRule>& rules) {
  const firewallChains c = iptablesChains(chain);
  std::string out = "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n";
  out += fmt::format(":{} - [0:0]\n:{} - [0:0]\n:{} - [0:0]\n", c.Input, c.Output, c.Forward);
  out += fmt::format("-A INPUT -j {}\n-A OUTPUT -j {}\n-A FORWARD -j {}\n", c.Input, c.Output, c.Forward);
  for (const firewallRule& rule : rules) {
    // Skipped before any check, so a disabled rule with bad fields does not stop the others from
    // being rendered.
    if (!rule.Enabled) continue;
    auto lines = buildIptablesRuleLines(c.Input, c.Output, c.Forward, rule);
    if (!lines) return base::Fail(lines.error());
    for (const std::string& line : *lines) out += line + "\n";
  }
  out += "COMMIT\n";
  return out;
}

// Writes one "inet" table, which covers IPv4 and IPv6, with a chain for each of the three hooks.
// Rules are grouped by direction and keep their list order within a chain, where the first
// matching verdict counts.
base::Result<std::string> renderNftRuleset(std::string_view chain, const std::vector<firewallRule>& rules) {
  const firewallChains c = nftChains(chain);
  struct hookChain {
    // Refers to the strings in c, which must outlive the chains array.
    const std::string& name;
    std::string_view hook;
    std::string_view direction;
  };
  const hookChain chains[] = {{c.Input, "input", "inbound"}, {c.Output, "output", "outbound"},
                              {c.Forward, "forward", "both"}};
  // Every rule is checked in list order before any chain is written, so the first bad rule is the one named.
  for (const firewallRule& rule : rules) {
    if (!rule.Enabled) continue;
    if (auto st = checkRuleFields(rule); !st) return base::Fail(st.error());
  }
  std::string out = fmt::format("table inet {} {{\n", c.Table);
  for (const hookChain& hc : chains) {
    out += fmt::format("  chain {} {{ type filter hook {} priority 0; policy accept;\n", hc.name, hc.hook);
    for (const firewallRule& rule : rules) {
      // checkRuleFields admits just the three directions listed in chains, so each enabled rule is
      // written to exactly one of them. Comparing through ruleDirection puts a rule without a
      // direction in the inbound chain.
      if (!rule.Enabled || ruleDirection(rule) != hc.direction) continue;
      auto lines = buildNftRuleLines(rule);
      // Can still fail after the check above, because port ranges are first parsed here.
      if (!lines) return base::Fail(lines.error());
      for (const std::string& line : *lines) out += "    " + line + "\n";
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

// Case and surrounding blanks in mode do not matter: " NFTables " selects nftables. There is no
// default, so an empty mode gives ErrFirewallModeInvalid like an unknown one.
base::Result<std::string> renderFirewallRuleset(std::string_view mode, std::string_view chain,
                                                const std::vector<firewallRule>& rules) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "iptables") return renderIptablesRuleset(chain, rules);
  if (m == "nftables") return renderNftRuleset(chain, rules);
  return base::Fail(ErrFirewallModeInvalid);
}

}  // namespace kavren::ingress
