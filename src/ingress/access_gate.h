// The access gate of the edge: for one request already routed to a target, whether it may reach the
// backend, tried in this order: the rules engine (address and path rules), the route's shared secret
// (password or PIN, bcrypt, with a brute-force lockout in memory or at the coordinator; a signed protection
// session passes), a coordinator user session for user- and team-restricted routes (cached, revoked by
// session version), and open access. Also the protection page's form submission and the denial answers.
//
// Ownership: the Edge makes one AccessGate at construction and keeps it for its life; Run of the Edge starts
// pollSessionVersions and calls CleanupAuthCache every 60 s.
//
// Threading: every method may be called from any number of request tasks at once. The session cache, the
// session versions and the lockout table each have a lock of their own; none is held across a co_await or a
// coordinator call. bcrypt comparisons run on a pool of their own (base::DefaultBcryptPool), never on a
// worker, and never more than one at a time per client and route: the next one waits until the previous
// one's failure (or success) has been counted, so parallel guesses gain nothing over sequential ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "ingress/lockout.h"
#include "ingress/protection.h"
#include "ingress/route.h"
#include "ingress/session_cache.h"
#include "server/logger.h"

namespace kavren::agent {
class CoordinatorCalls;
}
namespace kavren::base {
class BlockingPool;
}
namespace kavren::net::http {
struct Request;
class ResponseWriter;
}  // namespace kavren::net::http

namespace kavren::ingress {

inline constexpr std::string_view kAuthSessionPath = "/v1/auth/session";
inline constexpr std::string_view kAuthSessionVersionsPath = "/v1/auth/session-versions";
inline constexpr std::string_view kProtectionStatePath = "/v1/ingress/protection/state";
inline constexpr base::Duration kSessionVersionPollInterval = 30 * base::kSecond;
// The protection form carries a token and a secret; the limit only keeps a body from filling memory.
inline constexpr std::size_t kProtectionFormBodyLimit = 10u << 20;

// One coordinator call of the gate. Path includes any query. Without Authorization the call carries the
// node's "Authorization: Bearer <API token>" (when the token is non-empty); with it, exactly that value.
struct CoordinatorRequest {
  std::string Method;  // "GET" or "POST"
  std::string Path;
  std::string Body;  // JSON, sent with "Content-Type: application/json" on POST
  std::optional<std::string> Authorization;
};
struct CoordinatorAnswer {
  long Status = 0;
  std::string Body;
};
// The coordinator as the gate needs it; the Edge binds it to its coordinator client (10 s per call, no
// retry). Errors: the call could not be built or sent.
class CoordinatorCaller {
 public:
  virtual ~CoordinatorCaller() = default;
  virtual boost::asio::awaitable<base::Result<CoordinatorAnswer>> Call(base::ContextPtr ctx,
                                                                       CoordinatorRequest request) const = 0;
};

// CoordinatorCaller over the edge's CoordinatorCalls: the node's bearer token unless the request names its
// own Authorization, which then replaces it (the session lookup forwards the client's credential only).
class CoordinatorCallsCaller final : public CoordinatorCaller {
 public:
  explicit CoordinatorCallsCaller(std::shared_ptr<const agent::CoordinatorCalls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<base::Result<CoordinatorAnswer>> Call(base::ContextPtr ctx,
                                                               CoordinatorRequest request) const override;

 private:
  std::shared_ptr<const agent::CoordinatorCalls> calls_;
};

// bcrypt check of secret against hash ("$2a$", "$2b$" or "$2y$", as stored) through crypt_r. A secret or
// hash holding a NUL never matches: crypt_r would stop at it and compare only the part before. Blocking
// (tens of milliseconds): call it on the bcrypt pool.
bool bcryptMatches(std::string_view secret, std::string_view hash);
using SecretVerifier = std::function<bool(std::string_view secret, std::string_view hash)>;

// ---- Rules engine ----

using RuleAction = std::string;  // "pass", "drop", "accept"; anything else acts as "pass"

struct AccessRule {
  RuleAction Action;                   // "action"
  std::vector<std::string> CIDRs;      // "cidrs"
  std::vector<std::string> Paths;      // "paths": path prefixes
  std::vector<std::string> Countries;  // "countries": a rule naming any never matches
  std::vector<std::string> ASNs;       // "asns": a rule naming any never matches
  std::vector<base::Prefix> prefixes;  // parsed CIDRs (entries that do not parse dropped)
};

class RulesEngine {
 public:
  explicit RulesEngine(std::vector<AccessRule> rules) : rules_(std::move(rules)) {}
  // "pass" without rules; "drop" for an address that does not parse; else the first matching rule's action.
  RuleAction Evaluate(std::string_view clientIP, std::string_view path) const;
  const std::vector<AccessRule>& Rules() const { return rules_; }

 private:
  std::vector<AccessRule> rules_;
};

std::shared_ptr<const RulesEngine> NewRulesEngine(std::vector<AccessRule> rules);

// ---- Coordinator records ----

struct protectionStateResponse {
  bool Blocked = false;           // "blocked"
  int64_t RetryAfterSeconds = 0;  // "retry_after_seconds"
  int64_t Failures = 0;           // "failures"
};

// The gate's answer. credentialRejected: a credential was presented and refused (a wrong secret, a session
// the coordinator refused), as opposed to a request that carried none.
struct AccessDecision {
  bool allowed = false;
  int status = 0;  // 0 when allowed
  bool credentialRejected = false;
};

struct AccessGateOptions {
  std::string coordinatorURL;  // trailing "/" removed by the gate
  std::string apiToken;        // also the protection signing key
  std::shared_ptr<const CoordinatorCaller> coordinator;  // null: every call fails as unreachable
  std::shared_ptr<server::Logger> logger;                // null: nothing is logged
  std::vector<base::Prefix> trustedProxies;              // X-Forwarded-For counts only from these
  base::NowFunc now;                                     // null: the system clock
  SecretVerifier verifier;                               // null: bcryptMatches
  base::BlockingPool* bcryptPool = nullptr;              // null: base::DefaultBcryptPool()
};

class AccessGate {
 public:
  explicit AccessGate(AccessGateOptions options);
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  // ---- Decisions ----
  boost::asio::awaitable<AccessDecision> authorizeRequest(net::http::Request& r, const ingressTarget& target);
  boost::asio::awaitable<AccessDecision> authorizeBasicSecret(net::http::Request& r, const ingressTarget& target,
                                                              std::string_view hash);
  // Writes the answer to a denial (status 0 counts as 401) with its report and security event.
  boost::asio::awaitable<void> answerDenial(net::http::ResponseWriter& w, net::http::Request& r,
                                            const ingressTarget& target, AccessDecision decision);
  // The protection form's POST; true when the answer is written and the request path must stop.
  boost::asio::awaitable<bool> handleProtectionChallengeSubmission(net::http::ResponseWriter& w,
                                                                   net::http::Request& r,
                                                                   const ingressTarget& target);
  boost::asio::awaitable<void> renderProtectionChallenge(net::http::ResponseWriter& w, const net::http::Request& r,
                                                         const ingressTarget& target, int statusCode,
                                                         std::string_view message, int64_t retryAfterSeconds);

  // ---- Lockout ----
  // 0 may try, 429 locked out (with the time left), 503 the coordinator could not be asked.
  boost::asio::awaitable<std::pair<int, base::Duration>> basicAuthBlocked(std::string clientIP,
                                                                          std::string targetID);
  // 0 counted, 429 now blocked, 503 the coordinator could not be told.
  boost::asio::awaitable<int> recordBasicAuthFailure(std::string clientIP, const ingressTarget& target,
                                                     std::string reason);
  boost::asio::awaitable<void> clearBasicAuthFailures(std::string clientIP, std::string targetID);
  // Zero answers and no error when no coordinator is configured.
  boost::asio::awaitable<base::Result<protectionStateResponse>> fetchProtectionState(base::ContextPtr ctx,
                                                                                     std::string targetID,
                                                                                     std::string clientIP);
  boost::asio::awaitable<base::Result<protectionStateResponse>> reportProtectionState(
      base::ContextPtr ctx, std::string targetID, std::string clientIP, std::string action, std::string reason);

  // ---- Sessions ----
  std::optional<authSession> sessionFromCache(const std::string& header) { return sessions_.Lookup(header); }
  struct SessionFetch {
    authSession session;
    int status = 0;
    bool ok = false;
  };
  boost::asio::awaitable<SessionFetch> fetchSession(base::ContextPtr ctx, std::string header);
  bool isSessionRevoked(std::string_view userID, int64_t version) const {
    return versions_.IsRevoked(userID, version);
  }
  void updateSessionVersion(std::string_view userID, int64_t version) { versions_.Update(userID, version); }
  // Every 30 s (first poll 30 s after start) until ctx ends; returns at once without a coordinator URL.
  // Runs on the awaiting coroutine's executor.
  boost::asio::awaitable<void> pollSessionVersions(base::ContextPtr ctx);
  // One poll.
  boost::asio::awaitable<void> pollSessionVersionsOnce(base::ContextPtr ctx);
  // Drops expired sessions, and lockout entries with neither an open window nor an active block.
  void CleanupAuthCache();
  void InvalidateUserSessions(std::string_view userID) { sessions_.InvalidateUser(userID); }
  std::size_t SessionCacheSize() const { return sessions_.Size(); }
  // Empties the session cache, the versions and the lockout table (Close of the Edge).
  void Clear();

  // ---- Shared pieces ----
  std::string clientIP(const net::http::Request* r) const;
  // Replaces the whole engine; null removes it. Requests see the old or the new one.
  void SetRulesEngine(std::shared_ptr<const RulesEngine> engine) { rulesEngine_.store(std::move(engine)); }
  const ProtectionSigner& Signer() const { return signer_; }
  BasicAuthLockout& Lockout() { return lockout_; }
  const SecretTurns& Turns() const { return turns_; }
  SessionCache& Sessions() { return sessions_; }
  bool protectionCoordinatorConfigured() const { return lockoutAtCoordinator_; }

 private:
  struct SecretAttempt {
    int status = 0;
    base::Duration retryAfter{0};
    BasicAuthLockout::Reservation reservation;  // in memory only
    SecretTurns::Turn turn;                     // held from the lockout check until the outcome is counted
  };
  // Waits for the client's turn on the route (ctx ending first: 503, nothing compared), then the lockout
  // check that admits one secret comparison (in memory: checked and counted in one step; at the coordinator:
  // its lookup).
  boost::asio::awaitable<SecretAttempt> beginSecretAttempt(const base::ContextPtr& ctx, const std::string& client,
                                                           const ingressTarget& target);
  // After a wrong (or missing) secret: the status the failure leads to (0, 429 or 503). Gives the turn back.
  boost::asio::awaitable<int> failSecretAttempt(const std::string& client, const ingressTarget& target,
                                                std::string_view reason, SecretAttempt& attempt);
  // After the right secret: clears the client's failures, then gives the turn back.
  boost::asio::awaitable<void> passSecretAttempt(const std::string& client, const ingressTarget& target,
                                                 SecretAttempt& attempt);
  void logMemoryFailure(const std::string& client, const ingressTarget& target, std::string_view reason,
                        const basicAuthAttempt& entry);
  boost::asio::awaitable<bool> verifySecret(std::string secret, std::string hash);
  boost::asio::awaitable<base::Result<CoordinatorAnswer>> call(base::ContextPtr ctx, CoordinatorRequest req);

  const std::string coordinatorURL_;
  const bool lockoutAtCoordinator_;
  const std::shared_ptr<const CoordinatorCaller> coordinator_;
  const std::shared_ptr<server::Logger> logger_;
  // Lines any client drives per request. The lockout holds one address to a few; the bounds hold the
  // addresses together.
  server::LineBound basicAuthBlockedLines_;       // "ingress_basic_auth_blocked"
  server::LineBound basicAuthFailureLines_;       // "ingress_basic_auth_failure"
  server::LineBound protectionUnavailableLines_;  // "ingress_protection_state_unavailable"
  server::LineBound standaloneLines_;             // "auth_unavailable_standalone"
  const std::vector<base::Prefix> trustedProxies_;
  const base::NowFunc now_;
  const SecretVerifier verifier_;
  base::BlockingPool* const bcryptPool_;
  const ProtectionSigner signer_;

  SessionCache sessions_;
  SessionVersions versions_;
  BasicAuthLockout lockout_;
  SecretTurns turns_;
  std::atomic<std::shared_ptr<const RulesEngine>> rulesEngine_;
};

}  // namespace kavren::ingress
