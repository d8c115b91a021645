// The WAF's reports to the coordinator (audit batches, blocks, pressure events): a POST of JSON under the API
// token through agent::CoordinatorCalls. The coordinator's small answer is read whole (up to
// kReportAnswerLimit) rather than left unread: stopping the read closes the connection, and then every report
// of a busy node would open a connection of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/coord_calls.h"
#include "base/error.h"

namespace kavren::waf {

inline constexpr std::size_t kReportAnswerLimit = 64u << 10;

// The request of one report, or the error of a URL that cannot carry it.
base::Result<agent::HTTPRequest> buildReportRequest(const agent::CoordinatorCalls& calls, std::string_view path,
                                                    std::string body);

inline bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

}  // namespace kavren::waf
