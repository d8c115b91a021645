// Request logging (with the request id) and exception recovery layers, and the body wrapper the logging layer
// counts through. What went out of the response both read from the writer's record (ResponseWriter::Record).
//
// Handlers built here are shared by every request and keep no per-request state of their own; the wrapper
// belongs to one request and is used only by its task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http/http.h"
#include "server/logger.h"

namespace kavren::server {

namespace asio = boost::asio;
namespace http = net::http;

// Request body wrapper that counts the bytes read. The count is shared, so it stays readable after a handler
// moved the body elsewhere (the proxy hands it to the outbound request).
class countingReadCloser final : public http::Body {
 public:
  using Counter = std::shared_ptr<std::atomic<int64_t>>;
  // inner may be null: reads then report end of data.
  explicit countingReadCloser(http::BodyPtr inner)
      : inner_(std::move(inner)), n_(std::make_shared<std::atomic<int64_t>>(0)) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override;

  int64_t n() const { return n_->load(std::memory_order_relaxed); }
  const Counter& counter() const { return n_; }

 private:
  http::BodyPtr inner_;
  Counter n_;
};

// Per request: takes the request id from "X-Request-Id" (or makes one), stores it in the request's Context,
// echoes it as the response's "X-Request-Id", counts body bytes both ways and, when next returns, logs info
// "http_request" with method, path, status, latency_ms, bytes_in, bytes_out and request_id. An exception
// from next passes through unlogged (the recovery layer outside reports it). logger may be null.
http::HandlerPtr WrapHandlerWithLogging(http::HandlerPtr next, std::shared_ptr<Logger> logger);

// Per request: an exception escaping next is caught and logged as error "panic_recovered" (error, method,
// path, request_id); the client gets a bare 500 when nothing was sent yet, else the response is aborted so a
// cut-off body is never presented as complete. http::AbortHandler passes through unchanged.
http::HandlerPtr WrapHandlerWithRecovery(http::HandlerPtr next, std::shared_ptr<Logger> logger);

}  // namespace kavren::server
