// MetricsRegistry: the metrics the node exposes on /metrics and stores, by name, in six tables (plain counters,
// gauges, histograms and the three kinds of family). It holds shared references: registering neither copies
// nor resets a metric, and a metric keeps counting whether or not it is registered.
//
// Threading: registration and Reset take the write lock; exposition, snapshots and the getters take the read
// lock (then each family's and each histogram's, in that order). Metric updates never wait for the registry.
//
// A name may stand in one table only: the exposition would otherwise carry two TYPE lines for it, which
// scrapers refuse. Registering it in a second table fails with "<kind> %s already registered as <kind>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/error.h"
#include "metrics/family.h"
#include "metrics/metric.h"

namespace kavren::metrics {

// Any of the six registrable kinds. A null pointer registers nothing.
using AnyMetric = std::variant<std::shared_ptr<Counter>, std::shared_ptr<Gauge>, std::shared_ptr<Histogram>,
                               std::shared_ptr<CounterVec>, std::shared_ptr<GaugeVec>, std::shared_ptr<HistogramVec>>;

// Receives the whole rendering in one call; its error is WritePrometheus's result.
using Sink = std::function<base::Status(std::string_view)>;

namespace detail {
std::string TypeName(const std::type_info& t);
}

class MetricsRegistry {
 public:
  explicit MetricsRegistry(std::string service);
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  const std::string& Service() const { return service_; }

  // Files the metric in its kind's table. Errors: "counter %s already registered" (gauge, histogram,
  // counterVec, gaugeVec, histogramVec likewise) when the name is in that table; "<kind> %s already
  // registered as <other kind>" when it is in another table. The tables are unchanged on error.
  base::Status Register(const AnyMetric& metric);
  base::Status Register(std::nullptr_t) { return base::Ok(); }
  // Anything else: "unsupported metric type %T".
  template <typename T>
  requires(!std::is_convertible_v<const T&, AnyMetric> && !std::is_null_pointer_v<T>) base::Status Register(const T&) {
    return base::Fail(base::Errorf("unsupported metric type {}", detail::TypeName(typeid(T))));
  }

  base::Status RegisterCounter(std::shared_ptr<Counter> m);
  base::Status RegisterGauge(std::shared_ptr<Gauge> m);
  base::Status RegisterHistogram(std::shared_ptr<Histogram> m);
  base::Status RegisterCounterVec(std::shared_ptr<CounterVec> m);
  base::Status RegisterGaugeVec(std::shared_ptr<GaugeVec> m);
  base::Status RegisterHistogramVec(std::shared_ptr<HistogramVec> m);

  // Register for each in order; the first error throws std::logic_error with its text (the metrics before
  // it stay registered).
  template <typename... M>
  void MustRegister(const M&... metrics) {
    (MustRegisterOne(Register(metrics)), ...);
  }

  // Plain metrics only; null when absent.
  std::shared_ptr<Counter> GetCounter(std::string_view name) const;
  std::shared_ptr<Gauge> GetGauge(std::string_view name) const;
  std::shared_ptr<Histogram> GetHistogram(std::string_view name) const;

  // Text exposition format 0.0.4: plain counters, gauges, histograms, then counter, gauge and histogram
  // families, each section by name, each family's series by label pairs. Rendered into one buffer under the
  // read lock and handed to sink in a single call.
  base::Status WritePrometheus(const Sink& sink) const;
  // The same text as a string (for handlers that must not hold the registry's lock while writing).
  std::string RenderPrometheus() const;

  // One snapshot per plain metric and per series, in the exposition's section order.
  std::vector<MetricSnapshot> GetAllMetrics() const;
  base::Result<std::vector<MetricSnapshot>> Gather() const { return GetAllMetrics(); }

  // Drops every registration; the metrics keep their values.
  void Reset();

 private:
  template <typename T>
  using Table = std::map<std::string, std::shared_ptr<T>, std::less<>>;
  template <typename T>
  base::Status Add(Table<T>& table, std::string_view kind, std::shared_ptr<T> m);
  static void MustRegisterOne(const base::Status& s);
  // The kind whose table holds name, or ""; under the lock.
  std::string_view OwnerOf(std::string_view name) const;
  void Render(std::string& out) const;

  mutable std::shared_mutex mu_;
  Table<Counter> counters_;
  Table<Gauge> gauges_;
  Table<Histogram> histograms_;
  Table<CounterVec> counterVecs_;
  Table<GaugeVec> gaugeVecs_;
  Table<HistogramVec> histogramVecs_;
  std::string service_;
};

std::shared_ptr<MetricsRegistry> NewMetricsRegistry(std::string_view service);

}  // namespace kavren::metrics
