/*
 * Runs real shell children through RunCommand and StartCommand and checks what comes back: the
 * exit code, both output streams, or the error when a child cannot start, passes its deadline or
 * has its context ended. Most cases build their argv with Sh. The children meant to hang sleep 30
 * s while the elapsed-time checks allow 15 s, so waiting for a child instead of killing it shows
 * as a failure. The checks on a process's end and on its signal mask read Linux's /proc.
 */
#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"

namespace kavren::base {
namespace {

using namespace std::chrono_literals;

// The script travels as one argv element, so only the child shell splits and expands it.
std::vector<std::string> Sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

TEST(RunCommandTest, ExitCodesAndOutputs) {
  // Writing all of stdin before reading stdout would deadlock with cat: it blocks on its full
  // output pipe while the caller blocks on the full input pipe.
  const std::string big(1 << 20, 'x');  // more than a pipe holds, both ways
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"outputs and exit code", Sh("printf out; printf err >&2; exit 3"), "", 3, "out", "err"},
      {"stdin reaches the child", Sh("cat"), "hello\nworld", 0, "hello\nworld", ""},
      {"large stdin and stdout at once", Sh("cat"), big, 0, big, ""},
      {"child ignoring its stdin", Sh("exec 0<&-; echo done"), big, 0, "done\n", ""},
      {"killed by a signal", Sh("kill -9 $$"), "", -1, "", ""},
      {"program found in PATH", {"sh", "-c", "echo $0", "named"}, "", 0, "named\n", ""},
      {"arguments are not re-split", {"/bin/echo", "a b", "$HOME;id"}, "", 0, "a b $HOME;id\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RunCommand(tc.argv, tc.input, 20s);
    // A child that ran and died by a signal is still a result, with exit code -1; only a failure
    // to run it to its end is an error.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->exitCode, tc.exitCode);
    EXPECT_EQ(r->stdoutText.size(), tc.out.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of text.
    EXPECT_TRUE(r->stdoutText == tc.out);
    EXPECT_EQ(r->stderrText, tc.err);
  }
}

TEST(RunCommandTest, StartFailures) {
  auto missing = RunCommand({"/nonexistent/kavren-test-prog"}, "", 5s);
  ASSERT_FALSE(missing.has_value());
  // The failed exec surfaces as a start error carrying the system's text, not as a shell-style
  // exit code.
  EXPECT_EQ(missing.error().Message(), "run /nonexistent/kavren-test-prog: No such file or directory");
  EXPECT_FALSE(RunCommand({}, "", 5s).has_value());
  EXPECT_FALSE(RunCommand({""}, "", 5s).has_value());
}

// Field two of the stat line is the program name in parentheses and may itself hold spaces or ')',
// so the last ')' is the anchor. In "41 (sh) Z 1" it is at index 6 and the state at 8. A zombie
// counts as gone: it is dead and merely not yet reaped.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST(RunCommandTest, TimeoutKillsTheWholeGroupQuickly) {
  // The pid in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("kavren-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidFile = (dir / "helper.pid").string();
  auto start = std::chrono::steady_clock::now();
  // The shell waits on a background helper; both must die at the deadline.
  auto r = RunCommand(Sh("sleep 30 & echo $! > '" + pidFile + "'; wait"), "", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCommandTimeout));
  EXPECT_EQ(r.error().Message(), "/bin/sh: command timed out");
  EXPECT_LT(took, 15s) << "waited for the child instead of killing it";

  std::ifstream in(pidFile);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  bool gone = false;
  // The helper is the shell's child, not ours, so its end can only be polled for: at most 2000
  // steps of 5 ms, about 10 s.
  for (int i = 0; i < 2000 && !(gone = ProcessGone(helper)); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone) << "background helper " << helper << " survived";
  std::filesystem::remove_all(dir);
}

TEST(RunCommandTest, ChildClosingOutputButLingeringStillTimesOut) {
  // Both output pipes reach end of file at once while the process lives on, so the deadline must
  // also cover the wait for its exit.
  auto r = RunCommand(Sh("exec >&- 2>&-; sleep 30"), "", 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCommandTimeout));
}

// Bounded by a context: its cancellation (another thread, as the stop signal fires) and its deadline both kill
// the group, also when the child has closed its output and lingers; a live context changes nothing.
TEST(RunCommandTest, ContextCancellationAndDeadline) {
  auto ok = RunCommand(Sh("cat"), "in", Context::Background());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->stdoutText, "in");

  auto stop = Context::WithCancel(Context::Background());
  std::thread canceller([stop] {
    std::this_thread::sleep_for(200ms);
    stop->Cancel();
  });
  auto cancelled = RunCommand(Sh("sleep 30"), "", stop);
  // Joined before the first ASSERT: returning from the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
  EXPECT_EQ(cancelled.error().Message(), "/bin/sh: context canceled");

  auto lingering = RunCommand(Sh("exec >&- 2>&-; sleep 30"), "", Context::WithTimeout(Context::Background(), 200ms));
  ASSERT_FALSE(lingering.has_value());
  // The context form reports the context's own error, not ErrCommandTimeout as the duration form
  // does.
  EXPECT_TRUE(lingering.error().Is(ErrDeadlineExceeded));

  auto already = RunCommand(Sh("true"), "", stop);
  ASSERT_FALSE(already.has_value()) << "an ended context starts nothing";
  EXPECT_TRUE(already.error().Is(ErrCanceled));
}

TEST(RunCommandTest, ChildGetsDefaultSignalsEvenWhenTheNodeIgnoresSIGPIPE) {
  // An ignored signal stays ignored across exec, unlike a handler, so the child inherits this
  // unless RunCommand resets it.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto r = RunCommand(Sh("grep SigIgn /proc/self/status"), "", 20s);
  // Restored before any assertion can return, so later tests do not run with SIGPIPE ignored.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  unsigned long long mask = 0;
  ASSERT_EQ(std::sscanf(r->stdoutText.c_str(), "SigIgn: %llx", &mask), 1) << r->stdoutText;
  // Signal n is bit n-1 of the mask: SIGPIPE is 13 on Linux, so bit 12, 0x1000.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunCommandTest, ThroughTheBlockingPool) {
  BlockingPool pool(2);
  asio::io_context io;
  // Starts as a failure because the completion handler drops exceptions; if the coroutine throws,
  // this text is what the assertion shows.
  Result<CommandResult> got = Fail("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await RunBlocking(pool, [] { return RunCommand(Sh("echo pooled"), "", 20s); });
      },
      [](std::exception_ptr) {});
  io.run();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->stdoutText, "pooled\n");
}

// A child spoken to while it runs: a reply arrives before stdin is closed, Wait reports the exit code, and a
// child that never exits is killed at Wait's deadline (or when the handle goes).
TEST(StartCommandTest, TalksToARunningChildAndEndsIt) {
  auto child = StartCommand(Sh("read line; echo \"got $line\"; read rest; exit 3"));
  ASSERT_TRUE(child) << child.error().What();
  // Taking a descriptor passes its ownership to the caller: a second take yields -1, and the test
  // closes both ends itself.
  int in = child->TakeStdin(), out = child->TakeStdout();
  EXPECT_EQ(child->TakeStdin(), -1);
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  std::string reply;
  char c;
  while (reply.find('\n') == std::string::npos && ::read(out, &c, 1) == 1) reply.push_back(c);
  EXPECT_EQ(reply, "got hello\n");
  ::close(in);
  // Stdin had to be closed first: the script's second read ends only at end of file, and otherwise
  // Wait would run into its deadline.
  auto code = child->Wait(10s);
  ASSERT_TRUE(code) << code.error().What();
  EXPECT_EQ(*code, 3);
  ::close(out);

  auto stuck = StartCommand(Sh("sleep 30"));
  ASSERT_TRUE(stuck);
  auto start = std::chrono::steady_clock::now();
  auto r = stuck->Wait(200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCommandTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  EXPECT_FALSE(StartCommand({"/nonexistent/program"}));
}

}  // namespace
}  // namespace kavren::base
