// The coordinator's host-firewall rules for this node, rendered into one complete script for the host's
// packet filter: an `iptables-restore` input that replaces the whole `filter` table, or an `nft` script of one
// `inet` table with an input, an output and a forward chain.
//
// Rendering is pure (no file, no command) and callable from any thread. Rule fields are coordinator text
// that ends up inside a script, so every enabled rule that a back-end renders passes the field check first;
// the first failing rule fails the whole rendering and nothing is produced. A rule is never rendered wider than
// it was written: ports with a protocol that has none, or a direction no chain stands for, fail the check
// instead of being dropped. Lines the host tool would still refuse (an IPv6 address under iptables) render
// without error: the test step of the sync rejects them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavren::ingress {

// One coordinator rule; absent text fields are empty.
struct firewallRule {
  std::string ID;           // "id": names the rule in errors only
  std::string Name;         // "name"
  std::string Direction;    // "direction": chooses the chain after normalizeDirection; empty is inbound
  std::string Action;       // "action", trimmed, any case: "deny"/"drop", "reject", "allow"/"accept"
  std::string Protocol;     // "protocol": empty or "all" is any protocol
  std::string Source;       // "source": address or CIDR prefix; empty is any
  std::string Destination;  // "destination"
  std::string Ports;        // "ports": "22, 80", "20-21"
  std::string Interface;    // "interface"
  int Priority = 0;         // "priority": not read, rules render in list order
  bool Enabled = false;     // "enabled": a disabled rule takes no part at all
};

// Destination ports Start to End (1-65535, Start <= End); a single port N is N to N.
struct portRange {
  int Start = 0;
  int End = 0;
};

inline constexpr char kDefaultFirewallChain[] = "KAVREN";

// Trimmed and lower-cased; "in"/"ingress" -> "inbound", "out"/"egress" -> "outbound", "forward" -> "both";
// anything else unchanged ("both" names forwarded traffic).
std::string normalizeDirection(std::string_view direction);

// Trimmed; each character outside [A-Za-z0-9_] (a non-ASCII character as one, an invalid byte as one)
// becomes "_"; empty or blank gives "KAVREN".
std::string sanitizeChainName(std::string_view chain);

// The names a back-end uses for a chain setting (sanitised here).
struct firewallChains {
  std::string Table;  // nftables only: the `inet` table; iptables uses the built-in `filter`
  std::string Input, Output, Forward;
};
firewallChains iptablesChains(std::string_view chain);  // CHAIN, CHAIN_OUT, CHAIN_FWD
firewallChains nftChains(std::string_view chain);       // chain, chain_out, chain_fwd in table chain (lower case)

// Comma-separated items, each a port or "start-end". Errors: `invalid port number "x": <cause>`,
// "port 0 out of valid range (1-65535)", `invalid port range start "" in "-5": <cause>`, `invalid port range
// end "2-3" in "1-2-3": <cause>`, "port range 90-80 out of valid range (1-65535)". No item: an empty list.
base::Result<std::vector<portRange>> parsePortRanges(std::string_view ports);
std::string formatPortRange(const portRange& r);    // "22", "20:21"
std::string formatNftPortExpr(const portRange& r);  // "22", "20-21"

// The field check: the action one of deny, drop, reject, allow, accept (trimmed, any case; an empty or unknown
// action would otherwise be installed as accept); source and destination an address or CIDR prefix (no
// zone); protocol empty or one that firewall::IsKnownProtocol knows (any case); interface letters,
// digits, ".", "_", "-", "+"; direction empty or one that normalizeDirection maps to inbound, outbound or both;
// ports (when they hold an item) only with tcp, udp, sctp or dccp, or with icmp, which ignores them.
// Error: `firewall rule "<id>": invalid <field> "<value>"` (ports: followed by ": ports need protocol ...").
base::Status checkRuleFields(const firewallRule& rule);

// The lines of one enabled rule (possibly none), field check first. nft: the interface, then `ip`/`ip6 saddr`,
// `daddr`, then `<proto> dport <range>` per range for a port protocol with ports, else `meta l4proto <proto>`.
base::Result<std::vector<std::string>> buildIptablesRuleLines(std::string_view inputChain,
                                                              std::string_view outputChain,
                                                              std::string_view forwardChain, const firewallRule& rule);
base::Result<std::vector<std::string>> buildNftRuleLines(const firewallRule& rule);

// Whole scripts, every line ending in "\n"; the first rule error fails them.
base::Result<std::string> renderIptablesRuleset(std::string_view chain, const std::vector<firewallRule>& rules);
base::Result<std::string> renderNftRuleset(std::string_view chain, const std::vector<firewallRule>& rules);
// mode trimmed and lower-cased: "iptables" or "nftables"; anything else "firewall mode is invalid".
base::Result<std::string> renderFirewallRuleset(std::string_view mode, std::string_view chain,
                                                const std::vector<firewallRule>& rules);

// "firewall mode is invalid".
extern const base::Error ErrFirewallModeInvalid;

}  // namespace kavren::ingress
