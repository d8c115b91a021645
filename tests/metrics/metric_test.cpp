/*
 * Checks counters, gauges, histograms, metric name validation and text quoting on objects built
 * directly, with no registry in between. The counter and histogram tables build a fresh object per
 * case, so one case cannot leak its value into the next. Histograms are read through a snapshot,
 * whose buckets are cumulative and end with +Inf. Two tests run writer threads: the gauge test
 * reads after joining them, while the histogram test takes snapshots as they observe.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavren::metrics {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CounterTest, AddWrapsModulo64Bits) {
  struct Case {
    uint64_t start, delta, want;
  };
  // Overflow is defined as wrapping, not saturating: (2^64 - 2) + 5 passes zero and lands on 3,
  // and kMax + kMax is 2^64 - 2, which is kMax - 1.
  const Case cases[] = {
      {kMax, 1, 0},
      {kMax - 1, 5, 3},
      {kMax, kMax, kMax - 1},
      {7, 0, 7},
  };
  for (const auto& c : cases) {
    Counter counter("c_total", "h");
    counter.Add(c.start);
    counter.Add(c.delta);
    EXPECT_EQ(counter.Get(), c.want) << c.start << " + " << c.delta;
  }
}

TEST(CounterTest, AddFloatTruncatesAndIgnoresWhatACounterCannotHold) {
  struct Case {
    double delta;
    uint64_t want;
  };
  // The counter starts at 10, so an ignored value (still 10) can be told from one that cleared the
  // counter. 2.9 adds 2, giving 12, and 1e20 is dropped because it lies above 2^64, about 1.8e19.
  // The last entry is 2^64 - 2048, so adding 10 does not wrap.
  const Case cases[] = {
      {2.9, 12},
      {0.999, 10},
      {0.0, 10},
      {-0.0, 10},
      {-1.5, 10},
      {-kInf, 10},
      {kNaN, 10},
      {kInf, 10},
      {1e20, 10},
      {1e15, 1000000000000010ull},
      // The largest double below 2^64 still fits.
      {18446744073709549568.0, 18446744073709549568ull + 10},
  };
  for (const auto& c : cases) {
    Counter counter("c_total", "h");
    counter.Add(10);
    counter.AddFloat(c.delta);
    EXPECT_EQ(counter.Get(), c.want) << c.delta;
  }
}

TEST(CounterTest, IncResetAndDescription) {
  Counter c("c_total", "help text");
  c.Inc();
  c.Inc();
  EXPECT_EQ(c.Get(), 2u);
  c.Reset();
  EXPECT_EQ(c.Get(), 0u);
  EXPECT_EQ(c.Name(), "c_total");
  EXPECT_EQ(c.Help(), "help text");
  EXPECT_EQ(String(c.Type()), "counter");
}

TEST(GaugeTest, OperationsOnTheFloatWord) {
  Gauge g("g", "h");
  EXPECT_EQ(g.Get(), 0.0);
  // 0.0 == -0.0 holds, so the equality check above cannot see the sign; signbit can.
  EXPECT_FALSE(std::signbit(g.Get()));
  // The finite values here are exact in binary, which is why plain equality works after each step:
  // 1.5 + 2.25 = 3.75, less 0.75 is 3, then +1 -1 -1 leaves 2.
  g.Set(1.5);
  g.Add(2.25);
  EXPECT_EQ(g.Get(), 3.75);
  g.Sub(0.75);
  EXPECT_EQ(g.Get(), 3.0);
  g.Inc();
  g.Dec();
  g.Dec();
  EXPECT_EQ(g.Get(), 2.0);
  g.Set(-kInf);
  EXPECT_EQ(g.Get(), -kInf);
  // Adding opposite infinities gives NaN, and NaN stays through further adds, so the Reset that
  // follows must store a new zero instead of adjusting the old value.
  g.Add(kInf);
  EXPECT_TRUE(std::isnan(g.Get()));
  g.Reset();
  EXPECT_EQ(g.Get(), 0.0);
  g.Set(-0.0);
  EXPECT_TRUE(std::signbit(g.Get()));
  EXPECT_EQ(String(g.Type()), "gauge");
}

TEST(GaugeTest, ConcurrentAddsLoseNothing) {
  Gauge g("g", "h");
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&g, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Even threads add 1 in one step, odd ones add 1 and then a half that they take back. Each
        // round nets 1, so the total is 8 * 20000 = 160000. Multiples of 0.5 this small are exact
        // in a double, so thread order cannot change the sum and a difference means a lost update.
        if (t % 2 == 0) {
          g.Add(1.0);
        } else {
          g.Inc();
          g.Add(0.5);
          g.Sub(0.5);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.Get(), static_cast<double>(kThreads * kPerThread));
}

TEST(MetricNameTest, OnlyCounterNamesAreChecked) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"abc", true},  {"_a1", true},  {"A_b_9", true}, {"1abc", false}, {"", false},
      {"a-b", false}, {"a b", false}, {"a:b", false},  {"ä", false},
  };
  for (const auto& c : cases) {
    // The validator returns an error value, so has_value() is true for a valid name. NewCounter
    // reports the same text as a std::logic_error.
    EXPECT_EQ(ValidateMetricName(c.name).has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_NO_THROW(NewCounter(c.name, "h"));
    } else {
      const std::string want = "invalid metric name " + Quote(c.name) + ": must match [a-zA-Z_][a-zA-Z0-9_]*";
      EXPECT_EQ(ValidateMetricName(c.name).error().Message(), want);
      try {
        NewCounter(c.name, "h");
        ADD_FAILURE() << "no error for " << c.name;
      } catch (const std::logic_error& e) {
        // want is a std::string, so this compares the characters, not two pointers.
        EXPECT_EQ(e.what(), want);
      }
    }
    // Gauges and histograms accept even the names refused above, including the empty one, and keep
    // them unchanged.
    EXPECT_EQ(NewGauge(c.name, "h")->Name(), c.name);
    EXPECT_EQ(NewHistogram(c.name, "h", {})->Name(), c.name);
  }
  EXPECT_EQ(ValidateMetricName("1abc").error().Message(),
            "invalid metric name \"1abc\": must match [a-zA-Z_][a-zA-Z0-9_]*");
}

TEST(QuoteTest, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 3 keeps the text after the NUL, which a plain literal would cut off. A
  // lone 0xff is not valid UTF-8 and becomes an escape, while the valid pair c3 a9 passes through
  // untouched.
  const Case cases[] = {
      {"abc", "\"abc\""},          {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""}, {std::string("a\0b", 3), "\"a\\x00b\""},
      {"\xff", "\"\\xff\""},       {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Takes the counts in bucket order, with +Inf last, so that a whole histogram can be compared in
// one check.
std::vector<uint64_t> Counts(const HistogramSnapshot& s) {
  std::vector<uint64_t> out;
  for (const auto& b : s.Buckets) out.push_back(b.Count);
  return out;
}

TEST(HistogramTest, BucketsAreCumulative) {
  struct Case {
    std::string what;
    std::vector<double> bounds, observed;
    std::vector<uint64_t> want;  // per bound, then +Inf
    double sum;
  };
  // In the first case 0.1 falls in the bucket with bound 0.1, 5 first counts at 10, and 50 only at
  // +Inf, giving 1, 1, 2, 3. With the bounds 10, 1, 5, the values 0.5, 3 and 7 are at or below 10,
  // one is at or below 1 and two are at or below 5.
  const Case cases[] = {
      {"values at and past bounds", {0.1, 1, 10}, {0.1, 5, 50}, {1, 1, 2, 3}, 55.1},
      {"value equal to a bound counts in it", {1, 2}, {1, 2, 2}, {1, 3, 3}, 5},
      {"below every bound", {1, 2}, {-5}, {1, 1, 1}, -5},
      {"infinities", {1}, {kInf, -kInf}, {1, 2}, kNaN},
      {"no observations", {1, 2}, {}, {0, 0, 0}, 0},
      // Bounds are used in the given order, so each bound counts what is at or below it.
      {"unsorted bounds", {10, 1, 5}, {0.5, 3, 7, 20}, {3, 1, 2, 4}, 30.5},
      {"repeated bound", {1, 1}, {1, 2}, {1, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    Histogram h("h", "help", c.bounds);
    for (double v : c.observed) h.Observe(v);
    const HistogramSnapshot s = h.GetSnapshot();
    EXPECT_EQ(Counts(s), c.want) << c.what;
    // An assertion that stops the test, because the loop below indexes the buckets by bound.
    ASSERT_EQ(s.Buckets.size(), c.bounds.size() + 1) << c.what;
    for (std::size_t i = 0; i < c.bounds.size(); ++i) EXPECT_EQ(s.Buckets[i].Bound, c.bounds[i]) << c.what;
    EXPECT_EQ(s.Buckets.back().Bound, kInf) << c.what;
    EXPECT_EQ(s.Count, c.observed.size()) << c.what;
    // NaN never equals itself, so an expected NaN needs its own check.
    if (std::isnan(c.sum)) {
      EXPECT_TRUE(std::isnan(s.Sum)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(s.Sum, c.sum) << c.what;
    }
  }
}

TEST(HistogramTest, NaNCountsOnlyInInfAndPoisonsTheSum) {
  Histogram h("h", "help", {1, 2});
  h.Observe(0.5);
  h.Observe(kNaN);
  const HistogramSnapshot s = h.GetSnapshot();
  // 0.5 counts in all three buckets, while NaN is at or below no bound and so adds only to the
  // last.
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(s.Count, 2u);
  EXPECT_TRUE(std::isnan(s.Sum));
}

TEST(HistogramTest, DefaultBoundsAndSlots) {
  // An empty bounds list selects the default ones. The snapshot then has 12 buckets: 11 bounds and
  // +Inf.
  Histogram empty("h", "help", {});
  EXPECT_EQ(empty.Buckets(), DefaultBuckets());
  EXPECT_EQ(empty.Buckets().size(), 11u);
  const HistogramSnapshot s = empty.GetSnapshot();
  EXPECT_EQ(s.Buckets.size(), 12u);
  EXPECT_EQ(Counts(s), std::vector<uint64_t>(12, 0));
  EXPECT_EQ(s.Sum, 0.0);
  EXPECT_EQ(s.Count, 0u);
  EXPECT_EQ(s.Name, "h");
  EXPECT_EQ(s.Help, "help");
  EXPECT_EQ(DefaultBuckets(), (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));

  Histogram sized("h", "help", {10, 50, 100, 200, 500});
  EXPECT_EQ(sized.GetSnapshot().Buckets.size(), 6u);
}

TEST(HistogramTest, ResetZeroesAndKeepsBounds) {
  Histogram h("h", "help", {1, 2});
  h.Observe(1.5);
  h.Observe(3);
  h.Reset();
  HistogramSnapshot s = h.GetSnapshot();
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(s.Sum, 0.0);
  EXPECT_EQ(s.Count, 0u);
  // Observing again after Reset shows that the bounds are still in use: 0.5 lands in both finite
  // buckets and in +Inf.
  h.Observe(0.5);
  s = h.GetSnapshot();
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(s.Buckets[1].Bound, 2.0);
}

// Snapshots taken while other threads observe must each be from one moment: the count equals the +Inf
// bucket, the buckets never decrease, and (every value being 1 or 3) the sum matches the bucket split.
TEST(HistogramTest, SnapshotsDuringObservationsAreConsistent) {
  Histogram h("h", "help", {2});
  constexpr int kThreads = 6, kPerThread = 20000;
  std::atomic<bool> go{false};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each thread alternates 1 and 3, so half of its values fall under the bound 2. In total
      // 60000 ones and 60000 threes sum to 240000, which is 2.0 * 120000.
      for (int i = 0; i < kPerThread; ++i) h.Observe((i + t) % 2 == 0 ? 1.0 : 3.0);
      // Counted down only after the thread's last Observe, so the reader keeps overlapping with
      // observers until the final one is done.
      --running;
    });
  }
  // The observers start only once the reader runs, and the reader goes on until they are all done.
  bool consistent = true;
  go = true;
  do {
    const HistogramSnapshot s = h.GetSnapshot();
    const uint64_t low = s.Buckets[0].Count, all = s.Buckets[1].Count;
    // The sums are whole numbers far below 2^53 and therefore exact, so any difference means that
    // the snapshot mixed two moments.
    if (s.Count != all || low > all || s.Sum != static_cast<double>(low) * 1 + static_cast<double>(all - low) * 3) {
      consistent = false;
    }
  } while (running.load() > 0);
  for (auto& th : threads) th.join();
  EXPECT_TRUE(consistent);
  const HistogramSnapshot s = h.GetSnapshot();
  EXPECT_EQ(s.Count, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(s.Buckets[0].Count, static_cast<uint64_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(s.Sum, 2.0 * kThreads * kPerThread);
}

}  // namespace
}  // namespace kavren::metrics
