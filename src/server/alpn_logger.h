// The head of the front-door chain: one info line per request naming the protocol it arrived on.
#pragma once

#include <memory>

#include "net/http/http.h"
#include "server/logger.h"

namespace kavren::server {

namespace http = net::http;

// Logs info "http_request_protocol" {method, path, proto, remote} and calls next with the request
// unchanged. "proto" is the ALPN protocol when the request came over TLS and one was negotiated, else the
// request's protocol text ("HTTP/1.1"). logger may be null.
http::HandlerPtr wrapWithALPNLogger(http::HandlerPtr next, std::shared_ptr<Logger> logger);

}  // namespace kavren::server
