/*
 * Exercises a bounded queue whose pushes come from ordinary threads and whose waits are coroutines
 * on an io_context. A full queue gives up its oldest item and counts it; Pop and WaitForSize park
 * until there is enough to report, the context is cancelled or the queue is closed. The tests
 * spawn a wait, pause so that it can park, trigger one of those events, and read the outcome from
 * a future. The last one checks the books under load.
 */
#include "base/bounded_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kavren::base {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits that should end at once: a lost wake-up then fails the test instead of
// hanging it. It says nothing about expected speed.
constexpr auto kHangGuard = 20s;

// An io_context on a thread of its own, as the control context runs.
struct ConsumerThread {
  asio::io_context ioc;
  // Must be declared before the thread: members are initialised in order, and run() would return
  // at once if it found neither work nor a guard.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  // The join comes before the io_context is destroyed, and a std::thread still joinable at
  // destruction would end the process. Tests declare the queue before this object, so the thread
  // is gone before the queue is.
  ~ConsumerThread() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
};

// Push returns true when an item was lost. With room for 3, pushing 4 drops 1 and pushing 5 drops
// 2, which leaves 3, 4, 5 in order.
TEST(BoundedQueue, FullQueueDropsTheOldestAndCounts) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(q.Push(i));
  EXPECT_TRUE(q.Push(4));
  EXPECT_TRUE(q.Push(5));
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(q.Size(), 3u);
  std::vector<int> got;
  while (auto v = q.TryPop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, WaitingPopIsHandedAnItemPushedFromAnotherThread) {
  BoundedQueue<std::string> q(4);
  ConsumerThread consumer;
  auto fut = asio::co_spawn(
      consumer.ioc,
      [&]() -> asio::awaitable<std::pair<std::optional<std::string>, std::thread::id>> {
        // The thread id is taken after the wait, so it tells where the coroutine was resumed.
        auto v = co_await q.Pop(Context::Background());
        co_return std::make_pair(std::move(v), std::this_thread::get_id());
      },
      asio::use_future);
  // Give the consumer time to park; the result must not depend on it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(q.Push("report"));
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  auto [v, tid] = fut.get();
  EXPECT_EQ(v, "report");
  EXPECT_EQ(tid, consumer.thread.get_id());  // resumed on its own executor, not the pusher's thread
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BoundedQueue, CancelledPopEndsAndLosesNothing) {
  BoundedQueue<int> q(4);
  ConsumerThread consumer;
  auto ctx = Context::WithCancel(Context::Background());
  auto fut = asio::co_spawn(consumer.ioc, q.Pop(ctx), asio::use_future);
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  // An empty result is how a wait ends without an item.
  EXPECT_FALSE(fut.get());
  // The cancelled waiter is gone: a later item stays queued for the next consumer.
  EXPECT_FALSE(q.Push(7));
  EXPECT_EQ(q.Size(), 1u);
  // A queued item is still returned from a cancelled context.
  auto again = asio::co_spawn(consumer.ioc, q.Pop(ctx), asio::use_future);
  ASSERT_EQ(again.wait_for(kHangGuard), std::future_status::ready);
  // Pop looks at the queue before the context, so cancelling does not strand items that are
  // already there.
  EXPECT_EQ(again.get(), 7);
}

TEST(BoundedQueue, CloseWakesWaitersAndRefusesLaterPushes) {
  BoundedQueue<int> q(2);
  ConsumerThread consumer;
  auto fut = asio::co_spawn(consumer.ioc, q.Pop(Context::Background()), asio::use_future);
  std::this_thread::sleep_for(50ms);
  q.Close();
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // After Close the new item itself is the one lost: Push reports true, the drop counter rises and
  // nothing is queued.
  EXPECT_TRUE(q.Push(1));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BoundedQueue, WaitForSizeWakesOnceTheBatchIsQueued) {
  BoundedQueue<int> q(8);
  ConsumerThread consumer;
  auto ctx = Context::WithCancel(Context::Background());
  auto fut = asio::co_spawn(consumer.ioc, q.WaitForSize(3, ctx), asio::use_future);
  std::this_thread::sleep_for(50ms);
  q.Push(1);
  q.Push(2);
  // Two items of the three must leave the wait parked, so this time-out is the expected result.
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout) << "woken before the third item";
  q.Push(3);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(q.Size(), 3u);  // it takes nothing

  // Already there: at once. More than the capacity counts as the capacity.
  auto now = asio::co_spawn(consumer.ioc, q.WaitForSize(2, ctx), asio::use_future);
  ASSERT_EQ(now.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(now.get());
  // With the three items still queued, these five fill the queue to its capacity of 8. A wait for
  // 100 is treated as a wait for 8; otherwise it could never end.
  for (int i = 4; i <= 8; ++i) q.Push(i);
  auto capped = asio::co_spawn(consumer.ioc, q.WaitForSize(100, ctx), asio::use_future);
  ASSERT_EQ(capped.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(capped.get());

  // Emptied so that the next two waits really have to park, and end by cancellation and by Close
  // rather than by size.
  while (q.TryPop()) {
  }
  auto cancelled = asio::co_spawn(consumer.ioc, q.WaitForSize(1, ctx), asio::use_future);
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  ASSERT_EQ(cancelled.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  // Uses the background context because ctx is already cancelled, so only Close can end this wait.
  auto closed = asio::co_spawn(consumer.ioc, q.WaitForSize(1, Context::Background()), asio::use_future);
  std::this_thread::sleep_for(50ms);
  q.Close();
  ASSERT_EQ(closed.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(closed.get());
}

// Producers on several threads, consumers parked and woken over and over: every item pushed is either taken
// by exactly one consumer, left queued, or counted as dropped.
TEST(BoundedQueue, EveryItemIsTakenOnceQueuedOrCountedDropped) {
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  BoundedQueue<int> q(64);
  ConsumerThread consumer;
  auto stop = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::multiset<int> taken;
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(asio::co_spawn(
        consumer.ioc,
        [&]() -> asio::awaitable<void> {
          // Ends on the first empty result. As queued items are still delivered after the cancel,
          // consumers may go on taking some before they finish.
          while (auto v = co_await q.Pop(stop)) {
            std::lock_guard lock(mu);
            taken.insert(*v);
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer has its own range, 0 to 4999, 5000 to 9999 and so on, so all 20000 values
        // differ and a repeat can only come from the queue.
        q.Push(p * kPerProducer + i);
        if (i % 512 == 0) std::this_thread::yield();
      }
    });
  }
  // Producers are joined before the cancel and the final drain, so that no push can land after the
  // leftovers were collected and escape the count.
  for (auto& t : producers) t.join();
  stop->Cancel();
  for (auto& f : consumers) ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
  while (auto v = q.TryPop()) taken.insert(*v);
  EXPECT_EQ(taken.size() + q.Dropped(), static_cast<std::size_t>(kProducers * kPerProducer));
  // The multiset keeps repeats and the set does not, so their sizes differ as soon as one value
  // was taken twice.
  EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), taken.size()) << "an item was handed out twice";
}

}  // namespace
}  // namespace kavren::base
