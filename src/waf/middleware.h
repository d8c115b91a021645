// The WAF middleware: the HTTP layer that inspects every request of the public listener before the node's own
// handlers. In one fixed order it lets a request pass untouched, passes it after recording something, or
// answers it itself (a plain-text refusal, the proof-of-work page, the challenge verification answer):
//   global IP allowlist, after-steps armed, challenge verification, path bypasses, client address, abuse
//   pressure, per-host policy (country, IP allowlist, rate, method, content type, anomaly), rule inspection,
//   then the exemptions and the action of the matched rule.
// Two after-steps run on every way out once armed, also when an inner handler throws: the login-failure count
// on the two authentication paths, then the per-host anomaly sample (only of requests that went through the
// host's policy: bypassed ones leave none).
//
// A static file's fetch (GET or HEAD without a body) skips the rules but for its query string; a clearance
// answers challenge rules, never the other rules; a request whose body the capture could not finish in time
// is refused with 408 rather than passed with bytes the rules never saw.
//
// The client address is resolved once per request (requestClientIP) and kept on the request for the layers
// inside. Refusals carry "Content-Type: text/plain; charset=utf-8" and a one-line body; rate refusals add
// "Retry-After" in whole seconds.
//
// Direct bans go to a BanEnforcer. The middleware never hands it a loopback address, a trusted proxy or an
// address of the global allowlist (banning one would cut off the node's own callers or every client behind a
// proxy), and hands an address over once per ban: a client that goes on sending blocked requests while its ban
// is being applied does not start one firewall change per request.
//
// Threading: the handler is called concurrently by request tasks. Its options are read-only; the
// recently-banned table has its own mutex, taken only when a ban is due. Every collaborator guards itself.
// Lifetime: the handler holds its options, the next handler, the logger and the block logger.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http/http.h"
#include "waf/middleware_options.h"

namespace kavren::server {
class Logger;
}

namespace kavren::waf {

class BlockLogger;
class Engine;
class challengeManager;
class authPathDetector;
struct Metrics;
struct pressureResult;

// Where the WAF's direct bans go (the host firewall). AddBan is awaited on the request's task: an
// implementation that changes the firewall runs the change on the blocking pool and resumes the request when it
// is done, so the worker thread goes on serving meanwhile. The texts stay valid until the call completes.
class BanEnforcer {
 public:
  virtual ~BanEnforcer() = default;
  virtual boost::asio::awaitable<base::Status> AddBan(std::string_view ip, base::Duration duration,
                                               std::string_view reason) = 0;
};

using BanEnforcerPtr = std::shared_ptr<BanEnforcer>;

// The enforcer while the node has no host firewall: bans nothing and reports success. Each hand-off is logged
// at info as "waf_direct_ban_skipped" {"client_ip", "reason", "duration"} (logger may be null), so operators
// see which clients a firewall would have banned.
class NoOpBanEnforcer final : public BanEnforcer {
 public:
  explicit NoOpBanEnforcer(std::shared_ptr<server::Logger> logger = nullptr) : logger_(std::move(logger)) {}
  boost::asio::awaitable<base::Status> AddBan(std::string_view ip, base::Duration duration,
                                              std::string_view reason) override;

 private:
  std::shared_ptr<server::Logger> logger_;
};

inline constexpr base::Duration kDefaultFirewallBanDuration = 24 * base::kHour;
// Addresses the recently-banned table remembers at most; beyond that a hand-off is not remembered (the
// enforcer may then see the address again), so a flood of addresses cannot grow it without bound.
inline constexpr std::size_t kMaxRecentBans = 100000;
// A client whose ban failed is handed over again only after this long: each attempt may start nft processes
// and hold its request, so a failing firewall must not cost that per blocked request.
inline constexpr base::Duration kBanRetryAfterFailure = base::kMinute;

// Retry-After of the pressure throttle and of the ineligible pressure challenge.
inline constexpr std::string_view kPressureRetryAfter = "15";

// Which addresses have been handed to the enforcer and until when.
class recentBanCache {
 public:
  explicit recentBanCache(std::size_t maxEntries = kMaxRecentBans) : maxEntries_(maxEntries) {}
  // True when ip was handed over and its ban has not yet run out at now.
  bool Banned(std::string_view ip, base::Time now) const;
  // Remembers ip until `until`. When the table is full, expired entries go first; when none has expired the
  // address is not remembered.
  void Remember(std::string_view ip, base::Time until, base::Time now);
  // Banned and Remember in one step: false when ip is still banned at now; otherwise remembers it until
  // `until` (as Remember does) and gives true. A ban being applied is claimed this way before the enforcer
  // is awaited, so concurrent requests of one client start one firewall change.
  bool Claim(std::string_view ip, base::Time until, base::Time now);
  std::size_t Size() const;

 private:
  void rememberLocked(std::string_view ip, base::Time until, base::Time now);

  const std::size_t maxEntries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, base::Time> until_;
};

// The client address of a request as the WAF resolves it (getClientIP with trusted), computed on the first call
// and kept in r.clientIP, so every later layer reads the same text without resolving it again.
const std::string& requestClientIP(net::http::Request& r, const std::vector<base::Prefix>& trusted);

// The process-wide collaborators of the pipeline; a null member (or an empty function) takes the process's own:
// GetEngine, GetChallengeManager, GetAuthPathDetector, GetPressureDetector, WAFMetrics, the system clock. Tests
// hand in their own.
struct pipelineParts {
  Engine* engine = nullptr;
  challengeManager* challenge = nullptr;
  authPathDetector* authPath = nullptr;
  std::function<pressureResult(const net::http::Request&, std::string_view clientIP)> pressure;
  Metrics* metrics = nullptr;
  base::NowFunc now;
};

// The middleware over next. logger and blockLogger may be null; next must not be.
net::http::HandlerPtr MiddlewareWithOptions(std::shared_ptr<server::Logger> logger,
                                            std::shared_ptr<BlockLogger> blockLogger, net::http::HandlerPtr next,
                                            MiddlewareOptions options);
net::http::HandlerPtr newMiddlewareWithParts(std::shared_ptr<server::Logger> logger,
                                             std::shared_ptr<BlockLogger> blockLogger, net::http::HandlerPtr next,
                                             MiddlewareOptions options, pipelineParts parts);

// The Retry-After text of a per-host refusal: whole seconds of retryAfter, truncated, plus one.
std::string retryAfterHeader(base::Duration retryAfter);

}  // namespace kavren::waf
