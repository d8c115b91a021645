/*
 * Splits a URL into its parts and rejects malformed text. ParseURL cuts off the fragment, and
 * ParseNoFragment then peels scheme, query and authority from the rest in that order, leaving the
 * path. Percent escapes are checked in some parts but never decoded, so the parts keep their
 * written form, except for the scheme, which is lowercased. Host keeps its brackets and port;
 * Hostname and Port split it again on each call.
 */
#include "config/url.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "config/flags.h"

namespace kavren::config {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Takes the text with its leading colon. Only the form is checked, not the range: an empty text,
// ":" and ":8080" pass, "8080" does not.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Every '%' must start a two-digit hex escape.
base::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut short by the end of the text fails too: in "%4" i + 2 equals the size. substr
    // clamps, so the message then quotes just what is there.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return base::Fail(fmt::format("invalid URL escape {}", GoQuote(s.substr(i, 3))));
    }
    i += 2;
  }
  return base::Ok();
}

// Characters a host may hold unescaped (RFC 3986 reg-name, IP-literal and port).
bool HostChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      // Bytes of a UTF-8 name pass one by one. The cast matters where char is signed, since such
      // bytes would be negative there.
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// '@' is allowed because the caller splits at the last one: "a@b@host" arrives here as "a@b".
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Status ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // closing one: "[::1]:80" leaves ":80".
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return base::Fail(fmt::format("invalid port {} after host", GoQuote(colonPort)));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return base::Fail(fmt::format("invalid port {} after host", GoQuote(colonPort)));
  }
  for (char c : host) {
    if (!HostChar(c)) return base::Fail(fmt::format("invalid character {} in host name", GoQuote(std::string(1, c))));
  }
  // HostChar lets '%' through on its own; this call checks the two digits after it.
  return CheckEscapes(host);
}

base::Status ParseNoFragment(std::string_view raw, URL& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.Path = "*";
    return base::Ok();
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; a ':' first is an error; anything else means none.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.Scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash, the remainder is kept whole and Host stays empty:
    // "localhost:80" ends here with Opaque "80".
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return base::Ok();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return base::Fail("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // The host is checked before the user info, so its error wins when both are bad.
    if (auto st = ParseHost(host); !st) return st;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
      if (auto st = CheckEscapes(userinfo); !st) return st;
      u.HasUser = true;
    }
    u.Host = std::string(host);
  }
  if (auto st = CheckEscapes(rest); !st) return st;
  u.Path = std::string(rest);
  return base::Ok();
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    // "[::1]:80" gives "::1", without brackets or port.
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // The last colon of "[::1]" lies inside the brackets and starts no port. A missing ']' gives
  // npos, which is also greater than colon, so the result is empty then too.
  if (!h.empty() && h[0] == '[' && h.rfind(']') > colon) return "";
  std::string_view p = h.substr(colon + 1);
  return ValidOptionalPort(h.substr(colon)) ? std::string(p) : std::string();
}

base::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view noFrag = raw.substr(0, raw.find('#'));
  if (auto st = ParseNoFragment(noFrag, u); !st) {
    // Quoted without its user info: the text ends up in a log line, and a password must not.
    return base::Fail(fmt::format("parse {}: {}", GoQuote(base::URLWithoutUserinfo(noFrag)), st.error().Message()));
  }
  // The sizes differ exactly when a '#' was found. "a#" therefore enters this branch and stores an
  // empty fragment, the same result as for "a".
  if (noFrag.size() < raw.size()) {
    std::string_view frag = raw.substr(noFrag.size() + 1);
    if (auto st = CheckEscapes(frag); !st) {
      return base::Fail(fmt::format("parse {}: {}", GoQuote(base::URLWithoutUserinfo(raw)), st.error().Message()));
    }
    u.Fragment = std::string(frag);
  }
  return u;
}

}  // namespace kavren::config
