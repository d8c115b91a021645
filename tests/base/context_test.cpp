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

// A value context answers from its nearest ancestor with a state of its own, yet cancelling it by itself ends
// only it and what hangs below it. Each case builds parent -> v -> {v2 (value), child (own state)} plus a
// sibling value context, registers callbacks through each, then cancels in the given order.
TEST(ContextTest, ValueContextsCancelWithParentOrByThemselves) {
  const Error parentCause = Error::Sentinel("parent cause");
  const Error vCause = Error::Sentinel("v cause");
  const Error v2Cause = Error::Sentinel("v2 cause");
  enum Who { kParent, kV, kV2 };
  struct Case {
    const char* name;
    std::vector<Who> order;  // cancelled in this order
    // Expected cause per context (nullptr: still live).
    const Error *parent, *v, *v2, *child, *sibling;
  } cases[] = {
      {"parent only", {kParent}, &parentCause, &parentCause, &parentCause, &parentCause, &parentCause},
      {"value context alone", {kV}, nullptr, &vCause, &vCause, &vCause, nullptr},
      {"value then parent keeps its cause", {kV, kParent}, &parentCause, &vCause, &vCause, &vCause, &parentCause},
      {"parent then value changes nothing", {kParent, kV}, &parentCause, &parentCause, &parentCause, &parentCause,
       &parentCause},
      {"grandchild first keeps its own", {kV2, kV}, nullptr, &vCause, &v2Cause, &vCause, nullptr},
      {"grandchild after value", {kV, kV2}, nullptr, &vCause, &vCause, &vCause, nullptr},
      {"grandchild alone", {kV2}, nullptr, nullptr, &v2Cause, nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto parent = Context::WithTimeout(Context::Background(), 1h);
    auto v = Context::WithValue(parent, "service_id", "svc-1");
    auto v2 = Context::WithValue(v, "target_peer_id", "peer-1");
    auto child = Context::WithCancel(v);
    auto sibling = Context::WithValue(parent, "service_id", "svc-2");
    EXPECT_EQ(v2->Deadline(), parent->Deadline());
    EXPECT_EQ(child->Value("service_id"), "svc-1");
    struct Watched {
      const char* name;
      ContextPtr ctx;
      const Error* want;
      int calls = 0;
      CancelRegistration reg;
    } watched[] = {{"parent", parent, tc.parent},
                   {"v", v, tc.v},
                   {"v2", v2, tc.v2},
                   {"child", child, tc.child},
                   {"sibling", sibling, tc.sibling}};
    for (auto& w : watched) w.reg = w.ctx->OnCancel([&w] { ++w.calls; });
    const ContextPtr* target[] = {&parent, &v, &v2};
    const Error* cause[] = {&parentCause, &vCause, &v2Cause};
    for (Who who : tc.order) (*target[who])->CancelWith(*cause[who]);
    for (auto& w : watched) {
      SCOPED_TRACE(w.name);
      if (w.want == nullptr) {
        EXPECT_FALSE(w.ctx->Done());
        EXPECT_FALSE(w.ctx->Err().has_value());
        EXPECT_EQ(w.calls, 0);
        continue;
      }
      ASSERT_TRUE(w.ctx->Done());
      EXPECT_TRUE(w.ctx->Err()->Is(*w.want)) << w.ctx->Err()->Message();
      EXPECT_EQ(w.calls, 1);
      // Once done: a new callback runs at once, a new child is born done with the same cause.
      int late = 0;
      auto lateReg = w.ctx->OnCancel([&] { ++late; });
      EXPECT_EQ(late, 1);
      auto born = Context::WithCancel(w.ctx);
      ASSERT_TRUE(born->Done());
      EXPECT_TRUE(born->Err()->Is(*w.want));
      EXPECT_TRUE(Context::WithValue(w.ctx, "k", "v")->Err()->Is(*w.want));
    }
    // Cancelling everything afterwards runs nothing twice and changes no cause.
    parent->Cancel();
    for (auto& w : watched) {
      EXPECT_LE(w.calls, 1) << w.name;
      if (w.want != nullptr) {
        EXPECT_TRUE(w.ctx->Err()->Is(*w.want)) << w.name;
      }
    }
  }
}

TEST(ContextTest, CallbacksGoWithTheValueContextTheyWereRegisteredThrough) {
  auto parent = Context::WithCancel(Context::Background());
  int calls = 0;
  auto kept = Context::WithValue(parent, "k", "kept");
  auto keptReg = kept->OnCancel([&] { ++calls; });
  CancelRegistration orphan;
  {
    auto gone = Context::WithValue(kept, "k", "gone");
    orphan = gone->OnCancel([&] { calls += 100; });
  }
  parent->Cancel();
  EXPECT_EQ(calls, 1);
  orphan.Reset();  // harmless after its context went
}

// A value context cancelled by itself is still handing its cause down when its owner is cancelled with
// another cause on a second thread: the children not yet reached take the value context's cause, not the
// owner's, as every descendant takes that of the ancestor it hangs from.
TEST(ContextTest, ValueContextsCauseReachesItsChildrenWhileTheOwnerIsCancelledElsewhere) {
  const Error other = Error::Sentinel("owner went");
  auto owner = Context::WithCancel(Context::Background());
  auto value = Context::WithValue(owner, "k", "v");
  std::promise<void> inCallback, ownerCancelled;
  auto proceed = ownerCancelled.get_future();
  // Registered before the child, so it runs first and holds the value context's cascade in the middle.
  auto reg = value->OnCancel([&] {
    inCallback.set_value();
    proceed.wait();
  });
  auto child = Context::WithCancel(value);
  std::thread canceller([&] { value->Cancel(); });
  inCallback.get_future().wait();
  owner->CancelWith(other);
  ownerCancelled.set_value();
  canceller.join();
  ASSERT_TRUE(child->Err().has_value());
  EXPECT_TRUE(child->Err()->Is(ErrCanceled)) << child->Err()->Message();
  EXPECT_TRUE(value->Err()->Is(ErrCanceled));
  EXPECT_TRUE(owner->Err()->Is(other));
}

// Callbacks that reset registrations or drop the last reference to their own context while it is being
// cancelled, for a context with its own state and for a value context, cancelled directly or by its parent.
TEST(ContextTest, CallbacksTouchingTheirOwnContextWhileItIsCancelled) {
  struct Case {
    const char* name;
    bool value;          // the watched context is a value context
    bool cancelParent;   // cancelled through its parent rather than directly
  } cases[] = {
      {"own state, direct", false, false},
      {"own state, by parent", false, true},
      {"value, direct", true, false},
      {"value, by parent", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto parent = Context::WithCancel(Context::Background());
    ContextPtr ctx = tc.value ? Context::WithValue(parent, "k", "v") : Context::WithCancel(parent);
    CancelRegistration first, second, third;
    std::vector<int> ran;
    first = ctx->OnCancel([&] {
      ran.push_back(1);
      second.Reset();  // not run yet: skipped
      first.Reset();   // itself, same thread: must not wait
    });
    second = ctx->OnCancel([&] { ran.push_back(2); });
    third = ctx->OnCancel([&] {
      ran.push_back(3);
      // The last reference, even when the cancel came through ctx itself. (No weak reference is left either,
      // so that a use of the context past this point is a use of freed memory.)
      third.Reset();
      ctx.reset();
    });
    if (tc.cancelParent) {
      parent->Cancel();
    } else {
      ctx->Cancel();
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_TRUE(parent->Done() == tc.cancelParent);
  }
}

TEST(ContextTest, ManyChildrenAddedAndRemoved) {
  auto parent = Context::WithCancel(Context::Background());
  auto value = Context::WithValue(parent, "k", "v");
  constexpr int kChildren = 600;
  std::vector<ContextPtr> children;
  std::vector<CancelRegistration> regs;
  std::vector<int> calls(kChildren, 0);
  for (int i = 0; i < kChildren; ++i) {
    const auto& under = i % 3 == 0 ? value : parent;
    children.push_back(i % 2 == 0 ? Context::WithCancel(under) : Context::WithValue(under, "i", std::to_string(i)));
    regs.push_back(children.back()->OnCancel([&calls, i] { ++calls[i]; }));
  }
  // Drop every third child, reset every fifth registration, in an order unlike creation.
  for (int i = kChildren - 1; i >= 0; --i) {
    if (i % 3 == 1) children[i].reset();
    if (i % 5 == 0) regs[i].Reset();
  }
  const Error cause = Error::Sentinel("closing");
  parent->CancelWith(cause);
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    bool expectCall = i % 3 != 1 && i % 5 != 0;
    EXPECT_EQ(calls[i], expectCall ? 1 : 0);
    if (children[i]) {
      ASSERT_TRUE(children[i]->Done());
      EXPECT_TRUE(children[i]->Err()->Is(cause));
    }
  }
}

// Threads register, reset, make children and cancel a value context or its parent at once. A callback runs at
// most once and never after its Reset returned; every callback kept registered has run once the cancel is over.
TEST(ContextTest, ValueContextRacesBetweenCancelAndRegistration) {
  struct Kept {
    ContextPtr ctx;
    std::shared_ptr<std::atomic<int>> runs;
    CancelRegistration reg;
  };
  for (int round = 0; round < 300; ++round) {
    auto parent = Context::WithCancel(Context::Background());
    auto value = Context::WithValue(parent, "k", "v");
    std::atomic<bool> go{false};
    std::atomic<int> ranAfterReset{0}, ranTwice{0};
    std::vector<Kept> kept[3];
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          auto ctx = (i + t) % 3 == 0   ? Context::WithCancel(value)
                     : (i + t) % 3 == 1 ? Context::WithValue(value, "i", "x")
                                        : value;
          auto runs = std::make_shared<std::atomic<int>>(0);
          auto resetDone = std::make_shared<std::atomic<bool>>(false);
          auto reg = ctx->OnCancel([runs, resetDone, &ranAfterReset, &ranTwice] {
            if (resetDone->load()) ranAfterReset.fetch_add(1);
            if (runs->fetch_add(1) != 0) ranTwice.fetch_add(1);
          });
          if (i % 2 == 0) {
            reg.Reset();
            resetDone->store(true);
          } else {
            kept[t].push_back(Kept{ctx, runs, std::move(reg)});
          }
        }
      });
    }
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      (round % 2 == 0 ? value : parent)->Cancel();
    });
    go.store(true);
    for (auto& t : threads) t.join();
    canceller.join();
    EXPECT_EQ(ranAfterReset.load(), 0);
    EXPECT_EQ(ranTwice.load(), 0);
    ASSERT_TRUE(value->Done());
    EXPECT_EQ(parent->Done(), round % 2 != 0);
    for (auto& list : kept) {
      for (auto& k : list) EXPECT_EQ(k.runs->load(), 1);
    }
  }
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
  struct Case {
    const char* name;
    bool value;         // registered through a value context (whose callbacks sit in its parent's state)
    bool cancelParent;  // cancelled through the parent
    bool dropContext;   // the context is gone before Reset
  } cases[] = {
      {"own state", false, false, false},
      {"own state, by parent", false, true, false},
      {"value context", true, false, false},
      {"value context, by parent", true, true, false},
      {"value context gone, by parent", true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto parent = Context::WithCancel(Context::Background());
    ContextPtr ctx = tc.value ? Context::WithValue(parent, "k", "v") : Context::WithCancel(parent);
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
    ContextPtr target = tc.cancelParent ? parent : ctx;
    std::thread canceller([target] { target->Cancel(); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return entered; }));
    }
    if (tc.dropContext) ctx.reset();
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
