#include "net/idle_sweeper.h"

// mimalloc's, when the process runs on it (the node does; tests and sanitizer builds do not).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace kavren::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSweepEvery = std::chrono::milliseconds(125);

// Memory idle connections just freed (their buffers) would otherwise stay with the allocator, resident, until
// this thread allocates enough again: a burst of connections that then wait would keep the memory of their
// busy moment. Called once a wave of them has gone idle, not while connections keep coming and going: there
// the allocator hands the memory to the next ones, and giving it back each time would only fault it in again.
void ReturnFreedMemory() {
  if (mi_collect != nullptr) mi_collect(true);
}

}  // namespace

IdleSweeper::IdleSweeper(asio::io_context& io) : asio::execution_context::service(io), timer_(io) {}

IdleSweeper* IdleSweeper::Of(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io ? &asio::use_service<IdleSweeper>(io->context()) : nullptr;
}

void IdleSweeper::Add(IdleWait* w) {
  Remove(w);
  w->since = Clock::now();
  w->prev = tail_;
  w->next = nullptr;
  (tail_ ? tail_->next : head_) = w;
  tail_ = w;
  w->listed = true;
  if (!armed_ && !stopped_) Arm();
}

void IdleSweeper::Remove(IdleWait* w) {
  if (!w->listed) return;
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
  w->prev = w->next = nullptr;
  w->listed = false;
}

void IdleSweeper::Arm() {
  armed_ = true;
  timer_.expires_after(kSweepEvery);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    armed_ = false;
    if (ec || stopped_) return;
    const auto now = Clock::now();
    bool told = false;
    while (head_ != nullptr && now - head_->since >= kQuietAfter) {
      IdleWait* w = head_;
      Remove(w);
      w->OnIdle();
      told = true;
    }
    if (head_ != nullptr) {
      Arm();
    } else if (told) {
      ReturnFreedMemory();
    }
  });
}

}  // namespace kavren::net
