/*
 * Reduces peer and forwarded addresses to one canonical text and decides which of them stands for
 * the client. Parsing goes through parseCanonicalClientAddr, so a bracketed, padded or IPv4-mapped
 * spelling ends up as the same key. ResolveClientIP starts from the connection's peer and turns to
 * the forwarding list only when that peer is trusted. PeerOf does the peer's part for a request
 * and keeps the result in the request's memo.
 */
#include "net/http/client_addr.h"

#include "base/strings.h"
#include "net/http/http.h"

namespace kavren::net::http {

std::optional<CanonicalAddr> parseCanonicalClientAddr(std::string_view value) {
  value = base::TrimSpace(value);
  // The size test comes first since front() and back() are undefined on an empty view.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  auto addr = base::ParseAddr(value);
  if (!addr) return std::nullopt;
  CanonicalAddr out;
  out.addr = addr->Unmap();
  out.text = out.addr.String();
  return out;
}

std::string RemoteHostPart(std::string_view remoteAddr) {
  std::string_view trimmed = base::TrimSpace(remoteAddr);
  auto hostPort = base::SplitHostPort(trimmed);
  if (hostPort) return std::move(hostPort->first);
  return std::string(trimmed);
}

std::optional<CanonicalAddr> parseCanonicalRemoteAddr(std::string_view remoteAddr) {
  return parseCanonicalClientAddr(RemoteHostPart(remoteAddr));
}

const RemotePeer& PeerOf(const Request& r) {
  if (r.peerMemo && r.peerMemo->source == r.remoteAddr) return *r.peerMemo;
  // Rebuilding overwrites the memo, so a reference from an earlier call does not keep the old peer
  // once remoteAddr has changed.
  RemotePeer& p = r.peerMemo.emplace();
  p.source = r.remoteAddr;
  std::string host = RemoteHostPart(r.remoteAddr);
  if (auto canonical = parseCanonicalClientAddr(host)) {
    p.host = std::move(canonical->text);
    p.addr = std::move(canonical->addr);
  } else {
    p.host = std::string(base::TrimSpace(host));
  }
  return p;
}

bool isTrustedAddr(const std::vector<base::Prefix>& trusted, const base::IPAddr& ip) {
  if (!ip.IsValid()) return false;
  for (const base::Prefix& p : trusted) {
    if (p.ContainsUnmapped(ip)) return true;
  }
  return false;
}

bool IsTrusted(const std::vector<base::Prefix>& trusted, std::string_view ip) {
  auto parsed = parseCanonicalClientAddr(ip);
  return parsed && isTrustedAddr(trusted, parsed->addr);
}

std::string JoinedFieldValues(const Header& h, std::string_view name) {
  const HeaderValues* values = h.Values(name);
  if (values == nullptr) return {};
  if (values->size() == 1) return values->front();
  std::string out = values->front();
  for (std::size_t i = 1; i < values->size(); ++i) out.append(",").append((*values)[i]);
  return out;
}

std::optional<CanonicalAddr> NearestUntrustedHop(std::string_view list, const std::vector<base::Prefix>& trusted) {
  const std::vector<std::string> items = base::ParseList(list);
  // With the list A, B, P where only P is trusted, P is passed over, B is returned and A is never
  // parsed.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto hop = parseCanonicalClientAddr(*it);
    if (!hop) continue;
    if (!isTrustedAddr(trusted, hop->addr)) return hop;
  }
  return std::nullopt;
}

std::string ResolveClientIP(std::string_view remoteAddr, std::string_view xffHeader,
                            const std::vector<base::Prefix>& trusted) {
  auto peer = parseCanonicalRemoteAddr(remoteAddr);
  if (!peer) return std::string(base::TrimSpace(remoteAddr));
  // An untrusted peer could have written any list, so its header is not read; a trusted peer whose
  // list yields no hop falls through to its own address.
  if (isTrustedAddr(trusted, peer->addr)) {
    if (auto hop = NearestUntrustedHop(xffHeader, trusted)) return std::move(hop->text);
  }
  return std::move(peer->text);
}

}  // namespace kavren::net::http
