// The proof-of-work browser challenge: a 403 page whose script finds a nonce such that the lower-case hex
// SHA-256 of salt + nonce begins with `diff` zeros, posts it with a signed challenge token to
// "/__kavren/challenge/verify", and gets the clearance cookie "kavren_clearance" (20 minutes, bound to the
// client address and user agent) and a 303 back to the page it first asked for.
//
// Tokens and cookies are stateless: base64url(JSON claims) "." base64url(HMAC-SHA256 of that text) under the
// manager's secret. The two kinds are told apart by their exact claim sets, so neither passes for the other
// (a page token as a cookie would skip the work). The only server-side state is the table of spent tokens:
// every token allows one attempt.
//
// The secret comes from KAVREN_WAF_CHALLENGE_SECRET, else from the secret file, else from the secure random
// source (then saved to the file, 0600, through a temporary file and a rename). When the random source fails
// there is no secret: no page can be issued ("Challenge unavailable") and nothing verifies. The secret never
// appears in a log line or an error text.
//
// Threading: one manager is shared by every request task; everything but the spent table is fixed at
// construction, and the spent table has its own mutex (never held across a suspension). The client address
// is the caller's (getClientIP with the middleware's trusted proxies), passed to every call that binds to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"

namespace kavren::net::http {
struct Request;
class ResponseWriter;
}  // namespace kavren::net::http

namespace kavren::waf {

inline constexpr std::string_view kChallengeVerifyPath = "/__kavren/challenge/verify";
inline constexpr std::string_view kClearanceCookieName = "kavren_clearance";
inline constexpr int64_t kChallengePassageTTLSeconds = 1200;  // life of a clearance
inline constexpr int64_t kChallengeTokenTTLSeconds = 180;     // life of a page's token
inline constexpr int kDefaultChallengeDifficulty = 4;
inline constexpr int kMaxChallengeDifficulty = 8;
inline constexpr std::string_view kDefaultChallengeSecretFile = "/var/lib/kavren/ingress/challenge.secret";
inline constexpr std::size_t kChallengeSecretBytes = 32;
inline constexpr std::size_t kChallengeSaltBytes = 16;
// The verify form is two short fields; a bigger body is no answer of our page.
inline constexpr std::size_t kMaxChallengeFormBytes = 64 * 1024;
// A secret file larger than this is not one we wrote (and is not read whole into memory).
inline constexpr std::size_t kMaxChallengeSecretFileBytes = 64 * 1024;
// Spent tokens remembered at most (each about 200 bytes). Anyone may fetch pages and spend their tokens, so
// the table needs a bound; see markChallengeSpent for what a full table does.
inline constexpr std::size_t kMaxSpentChallengeTokens = 65536;

// The payload of a challenge token; JSON keys "exp", "return_to", "ip_hash", "ua_hash", "salt", "diff" in
// this order (the last two omitted when empty or 0, though every token issued here carries both).
struct challengeTokenClaims {
  int64_t exp = 0;        // Unix seconds
  std::string returnTo;   // sanitised path and query
  std::string ipHash;     // digestString of the client address
  std::string uaHash;     // digestString of the trimmed, lower-cased User-Agent
  std::string salt;       // 32 lower-case hex digits
  int diff = 0;           // leading hex zeros required, 1 to 8
};

// The payload of the clearance cookie: exactly "exp", "ip_hash", "ua_hash".
struct clearanceClaims {
  int64_t exp = 0;
  std::string ipHash;
  std::string uaHash;
};

// The three settings as found in the environment (nullopt when unset), read once when a manager is made.
struct challengeSettings {
  std::optional<std::string> difficulty;  // KAVREN_WAF_CHALLENGE_DIFFICULTY
  std::optional<std::string> secret;      // KAVREN_WAF_CHALLENGE_SECRET
  std::optional<std::string> secretFile;  // KAVREN_WAF_CHALLENGE_SECRET_FILE

  static challengeSettings FromEnv();
};

// n bytes from a secure random source, or an error.
using RandomFunc = std::function<base::Result<std::string>(std::size_t n)>;

struct challengeManagerOptions {
  challengeSettings settings;
  base::NowFunc now;  // system clock when empty
  RandomFunc random;  // crypto::RandomBytes when empty
};

// The base difficulty of a setting: trimmed; not an integer gives 4, below 1 gives 1, above 8 gives 8.
int challengeDifficultySetting(const std::optional<std::string>& value);

// The secret file's path: the setting trimmed, or kDefaultChallengeSecretFile when unset or blank.
std::string challengeSecretFilePath(const challengeSettings& settings);

// Writes secret to path: missing directories made with mode 0700 ("mkdir secret dir: ..."), then the file
// replaced with mode 0600 by base::WriteFileAtomic ("write tmp secret: ...", or "rename secret: ..." when
// the final rename fails; its temporary file is removed). Error texts name the path, never the secret.
base::Status writeChallengeSecretFile(const std::string& path, std::string_view secret);

// The HMAC key: the secret setting trimmed when not blank (no file is touched); else the file's content when
// it is exactly 32 bytes (as it stands: those are raw random bytes, trimming would cut some) or, trimmed, at
// least 32 bytes; else 32 new random bytes, saved with writeChallengeSecretFile (a failed save goes to
// saveError and the secret is used anyway). An error, and nothing saved, when the random source fails: a
// guessable key would let anyone mint clearances.
base::Result<std::string> loadOrCreateChallengeSecret(const challengeSettings& settings, const RandomFunc& random,
                                                      std::optional<base::Error>* saveError = nullptr);

// Lower-case hex SHA-256 of text (64 characters).
std::string digestString(std::string_view text);

// The same-site path and query a verified browser is sent back to: "/" for a blank text, one that does not
// parse as a URL reference (control bytes, a bad escape, a colon in a relative first segment), one with a
// scheme or beginning with "//", and the verify path itself; otherwise the decoded path escaped again with
// exactly one leading "/" ("\" as %5C), then "?" and the query (bytes a query may not hold escaped); the
// fragment is dropped.
std::string sanitizeChallengeReturn(std::string_view raw);

// Whether the request looks like a browser navigation that can run the page: method exactly "GET" or "HEAD";
// a path (trimmed, lower-cased) that is not empty and not under "/api/" or "/v1/"; no "X-Requested-With:
// XMLHttpRequest"; and an "Accept" with "text/html", a "Sec-Fetch-Dest: document", or a User-Agent holding
// "mozilla/" (ignoring case).
bool challengeEligibleRequest(const net::http::Request& r);

// Over TLS, or "X-Forwarded-Proto" (trimmed) is "https" ignoring case: the clearance cookie is then Secure.
bool requestIsHTTPS(const net::http::Request& r);

class challengeManager {
 public:
  explicit challengeManager(challengeManagerOptions opts);
  challengeManager(const challengeManager&) = delete;
  challengeManager& operator=(const challengeManager&) = delete;

  // Answers the request when its URL path is exactly the verify path, and then gives true; false for every
  // other path (nothing is read or written). Answers: 405 "Method not allowed" (not POST); 400 "Invalid
  // challenge payload" (the query or a form body does not parse, or the body is over kMaxChallengeFormBytes);
  // 400 "Missing challenge token" / "Missing proof of work nonce"; 403 "Challenge verification failed" (the
  // token does not check, has expired, or was issued to another address or user agent); 403 "Challenge
  // verification failed - challenge already used"; 403 "Challenge verification failed - invalid proof of
  // work"; else the clearance cookie and a 303 to the token's return path. A valid token is spent by its first
  // attempt, right or wrong.
  boost::asio::awaitable<bool> HandleVerify(net::http::ResponseWriter& w, net::http::Request& r,
                                            std::string_view clientIP);

  // The first "kavren_clearance" cookie is a clearance (not a challenge token) that has not expired and was
  // issued to this client address and user agent.
  bool HasClearance(const net::http::Request& r, std::string_view clientIP) const;

  // The page with the base difficulty, or with requested (below 1: the base; at most 8). Status 403,
  // "Cache-Control: no-store, max-age=0"; 503 "Challenge unavailable" when no token can be issued (no
  // secret, or the random source failed for the salt). reason "" gives a generic text; every text on the
  // page is HTML-escaped.
  boost::asio::awaitable<void> ServeChallenge(net::http::ResponseWriter& w, const net::http::Request& r,
                                              std::string_view clientIP, std::string_view reason);
  boost::asio::awaitable<void> ServeChallengeWithDifficulty(net::http::ResponseWriter& w,
                                                            const net::http::Request& r,
                                                            std::string_view clientIP, std::string_view reason,
                                                            int requestedDifficulty);

  int baseDifficulty() const { return baseDifficulty_; }
  // requested below 1 gives the base difficulty; above 8 gives 8; otherwise requested.
  int effectiveDifficulty(int requested) const;
  // Whether there is a secret to sign with.
  bool Available() const { return !secret_.empty(); }
  // Why there is no secret, or why a new one could not be saved (the next start will differ); for start-up
  // or the middleware to log. Never holds the secret.
  const std::optional<base::Error>& SecretError() const { return secretError_; }

  struct issuedChallenge {
    std::string token;  // "" when none could be issued
    std::string returnTo = "/";
    std::string salt;
    int difficulty = 0;
  };
  // A fresh token for this request (its path and query as return path) and client.
  issuedChallenge issueChallengeTokenWithDifficulty(const net::http::Request& r, std::string_view clientIP,
                                                    int requestedDifficulty) const;
  // The claims of a token that checks, carries exactly the challenge claim set with a salt and a difficulty
  // of 1 to 8, has not expired and was issued to this client; its return path sanitised again.
  std::optional<challengeTokenClaims> parseChallengeToken(std::string_view token, const net::http::Request& r,
                                                          std::string_view clientIP) const;
  // Records the token as spent until its expiry; false when it already was. A full table drops the entry
  // that expires first and from then on counts every token expiring no later than it as spent: a replay of a
  // dropped token still fails, and what the bound costs is that an unspent token that old is refused too
  // (its page reloads for a new one).
  bool markChallengeSpent(std::string_view token, int64_t exp);
  // Entries in the spent table (at most kMaxSpentChallengeTokens).
  std::size_t spentTokenCount();

 private:
  int64_t nowUnix() const;
  std::string signJSON(std::string_view json) const;
  // The decoded claims object of a token whose signature holds.
  std::optional<std::string> verifyJSONToken(std::string_view token) const;
  void setClearanceCookie(net::http::ResponseWriter& w, const net::http::Request& r,
                          std::string_view clientIP) const;

  std::string secret_;
  std::optional<base::Error> secretError_;
  int baseDifficulty_;
  base::NowFunc now_;
  RandomFunc random_;

  std::mutex spentMu_;
  // digestString(token) -> the token's expiry (Unix seconds), and the same entries ordered by expiry.
  std::unordered_map<std::string, int64_t> spent_;
  std::set<std::pair<int64_t, std::string>> spentByExpiry_;
  // The latest expiry dropped from a full table; tokens expiring no later count as spent.
  int64_t droppedThrough_ = INT64_MIN;
};

std::unique_ptr<challengeManager> newChallengeManager(challengeManagerOptions opts);

// The process-wide manager, made from the environment on the first call (thread-safe).
challengeManager& GetChallengeManager();

}  // namespace kavren::waf
