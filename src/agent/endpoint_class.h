// Reachability classes of the underlay endpoints that peers advertise, and the local networks they are judged
// against.
//
// ClassifyEndpointAddress is pure. The local-network cache and the skip gate lock themselves; any number of
// dial tasks may call them at once. Nothing here reports an error: an unparsable endpoint is "unknown" (and is
// dialed), a failed interface enumeration is an empty list (every private endpoint is then off-link).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/netip.h"
#include "base/strings.h"

namespace kavren::agent {

// Not the rate limiter's class of the same name.
enum EndpointClass : int {
  EndpointClassUnknown = 0,         // empty, or the host is not an IP literal (a DNS name)
  EndpointClassPublic = 1,          // not a private address
  EndpointClassPrivateOnLink = 2,   // private, inside one of this host's networks
  EndpointClassPrivateOffLink = 3,  // private, outside every local network
  EndpointClassMeshAddress = 4,     // an address of the mesh overlay itself
};

// "unknown", "public", "private_on_link", "private_off_link", "mesh_address"; any other value "unknown".
std::string_view String(EndpointClass c);
// Unknown, public and on-link endpoints are dialed; the others are left to the relays.
bool Reachable(EndpointClass c);
inline bool Skippable(EndpointClass c) { return !Reachable(c); }

// endpoint: "host:port", "[v6]:port" or a bare host. Addresses in IPv4-mapped form are judged as IPv4; an
// address with an IPv6 zone matches no local prefix.
EndpointClass ClassifyEndpointAddress(std::string_view endpoint, std::span<const base::Prefix> localPrefixes);

// The prefixes of this host's interface addresses (getifaddrs), in the system's order: an address with a mask
// as address/mask length (host bits kept), one without as a host prefix; no zones, IPv4-mapped unmapped.
// A mask that is not a contiguous run of leading ones is skipped (it would otherwise count as a /0 and make
// every private address look on-link). Empty when the enumeration fails.
std::vector<base::Prefix> LocalInterfacePrefixes();

inline constexpr std::chrono::seconds kLocalSubnetTTL{300};

// The local networks, read again when strictly more than kLocalSubnetTTL has passed since the last fill
// (a failed enumeration counts as a fill). The enumeration runs under the cache's lock; callers get copies.
// The age is measured on a monotonic clock, so a wall-clock step neither freezes nor floods the refresh.
class LocalSubnetCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  using Enumerator = std::function<std::vector<base::Prefix>()>;

  explicit LocalSubnetCache(Enumerator enumerate = LocalInterfacePrefixes, NowFunc now = {});
  std::vector<base::Prefix> Get();

 private:
  std::mutex mu_;
  std::optional<std::vector<base::Prefix>> prefixes_;
  Clock::time_point at_{};
  Enumerator enumerate_;
  NowFunc now_;
};

// The process-wide cache's copy of the local networks.
std::vector<base::Prefix> DefaultLocalSubnets();

// Lets the log line about one skipped endpoint through once per process: the first offer of a key is true,
// every later one false. Keys are never forgotten.
class EndpointSkipLogger {
 public:
  bool ShouldLog(std::string_view key);

 private:
  std::mutex mu_;
  std::unordered_set<std::string, base::StringHash, std::equal_to<>> seen_;
};

std::unique_ptr<EndpointSkipLogger> NewEndpointSkipLogger();
// The same for a gate that may be absent: no gate, no line.
inline bool ShouldLog(EndpointSkipLogger* gate, std::string_view key) { return gate && gate->ShouldLog(key); }

}  // namespace kavren::agent
