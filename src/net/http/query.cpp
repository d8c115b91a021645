/*
 * Escapes and splits URL query text, and builds redirect targets that stay on this site.
 * ParseQuery cuts the text at "&" and runs both halves of a pair through QueryUnescape; a pair
 * that fails is dropped, leaves its error in err if it is the first, and parsing goes on.
 * URLValues then finds keys by scanning the decoded pairs in order. SameSitePath decodes nothing:
 * it escapes the path and lets the query's existing escapes through.
 */
#include "net/http/query.h"

#include "base/strings.h"
#include "net/http/http.h"

namespace kavren::net::http {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes that may stand in a URL query as they are (RFC 3986 section 3.4), "%" included so that the escapes
// already present stay as they were.
bool isQueryByte(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      base::AppendPercentEscape(out, c);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The length test comes first so that the digit reads stay inside s: a final "%4" has i + 2
      // equal to the size and fails, "%41" passes.
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(bad)));
      }
      // "%4a" gives 4 * 16 + 10 = 74, the byte "J".
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

URLValues ParseQuery(std::string_view text) {
  URLValues v;
  while (!text.empty()) {
    std::string_view item;
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) {
      item = text;
      text = {};
    } else {
      item = text.substr(0, amp);
      text = text.substr(amp + 1);
    }
    // Tested before decoding, so an escaped "%3B" still gets through as data.
    if (item.find(';') != std::string_view::npos) {
      if (!v.err) v.err = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (item.empty()) continue;
    // Only the first "=" splits: "a=b=c" is key "a" with value "b=c".
    std::size_t eq = item.find('=');
    std::string_view rawKey = eq == std::string_view::npos ? item : item.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    if (!key) {
      if (!v.err) v.err = key.error();
      continue;
    }
    auto value = QueryUnescape(rawValue);
    if (!value) {
      if (!v.err) v.err = value.error();
      continue;
    }
    v.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return v;
}

std::string URLValues::Get(std::string_view key) const {
  for (const auto& [k, val] : pairs) {
    if (k == key) return val;
  }
  return {};
}

bool URLValues::Has(std::string_view key) const {
  for (const auto& [k, val] : pairs) {
    if (k == key) return true;
  }
  return false;
}

std::string SameSitePath(std::string_view decodedPath, std::string_view query) {
  std::string escaped = EscapePath(decodedPath);
  // Every leading slash goes and one comes back: "//host/a" becomes "/host/a", and a path of
  // slashes alone becomes "/".
  std::size_t start = escaped.find_first_not_of('/');
  std::string location = "/";
  if (start != std::string::npos) location += escaped.substr(start);
  if (!query.empty()) {
    location += '?';
    for (unsigned char c : query) {
      // "%" counts as a query byte, so "%20" does not turn into "%2520"; a space, "#" or line
      // break is escaped.
      if (isQueryByte(c)) {
        location.push_back(static_cast<char>(c));
      } else {
        base::AppendPercentEscape(location, c);
      }
    }
  }
  return location;
}

}  // namespace kavren::net::http
