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
  w.EndObject();
  return w.Take();
}

namespace {

struct BlockJob {
  BlockRecord record;
  std::string lookupIP;  // the client as the request names it, for the resolver
};

using Report = std::variant<BlockJob, PressureEvent>;

}  // namespace

struct httpBlockLogger::State {
  State(agent::CoordinatorCalls c, base::Duration i, BlockLoggerOptions& o)
      : calls(std::move(c)),
        interval(i),
        trusted(std::move(o.trustedProxies)),
        now(o.now ? std::move(o.now) : base::SystemNow()),
        maxTracked(o.maxTrackedClients == 0 ? 1 : o.maxTrackedClients),
        queue(o.queueCapacity),
        ctx(base::Context::WithCancel(o.stop ? o.stop : base::Context::Background())) {}

  std::shared_ptr<server::Logger> Logger() {
    std::lock_guard lock(loggerMu);
    return logger;
  }

  const agent::CoordinatorCalls calls;
  const base::Duration interval;
  const std::vector<base::Prefix> trusted;
  const base::NowFunc now;
  const std::size_t maxTracked;
  base::BoundedQueue<Report> queue;
  const base::ContextPtr ctx;  // the senders' and the eviction task's life
  std::atomic<uint64_t> unsent{0};  // taken from the queue as the senders stopped

  // The last report per client address, least recently reported first; a full table forgets its front, so
  // that a flood of fresh addresses costs an old one at worst an early second report, never the new ones
  // their reports.
  struct Seen {
    std::string ip;
    base::Time at;
  };
  std::mutex mu;  // order, lastLog
  std::list<Seen> order;
  std::unordered_map<std::string_view, std::list<Seen>::iterator> lastLog;  // keys view order's texts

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
  st.lastLog.erase(st.order.front().ip);
  st.order.pop_front();
}

void purgeLocked(State& st, base::Time now) {
  const base::Duration maxAge = 2 * st.interval;
  while (!st.order.empty() && now.Sub(st.order.front().at) > maxAge) forgetFrontLocked(st);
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

asio::awaitable<void> runEviction(TaskToken token) {
  State& st = *token;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  base::Ticker ticker(ex, kBlockLogEvictionInterval);
  while (co_await ticker.Next(st.ctx)) {
    std::lock_guard lock(st.mu);
    purgeLocked(st, st.now());
  }
}

}  // namespace

httpBlockLogger::httpBlockLogger(std::shared_ptr<State> state) : state_(std::move(state)) {}

httpBlockLogger::~httpBlockLogger() { Stop(); }

void httpBlockLogger::Stop() {
  state_->ctx->Cancel();
  // A post under way ends at once on the cancellation; waiting for it keeps its completion from reaching an
  // executor that the caller destroys next.
  std::unique_lock lock(state_->tasksMu);
  state_->tasksDone.wait_for(lock, std::chrono::nanoseconds(kReportStopWait.count()),
                             [this] { return state_->running == 0; });
}

bool httpBlockLogger::shouldLogBlock(std::string_view clientIP) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  const base::Time now = st.now();
  if (auto it = st.lastLog.find(clientIP); it != st.lastLog.end()) {
    if (now.Sub(it->second->at) < st.interval) return false;
    it->second->at = now;
    st.order.splice(st.order.end(), st.order, it->second);
    return true;
  }
  if (st.lastLog.size() >= st.maxTracked) forgetFrontLocked(st);
  st.order.push_back(State::Seen{std::string(clientIP), now});
  auto last = std::prev(st.order.end());
  st.lastLog.emplace(last->ip, last);
  return true;
}

void httpBlockLogger::purgeStaleBlockLogs() {
  std::lock_guard lock(state_->mu);
  purgeLocked(*state_, state_->now());
}

std::size_t httpBlockLogger::trackedClients() const {
  std::lock_guard lock(state_->mu);
  return state_->lastLog.size();
}

void httpBlockLogger::LogBlock(std::string_view clientIP, const Rule& rule, const net::http::Request& r) {
  if (!shouldLogBlock(clientIP)) return;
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
  st.queue.Push(Report(std::move(job)));
}

void httpBlockLogger::ReportPressure(const PressureEvent& event) {
  PressureEvent copy = event;
  for (std::string* text : {&copy.ClientIP, &copy.Subnet, &copy.Path, &copy.Method, &copy.UserAgent}) {
    boundClientText(*text);
  }
  state_->queue.Push(Report(std::move(copy)));
}

void httpBlockLogger::SetLogger(std::shared_ptr<server::Logger> logger) {
  std::lock_guard lock(state_->loggerMu);
  state_->logger = std::move(logger);
}

uint64_t httpBlockLogger::Dropped() const {
  return state_->queue.Dropped() + state_->unsent.load(std::memory_order_relaxed);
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
  TaskToken eviction(state);
  asio::co_spawn(ex, runEviction(std::move(eviction)), asio::detached);
  return std::make_shared<httpBlockLogger>(std::move(state));
}

void SetBlockLoggerLogger(BlockLogger* blockLogger, std::shared_ptr<server::Logger> logger) {
  if (auto* http = dynamic_cast<httpBlockLogger*>(blockLogger)) http->SetLogger(std::move(logger));
}

}  // namespace kavren::waf
