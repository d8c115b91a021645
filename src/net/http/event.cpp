#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "net/http/server_internal.h"

namespace kavren::net::http::detail {

// The events of one execution context that have waiters. A waiter's continuation is owned by its event, and
// the coroutine that waits usually owns the event (through its connection): on shutdown the context must
// drop these continuations itself, or the two would keep each other alive. The lock is taken once per wait
// and per wake; an event loop is one thread, so it is never contended in practice.
class EventRegistry final : public asio::execution_context::service {
 public:
  using key_type = EventRegistry;
  static inline asio::execution_context::id id;

  explicit EventRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Link(Event* e) {
    std::lock_guard lock(mu_);
    if (e->listed_) return;
    e->prev_ = nullptr;
    e->next_ = head_;
    if (head_ != nullptr) head_->prev_ = e;
    head_ = e;
    e->listed_ = true;
  }
  void Unlink(Event* e) {
    std::lock_guard lock(mu_);
    UnlinkLocked(e);
  }

 private:
  void UnlinkLocked(Event* e) {
    if (!e->listed_) return;
    (e->prev_ != nullptr ? e->prev_->next_ : head_) = e->next_;
    if (e->next_ != nullptr) e->next_->prev_ = e->prev_;
    e->prev_ = e->next_ = nullptr;
    e->listed_ = false;
  }
  void shutdown() override {
    for (;;) {
      decltype(Event::waiters_) dropped;
      {
        std::lock_guard lock(mu_);
        if (head_ == nullptr) return;
        Event* e = head_;
        UnlinkLocked(e);
        dropped = std::move(e->waiters_);
        e->waiters_.clear();
      }
      // Destroying a coroutine's continuation unwinds it through the executor, which may destroy events
      // (and unlink them): with the lock released.
      dropped.clear();
    }
  }

  std::mutex mu_;
  Event* head_ = nullptr;
};

struct Event::Park {
  Event* e;
  void operator()(asio::any_completion_handler<void()> h) const { e->Add(std::move(h)); }
};

Event::~Event() {
  if (listed_) registry_->Unlink(this);
}

void Event::Add(asio::any_completion_handler<void()> h) {
  if (registry_ == nullptr) {
    registry_ = &asio::use_service<EventRegistry>(asio::query(ex_, asio::execution::context));
  }
  waiters_.push_back(std::move(h));
  registry_->Link(this);
}

asio::awaitable<void> Event::Wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(Park{this}, asio::use_awaitable);
}

void Event::Notify() {
  if (waiters_.empty()) return;
  registry_->Unlink(this);
  auto woken = std::move(waiters_);
  waiters_.clear();
  for (auto& h : woken) asio::post(ex_, std::move(h));
}

}  // namespace kavren::net::http::detail
