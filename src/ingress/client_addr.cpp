/*
 * Turns peer and client addresses into the text the edge uses as a key, preferring a result
 * already stored on the request to working it out again.
 */
#include "ingress/client_addr.h"

#include "base/strings.h"
#include "net/http/http.h"
#include "waf/client_ip.h"

namespace kavren::ingress {

std::string canonicalRemoteAddrIP(std::string_view remoteAddr) {
  auto peer = parseCanonicalRemoteAddr(remoteAddr);
  std::string text = peer ? peer->text : std::string(base::TrimSpace(remoteAddr));
  return text.empty() ? "unknown" : text;
}

std::string canonicalRemoteAddrIP(const net::http::Request& r) {
  const net::http::RemotePeer& peer = net::http::PeerOf(r);
  if (peer.addr.IsValid()) return peer.host;
  return canonicalRemoteAddrIP(r.remoteAddr);
}

std::string clientIP(const net::http::Request* r, const std::vector<base::Prefix>& trusted) {
  if (r == nullptr) return "unknown";
  // A stored address wins outright; trusted matters only when the WAF lookup below runs.
  if (!r->clientIP.empty()) return r->clientIP;
  std::string ip = waf::getClientIP(*r, trusted);
  if (base::TrimSpace(ip).empty()) return "unknown";
  return ip;
}

}  // namespace kavren::ingress
