// The reverse-proxy handler: forwards a server request through a RoundTripper and streams the answer back.
//
// Hop-by-hop fields (Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te,
// Trailer, Transfer-Encoding, Upgrade and every name Connection lists) are removed from the outbound request
// and from the response. With a rewrite hook, the client's "Forwarded", "X-Forwarded-For",
// "X-Forwarded-Host" and "X-Forwarded-Proto" are removed before it runs, so only the hook sets them.
// The response body is flushed to the client after every write; a body that breaks off mid-way aborts the
// client response (the client sees a cut transfer, never a clean end) by throwing AbortHandler after
// Abort(). Trailers are not forwarded.
//
// Threading: one ReverseProxy serves many requests at once; its hooks must be safe to call concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/http/client.h"
#include "net/http/http.h"

namespace kavren::net::http {

// The inbound request and the outbound one the rewrite hook may change (scheme, address, target, Host,
// header). out starts with in's header fields without the hop-by-hop ones, and with in's body and Context.
// The fields are moved, not copied: in.header is empty from then on, in the hooks and after ServeHTTP.
struct ProxyRequest {
  const Request& in;
  ClientRequest& out;
};

// Removes the hop-by-hop fields named above, and every field Connection lists (RFC 9110 section 7.6.1).
void RemoveHopByHopHeaders(Header& h);
// Whether name (any case) is one of the hop-by-hop fields named above.
bool IsHopByHopHeader(std::string_view name);

class ReverseProxy final : public Handler {
 public:
  RoundTripperPtr transport;
  std::function<void(ProxyRequest&)> rewrite;
  // Runs on the response before anything is sent to the client; a failure goes to the error handler.
  std::function<base::Status(ClientResponse&, const Request&)> modifyResponse;
  // Answers a failed round trip (or a failed modifyResponse). Default: a bare 502.
  std::function<asio::awaitable<void>(ResponseWriter&, Request&, const base::Error&)> errorHandler;

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;
};

}  // namespace kavren::net::http
