// Whether a route or backend needs the mesh: shared by the sync, the health checks and the request path.
#pragma once

#include <string>
#include <string_view>

#include "ingress/route.h"

namespace kavren::ingress {

// A mesh IPv4 (or IPv4-mapped) address in 100.64.0.0/10, or another IPv6 address in the mesh /48; text that
// does not parse (after trimming), a host name or a zoned address is not one.
bool isMeshAddress(std::string_view host);

// The route names a mesh peer, or the backend's address is a mesh address.
bool usesMeshBackend(const ingressTarget& route, const Backend& backend);

// The route names a mesh peer, or its target or any backend address is a mesh address.
bool targetHasMeshBackend(const ingressTarget& target);

// Why a route naming a mesh peer cannot be served yet; empty when it names none or its target is a mesh IP.
std::string meshTargetConfigError(const ingressTarget& target);

}  // namespace kavren::ingress
