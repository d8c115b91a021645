// The protection page of password and PIN routes and its signed values: the session cookie that lets a
// browser through for 12 hours, and the challenge token that the page's form carries for 10 minutes.
//
// Both values are E "." S: E the payload JSON in base64url without padding, S the lowercase hex HMAC-SHA256
// of E under the edge's API token. The payload's context hash binds a value to one route (ID, host, path,
// mode and a fingerprint of the secret hash) and, for challenge tokens, to the client address; changing any
// of these, or the API token, invalidates every value issued before. Nothing is stored on the node.
//
// Thread-safe: a ProtectionSigner is immutable after construction; everything else here is a pure function
// or writes to the one response it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "ingress/route.h"
#include "net/http/query.h"

namespace kavren::net::http {
struct Request;
class ResponseWriter;
class Header;
}  // namespace kavren::net::http

namespace kavren::ingress {

inline constexpr std::string_view kProtectionCookieName = "kavren_ingress_protection";
inline constexpr base::Duration protectionCookieTTL = 12 * base::kHour;
inline constexpr base::Duration protectionChallengeTokenTTL = 10 * base::kMinute;
inline constexpr std::string_view kProtectionQueryMarker = "__kavren_protection";
inline constexpr std::string_view kProtectionReturnParam = "return";
inline constexpr std::string_view kProtectionTokenField = "challenge_token";
inline constexpr std::string_view kProtectionSecretField = "secret";
inline constexpr std::string_view kProtectionSigningUnavailable =
    "ingress protection session signing is not configured";

// Payload of both the session cookie and the challenge token.
struct protectionSession {
  std::string ContextHash;  // "context_hash": 64 lowercase hex digits
  base::Time ExpiresAt;     // "expires_at"
};
using protectionChallengeToken = protectionSession;

// SHA-256 (hex) of the trimmed PIN hash for mode "pin", of the password hash for "password"; "" for any
// other mode or a blank hash.
std::string protectionSecretFingerprint(const ingressTarget& target);

class ProtectionSigner {
 public:
  // apiToken as configured: its bytes are the key; signing is available when it is not blank.
  explicit ProtectionSigner(std::string apiToken, base::NowFunc now = base::SystemNow());

  bool Available() const { return available_; }
  base::Time Now() const { return now_(); }

  // The signed value; the error kProtectionSigningUnavailable without a key.
  base::Result<std::string> protectionSessionValue(const protectionSession& session) const;
  base::Result<std::string> protectionChallengeTokenValue(const protectionChallengeToken& token) const;
  // A value whose signature holds, whose payload decodes and which has not expired (its expiry instant is
  // still valid); nullopt otherwise.
  std::optional<protectionSession> parseProtectionSession(std::string_view value) const;
  std::optional<protectionChallengeToken> parseProtectionChallengeToken(std::string_view value) const;

  // "" without a key.
  std::string protectionContextHash(const ingressTarget& target, std::string_view clientIP) const;

  // The Set-Cookie value of a fresh 12-hour session for target (host-only, Path=/, HttpOnly, Secure,
  // SameSite=Lax, Expires at the payload's expiry).
  base::Result<std::string> protectionSessionCookie(const ingressTarget& target) const;
  // Whether the first "kavren_ingress_protection" cookie of the request header is a valid session for target.
  bool hasProtectionSession(const net::http::Header& requestHeader, const ingressTarget& target) const;

  base::Result<std::string> newProtectionChallengeToken(const ingressTarget& target,
                                                        std::string_view clientIP) const;
  bool validateProtectionChallengeToken(const ingressTarget& target, std::string_view clientIP,
                                        std::string_view value) const;

 private:
  base::Result<std::string> sign(const protectionSession& payload) const;
  std::optional<protectionSession> parse(std::string_view value) const;

  std::string key_;
  bool available_;
  base::NowFunc now_;
};

struct protectionChallengeLabels {
  std::string Title;
  std::string Secret;
  std::string Continue;
  std::string HTMLLang;
};

// "en" or "ru" from an Accept-Language value: the highest weight wins, the first among equals.
std::string protectionLanguageFromHeader(std::string_view header);
// The labels for the request's language (English without a request) and the route's mode.
protectionChallengeLabels protectionChallengeLabelsFor(const net::http::Request* r, std::string_view mode);

// The relative form address: "?__kavren_protection=1", plus "&return=" and the query-escaped raw query when
// the request had one.
std::string protectionFormAction(std::string_view rawQuery);
// The whole page. Every inserted text is HTML-escaped; nothing is loaded from elsewhere.
std::string protectionChallengeHTML(const protectionChallengeLabels& labels, bool pinRoute,
                                    std::string_view formAction, std::string_view token, bool isError);

// Writes the page with statusCode (and Retry-After when retryAfterSeconds > 0), carrying a fresh challenge
// token for clientIP; a plain-text 503 when no token can be made.
boost::asio::awaitable<void> renderProtectionChallenge(net::http::ResponseWriter& w, const net::http::Request* r,
                                                       const ingressTarget& target, const ProtectionSigner& signer,
                                                       std::string_view clientIP, int statusCode,
                                                       std::string_view message, int64_t retryAfterSeconds);

// The same-site address the browser goes back to after a correct secret: the request's decoded path escaped
// again (so "\" becomes %5C) with exactly one leading "/", then "?" and the return value when it is not
// blank, its bytes that may not stand in a query percent-encoded. A browser reads "/\host" or "//host" as
// another site; neither can come out of this.
std::string protectionRedirectLocation(std::string_view decodedPath, std::string_view returnValue);

// Text helpers of the page and the form.
using base::HTMLEscape;
// Query and form text: the shared helpers of net/http under the names this component has always used.
using net::http::QueryEscape;
using net::http::URLValues;
inline URLValues parseURLEncoded(std::string_view text) { return net::http::ParseQuery(text); }

}  // namespace kavren::ingress
