#include "base/ticker.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavren::base {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on timer (already armed) until it expires, is cancelled, or ctx is cancelled. Cancellation of ctx
// may come from any thread, so it only posts to the timer's executor; the token keeps a late post from
// touching a timer whose wait is over.
asio::awaitable<void> WaitTimer(asio::steady_timer& timer, const ContextPtr& ctx) {
  auto token = std::make_shared<char>();
  std::weak_ptr<char> weak = token;
  auto ex = timer.get_executor();
  auto reg = ctx->OnCancel([weak, ex, &timer] {
    asio::post(ex, [weak, &timer] {
      if (weak.lock()) timer.cancel();
    });
  });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Clock::time_point FirstTick(Duration period) {
  return period > Duration::zero() ? Clock::now() + period : Clock::time_point::max();
}

}  // namespace

namespace detail {

TickStep StepTicker(Clock::time_point next, Clock::time_point now, Duration period) {
  if (now < next || period <= Duration::zero()) return {false, next};
  auto missed = (now - next) / period;
  return {true, next + (missed + 1) * period};
}

}  // namespace detail

Ticker::Ticker(asio::any_io_executor ex, Duration period)
    : timer_(std::move(ex)), period_(period), next_(FirstTick(period)) {}

asio::awaitable<bool> Ticker::Next(const ContextPtr& ctx) {
  for (;;) {
    if (stopped_ || ctx->Done()) co_return false;
    auto step = detail::StepTicker(next_, Clock::now(), period_);
    if (step.due) {
      next_ = step.next;
      co_return true;
    }
    // Woken early by Reset or Stop, the loop looks again; cancelled from outside (the losing side of
    // `a || b`), it ends.
    timer_.expires_at(next_);
    co_await WaitTimer(timer_, ctx);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = FirstTick(period);
  timer_.cancel();
}

void Ticker::Stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<bool> SleepFor(Duration d, const ContextPtr& ctx) {
  if (ctx->Done()) co_return false;
  if (d <= Duration::zero()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto now = Clock::now();
  auto room = Clock::time_point::max() - now;
  timer.expires_at(d >= room ? Clock::time_point::max() : now + d);
  co_await WaitTimer(timer, ctx);
  co_return !ctx->Done() && Clock::now() >= timer.expiry();
}

}  // namespace kavren::base
