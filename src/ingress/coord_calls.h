// The edge's coordinator paths. The calls themselves go through agent::CoordinatorCalls, which the WAF's rule
// pull shares (the WAF sits below the edge, so the client lives in agent).
#pragma once

#include <string_view>

#include "agent/coord_calls.h"

namespace kavren::ingress {

using agent::CoordinatorCall;
using agent::CoordinatorCalls;

inline constexpr std::string_view kIngressConfigPath = "/v1/ingress/config";
inline constexpr std::string_view kIngressStatusPath = "/v1/ingress/status";

}  // namespace kavren::ingress
