#include "waf/audit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/coord_calls.h"
#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "waf/coord_report.h"
#include "waf/vhost.h"
#include "waf/waf_metrics.h"

namespace kavren::waf {

namespace asio = boost::asio;

void boundClientText(std::string& s, std::size_t limit) {
  if (s.size() <= limit) return;
  std::size_t cut = limit;
  // Back to the first byte of a UTF-8 sequence, so that a cut never leaves half a character (at most three
  // bytes back: text that is not UTF-8 is cut where it stands, not emptied).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  s.resize(cut);
}

namespace {

// What every logger that keeps events does first.
void prepare(AuditEvent& e) {
  if (e.Timestamp.IsZero()) e.Timestamp = base::Time::Now();
  boundClientText(e.Host);
  boundClientText(e.VHost);
  boundClientText(e.Method);
  boundClientText(e.Path);
  boundClientText(e.UserAgent);
  // These can come from the client too (forwarded country and address headers).
  boundClientText(e.ClientIP);
  boundClientText(e.Country);
}

void writeEvent(base::json::Writer& w, const AuditEvent& e) {
  w.BeginObject();
  w.Key("timestamp").String(base::FormatRFC3339Nano(e.Timestamp));
  w.Key("action").String(e.Action);
  w.Key("host").String(e.Host);
  if (!e.VHost.empty()) w.Key("vhost").String(e.VHost);
  w.Key("client_ip").String(e.ClientIP);
  if (!e.Method.empty()) w.Key("method").String(e.Method);
  if (!e.Path.empty()) w.Key("path").String(e.Path);
  if (!e.UserAgent.empty()) w.Key("user_agent").String(e.UserAgent);
  if (!e.RuleID.empty()) w.Key("rule_id").String(e.RuleID);
  if (!e.RuleName.empty()) w.Key("rule_name").String(e.RuleName);
  if (!e.Reason.empty()) w.Key("reason").String(e.Reason);
  if (e.Status != 0) w.Key("status").Int(e.Status);
  if (!e.Country.empty()) w.Key("country").String(e.Country);
  if (e.HostBan) w.Key("host_ban").Bool(true);
  w.EndObject();
}

}  // namespace

std::string EncodeAuditEvent(const AuditEvent& e) {
  base::json::Writer w;
  writeEvent(w, e);
  return w.Take();
}

std::string EncodeAuditEvents(const std::vector<AuditEvent>& events) {
  base::json::Writer w;
  w.BeginArray();
  for (const AuditEvent& e : events) writeEvent(w, e);
  w.EndArray();
  return w.Take();
}

// ---- memory ring ----

MemoryAuditLogger::MemoryAuditLogger(int capacity, Metrics* metrics)
    : metrics_(metrics), cap_(std::clamp(capacity, 1, kMaxAuditBuffer)) {}

void MemoryAuditLogger::Record(AuditEvent event) {
  prepare(event);
  metrics::Counter* counted = nullptr;
  if (metrics_ != nullptr && metrics_->AuditEventsTotal) {
    counted = &metrics_->AuditEventsTotal->WithLabelValues({event.Action});
  }
  {
    std::lock_guard lock(mu_);
    const auto cap = static_cast<std::size_t>(cap_);
    if (events_.size() < cap) {
      events_.push_back(std::move(event));
    } else {
      events_[head_] = std::move(event);
    }
    head_ = (head_ + 1) % cap;
    if (size_ < cap) ++size_;
    // Set under the lock, so that a Clear racing this cannot be followed by a stale size.
    if (metrics_ != nullptr && metrics_->AuditBufferSize) metrics_->AuditBufferSize->Set(static_cast<double>(size_));
  }
  if (counted != nullptr) counted->Inc();
}

template <typename Pred>
std::vector<AuditEvent> MemoryAuditLogger::collect(int n, Pred&& keep) const {
  std::vector<AuditEvent> out;
  std::lock_guard lock(mu_);
  const auto cap = static_cast<std::size_t>(cap_);
  for (std::size_t i = 0; i < size_; ++i) {
    const AuditEvent& e = events_[(head_ + cap - 1 - i) % cap];
    if (!keep(e)) continue;
    out.push_back(e);
    if (n > 0 && out.size() == static_cast<std::size_t>(n)) break;
  }
  return out;
}

std::vector<AuditEvent> MemoryAuditLogger::Recent(int n) const {
  return collect(n, [](const AuditEvent&) { return true; });
}

std::vector<AuditEvent> MemoryAuditLogger::RecentByAction(std::string_view action, int n) const {
  return collect(n, [action](const AuditEvent& e) { return e.Action == action; });
}

std::vector<AuditEvent> MemoryAuditLogger::RecentForClientIP(std::string_view ip, int n) const {
  if (ip.empty()) return {};
  return collect(n, [ip](const AuditEvent& e) { return e.ClientIP == ip; });
}

std::vector<AuditEvent> MemoryAuditLogger::RecentForVHost(std::string_view host, int n) const {
  const std::string key = normalizeVHostKeyForAudit(host);
  if (key.empty()) return {};
  return collect(n, [&key](const AuditEvent& e) {
    return normalizeVHostKeyForAudit(e.VHost) == key || normalizeVHostKeyForAudit(e.Host) == key;
  });
}

std::vector<AuditEvent> MemoryAuditLogger::RecentSince(base::Time since, int n) const {
  return collect(n, [since](const AuditEvent& e) { return !e.Timestamp.Before(since); });
}

int MemoryAuditLogger::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(size_);
}

void MemoryAuditLogger::Clear() {
  {
    std::lock_guard lock(mu_);
    std::vector<AuditEvent>().swap(events_);
    head_ = 0;
    size_ = 0;
    if (metrics_ != nullptr && metrics_->AuditBufferSize) metrics_->AuditBufferSize->Set(0);
  }
}

std::shared_ptr<MemoryAuditLogger> NewMemoryAuditLogger(int capacity) {
  return std::make_shared<MemoryAuditLogger>(capacity, &WAFMetrics());
}

std::string normalizeVHostKeyForAudit(std::string_view host) { return DefaultHostKey(host); }

// ---- fan-out ----

MultiAuditLogger::MultiAuditLogger(std::vector<AuditLoggerPtr> sinks) {
  for (auto& s : sinks) {
    if (s) sinks_.push_back(std::move(s));
  }
}

void MultiAuditLogger::Record(AuditEvent event) {
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (i + 1 == sinks_.size()) {
      sinks_[i]->Record(std::move(event));
    } else {
      sinks_[i]->Record(event);
    }
  }
}

std::shared_ptr<MultiAuditLogger> NewMultiAuditLogger(std::vector<AuditLoggerPtr> sinks) {
  return std::make_shared<MultiAuditLogger>(std::move(sinks));
}

AuditLoggerPtr AuditLoggerFromEnv() {
  const char* raw = std::getenv("KAVREN_WAF_AUDIT_BUFFER");
  if (raw == nullptr || raw[0] == '\0') return NewMemoryAuditLogger(kDefaultAuditBuffer);
  auto n = base::Atoi(raw);
  if (!n || *n < 1) return std::make_shared<NoOpAuditLogger>();
  return NewMemoryAuditLogger(static_cast<int>(std::min<int64_t>(*n, kMaxAuditBuffer)));
}

// ---- coordinator sink ----

struct CoordinatorAuditLoggerSink::State {
  State(agent::CoordinatorCalls c, std::size_t capacity) : calls(std::move(c)), queue(capacity) {}

  const agent::CoordinatorCalls calls;
  base::BoundedQueue<AuditEvent> queue;
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> unsent{0};  // still queued when the drain ended
  // stop moves the sender into its drain; cutoff ends a post still under way when Stop stops waiting.
  const base::ContextPtr stop = base::Context::WithCancel(base::Context::Background());
  const base::ContextPtr cutoff = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::condition_variable finishedCv;
  bool finished = false;
};

namespace {

using SinkState = CoordinatorAuditLoggerSink::State;

asio::awaitable<void> postBatch(SinkState& st, std::vector<AuditEvent>& batch, base::ContextPtr ctx) {
  if (batch.empty()) co_return;
  const std::size_t n = batch.size();
  auto req = buildReportRequest(st.calls, kAuditIngestPath, EncodeAuditEvents(batch));
  batch.clear();
  if (!req) co_return;
  auto resp = co_await st.calls.Send(std::move(ctx), std::move(*req));
  if (resp && isSuccessStatus(resp->Status)) st.posted.fetch_add(n, std::memory_order_relaxed);
}

// Marks the sender finished on every way out, including its frame being destroyed with its executor.
struct FinishGuard {
  std::shared_ptr<SinkState> st;
  ~FinishGuard() {
    std::lock_guard lock(st->mu);
    st->finished = true;
    st->finishedCv.notify_all();
  }
};

asio::awaitable<void> runSink(std::shared_ptr<SinkState> st) {
  FinishGuard guard{st};
  using Clock = base::Context::Clock;
  std::vector<AuditEvent> batch;
  batch.reserve(kAuditBatchSize);
  auto tick = Clock::now() + kAuditFlushInterval;
  while (!st->stop->Done()) {
    // Sleep until a full batch is queued, the flush tick comes or the sink stops: recording wakes the
    // sender once per batch, not once per event.
    auto wait = base::Context::WithDeadline(st->stop, tick);
    co_await st->queue.WaitForSize(kAuditBatchSize, wait);
    if (st->stop->Done()) break;
    while (batch.size() < kAuditBatchSize) {
      auto e = st->queue.TryPop();
      if (!e) break;
      batch.push_back(std::move(*e));
    }
    if (batch.size() >= kAuditBatchSize || Clock::now() >= tick) {
      co_await postBatch(*st, batch, base::Context::WithTimeout(st->cutoff, kAuditPostTimeout));
      tick = Clock::now() + kAuditFlushInterval;
    }
  }
  // Drain: what is queued, in full batches, within the drain time.
  auto drain = base::Context::WithTimeout(st->cutoff, kAuditDrainTimeout);
  while (!drain->Done()) {
    if (batch.size() >= kAuditBatchSize) {
      co_await postBatch(*st, batch, drain);
      continue;
    }
    auto e = st->queue.TryPop();
    if (!e) break;
    batch.push_back(std::move(*e));
  }
  co_await postBatch(*st, batch, drain);
}

}  // namespace

CoordinatorAuditLoggerSink::CoordinatorAuditLoggerSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

CoordinatorAuditLoggerSink::~CoordinatorAuditLoggerSink() { Stop(); }

void CoordinatorAuditLoggerSink::Record(AuditEvent event) {
  prepare(event);
  state_->queue.Push(std::move(event));
}

void CoordinatorAuditLoggerSink::Stop() {
  std::call_once(stopOnce_, [this] {
    state_->stop->Cancel();
    std::unique_lock lock(state_->mu);
    auto finished = [this] { return state_->finished; };
    if (!state_->finishedCv.wait_for(lock, std::chrono::nanoseconds(kAuditDrainTimeout.count()), finished)) {
      // The post under way ends at once on the cut; waiting for that keeps its completion from reaching an
      // executor the caller stops next. The cut runs the transport's cancellation callbacks on this thread,
      // so not under mu, which the sender takes as it finishes.
      lock.unlock();
      state_->cutoff->Cancel();
      lock.lock();
      state_->finishedCv.wait_for(lock, std::chrono::seconds(1), finished);
    }
    lock.unlock();
    // What the drain had no time for is counted as dropped, and so is whatever is recorded from now on.
    state_->queue.Close();
    while (state_->queue.TryPop()) state_->unsent.fetch_add(1, std::memory_order_relaxed);
  });
}

uint64_t CoordinatorAuditLoggerSink::Dropped() const {
  return state_->queue.Dropped() + state_->unsent.load(std::memory_order_relaxed);
}

uint64_t CoordinatorAuditLoggerSink::Posted() const { return state_->posted.load(std::memory_order_relaxed); }

std::shared_ptr<CoordinatorAuditLoggerSink> NewCoordinatorAuditLogger(std::string_view url, std::string_view token,
                                                                      int queueCapacity,
                                                                      asio::any_io_executor executor,
                                                                      agent::CoordinatorTrustPtr trust) {
  agent::CoordinatorCalls calls(std::string(url), std::string(base::TrimSpace(token)), kAuditPostTimeout,
                                std::move(trust));
  if (!calls.Enabled()) return nullptr;
  const int capacity = queueCapacity <= 0 ? kDefaultAuditBuffer : std::min(queueCapacity, kMaxAuditBuffer);
  auto state = std::make_shared<SinkState>(std::move(calls), static_cast<std::size_t>(capacity));
  asio::co_spawn(executor, runSink(state), asio::detached);
  return std::make_shared<CoordinatorAuditLoggerSink>(std::move(state));
}

}  // namespace kavren::waf
