// The outbound side of the HTTP contract: the request a client sends, the response it gets back, and the
// RoundTripper interface that transports (the pooled HTTP/1.1 transport, mesh transports, retry wrappers)
// implement.
//
// Threading: a ClientRequest and its ClientResponse belong to the task that sends it; the response body
// must be read (and destroyed) on that task's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/http/http.h"

namespace kavren::net::http {

struct ClientRequest {
  std::string method = "GET";
  std::string scheme = "http";  // "http" or "https"
  std::string address;          // "host:port" to dial ("[v6]:port"); without a port, 80 or 443 by scheme
  std::string target = "/";     // request-target: escaped path and query
  std::string host;             // Host header; "" sends address
  Header header;                // Host, Content-Length and Transfer-Encoding here are ignored
  // -1: length unknown, the body goes out chunked; 0: no body; above 0: exactly that many bytes.
  int64_t contentLength = 0;
  BodyPtr body;
  // A fresh reader over the same body, for the one replay after a dead keep-alive connection; null when the
  // body cannot be rewound (then a request with a body is never replayed).
  std::function<base::Result<BodyPtr>()> getBody;
  base::ContextPtr ctx;  // null: not cancellable
  bool close = false;    // asks for "Connection: close"; the connection is not reused
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  std::string proto = "HTTP/1.1";
  Header header;
  int64_t contentLength = -1;  // -1 unknown
  // Never null. Reading it to its end hands the connection back to the pool; destroying or closing it before
  // the end closes the connection. Reads fail with the request Context's error once that ends, and with
  // "unexpected EOF" when the peer cuts the body short.
  BodyPtr body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and returns the response head with its body stream. Errors carry their cause chain in the text
  // and the sentinels of net/http/errors.h (or the Context's) so classifiers can test identity.
  virtual asio::awaitable<base::Result<ClientResponse>> RoundTrip(ClientRequest& req) = 0;
  virtual void CloseIdleConnections() {}
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// A body that reads through to another body it does not own (the proxy forwards the server's request body).
BodyPtr BorrowBody(Body* inner);

}  // namespace kavren::net::http
