#include "base/context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kavren::base {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything the tests wait for; only there to turn a hang into a failure.
constexpr auto kHangGuard = 20s;

// Blocks until ctx is done, via a callback (so it does not depend on Wait()).
bool WaitDone(const ContextPtr& ctx) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  auto reg = ctx->OnCancel([done] { done->set_value(); });
  return fut.wait_for(kHangGuard) == std::future_status::ready;
}

TEST(ContextTest, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
  EXPECT_FALSE(ErrCanceled.Is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelCausesAndFirstWins) {
  const Error custom = Error::Sentinel("server shutting down");
  struct Case {
    const char* name;
    std::function<void(Context&)> cancel;
    const Error* want;
  } cases[] = {
      {"cancel", [](Context& c) { c.Cancel(); }, &ErrCanceled},
      {"cancel with cause", [&](Context& c) { c.CancelWith(custom); }, &custom},
      {"first wins over later cancel", [&](Context& c) { c.CancelWith(custom); c.Cancel(); }, &custom},
      {"cancel then cause", [&](Context& c) { c.Cancel(); c.CancelWith(custom); }, &ErrCanceled},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = Context::WithCancel(Context::Background());
    EXPECT_FALSE(ctx->Done());
    EXPECT_FALSE(ctx->Err().has_value());
    tc.cancel(*ctx);
    EXPECT_TRUE(ctx->Done());
    ASSERT_TRUE(ctx->Err().has_value());
    EXPECT_TRUE(ctx->Err()->Is(*tc.want)) << ctx->Err()->Message();
  }
}

TEST(ContextTest, ParentCancellationReachesDescendantsOnly) {
  auto root = Context::Background();
  auto parent = Context::WithCancel(root);
  auto child = Context::WithValue(parent, "service_id", "svc-1");
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  // Cancelling a leaf leaves its ancestors alone.
  auto leaf = Context::WithCancel(grandchild);
  leaf->Cancel();
  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(parent->Done());

  const Error cause = Error::Sentinel("client went away");
  parent->CancelWith(cause);
  for (const auto& c : {parent, child, grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_TRUE(c->Err()->Is(cause));
  }
  EXPECT_FALSE(sibling->Done());
  EXPECT_FALSE(root->Done());

  // A child made from a cancelled parent is born cancelled with the parent's cause.
  auto late = Context::WithCancel(parent);
  ASSERT_TRUE(late->Done());
  EXPECT_TRUE(late->Err()->Is(cause));
}

TEST(ContextTest, DeadlineFiresAndPropagates) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  auto child = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(child->Deadline(), ctx->Deadline());
  ASSERT_TRUE(WaitDone(child));
  ASSERT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child->Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineIsEarlierOfParentAndOwn) {
  auto now = Context::Clock::now();
  auto parent = Context::WithDeadline(Context::Background(), now + 1h);
  auto later = Context::WithDeadline(parent, now + 2h);
  auto earlier = Context::WithDeadline(parent, now + 30min);
  EXPECT_EQ(*later->Deadline(), now + 1h);
  EXPECT_EQ(*earlier->Deadline(), now + 30min);
  EXPECT_FALSE(Context::Background()->Deadline().has_value());
  EXPECT_FALSE(Context::WithCancel(Context::Background())->Deadline().has_value());
}

TEST(ContextTest, ExpiredOrHugeTimeouts) {
  struct Case {
    const char* name;
    Duration timeout;
    bool doneAtOnce;
  } cases[] = {
      {"zero", Duration::zero(), true},
      {"negative", -kSecond, true},
      {"huge does not overflow", Duration::max(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = Context::WithTimeout(Context::Background(), tc.timeout);
    EXPECT_EQ(ctx->Done(), tc.doneAtOnce);
    if (tc.doneAtOnce) {
      EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded));
    }
    ASSERT_TRUE(ctx->Deadline().has_value());
  }
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  ctx->Cancel();
  std::this_thread::sleep_for(60ms);  // let the deadline pass: it must not overwrite the cause
  EXPECT_TRUE(ctx->Err()->Is(ErrCanceled));
}

TEST(ContextTest, ManyDeadlinesFireInAnyOrderOfCreation) {
  std::vector<ContextPtr> ctxs;
  for (int i = 0; i < 50; ++i) {
    ctxs.push_back(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50 - i)));
  }
  // Contexts destroyed before their deadline leave nothing behind that fires.
  for (int i = 0; i < 50; ++i) Context::WithTimeout(Context::Background(), 10ms);
  for (auto& c : ctxs) ASSERT_TRUE(WaitDone(c));
}

TEST(ContextTest, ChildrenMadeAndDroppedWhileParentIsCancelled) {
  for (int round = 0; round < 20; ++round) {
    auto parent = Context::WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto child = (i + t) % 2 == 0 ? Context::WithCancel(parent)
                                         : Context::WithTimeout(parent, std::chrono::microseconds(i * 20));
          auto reg = child->OnCancel([&] { fired.fetch_add(1); });
          if (i % 7 == 0) child->Cancel();
        }
      });
    }
    parent->Cancel();
    for (auto& t : threads) t.join();
    // Every child made after the parent's cancellation was born cancelled.
    EXPECT_TRUE(Context::WithCancel(parent)->Done());
  }
}

TEST(ContextTest, ValuesFromNearestAncestor) {
  auto root = Context::Background();
  auto a = Context::WithValue(root, "service_id", "svc-a");
  auto b = Context::WithValue(Context::WithCancel(a), "target_peer_id", "peer-1");
  auto c = Context::WithValue(b, "service_id", "svc-c");
  EXPECT_EQ(b->Value("service_id"), "svc-a");
  EXPECT_EQ(b->Value("target_peer_id"), "peer-1");
  EXPECT_EQ(c->Value("service_id"), "svc-c");
  EXPECT_EQ(a->Value("target_peer_id"), "");
  EXPECT_EQ(root->Value("service_id"), "");
}

TEST(ContextTest, OnCancelRunsOnceAndImmediatelyWhenDone) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  auto reg = ctx->OnCancel([&] { ++calls; });
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto lateReg = ctx->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, DestroyedRegistrationIsNotCalled) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx->OnCancel([&] { ++calls; });
  }
  auto reset = ctx->OnCancel([&] { ++calls; });
  reset.Reset();
  CancelRegistration moved;
  {
    auto reg = ctx->OnCancel([&] { ++calls; });
    moved = std::move(reg);
  }
  moved = CancelRegistration();  // assigning over a live registration removes it too
  ctx->Cancel();
  EXPECT_EQ(calls, 0);
  // A registration that outlives its context is harmless.
  CancelRegistration orphan;
  {
    auto gone = Context::WithCancel(Context::Background());
    orphan = gone->OnCancel([&] { ++calls; });
  }
  orphan.Reset();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, ResetWaitsForCallbackRunningOnAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> returned{false};
  auto reg = ctx->OnCancel([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    returned = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return entered; }));
  }
  std::thread releaser([&] {
    // Gives Reset time to (wrongly) return while the callback still runs.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  reg.Reset();
  EXPECT_TRUE(returned.load());
  canceller.join();
  releaser.join();
}

TEST(ContextTest, CallbackMayResetItsOwnRegistration) {
  auto ctx = Context::WithCancel(Context::Background());
  CancelRegistration reg;
  bool ran = false;
  reg = ctx->OnCancel([&] {
    ran = true;
    reg.Reset();  // same thread: must not wait for itself
  });
  ctx->Cancel();
  EXPECT_TRUE(ran);
}

// Runs `body` as a coroutine on a fresh io_context on its own thread; returns the io thread's id.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& Io() { return io_; }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  IoThread io;
  constexpr int kWaiters = 8;
  std::vector<ContextPtr> ctxs;
  std::vector<std::future<std::thread::id>> futs;
  for (int i = 0; i < kWaiters; ++i) {
    ctxs.push_back(Context::WithCancel(Context::Background()));
    futs.push_back(asio::co_spawn(
        io.Io(),
        [ctx = ctxs.back()]() -> asio::awaitable<std::thread::id> {
          co_await ctx->Wait();
          co_return std::this_thread::get_id();
        },
        asio::use_future));
  }
  std::vector<std::thread> cancellers;
  for (auto& c : ctxs) cancellers.emplace_back([c] { c->Cancel(); });
  for (auto& t : cancellers) t.join();
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(f.get(), io.Id());  // resumed on the awaiting coroutine's executor
  }
}

TEST(ContextTest, WaitOnDoneContextAndOnDeadline) {
  IoThread io;
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  auto timed = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithValue(timed, "k", "v");
  auto fut = asio::co_spawn(
      io.Io(),
      [&]() -> asio::awaitable<void> {
        co_await done->Wait();
        co_await child->Wait();
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(child->Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, WaitLosesRaceCleanly) {
  using namespace asio::experimental::awaitable_operators;
  IoThread io;
  auto ctx = Context::WithCancel(Context::Background());
  auto fut = asio::co_spawn(
      io.Io(),
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto r = co_await (ctx->Wait() || timer.async_wait(asio::use_awaitable));
        co_return r.index();
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1u);
  ctx->Cancel();  // nothing left registered that could touch the finished coroutine
}

TEST(ContextTest, WaitingCoroutineDestroyedWithItsContext) {
  auto ctx = Context::WithCancel(Context::Background());
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await ctx->Wait();
          resumed = true;
        },
        [](std::exception_ptr) {});
    io.poll();  // runs up to the suspension in Wait()
    EXPECT_FALSE(resumed);
  }  // destroying the io_context destroys the suspended coroutine
  ctx->Cancel();  // must not touch the destroyed coroutine or io_context
  EXPECT_FALSE(resumed);
}

TEST(StopSignalTest, FireCancelsEverythingWatching) {
  StopSignal stop;
  IoThread io;
  EXPECT_FALSE(stop.Fired());
  int calls = 0;
  auto reg = stop.OnStop([&] { ++calls; });
  auto task = Context::WithCancel(stop.Ctx());
  auto fut = asio::co_spawn(io.Io(), stop.Wait(), asio::use_future);
  std::thread([&] { stop.Fire(); }).join();
  stop.Fire();
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(stop.Fired());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(task->Done());
  EXPECT_TRUE(task->Err()->Is(ErrCanceled));
}

}  // namespace
}  // namespace kavren::base
