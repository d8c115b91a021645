/*
 * Decides per client whether an HTTP request may go on, and answers the ones that may not. A
 * handler picks a limiter, asks check, then awaits either the next handler or refuse; check leads
 * to Allow, which finds the client's bucket in a shard and charges it. Each shard pairs a recency
 * list with a hash index, and both change together under its mutex. Sweeps walk the same lists
 * from their old end. The block logger has to be set before requests are served for refusals to
 * reach it.
 */
#include "ingress/ratelimit/ratelimit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "base/token_bucket.h"
#include "server/logger.h"
#include "waf/audit.h"
#include "waf/bypass.h"
#include "waf/client_ip.h"
#include "waf/pressure_event.h"

namespace kavren::ingress::ratelimit {

namespace {

using Clock = std::chrono::steady_clock;

// Compared as whole strings with the URL path, so a further sign-in endpoint must be listed here
// in full to draw on the auth budget.
constexpr std::array<std::string_view, 11> kAuthPaths = {
    "/v1/auth/login",          "/v1/auth/device",          "/v1/auth/device/poll",
    "/v1/auth/device/request", "/v1/auth/device/approve",  "/v1/auth/device/pending",
    "/v1/auth/node-token",     "/v1/auth/bootstrap-token", "/v1/auth/supervisor-pin",
    "/v1/auth/supervisor-pin/verify", "/v1/auth/supervisor-pin/current",
};

// Entries must be lower case and at most six bytes, because isStaticAssetPath compares them with a
// lower-cased six-byte tail. The array size must equal the number of entries: a surplus element
// would be an empty view, which every path ends with.
constexpr std::array<std::string_view, 13> kStaticAssetEndings = {
    ".css", ".js", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".eot", ".map",
};

Config withDefaults(Config c) {
  // RPM is settled first because the burst is derived from it. With both unset, RPM becomes 100
  // and 100 / 30 gives 3, so the minimum of 10 applies; an RPM of 600 gives a burst of 20.
  if (c.RPM < 1) c.RPM = kDefaultRPM;
  // Two seconds of the sustained rate (2 * RPM / 60, written so that no RPM can overflow it).
  if (c.Burst < 1) c.Burst = std::max<int64_t>(c.RPM / 30, kMinDefaultBurst);
  if (c.IdleEvictAfter <= base::Duration{0}) c.IdleEvictAfter = kDefaultIdleEvictAfter;
  if (c.EvictInterval <= base::Duration{0}) c.EvictInterval = kDefaultEvictInterval;
  // Must end up above 0: the constructor uses it as the upper bound of a clamp whose lower bound
  // is 1.
  if (c.MaxClients == 0) c.MaxClients = kDefaultMaxClients;
  return c;
}

// A variable set to nothing yields an empty string, not nullopt, so callers can tell it from an
// unset one. The name is copied because getenv needs a terminated string, which a view does not
// promise.
std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// A decimal integer above 0, else nothing.
std::optional<int64_t> positiveInt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto n = base::ParseInt(*text);
  if (!n || *n < 1) return std::nullopt;
  return *n;
}

}  // namespace

// MaxClients stays 0 here and is filled in by withDefaults when a Limiter is built. The burst of
// 200 is explicit; left at 0, it would be derived from the RPM as 10.
Config DefaultConfig() {
  return Config{.Enabled = true,
                .RPM = kDefaultRPM,
                .Burst = 200,
                .IdleEvictAfter = kDefaultIdleEvictAfter,
                .EvictInterval = kDefaultEvictInterval};
}

Config LoadAuthConfigFromEnv(const config::EnvLookup& env) {
  // The conditional produces a temporary whichever side is chosen; binding it to this reference
  // keeps it alive until the function returns.
  const config::EnvLookup& lookup = env ? env : config::EnvLookup(processEnv);
  Config c = DefaultConfig();
  c.RPM = kAuthRPM;
  c.Burst = kAuthBurst;
  if (auto on = lookup("KAVREN_INGRESS_RATE_LIMIT_AUTH_ENABLED")) {
    c.Enabled = !(*on == "false" || *on == "0" || *on == "no");
  }
  // Text that is missing, not a number or below 1 leaves the constant set above in place.
  if (auto rpm = positiveInt(lookup("KAVREN_INGRESS_RATE_LIMIT_AUTH_RPM"))) c.RPM = *rpm;
  if (auto burst = positiveInt(lookup("KAVREN_INGRESS_RATE_LIMIT_AUTH_BURST"))) c.Burst = *burst;
  c.Burst = std::max(c.Burst, kAuthBurst);
  return c;
}

CompositeConfig CompositeConfigFromSettings(const config::Config& settings, const config::EnvLookup& env) {
  CompositeConfig cc;
  // Copied unchecked: an RPM or burst below 1 is replaced later by withDefaults in the Limiter
  // constructor.
  cc.Default.Enabled = settings.RateLimitOn;
  cc.Default.RPM = settings.RateLimitRPM;
  cc.Default.Burst = settings.RateLimitBurst;
  cc.Auth = LoadAuthConfigFromEnv(env);
  // One switch governs both classes, so this overrides whatever the environment said about the
  // auth class.
  cc.Auth.Enabled = settings.RateLimitOn;
  if (settings.RateLimitAuthRPM > 0) cc.Auth.RPM = settings.RateLimitAuthRPM;
  // The same floor as the environment's value (the settings read that variable too), as the help text says:
  // a sign-in needs a few tries.
  if (settings.RateLimitAuthBurst > 0) cc.Auth.Burst = std::max(settings.RateLimitAuthBurst, kAuthBurst);
  return cc;
}

std::string EncodeSnapshot(const Snapshot& s) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("enabled").Bool(s.Enabled);
  w.Key("rpm").Int(s.RPM);
  w.Key("burst").Int(s.Burst);
  w.Key("active_ips").Uint(s.ActiveIPs);
  w.Key("evict_after_ms").Int(s.EvictAfterMS);
  w.EndObject();
  return w.Take();
}

EndpointClass defaultClassifier(const http::Request& r) {
  const std::string& path = r.url.path;
  for (std::string_view p : kAuthPaths) {
    if (path == p) return EndpointClass(kAuthClass);
  }
  return EndpointClass(kDefaultClass);
}

bool isStaticAssetPath(std::string_view path) {
  // Only the tail can match: lower-case the last few bytes rather than the whole path.
  constexpr std::size_t kLongestEnding = 6;  // ".woff2"
  // The min keeps the offset inside paths shorter than six bytes, where substr would otherwise
  // throw. "/App.JS" gives the tail "app.js", which ends in ".js".
  const std::string tail = base::ToLowerASCII(path.substr(path.size() - std::min(path.size(), kLongestEnding)));
  return std::any_of(kStaticAssetEndings.begin(), kStaticAssetEndings.end(),
                     [&](std::string_view e) { return tail.ends_with(e); });
}

// One client's bucket, in its shard's recency list (most recently seen first).
struct bucket {
  std::string clientIP;  // the client's base::SourceKey
  base::TokenBucket tokens;
  Clock::time_point lastSeen;
};

// The mutex guards both containers, which describe the same clients: each list node has exactly
// one index entry. Code that adds or removes one must do the same to the other before unlocking.
struct Limiter::Shard {
  std::mutex mu;
  std::list<bucket> recency;
  // Keys view the clientIP of their list node, which never moves.
  std::unordered_map<std::string_view, std::list<bucket>::iterator> index;
};

Limiter::Limiter(Config cfg, std::shared_ptr<server::Logger> logger, Options options)
    : cfg_(withDefaults(cfg)),
      refillPerSecond_(static_cast<double>(cfg_.RPM) / 60.0),
      logger_(std::move(logger)),
      trusted_(std::move(options.trustedProxies)),
      monoNow_(std::move(options.monoNow)),
      now_(options.now ? std::move(options.now) : base::SystemNow()) {
  // More shards than clients would push the total over MaxClients, as each shard holds at least
  // one. With MaxClients 5 the default 16 shards become 5 of one client each; with 100000 they
  // stay 16 of 6250.
  const std::size_t n = std::clamp<std::size_t>(options.shards == 0 ? kDefaultShards : options.shards, 1,
                                                cfg_.MaxClients);
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
  maxPerShard_ = std::max<std::size_t>(1, cfg_.MaxClients / n);
}

// Defined here, where Shard is a complete type, because destroying the unique_ptrs in shards_
// needs its definition.
Limiter::~Limiter() = default;

Clock::time_point Limiter::monoNow() const { return monoNow_ ? monoNow_() : Clock::now(); }

// Expects the base::SourceKey, not the raw address: addresses that share a bucket must hash to the
// same shard. The constructor guarantees at least one shard, so the modulo is never by zero.
Limiter::Shard& Limiter::shardFor(std::string_view clientIP) {
  return *shards_[std::hash<std::string_view>{}(clientIP) % shards_.size()];
}

Decision Limiter::Allow(std::string_view clientIP, const http::Request& r) {
  if (!cfg_.Enabled || waf::IsTrustedInternalRequest(&r, trusted_)) return {};
  // The key and the time are worked out before locking, to keep the critical section short.
  const std::string key = base::SourceKey(clientIP);
  const Clock::time_point now = monoNow();
  const base::Duration at = base::TokenBucket::At(now);
  Shard& s = shardFor(key);
  double tokens;
  {
    std::lock_guard lock(s.mu);
    auto it = s.index.find(std::string_view(key));
    std::list<bucket>::iterator b;
    if (it == s.index.end()) {
      if (s.recency.size() >= maxPerShard_) {
        // Full: the least recently seen client starts afresh when it comes back.
        s.index.erase(s.recency.back().clientIP);
        // Comes after the index erase, since the index key views the string inside this node.
        s.recency.pop_back();
      }
      s.recency.push_front(bucket{key, base::TokenBucket(static_cast<double>(cfg_.Burst), refillPerSecond_), now});
      b = s.recency.begin();
      // The key must view the node's own string; the local key is gone once the call returns.
      s.index.emplace(b->clientIP, b);
    } else {
      b = it->second;
      // Splicing relinks the node without copying or moving it, so the iterator and the string
      // view held by the index stay valid.
      s.recency.splice(s.recency.begin(), s.recency, b);
    }
    // Set before the charge, so refused requests also count as seen and a client that keeps
    // retrying does not go idle.
    b->lastSeen = now;
    if (b->tokens.Take(at)) return {};
    // Read under the same lock and at the same instant as the failed Take, so the wait matches the
    // state that caused the refusal.
    tokens = b->tokens.Tokens(at);
  }
  // Rounded up: Retry-After promises a token at that time (RFC 9110 10.2.3); rounding down would refuse, and
  // log as an offence, a client that waits exactly as told.
  const double wait = std::ceil((1 - tokens) / refillPerSecond_);
  // At 10 RPM a bucket holding 0.4 tokens needs 0.6 / (1/6) = 3.6 seconds, so the client is told
  // 4. The cap comes before the cast because converting a double too large for int64_t is
  // undefined.
  const int64_t secs = std::max<int64_t>(1, static_cast<int64_t>(std::min(wait, 86400.0)));
  return {.allowed = false, .retryAfter = std::chrono::seconds(secs), .reason = kRefusalReason};
}

// Fills out only on refusal and sends nothing itself; the caller must then await refuse with the
// same Refusal.
bool Limiter::check(const http::Request& r, Refusal& out) {
  // A static file's fetch only: a body, or another method, goes to whatever serves the path.
  if (isStaticAssetPath(r.url.path) && waf::isBodilessFetch(r)) return true;
  std::string ip = waf::getClientIP(r, trusted_);
  Decision d = Allow(ip, r);
  if (d.allowed) return true;
  // Moved only now, because Allow works on a view of this string.
  out.clientIP = std::move(ip);
  out.decision = d;
  return false;
}

// Holds references across the write, so the caller must keep the writer, request and refusal alive
// until it completes. The log line, the report and the answer all take the same retry time.
asio::awaitable<void> Limiter::refuse(http::ResponseWriter& w, const http::Request& r, const Refusal& refusal) {
  const int64_t retrySec =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(refusal.decision.retryAfter).count());
  // Client texts of the line and the report are cut as the WAF cuts its own.
  std::string path = r.url.path;
  std::string method = r.method;
  waf::boundClientText(path);
  waf::boundClientText(method);
  if (logger_) {
    server::LogSecurityEvent(*logger_, "rate_limit", refusal.clientIP, "ingress",
                             {{"path", std::string_view(path)},
                              {"method", std::string_view(method)},
                              {"retry_after_sec", retrySec},
                              {"reason", refusal.decision.reason}});
  }
  // The acquire pairs with the release store in SetBlockLogger. The raw pointer stays valid
  // because blockLoggers_ keeps its owner for the limiter's lifetime.
  if (waf::PressureReporter* reporter = reporter_.load(std::memory_order_acquire)) {
    waf::PressureEvent ev;
    ev.Timestamp = now_();
    ev.Action = "throttle";
    ev.Status = 429;
    ev.ClientIP = refusal.clientIP;
    // The bounded copies can be moved from here because the log call that viewed them has
    // finished.
    ev.Path = std::move(path);
    ev.Method = std::move(method);
    ev.UserAgent = r.header.Get("User-Agent");
    ev.Score = 1;
    ev.Reason = std::string(refusal.decision.reason);
    // Queued for the report senders: never waits, sheds the oldest report when the queue is full.
    reporter->ReportPressure(ev);
  }

  base::json::Writer body;
  body.BeginObject();
  body.Key("error").String(kRefusalReason);
  body.Key("message").String(kRefusalMessage);
  body.Key("retry_after_seconds").Int(retrySec);
  body.EndObject();
  std::string text = body.Take();
  text.push_back('\n');

  http::Header& h = w.Header();
  h.Set("Retry-After", std::to_string(retrySec));
  h.Set("Content-Type", "application/json; charset=utf-8");
  // Taken after the newline was appended, so the length covers it. Headers have to be complete
  // before WriteHeader.
  h.Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(429);
  (void)co_await w.Write(text);
}

namespace {

class limiterHandler final : public http::Handler {
 public:
  limiterHandler(std::shared_ptr<Limiter> l, http::HandlerPtr next) : l_(std::move(l)), next_(std::move(next)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Lives in this coroutine's frame, which outlasts the awaited refuse that refers to it.
    Limiter::Refusal refusal;
    if (l_->check(r, refusal)) {
      co_await next_->ServeHTTP(w, r);
    } else {
      co_await l_->refuse(w, r, refusal);
    }
  }

 private:
  std::shared_ptr<Limiter> l_;
  http::HandlerPtr next_;
};

class compositeHandler final : public http::Handler {
 public:
  // Without an auth limiter both classes share the default one. This relies on default_ being
  // declared before auth_, and so initialized first.
  compositeHandler(std::shared_ptr<Limiter> defaultLimiter, std::shared_ptr<Limiter> authLimiter,
                   http::HandlerPtr next)
      : default_(std::move(defaultLimiter)), auth_(authLimiter ? std::move(authLimiter) : default_),
        next_(std::move(next)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    Limiter& l = defaultClassifier(r) == kAuthClass ? *auth_ : *default_;
    Limiter::Refusal refusal;
    if (l.check(r, refusal)) {
      co_await next_->ServeHTTP(w, r);
    } else {
      co_await l.refuse(w, r, refusal);
    }
  }

 private:
  std::shared_ptr<Limiter> default_;
  std::shared_ptr<Limiter> auth_;
  http::HandlerPtr next_;
};

// A free function, so that the task's frame owns the limiter it sweeps.
asio::awaitable<void> evictionLoop(std::shared_ptr<Limiter> l, base::ContextPtr ctx) {
  co_await l->RunEvictionLoop(std::move(ctx));
}

}  // namespace

// shared_from_this throws unless a shared_ptr already owns the limiter, so create it through New
// rather than on the stack.
http::HandlerPtr Limiter::Middleware(http::HandlerPtr next) {
  return std::make_shared<limiterHandler>(shared_from_this(), std::move(next));
}

asio::awaitable<void> Limiter::RunEvictionLoop(base::ContextPtr ctx) {
  base::Ticker ticker(co_await asio::this_coro::executor, cfg_.EvictInterval);
  while (co_await ticker.Next(ctx)) evictStale();
}

// Locks one shard at a time, so requests in the others go on during a sweep; the active count
// therefore sums slightly different moments. A client last seen exactly IdleEvictAfter ago is
// kept, as the comparison is strict.
void Limiter::evictStale() {
  const Clock::time_point now = monoNow();
  const auto cutoff = now - std::chrono::duration_cast<Clock::duration>(cfg_.IdleEvictAfter);
  std::size_t evicted = 0, active = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    // The list runs from the most to the least recently seen: the stale ones are at its end.
    while (!s->recency.empty() && s->recency.back().lastSeen < cutoff) {
      s->index.erase(s->recency.back().clientIP);
      s->recency.pop_back();
      ++evicted;
    }
    active += s->recency.size();
  }
  if (logger_ && evicted > 0) logger_->Info("ratelimit_eviction", {{"evicted", evicted}, {"active_ips", active}});
}

ratelimit::Snapshot Limiter::Snapshot() const {
  std::size_t active = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    active += s->recency.size();
  }
  return ratelimit::Snapshot{
      .Enabled = cfg_.Enabled,
      .RPM = cfg_.RPM,
      .Burst = cfg_.Burst,
      .ActiveIPs = active,
      .EvictAfterMS = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.IdleEvictAfter).count()};
}

// The cast happens before bl is moved from, which would leave it null. Earlier loggers are kept
// because a refusal may still be using a pointer it loaded before the swap. A null bl stops the
// reports but releases nothing.
void Limiter::SetBlockLogger(waf::BlockLoggerPtr bl) {
  std::lock_guard lock(blockLoggerMu_);
  auto* reporter = dynamic_cast<waf::PressureReporter*>(bl.get());
  if (bl) blockLoggers_.push_back(std::move(bl));
  reporter_.store(reporter, std::memory_order_release);
}

std::shared_ptr<Limiter> New(Config cfg, std::shared_ptr<server::Logger> logger, Options options) {
  return std::make_shared<Limiter>(cfg, std::move(logger), std::move(options));
}

// Options are copied into each limiter, so MaxClients and the shard count apply to each class
// separately.
Composite::Composite(CompositeConfig cfg, std::shared_ptr<server::Logger> logger, Options options)
    : default_(New(cfg.Default, logger, options)), auth_(New(cfg.Auth, logger, options)), logger_(logger) {}

http::HandlerPtr Composite::Middleware(http::HandlerPtr next) {
  return std::make_shared<compositeHandler>(default_, auth_, std::move(next));
}

// Returns at once. Each detached task owns a reference to its limiter, so it may outlive this
// Composite; ending ctx is what stops it.
void Composite::RunEvictionLoop(asio::any_io_executor ex, base::ContextPtr ctx) {
  for (const auto& l : {default_, auth_}) asio::co_spawn(ex, evictionLoop(l, ctx), asio::detached);
}

std::map<EndpointClass, ratelimit::Snapshot> Composite::Snapshot() const {
  return {{EndpointClass(kDefaultClass), default_->Snapshot()}, {EndpointClass(kAuthClass), auth_->Snapshot()}};
}

void Composite::SetBlockLogger(const waf::BlockLoggerPtr& bl) {
  default_->SetBlockLogger(bl);
  auth_->SetBlockLogger(bl);
}

// An unknown class gives null, so callers must test the result.
std::shared_ptr<Limiter> Composite::limiter(std::string_view cls) const {
  if (cls == kDefaultClass) return default_;
  if (cls == kAuthClass) return auth_;
  return nullptr;
}

std::shared_ptr<Composite> NewComposite(CompositeConfig cfg, std::shared_ptr<server::Logger> logger,
                                        Options options) {
  return std::make_shared<Composite>(std::move(cfg), std::move(logger), std::move(options));
}

}  // namespace kavren::ingress::ratelimit
