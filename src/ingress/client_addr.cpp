#include "ingress/client_addr.h"

#include "base/strings.h"
#include "net/http/http.h"

namespace kavren::ingress {

std::optional<CanonicalAddr> parseCanonicalClientAddr(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  auto addr = base::ParseAddr(value);
  if (!addr) return std::nullopt;
  CanonicalAddr out;
  out.addr = addr->Is4In6() ? addr->Unmap() : *addr;
  out.text = out.addr.String();
  return out;
}

std::optional<CanonicalAddr> parseCanonicalRemoteAddr(std::string_view remoteAddr) {
  std::string_view trimmed = base::TrimSpace(remoteAddr);
  auto hostPort = base::SplitHostPort(trimmed);
  if (hostPort) return parseCanonicalClientAddr(hostPort->first);
  return parseCanonicalClientAddr(trimmed);
}

bool isTrustedAddr(const std::vector<base::Prefix>& trusted, const base::IPAddr& ip) {
  if (!ip.IsValid()) return false;
  base::IPAddr plain = ip.Unmap();
  for (const base::Prefix& p : trusted) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool IsTrusted(const std::vector<base::Prefix>& trusted, std::string_view ip) {
  auto parsed = parseCanonicalClientAddr(ip);
  return parsed && isTrustedAddr(trusted, parsed->addr);
}

std::string ResolveClientIP(std::string_view remoteAddr, std::string_view xffHeader,
                            const std::vector<base::Prefix>& trusted) {
  auto peer = parseCanonicalRemoteAddr(remoteAddr);
  if (!peer) return std::string(base::TrimSpace(remoteAddr));
  if (!trusted.empty() && isTrustedAddr(trusted, peer->addr)) {
    std::vector<std::string> items = base::ParseList(xffHeader);
    // Walk from the nearest hop back: every hop before the first untrusted one is ours.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      auto hop = parseCanonicalClientAddr(*it);
      if (!hop) continue;
      if (!isTrustedAddr(trusted, hop->addr)) return hop->text;
    }
  }
  return peer->text;
}

std::string canonicalRemoteAddrIP(std::string_view remoteAddr) {
  auto peer = parseCanonicalRemoteAddr(remoteAddr);
  std::string text = peer ? peer->text : std::string(base::TrimSpace(remoteAddr));
  return text.empty() ? "unknown" : text;
}

std::string clientIP(const net::http::Request* r, const std::vector<base::Prefix>& trusted) {
  if (r == nullptr) return "unknown";
  std::string ip = ResolveClientIP(r->remoteAddr, r->header.Get("X-Forwarded-For"), trusted);
  if (base::TrimSpace(ip).empty()) return "unknown";
  return ip;
}

}  // namespace kavren::ingress
