// Who the client of a request is: the canonical text of a peer or forwarded address, and the walk over a
// forwarding list that believes only the hops a trusted proxy vouches for. The edge (access gate, protection
// page, lockout, request rewrite) and the WAF (every per-client table) key on these texts, so both take them
// from here: two spellings of one client, or two readings of one header, would split a client in two or let
// it pick another's key. It sits in the HTTP layer because both components build on it and the forwarding
// headers are HTTP's. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kavren::net::http {

class Header;
struct RemotePeer;
struct Request;

struct CanonicalAddr {
  base::IPAddr addr;  // IPv4-mapped IPv6 already turned into IPv4
  std::string text;   // dotted quad, or compressed lower-case IPv6 (zone kept)
};

// Trimmed; one pair of surrounding brackets removed; IPv4-mapped IPv6 becomes IPv4. nullopt when it is no IP.
std::optional<CanonicalAddr> parseCanonicalClientAddr(std::string_view value);
// The host of "ip:port" or "[v6]:port"; the whole trimmed text when it carries no port (or does not split).
std::string RemoteHostPart(std::string_view remoteAddr);
// parseCanonicalClientAddr of RemoteHostPart.
std::optional<CanonicalAddr> parseCanonicalRemoteAddr(std::string_view remoteAddr);
// r.remoteAddr split and parsed as above, once per request: the memo is made again only when remoteAddr no
// longer holds the text it was made from. Not thread-safe (it fills r's memo), like every use of a request.
const RemotePeer& PeerOf(const Request& r);

// Whether ip lies in one of trusted; IPv4-mapped addresses and networks compare as IPv4 (base::ContainsUnmapped).
bool isTrustedAddr(const std::vector<base::Prefix>& trusted, const base::IPAddr& ip);
// The same for an address text; false when it does not parse.
bool IsTrusted(const std::vector<base::Prefix>& trusted, std::string_view ip);

// Every value of a comma-list field (such as "X-Forwarded-For") in order, joined by ",": a proxy that adds its
// own field line behind the client's must not be overlooked by reading the first line only (RFC 9110 5.3).
std::string JoinedFieldValues(const Header& h, std::string_view name);

// The nearest hop of a forwarding list that is not a trusted proxy: the items (comma-separated, trimmed, empty
// ones dropped) are walked from the last to the first, items that are no address skipped. Everything right
// of the first untrusted hop was written by our own proxies; everything left of it may be the client's
// invention. nullopt when every parsable item is trusted or there is none.
std::optional<CanonicalAddr> NearestUntrustedHop(std::string_view list, const std::vector<base::Prefix>& trusted);

// The peer's canonical text, or, when the peer is trusted, NearestUntrustedHop of xffHeader when there is one.
// A peer that does not parse is returned trimmed. An empty trust list trusts nobody.
std::string ResolveClientIP(std::string_view remoteAddr, std::string_view xffHeader,
                            const std::vector<base::Prefix>& trusted);

}  // namespace kavren::net::http
