/*
 * Decides whether a request may reach an ingress target, and answers those that may not. Address
 * and path rules come first, then the target's own protection: a PIN or password, or a signed-in
 * user or team. A secret is compared between beginSecretAttempt and passSecretAttempt or
 * failSecretAttempt, with one turn per client and target held throughout, so parallel guesses
 * cannot outrun the count. Failures are counted at the coordinator when its URL is set, otherwise
 * in memory. Sessions are looked up at the coordinator and cached by credential, and a poller
 * brings in newer session versions.
 */
#include "ingress/access_gate.h"

#include <crypt.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "crypto/hmac.h"
#include "ingress/client_addr.h"
#include "ingress/coord_calls.h"
#include "net/http/http.h"
#include "server/logger.h"

namespace kavren::ingress {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

std::string trimTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool isSecretMode(std::string_view mode) { return mode == "password" || mode == "pin"; }

bool containsString(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& item : list) {
    if (item == s) return true;
  }
  return false;
}

base::Result<protectionStateResponse> decodeProtectionState(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  protectionStateResponse out;
  base::json::ObjectReader reader(*doc);
  reader.Bool("blocked", out.Blocked).Int64("retry_after_seconds", out.RetryAfterSeconds).Int64("failures", out.Failures);
  if (auto st = reader.Done(); !st) return base::Fail(st.error());
  return out;
}

base::Result<authSession> decodeAuthSession(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  authSession out;
  std::string expires;
  base::json::ObjectReader reader(*doc);
  reader.Str("expires_at", expires).Int64("session_version", out.Version).Object("user", [&](const base::json::Value& u) {
    base::json::ObjectReader ur(u);
    ur.Str("id", out.UserID).StrList("team_ids", out.TeamIDs);
    return ur.Done();
  });
  bool hasExpires = reader.Has("expires_at");
  if (auto st = reader.Done(); !st) return base::Fail(st.error());
  // An absent expires_at leaves ExpiresAt at its default, but one that is present and not RFC 3339
  // fails the whole session.
  if (hasExpires) {
    auto t = base::ParseRFC3339(expires);
    if (!t) return base::Fail(t.error());
    out.ExpiresAt = *t;
  }
  return out;
}

}  // namespace

// ---- Coordinator binding ----

asio::awaitable<base::Result<CoordinatorAnswer>> CoordinatorCallsCaller::Call(base::ContextPtr ctx,
                                                                             CoordinatorRequest request) const {
  if (!calls_) co_return base::Fail("no coordinator client");
  CoordinatorCall call;
  call.Method = request.Method;
  call.Path = request.Path;
  call.Body = request.Body;
  auto built = calls_->Build(call);
  if (!built) co_return base::Fail(built.error());
  if (request.Authorization) {
    // Build may already have put an Authorization header in. It is removed whatever its letter
    // case before the caller's is added, so the request never carries two credentials.
    std::erase_if(built->Headers, [](const auto& h) { return base::EqualFoldASCII(h.first, "Authorization"); });
    built->Headers.emplace_back("Authorization", *request.Authorization);
  }
  agent::HTTPRequest req = std::move(*built);
  auto resp = co_await calls_->Send(std::move(ctx), std::move(req));
  if (!resp) co_return base::Fail(resp.error());
  CoordinatorAnswer answer;
  answer.Status = resp->Status;
  answer.Body = std::move(resp->Body);
  co_return answer;
}

// ---- bcrypt ----

bool bcryptMatches(std::string_view secret, std::string_view hash) {
  // crypt_r reads C strings and would stop at a NUL: "abc", a NUL and any tail would compare as
  // "abc". Such input is refused instead of being cut short.
  if (secret.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) return false;
  // crypt_r also handles other schemes, chosen by the prefix of the setting, so anything but a
  // bcrypt hash is turned away here.
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) return false;
  std::string key(secret);
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();  // value-initialised: crypt_r wants it zeroed
  const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
  // The stored hash doubles as the setting, because it holds the cost and salt, and a right secret
  // reproduces it in full. On failure crypt_r may return null or a text starting with "*", and
  // neither may count as a match.
  bool ok = out != nullptr && out[0] != '*' && crypto::ConstantTimeEqual(out, hash);
  std::fill(key.begin(), key.end(), '\0');
  return ok;
}

// ---- Rules engine ----

std::shared_ptr<const RulesEngine> NewRulesEngine(std::vector<AccessRule> rules) {
  for (AccessRule& rule : rules) {
    rule.prefixes.clear();
    for (const std::string& cidr : rule.CIDRs) {
      auto p = base::ParsePrefix(base::TrimSpace(cidr));
      if (p) rule.prefixes.push_back(p->Masked());
    }
  }
  return std::make_shared<const RulesEngine>(std::move(rules));
}

// The first matching rule decides, so the order of the rules matters. Within a rule the CIDRs and
// the paths must both match, one entry of each being enough, and an empty list matches everything.
// With no rules the answer is "pass" even for an address that cannot be parsed; with rules, such
// an address is dropped.
RuleAction RulesEngine::Evaluate(std::string_view clientIP, std::string_view path) const {
  if (rules_.empty()) return "pass";
  auto addr = base::ParseAddr(clientIP);
  if (!addr) return "drop";
  base::IPAddr ip = addr->Unmap();
  for (const AccessRule& rule : rules_) {
    if (!rule.Countries.empty() || !rule.ASNs.empty()) continue;
    if (!rule.CIDRs.empty()) {
      bool in = false;
      for (const base::Prefix& p : rule.prefixes) in = in || p.Contains(ip);
      if (!in) continue;
    }
    if (!rule.Paths.empty()) {
      bool prefixed = false;
      // Paths are compared as plain text prefixes, not by segment: "/api" also takes in "/apiv2".
      for (const std::string& p : rule.Paths) prefixed = prefixed || path.starts_with(p);
      if (!prefixed) continue;
    }
    return rule.Action;
  }
  return "pass";
}

// ---- Gate ----

AccessGate::AccessGate(AccessGateOptions o)
    : coordinatorURL_(trimTrailingSlash(std::move(o.coordinatorURL))),
      lockoutAtCoordinator_(!base::TrimSpace(coordinatorURL_).empty()),
      coordinator_(std::move(o.coordinator)),
      logger_(std::move(o.logger)),
      trustedProxies_(std::move(o.trustedProxies)),
      now_(o.now ? std::move(o.now) : base::SystemNow()),
      verifier_(o.verifier ? std::move(o.verifier) : SecretVerifier(bcryptMatches)),
      bcryptPool_(o.bcryptPool ? o.bcryptPool : &base::DefaultBcryptPool()),
      signer_(std::move(o.apiToken), now_),
      sessions_(now_),
      lockout_(now_) {}

std::string AccessGate::clientIP(const http::Request* r) const { return ingress::clientIP(r, trustedProxies_); }

asio::awaitable<base::Result<CoordinatorAnswer>> AccessGate::call(base::ContextPtr ctx, CoordinatorRequest req) {
  if (!coordinator_) co_return base::Fail("no coordinator client");
  co_return co_await coordinator_->Call(std::move(ctx), std::move(req));
}

// bcrypt is slow by design, so the comparison runs on the bcrypt pool and does not hold up the
// thread that serves this coroutine. The job owns its copies of secret and hash because it runs on
// another thread.
asio::awaitable<bool> AccessGate::verifySecret(std::string secret, std::string hash) {
  // A named job, not a temporary: g++ 12 destroys a temporary lambda passed to a coroutine twice.
  auto job = [verify = verifier_, secret = std::move(secret), hash = std::move(hash)] { return verify(secret, hash); };
  co_return co_await base::RunBlocking(*bcryptPool_, std::move(job));
}

asio::awaitable<AccessDecision> AccessGate::authorizeRequest(http::Request& r, const ingressTarget& target) {
  if (auto engine = rulesEngine_.load()) {
    RuleAction action = engine->Evaluate(clientIP(&r), r.url.path);
    // "drop" and "accept" are final, and "accept" skips the PIN, password or login as well. Any
    // other action, "pass" included, goes on to the target's own protection.
    if (action == "drop") co_return AccessDecision{false, 403, false};
    if (action == "accept") co_return AccessDecision{true, 0, false};
  }
  if (target.ProtectionMode == "pin") co_return co_await authorizeBasicSecret(r, target, target.PINHash);
  if (target.ProtectionMode == "password") co_return co_await authorizeBasicSecret(r, target, target.PasswordHash);
  // Without a secret mode and without any allowed user or team, the target is open to everyone the
  // rules let through.
  if (target.AllowedUserIDs.empty() && target.AllowedTeamIDs.empty()) co_return AccessDecision{true, 0, false};

  std::string header = r.header.Get("Authorization");
  // No credential at all: a visitor who has not signed in, not a failed login.
  if (header.empty()) co_return AccessDecision{false, 401, false};
  std::optional<authSession> session = sessionFromCache(header);
  if (!session) {
    SessionFetch f = co_await fetchSession(r.ctx, header);
    if (!f.ok) {
      // Only a 401 is marked as a rejected credential. A 502 from an unreachable coordinator or a
      // 403 without one says nothing about the credential, and answerDenial must not log it as a
      // failed login.
      int status = f.status == 0 ? 401 : f.status;
      co_return AccessDecision{false, status, status == 401};
    }
    session = std::move(f.session);
  } else if (session->Version > 0 && isSessionRevoked(session->UserID, session->Version)) {
    // The cached session is older than the user's known version, so the coordinator is asked again
    // instead of refusing outright: the credential may still be good. Sessions without a positive
    // version skip this check.
    SessionFetch f = co_await fetchSession(r.ctx, header);
    if (!f.ok) {
      int status = f.status == 0 ? 401 : f.status;
      co_return AccessDecision{false, status, status == 401};
    }
    session = std::move(f.session);
  }
  // Being a listed user or belonging to one listed team is enough; both are not required.
  if (containsString(target.AllowedUserIDs, session->UserID)) co_return AccessDecision{true, 0, false};
  for (const std::string& team : session->TeamIDs) {
    if (containsString(target.AllowedTeamIDs, team)) co_return AccessDecision{true, 0, false};
  }
  co_return AccessDecision{false, 403, false};
}

asio::awaitable<AccessDecision> AccessGate::authorizeBasicSecret(http::Request& r, const ingressTarget& target,
                                                                 std::string_view hash) {
  // A target in secret mode with no hash configured is closed, not open.
  if (base::TrimSpace(hash).empty()) co_return AccessDecision{false, 403, false};
  // A valid protection cookie, as issued after the form, lets the visitor in before the lockout is
  // consulted, so a locked-out address does not interrupt sessions already granted.
  if (signer_.hasProtectionSession(r.header, target)) co_return AccessDecision{true, 0, false};
  std::string client = clientIP(&r);

  // A malformed header is no guess at the secret: refused without counting (429 while locked out).
  std::optional<std::string> secret;
  const std::string authHeader = r.header.Get("Authorization");
  std::string_view auth = base::TrimSpace(authHeader);
  if (auth.starts_with("Basic ")) {
    auto decoded = base::Base64StdDecode(base::TrimSpace(auth.substr(6)));
    // The user name is ignored and the secret starts after the first colon, so it may contain
    // colons itself: "x:12:34" gives "12:34". Bad base64, no colon or nothing after it all leave
    // the secret unset.
    std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon != std::string::npos && colon + 1 < decoded->size()) secret = decoded->substr(colon + 1);
  }
  if (!secret) {
    auto [blockedStatus, retry] = co_await basicAuthBlocked(client, target.ID);
    (void)retry;
    co_return AccessDecision{false, blockedStatus != 0 ? blockedStatus : 401, false};
  }

  // From here on the attempt holds its turn, and each path must end in passSecretAttempt or
  // failSecretAttempt, unless the status is already non-zero.
  SecretAttempt attempt = co_await beginSecretAttempt(r.ctx, client, target);
  if (attempt.status != 0) co_return AccessDecision{false, attempt.status, false};
  std::string storedHash(hash);
  if (co_await verifySecret(std::move(*secret), std::move(storedHash))) {
    co_await passSecretAttempt(client, target, attempt);
    co_return AccessDecision{true, 0, false};
  }
  int status = co_await failSecretAttempt(client, target, "invalid_secret", attempt);
  co_return AccessDecision{false, status == 0 ? 401 : status, true};
}

asio::awaitable<AccessGate::SecretAttempt> AccessGate::beginSecretAttempt(const base::ContextPtr& ctx,
                                                                          const std::string& client,
                                                                          const ingressTarget& target) {
  // A status of 0 in the result means the caller may compare the secret; any other status is the
  // answer to give, with the turn not held.
  SecretAttempt out;
  std::string key = basicAuthKey(client, target.ID);
  // The lockout check below must see every earlier attempt of this client already counted.
  out.turn = co_await turns_.Acquire(ctx, key);
  if (!out.turn) {
    // The client went away while waiting: nothing is compared, and nobody reads the answer.
    out.status = 503;
    co_return out;
  }
  if (lockoutAtCoordinator_) {
    // The coordinator keeps the counts; only its answer decides.
    auto [status, retry] = co_await basicAuthBlocked(client, target.ID);
    out.status = status;
    out.retryAfter = retry;
  } else {
    // Reserve counts the attempt as a failure in advance, and a success clears it later. If it was
    // counted, a non-zero reservation.status is no refusal yet: the attempt that reaches the limit
    // is still compared, and failSecretAttempt returns that status only if the secret is wrong.
    out.reservation = lockout_.Reserve(key);
    if (!out.reservation.counted) {
      out.status = out.reservation.status;
      out.retryAfter = out.reservation.retryAfter;
    }
  }
  // Refused before any comparison: nothing left to count.
  if (out.status != 0) out.turn.Release();
  co_return out;
}

asio::awaitable<int> AccessGate::failSecretAttempt(const std::string& client, const ingressTarget& target,
                                                   std::string_view reason, SecretAttempt& attempt) {
  // In memory mode the failure was already counted by Reserve, so it is only logged here; going
  // through recordBasicAuthFailure would count it twice. A result of 0 means not locked out, which
  // callers turn into 401.
  int status = attempt.reservation.status;
  if (lockoutAtCoordinator_) {
    std::string why(reason);
    status = co_await recordBasicAuthFailure(client, target, std::move(why));
  } else {
    logMemoryFailure(client, target, reason, attempt.reservation.entry);
  }
  // Released only after the failure is recorded, because the next waiting attempt checks the
  // lockout as soon as it gets the turn.
  attempt.turn.Release();
  co_return status;
}

asio::awaitable<void> AccessGate::passSecretAttempt(const std::string& client, const ingressTarget& target,
                                                    SecretAttempt& attempt) {
  // The count is cleared before the turn is released, so the next attempt in line does not see
  // failures that this success has wiped out.
  co_await clearBasicAuthFailures(client, target.ID);
  attempt.turn.Release();
}

void AccessGate::logMemoryFailure(const std::string& client, const ingressTarget& target, std::string_view reason,
                                  const basicAuthAttempt& entry) {
  if (!logger_) return;
  server::Fields fields{{"client_ip", client},
                        {"resource", target.ID},
                        {"reason", std::string(reason)},
                        {"failures", entry.Failures}};
  // A zero BlockedUntil means this failure did not lock the client out. The two cases are logged
  // under different event names, and only a lockout carries its end time.
  if (!entry.BlockedUntil.IsZero()) {
    fields.emplace("blocked_until", entry.BlockedUntil);
    logger_->Error(basicAuthBlockedLines_, "ingress_basic_auth_blocked", fields);
  } else {
    logger_->Error(basicAuthFailureLines_, "ingress_basic_auth_failure", fields);
  }
}

asio::awaitable<std::pair<int, base::Duration>> AccessGate::basicAuthBlocked(std::string clientIP,
                                                                             std::string targetID) {
  if (lockoutAtCoordinator_) {
    // Gives 0 to go on, 429 with the waiting time while blocked, and 503 when the state cannot be
    // learned: without an answer from the coordinator no secret is compared.
    auto state = co_await fetchProtectionState(base::Context::Background(), targetID, clientIP);
    if (!state) {
      if (logger_) {
        logger_->Error(protectionUnavailableLines_, "ingress_protection_state_unavailable",
                       {{"client_ip", clientIP}, {"resource", targetID}, {"error", state.error()}});
      }
      co_return std::pair<int, base::Duration>{503, base::Duration(0)};
    }
    if (state->Blocked) {
      co_return std::pair<int, base::Duration>{429, base::Duration(state->RetryAfterSeconds * base::kSecond.count())};
    }
    co_return std::pair<int, base::Duration>{0, base::Duration(0)};
  }
  BasicAuthLockout::Check c = lockout_.Blocked(basicAuthKey(clientIP, targetID));
  co_return std::pair<int, base::Duration>{c.status, c.retryAfter};
}

asio::awaitable<int> AccessGate::recordBasicAuthFailure(std::string clientIP, const ingressTarget& target,
                                                        std::string reason) {
  if (lockoutAtCoordinator_) {
    // Reported under a background context instead of the request's, so the end of the request does
    // not cancel the report and a client cannot avoid the count by hanging up after a wrong guess.
    auto state = co_await reportProtectionState(base::Context::Background(), target.ID, clientIP, "failure", reason);
    if (!state) {
      if (logger_) {
        logger_->Error(protectionUnavailableLines_, "ingress_protection_state_unavailable",
                       {{"client_ip", clientIP},
                        {"resource", target.ID},
                        {"reason", reason},
                        {"error", state.error()}});
      }
      co_return 503;
    }
    if (state->Blocked) {
      if (logger_) {
        logger_->Error(basicAuthBlockedLines_, "ingress_basic_auth_blocked",
                       {{"client_ip", clientIP},
                        {"resource", target.ID},
                        {"reason", reason},
                        {"failures", state->Failures}});
      }
      co_return 429;
    }
    co_return 0;
  }
  // Here Reserve is the count itself: this branch records a new failure and must not be used for
  // an attempt that already holds a reservation.
  BasicAuthLockout::Reservation res = lockout_.Reserve(basicAuthKey(clientIP, target.ID));
  if (res.counted) logMemoryFailure(clientIP, target, reason, res.entry);
  co_return res.status;
}

// The report's result is ignored, so a coordinator that fails at this moment does not turn away a
// visitor who gave the right secret. Without a coordinator the report returns at once and only the
// in-memory count is cleared.
asio::awaitable<void> AccessGate::clearBasicAuthFailures(std::string clientIP, std::string targetID) {
  (void)co_await reportProtectionState(base::Context::Background(), targetID, clientIP, "success", "");
  lockout_.Clear(basicAuthKey(clientIP, targetID));
}

asio::awaitable<base::Result<protectionStateResponse>> AccessGate::fetchProtectionState(base::ContextPtr ctx,
                                                                                        std::string targetID,
                                                                                        std::string clientIP) {
  // Without a coordinator this succeeds with a default state rather than an error, so callers need
  // no separate case for it.
  if (!lockoutAtCoordinator_) co_return protectionStateResponse{};
  CoordinatorRequest req;
  req.Method = "GET";
  // Both values are escaped, so a "&" or "=" inside an ID cannot start another parameter.
  req.Path = std::string(kProtectionStatePath) + "?target_id=" + QueryEscape(targetID) +
             "&client_ip=" + QueryEscape(clientIP);
  auto answer = co_await call(std::move(ctx), std::move(req));
  if (!answer) co_return base::Fail(answer.error());
  // Any status but 200 is an error, not an unblocked state; basicAuthBlocked depends on this to
  // answer 503 when the coordinator fails.
  if (answer->Status != 200) {
    co_return base::Fail(base::Errorf("protection state lookup failed with status {}", answer->Status));
  }
  co_return decodeProtectionState(answer->Body);
}

asio::awaitable<base::Result<protectionStateResponse>> AccessGate::reportProtectionState(base::ContextPtr ctx,
                                                                                         std::string targetID,
                                                                                         std::string clientIP,
                                                                                         std::string action,
                                                                                         std::string reason) {
  // The actions sent from here are "failure", "success" and "denied". Only recordBasicAuthFailure
  // uses the decoded answer, to learn whether that failure led to a block.
  if (!lockoutAtCoordinator_) co_return protectionStateResponse{};
  base::json::Writer jw;
  jw.BeginObject().Key("target_id").String(targetID).Key("client_ip").String(clientIP).Key("action").String(action);
  if (!reason.empty()) jw.Key("reason").String(reason);
  jw.EndObject();
  CoordinatorRequest req;
  req.Method = "POST";
  req.Path = std::string(kProtectionStatePath);
  req.Body = jw.Take();
  auto answer = co_await call(std::move(ctx), std::move(req));
  if (!answer) co_return base::Fail(answer.error());
  if (answer->Status != 200) {
    co_return base::Fail(base::Errorf("protection state report failed with status {}", answer->Status));
  }
  co_return decodeProtectionState(answer->Body);
}

// ---- Sessions ----

asio::awaitable<AccessGate::SessionFetch> AccessGate::fetchSession(base::ContextPtr ctx, std::string header) {
  // The result tells a refused credential (401) from trouble on our side: 403 without a
  // coordinator, 502 when the call fails, the answer is unreadable or its status is unexpected.
  if (coordinatorURL_.empty()) {
    if (logger_) {
      logger_->Error(standaloneLines_, "auth_unavailable_standalone",
                     {{"message", "session authentication requires coordinator connection"}});
    }
    co_return SessionFetch{{}, 403, false};
  }
  CoordinatorRequest req;
  req.Method = "GET";
  req.Path = std::string(kAuthSessionPath);
  // The client's own credential, never the node's token.
  req.Authorization = header;
  auto answer = co_await call(std::move(ctx), std::move(req));
  if (!answer) co_return SessionFetch{{}, 502, false};
  if (answer->Status == 200) {
    auto session = decodeAuthSession(answer->Body);
    if (!session) co_return SessionFetch{{}, 502, false};
    // Only a good session is cached, under the full Authorization value. Refusals are not, so a
    // refused credential is looked up again on the next request.
    sessions_.Store(header, *session);
    co_return SessionFetch{std::move(*session), 200, true};
  }
  // A 403 from the coordinator is folded into 401: it refers to the credential, while 403 towards
  // the visitor is kept for a known user who is not on the target's lists.
  if (answer->Status == 401 || answer->Status == 403) co_return SessionFetch{{}, 401, false};
  co_return SessionFetch{{}, 502, false};
}

// Runs until ctx ends the ticker. A failed poll is logged inside pollSessionVersionsOnce and the
// loop carries on, leaving the known versions as they were. Without a coordinator it returns at
// once.
asio::awaitable<void> AccessGate::pollSessionVersions(base::ContextPtr ctx) {
  if (coordinatorURL_.empty()) co_return;
  base::Ticker ticker(co_await asio::this_coro::executor, kSessionVersionPollInterval);
  while (co_await ticker.Next(ctx)) co_await pollSessionVersionsOnce(ctx);
}

asio::awaitable<void> AccessGate::pollSessionVersionsOnce(base::ContextPtr ctx) {
  CoordinatorRequest req;
  req.Method = "GET";
  req.Path = std::string(kAuthSessionVersionsPath);
  auto answer = co_await call(std::move(ctx), std::move(req));
  if (!answer) {
    if (logger_) logger_->Error("session_version_poll_error", {{"error", answer.error()}});
    co_return;
  }
  // Decoded whatever the status, as the coordinator answers with the table.
  auto doc = base::json::Parse(answer->Body);
  std::optional<base::Error> err;
  // Versions are collected first and applied only if the whole table decodes, so one bad entry
  // leaves the known versions untouched instead of half updated.
  std::vector<std::pair<std::string, int64_t>> pairs;
  if (!doc) {
    err = doc.error();
  } else if (doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end() && !err; ++it) {
      const base::json::Value& v = it.value();
      // The JSON library keeps non-negative integers as unsigned, so -1 takes this branch and 7
      // the next one, which also refuses values above the int64 maximum. Null entries are skipped;
      // 1.5 or "7" fails the table.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        pairs.emplace_back(it.key(), v.get<int64_t>());
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        pairs.emplace_back(it.key(), static_cast<int64_t>(v.get<uint64_t>()));
      } else if (!v.is_null()) {
        err = base::Errorf("json: cannot unmarshal {} into a session version", v.type_name());
      }
    }
  } else if (!doc->is_null()) {
    err = base::Errorf("json: cannot unmarshal {} into the session version table", doc->type_name());
  }
  if (err) {
    if (logger_) logger_->Error("session_version_decode_error", {{"error", *err}});
    co_return;
  }
  for (const auto& [user, version] : pairs) updateSessionVersion(user, version);
}

// Periodic upkeep of the session cache and the in-memory lockout; the session versions are not
// touched.
void AccessGate::CleanupAuthCache() {
  sessions_.Cleanup();
  lockout_.Sweep();
}

// Also forgets the failure counts held in memory, so clients locked out there start afresh. Counts
// kept at the coordinator are unaffected.
void AccessGate::Clear() {
  sessions_.Clear();
  versions_.Clear();
  lockout_.ClearAll();
}

// ---- Protection page and form ----

asio::awaitable<void> AccessGate::renderProtectionChallenge(http::ResponseWriter& w, const http::Request& r,
                                                            const ingressTarget& target, int statusCode,
                                                            std::string_view message, int64_t retryAfterSeconds) {
  // The qualified name is needed: inside the class, the bare name would find this member instead
  // of the free function. The client address comes from the same clientIP as in the form handler,
  // since the challenge token is checked against it.
  co_await ingress::renderProtectionChallenge(w, &r, target, signer_, clientIP(&r), statusCode, message,
                                              retryAfterSeconds);
}

asio::awaitable<void> AccessGate::answerDenial(http::ResponseWriter& w, http::Request& r,
                                               const ingressTarget& target, AccessDecision decision) {
  int status = decision.status == 0 ? 401 : decision.status;
  std::string client = clientIP(&r);
  if (isSecretMode(target.ProtectionMode)) {
    int64_t retry = 0;
    const char* reason = nullptr;
    switch (status) {
      case 401: reason = "Unauthorized"; break;
      case 403: reason = "Forbidden"; break;
      case 429: {
        reason = "Too Many Requests";
        // AccessDecision has no waiting time, so it is fetched again for the page. If that fails
        // the page is still shown, with 0.
        auto state = co_await fetchProtectionState(r.ctx, target.ID, client);
        if (state) retry = state->RetryAfterSeconds;
        break;
      }
      default: break;
    }
    // Statuses without a reason, such as 503, are not reported as denials. The result is ignored
    // because the page is sent either way.
    if (reason != nullptr) (void)co_await reportProtectionState(r.ctx, target.ID, client, "denied", reason);
    co_await renderProtectionChallenge(w, r, target, status, "", retry);
    co_return;
  }
  if (status == 401) {
    // Only a refused credential is a failed login; a visitor who sent none is not one, and the ban jail that
    // reads these lines must not ban ordinary visitors.
    if (decision.credentialRejected && logger_) {
      server::LogSecurityEvent(*logger_, "auth_failure", client, "ingress", {{"status", status}});
    }
  } else if (status == 403) {
    // This visitor was identified or ruled out, not mistaken for someone else, so the event is
    // "auth_denied" and not "auth_failure". Other statuses, such as 502, are written without a log
    // line or a report.
    if (logger_) server::LogSecurityEvent(*logger_, "auth_denied", client, "ingress", {{"status", status}});
    (void)co_await reportProtectionState(r.ctx, target.ID, client, "denied", "forbidden");
  }
  w.WriteHeader(status);
}

// Returns true when the response has been written, and false when the request is not a protection
// form and must go on through the normal path.
asio::awaitable<bool> AccessGate::handleProtectionChallengeSubmission(http::ResponseWriter& w, http::Request& r,
                                                                      const ingressTarget& target) {
  if (!isSecretMode(target.ProtectionMode)) co_return false;
  // Comes before the method check, so while signing is unavailable even a plain GET to a
  // secret-protected target gets 503: neither challenge tokens nor session cookies could be
  // signed.
  if (!signer_.Available()) {
    co_await http::Error(w, kProtectionSigningUnavailable, 503);
    co_return true;
  }
  URLValues query = parseURLEncoded(r.url.rawQuery);
  // The marker is looked for in the query, so a POST meant for the application is handed back with
  // its body still unread.
  if (r.method != "POST" || query.Get(kProtectionQueryMarker) != "1") co_return false;

  // The form: URL-encoded body values first, then the query's.
  URLValues form;
  bool formOK = !query.err.has_value();
  std::string contentType = r.header.Get("Content-Type");
  // Parameters are cut off before comparing: "application/x-www-form-urlencoded; charset=utf-8" is
  // accepted. With any other type the body is not read and the form holds the query's values
  // alone.
  std::string mediaType = base::ToLowerASCII(base::TrimSpace(std::string_view(contentType).substr(0, contentType.find(';'))));
  if (formOK && mediaType == "application/x-www-form-urlencoded" && r.body) {
    auto body = co_await http::ReadAll(*r.body, kProtectionFormBodyLimit);
    if (!body) {
      formOK = false;
    } else {
      form = parseURLEncoded(*body);
      formOK = !form.err.has_value();
    }
  }
  if (!formOK) {
    co_await renderProtectionChallenge(w, r, target, 400, "invalid form", 0);
    co_return true;
  }
  form.pairs.insert(form.pairs.end(), query.pairs.begin(), query.pairs.end());

  std::string client = clientIP(&r);
  // Checked before the attempt begins, so a stale or foreign token costs no bcrypt run and is not
  // counted as a guess.
  if (!signer_.validateProtectionChallengeToken(target, client, base::TrimSpace(form.Get(kProtectionTokenField)))) {
    co_await renderProtectionChallenge(w, r, target, 400, "invalid challenge token", 0);
    co_return true;
  }

  SecretAttempt attempt = co_await beginSecretAttempt(r.ctx, client, target);
  if (attempt.status != 0) {
    // Whole seconds, rounded down: 59.5 s is passed as 59, and less than a second as 0.
    co_await renderProtectionChallenge(w, r, target, attempt.status, "blocked",
                                       attempt.retryAfter.count() / base::kSecond.count());
    co_return true;
  }

  std::string secret(base::TrimSpace(form.Get(kProtectionSecretField)));
  const std::string& hash = target.ProtectionMode == "pin" ? target.PINHash : target.PasswordHash;
  bool matched = false;
  // An empty secret, or a target without a hash, skips bcrypt but stays unmatched and is recorded
  // as a failure below. The Basic path differs: there a missing secret is not counted.
  if (!secret.empty() && !base::TrimSpace(hash).empty()) matched = co_await verifySecret(std::move(secret), hash);
  if (matched) {
    co_await passSecretAttempt(client, target, attempt);
    auto cookie = signer_.protectionSessionCookie(target);
    if (!cookie) {
      co_await http::Error(w, "failed to issue protection session", 500);
      co_return true;
    }
    // Added rather than set, so other cookies already on the response are kept.
    w.Header().Add("Set-Cookie", std::move(*cookie));
    w.Header().Set("Location", protectionRedirectLocation(r.url.path, query.Get(kProtectionReturnParam)));
    // 303 makes the browser follow with a GET, so a reload does not post the secret again.
    w.WriteHeader(303);
    co_return true;
  }
  int status = co_await failSecretAttempt(client, target, "invalid_secret", attempt);
  // A plain failure comes back as 0 and becomes 401; only a lockout (429) or an unreachable
  // coordinator (503) keeps its own status.
  if (status != 429 && status != 503) status = 401;
  co_await renderProtectionChallenge(w, r, target, status, "invalid secret", 0);
  co_return true;
}

}  // namespace kavren::ingress
