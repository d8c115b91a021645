/*
 * Splits a URL into scheme, host, host name and a user info flag, and fails on text that breaks
 * the syntax. ParseURLParts cuts off the fragment, Parse takes scheme, query, authority and path
 * apart, ParseHost handles brackets, port and zone, and Unescape decodes each piece under the
 * rules of its Mode. Path, user info and fragment are decoded only to find bad escapes; their text
 * is dropped. Errors pass up as results, and ParseURLParts puts the quoted URL in front.
 */
#include "agent/url_check.h"

#include <fmt/core.h>

#include "base/strings.h"

namespace kavren::agent {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// For a host or zone, Unescape refuses a raw ASCII byte when this is true: a space or "/" is
// refused, while ":", "[" and "]" pass because port and brackets are still in the text then.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go-style quoting of a short ASCII-ish text for error messages.
std::string Q(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 is 2, equal to the size, so it fails and
      // the error quotes just the two bytes left.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return base::Fail(base::Errorf("invalid URL escape {}", Q(bad)));
      }
      // In a host, only the escape of "%" itself (zone separators) and non-ASCII bytes are allowed.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Fail(base::Errorf("invalid URL escape {}", Q(s.substr(i, 3))));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Fail(base::Errorf("invalid character {} in host name", Q(s.substr(i, 1))));
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Expects the colon in the text: "", ":" and ":8080" pass, "8080" does not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "%" passes because Unescape checks the escapes afterwards, and "@" because Parse splits at the
// last one: "a@b@host" has the user info "a@b".
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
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

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return base::Fail(base::Errorf("invalid port {} after host", Q(colonPort)));
    // "[fe80::1%25eth0]": the zone is escaped with its own, laxer rules.
    std::size_t zone = host.substr(0, i).find("%25");
    // "[fe80::1%25eth0]:80" is decoded as "[fe80::1", "%25eth0" and "]:80", which join to
    // "[fe80::1%eth0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return base::Fail(base::Errorf("invalid port {} after host", Q(colonPort)));
  }
  return Unescape(host, Mode::kHost);
}

base::Result<URLParts> Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return base::Fail("net/url: invalid control character in URL");
  }
  URLParts parts;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      parts.Scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!parts.Scheme.empty()) return parts;  // opaque ("http:host"): no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  std::string_view path = rest;
  if ((!parts.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    path = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return base::Fail(host.error());
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
      // Only the flag leaves this block, so no password ends up in parts.
      auto u = Unescape(userinfo, Mode::kUserPassword);
      if (!u) return base::Fail(u.error());
      parts.HasUserinfo = true;
    }
    parts.Host = *host;
    std::string_view h = parts.Host;
    // Takes brackets and port off: "[::1]:80" closes at 4 and gives the 3 characters "::1"; "h:80"
    // gives "h", and without a colon npos keeps the whole text.
    if (!h.empty() && h[0] == '[') {
      std::size_t close = h.find(']');
      parts.Hostname = std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
    } else {
      parts.Hostname = std::string(h.substr(0, h.rfind(':')));
    }
  }
  auto p = Unescape(path, Mode::kPath);
  if (!p) return base::Fail(p.error());
  return parts;
}

}  // namespace

base::Result<URLParts> ParseURLParts(std::string_view raw) {
  std::string_view u = raw;
  std::string_view fragment;
  // Split at the first "#" before anything else, so a "?" or "/" in the fragment is not taken for
  // a query or path.
  if (std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  auto parts = Parse(u);
  // The URL is quoted without its user info: a password in it must not reach an error text or a log line.
  if (!parts) return base::Fail(parts.error().Wrap(fmt::format("parse {}: ", Q(base::URLWithoutUserinfo(u)))));
  // Reached only when the rest parsed; this error quotes the URL with its fragment, the one above
  // without it.
  if (auto f = Unescape(fragment, Mode::kFragment); !f) {
    return base::Fail(f.error().Wrap(fmt::format("parse {}: ", Q(base::URLWithoutUserinfo(raw)))));
  }
  return parts;
}

}  // namespace kavren::agent
