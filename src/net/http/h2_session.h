// The HTTP/2 client session behind both HTTP/2 uses of the client: one request on a caller-held stream, and a
// pooled connection (ALPN "h2") that carries requests one after another. One stream at a time: a request's
// stream must have ended before the session takes the next. The response body's reads drive the connection,
// so nothing is read from the peer that nobody asked for beyond one receive buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "net/http/client.h"
#include "net/http/client_internal.h"
#include "net/stream.h"

namespace kavren::net::http::detail {

class H2Session;

// A session speaking on *stream, which it does not own and which must outlive its use; scheme fills
// ":scheme". The connection preface and our SETTINGS go out with the first request.
base::Result<std::shared_ptr<H2Session>> NewH2Session(Stream* stream, std::string scheme,
                                                      std::size_t maxResponseHeaderBytes);

// Once the response is done with the session: reusable tells whether it may carry the next request (the
// stream ended cleanly, the session is healthy). Called at most once, on the stream's executor; after an error
// or a body dropped unread it is called with false, and the stream should be closed.
using H2Release = std::function<void(bool reusable)>;

struct H2Exchange {
  base::Result<ClientResponse> result;
  // The peer never acted on the request: no frame of its stream came, and the connection was lost, or a
  // GOAWAY or REFUSED_STREAM named it unprocessed. Safe to replay on another connection.
  bool unprocessed = false;
};

struct H2ExchangeOptions {
  base::Duration responseHeaderTimeout{0};  // from the end of the upload; <= 0: none
  CloseAfter::Slot* headTimer = nullptr;    // re-armed per request when given
  bool keepAfter = true;                    // false: the session is not offered again after this response
  std::shared_ptr<void> keep;               // held by the response body until it goes
};

// Sends req on the next stream and reads up to its response head; the body then reads the rest. req.ctx
// bounds every stage. A request with a body must outlive the response body unless ReleaseRequest was called
// on it (an unsent rest is then given up and the stream cancelled).
asio::awaitable<H2Exchange> H2RoundTrip(std::shared_ptr<H2Session> session, ClientRequest& req,
                                        H2ExchangeOptions options, H2Release release);

// An idle session whose stream has bytes waiting (SETTINGS, PING, WINDOW_UPDATE, GOAWAY): reads and answers
// them, waiting at most `wait` for the rest of a frame. True when the session may still carry a request; on
// false the caller closes the stream.
asio::awaitable<bool> H2ServeIdle(std::shared_ptr<H2Session> session, base::Duration wait);

}  // namespace kavren::net::http::detail
