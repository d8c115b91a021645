/*
 * Tests a coroutine ticker and a cancellable sleep on the steady clock. The phase arithmetic is
 * checked with plain time points; the other tests run coroutines on an io_context owned by a
 * helper thread and hand results back to the test thread through futures. Each future is waited on
 * with a time limit before get(), so a coroutine that never ends fails the test instead of
 * blocking it. Timing checks are lower bounds, since a busy machine makes things late, not early.
 */
#include "base/ticker.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kavren::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far shorter than the one-hour periods used below, so a Next() or SleepFor() that misses its
// wake-up trips it.
constexpr auto kHangGuard = 20s;

// StepTicker moves next to the first phase point strictly after now. With a 10 ms period and now
// 35 ms past the tick, next moves on by 40 ms and the points at 10, 20 and 30 ms are dropped; at
// exactly 10 ms late it moves by 20 ms.
TEST(StepTickerTest, FixedPhaseAndDroppedTicks) {
  const Clock::time_point t0{};
  const Duration p = 10 * kMillisecond;
  struct Case {
    const char* name;
    Duration nowAfterNext;  // now - next
    bool due;
    Duration nextAfterNext;  // resulting next - old next
  } cases[] = {
      {"before the tick", -kMillisecond, false, Duration::zero()},
      {"exactly on the tick", Duration::zero(), true, p},
      {"a little late keeps the phase", 3 * kMillisecond, true, p},
      {"one period late drops one", p, true, 2 * p},
      {"three and a half periods late: one tick, phase kept", 35 * kMillisecond, true, 4 * p},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto step = detail::StepTicker(t0 + p, t0 + p + tc.nowAfterNext, p);
    EXPECT_EQ(step.due, tc.due);
    EXPECT_EQ(step.next - (t0 + p), tc.nextAfterNext);
  }
  EXPECT_FALSE(detail::StepTicker(t0, t0 + kHour, Duration::zero()).due);
}

// A single-threaded io_context on its own thread.
class IoThread {
 public:
  // The work guard keeps run() from returning before a coroutine is queued. thread_ is declared
  // last so that io_ and guard_ exist when run() starts.
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    // stop() makes run() return even while a coroutine still waits, as after a failed assertion.
    // The join must come before the members go, because run() still uses io_.
    io_.stop();
    thread_.join();
  }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(TickerTest, BlockedConsumerSeesOneTickNotThree) {
  IoThread io;
  const auto period = 40ms;
  auto ctx = Context::Background();
  // With a 40 ms period the first Next() returns at about 40 ms and the 140 ms block ends at about
  // 180 ms. The second call takes the tick pending since 80 ms, and the third has to wait for 200
  // ms, which is 5 * period.
  auto fut = asio::co_spawn(
      io.Io(),
      [&]() -> asio::awaitable<std::vector<Clock::time_point>> {
        auto start = Clock::now();  // no later than the ticker's own start
        Ticker ticker(co_await asio::this_coro::executor, period);
        std::vector<Clock::time_point> seen{start};
        co_await ticker.Next(ctx);
        seen.push_back(Clock::now());
        // Block the context for three and a half periods: ticks at 2, 3 and 4 periods come and go.
        std::this_thread::sleep_for(period * 7 / 2);
        co_await ticker.Next(ctx);  // the one pending tick
        seen.push_back(Clock::now());
        co_await ticker.Next(ctx);  // waits for the phase point at 5 periods
        seen.push_back(Clock::now());
        co_return seen;
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  auto seen = fut.get();
  auto start = seen[0];
  EXPECT_GE(seen[1], start + period);
  // A queue of missed ticks would hand out the next one at once, before the 5-period phase point.
  EXPECT_GE(seen[3], start + 5 * period);
  EXPECT_GT(seen[3], seen[2]);
}

TEST(TickerTest, NextEndsOnCancelStopAndReset) {
  IoThread io;
  auto exec = io.Io().get_executor();

  // Cancellation from another thread ends a long wait.
  {
    auto ctx = Context::WithCancel(Context::Background());
    Ticker ticker(exec, kHour);
    auto fut = asio::co_spawn(io.Io(), ticker.Next(ctx), asio::use_future);
    std::this_thread::sleep_for(10ms);  // usually lets Next() suspend first; either order must work
    std::thread([&] { ctx->Cancel(); }).join();
    ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(fut.get());
  }
  // A cancelled context ends Next() at once, even with a tick due.
  {
    auto ctx = Context::WithCancel(Context::Background());
    ctx->Cancel();
    // A one-nanosecond period makes a tick due almost at once, so false shows that cancellation
    // goes ahead of a due tick.
    Ticker ticker(exec, kNanosecond);
    auto fut = asio::co_spawn(io.Io(), ticker.Next(ctx), asio::use_future);
    ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(fut.get());
  }
  // Stop from another coroutine on the same executor; later calls stay false.
  {
    auto ctx = Context::Background();
    Ticker ticker(exec, kHour);
    auto fut = asio::co_spawn(io.Io(), ticker.Next(ctx), asio::use_future);
    // post() runs Stop() on the io thread, where Next() runs too, so they do not touch the ticker
    // at the same time.
    asio::post(io.Io(), [&] { ticker.Stop(); });
    ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(fut.get());
    auto again = asio::co_spawn(io.Io(), ticker.Next(ctx), asio::use_future);
    ASSERT_EQ(again.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(again.get());
  }
  // Reset to a short period moves a waiting Next() to the new phase; a non-positive period never ticks.
  for (Duration initial : {kHour, Duration::zero(), -kSecond}) {
    auto ctx = Context::Background();
    // None of these starting periods can tick within the hang guard, so a true result has to come
    // from Reset().
    Ticker ticker(exec, initial);
    auto fut = asio::co_spawn(io.Io(), ticker.Next(ctx), asio::use_future);
    asio::post(io.Io(), [&] { ticker.Reset(5 * kMillisecond); });
    ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(fut.get());
  }
}

TEST(TickerTest, LosingSideOfARaceEnds) {
  using namespace asio::experimental::awaitable_operators;
  IoThread io;
  auto ctx = Context::Background();
  auto fut = asio::co_spawn(
      io.Io(),
      [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto ex = co_await asio::this_coro::executor;
        Ticker ticker(ex, kHour);
        asio::steady_timer timer(ex, 1ms);
        // The || operator cancels the loser and waits for it to end before returning, so a Next()
        // that ignored cancellation would hold this line up for an hour. Index 1 is the right-hand
        // operand, the timer.
        auto first = co_await (ticker.Next(ctx) || timer.async_wait(asio::use_awaitable));
        timer.expires_after(1ms);
        auto second = co_await (SleepFor(kHour, ctx) || timer.async_wait(asio::use_awaitable));
        co_return std::pair{first.index(), second.index()};
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::pair<std::size_t, std::size_t>{1, 1}));
}

TEST(TickerTest, NonPositivePeriodWaitsOnlyForCancellation) {
  IoThread io;
  auto ctx = Context::WithTimeout(Context::Background(), 30 * kMillisecond);
  Ticker ticker(io.Io().get_executor(), Duration::zero());
  auto fut = asio::co_spawn(io.Io(), ticker.Next(ctx), asio::use_future);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

TEST(SleepForTest, FullTimeOrCancellation) {
  IoThread io;
  struct Case {
    const char* name;
    Duration d;
    bool cancelBefore;
    bool cancelDuring;
    bool want;
  } cases[] = {
      {"short sleep completes", 10 * kMillisecond, false, false, true},
      {"zero completes", Duration::zero(), false, false, true},
      {"negative completes", -kSecond, false, false, true},
      {"cancelled before", 10 * kMillisecond, true, false, false},
      {"cancelled during a long sleep", kHour, false, true, false},
      {"huge duration does not overflow", Duration::max(), false, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = Context::WithCancel(Context::Background());
    if (tc.cancelBefore) ctx->Cancel();
    auto start = Clock::now();
    auto fut = asio::co_spawn(io.Io(), SleepFor(tc.d, ctx), asio::use_future);
    // Cancel() may land before or after SleepFor() starts, and both must give false. For
    // Duration::max() a wrapped deadline would lie in the past and the sleep would complete at
    // once.
    if (tc.cancelDuring) std::thread([&] { ctx->Cancel(); }).join();
    ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(fut.get(), tc.want);
    if (tc.want) {
      // Checked only for completed sleeps; with Duration::max() this sum would itself overflow.
      EXPECT_GE(Clock::now(), start + tc.d);
    }
  }
}

}  // namespace
}  // namespace kavren::base
