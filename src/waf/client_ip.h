// Who the WAF takes a request's client to be, and whether it is one of the node's own callers. Every table of
// the WAF (pressure windows, rate buckets, block report spacing, audit events, bans) keys on getClientIP, so
// one client always gives one canonical text.
//
// Forwarding headers ("X-Forwarded-For", then "X-Real-IP") are believed only from a peer inside the operator's
// trusted proxies (the ingress setting "KAVREN_INGRESS_TRUSTED_PROXIES", empty by default), and only for the
// hops those proxies vouch for: the client is the nearest hop, walking from the right, that is not a trusted
// proxy. Believing any loopback, private or link-local peer, or the leftmost entry, would let a LAN or mesh
// neighbour or any client behind our proxy name an operator address to skip the WAF, claim 127.0.0.1, or get
// someone else banned. The address rules and the walk are the edge's (net/http/client_addr.h).
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

// Trimmed, one pair of surrounding brackets removed, parsed as IPv4 or IPv6 (a zone is allowed and kept);
// IPv4-mapped IPv6 becomes IPv4. The standard text: dotted quad, or compressed lower-case IPv6. nullopt when
// the text is no address.
std::optional<std::string> canonicalIPAddressString(std::string_view text);

// The host of a remote address ("ip:port", "[v6]:port", or a bare host): its canonical text when it is an
// address, else the host trimmed.
std::string remoteAddrHost(std::string_view remoteAddr);

// The client named by a forwarding header value: of its comma-separated items (trimmed, empty ones and
// non-addresses skipped), the first one counting from the right, the proxies' side, that is not in trusted;
// its canonical text, "" when there is none.
std::string firstForwardedIP(std::string_view value, const std::vector<base::Prefix>& trusted);

// Whether a peer host may speak for others: it parses as an address without a zone and lies in trusted.
bool shouldTrustForwardedHeaders(std::string_view peerHost, const std::vector<base::Prefix>& trusted);
// The same for the peer of a request (its remote address parsed once, net::http::PeerOf).
bool peerSpeaksForOthers(const net::http::Request& r, const std::vector<base::Prefix>& trusted);

// The client address: the peer host (remoteAddrHost of the remote address); when the peer is a trusted proxy,
// firstForwardedIP of every "X-Forwarded-For" line, or when that gives nothing, of every "X-Real-IP" line.
std::string getClientIP(const net::http::Request& r, const std::vector<base::Prefix>& trusted);

// A request of the node's own callers, which several controls exempt: the connection's peer host is exactly
// "127.0.0.1" or "::1", or the TLS layer verified a client certificate chain. No header, credential or cookie
// makes a request trusted. A loopback peer that is itself one of the trusted proxies (a front proxy on the
// same host) forwards public clients: its request counts as internal only when no "X-Forwarded-For" or
// "X-Real-IP" line names an address. With the default empty trust list that is the peer test alone.
// False for a null request.
bool IsTrustedInternalRequest(const net::http::Request* r, const std::vector<base::Prefix>& trusted);

// The client's subnet key, shared by the pressure detector and the rate-limit metrics: an IPv4 address (also
// IPv4-mapped) gives "a.b.c.0/24"; any other IPv6 address its first four 16-bit groups in lower-case hex
// without leading zeros and "::/64" (2001:db8::1 gives "2001:db8:0:0::/64"); text that is no address, after
// trimming, gives "unknown".
std::string ipSubnetKey(std::string_view ip);

// The `client_ip_range` label of the WAF's rate-limit metrics: ipSubnetKey of the client address.
std::string subnetRateLabel(std::string_view clientIP);

}  // namespace kavren::waf
