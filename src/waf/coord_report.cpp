/*
 * Builds a report's POST in two steps: the coordinator call is turned into a request first, then
 * the answer limits are set on that request.
 */
#include "waf/coord_report.h"

#include <utility>
#include <vector>

namespace kavren::waf {

namespace {

const std::vector<long>& successStatuses() {
  static const std::vector<long> statuses = [] {
    std::vector<long> s;
    // Both ends are included, giving 100 codes, the same range isSuccessStatus tests.
    for (long code = 200; code <= 299; ++code) s.push_back(code);
    return s;
  }();
  return statuses;
}

}  // namespace

base::Result<agent::HTTPRequest> buildReportRequest(const agent::CoordinatorCalls& calls, std::string_view path,
                                                    std::string body) {
  agent::CoordinatorCall call;
  call.Method = "POST";
  call.Path = std::string(path);
  call.Body = std::move(body);
  call.SuccessStatuses = successStatuses();
  auto req = calls.Build(call);
  // A failed build leaves here with its error, before the lines below dereference the request.
  if (!req) return req;
  req->SuccessBodyLimit = kReportAnswerLimit;
  req->ErrorBodyLimit = kReportAnswerLimit;
  return req;
}

}  // namespace kavren::waf
