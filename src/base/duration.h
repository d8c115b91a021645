// Durations as signed nanosecond counts, with Go-compatible text ("24h0m0s", "1.5s", "300ms", "0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::base {

using Duration = std::chrono::nanoseconds;

constexpr Duration kNanosecond{1};
constexpr Duration kMicrosecond{1000};
constexpr Duration kMillisecond{1000'000};
constexpr Duration kSecond{1000'000'000};
constexpr Duration kMinute{60 * kSecond};
constexpr Duration kHour{60 * kMinute};

// Parses "300ms", "-1.5h", "2h45m", "1us"/"1µs", "0". Errors read as Go's: `time: invalid duration "abc"`,
// `time: missing unit in duration "10"`, `time: unknown unit "x" in duration "10x"`.
Result<Duration> ParseDuration(std::string_view text);

// Go's Duration.String(): "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(Duration d);

// Whole seconds as a double (Go's Duration.Seconds()).
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace kavren::base
