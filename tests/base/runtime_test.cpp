#include "base/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/error.h"

namespace kavren::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

// A result type with no default constructor, like many domain records.
struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
};

// Runs coro on a plain io_context with no work guard: RunBlocking itself must keep run() going. (co_spawn's
// own completion needs a default-constructible value, so the result is carried out in an optional.)
template <typename T>
T RunOnPlainContext(asio::awaitable<T> coro) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr ep;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
      [&](std::exception_ptr e) { ep = e; });
  io.run();
  if (ep) std::rethrow_exception(ep);
  EXPECT_TRUE(out.has_value()) << "io_context ran out of work before RunBlocking resumed";
  return std::move(*out);
}

TEST(RunBlockingTest, ReturnsValuesOfEveryKind) {
  BlockingPool pool(2);
  EXPECT_EQ(RunOnPlainContext(RunBlocking(pool, [] { return 42; })), 42);

  auto ok = RunOnPlainContext(RunBlocking(pool, []() -> Result<Named> { return Named("a"); }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "a");

  auto failed = RunOnPlainContext(RunBlocking(pool, []() -> Result<Named> { return Fail("disk full"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "disk full");

  auto status = RunOnPlainContext(RunBlocking(pool, []() -> Status { return Ok(); }));
  EXPECT_TRUE(status.has_value());

  auto ptr = RunOnPlainContext(RunBlocking(pool, [] { return std::make_unique<int>(7); }));
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(*ptr, 7);

  auto named = RunOnPlainContext(RunBlocking(pool, [] { return Named("b"); }));
  EXPECT_EQ(named.name, "b");
}

TEST(RunBlockingTest, VoidRunsOnPoolAndResumesOnCaller) {
  BlockingPool pool(2);
  auto ids = RunOnPlainContext([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    co_await RunBlocking(pool, [&] { worker = std::this_thread::get_id(); });
    co_return std::pair{worker != caller, std::this_thread::get_id() == caller};
  }());
  EXPECT_TRUE(ids.first) << "fn ran on the caller's thread";
  EXPECT_TRUE(ids.second) << "resumed on another thread";
}

TEST(RunBlockingTest, ExceptionsReachTheCoroutine) {
  BlockingPool pool(1);
  auto texts = RunOnPlainContext([&]() -> asio::awaitable<std::string> {
    std::string seen;
    try {
      co_await RunBlocking(pool, [] { throw std::runtime_error("void failed"); });
    } catch (const std::runtime_error& e) {
      seen += e.what();
    }
    try {
      (void)co_await RunBlocking(pool, []() -> Result<Named> { throw std::runtime_error("|value failed"); });
    } catch (const std::runtime_error& e) {
      seen += e.what();
    }
    co_return seen;
  }());
  EXPECT_EQ(texts, "void failed|value failed");
}

TEST(RunBlockingTest, DefaultPoolWorksFromWorkers) {
  WorkerPool workers(2);
  workers.Start();
  std::vector<std::future<int>> futs;
  for (int i = 0; i < 8; ++i) {
    futs.push_back(asio::co_spawn(
        workers.Next(), [i]() -> asio::awaitable<int> { co_return co_await RunBlocking(DefaultBlockingPool(), [i] { return i * i; }); },
        asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(futs[i].wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(futs[i].get(), i * i);
  }
  workers.Stop();
}

// The pool's threads start at its first Post, here from a worker pinned to one CPU: they keep the CPUs of the
// thread that made the pool, not the worker's single one.
TEST(BlockingPoolTest, ThreadsKeepTheCPUsOfTheThreadThatMadeThePool) {
  auto cpuCount = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  };
  const int mine = cpuCount();
  BlockingPool pool(2);
  WorkerPool workers;  // sized by default: each worker pinned to one CPU
  workers.Start();
  auto seen = asio::co_spawn(
      workers.At(0), [&]() -> asio::awaitable<int> { co_return co_await RunBlocking(pool, cpuCount); },
      asio::use_future);
  ASSERT_EQ(seen.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(seen.get(), mine);
  workers.Stop();
  pool.Stop();
}

// A caller's context destroyed as soon as its result has run, while the pool lives on: the pool's thread must
// not touch that context after handing the result over (ASan: use after free in the post back).
TEST(BlockingPoolTest, CallerContextMayGoAsSoonAsTheResultHasRun) {
  BlockingPool pool(1);
  for (int i = 0; i < 3000; ++i) {
    WorkerPool workers(1);
    workers.Start();
    auto done = asio::co_spawn(
        workers.At(0), [&]() -> asio::awaitable<int> { co_return co_await RunBlocking(pool, [i] { return i; }); },
        asio::use_future);
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(done.get(), i);
    workers.Stop();
  }
}

// Counts the coroutine frames destroyed: a local of the frame that goes with it.
struct Unwound {
  std::atomic<int>* n;
  ~Unwound() { ++*n; }
};

// Shutdown's order: the context stops, then the pool. The work running then ends and its completion stays
// with the stopped context; the work queued behind it is dropped by Stop, not later. Both coroutines are
// destroyed with the context, unresumed, and nothing of the pool touches the context afterwards.
TEST(BlockingPoolTest, StopEndsRunningWorkAndDropsQueuedWhileTheContextExists) {
  BlockingPool pool(1);
  std::atomic<int> ran{0}, resumed{0}, unwound{0};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  {
    ControlContext control;
    control.Start();
    asio::co_spawn(
        control.Context(),
        [&]() -> asio::awaitable<void> {
          Unwound u{&unwound};
          co_await RunBlocking(pool, [&] {
            entered.set_value();
            released.wait();
            ++ran;
          });
          ++resumed;
        },
        asio::detached);
    ASSERT_EQ(entered.get_future().wait_for(kHangGuard), std::future_status::ready);
    asio::co_spawn(
        control.Context(),
        [&]() -> asio::awaitable<void> {
          Unwound u{&unwound};
          co_await RunBlocking(pool, [&] { ++ran; });
          ++resumed;
        },
        asio::detached);
    // Posted after the second coroutine's start: once it runs, that coroutine has queued its work.
    std::promise<void> queued;
    asio::post(control.Context(), [&] { queued.set_value(); });
    ASSERT_EQ(queued.get_future().wait_for(kHangGuard), std::future_status::ready);

    control.Stop();
    // The running work is let go only once Stop has begun (the pool refuses work from then on): the queued
    // work must not start in between.
    auto stopping = std::async(std::launch::async, [&] { pool.Stop(); });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (pool.Post([] {}) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    release.set_value();
    ASSERT_EQ(stopping.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ran.load(), 1) << "queued work ran after Stop";
    // Nothing runs on the stopped context, not even the unwinding of its coroutines.
    EXPECT_EQ(unwound.load(), 0);
  }
  EXPECT_EQ(unwound.load(), 2) << "a coroutine outlived its context";
  EXPECT_EQ(resumed.load(), 0);
}

// Work handed to a stopped pool never runs: the coroutine awaiting it is destroyed unresumed, and the caller's
// context runs out of work rather than waiting for it.
TEST(BlockingPoolTest, WorkAfterStopIsRefused) {
  BlockingPool pool(2);
  pool.Stop();
  pool.Stop();
  std::atomic<int> ran{0}, resumed{0}, unwound{0};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Unwound u{&unwound};
        co_await RunBlocking(pool, [&] { ++ran; });
        ++resumed;
      },
      asio::detached);
  io.run_for(kHangGuard);
  EXPECT_TRUE(io.stopped()) << "the context still counts the refused work";
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_EQ(unwound.load(), 1);
}

TEST(WorkerPoolTest, RoundRobinOverDistinctThreads) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.Size(), 3u);
  std::vector<asio::io_context*> order;
  for (int i = 0; i < 6; ++i) order.push_back(&pool.Next());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i], order[i + 3]);
  EXPECT_EQ(std::set<asio::io_context*>(order.begin(), order.end()).size(), 3u);

  pool.Start();
  pool.Start();
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < pool.Size(); ++i) {
    std::promise<std::thread::id> p;
    asio::post(pool.At(i), [&] { p.set_value(std::this_thread::get_id()); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    threads.insert(f.get());
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  pool.Stop();
  pool.Stop();
}

// A pool sized by default has one worker per CPU of the affinity mask and pins each to its own; a pool of a
// given size stays unpinned.
TEST(WorkerPoolTest, DefaultPoolPinsOneWorkerPerAllowedCPU) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::set<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mask)) allowed.insert(c);
  }
  auto affinityOn = [](asio::io_context& io) {
    std::promise<std::set<int>> p;
    asio::post(io, [&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      std::set<int> cpus;
      if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
          if (CPU_ISSET(c, &set)) cpus.insert(c);
        }
      }
      p.set_value(cpus);
    });
    auto f = p.get_future();
    return f.wait_for(kHangGuard) == std::future_status::ready ? f.get() : std::set<int>{};
  };

  WorkerPool pool;
  ASSERT_EQ(pool.Size(), std::max<std::size_t>(2, allowed.size()));
  pool.Start();
  std::set<int> used;
  for (std::size_t i = 0; i < pool.Size(); ++i) {
    const int cpu = pool.CPUOf(i);
    EXPECT_EQ(affinityOn(pool.At(i)), std::set<int>{cpu}) << "worker " << i;
    used.insert(cpu);
  }
  EXPECT_EQ(used, allowed);
  pool.Stop();

  WorkerPool sized(2);
  sized.Start();
  EXPECT_EQ(sized.CPUOf(0), -1);
  EXPECT_EQ(affinityOn(sized.At(0)), allowed);
  sized.Stop();
}

TEST(WorkerPoolTest, DefaultSizeAndStopWithoutStart) {
  WorkerPool pool;
  EXPECT_GE(pool.Size(), 2u);
  pool.Stop();
  pool.Start();  // after Stop: stays stopped, starts no threads
}

TEST(WorkerPoolTest, ThrowingHandlerDoesNotStopTheWorker) {
  WorkerPool pool(1);
  pool.Start();
  asio::post(pool.At(0), [] { throw std::runtime_error("handler bug (expected in this test)"); });
  std::promise<void> p;
  asio::post(pool.At(0), [&] { p.set_value(); });
  EXPECT_EQ(p.get_future().wait_for(kHangGuard), std::future_status::ready);
}

TEST(ControlContextTest, RunsOnItsOwnThreadAndStopsTwice) {
  ControlContext control;
  control.Start();
  std::promise<std::thread::id> p;
  asio::post(control.Executor(), [&] { p.set_value(std::this_thread::get_id()); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  control.Stop();
  control.Stop();
}

}  // namespace
}  // namespace kavren::base
