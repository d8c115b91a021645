/*
 * Checks how the registry accepts, finds, drops and renders metrics. Expected texts are compared
 * whole in many tests, because section order, label order, escapes and number formats are all part
 * of the output. Metrics are shared objects: the caller keeps its pointer, and changes made
 * through it show in the next render. Registration reports errors as a status, while MustRegister
 * throws the same message as a std::logic_error.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kavren::metrics {
namespace {

// Renders through the sink interface and collects what the sink receives. The status check is an
// EXPECT because gtest's ASSERT macros work only in functions that return void.
std::string Render(const MetricsRegistry& r) {
  std::string out;
  auto st = r.WritePrometheus([&out](std::string_view text) {
    out.append(text);
    return base::Ok();
  });
  EXPECT_TRUE(st.has_value());
  return out;
}

TEST(RegistryTest, SmallRegistryRendersExactly) {
  auto r = NewMetricsRegistry("ingress");
  auto c = NewCounter("app_requests_total", "Requests.\nSecond line with \\ backslash.");
  c->Add(42);
  auto g = NewGauge("app_temperature", "Temperature.");
  g->Set(1000000);
  auto h = NewHistogram("app_latency_seconds", "Latency.", {0.1, 1});
  h->Observe(0.05);
  h->Observe(0.5);
  h->Observe(7);
  auto cv = NewCounterVec("app_hits_total", "Hits.", {"path", "code"});
  // Labels are declared as path, code but render sorted by name, so code comes first. The quote,
  // the backslash and the newline in the value each become a two-character escape.
  cv->WithLabelValues({"/a\"b\\c\nd", "200"}).Inc();
  cv->WithLabelValues({"/", "404"}).Add(3);
  auto gv = NewGaugeVec("app_queue", "Queue.", {"q"});
  gv->WithLabelValues({"x"}).Set(0.00001);
  // A family without series still renders its HELP and TYPE lines, but no sample.
  auto empty = NewGaugeVec("app_idle", "No series yet.", {"q"});
  auto hv = NewHistogramVec("app_size", "Size.", {"host"}, {0.1, 1});
  hv->WithLabelValues({"a"}).Observe(0.05);
  hv->WithLabelValues({"a"}).Observe(0.5);
  // With no labels the bucket lines carry only le, while the sum and count lines keep empty
  // braces.
  auto hvNoLabels = NewHistogramVec("app_plain", "Plain.", {}, {2});
  hvNoLabels->WithLabelValues({}).Observe(1);
  // The output does not follow this order. Sections come by kind: counters, gauges, histograms,
  // then the labelled families in the same sequence. Names are sorted within a section, so
  // app_idle precedes app_queue and app_plain precedes app_size.
  r->MustRegister(c, g, h, cv, gv, empty, hv, hvNoLabels);

  // Bucket counts are cumulative and sums have four decimals: 0.05 + 0.5 + 7 prints as 7.5500,
  // with counts 1, 2 and 3.
  const std::string want =
      "# HELP app_requests_total Requests.\\nSecond line with \\\\ backslash.\n"
      "# TYPE app_requests_total counter\n"
      "app_requests_total 42\n"
      "\n"
      "# HELP app_temperature Temperature.\n"
      "# TYPE app_temperature gauge\n"
      "app_temperature 1e+06\n"
      "\n"
      "# HELP app_latency_seconds Latency.\n"
      "# TYPE app_latency_seconds histogram\n"
      "app_latency_seconds_bucket{le=\"0.1\"} 1\n"
      "app_latency_seconds_bucket{le=\"1\"} 2\n"
      "app_latency_seconds_bucket{le=\"+Inf\"} 3\n"
      "app_latency_seconds_sum 7.5500\n"
      "app_latency_seconds_count 3\n"
      "\n"
      "# HELP app_hits_total Hits.\n"
      "# TYPE app_hits_total counter\n"
      "app_hits_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 1\n"
      "app_hits_total{code=\"404\",path=\"/\"} 3\n"
      "\n"
      "# HELP app_idle No series yet.\n"
      "# TYPE app_idle gauge\n"
      "\n"
      "# HELP app_queue Queue.\n"
      "# TYPE app_queue gauge\n"
      "app_queue{q=\"x\"} 1e-05\n"
      "\n"
      "# HELP app_plain Plain.\n"
      "# TYPE app_plain histogram\n"
      "app_plain_bucket{le=\"2\"} 1\n"
      "app_plain_bucket{le=\"+Inf\"} 1\n"
      "app_plain_sum{} 1.0000\n"
      "app_plain_count{} 1\n"
      "\n"
      "# HELP app_size Size.\n"
      "# TYPE app_size histogram\n"
      "app_size_bucket{host=\"a\",le=\"0.1\"} 1\n"
      "app_size_bucket{host=\"a\",le=\"1\"} 2\n"
      "app_size_bucket{host=\"a\",le=\"+Inf\"} 2\n"
      "app_size_sum{host=\"a\"} 0.5500\n"
      "app_size_count{host=\"a\"} 2\n"
      "\n";
  EXPECT_EQ(Render(*r), want);
  EXPECT_EQ(r->RenderPrometheus(), want);
}

TEST(RegistryTest, UnlabelledFamilySeriesUsesEmptyBraces) {
  auto r = NewMetricsRegistry("s");
  auto cv = NewCounterVec("c_total", "h", {});
  cv->WithLabelValues({}).Inc();
  r->MustRegister(cv);
  // The braces mark a series of a family; a plain counter renders its name without them.
  EXPECT_EQ(Render(*r), "# HELP c_total h\n# TYPE c_total counter\nc_total{} 1\n\n");
}

TEST(RegistryTest, NumberTexts) {
  struct Case {
    double v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs sit on both sides of the switch to exponents: 123456 and 0.0001 are plain, 1000000
  // and 0.00001 are not. 0.1 + 0.2 keeps all 17 digits, so reading the text back gives the same
  // double.
  const Case cases[] = {
      {1000000, "1e+06"}, {123456, "123456"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},
      {0.5, "0.5"},       {inf, "+Inf"},      {-inf, "-Inf"},     {std::nan(""), "NaN"},
      {0, "0"},           {-2.5, "-2.5"},     {1.5e7, "1.5e+07"}, {0.1 + 0.2, "0.30000000000000004"},
      {300, "300"},       {1e21, "1e+21"},
  };
  for (const auto& c : cases) {
    auto r = NewMetricsRegistry("s");
    auto g = NewGauge("g", "h");
    g->Set(c.v);
    r->MustRegister(g);
    EXPECT_EQ(Render(*r), "# HELP g h\n# TYPE g gauge\ng " + c.want + "\n\n") << c.want;
  }
}

TEST(RegistryTest, CounterAboveTwoTo53RendersAsNearestDouble) {
  auto r = NewMetricsRegistry("s");
  auto c = NewCounter("c_total", "h");
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 9007199254740992. The
  // largest 64-bit value rounds up to 2^64 in the same way. Both print all their digits, although
  // a gauge would show such sizes with an exponent.
  c->Add((uint64_t{1} << 53) + 1);
  auto big = NewCounter("big_total", "h");
  big->Add(std::numeric_limits<uint64_t>::max());
  r->MustRegister(c, big);
  const std::string text = Render(*r);
  EXPECT_NE(text.find("\nc_total 9007199254740992\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbig_total 18446744073709551616\n"), std::string::npos) << text;
}

TEST(RegistryTest, HistogramSpecialSums) {
  auto r = NewMetricsRegistry("s");
  auto h = NewHistogram("h", "h", {1e301});
  // Infinity is above 1e301, so the first bucket stays at 0 and only the final one counts it,
  // although both lines read le="+Inf". The sum prints as +Inf, without the four decimals.
  h->Observe(std::numeric_limits<double>::infinity());
  r->MustRegister(h);
  // A bound above 1e300 prints as +Inf, as the final bucket does.
  EXPECT_EQ(Render(*r),
            "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 0\nh_bucket{le=\"+Inf\"} 1\nh_sum +Inf\n"
            "h_count 1\n\n");
}

TEST(RegistryTest, EmptyRegistryRendersNothing) {
  auto r = NewMetricsRegistry("s");
  EXPECT_EQ(Render(*r), "");
  EXPECT_TRUE(r->GetAllMetrics().empty());
  EXPECT_EQ(r->Service(), "s");
}

TEST(RegistryTest, DuplicateNamesWithinAKind) {
  struct Case {
    std::function<base::Status(MetricsRegistry&)> first, second;
    std::string want;
  };
  // Some cases register the second metric through the general Register and others through the
  // function for its kind; the message has the same form either way.
  const Case cases[] = {
      {[](MetricsRegistry& r) { return r.RegisterCounter(NewCounter("x", "1")); },
       [](MetricsRegistry& r) { return r.RegisterCounter(NewCounter("x", "2")); }, "counter x already registered"},
      {[](MetricsRegistry& r) { return r.RegisterGauge(NewGauge("x", "1")); },
       [](MetricsRegistry& r) { return r.Register(NewGauge("x", "2")); }, "gauge x already registered"},
      {[](MetricsRegistry& r) { return r.RegisterHistogram(NewHistogram("x", "1", {})); },
       [](MetricsRegistry& r) { return r.RegisterHistogram(NewHistogram("x", "2", {})); },
       "histogram x already registered"},
      {[](MetricsRegistry& r) { return r.RegisterCounterVec(NewCounterVec("x", "1", {})); },
       [](MetricsRegistry& r) { return r.RegisterCounterVec(NewCounterVec("x", "2", {})); },
       "counterVec x already registered"},
      {[](MetricsRegistry& r) { return r.RegisterGaugeVec(NewGaugeVec("x", "1", {})); },
       [](MetricsRegistry& r) { return r.RegisterGaugeVec(NewGaugeVec("x", "2", {})); },
       "gaugeVec x already registered"},
      {[](MetricsRegistry& r) { return r.RegisterHistogramVec(NewHistogramVec("x", "1", {}, {})); },
       [](MetricsRegistry& r) { return r.Register(NewHistogramVec("x", "2", {}, {})); },
       "histogramVec x already registered"},
  };
  for (const auto& c : cases) {
    // A new registry per case, since the cases all use the name x.
    MetricsRegistry r("s");
    ASSERT_TRUE(c.first(r).has_value());
    const std::string before = r.RenderPrometheus();
    auto st = c.second(r);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    // The help texts "1" and "2" differ, so an unchanged render shows that the refused metric did
    // not replace the first.
    EXPECT_EQ(r.RenderPrometheus(), before) << "the first one stays: " << c.want;
  }
}

// Regression: the same name in two tables gave the exposition two TYPE lines for it, which scrapers refuse.
TEST(RegistryTest, NameInAnotherKindIsRefused) {
  MetricsRegistry r("s");
  auto c = NewCounter("shared", "h");
  c->Add(3);
  ASSERT_TRUE(r.Register(c).has_value());
  struct Case {
    AnyMetric metric;
    std::string want;
  };
  // Names are shared across kinds. The message gives the kind being added first, then the kind
  // that already holds the name.
  const Case cases[] = {
      {NewGauge("shared", "h"), "gauge shared already registered as counter"},
      {NewHistogram("shared", "h", {}), "histogram shared already registered as counter"},
      {NewCounterVec("shared", "h", {}), "counterVec shared already registered as counter"},
      {NewGaugeVec("shared", "h", {}), "gaugeVec shared already registered as counter"},
      {NewHistogramVec("shared", "h", {}, {}), "histogramVec shared already registered as counter"},
  };
  for (const auto& cs : cases) {
    auto st = r.Register(cs.metric);
    ASSERT_FALSE(st.has_value()) << cs.want;
    EXPECT_EQ(st.error().Message(), cs.want);
  }
  EXPECT_EQ(r.GetAllMetrics().size(), 1u);
  // A refused gauge must not be left behind in the gauge table, where this lookup would find it.
  EXPECT_EQ(r.GetGauge("shared"), nullptr);
  EXPECT_THROW(r.MustRegister(NewGaugeVec("shared", "h", {})), std::logic_error);
}

TEST(RegistryTest, NullAndUnsupportedArguments) {
  MetricsRegistry r("s");
  // A null pointer, typed or not, counts as success and adds nothing, as the empty render below
  // confirms.
  EXPECT_TRUE(r.Register(std::shared_ptr<Counter>()).has_value());
  EXPECT_TRUE(r.Register(nullptr).has_value());
  EXPECT_TRUE(r.RegisterHistogramVec(nullptr).has_value());
  EXPECT_EQ(r.RenderPrometheus(), "");
  auto st = r.Register(std::string("text"));
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 tests for a prefix. The rest of the name is left open because the full
  // name of std::string differs between standard libraries.
  EXPECT_EQ(st.error().Message().rfind("unsupported metric type std::", 0), 0u) << st.error().Message();
  auto st2 = r.Register(42);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().Message(), "unsupported metric type int");
}

TEST(RegistryTest, MustRegisterStopsAtTheFirstError) {
  MetricsRegistry r("s");
  auto a = NewCounter("a_total", "h");
  auto b = NewGauge("b", "h");
  auto dup = NewCounter("a_total", "other");
  auto d = NewGauge("d", "h");
  try {
    // Arguments are registered from left to right with no rollback: a and b stay, dup throws, and
    // d is not reached.
    r.MustRegister(a, b, dup, d);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "counter a_total already registered");
  }
  // Compares pointers, which tells the first a_total from the refused one of the same name.
  EXPECT_EQ(r.GetCounter("a_total"), a);
  EXPECT_EQ(r.GetGauge("b"), b);
  EXPECT_EQ(r.GetGauge("d"), nullptr);
}

TEST(RegistryTest, GettersSearchPlainMetricsOnly) {
  MetricsRegistry r("s");
  auto h = NewHistogram("h", "h", {});
  r.MustRegister(h, NewCounterVec("v_total", "h", {}));
  EXPECT_EQ(r.GetHistogram("h"), h);
  // Labelled families are not found by these getters, and a plain metric is found only by the
  // getter of its own kind. Both misses return null.
  EXPECT_EQ(r.GetCounter("v_total"), nullptr);
  EXPECT_EQ(r.GetCounter("h"), nullptr);
}

TEST(RegistryTest, SnapshotsInSectionOrder) {
  MetricsRegistry r("s");
  auto c = NewCounter("c_total", "h");
  c->Add(7);
  auto g = NewGauge("g", "h");
  g->Set(-1.5);
  auto h = NewHistogram("h", "h", {1});
  for (double v : {0.5, 0.5, 0.5, 1.0}) h->Observe(v);
  auto hv = NewHistogramVec("hv", "h", {"host", "mode"}, {});
  hv->WithLabelValues({"a", "http"}).Observe(1);
  auto cv = NewCounterVec("cv_total", "h", {"k"});
  cv->WithLabelValues({"v"}).Inc();
  // Registered in reverse, so the order checked below must come from the registry's sections and
  // not from the calls.
  r.MustRegister(hv, cv, h, g, c);

  auto all = r.Gather();
  ASSERT_TRUE(all.has_value());
  // Stops the test on a wrong size, because the checks below index the list directly.
  ASSERT_EQ(all->size(), 5u);
  const auto& s = *all;
  EXPECT_EQ(s[0].Name, "c_total");
  EXPECT_EQ(s[0].Value, 7.0);
  EXPECT_EQ(s[0].Count, 0u);
  EXPECT_TRUE(s[0].Labels.empty());
  EXPECT_EQ(s[1].Type, MetricType::gauge);
  EXPECT_EQ(s[1].Value, -1.5);
  EXPECT_EQ(s[2].Type, MetricType::histogram);
  // For a histogram, Value holds the sum: three times 0.5 plus 1.0 is 2.5. Count is used only
  // there and stays 0 for the counter above.
  EXPECT_EQ(s[2].Value, 2.5);
  EXPECT_EQ(s[2].Count, 4u);
  EXPECT_EQ(s[3].Name, "cv_total");
  EXPECT_EQ(s[3].Labels, (Labels{{"k", "v"}}));
  EXPECT_EQ(s[4].Name, "hv");
  EXPECT_EQ(s[4].Labels, (Labels{{"host", "a"}, {"mode", "http"}}));
  EXPECT_EQ(s[4].Count, 1u);
}

TEST(RegistryTest, ResetDropsRegistrationsNotValues) {
  MetricsRegistry r("s");
  auto c = NewCounter("c_total", "h");
  r.MustRegister(c);
  c->Inc();
  r.Reset();
  // The caller's pointer keeps the counter alive and usable after the registry lets go of it. Both
  // increments survive, so it reads 2 and renders as 2 once registered again.
  c->Inc();
  EXPECT_EQ(r.RenderPrometheus(), "");
  EXPECT_TRUE(r.GetAllMetrics().empty());
  EXPECT_EQ(c->Get(), 2u);
  EXPECT_TRUE(r.Register(c).has_value());
  EXPECT_EQ(r.RenderPrometheus(), "# HELP c_total h\n# TYPE c_total counter\nc_total 2\n\n");
}

TEST(RegistryTest, SinkErrorIsTheResultAndTheTextComesInOneWrite) {
  MetricsRegistry r("s");
  r.MustRegister(NewCounter("a_total", "h"), NewGauge("b", "h"));
  int writes = 0;
  // The sink fails at once. With two metrics registered, a single call shows that the text is
  // handed over in one piece, and the sink's own error comes back unchanged.
  auto st = r.WritePrometheus([&writes](std::string_view) {
    ++writes;
    return base::Status(base::Fail("broken pipe"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace kavren::metrics
