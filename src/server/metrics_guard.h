// The guard in front of "/metrics" and the address helpers it uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "net/http/http.h"

namespace kavren::server {

namespace http = net::http;

// Serves next when, in this order: public is set; or token is non-empty and "Authorization" is exactly
// "Bearer <token>" (constant-time compare; anything else 401, address rules not consulted); or the allowed
// list yields any entry and the client IP equals a listed address or lies in a listed network (else 403);
// or, with no usable entry, the client is on a loopback address (else 403). Refusals carry no body.
// allowed entries are trimmed; an entry that is neither a CIDR nor an IP address is dropped. The lists are
// built here once and only read by requests.
http::HandlerPtr ProtectMetricsWithIPAllowlist(http::HandlerPtr next, std::string token, bool isPublic,
                                               const std::vector<std::string>& allowed);

// The client IP of a remote address ("ip:port", "[v6]:port" or a bare address): brackets removed, IPv4-mapped
// addresses unmapped; none when it does not parse or carries a zone.
std::optional<base::IPAddr> ClientIPFromRemote(std::string_view remoteAddr);

// True for "localhost" (any case) and addresses in a loopback range. An empty address is not loopback: a
// request whose address was lost must not pass as local.
bool IsLoopbackRemote(std::string_view remoteAddr);

}  // namespace kavren::server
