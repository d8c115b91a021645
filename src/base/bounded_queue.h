// A bounded queue between request tasks and background senders: producers never wait, consumers are
// coroutines. A push into a full queue drops the oldest item and counts it, so a flood of client traffic
// costs memory up to the capacity and never a blocked request (outbound reports, design decision D4).
//
// Threading: Push, TryPop, Size and Close may be called from any thread. Pop and WaitForSize are awaited by
// coroutines on an executor run by one thread (an io_context of its own, or a strand), as every context of
// this node is: the awaiting coroutine must not resume elsewhere while its wait is still being set up. A
// waiting Pop is handed the next pushed item directly. An item is handed to exactly one consumer. A consumer
// that sends in batches waits with WaitForSize, so that producers wake it once per batch rather than once per
// item. The queue must outlive every Pop awaiting it, and a waiting Pop must be ended (its ctx cancelled, or
// Close) while its executor still runs: a parked consumer is resumed through that executor.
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
    std::deque<std::shared_ptr<SizeWaiter>> reached;
    bool dropped = false;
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
        if (items_.size() >= capacity_) {
          items_.pop_front();
          dropped_.fetch_add(1, std::memory_order_relaxed);
          dropped = true;
        }
        items_.push_back(std::move(item));
        for (auto it = sizeWaiters_.begin(); it != sizeWaiters_.end();) {
          if ((*it)->size <= items_.size()) {
            reached.push_back(std::move(*it));
            it = sizeWaiters_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    if (waiter) {
      waiter->resume(std::optional<T>(std::move(item)));
      return false;
    }
    for (auto& w : reached) w->resume(true);
    return dropped;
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
            reg = ctx->OnCancel(
                [this, weak = std::weak_ptr<Waiter>(waiter)] { cancelWaiter(waiters_, weak, std::optional<T>()); });
          }
        },
        asio::use_awaitable);
  }

  // True once at least n items (n 0 counts as 1; more than the capacity, as the capacity) are queued, at once
  // when they already are; false when ctx is cancelled or the queue is closed first. Takes nothing.
  asio::awaitable<bool> WaitForSize(std::size_t n, ContextPtr ctx) {
    n = std::clamp<std::size_t>(n, 1, capacity_);
    if (Size() >= n) co_return true;
    if ((ctx && ctx->Done()) || closed()) co_return false;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    CancelRegistration reg;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this, n, &reg, &ctx, ex](auto handler) {
          auto waiter = std::make_shared<SizeWaiter>();  // owned by the queue, as a Pop waiter is
          waiter->size = n;
          waiter->resume = [h = std::move(handler), ex](bool reached) mutable {
            asio::post(ex, [h = std::move(h), reached]() mutable { std::move(h)(reached); });
          };
          std::optional<bool> now;
          {
            std::lock_guard lock(mu_);
            if (items_.size() >= n) {
              now = true;
            } else if (closed_) {
              now = false;
            } else {
              sizeWaiters_.push_back(waiter);
            }
          }
          if (now) {
            waiter->resume(*now);
            return;
          }
          if (ctx) {
            reg = ctx->OnCancel(
                [this, weak = std::weak_ptr<SizeWaiter>(waiter)] { cancelWaiter(sizeWaiters_, weak, false); });
          }
        },
        asio::use_awaitable);
  }

  // Ends every waiting Pop with nullopt and WaitForSize with false; queued items can still be taken, later
  // pushes are dropped.
  void Close() {
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::deque<std::shared_ptr<SizeWaiter>> sizeWaiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
      sizeWaiters.swap(sizeWaiters_);
    }
    for (auto& w : waiters) w->resume(std::nullopt);
    for (auto& w : sizeWaiters) w->resume(false);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Items dropped so far: the oldest ones pushed out of a full queue, and pushes after Close.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // resume is called once, by whoever took the waiter off its list.
  struct Waiter {
    std::move_only_function<void(std::optional<T>)> resume;
  };
  struct SizeWaiter {
    std::size_t size = 1;
    std::move_only_function<void(bool)> resume;
  };

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  template <typename W, typename V>
  void cancelWaiter(std::deque<std::shared_ptr<W>>& list, const std::weak_ptr<W>& weak, V cancelled) {
    std::shared_ptr<W> waiter = weak.lock();
    if (!waiter) return;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(list.begin(), list.end(), waiter);
      if (it == list.end()) return;  // already resumed
      list.erase(it);
    }
    waiter->resume(std::move(cancelled));
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<std::shared_ptr<SizeWaiter>> sizeWaiters_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kavren::base
