#include "metrics/family.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "base/strings.h"

namespace kavren::metrics {

namespace {

bool IsPlainASCII(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80) return false;
  }
  return true;
}

bool NeedsSanitizing(std::string_view v) {
  if (IsPlainASCII(v)) return false;
  return v.find('\0') != std::string_view::npos || !base::IsValidUTF8(v);
}

// The series key: each pair as a 4-byte length and the bytes of the name, then of the value. Length
// prefixes make the key unambiguous for any bytes, so distinct label sets never share a key.
void AppendField(std::string& key, std::string_view bytes) {
  const auto len = static_cast<uint32_t>(bytes.size());
  char prefix[sizeof len];
  std::memcpy(prefix, &len, sizeof len);
  key.append(prefix, sizeof len);
  key.append(bytes);
}

void AppendPair(std::string& key, std::string_view name, std::string_view value) {
  AppendField(key, name);
  if (NeedsSanitizing(value)) {
    AppendField(key, base::SanitizeUTF8(value, true));
  } else {
    AppendField(key, value);
  }
}

// The key of the overflow series: the same label names, every value "other".
const std::string& OverflowKey(std::string_view key) {
  thread_local std::string out;
  out.clear();
  std::size_t pos = 0;
  auto next = [&] {
    uint32_t len = 0;
    std::memcpy(&len, key.data() + pos, sizeof len);
    std::string_view field = key.substr(pos + sizeof len, len);
    pos += sizeof len + len;
    return field;
  };
  while (pos < key.size()) {
    AppendField(out, next());
    next();
    AppendField(out, kOverflowLabelValue);
  }
  return out;
}

}  // namespace

std::string SanitizeLabelValue(std::string_view v) {
  return NeedsSanitizing(v) ? base::SanitizeUTF8(v, true) : std::string(v);
}

namespace detail {

template <typename Series>
Family<Series>::Family(std::string_view kind, std::string_view name, std::string_view help,
                       std::vector<std::string> labelNames)
    : kind_(kind), name_(name), help_(help), labelNames_(std::move(labelNames)) {
  sortedOrder_.resize(labelNames_.size());
  std::iota(sortedOrder_.begin(), sortedOrder_.end(), std::size_t{0});
  std::stable_sort(sortedOrder_.begin(), sortedOrder_.end(),
                   [this](std::size_t a, std::size_t b) { return labelNames_[a] < labelNames_[b]; });
}

template <typename Series>
template <typename PairsFn>
Series& Family<Series>::Lookup(std::string_view key, std::size_t labelCount, PairsFn&& pairs) {
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
    if (series_.size() >= kMaxSeriesPerFamily) {
      if (auto it = series_.find(OverflowKey(key)); it != series_.end()) return *it->second;
    }
  }
  std::unique_lock lock(mu_);
  if (auto it = series_.find(key); it != series_.end()) return *it->second;
  std::string_view storeKey = key;
  LabelPairs labelPairs;
  labelPairs.reserve(labelCount);
  if (series_.size() >= kMaxSeriesPerFamily) {
    storeKey = OverflowKey(key);
    if (auto it = series_.find(storeKey); it != series_.end()) return *it->second;
    pairs(labelPairs);
    for (auto& p : labelPairs) p.second = kOverflowLabelValue;
  } else {
    pairs(labelPairs);
  }
  auto series = MakeSeries(std::move(labelPairs));
  Series& ref = *series;
  series_.emplace(std::string(storeKey), std::move(series));
  return ref;
}

template <typename Series>
Series& Family<Series>::With(const Labels& labels) {
  thread_local std::string key;
  key.clear();
  for (const auto& [n, v] : labels) AppendPair(key, n, v);
  return Lookup(key, labels.size(), [&labels](LabelPairs& out) {
    for (const auto& [n, v] : labels) out.emplace_back(n, SanitizeLabelValue(v));
  });
}

template <typename Series>
Series& Family<Series>::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    throw std::logic_error(
        fmt::format("{} {}: expected {} label values, got {}", kind_, Quote(name_), labelNames_.size(), values.size()));
  }
  thread_local std::string key;
  key.clear();
  for (std::size_t i : sortedOrder_) AppendPair(key, labelNames_[i], values[i]);
  return Lookup(key, values.size(), [this, values](LabelPairs& out) {
    for (std::size_t i : sortedOrder_) out.emplace_back(labelNames_[i], SanitizeLabelValue(values[i]));
  });
}

template <typename Series>
const Series* Family<Series>::Find(const Labels& labels) const {
  std::string key;
  for (const auto& [n, v] : labels) AppendPair(key, n, v);
  std::shared_lock lock(mu_);
  auto it = series_.find(std::string_view(key));
  return it == series_.end() ? nullptr : it->second.get();
}

template <typename Series>
std::size_t Family<Series>::SeriesCount() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

template <typename Series>
void Family<Series>::ForEachSeries(const std::function<void(const Series&)>& fn) const {
  std::shared_lock lock(mu_);
  std::vector<const Series*> ordered;
  ordered.reserve(series_.size());
  for (const auto& [k, s] : series_) ordered.push_back(s.get());
  std::sort(ordered.begin(), ordered.end(), [](const Series* a, const Series* b) { return a->Labels() < b->Labels(); });
  for (const Series* s : ordered) fn(*s);
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

}  // namespace detail

namespace {
metrics::Labels ToLabels(const LabelPairs& pairs) { return metrics::Labels(pairs.begin(), pairs.end()); }
}  // namespace

CounterVec::CounterVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames)
    : Family("CounterVec", name, help, std::move(labelNames)) {}

std::shared_ptr<Counter> CounterVec::MakeSeries(LabelPairs pairs) {
  // Series are counters and counter names are checked; a bad family name fails at its first use.
  if (auto st = ValidateMetricName(Name()); !st) throw std::logic_error(st.error().Message());
  return std::make_shared<Counter>(Name(), Help(), std::move(pairs));
}

uint64_t CounterVec::Get(const Labels& labels) const {
  const Counter* c = Find(labels);
  return c ? c->Get() : 0;
}

void CounterVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Counter& c) {
    out.push_back(MetricSnapshot{.Name = Name(),
                                 .Type = MetricType::counter,
                                 .Value = static_cast<double>(c.Get()),
                                 .Count = 0,
                                 .Labels = ToLabels(c.Labels())});
  });
}

GaugeVec::GaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames)
    : Family("GaugeVec", name, help, std::move(labelNames)) {}

std::shared_ptr<Gauge> GaugeVec::MakeSeries(LabelPairs pairs) {
  return std::make_shared<Gauge>(Name(), Help(), std::move(pairs));
}

double GaugeVec::Get(const Labels& labels) const {
  const Gauge* g = Find(labels);
  return g ? g->Get() : 0.0;
}

void GaugeVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Gauge& g) {
    out.push_back(MetricSnapshot{
        .Name = Name(), .Type = MetricType::gauge, .Value = g.Get(), .Count = 0, .Labels = ToLabels(g.Labels())});
  });
}

HistogramVec::HistogramVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                           std::vector<double> buckets)
    : Family("HistogramVec", name, help, std::move(labelNames)), buckets_(std::move(buckets)) {}

std::shared_ptr<Histogram> HistogramVec::MakeSeries(LabelPairs pairs) {
  return std::make_shared<Histogram>(Name(), Help(), buckets_, std::move(pairs));
}

void HistogramVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Histogram& h) {
    const HistogramSnapshot snap = h.GetSnapshot();
    out.push_back(MetricSnapshot{.Name = Name(),
                                 .Type = MetricType::histogram,
                                 .Value = snap.Sum,
                                 .Count = snap.Count,
                                 .Labels = ToLabels(h.Labels())});
  });
}

std::shared_ptr<CounterVec> NewCounterVec(std::string_view name, std::string_view help,
                                          std::vector<std::string> labelNames) {
  return std::make_shared<CounterVec>(name, help, std::move(labelNames));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string_view name, std::string_view help,
                                      std::vector<std::string> labelNames) {
  return std::make_shared<GaugeVec>(name, help, std::move(labelNames));
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string_view name, std::string_view help,
                                              std::vector<std::string> labelNames, std::vector<double> buckets) {
  return std::make_shared<HistogramVec>(name, help, std::move(labelNames), std::move(buckets));
}

}  // namespace kavren::metrics
