// Wall-clock instants that can also hold Go's zero time "0001-01-01T00:00:00Z", with RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kavren::base {

// An instant in UTC: seconds since 0001-01-01T00:00:00Z plus nanoseconds. The default value is the zero time.
class Time {
 public:
  constexpr Time() = default;

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixNano(int64_t nanos);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Calendar fields in UTC (month 1-12).
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int nanos = 0);

  bool IsZero() const { return secs_ == 0 && nanos_ == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int32_t Nanosecond() const { return nanos_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }

  struct Civil {
    int year, month, day, hour, minute, second, nanos, weekday /* 0 = Sunday */, yearDay /* 1-based */;
  };
  Civil UTC() const;

  auto operator<=>(const Time&) const = default;

 private:
  int64_t secs_ = 0;   // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;  // 0..999'999'999
};

// "2006-01-02T15:04:05.999999999Z": trailing zeros of the fraction dropped, no fraction when zero.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z": whole seconds.
std::string FormatRFC3339(Time t);
// Accepts "Z" or "+hh:mm"/"-hh:mm" offsets and an optional fraction of 1-9 digits; the result is in UTC.
// Errors read as Go's: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`,
// `parsing time "2023-02-29T00:00:00Z": day out of range`, `parsing time "...": extra text: "..."`.
Result<Time> ParseRFC3339(std::string_view text);

// Injectable clock: production code takes one and tests pass a fake.
using NowFunc = std::function<Time()>;
inline NowFunc SystemNow() { return [] { return Time::Now(); }; }

}  // namespace kavren::base
