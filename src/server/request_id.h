// The request id that the logging layer gives every request: the client's "X-Request-Id" when it sent one,
// else a fresh random id. It travels in the request's Context and is echoed in the response.
#pragma once

#include <string>

#include "base/context.h"

namespace kavren::server {

// The id stored by the logging layer in ctx or one of its ancestors; "" when none (or ctx is null).
std::string RequestIDFromContext(const base::ContextPtr& ctx);

// A child of parent (Background() when null) that carries id as the request id.
base::ContextPtr WithRequestID(const base::ContextPtr& parent, std::string id);

// 32 lowercase hex digits from 16 bytes of the system's secure random source; "fallback-<unix nanos>" when
// that source fails.
std::string newRequestID();

}  // namespace kavren::server
