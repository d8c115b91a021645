/*
 * Drives the nft command line: single commands for tables, sets and elements, and whole-table
 * scripts piped to its standard input. A script starts as the config from BuildBaseTable, gains
 * restored bans from the caller or policy rules from SyncPolicy, becomes text in RenderRuleset and
 * goes through ApplyRuleset, which checks it before loading it. In the other direction, set
 * listings are parsed back into elements and remaining times, so that bans can move from an old
 * table into its replacement. Rule fields end up as script text, so checkRule has to pass them
 * before buildRuleString renders them.
 */
#include "firewall/nftables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "server/logger.h"

namespace kavren::firewall {

namespace {

constexpr base::Duration kStoredTimeout = 10 * base::kSecond;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// "<stderr>: <run error>", the run error staying the cause.
base::Error StepError(const CommandOutput& out) { return out.err->Wrap(out.stderrText + ": "); }

// Recognises a missing table or set by nft's wording, matched case-sensitively; the run error
// alone does not tell this case from other failures.
bool MissingObject(std::string_view stderrText) {
  return stderrText.find("No such file") != std::string_view::npos ||
         stderrText.find("does not exist") != std::string_view::npos;
}

}  // namespace

// A null logger is accepted: ApplyRuleset tests it before each message.
NftablesExecutor::NftablesExecutor(std::shared_ptr<server::Logger> logger)
    : logger_(std::move(logger)), timeout_(kStoredTimeout), runner_(NewRealCommandRunner()) {}

std::shared_ptr<NftablesExecutor> NewNftablesExecutor(std::shared_ptr<server::Logger> logger) {
  return std::make_shared<NftablesExecutor>(std::move(logger));
}

// The one place where this class starts nft. Script text goes in as stdinText together with "-f
// -"; single commands pass nullopt and carry everything in args. Callers test out.err for failure
// and quote stderrText in their errors.
CommandOutput NftablesExecutor::nft(const base::ContextPtr& ctx, const std::optional<std::string>& stdinText,
                                    const std::vector<std::string>& args) const {
  return runner_->Run(ctx, "nft", stdinText, args);
}

// nft's "add table" also succeeds when the table already exists, so repeating the call does no
// harm.
base::Status NftablesExecutor::CreateTable(const base::ContextPtr& ctx, const std::string& family,
                                           const std::string& name) {
  auto out = nft(ctx, std::nullopt, {"add", "table", family, name});
  if (out.err) return base::Fail(out.err->Wrap(fmt::format("failed to create table {} {}: {}: ", family, name, out.stderrText)));
  return base::Ok();
}

// Removes the table itself, with its sets and chains, not just the rules in it. A table that is
// already gone counts as success, so the call can be repeated.
base::Status NftablesExecutor::FlushTable(const base::ContextPtr& ctx, const std::string& family,
                                          const std::string& name) {
  auto out = nft(ctx, std::nullopt, {"delete", "table", family, name});
  if (!out.err || MissingObject(out.stderrText)) return base::Ok();
  return base::Fail(out.err->Wrap(fmt::format("failed to flush table {} {}: {}: ", family, name, out.stderrText)));
}

// The family is fixed to inet here, as in the element commands below. With flags {"timeout"} and
// size 0 the command reads: add set inet <table> <name> { type <setType> ; flags timeout ; }.
// Empty flags and a size of zero or less leave out their declaration.
base::Status NftablesExecutor::CreateSet(const base::ContextPtr& ctx, const std::string& table, const std::string& name,
                                         const std::string& setType, const std::vector<std::string>& flags,
                                         int size) {
  // nft's command line wants ";" between the declarations inside the braces ("type t flags f" alone is a
  // syntax error), as a script wants line breaks.
  std::vector<std::string> args{"add", "set", "inet", table, name, "{", "type", setType, ";"};
  if (!flags.empty()) {
    args.push_back("flags");
    args.push_back(Join(flags, ","));
    args.push_back(";");
  }
  if (size > 0) {
    args.push_back("size");
    args.push_back(std::to_string(size));
    args.push_back(";");
  }
  args.push_back("}");
  auto out = nft(ctx, std::nullopt, args);
  if (out.err) return base::Fail(out.err->Wrap(fmt::format("failed to create set {}: {}: ", name, out.stderrText)));
  return base::Ok();
}

// A timeout of zero or less adds the element without a "timeout" word, which leaves its lifetime
// to the set's own default.
base::Status NftablesExecutor::AddElement(const base::ContextPtr& ctx, const std::string& table,
                                          const std::string& setName, const std::string& element,
                                          base::Duration timeout) {
  std::vector<std::string> args{"add", "element", "inet", table, setName, "{", element};
  if (timeout > base::Duration::zero()) {
    // nft reads "timeout 0s" as the set's default (24 h): a ban shorter than a second lasts one second.
    args.push_back("timeout");
    // formatDuration keeps one unit, rounded down: 500 ms is first raised to 1 s and passed as
    // "1s", while 90 s is passed as "1m".
    args.push_back(formatDuration(std::max(timeout, base::Duration(base::kSecond))));
  }
  args.push_back("}");
  auto out = nft(ctx, std::nullopt, args);
  if (out.err) {
    return base::Fail(out.err->Wrap(fmt::format("failed to add element to {}: {}: ", setName, out.stderrText)));
  }
  return base::Ok();
}

// Unlike FlushTable, an element that is not in the set is reported as a failure, because nft
// refuses to delete it and the text of the refusal is not examined.
base::Status NftablesExecutor::DeleteElement(const base::ContextPtr& ctx, const std::string& table,
                                             const std::string& setName, const std::string& element) {
  auto out = nft(ctx, std::nullopt, {"delete", "element", "inet", table, setName, "{", element, "}"});
  if (out.err) {
    return base::Fail(out.err->Wrap(fmt::format("failed to delete element from {}: {}: ", setName, out.stderrText)));
  }
  return base::Ok();
}

// Gives the bare elements and drops their time-outs; a caller that needs the remaining times takes
// the raw text from GetSetContents and runs ParseSetElementExpiries on it.
base::Result<std::vector<std::string>> NftablesExecutor::ListElements(const base::ContextPtr& ctx,
                                                                      const std::string& table,
                                                                      const std::string& setName) {
  auto out = nft(ctx, std::nullopt, {"list", "set", "inet", table, setName});
  if (out.err) {
    return base::Fail(out.err->Wrap(fmt::format("failed to list elements in {}: {}: ", setName, out.stderrText)));
  }
  return ParseSetElements(out.stdoutText);
}

// Returns the listing unparsed. On failure nft's stderr text stays in the message, since
// IsNftablesUnavailableError searches the message to classify the error.
base::Result<std::string> NftablesExecutor::GetSetContents(const base::ContextPtr& ctx, const std::string& table,
                                                           const std::string& setName) {
  auto out = nft(ctx, std::nullopt, {"list", "set", "inet", table, setName});
  if (out.err) return base::Fail(out.err->Wrap(fmt::format("failed to list set {}: {}: ", setName, out.stderrText)));
  return std::move(out.stdoutText);
}

// Runs nft twice on the same text: with "-c" it is only validated, then it is loaded for real. A
// script refused by the first run leaves the kernel's ruleset untouched. nft loads a file as one
// transaction, so a failure in the second run leaves the previous table in place too.
base::Status NftablesExecutor::ApplyRuleset(const base::ContextPtr& ctx, const NftablesConfig& config) {
  const std::string script = RenderRuleset(config);
  auto check = nft(ctx, script, {"-c", "-f", "-"});
  if (check.err) {
    base::Error step = StepError(check);
    if (logger_) logger_->Error("nftables_dry_run_failed", {{"error", step}});
    return base::Fail(step.Wrap("dry-run validation failed: "));
  }
  auto apply = nft(ctx, script, {"-f", "-"});
  if (apply.err) {
    base::Error step = StepError(apply);
    if (logger_) logger_->Error("nftables_apply_failed", {{"error", step}});
    return base::Fail(step.Wrap("failed to apply ruleset: "));
  }
  if (logger_) {
    logger_->Info("nftables_ruleset_applied", {{"table", config.TableName},
                                               {"family", config.Family},
                                               {"chains", config.Chains.size()},
                                               {"sets", config.Sets.size()}});
  }
  return base::Ok();
}

// Looks for the program only. Missing kernel support or missing rights show up later, as errors of
// the commands themselves.
bool NftablesExecutor::IsAvailable() const { return LookPath("nft").has_value(); }

// Only builds the description; nothing reaches the kernel until ApplyRuleset. Callers may add
// restored elements to the sets or rules to the policy chains before that.
NftablesConfig NftablesExecutor::BuildBaseTable(const std::string& tableName, const std::string& family) const {
  NftablesConfig c;
  c.TableName = tableName;
  c.Family = family;
  c.Comments = {"Kavren Firewall Configuration",
                "WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY"};
  // The "timeout" flag is what lets single elements carry their own time-out, which AddElement and
  // the restored bans rely on. The set names must match the @f2b_bans and @f2b_bans6 references in
  // the chain below, or nft rejects the script.
  c.Sets = {
      NftablesSet{kBanSet4, "ipv4_addr", {"timeout"}, kBanSetDefaultTimeout, kBanSetSize, {}},
      NftablesSet{kBanSet6, "ipv6_addr", {"timeout"}, kBanSetDefaultTimeout, kBanSetSize, {}},
  };
  // Priority -50 puts f2b_check ahead of policy_input at priority 0. A drop is final, while an
  // accept lets the packet go on to the next chain of the hook, so a policy rule cannot readmit a
  // banned client on ports 80 and 443. The policy chains start empty with policy accept: without
  // rules they let everything through. SyncPolicy finds them by name.
  c.Chains = {
      PolicyChain{"f2b_check",
                  "filter",
                  "input",
                  -50,
                  "accept",
                  {"ip saddr @f2b_bans tcp dport 80 drop", "ip saddr @f2b_bans tcp dport 443 drop",
                   "ip6 saddr @f2b_bans6 tcp dport 80 drop", "ip6 saddr @f2b_bans6 tcp dport 443 drop"}},
      PolicyChain{"policy_input", "filter", "input", 0, "accept", {}},
      PolicyChain{"policy_output", "filter", "output", 0, "accept", {}},
  };
  return c;
}

// Turns the description into nft script text and checks nothing: names, elements and rules are
// written as they stand, so the values must have been validated before. Sets come before chains
// because the rules refer to them.
std::string RenderRuleset(const NftablesConfig& config) {
  std::string s;
  for (const auto& c : config.Comments) s += fmt::format("# {}\n", c);
  s += "\n";
  // Declaring the table first creates it if it is absent, so the delete that follows cannot fail
  // on a first start. Together with the full definition below, this replaces the table in one
  // transaction instead of merging into the old one.
  s += fmt::format("table {0} {1}\ndelete table {0} {1}\n\n", config.Family, config.TableName);
  s += fmt::format("table {} {} {{\n", config.Family, config.TableName);
  for (const auto& set : config.Sets) {
    s += fmt::format("\tset {} {{\n", set.Name);
    s += fmt::format("\t\ttype {}\n", set.Type);
    if (!set.Flags.empty()) s += fmt::format("\t\tflags {}\n", Join(set.Flags, ", "));
    if (set.Timeout > base::Duration::zero()) s += fmt::format("\t\ttimeout {}\n", formatDuration(set.Timeout));
    if (set.Size > 0) s += fmt::format("\t\tsize {}\n", set.Size);
    // The whole block is left out when there is nothing to restore, so no empty element list is
    // written.
    if (!set.Restored.empty()) {
      s += "\t\telements = {";
      for (std::size_t i = 0; i < set.Restored.size(); ++i) {
        const TimedElement& e = set.Restored[i];
        s += fmt::format("{}\n\t\t\t{}", i == 0 ? "" : ",", e.Element);
        // Seconds are written directly because formatDuration would cut 1h59m to "1h"; here it
        // becomes "7140s". An element with no remaining time gets no "timeout" word.
        if (e.Remaining) {
          // Whole seconds, rounded down and at least one ("timeout 0s" would read as the set's default).
          const auto secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(*e.Remaining).count());
          s += fmt::format(" timeout {}s", secs);
        }
      }
      s += "\n\t\t}\n";
    }
    s += "\t}\n\n";
  }
  // Rules keep their order in the vector, and that order matters: nft evaluates a chain from top
  // to bottom and stops at the first rule with a final verdict.
  for (const auto& chain : config.Chains) {
    s += fmt::format("\tchain {} {{\n", chain.Name);
    s += fmt::format("\t\ttype {} hook {} priority {}; policy {};\n", chain.Type, chain.Hook, chain.Priority,
                     chain.Policy);
    for (const auto& rule : chain.Rules) s += fmt::format("\t\t{}\n", rule);
    s += "\t}\n\n";
  }
  s += "}\n";
  return s;
}

namespace {

// The pieces of the elements line of a set listing, trimmed, empty ones dropped: "192.0.2.1 timeout 1h expires
// 59m58s604ms" for a set with time-outs.
std::vector<std::string_view> setElementPieces(std::string_view listing) {
  // The pieces are views into the listing, so the caller must keep that text alive while using
  // them. A listing without an elements block, or with one that is never closed, gives an empty
  // result.
  std::vector<std::string_view> out;
  constexpr std::string_view kOpen = "elements = {";
  auto start = listing.find(kOpen);
  if (start == std::string_view::npos) return out;
  start += kOpen.size();
  auto end = listing.find('}', start);
  if (end == std::string_view::npos) return out;
  std::string_view inner = listing.substr(start, end - start);
  while (!inner.empty()) {
    const std::size_t comma = inner.find(',');
    std::string_view p = base::TrimSpace(inner.substr(0, comma));
    if (!p.empty()) out.push_back(p);
    // The last piece has no comma after it. Stopping here also matters because npos + 1 wraps to
    // 0, which would remove nothing and repeat the loop for ever.
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return out;
}

// Splits on runs of blanks, tabs and line breaks, giving views into the piece. Text with at least
// one other character gives at least one word, which is why callers may take front() of a trimmed,
// non-empty piece.
std::vector<std::string_view> words(std::string_view piece) {
  std::vector<std::string_view> out;
  while (!piece.empty()) {
    const std::size_t at = piece.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) break;
    piece.remove_prefix(at);
    const std::size_t len = piece.find_first_of(" \t\r\n");
    out.push_back(piece.substr(0, len));
    if (len == std::string_view::npos) break;
    piece.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseSetElements(std::string_view listing) {
  std::vector<std::string> out;
  // "192.0.2.1 timeout 1h expires 59m58s": the element is the first word.
  for (std::string_view p : setElementPieces(listing)) out.emplace_back(words(p).front());
  return out;
}

// Reads nft's compound times: "59m58s604ms" is 3540000 + 58000 + 604 = 3598604 ms. Empty text, a
// number without a unit or an unknown unit gives nullopt, never a partial sum.
std::optional<base::Duration> parseNftTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Counted in milliseconds, nine digits a part at most, so no sum of parts overflows; capped well inside
  // what a Duration holds.
  constexpr int64_t kCapMs = int64_t{100} * 365 * 86400 * 1000;
  int64_t totalMs = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Nine digits at most also keeps std::stoll within range, so it cannot throw.
    if (digits == 0 || digits > 9) return std::nullopt;
    const int64_t n = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    int64_t unitMs = 0;
    // "ms" has to be tried before the single letters: otherwise "604ms" would be taken as 604
    // minutes, followed by a stray "s".
    if (text.starts_with("ms")) {
      unitMs = 1;
      text.remove_prefix(2);
    } else if (!text.empty() && std::string_view("dhms").find(text[0]) != std::string_view::npos) {
      unitMs = text[0] == 'd' ? 86400000 : text[0] == 'h' ? 3600000 : text[0] == 'm' ? 60000 : 1000;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    // The cap is applied after each part, so the running total stays bounded however many parts
    // the text has.
    totalMs = std::min(kCapMs, totalMs + n * unitMs);
  }
  return std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(totalMs));
}

// Pairs each element with the time it has left. An element without the word "expires" keeps an
// empty Remaining, which RenderRuleset writes without a time-out.
std::vector<TimedElement> ParseSetElementExpiries(std::string_view listing) {
  std::vector<TimedElement> out;
  for (std::string_view p : setElementPieces(listing)) {
    const std::vector<std::string_view> w = words(p);
    TimedElement e{std::string(w.front()), std::nullopt};
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "expires") e.Remaining = parseNftTime(w[i + 1]);
    }
    // An expiry nft writes but this parser cannot read is no reason to keep a ban for ever: one second.
    if (!e.Remaining && std::find(w.begin(), w.end(), "expires") != w.end()) e.Remaining = base::Duration(base::kSecond);
    out.push_back(std::move(e));
  }
  return out;
}

// Writes a single unit, the largest that fits, and rounds down: 24 hours gives "24h", 90 minutes
// "1h" and 59.9 seconds "59s". Anything under a second gives "0s", so callers that must avoid that
// value raise it first.
std::string formatDuration(base::Duration d) {
  using std::chrono::duration;
  if (d >= base::kHour) return fmt::format("{}h", static_cast<int64_t>(duration<double, std::ratio<3600>>(d).count()));
  if (d >= base::kMinute) return fmt::format("{}m", static_cast<int64_t>(duration<double, std::ratio<60>>(d).count()));
  return fmt::format("{}s", static_cast<int64_t>(duration<double>(d).count()));
}

// Tells a host that cannot run nftables from other failures by searching the lower-cased message
// for known phrases. This works because the executor's methods put nft's stderr text into their
// errors; dropping it from a message would break the classification. No error gives false.
bool IsNftablesUnavailableError(const std::optional<base::Error>& err) {
  if (!err) return false;
  static constexpr std::array<std::string_view, 8> kPhrases = {
      "nftables is only supported on linux",      "executable file not found",
      "no such file or directory",                "permission denied",
      "operation not permitted",                  "address family not supported by protocol",
      "unable to initialize netlink socket",      "protocol not supported",
  };
  const std::string lower = base::ToLowerASCII(err->Message());
  for (auto phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kavren::firewall

namespace kavren::firewall {

// Compares exactly, so the caller must trim and lower-case first, as checkRule does. Numbers from
// 1 to 255 pass: "47" is accepted, while "0", "06" and "256" are refused.
bool IsKnownProtocol(std::string_view proto) {
  static constexpr std::string_view kNames[] = {"all", "tcp",  "udp",       "udplite", "sctp", "dccp", "icmp",
                                                "icmpv6", "ipv6-icmp", "igmp", "gre", "esp", "ah"};
  for (std::string_view name : kNames) {
    if (proto == name) return true;
  }
  // Plain decimal: a leading zero would read as octal to iptables, and 0 means "any" to iptables but a real
  // protocol to nft.
  if (proto.empty() || proto.size() > 3 || proto[0] == '0') return false;
  int n = 0;
  for (char c : proto) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 255;
}

bool IsAddressOrNetwork(std::string_view text) {
  // A zone ("fe80::1%eth0") is free text that the parser keeps as it stands; a filter rule never needs one.
  if (text.find('%') != std::string_view::npos) return false;
  return base::ParseAddr(text).has_value() || base::ParsePrefix(text).has_value();
}

// Packets on the output hook are matched by their outgoing interface, those on another hook by the
// incoming one. A blank name means any interface and adds no match.
std::string buildInterfaceMatch(std::string_view name, std::string_view hook) {
  const std::string_view n = base::TrimSpace(name);
  if (n.empty()) return "";
  return fmt::format("{} \"{}\"", hook == "output" ? "oifname" : "iifname", n);
}

// An empty result means any protocol. "icmp" follows the rule's address family, since IPv6 has its
// own ICMP protocol: with an IPv6 address it becomes ipv6-icmp. Numbers are written as they are,
// so "47" gives "meta l4proto 47".
std::string buildProtocolMatch(std::string_view protocol, bool v6) {
  const std::string proto = base::ToLowerASCII(base::TrimSpace(protocol));
  if (proto.empty() || proto == "all") return "";
  if (proto == "icmp") return v6 ? "meta l4proto ipv6-icmp" : "meta l4proto icmp";
  if (proto == "icmpv6" || proto == "ipv6-icmp") return "meta l4proto ipv6-icmp";
  return "meta l4proto " + proto;
}

std::string buildAddressMatch(std::string_view dir, std::string_view addr) {
  if (addr.empty()) return "";
  return fmt::format("{} {} {}", addr.find(':') != std::string_view::npos ? "ip6" : "ip", dir, addr);
}

std::string buildRuleString(const FirewallRule& rule, std::string_view hook) {
  std::vector<std::string> parts;
  // Either address is enough to make the rule IPv6. With no address at all, "icmp" stays the IPv4
  // protocol.
  const bool v6 = rule.SourceCIDR.find(':') != std::string::npos || rule.DestCIDR.find(':') != std::string::npos;
  if (std::string proto = buildProtocolMatch(rule.Protocol, v6); !proto.empty()) parts.push_back(std::move(proto));
  for (std::string match : {buildAddressMatch("saddr", rule.SourceCIDR), buildAddressMatch("daddr", rule.DestCIDR)}) {
    if (!match.empty()) parts.push_back(std::move(match));
  }
  if (rule.Port.find(',') != std::string::npos) {
    // nft reads a bare list of single ports but not one holding a range ("22,80-81"); as an anonymous set
    // every such list is valid.
    std::string set;
    // "22,80-81" becomes "th dport { 22, 80-81 }".
    for (const std::string& item : base::Split(rule.Port, ",")) set += (set.empty() ? "" : ", ") + item;
    parts.push_back("th dport { " + set + " }");
  } else if (!rule.Port.empty()) {
    parts.push_back("th dport " + rule.Port);
  }
  if (std::string iface = buildInterfaceMatch(rule.Interface, hook); !iface.empty()) parts.push_back(iface);
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  // A rule without an action accepts what it matches.
  const std::string action = rule.Action.empty() ? "accept" : rule.Action;
  text += text.empty() ? action : " " + action;
  if (!rule.Comment.empty()) text += fmt::format(" comment \"{}\"", rule.Comment);
  return text;
}

namespace {

bool isPort(std::string_view p) {
  // At most five digits are let through, so std::stoi below cannot overflow; "99999" passes this
  // test and is then refused by the comparison with 65535.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(p)) <= 65535;
}

// "22", "8000-8100", "80,443,8000-8100".
bool isPortList(std::string_view text) {
  if (text.empty()) return false;
  for (const std::string& item : base::Split(text, ",")) {
    // Splits at the first dash, so both halves must be ports: "-80" fails on its empty first half
    // and "1-2-3" on the second half "2-3".
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos ? !isPort(item)
                                       : !isPort(item.substr(0, dash)) || !isPort(item.substr(dash + 1))) {
      return false;
    }
  }
  return true;
}

// These characters would end a quoted string, a statement or a block, so a field holding one could
// change the script around it.
bool holdsScriptSyntax(std::string_view text) { return text.find_first_of("\";{}\r\n") != std::string_view::npos; }

// Every field that becomes script text, checked before anything is rendered.
base::Status checkRule(const FirewallRule& r) {
  auto refuse = [&](std::string_view what, std::string_view value) {
    return base::Fail(base::Errorf("policy rule {}: invalid {} \"{}\"", r.ID, what, value));
  };
  // An empty address means no restriction. The value is written into the rule exactly as given, so
  // it is tested without trimming.
  if (!r.SourceCIDR.empty() && !IsAddressOrNetwork(r.SourceCIDR)) return refuse("source", r.SourceCIDR);
  if (!r.DestCIDR.empty() && !IsAddressOrNetwork(r.DestCIDR)) return refuse("destination", r.DestCIDR);
  // The protocol is written into the rule as it stands (lower-cased): only the known words and numbers pass.
  if (const std::string proto = base::ToLowerASCII(base::TrimSpace(r.Protocol));
      !proto.empty() && !IsKnownProtocol(proto)) {
    return refuse("protocol", r.Protocol);
  }
  if (!r.Port.empty() && !isPortList(r.Port)) return refuse("port", r.Port);
  // The action is written bare, the interface and comment between double quotes; none of them has
  // a fixed list of values here, so they are tested for characters instead.
  if (holdsScriptSyntax(r.Action)) return refuse("action", r.Action);
  if (holdsScriptSyntax(r.Interface)) return refuse("interface", r.Interface);
  if (holdsScriptSyntax(r.Comment)) return refuse("comment", r.Comment);
  return base::Ok();
}

// Renders the rule for the given hook and adds it after those already in the named chain. If no
// chain has that name, the config stays unchanged; the names passed below are the policy chains of
// BuildBaseTable.
void appendRuleToChain(NftablesConfig& config, std::string_view chain, const FirewallRule& rule,
                       std::string_view hook) {
  std::string text = buildRuleString(rule, hook);
  if (text.empty()) return;
  for (PolicyChain& c : config.Chains) {
    if (c.Name == chain) {
      c.Rules.push_back(std::move(text));
      return;
    }
  }
}

// "both" renders the rule twice, because the interface match differs: iifname for input, oifname
// for output. Addresses and ports are not swapped between the two. Any direction other than "both"
// and "outbound", an empty one included, counts as inbound.
void appendRuleToDirectionChains(NftablesConfig& config, const FirewallRule& rule) {
  const std::string direction = base::ToLowerASCII(base::TrimSpace(rule.Direction));
  if (direction == "both") {
    appendRuleToChain(config, "policy_input", rule, "input");
    appendRuleToChain(config, "policy_output", rule, "output");
  } else if (direction == "outbound") {
    appendRuleToChain(config, "policy_output", rule, "output");
  } else {
    appendRuleToChain(config, "policy_input", rule, "input");
  }
}

}  // namespace

// Builds the base table afresh on each call and loads it with the given rules, so rules from an
// earlier call do not stay behind: the list must be the complete policy.
base::Status NftablesExecutor::SyncPolicy(const base::ContextPtr& ctx, const std::vector<FirewallRule>& rules) {
  NftablesConfig config = BuildBaseTable(kBaseTableName, kBaseTableFamily);
  // Policy sync must not supply elements for the sets that Fail2ban manages, so a base table that
  // came with some is refused before nft is run.
  for (const NftablesSet& set : config.Sets) {
    if (!set.Elements.empty() && std::find(ProtectedSets.begin(), ProtectedSets.end(), set.Name) != ProtectedSets.end()) {
      return base::Fail(base::Errorf(
          "protected set {} must not be modified by policy sync (managed by Fail2ban)", base::Quote(set.Name)));
    }
  }
  // All rules are checked before the first is added: one invalid rule refuses the whole list, its
  // error is returned, and the installed table stays as it was.
  for (const FirewallRule& rule : rules) {
    if (auto st = checkRule(rule); !st) return st;
  }
  // Rules are added in list order, so where two match the same packet with a final verdict, the
  // earlier one decides.
  for (const FirewallRule& rule : rules) appendRuleToDirectionChains(config, rule);
  return ApplyRuleset(ctx, config);
}

}  // namespace kavren::firewall
