/*
 * Exercises error matching: sentinels keep their identity through wrapping and renaming, plain
 * errors match by text, and Fail and Ok carry the outcome into a Result or Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

const Error kExpired = Error::Sentinel("node token expired");
const Error kOther = Error::Sentinel("node token expired");  // same text, different identity

TEST(ErrorTest, SentinelsSurviveWrapping) {
  // Each wrap puts its text in front, so the outermost prefix comes first: "heartbeat: " is added,
  // then "sync 3: " before it.
  const Error wrapped = Wrapf(kExpired.Wrap("heartbeat: "), "sync {}: ", 3);
  EXPECT_EQ(wrapped.What(), "sync 3: heartbeat: node token expired");
  EXPECT_TRUE(Is(wrapped, kExpired));
  EXPECT_FALSE(Is(wrapped, kOther));
  EXPECT_TRUE(Is(kExpired, kExpired));
  const Error renamed = kExpired.WithMessage("coordinator refused the token");
  EXPECT_EQ(renamed.Message(), "coordinator refused the token");
  EXPECT_TRUE(Is(renamed, kExpired));
}

TEST(ErrorTest, PlainErrorsCompareByText) {
  EXPECT_TRUE(Is(Errorf("bad {}", 1), Error("bad 1")));
  EXPECT_FALSE(Is(Error("bad 1"), Error("bad 2")));
  // A sentinel target asks for identity, so a plain error with equal text is not enough.
  EXPECT_FALSE(Is(Error("node token expired"), kExpired));
}

TEST(ErrorTest, ResultHelpers) {
  const auto fail = []() -> Result<int> { return Fail("nope"); };
  const auto ok = []() -> Status { return Ok(); };
  EXPECT_EQ(fail().error().What(), "nope");
  EXPECT_TRUE(ok().has_value());
  const Status failed = Fail(kExpired.Wrap("x: "));
  EXPECT_TRUE(Is(failed.error(), kExpired));
}

}  // namespace
}  // namespace kavren::base
