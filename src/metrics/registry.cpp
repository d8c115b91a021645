/*
 * Files metrics by name and turns them into exposition text or snapshots. A non-null registration
 * of any kind ends in Add, which searches the six tables and inserts under a single write lock.
 * Reading goes the other way: WritePrometheus and RenderPrometheus take the read lock and let
 * Render walk the tables, building one string with the Append helpers, while GetAllMetrics walks
 * them itself. Values are read from the live metrics during the walk, so one pass is not a single
 * instant across metrics.
 */
#include "metrics/registry.h"

#include <cxxabi.h>
#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "base/strings.h"

namespace kavren::metrics {

namespace detail {
// The demangler returns a malloc'd buffer, so the text is copied before free. On failure the
// mangled name is used instead, and free accepts the null pointer.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : t.name();
  std::free(name);
  return out;
}
}  // namespace detail

namespace {

// These texts appear in registration errors and also identify a table: Add compares them to tell
// its own table from another, so all six must differ. The TYPE line uses String(type) instead,
// which is why a counterVec is exposed as a counter.
constexpr std::string_view kCounter = "counter";
constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kHistogram = "histogram";
constexpr std::string_view kCounterVec = "counterVec";
constexpr std::string_view kGaugeVec = "gaugeVec";
constexpr std::string_view kHistogramVec = "histogramVec";

// A raw newline would end the HELP line early. Backslashes are doubled so that a literal backslash
// followed by n stays distinct from an escaped newline. Quotes pass through because help text is
// not quoted.
void EscapeHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Unlike help text, a label value sits between quotes, so a quote must be escaped too: a"b becomes
// a\"b. The output is at most twice the input's length.
void EscapeLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The name is written unescaped, here and on the sample lines, so it must already be a legal
// metric name.
void AppendHeader(std::string& out, std::string_view name, std::string_view help, MetricType type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  EscapeHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += String(type);
  out += '\n';
}

// "%.0f" of the count as a double: the nearest integer, no decimal point.
void AppendCount(std::string& out, uint64_t v) {
  // A double holds integers exactly up to 2^53; beyond that the text is rounded, so
  // 9007199254740993 prints as 9007199254740992. Histogram counts use std::to_string and keep
  // every digit.
  fmt::format_to(std::back_inserter(out), "{:.0f}", static_cast<double>(v));
}

// "%.4f", with the exposition's texts for the special values.
void AppendSum(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += base::FormatFloat(v);
  } else {
    // Four decimals are fixed: 0.25 prints as 0.2500 and 0.00004 as 0.0000.
    fmt::format_to(std::back_inserter(out), "{:.4f}", v);
  }
}

// Any bound above 1e300 counts as the open last bucket, so both infinity and the largest finite
// double print as +Inf.
std::string BoundText(double bound) { return bound > 1e300 ? "+Inf" : base::FormatFloat(bound); }

// name="value" pairs joined by ","; the pairs are already in label-name order.
std::string LabelList(const LabelPairs& pairs) {
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += ',';
    out += n;
    out += "=\"";
    EscapeLabelValue(out, v);
    out += '"';
  }
  return out;
}

// A family's series always has braces on its _sum and _count lines (empty without labels); a plain
// histogram has none.
void AppendHistogramLines(std::string& out, std::string_view name, bool family, const std::string& labels,
                          const HistogramSnapshot& snap) {
  // Counts are written as the snapshot gives them; no running total is made here.
  for (const auto& b : snap.Buckets) {
    out += name;
    out += "_bucket{";
    // The comma belongs to the labels, so a plain histogram gets {le="0.5"} and a series gets
    // {method="GET",le="0.5"}.
    if (!labels.empty()) {
      out += labels;
      out += ',';
    }
    out += "le=\"";
    out += BoundText(b.Bound);
    out += "\"} ";
    out += std::to_string(b.Count);
    out += '\n';
  }
  const std::string braces = family ? "{" + labels + "}" : std::string();
  out += name;
  out += "_sum";
  out += braces;
  out += ' ';
  AppendSum(out, snap.Sum);
  out += '\n';
  out += name;
  out += "_count";
  out += braces;
  out += ' ';
  out += std::to_string(snap.Count);
  out += '\n';
}

// Expects the write lock to be held. The table's own lookup comes first, so a repeat within one
// kind gets the shorter message, and the insert is reached only when both checks pass.
template <typename Table, typename T>
base::Status Insert(Table& table, std::string_view kind, const std::shared_ptr<T>& m, std::string_view otherOwner) {
  if (table.contains(m->Name())) return base::Fail(base::Errorf("{} {} already registered", kind, m->Name()));
  if (!otherOwner.empty()) {
    return base::Fail(base::Errorf("{} {} already registered as {}", kind, m->Name(), otherOwner));
  }
  table.emplace(m->Name(), m);
  return base::Ok();
}

}  // namespace

MetricsRegistry::MetricsRegistry(std::string service) : service_(std::move(service)) {}

std::shared_ptr<MetricsRegistry> NewMetricsRegistry(std::string_view service) {
  return std::make_shared<MetricsRegistry>(std::string(service));
}

// Takes no lock itself, since Add already holds the non-recursive mutex. A name stands in at most
// one table, so the search order does not affect the answer. The returned view points at a
// constant and stays valid after the lock is released.
std::string_view MetricsRegistry::OwnerOf(std::string_view name) const {
  if (counters_.contains(name)) return kCounter;
  if (gauges_.contains(name)) return kGauge;
  if (histograms_.contains(name)) return kHistogram;
  if (counterVecs_.contains(name)) return kCounterVec;
  if (gaugeVecs_.contains(name)) return kGaugeVec;
  if (histogramVecs_.contains(name)) return kHistogramVec;
  return {};
}

base::Status MetricsRegistry::Register(const AnyMetric& metric) {
  return std::visit(
      [this](const auto& m) -> base::Status {
        using T = typename std::decay_t<decltype(m)>::element_type;
        // A typed null pointer is accepted as a no-op before the dispatch on its kind.
        if (!m) return base::Ok();
        if constexpr (std::is_same_v<T, Counter>) return RegisterCounter(m);
        if constexpr (std::is_same_v<T, Gauge>) return RegisterGauge(m);
        if constexpr (std::is_same_v<T, Histogram>) return RegisterHistogram(m);
        if constexpr (std::is_same_v<T, CounterVec>) return RegisterCounterVec(m);
        if constexpr (std::is_same_v<T, GaugeVec>) return RegisterGaugeVec(m);
        if constexpr (std::is_same_v<T, HistogramVec>) return RegisterHistogramVec(m);
      },
      metric);
}

template <typename T>
base::Status MetricsRegistry::Add(Table<T>& table, std::string_view kind, std::shared_ptr<T> m) {
  // Repeats the null check for callers that use RegisterCounter and its siblings directly, because
  // Name() is read below.
  if (!m) return base::Ok();
  // Held across both the search and the insert, so two threads registering the same name cannot
  // both succeed.
  std::unique_lock lock(mu_);
  std::string_view owner = OwnerOf(m->Name());
  // Only a different kind is passed on as the owner. With a counter named x present, registering a
  // gauge x fails with "gauge x already registered as counter".
  if (owner == kind) owner = {};
  return Insert(table, kind, m, owner);
}

base::Status MetricsRegistry::RegisterCounter(std::shared_ptr<Counter> m) {
  return Add(counters_, kCounter, std::move(m));
}
base::Status MetricsRegistry::RegisterGauge(std::shared_ptr<Gauge> m) { return Add(gauges_, kGauge, std::move(m)); }
base::Status MetricsRegistry::RegisterHistogram(std::shared_ptr<Histogram> m) {
  return Add(histograms_, kHistogram, std::move(m));
}
base::Status MetricsRegistry::RegisterCounterVec(std::shared_ptr<CounterVec> m) {
  return Add(counterVecs_, kCounterVec, std::move(m));
}
base::Status MetricsRegistry::RegisterGaugeVec(std::shared_ptr<GaugeVec> m) {
  return Add(gaugeVecs_, kGaugeVec, std::move(m));
}
base::Status MetricsRegistry::RegisterHistogramVec(std::shared_ptr<HistogramVec> m) {
  return Add(histogramVecs_, kHistogramVec, std::move(m));
}

// MustRegister calls this after each registration in turn, so a throw here stops the ones that
// follow.
void MetricsRegistry::MustRegisterOne(const base::Status& s) {
  if (!s) throw std::logic_error(s.error().Message());
}

// The shared pointer is copied under the lock, so the caller's metric outlives a later Reset.
std::shared_ptr<Counter> MetricsRegistry::GetCounter(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

std::shared_ptr<Gauge> MetricsRegistry::GetGauge(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = gauges_.find(name);
  return it == gauges_.end() ? nullptr : it->second;
}

std::shared_ptr<Histogram> MetricsRegistry::GetHistogram(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = histograms_.find(name);
  return it == histograms_.end() ? nullptr : it->second;
}

// The caller must hold the lock. Map order sorts each section by name, and a blank line closes
// each metric or family; a family without series still gets its header.
void MetricsRegistry::Render(std::string& out) const {
  for (const auto& [name, c] : counters_) {
    AppendHeader(out, name, c->Help(), MetricType::counter);
    out += name;
    out += ' ';
    AppendCount(out, c->Get());
    out += "\n\n";
  }
  for (const auto& [name, g] : gauges_) {
    AppendHeader(out, name, g->Help(), MetricType::gauge);
    out += name;
    out += ' ';
    out += base::FormatFloat(g->Get());
    out += "\n\n";
  }
  for (const auto& [name, h] : histograms_) {
    AppendHeader(out, name, h->Help(), MetricType::histogram);
    // One snapshot supplies the bucket, sum and count lines, so they are not read separately while
    // observations arrive.
    AppendHistogramLines(out, name, false, {}, h->GetSnapshot());
    out += '\n';
  }
  for (const auto& [name, v] : counterVecs_) {
    AppendHeader(out, name, v->Help(), MetricType::counter);
    v->ForEachSeries([&out, &name](const Counter& c) {
      out += name;
      out += '{';
      out += LabelList(c.Labels());
      out += "} ";
      AppendCount(out, c.Get());
      out += '\n';
    });
    out += '\n';
  }
  for (const auto& [name, v] : gaugeVecs_) {
    AppendHeader(out, name, v->Help(), MetricType::gauge);
    v->ForEachSeries([&out, &name](const Gauge& g) {
      out += name;
      out += '{';
      out += LabelList(g.Labels());
      out += "} ";
      out += base::FormatFloat(g.Get());
      out += '\n';
    });
    out += '\n';
  }
  for (const auto& [name, v] : histogramVecs_) {
    AppendHeader(out, name, v->Help(), MetricType::histogram);
    v->ForEachSeries([&out, &name](const Histogram& h) {
      // The histogram's snapshot is taken inside the family's walk, which keeps the lock order:
      // registry, family, histogram.
      AppendHistogramLines(out, name, true, LabelList(h.Labels()), h.GetSnapshot());
    });
    out += '\n';
  }
}

base::Status MetricsRegistry::WritePrometheus(const Sink& sink) const {
  std::shared_lock lock(mu_);
  std::string out;
  Render(out);
  // The sink runs with the read lock held, so it must not call back into this registry's locking
  // methods, and a slow one delays registration. The view it receives is valid only during the
  // call.
  return sink(out);
}

std::string MetricsRegistry::RenderPrometheus() const {
  std::shared_lock lock(mu_);
  std::string out;
  Render(out);
  return out;
}

std::vector<MetricSnapshot> MetricsRegistry::GetAllMetrics() const {
  std::shared_lock lock(mu_);
  std::vector<MetricSnapshot> out;
  for (const auto& [name, c] : counters_) {
    out.push_back(
        {.Name = name, .Type = MetricType::counter, .Value = static_cast<double>(c->Get()), .Count = 0, .Labels = {}});
  }
  for (const auto& [name, g] : gauges_) {
    out.push_back({.Name = name, .Type = MetricType::gauge, .Value = g->Get(), .Count = 0, .Labels = {}});
  }
  for (const auto& [name, h] : histograms_) {
    const HistogramSnapshot snap = h->GetSnapshot();
    // A histogram puts its sum in Value and its number of observations in Count: observing 0.2 and
    // 0.3 gives 0.5 and 2. Plain counters and gauges leave Count at 0.
    out.push_back({.Name = name, .Type = MetricType::histogram, .Value = snap.Sum, .Count = snap.Count, .Labels = {}});
  }
  for (const auto& [name, v] : counterVecs_) v->AppendSnapshots(out);
  for (const auto& [name, v] : gaugeVecs_) v->AppendSnapshots(out);
  for (const auto& [name, v] : histogramVecs_) v->AppendSnapshots(out);
  return out;
}

// All six tables are emptied under one write lock, so a reader sees either all registrations or
// none. A metric that nothing else holds is destroyed here, and its name can be registered again.
void MetricsRegistry::Reset() {
  std::unique_lock lock(mu_);
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
  counterVecs_.clear();
  gaugeVecs_.clear();
  histogramVecs_.clear();
}

}  // namespace kavren::metrics
