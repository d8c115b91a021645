// Child processes: run a command with stdin text, collect stdout and stderr, kill it at a deadline.
//
// RunCommand blocks the calling thread: call it through RunBlocking on the blocking pool. It is thread-safe.
// The child runs in a process group of its own, with default signal dispositions and an empty signal mask; at
// the deadline the whole group gets SIGKILL, so helpers the command started die with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kavren::base {

struct CommandResult {
  int exitCode = 0;  // -1 when the child was ended by a signal
  std::string stdoutText;
  std::string stderrText;
};

// Wrapped by RunCommand's error when the deadline passed: "<argv[0]>: command timed out".
extern const Error ErrCommandTimeout;

// Runs argv (argv[0] is looked up in PATH when it has no "/") with stdinText on its standard input, and waits
// until it exits and has closed its output, or until timeout passes (timeout <= 0: no limit). A non-zero exit
// is not an error: see exitCode. Errors: the command could not be started, or it timed out.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::string_view stdinText,
                                 Duration timeout);

// The same run bounded by ctx instead: when ctx is cancelled or its deadline passes while the command runs,
// the process group is killed and reaped and the error wraps ctx's error ("nft: context deadline exceeded").
// A null ctx means no bound.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::string_view stdinText,
                                 const ContextPtr& ctx);

// A child started by StartCommand that the caller talks to while it runs (an interactive peer in a test, a
// helper speaking a line protocol): its standard input and output are pipes the caller takes, its standard
// error is inherited. Destroying it closes what was not taken and kills and reaps the whole process group.
// Not thread-safe; Wait blocks the calling thread.
class RunningCommand {
 public:
  RunningCommand(RunningCommand&& o) noexcept;
  RunningCommand& operator=(RunningCommand&&) = delete;
  ~RunningCommand();
  // The write end of the child's stdin and the read end of its stdout (close-on-exec), each once; -1 after.
  int TakeStdin();
  int TakeStdout();
  // Closes stdin if still held and waits for the exit code (-1 for a signal); at the deadline the group is
  // killed and ErrCommandTimeout returned.
  Result<int> Wait(Duration timeout);

 private:
  RunningCommand() = default;
  friend Result<RunningCommand> StartCommand(const std::vector<std::string>& argv);
  std::string name_;
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Starts argv (looked up in PATH like RunCommand) with piped stdin and stdout. Errors: no program, the pipes
// or the start failed.
Result<RunningCommand> StartCommand(const std::vector<std::string>& argv);

}  // namespace kavren::base
