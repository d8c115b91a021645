/*
 * Decides from a route's peer ID and addresses whether its traffic belongs on the mesh. The peer
 * ID alone is enough, even before an address is known.
 */
#include "ingress/mesh_addr.h"

#include <algorithm>

#include "base/strings.h"
#include "ingress/mesh/transport.h"

namespace kavren::ingress {

bool isMeshAddress(std::string_view host) { return MeshTransport::isMeshIP(base::TrimSpace(host)); }

bool usesMeshBackend(const ingressTarget& route, const Backend& backend) {
  return !base::TrimSpace(route.TargetPeerID).empty() || isMeshAddress(backend.IP);
}

bool targetHasMeshBackend(const ingressTarget& target) {
  if (!base::TrimSpace(target.TargetPeerID).empty() || isMeshAddress(target.TargetIP)) return true;
  return std::any_of(target.Backends.begin(), target.Backends.end(),
                     [](const Backend& b) { return isMeshAddress(b.IP); });
}

std::string meshTargetConfigError(const ingressTarget& target) {
  if (base::TrimSpace(target.TargetPeerID).empty()) return "";
  // An empty address would also fail the mesh test below, so it is reported first, as still
  // waiting rather than wrong.
  if (base::TrimSpace(target.TargetIP).empty()) return "mesh route is waiting for target mesh IP resolution";
  if (!isMeshAddress(target.TargetIP)) return "mesh route target is not a mesh IP";
  return "";
}

}  // namespace kavren::ingress
