/*
 * Tests and converts mesh addresses and classifies short texts. The conversion runs from text
 * through ParseMeshIP to a sequence number and on to the IPv6 text, with 0 and then the empty
 * string carrying a failure along, so callers check only the last result.
 */
#include "types/mesh.h"

#include <array>
#include <cstdlib>

#include "base/strings.h"

namespace kavren::types {

namespace {

base::Prefix MustParsePrefix(std::string_view text) {
  auto p = base::ParsePrefix(text);
  // The ranges are compile-time constants; a failure here is a build defect.
  if (!p) std::abort();
  return p->Masked();
}

}  // namespace

const base::Prefix& MeshSubnet() {
  static const base::Prefix prefix = MustParsePrefix(MeshSubnetCIDR);
  return prefix;
}

const base::Prefix& MeshIPv6Subnet() {
  static const base::Prefix prefix = MustParsePrefix(MeshIPv6SubnetCIDR);
  return prefix;
}

bool IsMeshIP(const base::IPAddr& ip) {
  if (!ip.IsValid()) return false;
  base::IPAddr v4 = ip.Unmap();
  if (!v4.Is4()) return false;
  return MeshSubnet().Contains(v4);
}

bool IsMeshIPv6(const base::IPAddr& ip) {
  if (!ip.IsValid() || ip.Is4() || ip.Is4In6()) return false;
  return MeshIPv6Subnet().Contains(ip);
}

std::optional<base::IPAddr> ParseMeshIP(std::string_view text) {
  auto ip = base::ParseAddr(text);
  if (!ip) return std::nullopt;
  base::IPAddr v4 = ip->Unmap();
  if (!v4.Is4() || !MeshSubnet().Contains(v4)) return std::nullopt;
  return v4;
}

int64_t MeshIPSequence(std::string_view text) {
  auto ip = ParseMeshIP(text);
  if (!ip) return 0;
  auto b = ip->As4();
  int64_t seq = (int64_t(b[1]) - 64) * 65536 + int64_t(b[2]) * 256 + int64_t(b[3]);
  if (seq < kMinMeshSequence || seq > kMaxMeshSequence) return 0;
  return seq;
}

std::string MeshIPv6FromSequence(int64_t sequence) {
  if (sequence < kMinMeshSequence || sequence > kMaxMeshSequence) return "";
  std::array<uint8_t, 16> bytes = MeshIPv6Subnet().Addr().As16();
  for (int i = 6; i < 16; ++i) bytes[i] = 0;
  // The sequence needs 22 bits and so fits the last three bytes: 66051 is 0x010203, giving
  // fd6b:6176:7265::1:203.
  bytes[13] = uint8_t((sequence >> 16) & 0xff);
  bytes[14] = uint8_t((sequence >> 8) & 0xff);
  bytes[15] = uint8_t(sequence & 0xff);
  return base::IPAddr::V6(bytes).String();
}

std::string MeshIPv6FromMeshIP(std::string_view text) { return MeshIPv6FromSequence(MeshIPSequence(text)); }

std::string NormalizeNodeKind(std::string_view kind) {
  std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  if (k == "system" || k == "platform") return "platform";
  if (k == "core") return "core";
  return "peer";
}

bool IsRelayTargetUnavailableText(std::string_view text) {
  auto m = base::ToLowerASCII(text);
  // Searches for a substring, so the phrase is also found inside a longer, wrapped error text.
  return m.find("target not found") != std::string::npos || m.find("target disconnected") != std::string::npos;
}

}  // namespace kavren::types
