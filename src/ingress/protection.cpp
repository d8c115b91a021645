/*
 * Guards password and PIN routes with a challenge page and signed values. hasProtectionSession
 * looks for a valid cookie; the page for a browser without one comes from
 * renderProtectionChallenge, which picks the language, builds the form address and issues a token.
 * validateProtectionChallengeToken checks that token when it comes back, and
 * protectionSessionCookie makes the session. Cookie and token share sign and parse, and the
 * issuing and the checking side must compute the same context hash from the same route fields.
 * Comparing the secret itself is left to the caller.
 */
#include "ingress/protection.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "net/http/cookie.h"
#include "net/http/http.h"
#include "ingress/upstream.h"

namespace kavren::ingress {

namespace http = net::http;

namespace {

std::string sha256Hex(std::string_view data) { return base::HexEncode(crypto::SHA256(data)); }

std::string trimmedLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool isPinMode(std::string_view mode) { return base::EqualFoldASCII(base::TrimSpace(mode), "pin"); }

}  // namespace

// ---- Signed values ----

std::string protectionSecretFingerprint(const ingressTarget& target) {
  std::string mode = trimmedLower(target.ProtectionMode);
  std::string_view hash;
  if (mode == "pin") {
    hash = base::TrimSpace(target.PINHash);
  } else if (mode == "password") {
    hash = base::TrimSpace(target.PasswordHash);
  } else {
    return {};
  }
  if (hash.empty()) return {};
  return sha256Hex(hash);
}

// key_ is declared before available_ and so is initialised first; available_ therefore tests the
// stored key, not the moved-from parameter. Only the test trims: the bytes used for signing stay
// as configured. An empty clock function falls back to the system clock.
ProtectionSigner::ProtectionSigner(std::string apiToken, base::NowFunc now)
    : key_(std::move(apiToken)),
      available_(!base::TrimSpace(key_).empty()),
      now_(now ? std::move(now) : base::SystemNow()) {}

base::Result<std::string> ProtectionSigner::sign(const protectionSession& payload) const {
  if (!available_) return base::Fail(std::string(kProtectionSigningUnavailable));
  base::json::Writer jw;
  jw.BeginObject()
      .Key("context_hash")
      .String(payload.ContextHash)
      .Key("expires_at")
      .String(base::FormatRFC3339Nano(payload.ExpiresAt))
      .EndObject();
  // The signature covers the encoded text, not the JSON, so parse can check the bytes it received
  // without having to write identical JSON again.
  std::string encoded = base::Base64RawURLEncode(jw.str());
  std::string sig = base::HexEncode(crypto::HMACSHA256(key_, encoded));
  return encoded + "." + sig;
}

std::optional<protectionSession> ProtectionSigner::parse(std::string_view value) const {
  if (!available_) return std::nullopt;
  value = base::TrimSpace(value);
  // Neither unpadded base64url nor hex contains a dot, so the first one is the separator; a second
  // would land in the signature part and fail the comparison.
  std::size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view encoded = value.substr(0, dot);
  std::string_view sig = value.substr(dot + 1);
  std::string want = base::HexEncode(crypto::HMACSHA256(key_, encoded));
  // Checked before anything is decoded, so the base64 and JSON steps below only see payloads
  // signed under this key. A constant-time comparison does not reveal through its duration how
  // much of a guess matched.
  if (!crypto::ConstantTimeEqual(want, sig)) return std::nullopt;
  auto raw = base::Base64RawURLDecode(encoded);
  if (!raw) return std::nullopt;
  auto doc = base::json::Parse(*raw);
  if (!doc) return std::nullopt;
  protectionSession out;
  std::string expires;
  bool hasExpires = false;
  base::json::ObjectReader reader(*doc);
  reader.Str("context_hash", out.ContextHash).Str("expires_at", expires);
  hasExpires = reader.Has("expires_at");
  if (!reader.Done() || !doc->is_object()) return std::nullopt;
  if (hasExpires) {
    auto t = base::ParseRFC3339(expires);
    if (!t) return std::nullopt;
    out.ExpiresAt = *t;
  }
  // Without "expires_at" the expiry keeps its initial value; a zero time is refused here rather
  // than read as a session without end.
  if (out.ExpiresAt.IsZero()) return std::nullopt;
  if (now_().After(out.ExpiresAt)) return std::nullopt;
  return out;
}

base::Result<std::string> ProtectionSigner::protectionSessionValue(const protectionSession& session) const {
  return sign(session);
}
base::Result<std::string> ProtectionSigner::protectionChallengeTokenValue(
    const protectionChallengeToken& token) const {
  return sign(token);
}
std::optional<protectionSession> ProtectionSigner::parseProtectionSession(std::string_view value) const {
  return parse(value);
}
std::optional<protectionChallengeToken> ProtectionSigner::parseProtectionChallengeToken(
    std::string_view value) const {
  return parse(value);
}

std::string ProtectionSigner::protectionContextHash(const ingressTarget& target, std::string_view clientIP) const {
  if (!available_) return {};
  std::string data;
  // A NUL byte before each field marks where it starts, so ID "a" with host "bc" does not hash
  // like ID "ab" with host "c". The order and normalisation of the fields are part of the format:
  // changing either ends the sessions and tokens in use. The secret enters through its
  // fingerprint, so a new password ends them too.
  auto add = [&data](std::string_view v) {
    data.push_back('\0');
    data.append(v);
  };
  add(base::TrimSpace(target.ID));
  add(trimmedLower(target.PublicHost));
  add(normalizePathValue(target.Path));
  add(trimmedLower(target.ProtectionMode));
  add(protectionSecretFingerprint(target));
  add(base::TrimSpace(clientIP));
  return base::HexEncode(crypto::HMACSHA256(key_, data));
}

base::Result<std::string> ProtectionSigner::protectionSessionCookie(const ingressTarget& target) const {
  protectionSession s;
  // The empty client address keeps the session valid when the browser's address changes;
  // hasProtectionSession must pass the same empty text. Without a key the hash is empty as well,
  // but sign then fails and no cookie is made.
  s.ContextHash = protectionContextHash(target, "");
  s.ExpiresAt = now_().Add(protectionCookieTTL);
  auto value = sign(s);
  if (!value) return value;
  return fmt::format("{}={}; Path=/; Expires={}; HttpOnly; Secure; SameSite=Lax", kProtectionCookieName, *value,
                     http::HTTPDate(s.ExpiresAt));
}

bool ProtectionSigner::hasProtectionSession(const http::Header& requestHeader, const ingressTarget& target) const {
  auto cookie = findRequestCookie(requestHeader, kProtectionCookieName);
  if (!cookie) return false;
  auto session = parse(*cookie);
  if (!session) return false;
  std::string want = protectionContextHash(target, "");
  // The hash is computed afresh from the route as it is now, so a changed path, mode or secret
  // fails here although signature and expiry still hold. An empty hash means there is no key and
  // must not match an empty one in a payload.
  return !want.empty() && crypto::ConstantTimeEqual(session->ContextHash, want);
}

base::Result<std::string> ProtectionSigner::newProtectionChallengeToken(const ingressTarget& target,
                                                                        std::string_view clientIP) const {
  protectionChallengeToken t;
  // Unlike the session, the token takes in the client address, so validation needs the same
  // clientIP: a form loaded from one address and sent from another is refused.
  t.ContextHash = protectionContextHash(target, clientIP);
  t.ExpiresAt = now_().Add(protectionChallengeTokenTTL);
  return sign(t);
}

bool ProtectionSigner::validateProtectionChallengeToken(const ingressTarget& target, std::string_view clientIP,
                                                        std::string_view value) const {
  auto token = parse(value);
  if (!token) return false;
  std::string want = protectionContextHash(target, clientIP);
  return !want.empty() && crypto::ConstantTimeEqual(token->ContextHash, want);
}

// ---- Language and labels ----

std::string protectionLanguageFromHeader(std::string_view header) {
  std::string best = "en";
  double bestQ = -1;
  for (const std::string& rawItem : base::Split(header, ",")) {
    std::string_view item = base::TrimSpace(rawItem);
    if (item.empty()) continue;
    std::vector<std::string> parts = base::Split(item, ";");
    std::string tag = base::ToLowerASCII(base::TrimSpace(parts[0]));
    double q = 1;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = base::TrimSpace(parts[i]);
      if (!p.starts_with("q=")) continue;
      auto parsed = base::ParseFloat(p.substr(2));
      if (parsed) q = *parsed;
    }
    std::string proposal;
    if (tag == "ru" || tag.starts_with("ru-")) {
      proposal = "ru";
    } else if (tag == "en" || tag.starts_with("en-") || tag == "*") {
      proposal = "en";
    } else {
      continue;
    }
    // Strictly greater, so the earlier entry wins a tie. For "en;q=0.5, ru-RU;q=0.9, fr", en is
    // taken at 0.5, ru replaces it at 0.9, and fr was skipped above although its weight is 1.
    if (q > bestQ) {
      best = proposal;
      bestQ = q;
    }
  }
  return best;
}

protectionChallengeLabels protectionChallengeLabelsFor(const http::Request* r, std::string_view mode) {
  std::string lang = r == nullptr ? "en" : protectionLanguageFromHeader(r->header.Get("Accept-Language"));
  bool pin = isPinMode(mode);
  if (lang == "ru") return {"Защищено", pin ? "ПИН-код" : "Пароль", "Продолжить", "ru"};
  return {"Protected", pin ? "PIN" : "Password", "Continue", "en"};
}

// ---- Page ----

std::string protectionFormAction(std::string_view rawQuery) {
  // An address made of a query alone resolves against the current page, so the form posts back to
  // the same path. The raw query "a=1&b=2" gives "?__kavren_protection=1&return=a%3D1%26b%3D2";
  // the escaping keeps its parts from becoming parameters of the form address.
  std::string action = "?__kavren_protection=1";
  std::string_view q = base::TrimSpace(rawQuery);
  // The raw query as received (not trimmed), so the return trip restores it exactly.
  if (!q.empty()) action += "&return=" + QueryEscape(rawQuery);
  return action;
}

std::string protectionChallengeHTML(const protectionChallengeLabels& labels, bool pinRoute,
                                    std::string_view formAction, std::string_view token, bool isError) {
  // This is ready-made attribute markup that enters the page unescaped, so it must stay fixed text
  // and not take in route or request data.
  std::string inputExtras = pinRoute ? R"( inputmode="numeric" autocomplete="one-time-code")"
                                     : R"( autocomplete="current-password")";
  std::string secret = HTMLEscape(labels.Secret);
  // The page is an fmt format string: the doubled braces of the style sheet come out single, and a
  // single brace added there would be read as the start or end of a placeholder.
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="{lang}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
*{{box-sizing:border-box}}
html,body{{height:100%;margin:0}}
body{{display:flex;align-items:center;justify-content:center;background:#111418;color:#e8eaed;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}}
.card{{width:360px;max-width:calc(100% - 32px);padding:32px 28px;background:#1b1f24;border:1px solid #2a2f36;border-radius:14px;box-shadow:0 12px 40px rgba(0,0,0,.45);text-align:center}}
.icon{{width:48px;height:48px;margin:0 auto 20px;color:#f59e0b}}
.row{{display:flex;gap:8px}}
.sr-only{{position:absolute;width:1px;height:1px;padding:0;margin:-1px;overflow:hidden;clip:rect(0,0,0,0);white-space:nowrap;border:0}}
input{{flex:1;min-width:0;padding:12px 14px;font-size:16px;color:#e8eaed;background:#111418;border:1px solid #3a4049;border-radius:10px;outline:none}}
input:focus{{border-color:#f59e0b}}
.card.is-error input{{border-color:#f59e0b;box-shadow:0 0 0 1px #f59e0b}}
button{{display:flex;align-items:center;justify-content:center;width:48px;border:0;border-radius:10px;background:#f59e0b;color:#111418;cursor:pointer}}
button:hover{{background:#fbbf24}}
button svg{{width:20px;height:20px}}
</style>
</head>
<body>
<main class="card{error}">
<svg class="icon" aria-hidden="true" focusable="false" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2l8 3v6c0 5-3.4 9.4-8 11-4.6-1.6-8-6-8-11V5z"/></svg>
<form method="POST" action="{action}">
<input type="hidden" name="challenge_token" value="{token}">
<div class="row">
<label class="sr-only" for="secret">{secret}</label>
<input id="secret" name="secret" type="password"{extras} placeholder="{secret}" aria-label="{secret}" required autofocus>
<button type="submit" aria-label="{cont}"><svg aria-hidden="true" focusable="false" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12h14M13 6l6 6-6 6"/></svg></button>
</div>
</form>
</main>
</body>
</html>
)",
      fmt::arg("lang", HTMLEscape(labels.HTMLLang)), fmt::arg("title", HTMLEscape(labels.Title)),
      fmt::arg("error", isError ? " is-error" : ""), fmt::arg("action", HTMLEscape(formAction)),
      fmt::arg("token", HTMLEscape(token)), fmt::arg("secret", secret), fmt::arg("extras", inputExtras),
      fmt::arg("cont", HTMLEscape(labels.Continue)));
}

boost::asio::awaitable<void> renderProtectionChallenge(http::ResponseWriter& w, const http::Request* r,
                                                       const ingressTarget& target, const ProtectionSigner& signer,
                                                       std::string_view clientIP, int statusCode,
                                                       std::string_view message, int64_t retryAfterSeconds) {
  protectionChallengeLabels labels = protectionChallengeLabelsFor(r, target.ProtectionMode);
  bool pin = trimmedLower(target.ProtectionMode) == "pin";
  std::string action = protectionFormAction(r == nullptr ? std::string_view() : std::string_view(r->url.rawQuery));
  if (retryAfterSeconds > 0) w.Header().Set("Retry-After", std::to_string(retryAfterSeconds));
  // Made before any of the page is written, while the status can still become 503. Without a token
  // the submitted form could not be validated, so no form is shown.
  auto token = signer.newProtectionChallengeToken(target, clientIP);
  if (!token) {
    co_await http::Error(w, kProtectionSigningUnavailable, 503);
    co_return;
  }
  // The message text is not put on the page: a non-blank one only switches on the error style, as
  // does a status of 400 or more.
  bool isError = !base::TrimSpace(message).empty() || statusCode >= 400;
  std::string page = protectionChallengeHTML(labels, pin, action, *token, isError);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(statusCode);
  (void)co_await w.Write(page);
}

std::string protectionRedirectLocation(std::string_view decodedPath, std::string_view returnValue) {
  return http::SameSitePath(decodedPath, base::TrimSpace(returnValue));
}

}  // namespace kavren::ingress
