/*
 * Makes a browser do a small proof of work in exchange for a signed clearance cookie. Serving a
 * challenge signs a token that binds expiry, return path, client digests, salt and difficulty, and
 * embeds it in a page whose script searches for a nonce and posts both back. HandleVerify checks
 * signature and claims, marks the token spent, checks the work, and only then sets the cookie that
 * HasClearance reads on later requests. Token and cookie are signed under one secret, loaded or
 * created when the manager is built; without it nothing is issued or accepted. The record of spent
 * tokens is the state that changes between requests, and spentMu_ guards it.
 */
#include "waf/challenge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "net/http/cookie.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/mime.h"

namespace kavren::waf {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

constexpr std::string_view kDefaultReason = "Additional client verification is required.";

// Keeps "unset" (nullopt) apart from "set but empty", and copies the text because the
// environment's own storage can change under a later setenv.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Error errnoError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// ---- The secret file ----

// Makes each missing directory of dir, outermost first, with mode 0700; existing ones keep theirs.
base::Status makeDirs(const std::filesystem::path& dir) {
  // A bare file name such as "secret" has an empty parent path: there is nothing to make.
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Errorf("{}: not a directory", dir.string()));
  }
  // Only a missing directory is worth creating. Other failures, such as a denied lookup, are
  // reported as they are.
  if (errno != ENOENT) return base::Fail(errnoError(dir.string(), errno));
  // The parent of "/" is "/" itself, so the inequality ends the recursion. For "/a/b/c" with only
  // "/a" present, the calls go down to "/a", then make "/a/b" and "/a/b/c" on the way back.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st2 = makeDirs(dir.parent_path()); !st2) return st2;
  }
  // EEXIST counts as success, since another process may have made the directory after the stat
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(errnoError(dir.string(), errno));
  return base::Ok();
}

// The file's bytes, or nullopt when it cannot be read or is larger than any secret we write.
std::optional<std::string> readSecretFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor of the key file out of programs started by this process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The sign is tested first, so a negative n is never cast to a huge size. The limit is tested
    // before the append, so out never grows past it.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxChallengeSecretFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- Tokens ----

// The object's keys are exactly these (JSON has no duplicate keys once parsed).
bool hasExactKeys(const base::json::Value& doc, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of each listed key means that no other key exists, provided the
  // list itself has no repeats.
  if (!doc.is_object() || doc.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (!doc.contains(k)) return false;
  }
  return true;
}

bool isLowerHex(std::string_view s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An empty salt or a zero difficulty leaves its key out, and parseChallengeToken, which demands
// all six keys, then refuses the token. The issuing path fills both before it signs.
std::string encodeChallengeClaims(const challengeTokenClaims& c) {
  base::json::Writer jw;
  jw.BeginObject().Key("exp").Int(c.exp).Key("return_to").String(c.returnTo).Key("ip_hash").String(c.ipHash);
  jw.Key("ua_hash").String(c.uaHash);
  if (!c.salt.empty()) jw.Key("salt").String(c.salt);
  if (c.diff != 0) jw.Key("diff").Int(c.diff);
  jw.EndObject();
  return jw.Take();
}

// HasClearance requires exactly these three keys, so a key added or renamed here must change there
// too, and cookies already handed out then stop being accepted.
std::string encodeClearanceClaims(const clearanceClaims& c) {
  base::json::Writer jw;
  jw.BeginObject().Key("exp").Int(c.exp).Key("ip_hash").String(c.ipHash).Key("ua_hash").String(c.uaHash);
  jw.EndObject();
  return jw.Take();
}

struct requestDigests {
  std::string ip;
  std::string ua;
};

// The User-Agent is trimmed and lower-cased first, so differences of case or outer space do not
// break a token; a missing header hashes as empty text. The address is hashed as given, so callers
// must pass the same spelling when issuing and when verifying.
requestDigests requestHashes(const http::Request& r, std::string_view clientIP) {
  return {digestString(clientIP), digestString(base::ToLowerASCII(base::TrimSpace(r.header.Get("User-Agent"))))};
}

// Both digests must match: a client whose address or browser string changes has to be challenged
// again.
bool sameClient(const requestDigests& want, std::string_view ipHash, std::string_view uaHash) {
  return crypto::ConstantTimeEqual(want.ip, ipHash) && crypto::ConstantTimeEqual(want.ua, uaHash);
}

// ---- The return path ----

bool hasBadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the "%". In "%4" (size 2, i = 0) the index test already fails; in
    // "%41" (size 3) both digits are examined.
    if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) return true;
    // Together with the loop's own step this moves past the whole escape, so its digits are not
    // looked at again.
    i += 2;
  }
  return false;
}

// RFC 3986 section 3.1: a letter, then letters, digits, "+", "-", "." up to a ":".
bool hasScheme(std::string_view s) {
  // The casts matter: the <cctype> functions are undefined for negative char values, which bytes
  // above 0x7f can be.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// ---- The page ----

constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Client verification</title>
<style>
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;background:#0f1216;color:#e6e8eb;
  font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{width:440px;max-width:calc(100% - 32px);padding:32px 30px;background:#181c22;border:1px solid #272d35;
  border-radius:14px;box-shadow:0 12px 40px rgba(0,0,0,.45);text-align:center}
.eyebrow{margin:0 0 8px;font-size:12px;letter-spacing:.08em;text-transform:uppercase;color:#8b95a3}
h1{margin:0 0 14px;font-size:20px;line-height:1.35;font-weight:600}
.reason{margin:0 0 22px;color:#c3c8cf;line-height:1.5}
.spinner{width:34px;height:34px;margin:0 auto 22px;border:3px solid #2f3640;border-top-color:#38bdf8;
  border-radius:50%;animation:spin 0.9s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
button{padding:10px 22px;font-size:15px;border:0;border-radius:10px;background:#38bdf8;color:#0f1216;cursor:pointer}
button:hover{background:#7dd3fc}
.note{margin:22px 0 0;font-size:13px;color:#8b95a3;line-height:1.5;word-break:break-all}
code{color:#c3c8cf}
</style>
</head>
<body>
<main class="card">
<p class="eyebrow">Client verification</p>
<h1>Confirming this request comes from a browser</h1>
)";

// The script takes its inputs from the form's data attributes, never from text spliced into the script.
// SHA-256 below follows FIPS 180-4; it serves where Web Crypto is missing (no secure context, old browsers).
constexpr std::string_view kPageScript = R"(<script>
(function () {
  'use strict';
  var form = document.getElementById('kavren-challenge');
  if (!form) return;
  var salt = form.getAttribute('data-salt') || '';
  var difficulty = parseInt(form.getAttribute('data-difficulty'), 10);
  if (!(difficulty >= 1 && difficulty <= 8)) return;
  var prefix = new Array(difficulty + 1).join('0');
  var field = document.createElement('input');
  field.type = 'hidden';
  field.name = 'nonce';
  form.appendChild(field);

  function utf8(text) {
    if (typeof TextEncoder === 'function') return new TextEncoder().encode(text);
    var bin = unescape(encodeURIComponent(text));
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function hexWord(x) { return ('0000000' + (x >>> 0).toString(16)).slice(-8); }
  function hexBytes(buf) {
    var b = new Uint8Array(buf), s = '';
    for (var i = 0; i < b.length; i++) s += (b[i] < 16 ? '0' : '') + b[i].toString(16);
    return s;
  }

  var K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2];
  var W = new Array(64);
  function rotr(x, n) { return (x >>> n) | (x << (32 - n)); }
  function sha256Hex(bytes) {
    var len = bytes.length;
    var total = (((len + 8) >> 6) + 1) << 6;
    var m = new Uint8Array(total);
    m.set(bytes);
    m[len] = 0x80;
    var hiBits = Math.floor(len / 0x20000000), loBits = (len << 3) >>> 0;
    m[total - 8] = hiBits >>> 24; m[total - 7] = hiBits >>> 16; m[total - 6] = hiBits >>> 8; m[total - 5] = hiBits;
    m[total - 4] = loBits >>> 24; m[total - 3] = loBits >>> 16; m[total - 2] = loBits >>> 8; m[total - 1] = loBits;
    var h0 = 0x6a09e667, h1 = 0xbb67ae85, h2 = 0x3c6ef372, h3 = 0xa54ff53a;
    var h4 = 0x510e527f, h5 = 0x9b05688c, h6 = 0x1f83d9ab, h7 = 0x5be0cd19;
    for (var off = 0; off < total; off += 64) {
      var i;
      for (i = 0; i < 16; i++) {
        var p = off + 4 * i;
        W[i] = (m[p] << 24) | (m[p + 1] << 16) | (m[p + 2] << 8) | m[p + 3];
      }
      for (i = 16; i < 64; i++) {
        var x = W[i - 15], y = W[i - 2];
        var s0 = rotr(x, 7) ^ rotr(x, 18) ^ (x >>> 3);
        var s1 = rotr(y, 17) ^ rotr(y, 19) ^ (y >>> 10);
        W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
      }
      var a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
      for (i = 0; i < 64; i++) {
        var t1 = (h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
        var t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + h) | 0;
    }
    return hexWord(h0) + hexWord(h1) + hexWord(h2) + hexWord(h3) +
           hexWord(h4) + hexWord(h5) + hexWord(h6) + hexWord(h7);
  }

  function finish(nonce) {
    field.value = String(nonce);
    form.submit();
  }
  function solveBuiltin() {
    try {
      for (var n = 0; ; n++) {
        if (sha256Hex(utf8(salt + n)).lastIndexOf(prefix, 0) === 0) { finish(n); return; }
      }
    } catch (err) {
      // Nothing else to try: the page stays and "Continue" posts without a nonce.
    }
  }
  function solveNative(subtle) {
    return new Promise(function (resolve, reject) {
      var n = 0;
      function batch() {
        var end = n + 1000;
        (function step() {
          if (n >= end) { setTimeout(batch, 0); return; }
          subtle.digest('SHA-256', utf8(salt + n)).then(function (digest) {
            if (hexBytes(digest).lastIndexOf(prefix, 0) === 0) { resolve(n); return; }
            n++;
            step();
          }, reject);
        })();
      }
      batch();
    });
  }

  var subtle = window.isSecureContext && window.crypto && window.crypto.subtle;
  if (subtle && typeof subtle.digest === 'function' && typeof Promise === 'function') {
    try {
      solveNative(subtle).then(finish, function () { setTimeout(solveBuiltin, 0); });
      return;
    } catch (err) {
      // fall through to the built-in digest
    }
  }
  setTimeout(solveBuiltin, 0);
})();
</script>
)";

std::string renderChallengePage(std::string_view reason, std::string_view returnTo, std::string_view token,
                                std::string_view salt, int difficulty) {
  // The head is appended as it stands and not passed through fmt::format, which would read the
  // braces of its CSS as replacement fields. It leaves body and main open: the formatted part
  // closes main, and the last append closes the rest.
  std::string page(kPageHead);
  page += fmt::format(
      "<p class=\"reason\">{}</p>\n"
      "<div class=\"spinner\" aria-hidden=\"true\"></div>\n"
      "<form id=\"kavren-challenge\" method=\"post\" action=\"{}\" data-salt=\"{}\" data-difficulty=\"{}\">\n"
      "<input type=\"hidden\" name=\"token\" value=\"{}\">\n"
      "<button type=\"submit\">Continue</button>\n"
      "</form>\n"
      "<p class=\"note\">After verification, the browser receives temporary clearance and returns to "
      "<code>{}</code>.</p>\n"
      "</main>\n",
      base::HTMLEscape(reason), base::HTMLEscape(kChallengeVerifyPath), base::HTMLEscape(salt), difficulty,
      base::HTMLEscape(token), base::HTMLEscape(returnTo));
  // The script must follow the form, because it looks the form up by id as soon as it runs.
  page += kPageScript;
  page += "</body>\n</html>\n";
  return page;
}

// The token and nonce of the verify form: the urlencoded body's values before the query's.
struct verifyForm {
  std::string token;
  std::string nonce;
};

// Gives nullopt for a malformed or oversized form, but empty strings for absent fields, so that
// HandleVerify can answer the two cases differently.
asio::awaitable<std::optional<verifyForm>> readVerifyForm(http::Request& r) {
  http::URLValues query = http::ParseQuery(r.url.rawQuery);
  // A malformed query refuses the request even if the body alone would do.
  if (query.err) co_return std::nullopt;
  http::URLValues body;
  std::string contentType = r.header.Get("Content-Type");
  if (!contentType.empty()) {
    auto mt = ParseMediaType(contentType);
    if (!mt) co_return std::nullopt;
    // For another media type, or none, the body is left unread and only the query's values count.
    if (mt->type == "application/x-www-form-urlencoded") {
      // A declared length over the limit is refused before anything is read; the limit given to
      // ReadAll applies whatever length was declared.
      if (r.contentLength > static_cast<int64_t>(kMaxChallengeFormBytes)) co_return std::nullopt;
      std::string text;
      if (r.body) {
        auto read = co_await http::ReadAll(*r.body, kMaxChallengeFormBytes);
        if (!read) co_return std::nullopt;
        text = std::move(*read);
      }
      body = http::ParseQuery(text);
      if (body.err) co_return std::nullopt;
    }
  }
  auto value = [&](std::string_view key) {
    // Presence decides, not content: an empty "token=" in the body hides a token in the query.
    return body.Has(key) ? body.Get(key) : query.Get(key);
  };
  verifyForm out{value("token"), value("nonce")};
  co_return out;
}

}  // namespace

// ---- Settings and secret ----

challengeSettings challengeSettings::FromEnv() {
  return {envValue("KAVREN_WAF_CHALLENGE_DIFFICULTY"), envValue("KAVREN_WAF_CHALLENGE_SECRET"),
          envValue("KAVREN_WAF_CHALLENGE_SECRET_FILE")};
}

// Text that is unset or no number gives the default, while a number out of range is clamped: "abc"
// gives the default, "0" gives 1. The range tests precede the cast, so narrowing cannot change the
// value.
int challengeDifficultySetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultChallengeDifficulty;
  auto n = base::Atoi(base::TrimSpace(*value));
  if (!n) return kDefaultChallengeDifficulty;
  if (*n < 1) return 1;
  if (*n > kMaxChallengeDifficulty) return kMaxChallengeDifficulty;
  return static_cast<int>(*n);
}

std::string challengeSecretFilePath(const challengeSettings& settings) {
  if (settings.secretFile) {
    std::string_view p = base::TrimSpace(*settings.secretFile);
    // A blank setting counts as unset.
    if (!p.empty()) return std::string(p);
  }
  return std::string(kDefaultChallengeSecretFile);
}

base::Status writeChallengeSecretFile(const std::string& path, std::string_view secret) {
  std::filesystem::path target(path);
  if (auto st = makeDirs(target.parent_path()); !st) return base::Fail(st.error().Wrap("mkdir secret dir: "));
  // A fresh temporary name per write: two nodes starting at once, or a link planted beside the file, cannot
  // mix into or redirect the key.
  if (auto st = base::WriteFileAtomic(path, secret); !st) {
    // The prefix tells a failed rename from a failure to write the temporary file.
    return base::Fail(st.error().Wrap(base::Is(st.error(), base::ErrRenameFailed) ? "rename secret: " : "write tmp secret: "));
  }
  return base::Ok();
}

// Tries the explicit setting, then the file, then fresh random bytes, which it also writes to the
// file's path. The order lets a restarted process keep its key, so tokens and cookies signed
// earlier still verify.
base::Result<std::string> loadOrCreateChallengeSecret(const challengeSettings& settings, const RandomFunc& random,
                                                      std::optional<base::Error>* saveError) {
  if (settings.secret) {
    std::string_view s = base::TrimSpace(*settings.secret);
    if (!s.empty()) return std::string(s);
  }
  std::string path = challengeSecretFilePath(settings);
  if (auto content = readSecretFile(path)) {
    // A file of exactly the generated size is taken raw. Random bytes may begin or end with a
    // white-space value, and trimming them would change the key.
    if (content->size() == kChallengeSecretBytes) return std::move(*content);
    std::string_view trimmed = base::TrimSpace(*content);
    // Longer content is treated as text, for example a key followed by a newline. A file that is
    // too short falls through and is replaced by a new secret.
    if (trimmed.size() >= kChallengeSecretBytes) return std::string(trimmed);
  }
  auto fresh = random ? random(kChallengeSecretBytes) : crypto::RandomBytes(kChallengeSecretBytes);
  // A short result is refused like a failed one: no key is better than one that can be guessed.
  if (!fresh || fresh->size() != kChallengeSecretBytes) {
    return base::Fail("challenge secret: secure random source unavailable; challenges are disabled");
  }
  // Failing to save does not fail the call. The secret works for this process, and the error goes
  // out through saveError; without a saved file, the next start makes another secret and earlier
  // cookies stop verifying.
  if (auto st = writeChallengeSecretFile(path, *fresh); !st && saveError != nullptr) *saveError = st.error();
  return std::move(*fresh);
}

// The hex SHA-256 used for client digests, spent-token keys and the proof of work; the page's
// script builds the same text form.
std::string digestString(std::string_view text) { return base::HexEncode(crypto::SHA256(text)); }

// ---- Request predicates ----

std::string sanitizeChallengeReturn(std::string_view raw) {
  // Every refused shape yields "/" and not an error, so there is always somewhere to send the
  // client. "/a?b=1#c" splits into path "/a" and query "b=1", and its fragment is dropped.
  std::string_view text = base::TrimSpace(raw);
  // A browser reads "//host/x" as an address on another host.
  if (text.empty() || text.starts_with("//")) return "/";
  for (unsigned char c : text) {
    // The result ends up in a Location header, where line breaks and other control bytes have no
    // place. Bytes from 0x80 up pass, since c is unsigned.
    if (c < 0x20 || c == 0x7f) return "/";
  }
  std::string_view fragment;
  // The fragment is cut before the query is looked for, because a "?" after the "#" belongs to the
  // fragment.
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (hasBadEscape(fragment) || text.starts_with(':') || hasScheme(text)) return "/";
  std::string_view rawPath = text, rawQuery;
  if (std::size_t q = text.find('?'); q != std::string_view::npos) {
    rawPath = text.substr(0, q);
    rawQuery = text.substr(q + 1);
  }
  // A relative reference whose first segment holds a colon would read as a scheme.
  if (!rawPath.starts_with('/') && rawPath.substr(0, rawPath.find('/')).find(':') != std::string_view::npos) {
    return "/";
  }
  auto path = http::UnescapePath(rawPath);
  if (!path) return "/";
  std::string location = http::SameSitePath(*path, rawQuery);
  // The query is left out of the comparison, so the verify path is caught with or without one.
  // Returning there would end in a 405, since the redirect arrives as a GET.
  std::string_view locationPath = std::string_view(location).substr(0, location.find('?'));
  if (locationPath == kChallengeVerifyPath) return "/";
  return location;
}

// Only a request that looks like a page load qualifies, since the answer is an HTML page with a
// script that other clients could not use. The exclusions come first: an XMLHttpRequest that
// accepts "text/html" is still refused.
bool challengeEligibleRequest(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string path = base::ToLowerASCII(base::TrimSpace(r.url.path));
  if (path.empty() || path.starts_with("/api/") || path.starts_with("/v1/")) return false;
  if (base::EqualFoldASCII(base::TrimSpace(r.header.Get("X-Requested-With")), "XMLHttpRequest")) return false;
  if (base::ToLowerASCII(base::TrimSpace(r.header.Get("Accept"))).find("text/html") != std::string::npos) {
    return true;
  }
  if (base::TrimSpace(r.header.Get("Sec-Fetch-Dest")) == "document") return true;
  std::string ua = r.header.Get("User-Agent");
  // The last resort for browsers that send neither hint: a User-Agent containing "mozilla/" in any
  // case.
  return !base::TrimSpace(ua).empty() && base::ContainsFoldASCII(ua, "mozilla/");
}

// Decides the cookie's Secure attribute. The header covers TLS that ends at a proxy in front; its
// whole trimmed value must be "https", so a list such as "https, http" does not count.
bool requestIsHTTPS(const http::Request& r) {
  return r.tls.has_value() || base::EqualFoldASCII(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "https");
}

// ---- The manager ----

challengeManager::challengeManager(challengeManagerOptions opts)
    : baseDifficulty_(challengeDifficultySetting(opts.settings.difficulty)),
      now_(opts.now ? std::move(opts.now) : base::SystemNow()),
      random_(opts.random ? std::move(opts.random) : RandomFunc(crypto::RandomBytes)) {
  std::optional<base::Error> saveError;
  // Relies on random_, which the initialiser list has already set, with the library's generator
  // standing in for an absent one.
  auto secret = loadOrCreateChallengeSecret(opts.settings, random_, &saveError);
  if (secret) {
    secret_ = std::move(*secret);
    // Here secretError_ may hold a save error while secret_ is usable. In the other branch secret_
    // stays empty, and that emptiness, not the error, is what the other methods test.
    secretError_ = std::move(saveError);
  } else {
    secretError_ = secret.error();
  }
}

int64_t challengeManager::nowUnix() const { return now_().Unix(); }

// Zero or less asks for the configured base. The upper clamp keeps the value within what
// parseChallengeToken accepts.
int challengeManager::effectiveDifficulty(int requested) const {
  if (requested < 1) return baseDifficulty_;
  return requested > kMaxChallengeDifficulty ? kMaxChallengeDifficulty : requested;
}

// The result is payload, ".", signature. The HMAC covers the encoded text and not the JSON, so a
// verifier can check it before decoding anything. An empty secret gives an empty string, because
// anyone could compute a signature under an empty key.
std::string challengeManager::signJSON(std::string_view json) const {
  if (secret_.empty()) return {};
  std::string encoded = base::Base64RawURLEncode(json);
  std::string sig = base::Base64RawURLEncode(crypto::HMACSHA256(secret_, encoded));
  return encoded + "." + sig;
}

std::optional<std::string> challengeManager::verifyJSONToken(std::string_view token) const {
  if (secret_.empty()) return std::nullopt;
  std::size_t dot = token.find('.');
  // Exactly one dot is allowed, so the split into payload and signature is unambiguous.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  std::string_view encoded = token.substr(0, dot);
  std::string want = base::Base64RawURLEncode(crypto::HMACSHA256(secret_, encoded));
  // The signature is compared in its encoded form, so another base64url spelling of the same bytes
  // fails. A token thus has a single accepted text, which markChallengeSpent depends on, as it
  // identifies tokens by the digest of their text.
  if (!crypto::ConstantTimeEqual(want, token.substr(dot + 1))) return std::nullopt;
  auto raw = base::Base64RawURLDecode(encoded);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

challengeManager::issuedChallenge challengeManager::issueChallengeTokenWithDifficulty(
    const http::Request& r, std::string_view clientIP, int requestedDifficulty) const {
  issuedChallenge out;
  out.returnTo = sanitizeChallengeReturn(r.url.RequestURI());
  out.difficulty = effectiveDifficulty(requestedDifficulty);
  // From here on an empty token tells the caller that no challenge could be issued; returnTo and
  // difficulty are filled in regardless.
  if (secret_.empty()) return out;
  // A salt from the clock could be known ahead and the work done before the page is served.
  auto saltBytes = random_(kChallengeSaltBytes);
  if (!saltBytes || saltBytes->size() != kChallengeSaltBytes) return out;
  out.salt = base::HexEncode(*saltBytes);
  requestDigests d = requestHashes(r, clientIP);
  // The difficulty travels inside the signed claims, so the client cannot lower it by editing the
  // page.
  challengeTokenClaims claims{nowUnix() + kChallengeTokenTTLSeconds, out.returnTo, d.ip, d.ua, out.salt,
                              out.difficulty};
  out.token = signJSON(encodeChallengeClaims(claims));
  return out;
}

std::optional<challengeTokenClaims> challengeManager::parseChallengeToken(std::string_view token,
                                                                          const http::Request& r,
                                                                          std::string_view clientIP) const {
  auto raw = verifyJSONToken(token);
  if (!raw) return std::nullopt;
  auto doc = base::json::Parse(*raw);
  // Exactly the challenge claims: a clearance (or any other value signed under this key) is no token.
  if (!doc || !hasExactKeys(*doc, {"exp", "return_to", "ip_hash", "ua_hash", "salt", "diff"})) return std::nullopt;
  challengeTokenClaims c;
  base::json::ObjectReader rd(*doc);
  rd.Int64("exp", c.exp).Str("return_to", c.returnTo).Str("ip_hash", c.ipHash).Str("ua_hash", c.uaHash);
  rd.Str("salt", c.salt).Int("diff", c.diff);
  if (!rd.Done()) return std::nullopt;
  // The bounds protect HandleVerify, which casts diff to a size for its prefix: a negative value
  // would become an enormous length.
  if (!isLowerHex(c.salt, 2 * kChallengeSaltBytes) || c.diff < 1 || c.diff > kMaxChallengeDifficulty) {
    return std::nullopt;
  }
  // Strictly less: a token whose exp equals the current second is still valid, and the spent
  // record uses the same boundary.
  if (c.exp < nowUnix()) return std::nullopt;
  if (!sameClient(requestHashes(r, clientIP), c.ipHash, c.uaHash)) return std::nullopt;
  c.returnTo = sanitizeChallengeReturn(c.returnTo);
  return c;
}

// Returns true for the first use of a token. spent_ finds an entry by digest and spentByExpiry_
// orders the same entries by (exp, digest), so both must change together under the lock.
// droppedThrough_ is the latest expiry removed early for lack of room.
bool challengeManager::markChallengeSpent(std::string_view token, int64_t exp) {
  std::string key = digestString(token);
  int64_t now = nowUnix();
  std::lock_guard lock(spentMu_);
  // A token expiring at or before that mark may have been one of those removed, so it is refused
  // even if it was never used.
  if (exp <= droppedThrough_) return false;
  // A token is valid through its "exp" second, so its entry must last through it too.
  if (auto it = spent_.find(key); it != spent_.end()) {
    if (it->second >= now) return false;
    // The order index goes first, because its key is built from the entry that the next line
    // destroys.
    spentByExpiry_.erase({it->second, it->first});
    spent_.erase(it);
  }
  // Expired entries leave from the front of the order: the work is that of the entries removed.
  while (!spentByExpiry_.empty() && spentByExpiry_.begin()->first < now) {
    // The digest is read from the front element, so that element is erased last.
    spent_.erase(spentByExpiry_.begin()->second);
    spentByExpiry_.erase(spentByExpiry_.begin());
  }
  // Bounds the memory. With a full store whose earliest expiry is 100, that entry is dropped and
  // the mark becomes 100. A newcomer with exp 99 is then accepted once without being stored, and
  // its second attempt fails at the first check.
  while (spent_.size() >= kMaxSpentChallengeTokens) {
    auto first = spentByExpiry_.begin();
    droppedThrough_ = std::max(droppedThrough_, first->first);
    spent_.erase(first->second);
    spentByExpiry_.erase(first);
  }
  // The newcomer may itself expire no later than what was just dropped: then it counts as spent already.
  if (exp <= droppedThrough_) return true;
  // The key is copied here and moved on the next line; in the opposite order this index would
  // receive a moved-from string.
  spentByExpiry_.emplace(exp, key);
  spent_.emplace(std::move(key), exp);
  return true;
}

// May include expired entries, since these are cleared out only while markChallengeSpent runs.
std::size_t challengeManager::spentTokenCount() {
  std::lock_guard lock(spentMu_);
  return spent_.size();
}

void challengeManager::setClearanceCookie(http::ResponseWriter& w, const http::Request& r,
                                          std::string_view clientIP) const {
  requestDigests d = requestHashes(r, clientIP);
  // One clock reading serves both the signed expiry and the Expires attribute, so the two agree.
  base::Time now = now_();
  clearanceClaims claims{now.Unix() + kChallengePassageTTLSeconds, d.ip, d.ua};
  std::string value = signJSON(encodeClearanceClaims(claims));
  if (value.empty()) return;
  std::string cookie = fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly", kClearanceCookieName, value,
                                   http::HTTPDate(now.Add(kChallengePassageTTLSeconds * base::kSecond)),
                                   kChallengePassageTTLSeconds);
  // Browsers do not accept or return a Secure cookie over plain HTTP to an ordinary host, so there
  // the client would be challenged again and again.
  if (requestIsHTTPS(r)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  // Add and not Set, which keeps Set-Cookie fields already on the response.
  w.Header().Add("Set-Cookie", std::move(cookie));
}

// Needs no server-side record: signature, claim set, expiry and client digests decide. A cookie
// therefore stays good across restarts and in other processes that hold the same secret.
bool challengeManager::HasClearance(const http::Request& r, std::string_view clientIP) const {
  auto cookie = http::RequestCookie(r.header, kClearanceCookieName);
  if (!cookie || base::TrimSpace(*cookie).empty()) return false;
  auto raw = verifyJSONToken(*cookie);
  if (!raw) return false;
  auto doc = base::json::Parse(*raw);
  // Exactly the clearance claims: a page's challenge token must not pass for a clearance.
  if (!doc || !hasExactKeys(*doc, {"exp", "ip_hash", "ua_hash"})) return false;
  clearanceClaims c;
  base::json::ObjectReader rd(*doc);
  rd.Int64("exp", c.exp).Str("ip_hash", c.ipHash).Str("ua_hash", c.uaHash);
  if (!rd.Done() || c.exp < nowUnix()) return false;
  return sameClient(requestHashes(r, clientIP), c.ipHash, c.uaHash);
}

// False means that the path is not the verify path and nothing was written, so the caller goes on
// with the request. True means that an answer has been given, whether success or error.
asio::awaitable<bool> challengeManager::HandleVerify(http::ResponseWriter& w, http::Request& r,
                                                     std::string_view clientIP) {
  if (r.url.path != kChallengeVerifyPath) co_return false;
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    co_await http::Error(w, "Method not allowed", 405);
    co_return true;
  }
  std::optional<verifyForm> form = co_await readVerifyForm(r);
  if (!form) {
    co_await http::Error(w, "Invalid challenge payload", 400);
    co_return true;
  }
  // Both views point into form, which lives in the coroutine until it ends.
  std::string_view token = base::TrimSpace(form->token);
  std::string_view nonce = base::TrimSpace(form->nonce);
  if (token.empty()) {
    co_await http::Error(w, "Missing challenge token", 400);
    co_return true;
  }
  if (nonce.empty()) {
    co_await http::Error(w, "Missing proof of work nonce", 400);
    co_return true;
  }
  // Comes before the token is marked spent, so forged, expired or foreign tokens never take up
  // room in the spent record.
  std::optional<challengeTokenClaims> claims = parseChallengeToken(token, r, clientIP);
  if (!claims) {
    co_await http::Error(w, "Challenge verification failed", 403);
    co_return true;
  }
  // Spent before the work is checked: one attempt per token, so wrong guesses cannot be retried on it.
  if (!markChallengeSpent(token, claims->exp)) {
    co_await http::Error(w, "Challenge verification failed - challenge already used", 403);
    co_return true;
  }
  // Each "0" fixes four bits of the digest: a difficulty of 4 needs 16 zero bits, about 65,536
  // tries on average.
  std::string prefix(static_cast<std::size_t>(claims->diff), '0');
  std::string salted = claims->salt;
  // Must join salt and nonce just as the page's script does. The script tries 0, 1, 2 and so on in
  // decimal, but the nonce is compared as text and never parsed.
  salted += nonce;
  if (!digestString(salted).starts_with(prefix)) {
    co_await http::Error(w, "Challenge verification failed - invalid proof of work", 403);
    co_return true;
  }
  setClearanceCookie(w, r, clientIP);
  w.Header().Set("Location", claims->returnTo);
  // 303 makes the browser follow with a GET, so the form is not posted to the return path. Cookie
  // and Location are set first because headers must be in place before the status is written.
  w.WriteHeader(303);
  co_return true;
}

asio::awaitable<void> challengeManager::ServeChallenge(http::ResponseWriter& w, const http::Request& r,
                                                       std::string_view clientIP, std::string_view reason) {
  // Zero selects the configured base difficulty.
  co_await ServeChallengeWithDifficulty(w, r, clientIP, reason, 0);
}

asio::awaitable<void> challengeManager::ServeChallengeWithDifficulty(http::ResponseWriter& w,
                                                                     const http::Request& r,
                                                                     std::string_view clientIP,
                                                                     std::string_view reason,
                                                                     int requestedDifficulty) {
  issuedChallenge c = issueChallengeTokenWithDifficulty(r, clientIP, requestedDifficulty);
  // Covers both a missing secret and a failed random source: the client gets a 503 and not a page
  // it could never pass.
  if (c.token.empty()) {
    co_await http::Error(w, "Challenge unavailable", 503);
    co_return;
  }
  std::string page = renderChallengePage(reason.empty() ? kDefaultReason : reason, c.returnTo, c.token, c.salt,
                                         c.difficulty);
  // The page holds a token that works once and expires, so a cached copy would only lead to a
  // failed verification.
  w.Header().Set("Cache-Control", "no-store, max-age=0");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The status is a refusal, so a client that does not run the script does not take the page for
  // the content it asked for.
  w.WriteHeader(403);
  (void)co_await w.Write(page);
}

std::unique_ptr<challengeManager> newChallengeManager(challengeManagerOptions opts) {
  return std::make_unique<challengeManager>(std::move(opts));
}

// The environment is read once, at the first call; later changes to it have no effect. The
// language makes the static's initialisation thread-safe, so concurrent first calls share one
// manager and one spent record.
challengeManager& GetChallengeManager() {
  // Never destroyed, like the engine: request threads may still verify while the process exits.
  static challengeManager* const manager =
      newChallengeManager(challengeManagerOptions{challengeSettings::FromEnv(), {}, {}}).release();
  return *manager;
}

}  // namespace kavren::waf
