// Tickers with Go semantics: ticks at start + k*period (fixed phase), at most one pending tick, missed ticks
// dropped. Runs on the executor of the coroutine that awaits Next().
//
// Threading: a Ticker belongs to the executor it was made with (an io_context run by one thread, or a strand);
// Next, Reset and Stop are called from coroutines on that executor. Only the ContextPtr may be cancelled from
// anywhere.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/duration.h"

namespace kavren::base {

class Ticker {
 public:
  // The first tick is one period after construction. A period <= 0 never ticks (Next only ends on
  // cancellation or Stop) until Reset gives a positive one.
  Ticker(asio::any_io_executor ex, Duration period);
  // Waits for the next tick. False once ctx is cancelled (or Stop() was called, or the awaiting operation is
  // cancelled through its cancellation slot): the caller's loop ends.
  // A tick whose time passed while nobody waited is delivered at once; the ones after it are dropped.
  asio::awaitable<bool> Next(const ContextPtr& ctx);
  // New period; the phase restarts from now (Go's Ticker.Reset). A waiting Next() waits for the new phase.
  void Reset(Duration period);
  // Ends every current and later Next() with false.
  void Stop();

 private:
  asio::steady_timer timer_;
  Duration period_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

// Sleeps for d or until ctx (or the awaiting operation) is cancelled; true when the full time passed (d <= 0:
// true unless cancelled).
asio::awaitable<bool> SleepFor(Duration d, const ContextPtr& ctx);

namespace detail {

// One step of a ticker whose next phase point is `next`, observed at `now`: whether a tick is due, and the phase
// point after it (the first one later than now, so ticks missed meanwhile collapse into the one delivered).
struct TickStep {
  bool due;
  std::chrono::steady_clock::time_point next;
};
TickStep StepTicker(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point now,
                    Duration period);

}  // namespace detail

}  // namespace kavren::base
