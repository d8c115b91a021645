// The edge's calls to the coordinator: the configuration pull, the status report and, later, the access gate,
// bandwidth and WAF calls all go through one CoordinatorCalls.
//
// What every call shares: the configured coordinator URL followed by the path, "Authorization: Bearer
// <API token>" when the token is non-empty, the Edge client's 10 s overall time-out, and no retry within one
// call (a caller that wants another attempt makes another call). The exchange runs on the agent HTTP
// transport's own thread (agent/http_client.h); Do may be awaited from any executor and resumes on the caller's.
//
// Thread-safe and immutable once built. Error texts never carry the token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/http_client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kavren::ingress {

inline constexpr std::string_view kIngressConfigPath = "/v1/ingress/config";
inline constexpr std::string_view kIngressStatusPath = "/v1/ingress/status";

struct CoordinatorCall {
  std::string Method;  // "GET" or "POST"
  std::string Path;    // begins with "/"
  std::string Body;    // JSON; sent with "Content-Type: application/json" when Method is "POST"
  // Statuses whose body is kept whole (up to the transport's success limit); any other status keeps only the
  // first bytes of its body, for an error text.
  std::vector<long> SuccessStatuses = {200};
  // The answer's body is not wanted (fire-and-forget reports).
  bool DiscardBody = false;
};

class CoordinatorCalls {
 public:
  // baseURL: trailing "/" removed; empty disables every call (Enabled() is false).
  CoordinatorCalls(std::string baseURL, std::string apiToken, base::Duration timeout);

  bool Enabled() const { return !baseURL_.empty(); }
  const std::string& BaseURL() const { return baseURL_; }

  // The request for call, or an error when it cannot be built (no coordinator URL, or a URL that is not
  // http(s) with a host). Callers tell "could not build" from "could not send" by which step failed.
  base::Result<agent::HTTPRequest> Build(const CoordinatorCall& call) const;

  // Sends one built request: the answer whatever its status, or a transport error / time-out / the
  // Context's own error.
  boost::asio::awaitable<base::Result<agent::HTTPResponse>> Send(base::ContextPtr ctx,
                                                                 agent::HTTPRequest request) const;

  // Build, then Send.
  boost::asio::awaitable<base::Result<agent::HTTPResponse>> Do(base::ContextPtr ctx, CoordinatorCall call) const;

 private:
  std::string baseURL_;
  std::string apiToken_;
  agent::HTTPClient client_;
};

}  // namespace kavren::ingress
