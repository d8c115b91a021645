// The client address of an edge request: the WAF's getClientIP (the connection's peer address in canonical
// form, or, when that peer is a trusted proxy, the nearest untrusted hop of "X-Forwarded-For", then of
// "X-Real-IP"), computed once per request by the WAF layer and read back here. The access gate, the
// protection page, the lockout and the request rewrite all key on this one text; this header adds the
// edge's "unknown" spelling.
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "net/http/client_addr.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::ingress {

using net::http::CanonicalAddr;
using net::http::IsTrusted;
using net::http::isTrustedAddr;
using net::http::parseCanonicalClientAddr;
using net::http::parseCanonicalRemoteAddr;
using net::http::ResolveClientIP;

// The canonical peer text; the trimmed input when it does not parse; "unknown" when that is empty.
std::string canonicalRemoteAddrIP(std::string_view remoteAddr);
// The same for a request's remote address, parsed once per request (net::http::PeerOf).
std::string canonicalRemoteAddrIP(const net::http::Request& r);

// The address the chain already resolved (Request::clientIP, set by the WAF), else waf::getClientIP with
// trusted: one policy for the whole node. "unknown" for a blank answer or no request.
std::string clientIP(const net::http::Request* r, const std::vector<base::Prefix>& trusted);

}  // namespace kavren::ingress
