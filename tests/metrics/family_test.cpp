#include "metrics/family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavren::metrics {
namespace {

TEST(FamilyTest, WithMakesOneSeriesPerLabelSet) {
  auto v = NewCounterVec("req_total", "h", {"method", "path"});
  Counter& a = v->With({{"method", "GET"}, {"path", "/"}});
  Labels reordered;
  reordered.emplace("path", "/");
  reordered.emplace("method", "GET");
  EXPECT_EQ(&v->With(reordered), &a);
  EXPECT_EQ(&v->WithLabelValues({"GET", "/"}), &a);
  EXPECT_NE(&v->WithLabelValues({"/", "GET"}), &a);
  EXPECT_EQ(v->SeriesCount(), 2u);
  EXPECT_EQ(a.Labels(), (LabelPairs{{"method", "GET"}, {"path", "/"}}));
  EXPECT_EQ(a.Name(), "req_total");
  EXPECT_EQ(a.Help(), "h");

  // The label pairs of a series are sorted by name, whatever the declared order.
  auto g = NewGaugeVec("g", "h", {"zone", "app"});
  EXPECT_EQ(g->WithLabelValues({"z1", "a1"}).Labels(), (LabelPairs{{"app", "a1"}, {"zone", "z1"}}));
}

TEST(FamilyTest, EmptyLabelSetIsOneSeries) {
  auto v = NewCounterVec("c_total", "h", {});
  Counter& a = v->With({});
  EXPECT_EQ(&v->WithLabelValues({}), &a);
  EXPECT_TRUE(a.Labels().empty());
  EXPECT_EQ(v->SeriesCount(), 1u);
}

TEST(FamilyTest, SeparatorLikeValuesStayDistinct) {
  // Values holding the characters a naive key would use as separators must not collide.
  auto v = NewCounterVec("c_total", "h", {"a", "b"});
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"x,b=y", ""}, {"x", "y"},   {"x=", "y"},  {"x", "=y"}, {"\"", "\\"},
      {"\"\\", ""},  {"a\nb", ""}, {"a", "\nb"}, {"", ""},    {"x,", "y"},
  };
  std::set<const Counter*> seen;
  for (const auto& [a, b] : sets) {
    Counter& c = v->WithLabelValues({a, b});
    EXPECT_EQ(c.Labels(), (LabelPairs{{"a", a}, {"b", b}}));
    seen.insert(&c);
  }
  EXPECT_EQ(seen.size(), sets.size());
  // A label named like part of another pair's value is a different set too.
  auto w = NewCounterVec("w_total", "h", {});
  EXPECT_NE(&w->With({{"a", "x,b=y"}}), &w->With({{"a", "x"}, {"b", "y"}}));
}

TEST(FamilyTest, GetNeverCreates) {
  auto c = NewCounterVec("c_total", "h", {"k"});
  EXPECT_EQ(c->Get({{"k", "v"}}), 0u);
  EXPECT_EQ(c->SeriesCount(), 0u);
  c->Add({{"k", "v"}}, 5);
  c->Inc({{"k", "v"}});
  EXPECT_EQ(c->Get({{"k", "v"}}), 6u);

  auto g = NewGaugeVec("g", "h", {"k"});
  EXPECT_EQ(g->Get({{"k", "v"}}), 0.0);
  EXPECT_EQ(g->SeriesCount(), 0u);
  g->Set({{"k", "v"}}, 2.5);
  g->Add({{"k", "v"}}, 1);
  g->Sub({{"k", "v"}}, 0.5);
  EXPECT_EQ(g->Get({{"k", "v"}}), 3.0);

  auto h = NewHistogramVec("h", "h", {"k"}, {1});
  h->Observe({{"k", "v"}}, 0.5);
  EXPECT_EQ(h->With({{"k", "v"}}).GetSnapshot().Count, 1u);
}

TEST(FamilyTest, WrongLabelCountIsAProgrammingError) {
  struct Case {
    std::string kind;
    std::function<void()> call;
    std::string want;
  };
  auto c = NewCounterVec("c_total", "h", {"a", "b"});
  auto g = NewGaugeVec("g\"q", "h", {"a"});
  auto h = NewHistogramVec("h", "h", {}, {});
  const Case cases[] = {
      {"counter", [&] { c->WithLabelValues({"x"}); }, "CounterVec \"c_total\": expected 2 label values, got 1"},
      {"gauge",
       [&] {
         g->WithLabelValues({"x", "y", "z"});
       },
       "GaugeVec \"g\\\"q\": expected 1 label values, got 3"},
      {"histogram", [&] { h->WithLabelValues({"x"}); }, "HistogramVec \"h\": expected 0 label values, got 1"},
  };
  for (const auto& cs : cases) {
    try {
      cs.call();
      ADD_FAILURE() << cs.kind << ": no error";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), cs.want) << cs.kind;
    }
  }
  EXPECT_EQ(c->SeriesCount(), 0u);
}

TEST(FamilyTest, CounterFamilyNameIsCheckedAtFirstSeries) {
  auto bad = NewCounterVec("bad-name", "h", {"k"});
  EXPECT_THROW(bad->WithLabelValues({"v"}), std::logic_error);
  EXPECT_EQ(bad->SeriesCount(), 0u);
  auto gauge = NewGaugeVec("bad-name", "h", {"k"});
  EXPECT_NO_THROW(gauge->WithLabelValues({"v"}));
}

TEST(FamilyTest, HistogramSeriesShareFamilyBounds) {
  auto shared = NewHistogramVec("h", "h", {"k"}, {1, 2});
  EXPECT_EQ(shared->WithLabelValues({"a"}).Buckets(), (std::vector<double>{1, 2}));
  auto defaults = NewHistogramVec("h", "h", {"k"}, {});
  EXPECT_EQ(defaults->WithLabelValues({"a"}).Buckets(), DefaultBuckets());
}

// Regression: label values come from requests; invalid UTF-8 or a NUL in one made every later scrape
// unparseable. They are stored with U+FFFD in place of each bad byte.
TEST(FamilyTest, LabelValuesAreMadeValidUTF8WithoutNUL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/plain.css", "/plain.css"},
      {"/\xff.css", "/\xef\xbf\xbd.css"},
      {std::string("/\0.css", 6), "/\xef\xbf\xbd.css"},
      {"/\xc3(", "/\xef\xbf\xbd("},                              // cut sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"/h\xc3\xa9llo", "/h\xc3\xa9llo"},                        // valid UTF-8 kept
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      // Longer values are scanned eight bytes at a time; a bad byte anywhere must still be found.
      {"/abcdefgh/\xffxyz", "/abcdefgh/\xef\xbf\xbdxyz"},
      {std::string("/abcdefghijklmn\0", 16), "/abcdefghijklmn\xef\xbf\xbd"},
      {std::string("/abcdefg\0", 9), "/abcdefg\xef\xbf\xbd"},
      {"/abcdefghijklmnopqrstuvwxyz\x7f", "/abcdefghijklmnopqrstuvwxyz\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeLabelValue(c.in), c.want);
    auto v = NewCounterVec("c_total", "h", {"path"});
    Counter& s = v->WithLabelValues({c.in});
    EXPECT_EQ(s.Labels(), (LabelPairs{{"path", c.want}}));
    // The stored form and the raw form name the same series, through both lookups.
    EXPECT_EQ(&v->With({{"path", c.want}}), &s);
    EXPECT_EQ(&v->With({{"path", c.in}}), &s);
  }
}

TEST(FamilyTest, CleanAndSanitizedValuesMixInOneLabelSet) {
  auto v = NewCounterVec("c_total", "h", {"method", "path", "host"});
  Counter& s = v->WithLabelValues({"GET", "/\xff", "example.com"});
  EXPECT_EQ(s.Labels(), (LabelPairs{{"host", "example.com"}, {"method", "GET"}, {"path", "/\xef\xbf\xbd"}}));
  EXPECT_EQ(&v->WithLabelValues({"GET", "/\xef\xbf\xbd", "example.com"}), &s);
  EXPECT_EQ(&v->With({{"host", "example.com"}, {"method", "GET"}, {"path", "/\xff"}}), &s);
  EXPECT_EQ(v->SeriesCount(), 1u);
}

// Regression: a client requesting "/r1.css", "/r2.css" ... grew every family without bound. Past the cap,
// new label sets share the series whose values are all "other".
TEST(FamilyTest, SeriesCapFoldsNewLabelSetsIntoOther) {
  auto v = NewCounterVec("c_total", "h", {"method", "path"});
  for (std::size_t i = 0; i < kMaxSeriesPerFamily; ++i) v->WithLabelValues({"GET", "/r" + std::to_string(i)}).Inc();
  EXPECT_EQ(v->SeriesCount(), kMaxSeriesPerFamily);

  Counter& other = v->WithLabelValues({"GET", "/new1"});
  EXPECT_EQ(other.Labels(), (LabelPairs{{"method", "other"}, {"path", "other"}}));
  EXPECT_EQ(&v->WithLabelValues({"POST", "/new2"}), &other);
  EXPECT_EQ(&v->With({{"method", "PUT"}, {"path", "/new3"}}), &other);
  EXPECT_EQ(v->SeriesCount(), kMaxSeriesPerFamily + 1);
  // Series made before the cap keep counting on their own.
  Counter& first = v->WithLabelValues({"GET", "/r0"});
  first.Inc();
  EXPECT_EQ(first.Get(), 2u);
  EXPECT_EQ(v->Get({{"method", "GET"}, {"path", "/new1"}}), 0u);
}

// A family with a limit of its own: past maxSeries, or for values longer than maxLabelBytes together, the
// label set goes to "other"; every observation so folded is counted under the family's name.
TEST(FamilyTest, OwnLimitFoldsByCountAndByLengthAndCountsTheFolds) {
  auto folded = NewCounterVec("folded_total", "h", {"family"});
  auto v = NewCounterVec("c_total", "h", {"method", "path"}, {.maxSeries = 3, .maxLabelBytes = 9, .folded = folded});
  auto h = NewHistogramVec("d_seconds", "h", {"path"}, {1}, {.maxSeries = 1, .folded = folded});
  struct Case {
    const char* method;
    std::string path;
    bool own;
  };
  const std::vector<Case> cases = {
      {"GET", "/a", true},            // 5 bytes of values
      {"GET", "/12345", true},        // 9 bytes
      {"GET", "/123456", false},      // 10 bytes: too long while the family has room
      {"GET", "/\xff\xff", false},  // 6 bytes as sent, 10 as stored (each bad byte becomes U+FFFD)
      {"PUT", "/b", true},         // the third series
      {"PUT", "/c", false},        // the family is full
      {"GET", "/a", true},         // known label sets count on their own
  };
  for (const auto& c : cases) {
    Counter& s = v->WithLabelValues({c.method, c.path});
    s.Inc();
    if (c.own) {
      EXPECT_EQ(s.Labels(), (LabelPairs{{"method", c.method}, {"path", SanitizeLabelValue(c.path)}})) << c.path;
    } else {
      EXPECT_EQ(s.Labels(), (LabelPairs{{"method", "other"}, {"path", "other"}})) << c.path;
    }
  }
  EXPECT_EQ(v->SeriesCount(), 4u);
  EXPECT_EQ(v->Get({{"method", "other"}, {"path", "other"}}), 3u);
  EXPECT_EQ(v->Get({{"method", "GET"}, {"path", "/a"}}), 2u);
  EXPECT_EQ(folded->Get({{"family", "c_total"}}), 3u);

  h->WithLabelValues({"/x"}).Observe(0.5);
  h->WithLabelValues({"/y"}).Observe(0.5);
  h->WithLabelValues({"/z"}).Observe(0.5);
  EXPECT_EQ(h->SeriesCount(), 2u);
  EXPECT_EQ(folded->Get({{"family", "d_seconds"}}), 2u);
}

// Threads racing past a cap: the family never holds more than the cap and "other", and no observation is
// lost or counted twice.
TEST(FamilyTest, ConcurrentLabelSetsPastTheCapLoseNothing) {
  auto folded = NewCounterVec("folded_total", "h", {"family"});
  auto v = NewCounterVec("c_total", "h", {"k"}, {.maxSeries = 50, .folded = folded});
  constexpr int kThreads = 8, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&v, t] {
      for (int i = 0; i < kPerThread; ++i) v->WithLabelValues({std::to_string(t * kPerThread + i)}).Inc();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(v->SeriesCount(), 51u);
  uint64_t total = 0;
  v->ForEachSeries([&total](const Counter& c) { total += c.Get(); });
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(folded->Get({{"family", "c_total"}}), static_cast<uint64_t>(kThreads * kPerThread - 50));
}

TEST(FamilyTest, ConcurrentFirstUseGivesOneSeries) {
  auto v = NewHistogramVec("h", "h", {"k"}, {1});
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&v] {
      for (int i = 0; i < kPerThread; ++i) v->WithLabelValues({std::to_string(i % 50)}).Observe(0.5);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(v->SeriesCount(), 50u);
  uint64_t total = 0;
  v->ForEachSeries([&total](const Histogram& h) { total += h.GetSnapshot().Count; });
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kPerThread));
}

// Lookups run without a lock while other threads add series and the index grows: every lookup must still
// return the series of its own label set, and each label set must end with exactly one series.
TEST(FamilyTest, LookupsStayRightWhileTheIndexGrows) {
  auto v = NewCounterVec("c_total", "h", {"k"});
  constexpr int kThreads = 8, kKeys = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&v, &wrong, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string((i * 7 + t * 13) % kKeys);
        Counter& c = v->WithLabelValues({key});
        if (c.Labels() != LabelPairs{{"k", key}}) ++wrong;
        c.Inc();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(v->SeriesCount(), static_cast<std::size_t>(kKeys));
  uint64_t total = 0;
  v->ForEachSeries([&total](const Counter& c) { total += c.Get(); });
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kKeys));
}

TEST(FamilyTest, SnapshotsOfEverySeries) {
  auto c = NewCounterVec("c_total", "h", {"k"});
  c->WithLabelValues({"b"}).Add(2);
  c->WithLabelValues({"a"}).Add(1);
  std::vector<MetricSnapshot> out;
  c->AppendSnapshots(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Labels, (Labels{{"k", "a"}}));
  EXPECT_EQ(out[0].Value, 1.0);
  EXPECT_EQ(out[1].Value, 2.0);
  EXPECT_EQ(out[1].Type, MetricType::counter);
  EXPECT_EQ(out[1].Count, 0u);

  auto h = NewHistogramVec("h", "h", {"k"}, {1});
  h->WithLabelValues({"a"}).Observe(0.5);
  h->WithLabelValues({"a"}).Observe(2);
  out.clear();
  h->AppendSnapshots(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, MetricType::histogram);
  EXPECT_EQ(out[0].Value, 2.5);
  EXPECT_EQ(out[0].Count, 2u);
  EXPECT_EQ(out[0].Name, "h");

  auto g = NewGaugeVec("g", "h", {"k"});
  g->WithLabelValues({"a"}).Set(-1.5);
  out.clear();
  g->AppendSnapshots(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, MetricType::gauge);
  EXPECT_EQ(out[0].Value, -1.5);
}

}  // namespace
}  // namespace kavren::metrics
