#include "ingress/mesh_addr.h"

#include "base/netip.h"
#include "base/strings.h"
#include "types/mesh.h"

namespace kavren::ingress {

bool isMeshAddress(std::string_view host) {
  auto ip = base::ParseAddr(base::TrimSpace(host));
  if (!ip) return false;
  return types::IsMeshIP(*ip) || types::IsMeshIPv6(*ip);
}

bool usesMeshBackend(const ingressTarget& route, const Backend& backend) {
  return !base::TrimSpace(route.TargetPeerID).empty() || isMeshAddress(backend.IP);
}

}  // namespace kavren::ingress
