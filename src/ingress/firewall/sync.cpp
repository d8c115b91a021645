/*
 * Fetches a rule set over HTTP, turns it into a host script and installs that script, with a file
 * kept at each stage. syncOnce decodes the answer and compares its time with lastApplied_ and
 * refusedAt_; applyRules then hands installBlocking to the blocking pool. There the order is
 * render, write the candidate, test, apply, save the old script, rename, and a failed apply goes
 * to rollBack. The pool side reports back through an installOutcome and leaves the sync state
 * alone; lastApplied_, refusedAt_ and safeMode_ change only once control is back in the
 * coroutines.
 */
#include "ingress/firewall/sync.h"

#include <cstdio>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/wire_time.h"
#include "base/file.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "config/config.h"
#include "server/logger.h"

namespace kavren::ingress {

namespace {

// A tool's standard error goes into the error text; nft quotes the offending script line, so this bounds it.
constexpr std::size_t kMaxToolErrorBytes = 4096;
// Marks a host tool that ran and exited refusing its input, as opposed to one that could not run at all.
const base::Error errToolRefused = base::Error::Sentinel("host tool refused the script");

// Error answers are not shown (the sync reports the status, the notice nothing): a little of the body is kept.
constexpr std::size_t kUnreadErrorBodyBytes = 1024;

// Field errors gather in the reader and surface once, at Done. The rule joins the list only after
// that check, so a half-read rule never gets in.
base::Status readRule(const base::json::Value& v, std::vector<firewallRule>& out) {
  firewallRule r;
  base::json::ObjectReader reader(v);
  reader.Str("id", r.ID)
      .Str("name", r.Name)
      .Str("direction", r.Direction)
      .Str("action", r.Action)
      .Str("protocol", r.Protocol)
      .Str("source", r.Source)
      .Str("destination", r.Destination)
      .Str("ports", r.Ports)
      .Str("interface", r.Interface)
      .Int("priority", r.Priority)
      .Bool("enabled", r.Enabled);
  if (auto st = reader.Done(); !st) return st;
  out.push_back(std::move(r));
  return base::Ok();
}

// Puts a space before each argument, so the result can follow a tool name directly: "nft" with
// {"-f", "x"} gives "nft -f x".
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += " " + a;
  return out;
}

// The result of the removal is ignored, so a file that cannot be removed does not change the
// outcome of the install.
void removeFile(const std::string& path) { std::remove(path.c_str()); }

}  // namespace

base::Result<firewallSyncResponse> decodeFirewallSyncResponse(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error().Wrap("decode firewall sync response: "));
  firewallSyncResponse out;
  base::json::ObjectReader reader(*doc);
  reader.Array("rules", [&](const base::json::Value& v) { return readRule(v, out.Rules); });
  // Done runs the array callback's verdict into st, and the time is read only if the rules were
  // sound. The first error is therefore the one reported, and a partly filled list is dropped with
  // it.
  base::Status st = reader.Done();
  if (st) st = agent::ReadTimeKey(*doc, "updated_at", out.UpdatedAt);
  if (!st) return base::Fail(st.error().Wrap("decode firewall sync response: "));
  return out;
}

// The order matters: nft fails a flush of a chain that does not exist, so the declarations come
// first. Declaring an existing table or chain changes nothing, and the flush then removes the old
// rules, without which each install would add to the last. Chain "KAVREN" gives table kavren with
// chains kavren, kavren_out and kavren_fwd. Policy accept lets through packets that no rule
// decides.
std::string nftInstallScript(std::string_view chain, std::string_view rendered) {
  const firewallChains c = nftChains(chain);
  std::string out = fmt::format("table inet {} {{\n", c.Table);
  out += fmt::format("  chain {} {{ type filter hook input priority 0; policy accept; }}\n", c.Input);
  out += fmt::format("  chain {} {{ type filter hook output priority 0; policy accept; }}\n", c.Output);
  out += fmt::format("  chain {} {{ type filter hook forward priority 0; policy accept; }}\n", c.Forward);
  out += "}\n";
  for (const std::string& name : {c.Input, c.Output, c.Forward}) {
    out += fmt::format("flush chain inet {} {}\n", c.Table, name);
  }
  out += rendered;
  return out;
}

FirewallManager::FirewallManager(std::string coordinatorURL, std::string apiToken, std::string mode,
                                 std::string chain, std::string stateDir, base::Duration pollInterval,
                                 std::shared_ptr<server::Logger> logger, FirewallManagerOptions options)
    : coordinatorURL_(std::move(coordinatorURL)),
      apiToken_(std::move(apiToken)),
      mode_(base::ToLowerASCII(base::TrimSpace(mode))),
      chain_(chain.empty() ? std::string(kDefaultFirewallChain) : std::move(chain)),
      stateDir_(stateDir.empty() ? std::string(kDefaultFirewallStateDir) : std::move(stateDir)),
      pollInterval_(pollInterval > base::Duration::zero() ? pollInterval : kDefaultFirewallPollInterval),
      logger_(std::move(logger)),
      runner_(firewall::NewRealCommandRunner()) {
  while (!coordinatorURL_.empty() && coordinatorURL_.back() == '/') coordinatorURL_.pop_back();
  // Neither client_ nor clientError_ is set here, and syncOnce returns silently for an empty URL.
  // A URL made up of slashes alone ends here too, since the loop above strips it to nothing.
  if (coordinatorURL_.empty()) return;
  if (auto st = config::ValidateCoordinatorURL(coordinatorURL_, options.AllowInsecureHTTP); !st) {
    // A bad URL does not fail construction; the reason is kept and logged at each sync, while
    // RestoreInstalled still works because it needs no client.
    clientError_ = st.error();
    return;
  }
  agent::ClientOptions clientOptions = options.Client;
  clientOptions.Timeout = kFirewallRequestTimeout;
  auto client = agent::NewClientWithOptions(coordinatorURL_, apiToken_, clientOptions);
  if (client) {
    client_ = std::move(*client);
  } else {
    clientError_ = client.error();
  }
}

std::shared_ptr<FirewallManager> NewFirewallManager(std::string coordinatorURL, std::string apiToken,
                                                    std::string mode, std::string chain, std::string stateDir,
                                                    base::Duration pollInterval,
                                                    std::shared_ptr<server::Logger> logger,
                                                    FirewallManagerOptions options) {
  return std::make_shared<FirewallManager>(std::move(coordinatorURL), std::move(apiToken), std::move(mode),
                                           std::move(chain), std::move(stateDir), pollInterval, std::move(logger),
                                           std::move(options));
}

// Any mode other than "nftables" gets the "rules" ending, for example
// "/var/lib/kavren/firewall/firewall.next.rules". All the files share one directory, so the
// candidate can be renamed over the current script without crossing file systems.
std::string FirewallManager::scriptPath(std::string_view stem) const {
  return fmt::format("{}/{}.{}", stateDir_, stem, mode_ == "nftables" ? "nft" : "rules");
}
std::string FirewallManager::CurrentPath() const { return scriptPath("firewall"); }
std::string FirewallManager::PreviousPath() const { return scriptPath("firewall.prev"); }
std::string FirewallManager::CandidatePath() const { return scriptPath("firewall.next"); }
std::string FirewallManager::RollbackPath() const { return scriptPath("firewall.rollback"); }

asio::awaitable<void> FirewallManager::Run(base::ContextPtr ctx) {
  // Only these two values turn polling off. An unknown mode still polls, and rendering then
  // refuses each new set with "firewall mode is invalid".
  if (mode_.empty() || mode_ == "off") co_return;
  co_await syncOnce(ctx);
  base::Ticker ticker(co_await asio::this_coro::executor, pollInterval_);
  while (co_await ticker.Next(ctx)) co_await syncOnce(ctx);
}

asio::awaitable<void> FirewallManager::syncOnce(base::ContextPtr ctx) {
  if (safeMode_.load() || coordinatorURL_.empty()) co_return;
  // With a non-empty URL the constructor has set either client_ or clientError_, so the error can
  // be dereferenced here.
  if (!client_) {
    logError("firewall_sync_error", *clientError_);
    co_return;
  }
  agent::HTTPRequest req;
  req.Method = "GET";
  req.URL = client_->CoordinatorURL + kFirewallSyncPath;
  if (!apiToken_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + apiToken_);
  req.SuccessStatuses = {200};
  req.SuccessBodyLimit = agent::kMaxAnswerBodyBytes;
  req.ErrorBodyLimit = kUnreadErrorBodyBytes;
  auto answer = co_await client_->HTTP().Do(ctx, std::move(req));
  if (!answer) {
    logError("firewall_sync_error", answer.error());
    co_return;
  }
  if (answer->Status != 200) {
    logError("firewall_sync_error", base::Errorf("status {}", answer->Status));
    co_return;
  }
  // Checked before decoding, so that an oversized answer is reported as such and not as a JSON
  // error.
  if (answer->BodyTooLarge) {
    logError("firewall_sync_error", base::Errorf("response body exceeds {} bytes", agent::kMaxAnswerBodyBytes));
    co_return;
  }
  auto set = decodeFirewallSyncResponse(answer->Body);
  if (!set) {
    logError("firewall_sync_error", set.error());
    co_return;
  }
  // Equal times count as already installed. lastApplied_ starts at the zero time, so the first set
  // with a real time passes, while one without "updated_at" does not.
  if (!set->UpdatedAt.After(lastApplied_)) co_return;
  // Refused once and logged once: the coordinator changes updated_at when it changes the set.
  if (refusedAt_ && *refusedAt_ == set->UpdatedAt) co_return;
  bool refused = false;
  base::Status st = co_await applyRules(std::move(set->Rules), &refused);
  if (st) {
    // Moves only on success. After any failure the set stays newer than lastApplied_, and unless
    // it was refused the next poll installs it again.
    lastApplied_ = set->UpdatedAt;
    refusedAt_.reset();
  } else {
    if (refused) refusedAt_ = set->UpdatedAt;
    logError("firewall_apply_error", st.error());
  }
}

// The job holds rules by reference, which works because this coroutine's frame stays alive while
// it waits for the pool. Safe mode is entered after the wait, back in the coroutine, and its
// notice is finished or timed out before the status reaches syncOnce.
asio::awaitable<base::Status> FirewallManager::applyRules(std::vector<firewallRule> rules, bool* refused) {
  auto job = [this, &rules] { return installBlocking(rules); };
  installOutcome out = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(job));
  if (out.enterSafeMode) co_await enterSafeMode();
  if (refused) *refused = out.refused;
  co_return std::move(out.status);
}

base::Status FirewallManager::RestoreInstalled() {
  if (mode_ != "iptables" && mode_ != "nftables") return base::Ok();
  const std::string current = CurrentPath();
  auto script = base::ReadFile(current);
  if (!script && script.error().Is(base::ErrNotExist)) return base::Ok();
  // A read error becomes the status and skips both tool runs, so *script is touched below only
  // when the read succeeded.
  base::Status st = script ? validateRuleset(current, *script) : base::Fail(script.error());
  // The saved nftables script already holds its declarations and flushes, so running it again
  // replaces the chains' rules and does not double them. lastApplied_ is left alone, so the first
  // poll still installs the coordinator's set.
  if (st) st = applyRuleset(current, *script);
  if (!st) {
    if (logger_) logger_->Error("firewall_restore_error", {{"error", st.error()}, {"path", current}, {"mode", mode_}});
    return st;
  }
  if (logger_) logger_->Info("firewall_ruleset_restored", {{"path", current}, {"mode", mode_}, {"chain", chain_}});
  return base::Ok();
}

FirewallManager::installOutcome FirewallManager::installBlocking(const std::vector<firewallRule>& rules) const {
  auto rendered = renderFirewallRuleset(mode_, chain_, rules);
  // The braces fill status, enterSafeMode and refused in that order. Rendering comes before any
  // disk write, so a set refused here leaves the state directory untouched.
  if (!rendered) return {base::Fail(rendered.error()), false, true};
  const std::string script = mode_ == "nftables" ? nftInstallScript(chain_, *rendered) : std::move(*rendered);
  if (auto st = base::MakeDirs(stateDir_, 0755); !st) return {st};
  const std::string candidate = CandidatePath();
  // The file must exist before the test step, because nft is given its path and not its content.
  if (auto st = base::WriteFileAtomic(candidate, script); !st) return {st};
  if (auto st = validateRuleset(candidate, script); !st) {
    removeFile(candidate);
    // Read before st is moved into the result. A tool that could not run or hit its deadline lacks
    // the mark, so that set is tried again.
    const bool refused = st.error().Is(errToolRefused);
    return {std::move(st), false, refused};
  }
  if (auto st = applyRuleset(candidate, script); !st) {
    // The failed candidate is not needed for the rollback, which works from the current file; that
    // file still holds the last script kept.
    removeFile(candidate);
    return rollBack(st.error());
  }
  const std::string current = CurrentPath();
  // The copy has to precede the rename, which overwrites the current file. By now the new rules
  // are live on the host, so failing to write the copy only warns and does not undo the install.
  if (auto previous = base::ReadFile(current)) {
    if (auto st = base::WriteFileAtomic(PreviousPath(), *previous); !st && logger_) {
      logger_->Warn("firewall_previous_ruleset_write_error", {{"error", st.error()}, {"mode", mode_}, {"chain", chain_}});
    }
  }
  // Within one directory the rename swaps the file in one step, so a reader finds the old script
  // or the new one, never part of either. The current file is replaced only after a successful
  // apply, which is what lets rollBack and RestoreInstalled rely on it.
  if (std::rename(candidate.c_str(), current.c_str()) != 0) {
    return {base::Fail(base::Errorf("rename {} to {}: {}", candidate, current, std::strerror(errno)))};
  }
  return {base::Ok()};
}

// Every way out returns the install error, even when the old rules are back, so the caller never
// takes the new set as installed. What differs is enterSafeMode: true when the current script
// cannot be read, copied or applied, false when it was restored, never existed, or the manager was
// abandoned.
FirewallManager::installOutcome FirewallManager::rollBack(const base::Error& installError) const {
  // field is the log key for the second error, "read_error" or "write_error", logged beside the
  // apply error that started the rollback.
  auto preparationFailed = [&](std::string_view field, const base::Error& err) -> installOutcome {
    if (logger_) {
      logger_->Error("firewall_rollback_prepare_error",
                     {{"apply_error", installError}, {field, err}, {"mode", mode_}, {"chain", chain_}});
      logger_->Error("firewall_safe_mode",
                     {{"message", "rollback preparation failed; entering safe mode, manual intervention required"},
                      {"mode", mode_},
                      {"chain", chain_}});
    }
    return {base::Fail(installError), true};
  };
  // Abandoned at shutdown: no command can run any more, and the host is not in a broken state either.
  if (abandoned_->Done()) return {base::Fail(installError)};
  // No current script (the first install): nothing to go back to, and nothing lost either. One that exists
  // but cannot be read is a known good state lost, which retrying would not bring back.
  auto current = base::ReadFile(CurrentPath());
  if (!current) {
    if (current.error().Is(base::ErrNotExist)) return {base::Fail(installError)};
    return preparationFailed("read_error", current.error());
  }
  const std::string rollback = RollbackPath();
  if (auto st = base::WriteFileAtomic(rollback, *current); !st) return preparationFailed("write_error", st.error());
  // Applied without a test run, as a script reaches the current file only after passing both the
  // test and an apply.
  base::Status st = applyRuleset(rollback, *current);
  removeFile(rollback);
  if (st) return {base::Fail(installError)};
  if (logger_) {
    logger_->Error("firewall_rollback_error",
                   {{"apply_error", installError}, {"rollback_error", st.error()}, {"mode", mode_}, {"chain", chain_}});
    logger_->Error("firewall_safe_mode",
                   {{"message", "both apply and rollback failed; entering safe mode, manual intervention required"},
                    {"mode", mode_},
                    {"chain", chain_}});
  }
  return {base::Fail(installError), true};
}

// Both forms check the script without changing the host's rules: iptables-restore takes it on
// standard input, nft reads the file at path and gets no input.
base::Status FirewallManager::validateRuleset(const std::string& path, const std::string& script) const {
  if (mode_ == "iptables") return runTool("iptables-restore", {"--test"}, script);
  if (mode_ == "nftables") return runTool("nft", {"-c", "-f", path}, std::nullopt);
  return base::Fail(ErrFirewallModeInvalid);
}

base::Status FirewallManager::applyRuleset(const std::string& path, const std::string& script) const {
  // No --noflush: the tables the script names are replaced, not added to.
  if (mode_ == "iptables") return runTool("iptables-restore", {}, script);
  // The script declares the table and flushes the node's own chains itself (nftInstallScript).
  if (mode_ == "nftables") return runTool("nft", {"-f", path}, std::nullopt);
  return base::Fail(ErrFirewallModeInvalid);
}

base::Status FirewallManager::runTool(const std::string& name, const std::vector<std::string>& args,
                                      const std::optional<std::string>& input) const {
  // A fresh deadline, not the stop signal's context: an install under way is not cut short at shutdown
  // (only by Abandon).
  auto ctx = base::Context::WithTimeout(abandoned_, kFirewallCommandTimeout);
  // The time limit context is a child of abandoned_, so either the 30 s deadline or Abandon ends
  // the command. After Abandon each new context is already cancelled.
  firewall::CommandOutput out = runner_->Run(ctx, name, input, args);
  if (!out.err) return base::Ok();
  // A refusal reads like "iptables-restore --test: <stderr>: exit status 1"; the middle part is
  // left out when the tool printed nothing.
  std::string prefix = name + joinArgs(args) + ": ";
  std::string_view stderrText = base::TrimSpace(out.stderrText);
  if (!stderrText.empty()) prefix += std::string(stderrText.substr(0, kMaxToolErrorBytes)) + ": ";
  // The exit status check below looks at out.err, since this wrapped text begins with the tool's
  // name. WithMessage keeps the sentinel's identity under the full text, which installBlocking
  // tests with Is after the test step; the same mark on a failed apply is not consulted.
  base::Error err = out.err->Wrap(prefix);
  // Ran to its end and said no: the input is at fault, not the host (a deadline kills with a signal).
  if (out.err->Message().starts_with("exit status ")) err = errToolRefused.WithMessage(err.Message());
  return base::Fail(std::move(err));
}

asio::awaitable<void> FirewallManager::enterSafeMode() {
  // The flag is set before the notice goes out and no lock is held across the request: only the Run task
  // reads it, and the notice is sent once because safe mode is entered once.
  safeMode_.store(true);
  co_await notifyCoordinatorFirewallFailure();
}

asio::awaitable<void> FirewallManager::notifyCoordinatorFirewallFailure() {
  // Without a token no notice is sent, unlike the sync request, which then goes out without the
  // header.
  if (coordinatorURL_.empty() || apiToken_.empty() || !client_) co_return;
  agent::HTTPRequest req;
  req.Method = "POST";
  req.URL = client_->CoordinatorURL + kFirewallFailurePath;
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiToken_}};
  req.Body = std::string(kFirewallFailureBody);
  // Any answer will do: only a failure to deliver is reported.
  req.SuccessStatuses = {200, 201, 202, 204};
  req.DiscardSuccessBody = true;
  req.ErrorBodyLimit = kUnreadErrorBodyBytes;
  // Built on the background context, not on Run's, so a stop signal does not cancel the notice.
  // The 2 s limit bounds how long the sync task waits for it.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kFirewallNotifyTimeout);
  auto answer = co_await client_->HTTP().Do(ctx, std::move(req));
  // A failed delivery is logged and not retried, and the manager stays in safe mode either way.
  if (!answer && logger_) logger_->Error("firewall_coordinator_notification_error", {{"error", answer.error()}});
}

void FirewallManager::logError(std::string_view event, const base::Error& err) const {
  if (logger_) logger_->Error(event, {{"error", err}});
}

}  // namespace kavren::ingress
