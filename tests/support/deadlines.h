// Deadlines of the tests' waits. A test waits for an event; its deadline only bounds how long a broken run
// hangs, so on a loaded machine (CI: two cores, several tests at once) every deadline is stretched by one
// factor, KAVREN_TEST_TIME_SCALE (default 1; scripts/test sets 3), as tests/support/deadlines.py does for the
// end-to-end tests. Durations a test measures and asserts, and periods it configures, are never scaled.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kavren::testing {

inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("KAVREN_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // A value that is not a number of at least 1 stops the run rather than being guessed at.
    if (end == text || *end != '\0' || !(v >= 1.0)) {
      std::fprintf(stderr, "KAVREN_TEST_TIME_SCALE=%s: must be a number of at least 1\n", text);
      std::abort();
    }
    return v;
  }();
  return scale;
}

// d, stretched by the run's time scale: the deadline of a wait for an event.
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(d) * TimeScale());
}

// The scaled deadline of a polling loop: for (WaitDeadline d(10s); !done() && d.Open();) ...
class WaitDeadline {
 public:
  explicit WaitDeadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + Scaled(limit)) {}
  bool Open() const { return std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Polls pred every `poll` until it holds or the scaled `limit` has passed; pred's last answer.
template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + Scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace kavren::testing
