// The global per-client rate limiter: the layer of the front-door chain right inside the protocol logger, so
// that every HTTP request meets it before the WAF. One token bucket per client address and endpoint class,
// counted in requests per minute: "auth" for the coordinator's login and token paths (a tight budget),
// "default" for everything else. Fetches of static assets (GET or HEAD without a body) are never counted;
// neither are the node's own callers (waf::IsTrustedInternalRequest). A refusal answers 429 with
// "Retry-After" and a JSON body, writes a security-event line ("security_event event=rate_limit ip=<client>
// ... component=ingress", the form the host's fail2ban jail for rate limits matches) and hands a "throttle"
// pressure event to the WAF's report queue, which never blocks the request.
//
// The client address is the WAF's (waf::getClientIP): the canonical peer address, or behind one of the
// operator's trusted proxies the client it names, so that clients behind a front proxy do not share one
// bucket and no client can pick its own key with a forwarding header. Buckets are kept per base::SourceKey
// of it, so the addresses of one IPv6 /64 share one; lines and reports name the address itself.
//
// Memory: each class tracks at most Config::MaxClients addresses (a flood from many addresses, such as an
// IPv6 /64, must not grow the table between two sweeps); when a shard is full its least recently seen client
// is forgotten, which costs that client nothing more than a fresh bucket. Idle buckets go at the sweeps of
// RunEvictionLoop.
//
// Time: buckets refill on a monotonic clock, so a wall-clock step back cannot starve every client.
//
// Threading: Allow, the middlewares, Snapshot and the eviction are safe from any thread. The table is split in
// shards, each behind its own mutex, held only for one lookup and a few floating-point operations and never
// across a co_await; the two classes share nothing. SetBlockLogger is called by start-up before serving.
// Lifetime: the handlers and the eviction tasks hold the limiters they use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/netip.h"
#include "base/time.h"
#include "config/config.h"
#include "net/http/http.h"
#include "waf/block_logger.h"

namespace kavren::server {
class Logger;
}

namespace kavren::ingress::ratelimit {

namespace asio = boost::asio;
namespace http = net::http;

// "default" or "auth".
using EndpointClass = std::string;
inline constexpr std::string_view kDefaultClass = "default";
inline constexpr std::string_view kAuthClass = "auth";

inline constexpr int64_t kDefaultRPM = 100;
inline constexpr int64_t kMinDefaultBurst = 10;
inline constexpr base::Duration kDefaultIdleEvictAfter = 10 * base::kMinute;
inline constexpr base::Duration kDefaultEvictInterval = 5 * base::kMinute;
inline constexpr int64_t kAuthRPM = 10;
inline constexpr int64_t kAuthBurst = 3;  // also the least burst the auth class takes from the environment
// 100,000 addresses of a class at about 200 bytes each: some 20 MB at worst.
inline constexpr std::size_t kDefaultMaxClients = 100000;
inline constexpr std::size_t kDefaultShards = 16;

inline constexpr std::string_view kRefusalReason = "rate_limit_exceeded";
inline constexpr std::string_view kRefusalMessage = "Too many requests; slow down and retry.";

struct Config {
  bool Enabled = false;
  int64_t RPM = 0;    // sustained requests per minute; below 1: kDefaultRPM
  int64_t Burst = 0;  // bucket capacity; below 1: two seconds of RPM, at least kMinDefaultBurst
  base::Duration IdleEvictAfter{0};  // 0 or less: kDefaultIdleEvictAfter
  base::Duration EvictInterval{0};   // 0 or less: kDefaultEvictInterval
  std::size_t MaxClients = 0;        // 0: kDefaultMaxClients
};

struct CompositeConfig {
  Config Default;
  Config Auth;
};

// Enabled true, RPM 100, Burst 200, IdleEvictAfter 10 min, EvictInterval 5 min.
Config DefaultConfig();

// The auth class from the environment (env empty: the process's): DefaultConfig with RPM 10 and Burst 3;
// "KAVREN_INGRESS_RATE_LIMIT_AUTH_ENABLED", when set at all, disables it for exactly "false", "0" or "no" and
// enables it for anything else; "KAVREN_INGRESS_RATE_LIMIT_AUTH_RPM" and "..._BURST" count when they are
// decimal integers above 0; a Burst below 3 is then raised to 3.
Config LoadAuthConfigFromEnv(const config::EnvLookup& env = {});

// What start-up gives the two classes: "default" from the settings (zero eviction settings), "auth" from
// LoadAuthConfigFromEnv with Enabled replaced by rateLimitOn and RPM and Burst by the auth settings where
// those are above 0.
CompositeConfig CompositeConfigFromSettings(const config::Config& settings, const config::EnvLookup& env = {});

// The effective settings of one class and its tracked addresses. JSON keys: "enabled", "rpm", "burst",
// "active_ips", "evict_after_ms".
struct Snapshot {
  bool Enabled = false;
  int64_t RPM = 0;
  int64_t Burst = 0;
  std::size_t ActiveIPs = 0;
  int64_t EvictAfterMS = 0;  // IdleEvictAfter in whole milliseconds
};
std::string EncodeSnapshot(const Snapshot& s);

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  // Who may name the client in "X-Forwarded-For" / "X-Real-IP" (the WAF's list); empty: nobody.
  std::vector<base::Prefix> trustedProxies;
  MonoClock monoNow;       // the buckets' clock; empty: std::chrono::steady_clock
  base::NowFunc now;       // the pressure events' timestamps; empty: the system clock
  std::size_t shards = 0;  // 0: kDefaultShards; each holds MaxClients / shards addresses (at least 1)
};

struct Decision {
  bool allowed = true;
  base::Duration retryAfter{0};  // whole seconds, at least 1, when refused
  std::string_view reason;       // kRefusalReason when refused
};

// "auth" when the URL path is exactly one of the coordinator's authentication paths, else "default".
EndpointClass defaultClassifier(const http::Request& r);
// Whether the path, lower-cased, ends in a static asset extension (".css", ".js", ".png", ...). Only a GET or
// HEAD without a body (waf::isBodilessFetch) of such a path is exempt.
bool isStaticAssetPath(std::string_view path);

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  // cfg with the defaults above applied; logger may be null (no lines).
  Limiter(Config cfg, std::shared_ptr<server::Logger> logger, Options options = {});
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // The check of one request from clientIP: disabled class and trusted internal requests pass without a
  // bucket; otherwise the client's bucket (one per base::SourceKey: an IPv6 /64 shares one) is refilled and
  // charged one token, or the request is refused with
  // the time until a token is there, rounded up to whole seconds (a client that waits that long is let in).
  // A refusal does not charge the bucket.
  Decision Allow(std::string_view clientIP, const http::Request& r);

  // The per-request layer over next (see the file comment).
  http::HandlerPtr Middleware(http::HandlerPtr next);
  // One sweep every EvictInterval until ctx ends; runs on the awaiting coroutine's executor.
  asio::awaitable<void> RunEvictionLoop(base::ContextPtr ctx);
  // Drops every bucket unseen for longer than IdleEvictAfter; info "ratelimit_eviction" {"evicted",
  // "active_ips"} when any went.
  void evictStale();
  ratelimit::Snapshot Snapshot() const;
  // The block logger whose pressure reports take the refusals (reports only when it is also a
  // waf::PressureReporter); null: none. Call before serving; a logger set earlier is kept alive.
  void SetBlockLogger(waf::BlockLoggerPtr bl);
  const Config& config() const { return cfg_; }

  // The per-request step of the middlewares: the answer already sent when refused (returns false), else true.
  // Exposed so that the composite runs one coroutine frame per request, not two.
  struct Refusal;
  bool check(const http::Request& r, Refusal& out);
  asio::awaitable<void> refuse(http::ResponseWriter& w, const http::Request& r, const Refusal& refusal);

 private:
  struct Shard;
  Shard& shardFor(std::string_view clientIP);
  std::chrono::steady_clock::time_point monoNow() const;

  Config cfg_;
  double refillPerSecond_;
  std::shared_ptr<server::Logger> logger_;
  std::vector<base::Prefix> trusted_;
  MonoClock monoNow_;
  base::NowFunc now_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t maxPerShard_;
  std::mutex blockLoggerMu_;
  std::vector<waf::BlockLoggerPtr> blockLoggers_;         // owners of every logger ever set
  std::atomic<waf::PressureReporter*> reporter_{nullptr};  // the current one's reports
};

struct Limiter::Refusal {
  std::string clientIP;
  Decision decision;
};

// New(cfg, logger): a Limiter with the defaults applied and an empty table.
std::shared_ptr<Limiter> New(Config cfg, std::shared_ptr<server::Logger> logger, Options options = {});

class Composite {
 public:
  Composite(CompositeConfig cfg, std::shared_ptr<server::Logger> logger, Options options = {});

  // Per request: the class's limiter by defaultClassifier (the "default" one for a class it does not hold).
  http::HandlerPtr Middleware(http::HandlerPtr next);
  // Starts each limiter's RunEvictionLoop(ctx) as a task of its own on ex.
  void RunEvictionLoop(asio::any_io_executor ex, base::ContextPtr ctx);
  // Class to its limiter's Snapshot.
  std::map<EndpointClass, ratelimit::Snapshot> Snapshot() const;
  void SetBlockLogger(const waf::BlockLoggerPtr& bl);
  // The limiter of a class; null when there is none.
  std::shared_ptr<Limiter> limiter(std::string_view cls) const;

 private:
  std::shared_ptr<Limiter> default_;
  std::shared_ptr<Limiter> auth_;
  std::shared_ptr<server::Logger> logger_;
};

std::shared_ptr<Composite> NewComposite(CompositeConfig cfg, std::shared_ptr<server::Logger> logger,
                                        Options options = {});

}  // namespace kavren::ingress::ratelimit
