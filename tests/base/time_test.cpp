/*
 * Tests the UTC time type: its conversions to and from civil fields, Unix counts and RFC 3339
 * text, and its arithmetic. Tables fix the known values and the exact error texts, and a seeded
 * random run then sends thousands of instants through text and civil fields and back. The cases
 * lean on the edges: the zero time in year 1, the end of year 9999, instants before 1970, leap
 * days and results too large for 64-bit nanoseconds.
 */
#include "base/time.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // The zero time is the start of year 1 and not the Unix epoch, so its Unix count is negative. In
  // nanoseconds that is about -6.2e19, beyond the int64 minimum of about -9.2e18, hence the
  // saturation checked below.
  EXPECT_EQ(zero.Unix(), -62135596800);
  const auto c = zero.UTC();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // Monday
  EXPECT_EQ(c.yearDay, 1);
  // Not representable in 64-bit nanoseconds: saturates instead of overflowing.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
  const auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, CivilConversion) {
  struct Case {
    int64_t unix;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  // The rows sit on calendar edges. 2000 is a leap year although it ends a century, so 29 February
  // is day 31 + 29 = 60, and the last day of 2024 is day 366. The -1 row needs division that
  // rounds down: one second before the epoch is 23:59:59 on the day before, not a negative time on
  // 1 January.
  const std::vector<Case> cases = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 1},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 60},
      {1709251199, 2024, 2, 29, 23, 59, 59, 4, 60},
      {1735689599, 2024, 12, 31, 23, 59, 59, 2, 366},
      {-1, 1969, 12, 31, 23, 59, 59, 3, 365},
      {-2208988800, 1900, 1, 1, 0, 0, 0, 1, 1},
      {253402300799, 9999, 12, 31, 23, 59, 59, 5, 365},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    const Time t = Time::FromUnix(c.unix);
    const auto v = t.UTC();
    EXPECT_EQ(v.year, c.year);
    EXPECT_EQ(v.month, c.month);
    EXPECT_EQ(v.day, c.day);
    EXPECT_EQ(v.hour, c.hour);
    EXPECT_EQ(v.minute, c.minute);
    EXPECT_EQ(v.second, c.second);
    EXPECT_EQ(v.weekday, c.weekday);
    EXPECT_EQ(v.yearDay, c.yearDay);
    EXPECT_EQ(Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), t);
  }
  // Out-of-range fields carry over.
  EXPECT_EQ(Time::FromCivil(2023, 13, 1), Time::FromCivil(2024, 1, 1));
  // Day 0 is the day before the first of the month, here 29 February because 2024 is a leap year.
  EXPECT_EQ(Time::FromCivil(2024, 3, 0), Time::FromCivil(2024, 2, 29));
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 0, 0, 0, -1), Time::FromCivil(2023, 12, 31, 23, 59, 59, 999'999'999));
}

TEST(TimeTest, UnixConversionsAndArithmetic) {
  const Time t = Time::FromUnix(1700000000, 123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  // Milliseconds drop the lower digits: .123456789 becomes 123.
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  // The nanosecond field stays within 0 to 999,999,999 even before the epoch, so -1 ns is held as
  // second -1 plus 999,999,999 ns.
  EXPECT_EQ(Time::FromUnixNano(-1).UTC().nanos, 999'999'999);
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999'999'999));
  // Equality holds only if the system time point carries whole nanoseconds, since t ends in 789
  // ns.
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);

  // 123,456,789 + 900,000,000 is 1,023,456,789, so one second is carried and 23,456,789 ns remain.
  EXPECT_EQ(t.Add(Duration{900'000'000}).Nanosecond(), 23456789);
  EXPECT_EQ(t.Add(Duration{900'000'000}).Unix(), 1700000001);
  // 123,456,789 - 200,000,000 is negative, so a second is borrowed and 923,456,789 ns remain.
  EXPECT_EQ(t.Add(Duration{-200'000'000}).Unix(), 1699999999);
  EXPECT_EQ(t.Add(Duration{-200'000'000}).Nanosecond(), 923456789);
  EXPECT_EQ(t.Add(kHour).Sub(t), kHour);
  EXPECT_TRUE(t.Before(t.Add(kNanosecond)));
  EXPECT_TRUE(t.After(Time()));
  // Sub saturates far apart.
  EXPECT_EQ(t.Sub(Time()), Duration::max());
  // The instants lie more than 2,000 years apart. The limit follows the sign, so the earlier minus
  // the later gives min().
  EXPECT_EQ(Time().Sub(t), Duration::min());
  const Time now = Time::Now();
  EXPECT_GT(now.Unix(), 1700000000);
}

TEST(RFC3339Test, WriteAndReadBack) {
  struct Case {
    std::string in;     // accepted text
    std::string nano;   // written back with nanoseconds
    std::string whole;  // written back with whole seconds
  };
  // An offset is subtracted to reach UTC and then forgotten: 23:59:59+05:30 is written as
  // 18:29:59Z, and midnight at +23:59 falls on the previous day at 00:01. Trailing zeros of the
  // fraction are dropped, and the whole-second form cuts off instead of rounding, which keeps the
  // last row inside year 9999.
  const std::vector<Case> cases = {
      {"2024-02-29T23:59:59.123456789+05:30", "2024-02-29T18:29:59.123456789Z", "2024-02-29T18:29:59Z"},
      {"2024-01-01T00:30:00-01:00", "2024-01-01T01:30:00Z", "2024-01-01T01:30:00Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z", "2023-12-31T23:30:00Z"},
      {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.5Z", "2026-03-01T12:00:00.5Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.100Z", "2026-03-01T12:00:00.1Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.000000001Z", "2026-03-01T12:00:00.000000001Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.000Z", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {"2024-06-01T00:00:00-00:00", "2024-06-01T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"2024-06-01T00:00:00+23:59", "2024-05-31T00:01:00Z", "2024-05-31T00:01:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().What();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
    EXPECT_EQ(FormatRFC3339(*t), c.whole);
    const auto again = ParseRFC3339(c.nano);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *t);
  }
}

TEST(RFC3339Test, Errors) {
  const std::string layout = R"(as "2006-01-02T15:04:05Z07:00": )";
  // A layout mismatch names the layout element that failed and the text found there, mostly the
  // whole rest of the input, though the one-digit hour and the comma are quoted alone. After nine
  // fraction digits the tenth is left over, so "1Z" fails as the zone. Fields that are well formed
  // but out of range get the short message without the layout, and a control character is quoted
  // as \x0a.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(parsing time "" )" + layout + R"(cannot parse "" as "2006")"},
      {"x", R"(parsing time "x" )" + layout + R"(cannot parse "x" as "2006")"},
      {"24-01-01T00:00:00Z", R"(parsing time "24-01-01T00:00:00Z" )" + layout + R"(cannot parse "24-01-01T00:00:00Z" as "2006")"},
      {"2024/01/01T00:00:00Z", R"(parsing time "2024/01/01T00:00:00Z" )" + layout + R"(cannot parse "/01/01T00:00:00Z" as "-")"},
      {"2024-1-01T00:00:00Z", R"(parsing time "2024-1-01T00:00:00Z" )" + layout + R"(cannot parse "1-01T00:00:00Z" as "01")"},
      {"2024-01-01 00:00:00Z", R"(parsing time "2024-01-01 00:00:00Z" )" + layout + R"(cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T1:00:00Z", R"(parsing time "2024-01-01T1:00:00Z" )" + layout + R"(cannot parse "1" as "15")"},
      {"2024-01-01T00:00:00", R"(parsing time "2024-01-01T00:00:00" )" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100", R"(parsing time "2024-01-01T00:00:00+0100" )" + layout + R"(cannot parse "+0100" as "Z07:00")"},
      {"2024-01-01T00:00:00z", R"(parsing time "2024-01-01T00:00:00z" )" + layout + R"(cannot parse "z" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z", R"(parsing time "2024-01-01T00:00:00.Z" )" + layout + R"(cannot parse ".Z" as "Z07:00")"},
      {"2024-01-01T00:00:00,5Z", R"(parsing time "2024-01-01T00:00:00,5Z" )" + layout + R"(cannot parse "," as ".")"},
      {"2024-01-01T00:00:00.1234567891Z", R"(parsing time "2024-01-01T00:00:00.1234567891Z" )" + layout + R"(cannot parse "1Z" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00+24:00", R"(parsing time "2024-01-01T00:00:00+24:00": timezone hour out of range)"},
      {"2024-01-01T00:00:00+01:60", R"(parsing time "2024-01-01T00:00:00+01:60": timezone minute out of range)"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00Z\n", R"(parsing time "2024-01-01T00:00:00Z\x0a": extra text: "\x0a")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().What(), want);
  }
}

}  // namespace
}  // namespace kavren::base

namespace kavren::base {
namespace {

TEST(RFC3339Test, RandomInstantsRoundTrip) {
  uint64_t seed = 42;
  auto next = [&] {
    // A linear congruential generator with a fixed seed, so a failing instant can be met again.
    // Unsigned overflow wraps by definition. The shift drops the low bits, which repeat with short
    // periods, and leaves 53 bits.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed >> 11;
  };
  const Time lo = Time::FromCivil(1, 1, 1);
  const Time hi = Time::FromCivil(9999, 12, 31, 23, 59, 59, 999'999'999);
  // About 3.2e11 seconds, well within the 53 bits that next() yields, so the remainder can reach
  // the whole range except the very last second.
  const int64_t span = hi.Unix() - lo.Unix();
  for (int i = 0; i < 5000; ++i) {
    const Time t = Time::FromUnix(lo.Unix() + static_cast<int64_t>(next() % static_cast<uint64_t>(span)),
                                  static_cast<int64_t>(next() % 1000'000'000));
    const auto text = FormatRFC3339Nano(t);
    const auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().What();
    EXPECT_EQ(*back, t) << text;
    const auto c = t.UTC();
    // Goes through the civil fields without any text, so it tells a calendar error from a
    // formatting or parsing one.
    EXPECT_EQ(Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos), t) << text;
  }
}

}  // namespace
}  // namespace kavren::base
