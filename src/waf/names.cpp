#include "waf/names.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/strings.h"
#include "waf/decode.h"

namespace kavren::waf {

namespace {

// Parameter and JSON key names that carry a URL a server might fetch.
constexpr std::array<std::string_view, 35> kSSRFParamNames{
    "url",   "redirect", "next",     "callback", "target",       "dest",   "return",  "returnurl", "goto",
    "link",  "site",     "from",     "page",     "rurl",         "redirect_uri", "redir", "imageurl", "feed",
    "to",    "out",      "view",     "dir",      "show",         "navigation",   "open",  "uri",      "fetch",
    "proxy", "load",     "webhook",  "endpoint", "target_uri",   "src",    "dst",     "continue",
};

}  // namespace

bool isSSRFParamName(std::string_view name) {
  const std::string_view key = base::TrimSpace(name);
  return std::any_of(kSSRFParamNames.begin(), kSSRFParamNames.end(),
                     [key](std::string_view n) { return base::EqualFoldASCII(key, n); });
}

bool isSensitiveBodyKey(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "password", "passwd", "passphrase", "secret",        "token",   "privatekey", "apikey",
      "accesskey", "credential", "authorization", "cookie", "session", "csrf"};
  static constexpr std::array<std::string_view, 4> kParts = {"mfa", "otp", "pin", "totp"};
  static constexpr std::array<std::string_view, 5> kWhole = {"code", "mfacode", "authcode", "backupcode",
                                                             "recoverycode"};
  static constexpr std::array<std::string_view, 3> kEndings = {"otpcode", "totpcode", "mfacode"};
  // ASCII case folding only: a folding that maps other letters onto ASCII (the Kelvin sign onto "k") would let
  // a client choose more names whose values the rules never see.
  // Called for every member of every JSON body: the buffers are the thread's, so a key costs no allocation.
  thread_local std::string k, joined;
  thread_local std::vector<std::string_view> parts;
  k.assign(base::TrimSpace(key));
  for (char& c : k) c = base::LowerASCII(c);
  if (k.empty()) return false;
  parts.clear();
  joined.clear();
  std::string_view rest(k);
  while (!rest.empty()) {
    std::size_t sep = rest.find_first_of(" -.[]_");
    std::string_view part = rest.substr(0, sep);
    if (!part.empty()) {
      parts.push_back(part);
      joined += part;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  for (std::string_view w : kWords) {
    if (joined.find(w) != std::string::npos) return true;
  }
  for (std::string_view p : parts) {
    if (std::find(kParts.begin(), kParts.end(), p) != kParts.end()) return true;
  }
  if (std::find(kWhole.begin(), kWhole.end(), joined) != kWhole.end()) return true;
  for (std::string_view e : kEndings) {
    if (joined.ends_with(e)) return true;
  }
  return false;
}

uint8_t classifyBodyJSONKey(std::string_view key) {
  uint8_t cls = isSensitiveBodyKey(key) ? kBodyKeySensitive : 0;
  // The SSRF field extraction reads names with their backslash-u escapes decoded once more.
  const bool ssrf = key.find('\\') == std::string_view::npos ? isSSRFParamName(key)
                                                              : isSSRFParamName(decodeJSONUnicodeEscapes(key));
  if (ssrf) cls |= kBodyKeySSRFName;
  return cls;
}

}  // namespace kavren::waf
