/*
 * Works out which address a request is attributed to and the keys built from that address.
 * getClientIP starts from the parsed peer of the connection and reads the forwarding fields only
 * once peerSpeaksForOthers has accepted that peer. IsTrustedInternalRequest applies the same gate
 * the other way round: for a loopback peer that is a proxy, a forwarded address takes the internal
 * status away. Nothing is kept between calls, so the result depends on the request and the trusted
 * list alone.
 */
#include "waf/client_ip.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "net/http/client_addr.h"
#include "net/http/http.h"

namespace kavren::waf {

namespace http = net::http;

namespace {

// The forwarding fields in the order they are believed.
constexpr std::string_view kForwardingFields[] = {"X-Forwarded-For", "X-Real-IP"};

// Whether any line of any forwarding field holds an item that is an address.
bool namesForwardedAddress(const http::Request& r) {
  for (std::string_view field : kForwardingFields) {
    for (const std::string& item : base::ParseList(http::JoinedFieldValues(r.header, field))) {
      if (http::parseCanonicalClientAddr(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> canonicalIPAddressString(std::string_view text) {
  auto addr = http::parseCanonicalClientAddr(text);
  if (!addr) return std::nullopt;
  return std::move(addr->text);
}

std::string remoteAddrHost(std::string_view remoteAddr) {
  std::string host = http::RemoteHostPart(remoteAddr);
  if (auto canonical = canonicalIPAddressString(host)) return std::move(*canonical);
  return std::string(base::TrimSpace(host));
}

std::string firstForwardedIP(std::string_view value, const std::vector<base::Prefix>& trusted) {
  auto hop = http::NearestUntrustedHop(value, trusted);
  return hop ? std::move(hop->text) : std::string();
}

bool shouldTrustForwardedHeaders(std::string_view peerHost, const std::vector<base::Prefix>& trusted) {
  auto addr = base::ParseAddr(base::TrimSpace(peerHost));
  if (!addr || !addr->Zone().empty()) return false;
  return http::isTrustedAddr(trusted, *addr);
}

bool peerSpeaksForOthers(const http::Request& r, const std::vector<base::Prefix>& trusted) {
  const http::RemotePeer& peer = http::PeerOf(r);
  return peer.addr.IsValid() && peer.addr.Zone().empty() && http::isTrustedAddr(trusted, peer.addr);
}

std::string getClientIP(const http::Request& r, const std::vector<base::Prefix>& trusted) {
  if (!peerSpeaksForOthers(r, trusted)) return http::PeerOf(r).host;
  for (std::string_view field : kForwardingFields) {
    std::string client = firstForwardedIP(http::JoinedFieldValues(r.header, field), trusted);
    if (!client.empty()) return client;
  }
  return http::PeerOf(r).host;
}

bool IsTrustedInternalRequest(const http::Request* r, const std::vector<base::Prefix>& trusted) {
  if (r == nullptr) return false;
  if (r->tls && r->tls->peerVerified && !r->tls->peerChainDER.empty()) return true;
  const std::string& peer = http::PeerOf(*r).host;
  if (peer != "127.0.0.1" && peer != "::1") return false;
  // The fields are read only for a loopback peer that is a trusted proxy; another loopback caller
  // stays internal whatever it sends.
  return !peerSpeaksForOthers(*r, trusted) || !namesForwardedAddress(*r);
}

std::string ipSubnetKey(std::string_view ip) {
  auto addr = base::ParseAddr(base::TrimSpace(ip));
  if (!addr) return "unknown";
  const base::IPAddr plain = addr->Unmap();
  if (plain.Is4()) {
    const auto b = plain.As4();
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  const auto b = plain.As16();
  // Group i is bytes 2i and 2i+1, high byte first: 0x20 and 0x01 give 2001.
  auto group = [&b](std::size_t i) { return (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1]; };
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

std::string subnetRateLabel(std::string_view clientIP) { return ipSubnetKey(clientIP); }

}  // namespace kavren::waf
