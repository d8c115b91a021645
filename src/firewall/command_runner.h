// Child processes of the host firewall: one interface so that the nftables executor and the fail2ban
// generator can be driven by a recording fake in tests.
//
// Run blocks the calling thread until the child has exited: call it on the blocking pool (base::RunBlocking),
// never on a worker or the control context. Implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavren::firewall {

struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;
  // A start failure, a non-zero exit ("exit status 1"), a signal, or ctx's end; none on success.
  std::optional<base::Error> err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `name` with exactly `args` (no shell) under ctx (deadline and/or stop signal; null: no bound). The
  // child reads stdinText when one is given and an empty input otherwise.
  virtual CommandOutput Run(const base::ContextPtr& ctx, const std::string& name,
                            const std::optional<std::string>& stdinText, const std::vector<std::string>& args) = 0;
};

using CommandRunnerPtr = std::shared_ptr<CommandRunner>;

// The runner that starts real processes (base::RunCommand): `name` is looked up on PATH, a missing program
// gives "exec: \"<name>\": executable file not found in $PATH", and when ctx ends the child's process group is
// killed and reaped.
CommandRunnerPtr NewRealCommandRunner();

// The full path of an executable named `name` on PATH (or `name` itself when it holds a "/" and is
// executable); none when there is none.
std::optional<std::string> LookPath(const std::string& name);

}  // namespace kavren::firewall
