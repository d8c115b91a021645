#include <gtest/gtest.h>

#include "agent/client.h"

namespace kavren::agent {
namespace {

using Clock = CircuitBreaker::Clock;

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  CircuitBreaker::NowFunc Func() {
    return [this] { return now; };
  }
  void Advance(base::Duration d) { now += d; }
};

// One step of a breaker script: an action and the state (and allow answer) expected after it.
struct Step {
  char action;  // 'F' failure, 'S' success, 'A' Allow, 'R' Reset, 'W' wait (advance by `wait`)
  base::Duration wait{0};
  bool allowed = false;  // for 'A'
  std::string state;
  int failures = -1;  // -1: not checked
};

struct Script {
  std::string name;
  std::vector<Step> steps;
};

const base::Duration kJustOver = kBreakerTimeout + base::kNanosecond;

class BreakerScript : public ::testing::TestWithParam<Script> {};

TEST_P(BreakerScript, FollowsStateTable) {
  FakeClock clock;
  CircuitBreaker cb(kBreakerFailureThreshold, kBreakerTimeout, clock.Func());
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.action) {
      case 'F': cb.Failure(); break;
      case 'S': cb.Success(); break;
      case 'R': cb.Reset(); break;
      case 'W': clock.Advance(s.wait); break;
      case 'A': EXPECT_EQ(cb.Allow(), s.allowed); break;
    }
    if (!s.state.empty()) {
      EXPECT_EQ(cb.State(), s.state);
    }
    if (s.failures >= 0) {
      EXPECT_EQ(cb.Failures(), s.failures);
    }
  }
}

Step F(std::string state = {}, int failures = -1) { return {'F', {}, false, std::move(state), failures}; }
Step S(std::string state = {}, int failures = -1) { return {'S', {}, false, std::move(state), failures}; }
Step A(bool allowed, std::string state = {}) { return {'A', {}, allowed, std::move(state), -1}; }
Step W(base::Duration d) { return {'W', d, false, {}, -1}; }
Step R(std::string state = {}, int failures = -1) { return {'R', {}, false, std::move(state), failures}; }

INSTANTIATE_TEST_SUITE_P(
    Sequences, BreakerScript,
    ::testing::Values(
        Script{"FiveFailuresOpen",
               {A(true, "closed"), F("closed", 1), F(), F(), F("closed", 4), A(true), F("open", 5), A(false, "open"),
                W(kBreakerTimeout - base::kSecond), A(false, "open")}},
        Script{"ExactlyThirtySecondsStillRefuses", {F(), F(), F(), F(), F("open"), W(kBreakerTimeout), A(false, "open")}},
        Script{"AfterThirtySecondsHalfOpenThenFailureReopens",
               {F(), F(), F(), F(), F("open"), W(kJustOver), A(true, "half-open"), A(true, "half-open"),
                F("open", 6), A(false, "open"), W(kJustOver), A(true, "half-open")}},
        Script{"HalfOpenSuccessCloses",
               {F(), F(), F(), F(), F(), W(kJustOver), A(true, "half-open"), S("closed", 0), A(true), F("closed", 1)}},
        Script{"SuccessBetweenFailuresKeepsClosed",
               {F(), F(), F(), F("closed", 4), S("closed", 0), F(), F(), F(), F("closed", 4), A(true, "closed")}},
        Script{"FailuresWhileOpenExtendTheWait",
               {F(), F(), F(), F(), F(), W(base::kSecond * 20), F("open", 6), W(base::kSecond * 20), A(false, "open"),
                W(base::kSecond * 11), A(true, "half-open")}},
        Script{"ResetOpensTheWay", {F(), F(), F(), F(), F("open"), R("closed", 0), A(true, "closed"), F("closed", 1)}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavren::agent
