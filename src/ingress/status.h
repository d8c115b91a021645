// Route status reporting: the status vocabulary, the de-duplicated record of the last status per route, the
// report to the coordinator (POST /v1/ingress/status) and the shutdown report.
//
// Threading: one RouteStatusReporter per Edge, shared by the configuration sync, the health cycle's collector,
// shutdown and the debug server. statusMu_ guards lastStatus_ for one decision or one copy; it is never held
// across a report. Reports are fire-and-forget: failures are logged, never retried, the answer is not read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "ingress/coord_calls.h"
#include "ingress/edge.h"

namespace kavren::server {
class Logger;
}

namespace kavren::ingress {

// An unchanged status is reported again only after this long.
inline constexpr base::Duration kStatusRepeatWindow = 20 * base::kSecond;
// The shutdown report's own bound, independent of any other context.
inline constexpr base::Duration kMaintenanceReportBound = 5 * base::kSecond;

// One element of the report's "services" list.
struct ingressStatusItem {
  std::string ID;             // "id"
  std::string Status;         // "status", lower case
  std::string StatusMessage;  // "status_message", always present
  base::Time StatusChecked;   // "status_checked", RFC 3339 UTC with up to nine fraction digits
};

// {"services":[{"id":...,"status":...,"status_message":...,"status_checked":...},...]}
std::string EncodeStatusReport(const std::vector<ingressStatusItem>& updates);

// The sync's placeholder for a route that no health cycle has judged yet: trimmed status "active" (any case)
// and a message that, trimmed and lower-cased, contains "awaiting health probe".
bool isAwaitingHealthProbeStatus(std::string_view status, std::string_view message);

class RouteStatusReporter {
 public:
  // calls: where reports go (disabled calls: nothing is sent). logger may be null.
  RouteStatusReporter(std::shared_ptr<const CoordinatorCalls> calls, std::shared_ptr<server::Logger> logger);

  // Whether the status is to be reported; records it (before it is sent) when it is. A stored health verdict
  // is never replaced by the sync's placeholder (a stored "error" is); an equal status and message within
  // kStatusRepeatWindow of the stored time is not reported. Returns the entry now stored for id.
  std::pair<bool, resourceStatus> shouldUpdateStatus(std::string_view id, std::string_view status,
                                                     std::string_view message, base::Time checkedAt);

  // One report; failures are logged ("status_request_error", "status_push_error").
  boost::asio::awaitable<void> pushStatus(base::ContextPtr ctx, std::vector<ingressStatusItem> updates) const;

  // The shutdown report: every mounted HTTP route of edge with a non-blank id as "maintenance" with "planned
  // restart" (": " and the trimmed reason when there is one), under its own bound, without de-duplication and
  // without touching the record; then info "ingress_maintenance_status_pushed".
  boost::asio::awaitable<void> PushMaintenanceStatus(const Edge& edge, std::string_view reason,
                                                     base::NowFunc now = base::SystemNow(),
                                                     base::Duration bound = kMaintenanceReportBound) const;

  // A copy of the record, route id to the last accepted status. Entries are never removed.
  std::unordered_map<std::string, resourceStatus> LastStatus() const;

 private:
  std::shared_ptr<const CoordinatorCalls> calls_;
  std::shared_ptr<server::Logger> logger_;
  mutable std::mutex statusMu_;
  std::unordered_map<std::string, resourceStatus> lastStatus_;
};

}  // namespace kavren::ingress
