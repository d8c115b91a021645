/*
 * Decides which route statuses are worth reporting, encodes them as JSON and sends them to the
 * coordinator. The usual path is shouldUpdateStatus for each route, then one pushStatus for those
 * it accepted; PushMaintenanceStatus goes straight to pushStatus. The record in lastStatus_ is
 * written on acceptance, not on delivery, so a lost report is held back like a delivered one until
 * the repeat window has passed.
 */
#include "ingress/status.h"

#include "base/json.h"
#include "base/strings.h"
#include "server/logger.h"

namespace kavren::ingress {

std::string EncodeStatusReport(const std::vector<ingressStatusItem>& updates) {
  base::json::Writer w;
  w.BeginObject().Key("services").BeginArray();
  for (const auto& u : updates) {
    w.BeginObject()
        .Key("id").String(u.ID)
        .Key("status").String(u.Status)
        .Key("status_message").String(u.StatusMessage)
        .Key("status_checked").String(base::FormatRFC3339Nano(u.StatusChecked))
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

bool isAwaitingHealthProbeStatus(std::string_view status, std::string_view message) {
  return base::EqualFoldASCII(base::TrimSpace(status), "active") &&
         base::ToLowerASCII(base::TrimSpace(message)).find("awaiting health probe") != std::string::npos;
}

RouteStatusReporter::RouteStatusReporter(std::shared_ptr<const CoordinatorCalls> calls,
                                         std::shared_ptr<server::Logger> logger)
    : calls_(std::move(calls)), logger_(std::move(logger)) {}

std::pair<bool, resourceStatus> RouteStatusReporter::shouldUpdateStatus(std::string_view id, std::string_view status,
                                                                        std::string_view message,
                                                                        base::Time checkedAt) {
  std::lock_guard lock(statusMu_);
  auto it = lastStatus_.find(std::string(id));
  if (it != lastStatus_.end()) {
    const resourceStatus& prev = it->second;
    // Once a route has a health verdict, each new sync would otherwise reset it to the
    // placeholder. A stored "error" gives way, so a route whose configuration was repaired can
    // leave that state.
    if (isAwaitingHealthProbeStatus(status, message) && !base::EqualFoldASCII(prev.status, "error") &&
        !isAwaitingHealthProbeStatus(prev.status, prev.message)) {
      return {false, prev};
    }
    // A refusal leaves the stored time alone, so the window runs from the last accepted report:
    // after one at 0 s, an equal status at 19 s is dropped and one at 20 s is accepted. A
    // checkedAt earlier than the stored time also counts as inside the window.
    if (prev.status == status && prev.message == message && checkedAt.Sub(prev.time) < kStatusRepeatWindow) {
      return {false, prev};
    }
  }
  resourceStatus next{std::string(status), std::string(message), checkedAt};
  lastStatus_.insert_or_assign(std::string(id), next);
  return {true, next};
}

boost::asio::awaitable<void> RouteStatusReporter::pushStatus(base::ContextPtr ctx,
                                                             std::vector<ingressStatusItem> updates) const {
  if (!calls_ || !calls_->Enabled()) co_return;
  // The writer replaces invalid UTF-8 and cannot fail, so there is no encoding error to report.
  CoordinatorCall call{"POST", std::string(kIngressStatusPath), EncodeStatusReport(updates), {200}, true};
  auto req = calls_->Build(call);
  if (!req) {
    if (logger_) logger_->Error("status_request_error", {{"error", req.error()}});
    co_return;
  }
  auto resp = co_await calls_->Send(std::move(ctx), std::move(*req));
  // Any answer counts as delivered; its status is not examined.
  if (!resp && logger_) logger_->Error("status_push_error", {{"error", resp.error()}});
}

// The coroutine reads edge and reason after it starts, so the caller must keep both alive until it
// has finished.
boost::asio::awaitable<void> RouteStatusReporter::PushMaintenanceStatus(const Edge& edge, std::string_view reason,
                                                                        base::NowFunc now,
                                                                        base::Duration bound) const {
  if (!calls_ || !calls_->Enabled()) co_return;
  std::vector<TargetPtr> routes = edge.snapshotRoutes();
  if (routes.empty()) co_return;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), bound);
  base::Time at = now ? now() : base::Time::Now();
  std::string trimmed(base::TrimSpace(reason));
  // A reason of "  upgrade " gives "planned restart: upgrade"; a blank one gives no colon.
  std::string message = trimmed.empty() ? "planned restart" : "planned restart: " + trimmed;
  std::vector<ingressStatusItem> items;
  for (const TargetPtr& t : routes) {
    if (base::TrimSpace(t->ID).empty()) continue;
    items.push_back({t->ID, "maintenance", message, at});
  }
  if (items.empty()) co_return;
  // The count is taken before the list is moved into the push.
  const auto count = items.size();
  co_await pushStatus(ctx, std::move(items));
  if (logger_) logger_->Info("ingress_maintenance_status_pushed", {{"targets", count}, {"reason", message}});
}

// Returns a copy so that the caller can read it without the lock.
std::unordered_map<std::string, resourceStatus> RouteStatusReporter::LastStatus() const {
  std::lock_guard lock(statusMu_);
  return lastStatus_;
}

}  // namespace kavren::ingress
