/*
 * Sorts the endpoints that peers advertise by whether this host can expect to reach them directly.
 * Interface addresses from the system become prefixes, which a cache holds for a limited time and
 * hands out as copies. The classifier takes such a list as an argument, reduces the endpoint text
 * to one IP address and tests it against fixed ranges first and the list last. The resulting class
 * then decides whether the endpoint is dialed. A separate gate remembers keys so that a log line
 * can be let through once for each.
 */
#include "agent/endpoint_class.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "types/mesh.h"

namespace kavren::agent {

std::string_view String(EndpointClass c) {
  switch (c) {
    case EndpointClassPublic: return "public";
    case EndpointClassPrivateOnLink: return "private_on_link";
    case EndpointClassPrivateOffLink: return "private_off_link";
    case EndpointClassMeshAddress: return "mesh_address";
    default: return "unknown";
  }
}

bool Reachable(EndpointClass c) {
  return c == EndpointClassUnknown || c == EndpointClassPublic || c == EndpointClassPrivateOnLink;
}

namespace {

// "[fd00::1]:443" splits to "fd00::1", but a bare "[fd00::1]" has no port and keeps its brackets,
// which is why the classifier strips them afterwards.
std::string hostOfEndpoint(std::string_view endpoint) {
  endpoint = base::TrimSpace(endpoint);
  // A failed split (no port, a bare IPv6 address, too many colons) leaves the whole text as the host.
  auto split = base::SplitHostPort(endpoint);
  return split ? std::move(split->first) : std::string(endpoint);
}

bool isMeshOverlayAddr(const base::IPAddr& ip) { return types::IsMeshIP(ip) || types::IsMeshIPv6(ip); }

// Private is meant broadly here: loopback, link-local, multicast and unspecified addresses count
// too, so none of them can end up classed as public.
bool isPrivateAddr(const base::IPAddr& ip) {
  if (ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast() || ip.IsUnspecified()) {
    return true;
  }
  if (!ip.Is4()) return false;
  const auto b = ip.As4();
  return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
}

// The count of leading one bits, or nothing when the mask is not contiguous.
std::optional<int> maskLength(const unsigned char* mask, std::size_t n) {
  int ones = 0;
  bool zeroSeen = false;
  for (std::size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (mask[i] >> bit) & 1;
      if (one && zeroSeen) return std::nullopt;
      if (one) ++ones;
      else zeroSeen = true;
    }
  }
  return ones;
}

std::optional<base::IPAddr> sockaddrIP(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return base::IPAddr::V4FromUint(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
    return base::IPAddr::V6(b).Unmap();
  }
  return std::nullopt;
}

}  // namespace

EndpointClass ClassifyEndpointAddress(std::string_view endpoint, std::span<const base::Prefix> localPrefixes) {
  const std::string hostText = hostOfEndpoint(endpoint);
  std::string_view host = hostText;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return EndpointClassUnknown;
  auto parsed = base::ParseAddr(host);
  if (!parsed) return EndpointClassUnknown;
  // Taken before unmapping, which drops the zone of "::ffff:a.b.c.d%zone".
  const bool zoned = !parsed->Zone().empty();
  const base::IPAddr ip = parsed->Unmap();
  // Tested before the prefixes, so an overlay address is never reported as on-link, even when an
  // interface of this host carries a prefix that holds it.
  if (isMeshOverlayAddr(ip)) return EndpointClassMeshAddress;
  if (!isPrivateAddr(ip)) return EndpointClassPublic;
  // A zoned address names a link of its own, which no prefix of ours describes.
  if (!zoned) {
    for (const base::Prefix& p : localPrefixes) {
      if (p.IsValid() && p.Contains(ip)) return EndpointClassPrivateOnLink;
    }
  }
  return EndpointClassPrivateOffLink;
}

std::vector<base::Prefix> LocalInterfacePrefixes() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Frees the list on every way out; the loop's pointers reach into it, so it has to outlive them.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  std::vector<base::Prefix> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const sockaddr* sa = ifa->ifa_addr;
    // getifaddrs also reports entries with no address or of other families, such as packet
    // sockets.
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    auto ip = sockaddrIP(sa);
    if (!ip) continue;
    const sockaddr* mask = ifa->ifa_netmask;
    if (mask == nullptr || mask->sa_family != sa->sa_family) {
      out.emplace_back(*ip, ip->BitLen());
      continue;
    }
    std::optional<int> bits;
    if (mask->sa_family == AF_INET) {
      // The mask is read in network byte order, most significant byte first, as maskLength
      // expects; ntohl would reverse it on little-endian hosts.
      bits = maskLength(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
    } else {
      bits = maskLength(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
    }
    if (!bits) continue;
    // An unmapped IPv4 address under an IPv6 mask gets a length above 32: kept, but never valid.
    out.emplace_back(*ip, *bits);
  }
  return out;
}

LocalSubnetCache::LocalSubnetCache(Enumerator enumerate, NowFunc now)
    : enumerate_(std::move(enumerate)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::vector<base::Prefix> LocalSubnetCache::Get() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // The first call fills whatever at_ holds, because prefixes_ is still unset. At an age of
  // exactly 300 seconds the old list is still served.
  if (!prefixes_ || now - at_ > kLocalSubnetTTL) {
    prefixes_ = enumerate_ ? enumerate_() : std::vector<base::Prefix>{};
    at_ = now;
  }
  return *prefixes_;
}

std::vector<base::Prefix> DefaultLocalSubnets() {
  static LocalSubnetCache cache;  // created on first use, thread-safe
  return cache.Get();
}

bool EndpointSkipLogger::ShouldLog(std::string_view key) {
  std::lock_guard lock(mu_);
  // emplace reports true only when it inserted the key, so test and record are one step under the
  // lock and two racing callers cannot both get true.
  return seen_.emplace(key).second;
}

std::unique_ptr<EndpointSkipLogger> NewEndpointSkipLogger() { return std::make_unique<EndpointSkipLogger>(); }

}  // namespace kavren::agent
