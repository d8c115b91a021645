// Labelled families: CounterVec, GaugeVec, HistogramVec. A series is one metric of the family's kind, made on
// first use for one label set and kept for the family's life.
//
// Threading: any thread may call anything. A lookup of an existing series takes no lock; creation takes the
// family's lock and looks again, so two threads asking for one new label set get the same series. The returned series
// stays valid as long as the family and is updated without the family's lock. Lock order: registry, family, histogram.
//
// Label values are made valid UTF-8 with NUL replaced (each invalid sequence and each NUL becomes U+FFFD):
// they come from requests (method, path, host) and the text exposition must stay parseable.
//
// A family holds at most SeriesLimit::maxSeries series (kMaxSeriesPerFamily unless it is given a limit);
// once full, a new label set is counted in the series whose label values are all "other" (same label names),
// so client-chosen values cannot grow memory and scrape size without bound. A family may also refuse label
// sets whose values are too long (SeriesLimit::maxLabelBytes), which go to "other" too. Each observation so
// folded is counted, when the limit names a counter family for it, in the series labelled with the family's
// name.
//
// WithLabelValues with a wrong number of values is a programming error: std::logic_error with the text
// "CounterVec %q: expected %d label values, got %d" (GaugeVec, HistogramVec likewise). The first series of a
// CounterVec checks the family name and throws std::logic_error with the invalid-name text.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric.h"

namespace kavren::metrics {

inline constexpr std::size_t kMaxSeriesPerFamily = 10000;
inline constexpr std::string_view kOverflowLabelValue = "other";

class CounterVec;

struct SeriesLimit {
  std::size_t maxSeries = kMaxSeriesPerFamily;
  // The most bytes a label set's values may hold together (after sanitizing); 0: no bound.
  std::size_t maxLabelBytes = 0;
  // Counts the folded observations under the label "family" = the family's name; may be null.
  std::shared_ptr<CounterVec> folded;
};

namespace detail {

// Insert-only hash index from series key to series, read without any lock: a lookup only loads pointers
// (acquire) and never writes shared memory, so request threads hitting one family do not contend on it.
// Inserts are serialised by the owner's mutex. Nothing is unlinked or freed while the index lives (a bucket
// array replaced on growth is kept), so a reader still walking an old array sees valid nodes.
class SeriesIndex {
 public:
  SeriesIndex();
  ~SeriesIndex();
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;

  void* Find(std::string_view key) const;
  // The caller holds the owner's mutex and has found key absent.
  void Insert(std::string key, void* value);
  std::size_t Size() const { return size_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::string key;
    std::size_t hash;
    void* value;
  };
  struct Node {
    const Entry* entry;
    Node* next;  // fixed before the node is published
  };
  struct Table {
    explicit Table(std::size_t buckets);
    std::size_t mask;
    std::unique_ptr<std::atomic<Node*>[]> heads;
    std::vector<std::unique_ptr<Node>> nodes;
  };
  void Link(Table& t, const Entry* e, bool publish);

  std::atomic<Table*> current_;
  std::vector<std::unique_ptr<Table>> tables_;  // every table made; the current one is last
  std::vector<std::unique_ptr<Entry>> entries_;
  std::atomic<std::size_t> size_{0};
};

template <typename Series>
class Family {
 public:
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  virtual ~Family() = default;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }

  // The series for this label set (any names; not checked against LabelNames()).
  Series& With(const Labels& labels);
  // Pairs the i-th declared label name with the i-th value.
  Series& WithLabelValues(std::span<const std::string_view> values);
  Series& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  std::size_t SeriesCount() const;
  const SeriesLimit& Limit() const { return limit_; }
  // Calls fn for each series under the family's read lock, in ascending order of label pairs.
  void ForEachSeries(const std::function<void(const Series&)>& fn) const;

 protected:
  Family(std::string_view kind, std::string_view name, std::string_view help, std::vector<std::string> labelNames,
         SeriesLimit limit);
  virtual std::shared_ptr<Series> MakeSeries(LabelPairs pairs) = 0;
  // The existing series for a label set, or null; never creates.
  const Series* Find(const Labels& labels) const;

 private:
  template <typename PairsFn>
  Series& Lookup(std::string_view key, std::size_t labelCount, PairsFn&& pairs);
  // The "other" series of key's label names, made on first use; counts the fold.
  template <typename PairsFn>
  Series& Folded(std::string_view key, std::size_t labelCount, PairsFn&& pairs);
  bool Admits(std::string_view key) const;

  std::string kind_;  // "CounterVec", "GaugeVec", "HistogramVec"
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  std::vector<std::size_t> sortedOrder_;         // indices of labelNames_ in ascending name order
  std::vector<std::string> encodedNames_;        // the key form of each name, in sortedOrder_
  SeriesLimit limit_;
  Counter* foldedCounter_ = nullptr;  // limit_.folded's series for this family
  std::atomic<bool> hasOther_{false};  // the "other" series exists; set under mu_
  mutable std::mutex mu_;                        // creation of series; the exposition's walk
  std::vector<std::shared_ptr<Series>> series_;  // owned, in creation order; under mu_
  SeriesIndex index_;
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

}  // namespace detail

class CounterVec : public detail::Family<Counter> {
 public:
  CounterVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
             SeriesLimit limit = {});
  void Inc(const Labels& labels) { With(labels).Inc(); }
  void Add(const Labels& labels, uint64_t delta) { With(labels).Add(delta); }
  // 0 when the series does not exist; never creates one.
  uint64_t Get(const Labels& labels) const;
  MetricType Type() const { return MetricType::counter; }
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

 protected:
  std::shared_ptr<Counter> MakeSeries(LabelPairs pairs) override;
};

class GaugeVec : public detail::Family<Gauge> {
 public:
  GaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
           SeriesLimit limit = {});
  void Set(const Labels& labels, double v) { With(labels).Set(v); }
  void Add(const Labels& labels, double delta) { With(labels).Add(delta); }
  void Sub(const Labels& labels, double delta) { With(labels).Add(-delta); }
  // 0.0 when the series does not exist; never creates one.
  double Get(const Labels& labels) const;
  MetricType Type() const { return MetricType::gauge; }
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

 protected:
  std::shared_ptr<Gauge> MakeSeries(LabelPairs pairs) override;
};

class HistogramVec : public detail::Family<Histogram> {
 public:
  // Every series shares these bounds; an empty list gives each series its own default bounds.
  HistogramVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
               std::vector<double> buckets, SeriesLimit limit = {});
  void Observe(const Labels& labels, double v) { With(labels).Observe(v); }
  MetricType Type() const { return MetricType::histogram; }
  const std::vector<double>& Buckets() const { return buckets_; }
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

 protected:
  std::shared_ptr<Histogram> MakeSeries(LabelPairs pairs) override;

 private:
  std::vector<double> buckets_;
};

std::shared_ptr<CounterVec> NewCounterVec(std::string_view name, std::string_view help,
                                          std::vector<std::string> labelNames, SeriesLimit limit = {});
std::shared_ptr<GaugeVec> NewGaugeVec(std::string_view name, std::string_view help,
                                      std::vector<std::string> labelNames, SeriesLimit limit = {});
std::shared_ptr<HistogramVec> NewHistogramVec(std::string_view name, std::string_view help,
                                              std::vector<std::string> labelNames, std::vector<double> buckets,
                                              SeriesLimit limit = {});

// A label value as the families store it: invalid UTF-8 sequences and NUL bytes each become U+FFFD.
std::string SanitizeLabelValue(std::string_view v);

}  // namespace kavren::metrics
