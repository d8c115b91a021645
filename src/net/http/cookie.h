// Cookies as the node's pages read and set them (RFC 6265): the one request-cookie reader and the
// IMF-fixdate an Expires attribute carries. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kavren::net::http {

class Header;

// The value of the first cookie named name in the request's "Cookie" lines (one pair of surrounding quotes
// removed); pairs whose value holds a byte a cookie-value may not carry, or whose name is no token (RFC 6265
// section 4.1.1, IsToken of http.h), are skipped. nullopt when absent.
std::optional<std::string> RequestCookie(const Header& requestHeader, std::string_view name);

// RFC 7231 section 7.1.1.1 IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), in UTC.
std::string HTTPDate(base::Time t);

}  // namespace kavren::net::http
