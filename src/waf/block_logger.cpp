#include "waf/block_logger.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/coord_calls.h"
#include "base/bounded_queue.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "base/token_bucket.h"
#include "net/http/http.h"
#include "server/logger.h"
#include "waf/audit.h"
#include "waf/client_ip.h"
#include "waf/coord_report.h"
#include "waf/resolver.h"

namespace kavren::waf {

namespace asio = boost::asio;

bool ShouldEscalateRuleToFirewall(const Rule& rule) {
  if (base::EqualFoldASCII(base::TrimSpace(rule.ID), "kavren-auth-abuse-pressure")) return true;
  const std::string category = base::ToLowerASCII(base::TrimSpace(rule.Category));
  return category == "abuse" || category == "scanner";
}

std::string defaultFirewallBanReason(const Rule& rule) {
  const std::string category = base::ToLowerASCII(base::TrimSpace(rule.Category));
  if (category == "abuse") return "waf_abuse_pressure";
  if (category == "scanner") return "waf_scanner";
  return "waf_block";
}

std::string encodeBlockIngestRequest(const BlockRecord& r) {
  base::json::Writer w;
  w.BeginObject();
  if (!r.RuleID.empty()) w.Key("rule_id").String(r.RuleID);
  w.Key("client_ip").String(r.ClientIP);
  if (r.ASN) w.Key("asn").Int(*r.ASN);
  if (r.ISP) w.Key("isp").String(*r.ISP);
  if (r.Country) w.Key("country").String(*r.Country);
  w.Key("request_uri").String(r.RequestURI);
  w.Key("request_method").String(r.RequestMethod);
  if (!r.UserAgent.empty()) w.Key("user_agent").String(r.UserAgent);
  w.Key("matched_pattern").String(r.RuleName);
  if (r.EscalateToFirewall) w.Key("escalate_to_firewall").Bool(true);
  if (!r.FirewallBanReason.empty()) w.Key("firewall_ban_reason").String(r.FirewallBanReason);
  if (r.Count > 1) w.Key("count").Int(r.Count);
  w.EndObject();
  return w.Take();
}

std::string encodePressureEvent(const PressureEvent& e) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("timestamp").String(base::FormatRFC3339Nano(e.Timestamp));
  w.Key("action").String(e.Action);
  w.Key("status").Int(e.Status);
  w.Key("client_ip").String(e.ClientIP);
  w.Key("subnet").String(e.Subnet);
  w.Key("path").String(e.Path);
  w.Key("method").String(e.Method);
  if (!e.UserAgent.empty()) w.Key("user_agent").String(e.UserAgent);
  w.Key("score").Int(e.Score);
  w.Key("reason").String(e.Reason);
  w.Key("signals");
  if (e.Signals) {
    w.BeginObject();
    for (const auto& [name, count] : *e.Signals) w.Key(name).Int(count);
    w.EndObject();
  } else {
    w.Null();
  }
  if (e.Count > 1) w.Key("count").Int(e.Count);
  w.EndObject();
  return w.Take();
}

namespace {

struct BlockJob {
  BlockRecord record;
  std::string lookupIP;  // the client as the request names it, for the resolver
};

using Report = std::variant<BlockJob, PressureEvent>;

void setCount(Report& report, int64_t count) {
  if (auto* block = std::get_if<BlockJob>(&report)) {
    block->record.Count = count;
  } else {
    std::get<PressureEvent>(report).Count = count;
  }
}

// The client texts of a report kept in a window until its end are cut shorter than those of a report sent at
// once: a full table of windows must stay small whatever the clients send.
constexpr std::size_t kMaxHeldTextBytes = 256;

void boundHeld(Report& report) {
  if (auto* block = std::get_if<BlockJob>(&report)) {
    BlockRecord& r = block->record;
    for (std::string* text : {&r.RequestURI, &r.RequestMethod, &r.UserAgent}) {
      boundClientText(*text, kMaxHeldTextBytes);
    }
    if (r.ISP) boundClientText(*r.ISP, kMaxHeldTextBytes);
    if (r.Country) boundClientText(*r.Country, kMaxHeldTextBytes);
  } else {
    PressureEvent& e = std::get<PressureEvent>(report);
    for (std::string* text : {&e.Path, &e.Method, &e.UserAgent, &e.Reason}) {
      boundClientText(*text, kMaxHeldTextBytes);
    }
  }
}

}  // namespace

struct httpBlockLogger::State {
  State(agent::CoordinatorCalls c, base::Duration i, BlockLoggerOptions& o)
      : calls(std::move(c)),
        interval(i),
        trusted(std::move(o.trustedProxies)),
        now(o.now ? std::move(o.now) : base::SystemNow()),
        maxTracked(o.maxTrackedClients == 0 ? 1 : o.maxTrackedClients),
        flushInterval(o.flushInterval > base::Duration::zero() ? o.flushInterval : kReportFlushInterval),
        queue(o.queueCapacity),
        ctx(base::Context::WithCancel(o.stop ? o.stop : base::Context::Background())),
        bucket(o.reportBurst >= 1 ? o.reportBurst : kReportBurst, o.reportRate > 0 ? o.reportRate : kReportRate) {}

  // Under mu: one report may go now (a token of the bucket taken).
  bool takeTokenLocked(base::Time at) { return bucket.Take(base::TokenBucket::At(at)); }

  std::shared_ptr<server::Logger> Logger() {
    std::lock_guard lock(loggerMu);
    return logger;
  }

  const agent::CoordinatorCalls calls;
  const base::Duration interval;
  const std::vector<base::Prefix> trusted;
  const base::NowFunc now;
  const std::size_t maxTracked;
  const base::Duration flushInterval;
  base::BoundedQueue<Report> queue;
  const base::ContextPtr ctx;  // the senders' and the eviction task's life
  std::atomic<uint64_t> unsent{0};  // taken from the queue as the senders stopped

  // One client's report window of one kind (blocks, pressure decisions). Its first decision is reported at
  // once (a token allowing); the later ones of the window are held, and the latest of them is reported for
  // all of them, with their count, when the window ends. A window ends interval after it opened; a window
  // whose held decisions are reported opens anew then, one that held none is forgotten.
  struct Window {
    std::string key;   // kind, "|", client address
    base::Time start;  // opened
    int64_t held = 0;  // decisions not yet reported
    std::optional<Report> last;
  };
  std::mutex mu;  // windows, byKey, the bucket, heldLost
  std::list<Window> windows;  // by start, oldest first; a full table forgets its front
  std::unordered_map<std::string_view, std::list<Window>::iterator> byKey;  // keys view the windows' texts
  base::TokenBucket bucket;  // reports over all clients: burst at once, then the rate a second
  uint64_t heldLost = 0;  // windows with held decisions forgotten (table full, or stopped)

  std::mutex loggerMu;
  std::shared_ptr<server::Logger> logger;

  std::mutex tasksMu;  // running, tasksDone
  std::condition_variable tasksDone;
  int running = 0;  // tasks spawned and not yet ended (or destroyed unstarted)
};

namespace {

using State = httpBlockLogger::State;

// Counts a task from its spawn to the end of its frame, however it ends (a task whose executor is destroyed
// before it ran ends with its frame too).
class TaskToken {
 public:
  explicit TaskToken(std::shared_ptr<State> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->tasksMu);
    ++st_->running;
  }
  TaskToken(TaskToken&&) noexcept = default;
  TaskToken& operator=(TaskToken&&) = delete;
  ~TaskToken() {
    if (!st_) return;
    std::lock_guard lock(st_->tasksMu);
    --st_->running;
    st_->tasksDone.notify_all();
  }
  State& operator*() const { return *st_; }

 private:
  std::shared_ptr<State> st_;
};

// Under st.mu.
void forgetFrontLocked(State& st) {
  const State::Window& w = st.windows.front();
  if (w.held > 0) ++st.heldLost;
  st.byKey.erase(w.key);
  st.windows.pop_front();
}

// Under st.mu: a decision of one kind for a client; a report due now goes to out.
void admitLocked(State& st, char kind, std::string_view clientIP, Report report, std::vector<Report>& out) {
  const base::Time now = st.now();
  std::string key;
  key.reserve(clientIP.size() + 2);
  key.append(1, kind).append("|").append(clientIP);
  int64_t count = 1;
  if (auto it = st.byKey.find(key); it != st.byKey.end()) {
    State::Window& w = *it->second;
    if (now.Sub(w.start) < st.interval) {
      ++w.held;
      boundHeld(report);
      w.last = std::move(report);
      return;
    }
    // Over, and not yet reported by the flush: its held decisions go with this one.
    count += w.held;
    auto node = it->second;
    st.byKey.erase(it);
    st.windows.erase(node);
  }
  if (st.byKey.size() >= st.maxTracked) forgetFrontLocked(st);
  State::Window w{std::move(key), now, 0, std::nullopt};
  if (st.takeTokenLocked(now)) {
    setCount(report, count);
    out.push_back(std::move(report));
  } else {
    // Reported when a token is there, at the window's end at the earliest.
    w.held = count;
    boundHeld(report);
    w.last = std::move(report);
  }
  st.windows.push_back(std::move(w));
  auto last = std::prev(st.windows.end());
  st.byKey.emplace(last->key, last);
}

// Under st.mu: the reports of the windows that ended, as far as tokens allow.
void flushLocked(State& st, std::vector<Report>& out) {
  const base::Time now = st.now();
  while (!st.windows.empty()) {
    State::Window& w = st.windows.front();
    if (now.Sub(w.start) < st.interval) break;
    if (w.held == 0) {
      forgetFrontLocked(st);
      continue;
    }
    if (!st.takeTokenLocked(now)) break;  // the rest wait for the next flush
    setCount(*w.last, w.held);
    out.push_back(std::move(*w.last));
    w.last.reset();
    w.held = 0;
    w.start = now;
    st.windows.splice(st.windows.end(), st.windows, st.windows.begin());
  }
}

// Hands reports to the senders; called with no lock held (a push may resume a waiting sender).
void queueReports(State& st, std::vector<Report>& reports) {
  for (Report& r : reports) st.queue.Push(std::move(r));
}

// A decision of kind ('b' block, 'p' pressure) for clientIP: its report goes now or is held (see the header).
void admit(State& st, char kind, std::string_view clientIP, Report report) {
  std::vector<Report> due;
  {
    std::lock_guard lock(st.mu);
    admitLocked(st, kind, clientIP, std::move(report), due);
  }
  queueReports(st, due);
}

asio::awaitable<void> sendBlock(State& st, BlockJob job) {
  std::shared_ptr<Resolver> resolver = GetResolver();
  if (resolver && (!job.record.ASN || !job.record.ISP || !job.record.Country)) {
    ReputationMetadata meta{job.record.ASN, std::move(job.record.ISP), std::move(job.record.Country)};
    fillReputationFromResolver(meta, resolver.get(), job.lookupIP);
    job.record.ASN = meta.ASN;
    job.record.ISP = std::move(meta.ISP);
    job.record.Country = std::move(meta.Country);
  }
  const BlockRecord& rec = job.record;
  auto req = buildReportRequest(st.calls, kBlockIngestPath, encodeBlockIngestRequest(rec));
  if (!req) co_return;
  auto resp = co_await st.calls.Send(base::Context::WithTimeout(st.ctx, kReportPostTimeout), std::move(*req));
  if (st.ctx->Done()) co_return;  // cut off by the stop: not the coordinator's failure
  std::shared_ptr<server::Logger> logger = st.Logger();
  if (!logger) co_return;
  if (!resp) {
    logger->Warn("waf_block_log_http_failed", {{"rule_name", rec.RuleName},
                                                {"client_ip", rec.ClientIP},
                                                {"request_uri", rec.RequestURI},
                                                {"phase", "http_do"},
                                                {"error", resp.error()}});
    co_return;
  }
  if (!isSuccessStatus(resp->Status)) {
    logger->Warn("waf_block_log_http_non2xx", {{"rule_name", rec.RuleName},
                                                {"client_ip", rec.ClientIP},
                                                {"request_uri", rec.RequestURI},
                                                {"status", resp->Status}});
  }
}

asio::awaitable<void> sendPressure(State& st, const PressureEvent& event) {
  auto req = buildReportRequest(st.calls, kPressureIngestPath, encodePressureEvent(event));
  if (!req) co_return;
  // Every outcome is ignored: a pressure report is a hint, and its callers report every decision.
  (void)co_await st.calls.Send(base::Context::WithTimeout(st.ctx, kReportPostTimeout), std::move(*req));
}

asio::awaitable<void> runSender(TaskToken token) {
  State& st = *token;
  while (!st.ctx->Done()) {
    std::optional<Report> report = co_await st.queue.Pop(st.ctx);
    if (!report) break;
    if (st.ctx->Done()) {
      st.unsent.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    if (auto* block = std::get_if<BlockJob>(&*report)) {
      co_await sendBlock(st, std::move(*block));
    } else {
      co_await sendPressure(st, std::get<PressureEvent>(*report));
    }
  }
}

asio::awaitable<void> runFlush(TaskToken token) {
  State& st = *token;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  base::Ticker ticker(ex, st.flushInterval);
  std::vector<Report> due;
  while (co_await ticker.Next(st.ctx)) {
    {
      std::lock_guard lock(st.mu);
      flushLocked(st, due);
    }
    queueReports(st, due);
    due.clear();
  }
}

}  // namespace

httpBlockLogger::httpBlockLogger(std::shared_ptr<State> state) : state_(std::move(state)) {}

httpBlockLogger::~httpBlockLogger() { Stop(); }

void httpBlockLogger::Stop() {
  state_->ctx->Cancel();
  {
    // What the windows still hold is not reported any more.
    std::lock_guard lock(state_->mu);
    while (!state_->windows.empty()) forgetFrontLocked(*state_);
  }
  // A post under way ends at once on the cancellation; waiting for it keeps its completion from reaching an
  // executor that the caller destroys next.
  std::unique_lock lock(state_->tasksMu);
  state_->tasksDone.wait_for(lock, std::chrono::nanoseconds(kReportStopWait.count()),
                             [this] { return state_->running == 0; });
}

void httpBlockLogger::flushHeld() {
  std::vector<Report> due;
  {
    std::lock_guard lock(state_->mu);
    flushLocked(*state_, due);
  }
  queueReports(*state_, due);
}

std::size_t httpBlockLogger::trackedClients() const {
  std::lock_guard lock(state_->mu);
  return state_->byKey.size();
}

void httpBlockLogger::LogBlock(std::string_view clientIP, const Rule& rule, const net::http::Request& r) {
  State& st = *state_;
  BlockJob job;
  BlockRecord& rec = job.record;
  rec.ClientIP = std::string(clientIP);
  rec.RuleID = rule.ID;
  rec.RuleName = rule.Name;
  rec.EscalateToFirewall = ShouldEscalateRuleToFirewall(rule);
  rec.FirewallBanReason = defaultFirewallBanReason(rule);
  rec.RequestURI = r.url.path;
  rec.RequestMethod = r.method;
  rec.UserAgent = r.header.Get("User-Agent");
  ReputationMetadata meta = reputationFromHeaders(r, st.trusted);
  rec.ASN = meta.ASN;
  rec.ISP = std::move(meta.ISP);
  rec.Country = std::move(meta.Country);
  job.lookupIP = getClientIP(r, st.trusted);
  for (std::string* text : {&rec.ClientIP, &rec.RequestURI, &rec.RequestMethod, &rec.UserAgent, &job.lookupIP}) {
    boundClientText(*text);
  }
  if (rec.ISP) boundClientText(*rec.ISP);
  if (rec.Country) boundClientText(*rec.Country);
  const std::string client = rec.ClientIP;
  admit(st, 'b', client, Report(std::move(job)));
}

void httpBlockLogger::ReportPressure(const PressureEvent& event) {
  PressureEvent copy = event;
  for (std::string* text : {&copy.ClientIP, &copy.Subnet, &copy.Path, &copy.Method, &copy.UserAgent}) {
    boundClientText(*text);
  }
  const std::string client = copy.ClientIP;
  admit(*state_, 'p', client, Report(std::move(copy)));
}

void httpBlockLogger::SetLogger(std::shared_ptr<server::Logger> logger) {
  std::lock_guard lock(state_->loggerMu);
  state_->logger = std::move(logger);
}

uint64_t httpBlockLogger::Dropped() const {
  uint64_t lost = 0;
  {
    std::lock_guard lock(state_->mu);
    lost = state_->heldLost;
  }
  return state_->queue.Dropped() + state_->unsent.load(std::memory_order_relaxed) + lost;
}

std::shared_ptr<httpBlockLogger> NewHTTPBlockLogger(std::string_view baseURL, std::string_view token,
                                                    base::Duration interval, BlockLoggerOptions options) {
  agent::CoordinatorCalls calls(std::string(baseURL), std::string(base::TrimSpace(token)), kReportPostTimeout,
                                options.coordinatorTrust);
  if (!calls.Enabled()) return nullptr;
  if (!options.executor) throw std::invalid_argument("NewHTTPBlockLogger: an executor is required");
  const int senders = options.senders < 1 ? 1 : options.senders;
  asio::any_io_executor ex = options.executor;
  auto state = std::make_shared<State>(std::move(calls), interval, options);
  for (int i = 0; i < senders; ++i) {
    TaskToken task(state);
    asio::co_spawn(ex, runSender(std::move(task)), asio::detached);
  }
  TaskToken flush(state);
  asio::co_spawn(ex, runFlush(std::move(flush)), asio::detached);
  return std::make_shared<httpBlockLogger>(std::move(state));
}

void SetBlockLoggerLogger(BlockLogger* blockLogger, std::shared_ptr<server::Logger> logger) {
  if (auto* http = dynamic_cast<httpBlockLogger*>(blockLogger)) http->SetLogger(std::move(logger));
}

}  // namespace kavren::waf
