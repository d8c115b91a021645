/*
 * Passes connections from SendConn to Accept through a bounded queue guarded by mu_, or straight
 * into a function when one is set. Both sides share one pattern: a plain helper tries under the
 * lock or else registers an event in a waiter list, and the coroutine waits on that event
 * unlocked, then tries again. Close wakes the waiters; Drain also empties the queue.
 */
#include "ingress/frontdoor/chan_listener.h"

#include <boost/asio/post.hpp>

namespace kavren::ingress::frontdoor {

const base::Error ErrListenerClosed = base::Error::Sentinel("use of closed network connection");

void CloseOnOwner(net::StreamPtr stream) {
  if (!stream) return;
  // The executor is read before the move empties stream; the closure's shared_ptr keeps the stream
  // alive until the posted Close runs.
  auto ex = stream->GetExecutor();
  std::shared_ptr<net::Stream> s(std::move(stream));
  asio::post(ex, [s] { s->Close(); });
}

ChanListener::~ChanListener() { Drain(); }

// The caller holds mu_. A wake-up reserves nothing: the woken side tries again and may have to
// queue anew, at the back.
void ChanListener::wakeOne(std::list<base::ContextPtr>& waiters) {
  if (waiters.empty()) return;
  auto ev = std::move(waiters.front());
  waiters.pop_front();
  ev->Cancel();
}

// Locks are taken only in the plain helpers below, never across a suspension point or around co_return.
asio::awaitable<base::Result<HandedOff>> ChanListener::Accept() {
  for (;;) {
    std::optional<HandedOff> got;
    base::ContextPtr ev;
    if (takeOrQueue(got, ev)) {
      if (got) co_return std::move(*got);
      co_return base::Fail(ErrListenerClosed);
    }
    co_await ev->Wait();
  }
}

bool ChanListener::takeOrQueue(std::optional<HandedOff>& got, base::ContextPtr& ev) {
  std::lock_guard lock(mu_);
  // Checked before closed_, so connections queued before Close can still be accepted until Drain
  // takes them. Returning true with got empty means closed.
  if (!queue_.empty()) {
    got.emplace(std::move(queue_.front()));
    queue_.pop_front();
    wakeOne(producers_);
    return true;
  }
  if (closed_) return true;
  ev = base::Context::WithCancel(base::Context::Background());
  consumers_.push_back(ev);
  return false;
}

asio::awaitable<bool> ChanListener::SendConn(HandedOff c) {
  if (inPlace_) {
    if (closedNow_.load(std::memory_order_acquire)) {
      CloseOnOwner(std::move(c.stream));
      co_return false;
    }
    inPlace_(std::move(c));
    co_return true;
  }
  for (;;) {
    base::ContextPtr ev;
    switch (putOrQueue(c, ev)) {
      case Put::kQueued:
        co_return true;
      case Put::kClosed:
        CloseOnOwner(std::move(c.stream));
        co_return false;
      case Put::kFull:
        break;
    }
    co_await ev->Wait();
  }
}

// Moves from c only on kQueued, so SendConn can retry with it after kFull or close its stream
// after kClosed.
ChanListener::Put ChanListener::putOrQueue(HandedOff& c, base::ContextPtr& ev) {
  std::lock_guard lock(mu_);
  if (closed_) return Put::kClosed;
  if (queue_.size() < capacity_) {
    queue_.push_back(std::move(c));
    wakeOne(consumers_);
    return Put::kQueued;
  }
  ev = base::Context::WithCancel(base::Context::Background());
  producers_.push_back(ev);
  return Put::kFull;
}

void ChanListener::Close() {
  std::list<base::ContextPtr> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closedNow_.store(true, std::memory_order_release);
    waiters.splice(waiters.end(), consumers_);
    waiters.splice(waiters.end(), producers_);
  }
  for (auto& w : waiters) w->Cancel();
}

std::size_t ChanListener::Drain() {
  // Closing first makes putOrQueue refuse newcomers, so nothing enters the queue after the swap.
  Close();
  std::deque<HandedOff> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  for (auto& c : left) CloseOnOwner(std::move(c.stream));
  return left.size();
}

std::size_t ChanListener::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kavren::ingress::frontdoor
