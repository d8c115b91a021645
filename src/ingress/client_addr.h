// The client address of an edge request: the connection's peer address in canonical form, or, when that peer
// is a trusted proxy, the nearest untrusted address of its X-Forwarded-For list. The access gate, the
// protection page, the lockout and the request rewrite all key on this one text. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::ingress {

struct CanonicalAddr {
  base::IPAddr addr;
  std::string text;  // dotted quad, or compressed IPv6 (zone kept)
};

// Trimmed; one pair of surrounding brackets removed; IPv4-mapped IPv6 becomes IPv4. nullopt when it is no IP.
std::optional<CanonicalAddr> parseCanonicalClientAddr(std::string_view value);
// "ip:port", "[v6]:port" or a bare address.
std::optional<CanonicalAddr> parseCanonicalRemoteAddr(std::string_view remoteAddr);

// Whether ip (IPv4-mapped turned into IPv4) lies in one of trusted.
bool isTrustedAddr(const std::vector<base::Prefix>& trusted, const base::IPAddr& ip);
// The same for an address text; false when it does not parse.
bool IsTrusted(const std::vector<base::Prefix>& trusted, std::string_view ip);

// The peer's canonical text, or, when the peer is trusted, the last X-Forwarded-For item that parses and is
// not itself trusted. A peer that does not parse is returned trimmed.
std::string ResolveClientIP(std::string_view remoteAddr, std::string_view xffHeader,
                            const std::vector<base::Prefix>& trusted);

// The canonical peer text; the trimmed input when it does not parse; "unknown" when that is empty.
std::string canonicalRemoteAddrIP(std::string_view remoteAddr);

// ResolveClientIP over the request's peer and X-Forwarded-For; "unknown" for a blank answer or no request.
std::string clientIP(const net::http::Request* r, const std::vector<base::Prefix>& trusted);

}  // namespace kavren::ingress
