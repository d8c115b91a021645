// Tickers with Go semantics: ticks at start + k*period (fixed phase), at most one pending tick, missed ticks
// dropped. Runs on the executor of the coroutine that awaits Next().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/duration.h"

namespace kavren::base {

class Ticker {
 public:
  Ticker(asio::any_io_executor ex, Duration period);
  // Waits for the next tick. False once ctx is cancelled (or Stop() was called): the caller's loop ends.
  asio::awaitable<bool> Next(const ContextPtr& ctx);
  // New period; the phase restarts from now (Go's Ticker.Reset).
  void Reset(Duration period);
  void Stop();

 private:
  asio::steady_timer timer_;
  Duration period_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

// Sleeps for d or until ctx is cancelled; true when the full time passed.
asio::awaitable<bool> SleepFor(Duration d, const ContextPtr& ctx);

}  // namespace kavren::base
