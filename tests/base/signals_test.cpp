/*
 * Raises real signals in the test process and checks that SignalWatcher captures them, reports
 * each with a count, fires StopSignal only for the stop signals and gives the default actions back
 * when destroyed. In the callback tests a second thread runs the io_context while the test waits
 * on promises that the callback sets. That thread is stopped and joined before the watcher leaves
 * its scope. The last test covers SIGPIPE separately.
 */
#include "base/signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

// Takes a signal number and returns its current handler. With a null new action, sigaction only
// queries and changes nothing.
void (*Disposition(int signal))(int) {
  struct sigaction sa {};
  sigaction(signal, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalWatcherTest, FirstSignalStopsLaterOnesAreCaptured) {
  asio::io_context io;
  StopSignal stop;
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  std::promise<void> second;
  {
    SignalWatcher watcher(io, stop, [&](int signal, int count) {
      std::lock_guard lock(mu);
      seen.emplace_back(signal, count);
      // A promise can be set only once, so this fires at exactly the second report.
      if (count == 2) second.set_value();
    });
    // Keeps run() from returning whenever nothing else is pending.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);  // would end the process if no longer captured
    EXPECT_EQ(second.get_future().wait_for(kHangGuard), std::future_status::ready);
    guard.reset();
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(stop.Fired());
  std::lock_guard lock(mu);
  // Both stop signals share one count, so SIGINT is reported as 2 although it came once.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{SIGTERM, 1}, {SIGINT, 2}}));
  // Once the watcher is gone the default actions are back.
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
}

// A hang-up is captured and reported and ends nothing; the stop signals count on their own.
TEST(SignalWatcherTest, HangupIsCapturedAndFiresNothing) {
  asio::io_context io;
  StopSignal stop;
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  std::promise<void> first, second, stopped;
  {
    SignalWatcher watcher(io, stop, [&](int signal, int count) {
      std::lock_guard lock(mu);
      seen.emplace_back(signal, count);
      if (signal == SIGHUP) (count == 1 ? first : second).set_value();
      if (signal == SIGTERM) stopped.set_value();
    });
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    ASSERT_EQ(std::raise(SIGHUP), 0);  // would end the process if not captured
    EXPECT_EQ(first.get_future().wait_for(kHangGuard), std::future_status::ready);
    // Raised only after the first report arrived, so the two hang-ups are handled one by one.
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(second.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(stop.Fired());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(stopped.get_future().wait_for(kHangGuard), std::future_status::ready);
    guard.reset();
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(stop.Fired());
  std::lock_guard lock(mu);
  // SIGTERM starts at 1 after two hang-ups: their counts are separate.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{SIGHUP, 1}, {SIGHUP, 2}, {SIGTERM, 1}}));
  EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
}

TEST(SignalWatcherTest, WorksWithoutCallback) {
  asio::io_context io;
  StopSignal stop;
  SignalWatcher watcher(io, stop);
  ASSERT_EQ(std::raise(SIGINT), 0);
  // No other thread runs the context here, so the test drives it itself, for at most 2000 x 10 ms
  // = 20 s.
  for (int i = 0; i < 2000 && !stop.Fired(); ++i) io.run_one_for(10ms);
  EXPECT_TRUE(stop.Fired());
}

TEST(IgnoreSIGPIPETest, WriteToClosedPipeIsAnError) {
  IgnoreSIGPIPE();
  EXPECT_EQ(Disposition(SIGPIPE), SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that EPIPE below can only come from this write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);  // still alive to see the error
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kavren::base
