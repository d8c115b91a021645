// A bounded queue between request tasks and background senders: producers never wait, consumers are
// coroutines. A push into a full queue drops the oldest item and counts it, so a flood of client traffic
// costs memory up to the capacity and never a blocked request (outbound reports, design decision D4).
//
// Threading: Push, TryPop, Size and Close may be called from any thread. Pop is awaited by coroutines on any
// executor; a waiting Pop is handed the next pushed item directly and resumes on its own executor. An item is
// handed to exactly one consumer. The queue must outlive every Pop awaiting it, and a waiting Pop must be ended
// (its ctx cancelled, or Close) while its executor still runs: a parked consumer is resumed through that
// executor.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"

namespace kavren::base {

template <typename T>
class BoundedQueue {
 public:
  // capacity 0 counts as 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues item, or hands it to a waiting Pop. True when an older item was dropped to make room. After
  // Close the item itself is dropped (and counted), and true is returned.
  bool Push(T item) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      if (!waiters_.empty()) {
        waiter = std::move(waiters_.front());
        waiters_.pop_front();
      } else {
        bool dropped = false;
        if (items_.size() >= capacity_) {
          items_.pop_front();
          dropped_.fetch_add(1, std::memory_order_relaxed);
          dropped = true;
        }
        items_.push_back(std::move(item));
        return dropped;
      }
    }
    waiter->resume(std::optional<T>(std::move(item)));
    return false;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // The oldest item, waiting for one when the queue is empty; nullopt once ctx is cancelled (a queued item is
  // still returned at once from a cancelled ctx) or the queue is closed and empty.
  asio::awaitable<std::optional<T>> Pop(ContextPtr ctx) {
    if (auto item = TryPop()) co_return item;
    if ((ctx && ctx->Done()) || closed()) co_return std::nullopt;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    CancelRegistration reg;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        [this, &reg, &ctx, ex](auto handler) {
          // The queue owns the waiter (and through it this coroutine) until it resumes it; the coroutine keeps
          // only a weak reference, so that no cycle outlives a queue destroyed with waiters left.
          auto waiter = std::make_shared<Waiter>();
          waiter->resume = [h = std::move(handler), ex](std::optional<T> item) mutable {
            asio::post(ex, [h = std::move(h), item = std::move(item)]() mutable { std::move(h)(std::move(item)); });
          };
          std::optional<T> ready;
          bool now = false;
          {
            std::lock_guard lock(mu_);
            if (!items_.empty()) {
              ready.emplace(std::move(items_.front()));
              items_.pop_front();
              now = true;
            } else if (closed_) {
              now = true;
            } else {
              waiters_.push_back(waiter);
            }
          }
          if (now) {
            waiter->resume(std::move(ready));
            return;
          }
          if (ctx) {
            reg = ctx->OnCancel([this, weak = std::weak_ptr<Waiter>(waiter)] { cancelWaiter(weak); });
          }
        },
        asio::use_awaitable);
  }

  // Ends every waiting Pop with nullopt; queued items can still be taken, later pushes are dropped.
  void Close() {
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->resume(std::nullopt);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Items dropped so far: the oldest ones pushed out of a full queue, and pushes after Close.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Waiter {
    std::move_only_function<void(std::optional<T>)> resume;  // called once, by whoever took it off waiters_
  };

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void cancelWaiter(const std::weak_ptr<Waiter>& weak) {
    std::shared_ptr<Waiter> waiter = weak.lock();
    if (!waiter) return;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;  // already handed an item
      waiters_.erase(it);
    }
    waiter->resume(std::nullopt);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kavren::base
