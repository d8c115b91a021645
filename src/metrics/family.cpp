/*
 * Hands out one metric series per label set and caps how many a family creates. A label set
 * becomes a byte key that is looked up without a lock; only on a miss is a series built, under mu_
 * and after a second lookup. Sets beyond the limits are folded into a series whose label values
 * are all replaced by the overflow value. series_ owns the series and the index points at them;
 * neither drops one, so returned references last as long as the family. The counter, gauge and
 * histogram families add how a series is made and turned into snapshots.
 */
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

// True when every byte is ASCII and none is NUL; eight bytes at a time, as this runs for every label value of
// every request.
bool IsPlainASCII(std::string_view v) {
  // (w - kLow) & ~w & kHigh is nonzero when some byte of w is 0: 0x00 - 0x01 wraps to 0xFF, whose
  // top bit ~w keeps, while 0x41 gives 0x40 with no top bit. A borrow can only start at a zero
  // byte, so a word without one is not rejected.
  constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    // memcpy allows a read at any alignment. Byte order does not matter, since one marked byte
    // anywhere is enough.
    std::memcpy(&w, v.data() + i, sizeof w);
    if ((w & kHigh) != 0 || ((w - kLow) & ~w & kHigh) != 0) return false;
  }
  // The last 0 to 7 bytes: of 11, eight are tested above and three here.
  for (; i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b == 0 || b >= 0x80) return false;
  }
  return true;
}

bool NeedsSanitizing(std::string_view v) {
  if (IsPlainASCII(v)) return false;
  // NUL is valid UTF-8, so it needs a test of its own.
  return v.find('\0') != std::string_view::npos || !base::IsValidUTF8(v);
}

// The series key: each pair as a 4-byte length and the bytes of the name, then of the value. Length
// prefixes make the key unambiguous for any bytes, so distinct label sets never share a key.
void AppendField(std::string& key, std::string_view bytes) {
  // The name "a" with the value "bc" takes 4 + 1 + 4 + 2 = 11 bytes. The length is in the
  // machine's own byte order, as ForEachPair reads it back.
  const auto len = static_cast<uint32_t>(bytes.size());
  char prefix[sizeof len];
  std::memcpy(prefix, &len, sizeof len);
  key.append(prefix, sizeof len);
  key.append(bytes);
}

void AppendPair(std::string& key, std::string_view name, std::string_view value) {
  AppendField(key, name);
  // The key holds the cleaned value, as the stored labels do, so raw values that clean to the same
  // text share a series.
  if (NeedsSanitizing(value)) {
    AppendField(key, base::SanitizeUTF8(value, true));
  } else {
    AppendField(key, value);
  }
}

// Calls fn(name, value) for each pair of a key, in order.
template <typename Fn>
void ForEachPair(std::string_view key, Fn&& fn) {
  // Relies on a key built whole by AppendField, as the lengths are not checked against the end. An
  // empty key makes no call.
  std::size_t pos = 0;
  auto next = [&] {
    uint32_t len = 0;
    std::memcpy(&len, key.data() + pos, sizeof len);
    std::string_view field = key.substr(pos + sizeof len, len);
    pos += sizeof len + len;
    return field;
  };
  while (pos < key.size()) {
    // The name is read in its own statement because C++ does not fix the order in which two next()
    // arguments would run.
    const std::string_view name = next();
    fn(name, next());
  }
}

// The bytes of a key's label values together.
std::size_t ValueBytes(std::string_view key) {
  // Names and length prefixes are left out, and values are measured after cleaning, as they stand
  // in the key.
  std::size_t total = 0;
  ForEachPair(key, [&total](std::string_view, std::string_view value) { total += value.size(); });
  return total;
}

// The key of the overflow series: the same label names, every value "other".
const std::string& OverflowKey(std::string_view key) {
  // Reused per thread to save allocations; the returned reference holds this result only until the
  // next call on the same thread.
  thread_local std::string out;
  out.clear();
  ForEachPair(key, [](std::string_view name, std::string_view) {
    AppendField(out, name);
    AppendField(out, kOverflowLabelValue);
  });
  return out;
}

}  // namespace

std::string SanitizeLabelValue(std::string_view v) {
  return NeedsSanitizing(v) ? base::SanitizeUTF8(v, true) : std::string(v);
}

namespace detail {

namespace {
// Must be a power of two, because a bucket is chosen by hash & (buckets - 1): 8 gives the mask 7.
// Doubling keeps it one.
constexpr std::size_t kInitialBuckets = 8;
constexpr std::size_t kMaxLoad = 2;  // entries per bucket before the table doubles
std::size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

SeriesIndex::Table::Table(std::size_t buckets)
    : mask(buckets - 1), heads(std::make_unique<std::atomic<Node*>[]>(buckets)) {
  // Relaxed is enough, as no reader can reach the table before its pointer is stored in current_
  // with release.
  for (std::size_t i = 0; i < buckets; ++i) heads[i].store(nullptr, std::memory_order_relaxed);
}

// The first table exists from the start, so Find does not have to test current_ for null.
SeriesIndex::SeriesIndex() {
  tables_.push_back(std::make_unique<Table>(kInitialBuckets));
  current_.store(tables_.back().get(), std::memory_order_release);
}

SeriesIndex::~SeriesIndex() = default;

// Takes no lock and may miss an entry that is just being inserted, so a caller about to create one
// must look again under its lock. Comparing hashes first spares a string comparison for entries
// that merely share the bucket.
void* SeriesIndex::Find(std::string_view key) const {
  const std::size_t hash = HashKey(key);
  const Table* t = current_.load(std::memory_order_acquire);
  for (const Node* n = t->heads[hash & t->mask].load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->entry->hash == hash && n->entry->key == key) return n->entry->value;
  }
  return nullptr;
}

// Puts the entry in front of its chain, so readers already walking it are not disturbed. publish
// is false while filling a table that no reader can reach yet; the later store of current_ then
// publishes its nodes together.
void SeriesIndex::Link(Table& t, const Entry* e, bool publish) {
  std::atomic<Node*>& head = t.heads[e->hash & t.mask];
  t.nodes.push_back(std::make_unique<Node>(Node{e, head.load(std::memory_order_relaxed)}));
  // Release: a reader that sees the node sees its entry and the rest of the chain.
  head.store(t.nodes.back().get(), publish ? std::memory_order_release : std::memory_order_relaxed);
}

// Needs one writer at a time, which Family ensures by holding mu_, and a key not yet present,
// since duplicates are not looked for.
void SeriesIndex::Insert(std::string key, void* value) {
  const std::size_t hash = HashKey(key);
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(key), hash, value}));
  Table* t = tables_.back().get();
  // With 8 buckets 16 entries fit; the 17th makes 17 > 8 * 2 and leads to a table of 16 buckets.
  if (entries_.size() > (t->mask + 1) * kMaxLoad) {
    // A bigger table is filled before it is published; the old one stays for readers still in it.
    auto bigger = std::make_unique<Table>((t->mask + 1) * 2);
    for (const auto& e : entries_) Link(*bigger, e.get(), false);
    // Later inserts go to the last table only. A reader still in an older one can miss them, which
    // the second lookup under the lock makes good.
    tables_.push_back(std::move(bigger));
    current_.store(tables_.back().get(), std::memory_order_release);
  } else {
    Link(*t, entries_.back().get(), true);
  }
  size_.store(entries_.size(), std::memory_order_release);
}

template <typename Series>
Family<Series>::Family(std::string_view kind, std::string_view name, std::string_view help,
                       std::vector<std::string> labelNames, SeriesLimit limit)
    : kind_(kind), name_(name), help_(help), labelNames_(std::move(labelNames)), limit_(std::move(limit)) {
  // Looked up once and kept as a pointer. The folded family must have exactly one label, which
  // takes this family's name; otherwise WithLabelValues throws here.
  if (limit_.folded) foldedCounter_ = &limit_.folded->WithLabelValues({std::string_view(name_)});
  // Fixes the order by label name once, so callers can pass values in declared order: the names
  // method, code give sortedOrder_ 1, 0, and keys start with code.
  sortedOrder_.resize(labelNames_.size());
  std::iota(sortedOrder_.begin(), sortedOrder_.end(), std::size_t{0});
  std::stable_sort(sortedOrder_.begin(), sortedOrder_.end(),
                   [this](std::size_t a, std::size_t b) { return labelNames_[a] < labelNames_[b]; });
  for (std::size_t i : sortedOrder_) {
    encodedNames_.emplace_back();
    AppendField(encodedNames_.back(), labelNames_[i]);
  }
}

template <typename Series>
bool Family<Series>::Admits(std::string_view key) const {
  // The "other" series is not one of the maxSeries. It is flagged before it is counted, so a size that
  // counts it comes with the flag; a stale size errs on the side of admitting, which the lock checks again.
  const std::size_t size = index_.Size();
  // size > 0 keeps the unsigned subtraction from wrapping when the flag is set but nothing is
  // counted yet. With maxSeries 100 and a size of 100 that includes the overflow series, own is 99
  // and one more set is admitted.
  const std::size_t own = size - (hasOther_.load(std::memory_order_acquire) && size > 0 ? 1 : 0);
  if (own >= limit_.maxSeries) return false;
  // 0 switches the byte limit off; a set of exactly maxLabelBytes still passes.
  return limit_.maxLabelBytes == 0 || ValueBytes(key) <= limit_.maxLabelBytes;
}

template <typename Series>
template <typename PairsFn>
Series& Family<Series>::Folded(std::string_view key, std::size_t labelCount, PairsFn&& pairs) {
  // Counts each folded call, not each distinct label set.
  if (foldedCounter_ != nullptr) foldedCounter_->Inc();
  const std::string& otherKey = OverflowKey(key);
  if (void* found = index_.Find(otherKey)) return *static_cast<Series*>(found);
  std::lock_guard lock(mu_);
  if (void* found = index_.Find(otherKey)) return *static_cast<Series*>(found);
  // The one series past the cap.
  LabelPairs labelPairs;
  labelPairs.reserve(labelCount);
  pairs(labelPairs);
  // pairs delivers the real values; only the names are kept, so the labels agree with OverflowKey.
  for (auto& p : labelPairs) p.second = kOverflowLabelValue;
  auto series = MakeSeries(std::move(labelPairs));
  Series* raw = series.get();
  series_.push_back(std::move(series));
  // Has to come before Insert, which raises the size that Admits reads.
  hasOther_.store(true, std::memory_order_release);
  index_.Insert(otherKey, raw);
  return *raw;
}

template <typename Series>
template <typename PairsFn>
Series& Family<Series>::Lookup(std::string_view key, std::size_t labelCount, PairsFn&& pairs) {
  // Known sets are found before Admits is asked, so they keep working in a full family. pairs runs
  // only when a series is built, so a hit copies no labels.
  if (void* found = index_.Find(key)) return *static_cast<Series*>(found);
  if (!Admits(key)) return Folded(key, labelCount, pairs);
  {
    // This lock ends with the block, before the Folded call below, because Folded takes mu_
    // itself.
    std::lock_guard lock(mu_);
    if (void* found = index_.Find(key)) return *static_cast<Series*>(found);
    // Admits again under the lock: other threads may have filled the family meanwhile.
    if (Admits(key)) {
      LabelPairs labelPairs;
      labelPairs.reserve(labelCount);
      pairs(labelPairs);
      // Made before series_ and the index change, so if MakeSeries throws the family stays as it
      // was.
      auto series = MakeSeries(std::move(labelPairs));
      Series* raw = series.get();
      series_.push_back(std::move(series));
      index_.Insert(std::string(key), raw);
      return *raw;
    }
  }
  return Folded(key, labelCount, pairs);
}

template <typename Series>
Series& Family<Series>::With(const Labels& labels) {
  thread_local std::string key;
  key.clear();
  // Pairs enter the key in the order labels iterates; that order must match sortedOrder_ for a set
  // to reach the same series here and through WithLabelValues.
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
  // Clean values (the usual case) are copied into the key in one pass behind the pre-encoded names.
  std::size_t total = 0;
  bool clean = true;
  for (std::size_t k = 0; k < sortedOrder_.size() && clean; ++k) {
    const std::string_view v = values[sortedOrder_[k]];
    clean = !NeedsSanitizing(v);
    // The name "code" with the value "200" adds 4 + 4 bytes for the encoded name, 4 for the length
    // and 3 for the value, 15 in all.
    total += encodedNames_[k].size() + sizeof(uint32_t) + v.size();
  }
  if (clean) {
    // Sized in full first, as the copies below write through a raw pointer. The bytes must equal
    // what AppendPair would write, or one label set could get two series.
    key.resize(total);
    char* p = key.data();
    for (std::size_t k = 0; k < sortedOrder_.size(); ++k) {
      const std::string_view v = values[sortedOrder_[k]];
      const auto len = static_cast<uint32_t>(v.size());
      std::memcpy(p, encodedNames_[k].data(), encodedNames_[k].size());
      p += encodedNames_[k].size();
      std::memcpy(p, &len, sizeof len);
      p += sizeof len;
      // An empty view may have a null data pointer, which memcpy must not be given even for 0
      // bytes.
      if (!v.empty()) std::memcpy(p, v.data(), v.size());
      p += v.size();
    }
  } else {
    // key is still empty here, since only the other branch sizes it.
    for (std::size_t i : sortedOrder_) AppendPair(key, labelNames_[i], values[i]);
  }
  return Lookup(key, values.size(), [this, values](LabelPairs& out) {
    for (std::size_t i : sortedOrder_) out.emplace_back(labelNames_[i], SanitizeLabelValue(values[i]));
  });
}

template <typename Series>
const Series* Family<Series>::Find(const Labels& labels) const {
  // Builds the key as With does but creates nothing. A set that was folded is not found under its
  // own labels and so reads as absent.
  std::string key;
  for (const auto& [n, v] : labels) AppendPair(key, n, v);
  return static_cast<const Series*>(index_.Find(key));
}

template <typename Series>
std::size_t Family<Series>::SeriesCount() const {
  // Includes the overflow series, so the result can exceed maxSeries.
  return index_.Size();
}

template <typename Series>
void Family<Series>::ForEachSeries(const std::function<void(const Series&)>& fn) const {
  // mu_ stays held while fn runs, so fn must not ask this family for a series that may have to be
  // created. Other threads still find existing series meanwhile.
  std::lock_guard lock(mu_);
  std::vector<const Series*> ordered;
  ordered.reserve(series_.size());
  for (const auto& s : series_) ordered.push_back(s.get());
  // Sorting by labels makes the output order independent of which series was created first.
  std::sort(ordered.begin(), ordered.end(), [](const Series* a, const Series* b) { return a->Labels() < b->Labels(); });
  for (const Series* s : ordered) fn(*s);
}

// The member templates are defined in this .cpp, so other sources can link only to the types
// instantiated here; a new series type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

}  // namespace detail

namespace {
metrics::Labels ToLabels(const LabelPairs& pairs) { return metrics::Labels(pairs.begin(), pairs.end()); }
}  // namespace

CounterVec::CounterVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                       SeriesLimit limit)
    : Family("CounterVec", name, help, std::move(labelNames), std::move(limit)) {}

std::shared_ptr<Counter> CounterVec::MakeSeries(LabelPairs pairs) {
  // Series are counters and counter names are checked; a bad family name fails at its first use.
  if (auto st = ValidateMetricName(Name()); !st) throw std::logic_error(st.error().Message());
  return std::make_shared<Counter>(Name(), Help(), std::move(pairs));
}

uint64_t CounterVec::Get(const Labels& labels) const {
  const Counter* c = Find(labels);
  // A missing series reads as 0 and is not created by asking.
  return c ? c->Get() : 0;
}

void CounterVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Counter& c) {
    // The cast to double is exact for counts up to 2^53, which is 9007199254740992.
    out.push_back(MetricSnapshot{.Name = Name(),
                                 .Type = MetricType::counter,
                                 .Value = static_cast<double>(c.Get()),
                                 .Count = 0,
                                 .Labels = ToLabels(c.Labels())});
  });
}

GaugeVec::GaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                   SeriesLimit limit)
    : Family("GaugeVec", name, help, std::move(labelNames), std::move(limit)) {}

std::shared_ptr<Gauge> GaugeVec::MakeSeries(LabelPairs pairs) {
  return std::make_shared<Gauge>(Name(), Help(), std::move(pairs));
}

double GaugeVec::Get(const Labels& labels) const {
  const Gauge* g = Find(labels);
  // 0.0 can mean an absent series as well as a gauge that stands at zero.
  return g ? g->Get() : 0.0;
}

void GaugeVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Gauge& g) {
    out.push_back(MetricSnapshot{
        .Name = Name(), .Type = MetricType::gauge, .Value = g.Get(), .Count = 0, .Labels = ToLabels(g.Labels())});
  });
}

HistogramVec::HistogramVec(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                           std::vector<double> buckets, SeriesLimit limit)
    : Family("HistogramVec", name, help, std::move(labelNames), std::move(limit)), buckets_(std::move(buckets)) {}

std::shared_ptr<Histogram> HistogramVec::MakeSeries(LabelPairs pairs) {
  // Each series gets the family's one bucket list, so histograms of different label sets have the
  // same bounds.
  return std::make_shared<Histogram>(Name(), Help(), buckets_, std::move(pairs));
}

void HistogramVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  ForEachSeries([&](const Histogram& h) {
    // Taken once, so the sum and the count below come from the same snapshot.
    const HistogramSnapshot snap = h.GetSnapshot();
    out.push_back(MetricSnapshot{.Name = Name(),
                                 .Type = MetricType::histogram,
                                 .Value = snap.Sum,
                                 .Count = snap.Count,
                                 .Labels = ToLabels(h.Labels())});
  });
}

std::shared_ptr<CounterVec> NewCounterVec(std::string_view name, std::string_view help,
                                          std::vector<std::string> labelNames, SeriesLimit limit) {
  return std::make_shared<CounterVec>(name, help, std::move(labelNames), std::move(limit));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string_view name, std::string_view help,
                                      std::vector<std::string> labelNames, SeriesLimit limit) {
  return std::make_shared<GaugeVec>(name, help, std::move(labelNames), std::move(limit));
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string_view name, std::string_view help,
                                              std::vector<std::string> labelNames, std::vector<double> buckets,
                                              SeriesLimit limit) {
  return std::make_shared<HistogramVec>(name, help, std::move(labelNames), std::move(buckets), std::move(limit));
}

}  // namespace kavren::metrics
