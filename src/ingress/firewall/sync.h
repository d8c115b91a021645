// The FirewallManager keeps the host's packet filter in line with the rules the coordinator holds for this
// node: it polls GET /v1/firewall-rules/sync, and when `updated_at` is strictly newer than the set it
// installed last it renders the rules (rules.h), tests the script with the host tool, installs it and keeps
// it in the state directory. A failed install restores the previous script; when that fails too, or cannot
// be prepared, the manager stops syncing for the life of the process (safe mode) and tells the coordinator
// once (POST /v1/firewall/failure).
//
// In mode "nftables" the installed script declares the table and the node's three chains and flushes only
// those chains, in the same transaction as the new rules: other chains of the table (host protection's
// "f2b_check" in the shared table "kavren") and its ban sets are left as they are, and a failed install
// leaves the host as it was. In mode "iptables" each install replaces the host's whole IPv4 `filter` table.
//
// Coordinator calls go through the coordinator client's HTTP stack (its trust roots or CA pin, and its
// refusal of http:// unless insecure HTTP is allowed), with the API token as bearer token.
//
// Threading: one task runs Run on the control context and does all the work; file writes and host commands
// run on the blocking pool (each command under a fresh deadline, so a running install is not cut short by
// the stop signal). Nothing else calls the manager but Abandon, from any thread. Logger may be null (nothing
// is logged).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "firewall/command_runner.h"
#include "ingress/firewall/rules.h"

namespace kavren::server {
class Logger;
}

namespace kavren::ingress {

namespace asio = boost::asio;

inline constexpr char kFirewallSyncPath[] = "/v1/firewall-rules/sync";
inline constexpr char kFirewallFailurePath[] = "/v1/firewall/failure";
inline constexpr std::string_view kFirewallFailureBody = R"({"status":"safe_mode"})";
inline constexpr char kDefaultFirewallStateDir[] = "/var/lib/kavren/firewall";
inline constexpr base::Duration kDefaultFirewallPollInterval = 10 * base::kSecond;
inline constexpr base::Duration kFirewallRequestTimeout = 10 * base::kSecond;
inline constexpr base::Duration kFirewallCommandTimeout = 30 * base::kSecond;
inline constexpr base::Duration kFirewallNotifyTimeout = 2 * base::kSecond;

// The sync answer. An absent "updated_at" is the zero time (such a set is never installed).
struct firewallSyncResponse {
  base::Time UpdatedAt;
  std::vector<firewallRule> Rules;
};

// Strict: a value of the wrong JSON type anywhere, or an "updated_at" that is not RFC 3339, fails the body.
base::Result<firewallSyncResponse> decodeFirewallSyncResponse(std::string_view body);

// The script installed in mode "nftables": the table and the node's chains declared (so that they exist),
// those chains flushed, then the rendered rules, all in one nft transaction.
std::string nftInstallScript(std::string_view chain, std::string_view rendered);

struct FirewallManagerOptions {
  // The coordinator client's settings (CA pin); its Timeout is replaced by kFirewallRequestTimeout.
  agent::ClientOptions Client;
  bool AllowInsecureHTTP = false;  // an http:// coordinator URL is refused unless set
};

class FirewallManager {
 public:
  // mode trimmed and lower-cased; empty chain -> "KAVREN", empty stateDir -> "/var/lib/kavren/firewall",
  // pollInterval <= 0 -> 10 s; trailing "/" of the URL removed.
  FirewallManager(std::string coordinatorURL, std::string apiToken, std::string mode, std::string chain,
                  std::string stateDir, base::Duration pollInterval, std::shared_ptr<server::Logger> logger,
                  FirewallManagerOptions options = {});

  // Mode "off" or empty: returns at once. Otherwise one sync now, then one per tick of pollInterval until ctx
  // ends (a long sync delays the next; ticks missed meanwhile collapse into one).
  asio::awaitable<void> Run(base::ContextPtr ctx);

  // One poll: nothing in safe mode or without a coordinator URL; else the GET under ctx and, for a strictly
  // newer updated_at, applyRules. Logs "firewall_sync_error" or "firewall_apply_error". A set that is refused
  // (rendering fails, or the host tool's test exits refusing the script) is tried once per updated_at and
  // logged once: the same set would be refused again at every poll. A failed install, a run error of the
  // tool (missing, killed at its deadline) or a file error is tried again at the next poll.
  asio::awaitable<void> syncOnce(base::ContextPtr ctx);

  // Render, write the candidate, test, install, keep; roll back or enter safe mode on a failed install.
  // refused, when given, is set when the failure is the set's own (see syncOnce).
  asio::awaitable<base::Status> applyRules(std::vector<firewallRule> rules, bool* refused = nullptr);

  // At start, before the first poll: the script installed last (the current file) tested and installed
  // again, so that the coordinator's rules stand while it cannot be reached yet (in mode "nftables" the base
  // table was just replaced, and a reboot empties the host's tables in either mode). Nothing in mode "off" or
  // without a current file. A script that cannot be read, is refused by the test or fails to install is
  // logged "firewall_restore_error" and returned; the host is then as before the call (both tools apply
  // all or nothing): the base table and its bans stand, and the first poll installs the coordinator's set.
  // Logs "firewall_ruleset_restored" on success. Blocks while the tools run (30 s each at most): start-up
  // calls it.
  base::Status RestoreInstalled();

  bool InSafeMode() const { return safeMode_.load(); }
  base::Time LastApplied() const { return lastApplied_; }
  const std::string& StateDir() const { return stateDir_; }
  const std::string& Mode() const { return mode_; }
  base::Duration PollInterval() const { return pollInterval_; }
  // The script files of the mode ("firewall.nft" or "firewall.rules", and the prev/next/rollback ones).
  std::string CurrentPath() const;
  std::string PreviousPath() const;
  std::string CandidatePath() const;
  std::string RollbackPath() const;

  // Shutdown that cannot wait any longer: the host command in flight is killed and the install's later steps
  // fail at once, its rollback included (the tools apply a script in one transaction, so the host keeps
  // either the old rule set or the new one). Thread-safe; later installs fail the same way.
  void Abandon() { abandoned_->Cancel(); }

  // Test seam: the runner of the host commands (default: real processes found on PATH).
  void SetCommandRunner(firewall::CommandRunnerPtr runner) { runner_ = std::move(runner); }

 private:
  struct installOutcome {
    base::Status status;
    bool enterSafeMode = false;
    bool refused = false;  // rendering or the test step refused the set itself
  };
  installOutcome installBlocking(const std::vector<firewallRule>& rules) const;
  installOutcome rollBack(const base::Error& installError) const;
  // `script` is the file's content as just written: iptables reads it on standard input, nft reads the path.
  base::Status validateRuleset(const std::string& path, const std::string& script) const;
  base::Status applyRuleset(const std::string& path, const std::string& script) const;
  base::Status runTool(const std::string& name, const std::vector<std::string>& args,
                       const std::optional<std::string>& input) const;
  asio::awaitable<void> enterSafeMode();
  asio::awaitable<void> notifyCoordinatorFirewallFailure();
  void logError(std::string_view event, const base::Error& err) const;
  std::string scriptPath(std::string_view stem) const;

  std::string coordinatorURL_;
  std::string apiToken_;
  std::string mode_;
  std::string chain_;
  std::string stateDir_;
  base::Duration pollInterval_;
  std::shared_ptr<server::Logger> logger_;
  // The coordinator client, or why none could be built (reported by every sync).
  std::shared_ptr<agent::Client> client_;
  std::optional<base::Error> clientError_;
  firewall::CommandRunnerPtr runner_;
  base::Time lastApplied_;  // in memory only: a restart installs the coordinator's set again
  std::optional<base::Time> refusedAt_;  // the updated_at of the set refused last, not tried again
  // Set once, never cleared. Only the Run task reads and writes it; atomic so tests may read it.
  std::atomic<bool> safeMode_{false};
  // Every host command runs under it (Abandon).
  base::ContextPtr abandoned_ = base::Context::WithCancel(base::Context::Background());
};

std::shared_ptr<FirewallManager> NewFirewallManager(std::string coordinatorURL, std::string apiToken,
                                                    std::string mode, std::string chain, std::string stateDir,
                                                    base::Duration pollInterval,
                                                    std::shared_ptr<server::Logger> logger,
                                                    FirewallManagerOptions options = {});

}  // namespace kavren::ingress
