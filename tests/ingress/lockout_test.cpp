#include "ingress/lockout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "ingress/gate_test_util.h"
#include "support/deadlines.h"

namespace kavren::ingress {
namespace {




using gatetest::FakeClock;

TEST(BasicAuthKey, JoinsAddressAndRouteWithUnknownForNoRoute) {
  EXPECT_EQ(basicAuthKey("192.0.2.1", "svc"), "192.0.2.1|svc");
  EXPECT_EQ(basicAuthKey("192.0.2.1", ""), "192.0.2.1|unknown");
}

// One scripted sequence of attempts: at each offset from the start, either a counted failure (Reserve) or a
// bare check (Blocked), with the status and failure count expected after it.
struct Step {
  base::Duration at;
  bool reserve;
  int status;
  int64_t failures;  // -1: the entry is gone
};
struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

class LockoutWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(LockoutWindow, FollowsTheScript) {
  FakeClock clock;
  base::Time start = *clock.now;
  BasicAuthLockout lockout(clock.Func());
  const std::string key = basicAuthKey("192.0.2.1", "svc");
  int i = 0;
  for (const Step& s : GetParam().steps) {
    *clock.now = start.Add(s.at);
    int status = s.reserve ? lockout.Reserve(key).status : lockout.Blocked(key).status;
    EXPECT_EQ(status, s.status) << "step " << i;
    auto entry = lockout.Get(key);
    if (s.failures < 0) {
      EXPECT_FALSE(entry) << "step " << i;
    } else {
      ASSERT_TRUE(entry) << "step " << i;
      EXPECT_EQ(entry->Failures, s.failures) << "step " << i;
    }
    ++i;
  }
}

constexpr base::Duration S = base::kSecond;

INSTANTIATE_TEST_SUITE_P(
    Edges, LockoutWindow,
    ::testing::ValuesIn(std::vector<WindowCase>{
        {"FifthFailureBlocksAndSixthIsRefusedUncounted",
         {{0 * S, true, 0, 1}, {1 * S, true, 0, 2}, {2 * S, true, 0, 3}, {3 * S, true, 0, 4},
          {4 * S, true, 429, 5}, {5 * S, true, 429, 5}, {5 * S, false, 429, 5}}},
        {"ExactlySixtySecondsIsStillTheSameWindow", {{0 * S, true, 0, 1}, {60 * S, true, 0, 2}}},
        {"SixtyOneSecondsStartsANewWindowAtOne",
         {{0 * S, true, 0, 1}, {10 * S, true, 0, 2}, {20 * S, true, 0, 3}, {30 * S, true, 0, 4},
          {61 * S, true, 0, 1}}},
        {"BlockHoldsUntilItsLastInstantAndLapsesAtIt",
         {{0 * S, true, 0, 1}, {0 * S, true, 0, 2}, {0 * S, true, 0, 3}, {0 * S, true, 0, 4},
          {0 * S, true, 429, 5}, {300 * S - base::Duration(1), false, 429, 5}, {300 * S, false, 0, -1}}},
        {"AfterTheBlockCountingStartsAgain",
         {{0 * S, true, 0, 1}, {0 * S, true, 0, 2}, {0 * S, true, 0, 3}, {0 * S, true, 0, 4},
          {0 * S, true, 429, 5}, {301 * S, true, 0, 1}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lockout, RetryAfterIsRoundedToWholeSeconds) {
  FakeClock clock;
  BasicAuthLockout lockout(clock.Func());
  for (int i = 0; i < 5; ++i) (void)lockout.Reserve("k");
  clock.Advance(400 * base::kMillisecond);  // 299.6 s left
  EXPECT_EQ(lockout.Blocked("k").retryAfter, 300 * base::kSecond);
  clock.Advance(200 * base::kMillisecond);  // 299.4 s left
  EXPECT_EQ(lockout.Blocked("k").retryAfter, 299 * base::kSecond);
}

TEST(Lockout, ClearForgetsTheClient) {
  FakeClock clock;
  BasicAuthLockout lockout(clock.Func());
  for (int i = 0; i < 5; ++i) (void)lockout.Reserve("k");
  lockout.Clear("k");
  EXPECT_EQ(lockout.Blocked("k").status, 0);
  EXPECT_EQ(lockout.Reserve("k").entry.Failures, 1);
}

// Regression: entries that never reach a block used to stay until their client gave the right secret, so a
// stream of single wrong guesses from many addresses grew the table without bound.
TEST(Lockout, SweepRemovesEntriesWhoseWindowAndBlockHavePassed) {
  FakeClock clock;
  BasicAuthLockout lockout(clock.Func());
  for (int i = 0; i < 1000; ++i) (void)lockout.Reserve("client-" + std::to_string(i));
  for (int i = 0; i < 5; ++i) (void)lockout.Reserve("blocked");
  clock.Advance(30 * base::kSecond);
  (void)lockout.Reserve("recent");
  EXPECT_EQ(lockout.Sweep(), 0u);  // every window still open
  clock.Advance(31 * base::kSecond);
  EXPECT_EQ(lockout.Sweep(), 1000u);
  EXPECT_EQ(lockout.Size(), 2u);  // "blocked" (block active) and "recent" (window open)
  EXPECT_EQ(lockout.Blocked("blocked").status, 429);
  clock.Advance(300 * base::kSecond);
  EXPECT_EQ(lockout.Sweep(), 2u);
  EXPECT_EQ(lockout.Size(), 0u);
}

// ---- Turns ----

namespace asio = boost::asio;
using Turn = SecretTurns::Turn;

// Polls cond for up to 10 s (scaled).
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kavren::testing::Scaled(std::chrono::seconds(10));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Acquires key on io; the turn (empty when ctx ended first) arrives through the future.
std::future<Turn> acquireOn(asio::io_context& io, SecretTurns& turns, base::ContextPtr ctx, std::string key) {
  auto p = std::make_shared<std::promise<Turn>>();
  auto f = p->get_future();
  asio::co_spawn(
      io, [&turns, ctx, key, p]() -> asio::awaitable<void> { p->set_value(co_await turns.Acquire(ctx, key)); },
      asio::detached);
  return f;
}

bool ready(std::future<Turn>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

// Two worker threads, and the turn of "k" already held by the test.
class SecretTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.Start();
    std::future<Turn> first = acquireOn(pool_.At(0), turns_, base::Context::Background(), "k");
    ASSERT_TRUE(ready(first));
    holder_ = first.get();
    ASSERT_TRUE(holder_);
  }
  void TearDown() override { pool_.Stop(); }
  std::future<Turn> waitFor(asio::io_context& io, base::ContextPtr ctx = base::Context::Background()) {
    return acquireOn(io, turns_, std::move(ctx), "k");
  }

  SecretTurns turns_;  // outlives the pool and the held turn
  base::WorkerPool pool_{2};
  Turn holder_;
};

// Waiters on two worker threads get the turn one at a time, in the order they arrived, each only after the
// previous one gave it back; another key is never held up; the table is empty once everyone is done.
TEST_F(SecretTurnsTest, HandsTheTurnOutInArrivalOrderOneAtATimeAcrossThreads) {
  constexpr int kWaiters = 6;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  std::promise<void> allDone;
  std::atomic<int> done{0};
  for (int i = 0; i < kWaiters; ++i) {
    asio::io_context& io = pool_.At(i % 2);
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          Turn t = co_await turns_.Acquire(base::Context::Background(), "k");
          int now = ++inside;
          most = std::max(most.load(), now);
          {
            std::lock_guard lock(mu);
            order.push_back(t ? i : -1);
          }
          // Hold the turn across a suspension, so that an early hand-off would overlap.
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
          --inside;
          t.Release();
          if (++done == kWaiters) allDone.set_value();
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return turns_.Waiting("k") == std::size_t(i + 1); })) << i;
  }
  std::future<Turn> other = acquireOn(pool_.At(1), turns_, base::Context::Background(), "other");
  ASSERT_TRUE(ready(other));
  EXPECT_TRUE(other.get());  // taken and given back at once
  EXPECT_EQ(turns_.Size(), 1u);

  holder_.Release();
  ASSERT_EQ(allDone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(eventually([&] { return turns_.Size() == 0; }));
}

// A waiter whose request ends leaves the queue at once, without the turn; the ones behind it keep their place.
TEST_F(SecretTurnsTest, AWaiterWhoseContextEndsLeavesTheQueue) {
  base::ContextPtr gone = base::Context::WithCancel(base::Context::Background());
  std::future<Turn> leaving = waitFor(pool_.At(1), gone);
  ASSERT_TRUE(eventually([&] { return turns_.Waiting("k") == 1; }));
  std::future<Turn> staying = waitFor(pool_.At(0));
  ASSERT_TRUE(eventually([&] { return turns_.Waiting("k") == 2; }));

  gone->Cancel();
  ASSERT_TRUE(ready(leaving));
  EXPECT_FALSE(leaving.get());
  EXPECT_EQ(turns_.Waiting("k"), 1u);
  // A request that has already ended does not queue at all.
  std::future<Turn> late = waitFor(pool_.At(1), gone);
  ASSERT_TRUE(ready(late));
  EXPECT_FALSE(late.get());

  holder_.Release();
  ASSERT_TRUE(ready(staying));
  Turn t = staying.get();
  EXPECT_TRUE(t);
  t.Release();
  EXPECT_EQ(turns_.Size(), 0u);
}

// A waiter's io_context shut down under it: a queued waiter leaves, and a turn handed to one that never ran
// again passes on, so the key is never stuck.
TEST_F(SecretTurnsTest, WaitersDestroyedWithTheirContextNeverKeepTheTurn) {
  auto granted = std::make_unique<asio::io_context>();  // run by hand, never after the hand-off
  auto queued = std::make_unique<asio::io_context>();
  std::future<Turn> x = waitFor(*granted);
  granted->poll();
  std::future<Turn> z = waitFor(*queued);
  queued->poll();
  std::future<Turn> y = waitFor(pool_.At(0));
  ASSERT_TRUE(eventually([&] { return turns_.Waiting("k") == 3; }));

  queued.reset();
  EXPECT_EQ(turns_.Waiting("k"), 2u);
  holder_.Release();  // to x, whose context never runs again
  EXPECT_EQ(turns_.Waiting("k"), 1u);
  EXPECT_NE(y.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  granted.reset();
  ASSERT_TRUE(ready(y));
  EXPECT_TRUE(y.get());
  EXPECT_EQ(turns_.Size(), 0u);
}

}  // namespace
}  // namespace kavren::ingress
