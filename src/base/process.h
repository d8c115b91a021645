// Child processes: run a command with stdin text, collect stdout and stderr, kill it at a deadline.
//
// RunCommand blocks the calling thread: call it through RunBlocking on the blocking pool. It is thread-safe.
// The child runs in a process group of its own, with default signal dispositions and an empty signal mask; at
// the deadline the whole group gets SIGKILL, so helpers the command started die with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kavren::base
