/*
 * Converts instants between seconds and nanoseconds since year 1, Unix counts, system_clock
 * points, calendar fields and RFC 3339 text. FromUnix, FromCivil and Add each bring the nanosecond
 * part into 0..999'999'999, and the accessors and comparisons rely on that. Calendar work goes
 * through day numbers relative to 1970-01-01, which kUnixEpochDays shifts to the internal epoch.
 * Formatting splits an instant with UTC() and prints the fields; parsing consumes the text from
 * left to right in a Parser and hands the checked fields to FromCivil, the zone offset folded into
 * the seconds.
 */
#include "base/time.h"

#include <limits>

namespace kavren::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000'000'000;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kUnixEpochDays = 719162;
// Unix second 0 is internal second 62135596800: add this to go from Unix to internal seconds,
// subtract it to go back.
constexpr int64_t kUnixToInternal = kUnixEpochDays * kSecondsPerDay;

// Rounds towards negative infinity where plain division rounds towards zero, so times before an
// epoch land in the right day: FloorDiv(-1, 86400) is -1 and FloorMod(-1, 86400) is 86399. For a
// positive b the remainder is in 0..b-1.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a civil date (month 1-12, any day count); the civil-from-days algorithm pair below
// works on 400-year eras so it is exact for every year.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March as month 0, then the day: 1 May has month index 2,
  // and (153 * 2 + 2) / 5 = 61 is March's 31 days plus April's 30.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t y;
  int m, d;
};

constexpr Ymd CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the era's leap days before dividing by 365. The last term matters on the era's final
  // day alone: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give a year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Ties both conversions to the year 1 epoch at compile time, so a slip in a constant stops the
// build.
static_assert(DaysFromCivil(1, 1, 1) == -kUnixEpochDays);
static_assert(CivilFromDays(-kUnixEpochDays).y == 1);

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1..12, as it indexes the table unchecked; Parser::Run tests it before it gets
// here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

// The nanos may be negative or exceed a second: FromUnix(0, -1) becomes Unix second -1 with
// 999'999'999 nanoseconds. FromUnixNano depends on this carry.
Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  t.secs_ = seconds + FloorDiv(nanos, kNanosPerSecond) + kUnixToInternal;
  t.nanos_ = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  return t;
}

Time Time::FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto since = tp.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return FromUnix(secs.count(), nanos.count());
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanos) {
  // Out-of-range fields carry over as Go's time.Date does (month 13 is January of the next year).
  int64_t y = year;
  // Zero-based for the division: month 13 gives 12, so one year is carried and January is left;
  // month 0 gives -1, which is December of the previous year.
  int64_t m = static_cast<int64_t>(month) - 1;
  y += FloorDiv(m, 12);
  m = FloorMod(m, 12) + 1;
  // The day is added as a plain count from the 1st, so day 0 is the last day of the previous
  // month.
  const int64_t days = DaysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1) + kUnixEpochDays;
  Time t;
  // Each factor is widened to 64 bits before it is multiplied. A second outside 0..59 simply moves
  // the total, which is how Run applies a zone offset.
  t.secs_ = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
            second + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  return t;
}

int64_t Time::Unix() const { return secs_ - kUnixToInternal; }

// Instants whose nanosecond count does not fit in 64 bits (before 1677 or after 2262, the zero time among
// them) saturate rather than overflow.
int64_t Time::UnixNano() const {
  int64_t out = 0;
  if (__builtin_mul_overflow(Unix(), kNanosPerSecond, &out) || __builtin_add_overflow(out, nanos_, &out))
    return Unix() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

int64_t Time::UnixMilli() const {
  int64_t out = 0;
  // nanos_ is not negative, so this rounds down before 1970 too: Unix second -1 with 999'000'000
  // nanoseconds gives -1000 + 999 = -1.
  if (__builtin_mul_overflow(Unix(), int64_t{1000}, &out) || __builtin_add_overflow(out, nanos_ / 1000'000, &out))
    return Unix() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using Clock = std::chrono::system_clock;
  // Goes through the saturating count, so the zero time arrives as the smallest 64-bit value
  // instead of a wrapped one.
  const int64_t n = UnixNano();
  const auto d = std::chrono::nanoseconds(n);
  using Rep = Clock::duration;
  if (d > std::chrono::duration_cast<std::chrono::nanoseconds>(Rep::max())) return Clock::time_point::max();
  if (d < std::chrono::duration_cast<std::chrono::nanoseconds>(Rep::min())) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Rep>(d));
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  Time t;
  t.secs_ = secs_ + n / kNanosPerSecond;
  // The remainder has the sign of d, so nsec stays between -999'999'999 and 1'999'999'998 and one
  // carry or borrow is enough. Adding -1 ns to a whole second gives -1, hence one second less and
  // 999'999'999.
  int64_t nsec = nanos_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++t.secs_;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --t.secs_;
    nsec += kNanosPerSecond;
  }
  t.nanos_ = static_cast<int32_t>(nsec);
  return t;
}

// Saturates at the largest and smallest Duration, as Go's Time.Sub does.
Duration Time::Sub(Time other) const {
  int64_t out = 0;
  const int64_t secs = secs_ - other.secs_;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, static_cast<int64_t>(nanos_) - other.nanos_, &out))
    return *this < other ? Duration::min() : Duration::max();
  return Duration{out};
}

Time::Civil Time::UTC() const {
  const int64_t days = FloorDiv(secs_, kSecondsPerDay);
  const int64_t rem = FloorMod(secs_, kSecondsPerDay);
  const Ymd ymd = CivilFromDays(days - kUnixEpochDays);
  Civil c{};
  c.year = static_cast<int>(ymd.y);
  c.month = ymd.m;
  c.day = ymd.d;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  // 1970-01-01 is day 719162, and 719163 mod 7 is 4, a Thursday.
  c.weekday = static_cast<int>(FloorMod(days + 1, 7));  // 0001-01-01 was a Monday
  c.yearDay = static_cast<int>(days - (DaysFromCivil(ymd.y, 1, 1) + kUnixEpochDays)) + 1;
  return c;
}

namespace {

// The width is a minimum and does not count the sign: -5 with width 4 becomes "-0005", and a
// longer number is not cut.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  const std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

std::string Format(Time t, bool withFraction) {
  const Time::Civil c = t.UTC();
  std::string out;
  out.reserve(32);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  if (withFraction && c.nanos != 0) {
    std::string frac = std::to_string(c.nanos);
    // to_string loses the leading zeros that give the digits their place: 5'000'000 must become
    // "005000000" before it is trimmed to "005". The trimming ends because nanos is not zero here.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Quotes as Go's time package does: non-ASCII and control bytes as \xNN, '"' and '\' escaped.
std::string QuoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would otherwise be negative and index kHex out of
    // bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// rest_ is what is still to be read, while text_ stays whole for the error messages. The reading
// helpers consume input only on success, so at a failure rest_ still starts with the offending
// text. Both are views: the caller's text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Run() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0, offset = 0;
    // Year: exactly four digits.
    {
      const std::string_view hold = rest_;
      if (rest_.size() < 4 || !Digits(rest_.substr(0, 4))) return CannotParse(hold, "2006");
      year = (rest_[0] - '0') * 1000 + (rest_[1] - '0') * 100 + (rest_[2] - '0') * 10 + (rest_[3] - '0');
      rest_.remove_prefix(4);
    }
    if (!Literal("-")) return CannotParse(rest_, "-");
    if (!Two(month)) return CannotParse(rest_, "01");
    if (month < 1 || month > 12) return OutOfRange("month");
    if (!Literal("-")) return CannotParse(rest_, "-");
    if (!Two(day)) return CannotParse(rest_, "02");
    if (!Literal("T")) return CannotParse(rest_, "T");
    {
      // The hour must have two digits; a single one is reported on its own.
      if (rest_.size() >= 2 && IsDigit(rest_[0]) && rest_[1] == ':') return CannotParse(rest_.substr(0, 1), "15");
      if (!Two(hour)) return CannotParse(rest_, "15");
      if (hour >= 24) return OutOfRange("hour");
    }
    if (!Literal(":")) return CannotParse(rest_, ":");
    if (!Two(minute)) return CannotParse(rest_, "04");
    if (minute >= 60) return OutOfRange("minute");
    if (!Literal(":")) return CannotParse(rest_, ":");
    if (!Two(second)) return CannotParse(rest_, "05");
    if (second >= 60) return OutOfRange("second");
    // A comma before a digit gets its own error, which names the expected "."; a comma without one
    // falls through to the zone check and fails there.
    if (rest_.size() >= 2 && rest_[0] == ',' && IsDigit(rest_[1])) return CannotParse(",", ".");
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      // At most nine digits: a longer fraction cannot be held and is refused.
      rest_.remove_prefix(1);
      int n = 0;
      while (n < 9 && !rest_.empty() && IsDigit(rest_[0])) {
        nanos = nanos * 10 + (rest_[0] - '0');
        rest_.remove_prefix(1);
        ++n;
      }
      // Scales a short fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight more factors
      // of ten make 500'000'000.
      for (; n < 9; ++n) nanos *= 10;
    }
    const std::string_view zoneText = rest_;
    int oh = 0, om = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || rest_[3] != ':' || (rest_[0] != '+' && rest_[0] != '-'))
        return CannotParse(zoneText, "Z07:00");
      if (!Two(rest_.substr(1, 2), oh) || !Two(rest_.substr(4, 2), om)) return CannotParse(zoneText, "Z07:00");
      // "+05:30" gives 19800. The sign is read from rest_[0], so this has to come before the
      // prefix is removed.
      offset = (oh * 60 + om) * 60 * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) return Fail(Error("parsing time " + QuoteTime(text_) + ": extra text: " + QuoteTime(rest_)));
    // The number of days depends on year and month, and the syntax errors go first:
    // "2023-02-30T00:00:00Zx" is reported as extra text, not as a day out of range.
    if (day < 1 || day > DaysIn(month, year)) return OutOfRange("day");
    if (oh >= 24) return OutOfRange("timezone hour");
    if (om >= 60) return OutOfRange("timezone minute");
    // The text is local time at `offset` east of UTC: subtract it to get UTC.
    return Time::FromCivil(static_cast<int>(year), month, day, hour, minute, second - offset, nanos);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool Digits(std::string_view s) {
    for (char c : s)
      if (!IsDigit(c)) return false;
    return true;
  }
  static bool Two(std::string_view s, int& out) {
    if (s.size() < 2 || !IsDigit(s[0]) || !IsDigit(s[1])) return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
  }
  bool Two(int& out) {
    if (!Two(rest_, out)) return false;
    rest_.remove_prefix(2);
    return true;
  }
  bool Literal(std::string_view lit) {
    if (rest_.substr(0, lit.size()) != lit) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  std::unexpected<Error> CannotParse(std::string_view valueElem, std::string_view layoutElem) const {
    return Fail(Error("parsing time " + QuoteTime(text_) + " as " + QuoteTime(kLayout) + ": cannot parse " +
                      QuoteTime(valueElem) + " as " + QuoteTime(layoutElem)));
  }
  std::unexpected<Error> OutOfRange(std::string_view what) const {
    return Fail(Error("parsing time " + QuoteTime(text_) + ": " + std::string(what) + " out of range"));
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

std::string FormatRFC3339Nano(Time t) { return Format(t, true); }
std::string FormatRFC3339(Time t) { return Format(t, false); }

Result<Time> ParseRFC3339(std::string_view text) { return Parser(text).Run(); }

}  // namespace kavren::base
