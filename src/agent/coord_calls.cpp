/*
 * Turns a short description of a coordinator call into a full HTTP request and passes it to one
 * HTTP client, set up at construction with the trust and time-out. Nothing in the object changes
 * afterwards, so every call reads the same base URL and token. A bad URL shows up per call, as an
 * error before anything is sent.
 */
#include "agent/coord_calls.h"

#include <utility>

#include "agent/url_check.h"
#include "base/strings.h"

namespace kavren::agent {

namespace {

// Paths bring their own leading "/", so a base ending in "//" plus "/v1/x" still joins with a
// single slash.
std::string trimTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

CoordinatorCalls::CoordinatorCalls(std::string baseURL, std::string apiToken, base::Duration timeout,
                                   CoordinatorTrustPtr trust)
    : baseURL_(trimTrailingSlash(std::string(base::TrimSpace(baseURL)))),
      apiToken_(std::move(apiToken)),
      client_(CoordinatorClientConfig(trust, timeout)) {}

base::Result<HTTPRequest> CoordinatorCalls::Build(const CoordinatorCall& call) const {
  if (baseURL_.empty()) return base::Fail("no coordinator URL");
  HTTPRequest req;
  req.Method = call.Method;
  req.URL = baseURL_ + call.Path;
  auto parts = ParseURLParts(req.URL);
  if (!parts) return base::Fail(parts.error());
  if ((parts->Scheme != "http" && parts->Scheme != "https") || parts->Hostname.empty()) {
    // The URL may carry a user name and password; they are cut out before it enters an error text.
    return base::Fail(base::Errorf("unsupported coordinator URL {}", base::Quote(base::URLWithoutUserinfo(req.URL))));
  }
  if (call.Method == "POST") req.Headers.emplace_back("Content-Type", "application/json");
  req.Headers.emplace_back("Accept", "application/json");
  if (!apiToken_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + apiToken_);
  req.Body = call.Body;
  req.SuccessStatuses = call.SuccessStatuses;
  req.DiscardSuccessBody = call.DiscardBody;
  // Without this, an error status would still bring back the start of its body to a caller that
  // wants none.
  if (call.DiscardBody) req.ErrorBodyLimit = 0;
  return req;
}

boost::asio::awaitable<base::Result<HTTPResponse>> CoordinatorCalls::Send(base::ContextPtr ctx,
                                                                         HTTPRequest request) const {
  co_return co_await client_.Do(std::move(ctx), std::move(request));
}

boost::asio::awaitable<base::Result<HTTPResponse>> CoordinatorCalls::Do(base::ContextPtr ctx,
                                                                       CoordinatorCall call) const {
  auto req = Build(call);
  if (!req) co_return base::Fail(req.error());
  co_return co_await client_.Do(std::move(ctx), std::move(*req));
}

}  // namespace kavren::agent
