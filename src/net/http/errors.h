// Network error sentinels of the client side and the helpers that classify them.
//
// Every error of the client transport carries its cause chain in its text ("dial tcp 127.0.0.1:1: connect:
// connection refused") and, where the cause is one of the conditions below, that sentinel, so callers can
// test identity (Is(err, ErrConnRefused)) or, for texts coming from elsewhere (mesh streams), substrings.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace kavren::net::http {

extern const base::Error ErrConnRefused;     // ECONNREFUSED: "connection refused"
extern const base::Error ErrNetUnreachable;  // ENETUNREACH: "network is unreachable"
extern const base::Error ErrHostUnreachable; // EHOSTUNREACH: "no route to host"
extern const base::Error ErrConnReset;       // ECONNRESET: "connection reset by peer"
extern const base::Error ErrNoSuchHost;      // name resolution found nothing: "no such host"
// A network operation that ran out of time (dial time-out, response-header time-out, ETIMEDOUT).
extern const base::Error ErrTimeout;         // "i/o timeout"

// The sentinel-carrying error for a system error code, with text "<op>: <cause>" where cause is the lower-case
// errno text ("connect: connection refused"); codes without a sentinel keep the system's text.
base::Error FromErrorCode(std::string_view op, const boost::system::error_code& ec);

// True when err reports a network time-out (it is or wraps ErrTimeout).
bool IsNetTimeout(const base::Error& err);

// Go-style lower-case text of an errno ("connection refused"); the system text otherwise.
std::string ErrnoText(int errnum);

}  // namespace kavren::net::http
