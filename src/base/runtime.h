// Process runtime: worker contexts (one io_context per thread, a connection lives on one), the control context
// (one thread for background tasks), the blocking pool (work that may block or burn CPU), and RunBlocking to
// await it from a coroutine.
//
// Threading: Start/Stop are called from the owning thread (start-up and shutdown), not from inside the pool's
// own threads. Next() is thread-safe. A handler that throws out of a context's run() is reported on stderr and
// the context keeps running, so one faulty handler does not take a worker thread down.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavren::base {

namespace asio = boost::asio;

// N io_contexts, each run by its own thread. Next() hands them out round-robin (thread-safe). A pool sized by
// default (one worker per CPU) pins worker i to the i-th CPU of the process's affinity mask at Start (round
// the mask again when there are more workers than CPUs); a pool of a given size is not pinned.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 0);  // 0: the CPUs the process may run on, at least 2
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads; a second call does nothing.
  void Start();
  asio::io_context& Next();
  asio::io_context& At(std::size_t i) { return *contexts_[i]; }
  std::size_t Size() const { return contexts_.size(); }
  // The CPU worker i is pinned to; -1 when it is not pinned.
  int CPUOf(std::size_t i) const;
  // Stops every context and joins the threads; idempotent.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::vector<int> cpus_;  // the affinity mask at construction; empty: no pinning
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// One io_context on one thread for background tasks.
class ControlContext {
 public:
  ControlContext();
  ~ControlContext();
  ControlContext(const ControlContext&) = delete;
  ControlContext& operator=(const ControlContext&) = delete;
  // Starts the thread; a second call does nothing.
  void Start();
  asio::io_context& Context() { return ctx_; }
  asio::any_io_executor Executor() { return ctx_.get_executor(); }
  // Stops the context and joins the thread; idempotent.
  void Stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// The blocking pool: threads for child processes, libpq, bcrypt, file writes. The threads start with the first
// Post. Work that resumes on a context (RunBlocking) must end before that context is destroyed: shutdown stops
// the pool after the contexts stop and before they are destroyed.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues fn for a pool thread. Once Stop has begun fn is not queued: it is destroyed unrun, here, and the
  // answer is false.
  template <typename Fn>
  bool Post(Fn fn) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        StartLocked();
        asio::post(*ctx_, std::move(fn));
        return true;
      }
    }
    return false;
  }

  // Takes no more work, waits for the work running, then destroys the work still queued without running it;
  // idempotent. Not from one of the pool's own threads.
  void Stop();

 private:
  void StartLocked();

  std::size_t size_;
  // The CPUs of the constructing thread: the threads start later, at the first Post, maybe from a worker
  // pinned to one CPU, whose mask they would otherwise inherit.
  cpu_set_t cpus_{};
  bool haveCpus_ = false;
  std::unique_ptr<asio::io_context> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopped_ = false;
};

// The process-wide blocking pool (created on first use; hardware threads, at least 4).
BlockingPool& DefaultBlockingPool();

// The process-wide pool of bcrypt comparisons (created on first use; one thread per CPU the process may run
// on). Apart from the blocking pool so that a flood of password guesses queues behind its own kind and never
// delays the metric flushes, file writes or child processes that share the blocking pool.
BlockingPool& DefaultBcryptPool();

namespace detail {

// The completion signature RunBlocking awaits: the exception first (use_awaitable rethrows it), then the value.
// The value travels in an optional so that result types without a default constructor work.
template <typename R>
struct BlockingSignature {
  using Type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using Type = void(std::exception_ptr);
};

}  // namespace detail

// Runs fn() on the blocking pool and resumes the awaiting coroutine on its own executor with fn's result
// (void, or any move-constructible type such as Result<T>). An exception thrown by fn is rethrown in the
// coroutine. The caller's executor counts the call as outstanding work, so its run() does not return early.
// If the pool is stopped before fn runs, or the caller's context is stopped before the result is back, the
// coroutine is destroyed without resuming (with the pool's queue, or with that context).
template <typename F>
asio::awaitable<std::invoke_result_t<F>> RunBlocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "RunBlocking returns values, not references");
  using Signature = typename detail::BlockingSignature<R>::Type;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&pool, ex](auto handler, F f) mutable {
    // The tracked executor keeps the caller's run() from returning before the result is back. It travels with
    // the result and is released on the caller's thread: released on the pool's, it would touch a context
    // that may be gone as soon as the result has run.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
    (void)pool.Post([h = std::move(handler), f = std::move(f), work = std::move(work), target]() mutable {
      std::exception_ptr ep;
      // The pool's thread is still inside post (waking the caller's context) when the result may already run
      // there; the result waits that moment out, so that the context outlives the pool's last touch of it.
      auto left = std::make_shared<std::atomic<bool>>(false);
      auto waitLeft = [left] {
        while (!left->load(std::memory_order_acquire)) std::this_thread::yield();
      };
      if constexpr (std::is_void_v<R>) {
        try {
          f();
        } catch (...) {
          ep = std::current_exception();
        }
        asio::post(target, [h = std::move(h), ep, work = std::move(work), waitLeft]() mutable {
          waitLeft();
          std::move(h)(ep);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace(f());
        } catch (...) {
          ep = std::current_exception();
        }
        asio::post(target,
                   [h = std::move(h), ep, result = std::move(result), work = std::move(work), waitLeft]() mutable {
                     waitLeft();
                     std::move(h)(ep, std::move(result));
                   });
      }
      left->store(true, std::memory_order_release);
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiate),
                                                                             asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace kavren::base
