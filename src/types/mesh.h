// Mesh addressing and node kinds.
//
// Every mesh node has an IPv4 address in 100.64.0.0/10 and a twin IPv6 address in fd6b:6176:7265::/48. The twin
// is derived from the node's sequence number (its offset in the IPv4 range), so any node can compute a peer's
// IPv6 address from its IPv4 address. The first and last IPv4 addresses of the range have no twin.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/netip.h"

namespace kavren::types {

inline constexpr std::string_view MeshSubnetCIDR = "100.64.0.0/10";
inline constexpr int MeshSubnetMask = 10;
inline constexpr std::string_view MeshIPv6SubnetCIDR = "fd6b:6176:7265::/48";
inline constexpr int MeshIPv6SubnetMask = 48;
inline constexpr int64_t MaxNodes = 4194304;  // 2^22 addresses in the IPv4 range
inline constexpr int DNSLabelMaxLength = 63;
inline constexpr int TUNDefaultMTU = 1433;
inline constexpr int TUNAddressPrefix = 32;
inline constexpr int TUNIPv6AddressPrefix = 128;

// Valid sequence numbers; 0 and MaxNodes - 1 are the range's network and broadcast addresses.
inline constexpr int64_t kMinMeshSequence = 1;
inline constexpr int64_t kMaxMeshSequence = MaxNodes - 2;

// The parsed ranges (parsed once, on first use).
const base::Prefix& MeshSubnet();
const base::Prefix& MeshIPv6Subnet();

// True when ip is IPv4 (or IPv4-mapped IPv6) and lies in the mesh IPv4 range.
bool IsMeshIP(const base::IPAddr& ip);
// False for the invalid address and for IPv4 or IPv4-mapped addresses; else whether ip lies in the mesh /48.
bool IsMeshIPv6(const base::IPAddr& ip);
// The 4-byte address when text is an IPv4 (or IPv4-mapped) address in the mesh IPv4 range.
std::optional<base::IPAddr> ParseMeshIP(std::string_view text);
// The sequence number of a mesh IPv4 address; 0 when text is none or the number is outside 1..4194302.
int64_t MeshIPSequence(std::string_view text);
// The canonical text of the mesh IPv6 address of a sequence number; "" outside 1..4194302.
std::string MeshIPv6FromSequence(int64_t sequence);
// The IPv6 twin of a mesh IPv4 address; "" when it has none.
std::string MeshIPv6FromMeshIP(std::string_view text);

// Trimmed and lower-cased: "system" or "platform" give "platform", "core" gives "core", anything else "peer".
std::string NormalizeNodeKind(std::string_view kind);

// Whether a relay's answer (or an error text carrying it) says the target peer is not reachable through it
// just now ("target not found", "target disconnected"; any case), rather than that the relay failed.
bool IsRelayTargetUnavailableText(std::string_view text);

}  // namespace kavren::types
