// Whether a route or backend needs the mesh: shared by the sync, the health checks and the request path.
#pragma once

#include <string_view>

#include "ingress/route.h"

namespace kavren::ingress {

// A mesh IPv4 (or IPv4-mapped) address in 100.64.0.0/10, or an IPv6 address in the mesh /48; text that does
// not parse (after trimming) is not one.
bool isMeshAddress(std::string_view host);

// The route names a mesh peer, or the backend's address is a mesh address.
bool usesMeshBackend(const ingressTarget& route, const Backend& backend);

}  // namespace kavren::ingress
