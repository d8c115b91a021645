// Plain calls to the coordinator under the API token: the edge's configuration pull, status report, access
// gate and bandwidth calls and the WAF's rule pull all go through CoordinatorCalls. (Calls with the node token,
// a circuit breaker and the heartbeat's error texts are Client's, client.h.)
//
// What every call shares: the configured coordinator URL followed by the path, "Authorization: Bearer
// <API token>" when the token is non-empty, the overall time-out the owner chose (the edge's 10 s, the WAF rule
// pull's 15 s), the node's one coordinator trust (coordinator_trust.h), and no retry within one call (a caller
// that wants another attempt makes another call). The exchange runs on the HTTP transport's own thread
// (http_client.h); Do may be awaited from any executor and resumes on the caller's.
//
// Thread-safe and immutable once built. Error texts never carry the token.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/coordinator_trust.h"
#include "agent/http_client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kavren::agent {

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
  // baseURL: trailing "/" removed; empty disables every call (Enabled() is false). trust null: the system's
  // roots.
  CoordinatorCalls(std::string baseURL, std::string apiToken, base::Duration timeout,
                   CoordinatorTrustPtr trust = nullptr);

  bool Enabled() const { return !baseURL_.empty(); }
  const std::string& BaseURL() const { return baseURL_; }

  // The request for call, or an error when it cannot be built (no coordinator URL, or a URL that is not
  // http(s) with a host). Callers tell "could not build" from "could not send" by which step failed.
  base::Result<HTTPRequest> Build(const CoordinatorCall& call) const;

  // Sends one built request: the answer whatever its status, or a transport error / time-out / the
  // Context's own error.
  boost::asio::awaitable<base::Result<HTTPResponse>> Send(base::ContextPtr ctx, HTTPRequest request) const;

  // Build, then Send.
  boost::asio::awaitable<base::Result<HTTPResponse>> Do(base::ContextPtr ctx, CoordinatorCall call) const;

 private:
  std::string baseURL_;
  std::string apiToken_;
  HTTPClient client_;
};

}  // namespace kavren::agent
