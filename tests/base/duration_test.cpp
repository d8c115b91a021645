/*
 * Checks the conversion between duration text and a signed 64-bit nanosecond count, in both
 * directions. Two tables pin exact results for ParseDuration and FormatDuration, including the
 * error text for rejected input. A last test feeds the formatter's output back into the parser, so
 * a change to the text one side writes must be matched by what the other accepts.
 */
#include "base/duration.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

// A row expects either a value or an error: err is compared only when nanos is empty, so rows that
// parse leave it "".
struct ParseCase {
  std::string in;
  std::optional<int64_t> nanos;  // nullopt: error
  // Written as raw strings, so \xc2\xb5 here means those eight visible characters, whereas in the
  // input it is two bytes: the message must escape them.
  std::string err;
};

TEST(ParseDurationTest, Table) {
  // A unit runs up to the next digit, which is why "1h-1m" reports "h-". Overflow must also be
  // caught while summing: 2562047h and 48m each fit alone, but the maximum is
  // 2562047h47m16.854775807s.
  const std::vector<ParseCase> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"0s", 0, ""},
      {"1h2m3.5s", (3600 + 120 + 3) * kSecond.count() + 500'000'000, ""},
      {"-1.5h", -90 * kMinute.count(), ""},
      {"+5s", 5 * kSecond.count(), ""},
      {".5s", 500'000'000, ""},
      {"1.s", kSecond.count(), ""},
      {"300ms", 300'000'000, ""},
      {"1us", 1000, ""},
      {"1\xC2\xB5s", 1000, ""},  // micro sign
      {"1\xCE\xBCs", 1000, ""},  // Greek mu
      {"2h45m", (2 * 60 + 45) * kMinute.count(), ""},
      {"1h1h", 2 * kHour.count(), ""},
      {"3.000000001s", 3'000'000'001, ""},
      {"1.0000000001s", kSecond.count(), ""},  // below a nanosecond is dropped
      {"0.100000000000000000000h", 6 * kMinute.count(), ""},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808ns", std::nullopt, R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", std::nullopt, R"(time: invalid duration "2562048h")"},
      {"2562047h48m", std::nullopt, R"(time: invalid duration "2562047h48m")"},
      {"100000000000000000000s", std::nullopt, R"(time: invalid duration "100000000000000000000s")"},
      {"", std::nullopt, R"(time: invalid duration "")"},
      {"-", std::nullopt, R"(time: invalid duration "-")"},
      {"abc", std::nullopt, R"(time: invalid duration "abc")"},
      {".s", std::nullopt, R"(time: invalid duration ".s")"},
      {"-.s", std::nullopt, R"(time: invalid duration "-.s")"},
      {"1h-1m", std::nullopt, R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1", std::nullopt, R"(time: missing unit in duration "1")"},
      {"10", std::nullopt, R"(time: missing unit in duration "10")"},
      {"1.5", std::nullopt, R"(time: missing unit in duration "1.5")"},
      {"1s2", std::nullopt, R"(time: missing unit in duration "1s2")"},
      {"10x", std::nullopt, R"(time: unknown unit "x" in duration "10x")"},
      {"5 s", std::nullopt, R"(time: unknown unit " s" in duration "5 s")"},
      {"1e3s", std::nullopt, R"(time: unknown unit "e" in duration "1e3s")"},
      {"1S", std::nullopt, R"(time: unknown unit "S" in duration "1S")"},
      {"1\xC2\xB5x", std::nullopt, R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\"", std::nullopt, R"(time: unknown unit "\"" in duration "1\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseDuration(c.in);
    // Tests presence, not value: the "0" rows hold an engaged 0 and still take this branch.
    if (c.nanos) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(r->count(), *c.nanos);
    } else {
      ASSERT_FALSE(r.has_value()) << r->count();
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

TEST(FormatDurationTest, Table) {
  // The minimum's magnitude is one more than int64_t can hold, so plain negation would overflow;
  // hence its text ends in 808, the maximum's in 807.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {999, "999ns"},
      {1100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {kSecond.count(), "1s"},
      {1'500'000'000, "1.5s"},
      {30 * kSecond.count(), "30s"},
      {61 * kSecond.count(), "1m1s"},
      {90 * kMinute.count(), "1h30m0s"},
      {-90 * kMinute.count(), "-1h30m0s"},
      {24 * kHour.count(), "24h0m0s"},
      {(3600 + 120 + 3) * kSecond.count() + 500'000'000, "1h2m3.5s"},
      {kHour.count() + 1, "1h0m0.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatDuration(Duration{n}), want) << n;
}

TEST(FormatDurationTest, TextReadsBack) {
  // The int64_t{} wrappers give the braced list one element type, without which it could not be
  // deduced.
  for (int64_t n : {int64_t{1}, int64_t{1234}, int64_t{5'400'000'000'000}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min(), int64_t{-999'999'999}}) {
    const auto text = FormatDuration(Duration{n});
    const auto back = ParseDuration(text);
    // Stops the test before back is dereferenced without a value.
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace kavren::base
