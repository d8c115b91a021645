// A clock for the log-line bounds a component holds inside (server::LineBound): while one of these lives,
// every bound built without a clock of its own reads it, so a test floods, steps past the interval and sees
// the next line carry the count held back.
#pragma once

#include <atomic>
#include <chrono>

#include "base/duration.h"
#include "server/logger.h"

namespace kavren::testsupport {

class LineClock {
 public:
  LineClock() {
    server::LineBound::SetDefaultClockForTests([this] { return server::LineBound::Clock::time_point(
                                                            std::chrono::nanoseconds(ns_.load())); });
  }
  ~LineClock() { server::LineBound::SetDefaultClockForTests({}); }
  LineClock(const LineClock&) = delete;
  LineClock& operator=(const LineClock&) = delete;

  // Past the default interval of a bound: the next line goes out.
  void PassInterval() { ns_ += server::LineBound::kDefaultInterval.count() + 1; }

 private:
  std::atomic<int64_t> ns_{int64_t{1} << 40};
};

}  // namespace kavren::testsupport
