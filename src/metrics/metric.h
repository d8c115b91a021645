// The node's metric primitives: Counter, Gauge and Histogram, the metric-name rule and the snapshot records
// that the registry and the metric storage read.
//
// Threading: every operation may be called from any thread at any time. Counter and Gauge are single atomic
// words (no lock, no allocation). A Histogram's observations do not exclude one another; a snapshot or a
// reset excludes observations for its short duration, so a snapshot's buckets, sum and count are from one
// moment.
//
// Programming errors (an invalid counter name) throw std::logic_error with the message as text; they happen
// at start-up when the metric sets are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavren::metrics {

enum class MetricType { counter, gauge, histogram };

// "counter", "gauge", "histogram".
std::string_view String(MetricType t);

// Label name to label value.
using Labels = std::map<std::string, std::string, std::less<>>;
// A series' label pairs, sorted by label name (byte order).
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// Default histogram bounds (11 bounds, so 12 count slots).
const std::vector<double>& DefaultBuckets();

// Error "invalid metric name %q: must match [a-zA-Z_][a-zA-Z0-9_]*" unless name matches
// ^[a-zA-Z_][a-zA-Z0-9_]*$ (an empty name fails).
base::Status ValidateMetricName(std::string_view name);

struct HistogramBucket {
  double Bound = 0;
  uint64_t Count = 0;  // observations <= Bound
};

struct HistogramSnapshot {
  std::string Name;
  std::string Help;
  // One per configured bound in order, then a final bucket with Bound = +infinity.
  std::vector<HistogramBucket> Buckets;
  double Sum = 0;
  uint64_t Count = 0;
};

// One plain metric or one series of a family, flattened.
struct MetricSnapshot {
  std::string Name;
  MetricType Type = MetricType::counter;
  double Value = 0;        // counter: count; gauge: value; histogram: sum
  uint64_t Count = 0;      // histogram: number of observations; 0 otherwise
  metrics::Labels Labels;  // empty for a plain metric
};

class Counter {
 public:
  // Does not validate the name; NewCounter does.
  Counter(std::string name, std::string help, LabelPairs labels = {});

  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  // Wraps modulo 2^64.
  void Add(uint64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  // Adds the delta truncated toward zero. A counter never goes down and cannot hold a non-finite value, so a
  // delta that is negative, not a number, or not below 2^64 adds nothing.
  void AddFloat(double delta);
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }
  void Reset() { value_.store(0, std::memory_order_relaxed); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::counter; }
  // The label pairs of a family's series; empty for a plain counter.
  const LabelPairs& Labels() const { return labels_; }

 private:
  std::atomic<uint64_t> value_{0};
  std::string name_;
  std::string help_;
  LabelPairs labels_;
};

class Gauge {
 public:
  Gauge(std::string name, std::string help, LabelPairs labels = {});

  void Set(double v);
  // Compare-and-swap loop: no update is lost under contention.
  void Add(double delta);
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Get() const;
  void Reset() { bits_.store(0, std::memory_order_relaxed); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::gauge; }
  const LabelPairs& Labels() const { return labels_; }

 private:
  std::atomic<uint64_t> bits_{0};  // IEEE-754 bits of a double; 0 is 0.0
  std::string name_;
  std::string help_;
  LabelPairs labels_;
};

namespace detail {
// Reader-writer spin lock that prefers the writer: observations share it and never wait for one another;
// a snapshot or reset (rare, short) takes it alone and new observations wait until it is done, so a steady
// stream of observations cannot starve a scrape.
class SnapshotLock {
 public:
  void LockShared();
  void UnlockShared() { state_.fetch_sub(1, std::memory_order_release); }
  void Lock();
  void Unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  std::atomic<uint32_t> state_{0};
};
}  // namespace detail

class Histogram {
 public:
  // An empty bound list gives the default bounds. Bounds are used in the order given, neither sorted nor
  // validated.
  Histogram(std::string name, std::string help, std::vector<double> buckets, LabelPairs labels = {});
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts v in every bucket whose bound is >= v and in the +Inf bucket; NaN only in +Inf (and the sum
  // becomes NaN).
  void Observe(double v);
  HistogramSnapshot GetSnapshot() const;
  void Reset();

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::histogram; }
  const LabelPairs& Labels() const { return labels_; }
  const std::vector<double>& Buckets() const { return buckets_; }

 private:
  // Observations are spread over stripes, one per group of threads, each with its own lock word, sum and
  // slots, so threads observing one series do not contend on shared cache lines. A stripe is made when a
  // thread of its group first observes; a snapshot or reset locks every stripe at once.
  static constexpr std::size_t kStripes = 8;
  struct alignas(64) Stripe {
    explicit Stripe(std::size_t slots);
    detail::SnapshotLock lock;
    std::atomic<uint64_t> sumBits{0};
    std::unique_ptr<std::atomic<uint64_t>[]> slots;  // buckets_.size() + 1
  };
  Stripe& StripeForThisThread();

  std::string name_;
  std::string help_;
  std::vector<double> buckets_;
  // With ascending bounds each observation lands in exactly one slot (the first bound >= v, else the last
  // slot) and snapshots sum the slots up; with bounds in any other order every matching bound's slot counts
  // it, as the cumulative definition requires. Either way the snapshot is the same, and the count of
  // observations is the +Inf bucket's.
  bool ascending_ = true;
  mutable std::atomic<Stripe*> stripes_[kStripes] = {};
  LabelPairs labels_;
};

// NewCounter validates the name and throws std::logic_error with the ValidateMetricName error's text.
std::shared_ptr<Counter> NewCounter(std::string_view name, std::string_view help);
// Names are not validated.
std::shared_ptr<Gauge> NewGauge(std::string_view name, std::string_view help);
std::shared_ptr<Histogram> NewHistogram(std::string_view name, std::string_view help, std::vector<double> buckets);

// Go's %q for the texts of errors that name a metric: double quotes, backslash escapes.
std::string Quote(std::string_view s);

}  // namespace kavren::metrics
