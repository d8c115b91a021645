// The node's only path to the kernel's nftables: the host's `nft` tool as a child process, one invocation
// with a fixed argument list per table, set or element operation, or a whole-table script on standard input
// (checked first, then applied as one transaction).
//
// Every command runs under the caller's ctx and has no deadline of its own. Failures carry nft's standard
// error text before the run error ("failed to add element to f2b_bans: Error: No such file or directory...:
// exit status 1"); callers match phrases in it ("does not exist", "No such file").
//
// Threading: an executor holds no mutable state after set-up (SetCommandRunner/SetTimeout are for set-up);
// every operation blocks its thread for the child's run, so call them on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "firewall/command_runner.h"

namespace kavren::server {
class Logger;
}

namespace kavren::firewall {

inline constexpr char kBaseTableName[] = "kavren";
inline constexpr char kBaseTableFamily[] = "inet";
inline constexpr char kBanSet4[] = "f2b_bans";
inline constexpr char kBanSet6[] = "f2b_bans6";
inline constexpr int kBanSetSize = 1000000;
inline constexpr base::Duration kBanSetDefaultTimeout = 24 * base::kHour;

// The sets that fail2ban and the ban-set manager fill.
inline const std::vector<std::string> ProtectedSets = {kBanSet4, kBanSet6};

// One element of a set and the time it has left; none: no expiry of its own.
struct TimedElement {
  std::string Element;
  std::optional<base::Duration> Remaining;
};

struct NftablesSet {
  std::string Name;
  std::string Type;  // nft element type: "ipv4_addr", "ipv6_addr"
  std::vector<std::string> Flags;
  base::Duration Timeout{0};  // default element time-out; 0: none
  int Size = 0;               // 0 or less: not written
  std::vector<std::string> Elements;  // never rendered
  // Rendered as the set's elements, each with a time-out of what it has left (whole seconds, at least one),
  // or the set's default when it has none: the bans of a table being replaced carried into the new one.
  // The texts are written as they stand: only checked addresses belong here.
  std::vector<TimedElement> Restored;
};

struct PolicyChain {
  std::string Name;
  std::string Type;
  std::string Hook;
  int Priority = 0;
  std::string Policy;
  std::vector<std::string> Rules;
};

// One whole table.
struct NftablesConfig {
  std::string TableName;
  std::string Family;
  std::vector<NftablesSet> Sets;
  std::vector<PolicyChain> Chains;
  std::vector<std::string> Comments;  // "# ..." lines ahead of the table
};

// A generic allow or deny rule for SyncPolicy. ID, Priority and Enabled are carried but not read.
struct FirewallRule {
  std::string ID;
  std::string Direction;  // "inbound" (also empty or unknown), "outbound" or "both"; any case, blanks trimmed
  std::string Protocol;   // "all", "tcp", "udp", "icmp", "icmpv6", ... ; empty: any
  std::string Port;       // "22", "8000-8100", "80,443"
  std::string SourceCIDR;
  std::string DestCIDR;
  std::string Interface;
  std::string Action;  // empty: "accept"
  int Priority = 0;
  bool Enabled = false;
  std::string Comment;
};

// The operations the ban-set manager and host protection use; NftablesExecutor is the real one.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Status AddElement(const base::ContextPtr& ctx, const std::string& table, const std::string& setName,
                                  const std::string& element, base::Duration timeout) = 0;
  virtual base::Status ApplyRuleset(const base::ContextPtr& ctx, const NftablesConfig& config) = 0;
  virtual NftablesConfig BuildBaseTable(const std::string& tableName, const std::string& family) const = 0;
  virtual base::Status CreateSet(const base::ContextPtr& ctx, const std::string& table, const std::string& name,
                                 const std::string& setType, const std::vector<std::string>& flags, int size) = 0;
  virtual base::Status CreateTable(const base::ContextPtr& ctx, const std::string& family,
                                   const std::string& name) = 0;
  virtual base::Status DeleteElement(const base::ContextPtr& ctx, const std::string& table,
                                     const std::string& setName, const std::string& element) = 0;
  virtual base::Status FlushTable(const base::ContextPtr& ctx, const std::string& family,
                                  const std::string& name) = 0;
  virtual base::Result<std::string> GetSetContents(const base::ContextPtr& ctx, const std::string& table,
                                                   const std::string& setName) = 0;
  virtual bool IsAvailable() const = 0;
  virtual base::Result<std::vector<std::string>> ListElements(const base::ContextPtr& ctx, const std::string& table,
                                                              const std::string& setName) = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;

class NftablesExecutor final : public Executor {
 public:
  // logger may be null (no logging); the real command runner; a stored time-out of 10 s that no operation
  // applies (each runs under its caller's ctx).
  explicit NftablesExecutor(std::shared_ptr<server::Logger> logger);

  // add table <family> <name>
  base::Status CreateTable(const base::ContextPtr& ctx, const std::string& family, const std::string& name) override;
  // delete table <family> <name>: the whole table goes; a missing table is success.
  base::Status FlushTable(const base::ContextPtr& ctx, const std::string& family, const std::string& name) override;
  base::Status CreateSet(const base::ContextPtr& ctx, const std::string& table, const std::string& name,
                         const std::string& setType, const std::vector<std::string>& flags, int size) override;
  // A timeout above 0 is written in the largest whole unit (formatDuration), at least one second.
  base::Status AddElement(const base::ContextPtr& ctx, const std::string& table, const std::string& setName,
                          const std::string& element, base::Duration timeout) override;
  base::Status DeleteElement(const base::ContextPtr& ctx, const std::string& table, const std::string& setName,
                             const std::string& element) override;
  // The elements of a set listing, each cut to its first word (nft annotates them with time-outs).
  base::Result<std::vector<std::string>> ListElements(const base::ContextPtr& ctx, const std::string& table,
                                                      const std::string& setName) override;
  base::Result<std::string> GetSetContents(const base::ContextPtr& ctx, const std::string& table,
                                           const std::string& setName) override;
  // Renders config, checks it with `nft -c -f -`, and only when the check passes applies it with `nft -f -`.
  // Logs "nftables_dry_run_failed", "nftables_apply_failed" (error) or "nftables_ruleset_applied" (info).
  base::Status ApplyRuleset(const base::ContextPtr& ctx, const NftablesConfig& config) override;
  // Whether an executable "nft" is on PATH; runs nothing.
  bool IsAvailable() const override;
  NftablesConfig BuildBaseTable(const std::string& tableName, const std::string& family) const override;
  // Renders rules, in order, into the chains "policy_input"/"policy_output" of the base table "kavren" of
  // "inet" and applies it. The fields become script text, so a rule whose addresses or ports do not parse,
  // whose protocol is not IsKnownProtocol, or whose action, interface or comment holds a quote, ";", a brace
  // or a line break, fails the call before anything runs. The node itself never calls it.
  base::Status SyncPolicy(const base::ContextPtr& ctx, const std::vector<FirewallRule>& rules);

  void SetCommandRunner(CommandRunnerPtr runner) { runner_ = std::move(runner); }
  void SetTimeout(base::Duration timeout) { timeout_ = timeout; }
  base::Duration Timeout() const { return timeout_; }

 private:
  CommandOutput nft(const base::ContextPtr& ctx, const std::optional<std::string>& stdinText,
                    const std::vector<std::string>& args) const;

  std::shared_ptr<server::Logger> logger_;
  base::Duration timeout_;
  CommandRunnerPtr runner_;
};

std::shared_ptr<NftablesExecutor> NewNftablesExecutor(std::shared_ptr<server::Logger> logger);

// One rule's text for a chain of hook ("input", "output"): protocol, source, destination, port, interface,
// then the action and the comment; "" never (a rule with no match is its action alone).
std::string buildRuleString(const FirewallRule& rule, std::string_view hook);
// Whether a protocol (already lower-cased) is one that both host tools know without a protocols database and
// that is safe to write into a filter script as it stands: all, tcp, udp, udplite, sctp, dccp, icmp, icmpv6,
// ipv6-icmp, igmp, gre, esp, ah, or a number 1-255 in plain decimal. Coordinator rules and SyncPolicy both
// check against it.
bool IsKnownProtocol(std::string_view proto);
// Whether text is one IP address or one CIDR prefix, with no zone: the check every address that is written
// into a filter script passes first.
bool IsAddressOrNetwork(std::string_view text);
// `meta l4proto <protocol>` (lower-cased; icmp becomes ipv6-icmp for IPv6 addresses, as does icmpv6); "" for an
// empty protocol or "all". The protocol must already be checked: it is written as it stands.
std::string buildProtocolMatch(std::string_view protocol, bool v6);
// `ip <dir> <addr>`, or `ip6 <dir> <addr>` for an IPv6 address ("saddr", "daddr"); "" for an empty address.
std::string buildAddressMatch(std::string_view dir, std::string_view addr);
// `iifname "<name>"`, or `oifname "<name>"` for the hook "output"; "" for a blank name.
std::string buildInterfaceMatch(std::string_view name, std::string_view hook);

// The nft script of a whole table. It opens with "table F N" and "delete table F N": nft 1.0.6 has no
// "destroy", and declaring the table first makes the delete succeed whether or not it existed, so the script
// replaces the table in one transaction.
std::string RenderRuleset(const NftablesConfig& config);

// The elements of `nft list set` output: the text between the first "elements = {" and the next "}", split at
// ",", trimmed, empty pieces dropped, each cut to its first word. No elements line: an empty list.
std::vector<std::string> ParseSetElements(std::string_view listing);

// The pieces of the same elements line with what each has left: the element is the first word, the time left
// follows "expires" (nft's "1d2h3m4s5ms" form). A piece without "expires" has none; one whose expiry cannot be
// read gets one second.
std::vector<TimedElement> ParseSetElementExpiries(std::string_view listing);
// nft's time text ("1d2h3m4s5ms", "90s"); none when it is not one.
std::optional<base::Duration> parseNftTime(std::string_view text);

// The largest whole unit that fits, truncated: 24h, 90 min -> 1h, 30m, 90 s -> 1m, 59.9 s -> 59s, 0.5 s -> 0s.
std::string formatDuration(base::Duration d);

// Whether a failure means nftables cannot be used on this host at all (no nft, no rights, no kernel support);
// compares without case. False for no error.
bool IsNftablesUnavailableError(const std::optional<base::Error>& err);

}  // namespace kavren::firewall
