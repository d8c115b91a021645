// Process runtime: worker contexts (one io_context per thread, a connection lives on one), the control context
// (one thread for background tasks), the blocking pool (work that may block or burn CPU), and RunBlocking to
// await it from a coroutine.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace kavren::base {

namespace asio = boost::asio;

// N io_contexts, each run by its own thread. Next() hands them out round-robin (thread-safe).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 0);  // 0: hardware threads, at least 2
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  asio::io_context& Next();
  asio::io_context& At(std::size_t i) { return *contexts_[i]; }
  std::size_t Size() const { return contexts_.size(); }
  // Stops every context and joins the threads; idempotent.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// One io_context on one thread for background tasks.
class ControlContext {
 public:
  ControlContext();
  ~ControlContext();
  void Start();
  asio::io_context& Context() { return ctx_; }
  asio::any_io_executor Executor() { return ctx_.get_executor(); }
  void Stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The blocking pool: a thread pool for child processes, libpq, bcrypt, file writes.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { Stop(); }
  asio::thread_pool& Pool() { return pool_; }
  void Stop() {
    pool_.stop();
    pool_.join();
  }

 private:
  asio::thread_pool pool_;
};

// The process-wide blocking pool (created on first use).
BlockingPool& DefaultBlockingPool();

// Runs fn() on the blocking pool and resumes the awaiting coroutine on its own executor with fn's result.
// An exception thrown by fn is rethrown in the coroutine.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> RunBlocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [&pool, ex](auto handler, F f) mutable {
        asio::post(pool.Pool(), [h = std::move(handler), f = std::move(f), ex]() mutable {
          std::exception_ptr ep;
          R result{};
          try {
            result = f();
          } catch (...) {
            ep = std::current_exception();
          }
          asio::post(ex, [h = std::move(h), ep, result = std::move(result)]() mutable {
            std::move(h)(ep, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace kavren::base
