// Test doubles of the host firewall: a command runner that records every run and answers from a script, and
// a helper that moves the calling thread into a fresh network namespace for tests that run the real nft.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firewall/command_runner.h"

namespace kavren::firewall::testing {

struct RecordedRun {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> stdinText;
};

class recordingRunner final : public CommandRunner {
 public:
  CommandOutput Run(const base::ContextPtr&, const std::string& name, const std::optional<std::string>& stdinText,
                    const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    runs.push_back({name, args, stdinText});
    if (answer) return answer(runs.back());
    if (replies.empty()) return {};
    CommandOutput out = replies.front();
    replies.pop_front();
    return out;
  }
  // A failed run with nft-like standard error.
  static CommandOutput Failure(std::string stderrText, std::string err = "exit status 1") {
    CommandOutput o;
    o.stderrText = std::move(stderrText);
    o.err = base::Error(std::move(err));
    return o;
  }

  std::mutex mu;
  std::vector<RecordedRun> runs;
  std::deque<CommandOutput> replies;                       // answered in order; success once empty
  std::function<CommandOutput(const RecordedRun&)> answer;  // overrides replies when set
};

// The calling thread (and every child it starts) leaves for a new, empty network namespace, so nft never
// sees the host's tables. An empty text on success, else why it failed.
inline std::string EnterFreshNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  return {};
}

}  // namespace kavren::firewall::testing
