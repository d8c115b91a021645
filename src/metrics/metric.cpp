/*
 * Keeps metric values in atomic words that threads update without a mutex, and reads them back as
 * plain numbers. A counter is an integer; a gauge keeps a double as its bit pattern. A histogram
 * spreads its observations over stripes: Observe finds the calling thread's stripe, enters its
 * SnapshotLock shared and updates sum and slots, while GetSnapshot and Reset first take the locks
 * of the existing stripes exclusively. NewCounter passes its name through ValidateMetricName, and
 * Quote, built on the UTF-8 decoder RuneWidth, renders a refused name in the error text.
 */
#include "metrics/metric.h"

#include <fmt/core.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace kavren::metrics {

std::string_view String(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
  }
  // Reached only by a value cast from outside the enumerators.
  return "";
}

const std::vector<double>& DefaultBuckets() {
  // Built once, on the first call, and thread-safe as a function-local static; the reference stays
  // valid while the program runs, and Histogram copies from it.
  static const std::vector<double> kDefault = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kDefault;
}

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Length of the valid UTF-8 sequence at s[i], 0 when invalid (overlong, surrogate, above U+10FFFF, cut).
std::size_t RuneWidth(std::string_view s, std::size_t i, uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t n = 0;
  // The smallest code point that needs n bytes. It exposes overlong forms: C0 AF decodes to 0x2F,
  // which is below 0x80, so the result is 0.
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    const std::size_t w = RuneWidth(s, i, rune);
    if (w == 0) {
      // Only one byte is consumed, so decoding resumes at the next one and a valid character after
      // a stray byte is kept: FF followed by 'a' gives \xffa.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += fmt::format("\\x{:02x}", rune);
        } else if ((rune >= 0x80 && rune < 0xA0) || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
          // C1 controls, line and paragraph separators and the byte order mark would be invisible
          // or break the line. Four digits suffice, as the largest is FEFF.
          out += fmt::format("\\u{:04x}", rune);
        } else {
          out.append(s.substr(i, w));
        }
    }
    i += w;
  }
  out += '"';
  return out;
}

base::Status ValidateMetricName(std::string_view name) {
  // The empty test comes first, so name[0] is never read from an empty name. After that the first
  // bad character ends the loop: "a-b" fails at index 1.
  bool ok = !name.empty() && IsNameStart(name[0]);
  for (std::size_t i = 1; ok && i < name.size(); ++i) ok = IsNameChar(name[i]);
  if (!ok) return base::Fail(base::Errorf("invalid metric name {}: must match [a-zA-Z_][a-zA-Z0-9_]*", Quote(name)));
  return base::Ok();
}

Counter::Counter(std::string name, std::string help, LabelPairs labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void Counter::AddFloat(double delta) {
  // 2^64 exactly; every double below it converts without overflow.
  constexpr double kLimit = 18446744073709551616.0;
  // Written as a negated >= so that NaN, for which every comparison is false, is refused too;
  // +infinity falls to the limit test. 2.9 adds 2.
  if (!(delta >= 0) || delta >= kLimit) return;
  Add(static_cast<uint64_t>(delta));
}

Gauge::Gauge(std::string name, std::string help, LabelPairs labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

double Gauge::Get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

void Gauge::Add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads old with the current bits, so the sum is recomputed from the newest
  // value on each turn.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

namespace detail {

void SnapshotLock::LockShared() {
  for (;;) {
    // The count goes up before the writer bit is tested, so a writer claiming the bit later sees
    // this holder and waits. The acquire pairs with Unlock's release: an observation admitted
    // after a reset works on the cleared slots.
    const uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
    if ((s & kWriter) == 0) return;
    // A snapshot is in progress or waiting: step back so it can finish, then try again.
    state_.fetch_sub(1, std::memory_order_relaxed);
    while (state_.load(std::memory_order_relaxed) & kWriter) std::this_thread::yield();
  }
}

// Works in two phases: claim the writer bit, then wait for the holder count below it to drain.
// With 3 observations inside, state_ goes from 3 to 2^31 + 3, and the caller proceeds at 2^31. Not
// re-entrant: a second Lock by the holder would spin forever.
void SnapshotLock::Lock() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (s & kWriter) {
      std::this_thread::yield();
      s = state_.load(std::memory_order_relaxed);
    } else if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
  }
  // Wait for the observations already inside to leave.
  while ((state_.load(std::memory_order_acquire) & ~kWriter) != 0) std::this_thread::yield();
}

}  // namespace detail

Histogram::Stripe::Stripe(std::size_t n) : slots(std::make_unique<std::atomic<uint64_t>[]>(n)) {
  // Relaxed is enough, because other threads reach a stripe only through the releasing store or
  // exchange that publishes it.
  for (std::size_t i = 0; i < n; ++i) slots[i].store(0, std::memory_order_relaxed);
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> buckets, LabelPairs labels)
    : name_(std::move(name)),
      help_(std::move(help)),
      buckets_(buckets.empty() ? DefaultBuckets() : std::move(buckets)),
      labels_(std::move(labels)) {
  for (std::size_t i = 1; i < buckets_.size(); ++i) {
    // Equal neighbours still count as ascending. The negated form makes a NaN next to another
    // bound clear the flag.
    if (!(buckets_[i - 1] <= buckets_[i])) ascending_ = false;
  }
  // One slot per bound plus one for +Inf. Only stripe 0 is made up front; the others wait for
  // StripeForThisThread.
  stripes_[0].store(new Stripe(buckets_.size() + 1), std::memory_order_release);
}

Histogram::~Histogram() {
  // No thread may still be observing or taking a snapshot here. Stripes never made are null, which
  // delete ignores.
  for (auto& s : stripes_) delete s.load(std::memory_order_acquire);
}

namespace {
// Threads are dealt stripe numbers in turn as they first observe.
std::size_t ThreadStripeNumber() {
  static std::atomic<std::size_t> next{0};
  // The number is shared by all histograms and fixed for the thread's life. The ninth thread gets
  // 8, and 8 % 8 puts it on stripe 0 with the first.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}
}  // namespace

Histogram::Stripe& Histogram::StripeForThisThread() {
  std::atomic<Stripe*>& slot = stripes_[ThreadStripeNumber() % kStripes];
  Stripe* s = slot.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  auto fresh = std::make_unique<Stripe>(buckets_.size() + 1);
  Stripe* expected = nullptr;
  // If another thread published first, the exchange fails, expected receives that stripe and fresh
  // is freed on return.
  if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *expected;  // another thread of this group made it first
}

void Histogram::Observe(double v) {
  const std::size_t n = buckets_.size();
  Stripe& s = StripeForThisThread();
  // Sum and slot change under one shared hold, so a snapshot sees both or neither.
  s.lock.LockShared();
  uint64_t old = s.sumBits.load(std::memory_order_relaxed);
  while (!s.sumBits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                          std::memory_order_relaxed)) {
  }
  if (ascending_) {
    // With bounds 1, 5, 10 a value of 3 stops at slot 1. NaN passes every bound and lands in slot
    // n.
    std::size_t i = 0;
    while (i < n && !(v <= buckets_[i])) ++i;
    s.slots[i].fetch_add(1, std::memory_order_relaxed);
  } else {
    // With bounds 10, 1, 5 a value of 3 goes to slots 0 and 2, and below to the last slot.
    for (std::size_t i = 0; i < n; ++i) {
      if (v <= buckets_[i]) s.slots[i].fetch_add(1, std::memory_order_relaxed);
    }
    s.slots[n].fetch_add(1, std::memory_order_relaxed);
  }
  s.lock.UnlockShared();
}

HistogramSnapshot Histogram::GetSnapshot() const {
  const std::size_t n = buckets_.size();
  HistogramSnapshot snap{.Name = name_, .Help = help_, .Buckets = {}, .Sum = 0, .Count = 0};
  snap.Buckets.resize(n + 1);
  std::vector<uint64_t> slots(n + 1, 0);
  // Every stripe is held at once, so the reading is one moment. Snapshots and resets lock stripes in index
  // order and an observation holds one stripe only, so lockers never wait on each other in a cycle. A stripe
  // made after the locking began holds only later observations and is left out whole.
  Stripe* locked[kStripes] = {};
  for (std::size_t k = 0; k < kStripes; ++k) {
    locked[k] = stripes_[k].load(std::memory_order_acquire);
    if (locked[k]) locked[k]->lock.Lock();
  }
  double sum = 0;
  for (Stripe* s : locked) {
    if (s == nullptr) continue;
    for (std::size_t i = 0; i <= n; ++i) slots[i] += s->slots[i].load(std::memory_order_relaxed);
    sum += std::bit_cast<double>(s->sumBits.load(std::memory_order_relaxed));
  }
  for (Stripe* s : locked) {
    if (s) s->lock.Unlock();
  }
  uint64_t running = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    // Ascending slots 2, 3, 0, 1 become cumulative counts 2, 5, 5, 6; slots of unordered bounds
    // are cumulative already.
    running = ascending_ ? running + slots[i] : slots[i];
    snap.Buckets[i].Count = running;
  }
  snap.Sum = sum;
  snap.Count = snap.Buckets[n].Count;  // every observation is in the +Inf slot
  for (std::size_t i = 0; i < n; ++i) snap.Buckets[i].Bound = buckets_[i];
  snap.Buckets[n].Bound = std::numeric_limits<double>::infinity();
  return snap;
}

// Zeroes the values under the same all-stripe locking as GetSnapshot, but keeps the stripes, since
// threads may hold references to them.
void Histogram::Reset() {
  Stripe* locked[kStripes] = {};
  for (std::size_t k = 0; k < kStripes; ++k) {
    locked[k] = stripes_[k].load(std::memory_order_acquire);
    if (locked[k]) locked[k]->lock.Lock();
  }
  for (Stripe* s : locked) {
    if (s == nullptr) continue;
    for (std::size_t i = 0; i <= buckets_.size(); ++i) s->slots[i].store(0, std::memory_order_relaxed);
    s->sumBits.store(0, std::memory_order_relaxed);
  }
  for (Stripe* s : locked) {
    if (s) s->lock.Unlock();
  }
}

std::shared_ptr<Counter> NewCounter(std::string_view name, std::string_view help) {
  if (auto st = ValidateMetricName(name); !st) throw std::logic_error(st.error().Message());
  return std::make_shared<Counter>(std::string(name), std::string(help));
}

std::shared_ptr<Gauge> NewGauge(std::string_view name, std::string_view help) {
  return std::make_shared<Gauge>(std::string(name), std::string(help));
}

std::shared_ptr<Histogram> NewHistogram(std::string_view name, std::string_view help, std::vector<double> buckets) {
  return std::make_shared<Histogram>(std::string(name), std::string(help), std::move(buckets));
}

}  // namespace kavren::metrics
