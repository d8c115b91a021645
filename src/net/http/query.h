// URL query components and application/x-www-form-urlencoded text, with the rules of Go's net/url that the
// node's callers (sign-in forms, coordinator query strings, the WAF's query and form inspection) share.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavren::net::http {

// Go's url.QueryEscape: unreserved bytes kept, space as "+", everything else %XX.
std::string QueryEscape(std::string_view s);
// Go's url.QueryUnescape: "%XX" (either case) becomes the byte, "+" a space; a "%" not followed by two hex
// digits is an error (`invalid URL escape "%zz"`).
base::Result<std::string> QueryUnescape(std::string_view s);

// Pairs in order ("+" is a space; a key without "=" gets an empty value; empty pairs are dropped).
// Pairs with a bad escape or a ";" are skipped and the first such error kept, so a caller may either refuse
// the whole text or use what parsed.
struct URLValues {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<base::Error> err;
  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};
URLValues ParseQuery(std::string_view text);

// A redirect target built from request data that can only name this site: the decoded path escaped again
// for the request line ("\" becomes %5C) with exactly one leading "/", then "?" and query when it is not
// empty, its bytes that may not stand in a query (RFC 3986 section 3.4) percent-encoded and its escapes kept.
// A browser reads "//host" or "/\host" as another site; neither can come out of this.
std::string SameSitePath(std::string_view decodedPath, std::string_view query);

}  // namespace kavren::net::http
