// Request logging (with the request id) and exception recovery layers, and the writer and body wrappers the
// logging layer counts through.
//
// Handlers built here are shared by every request and keep no per-request state of their own; the wrappers
// belong to one request and are used only by its task.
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

// Response writer of one request that records the status and the body bytes written. Hijacking is passed to
// the writers beneath.
class responseWriter final : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Header& Header() override { return inner_.Header(); }
  // Records the first final status (the one the client gets) and passes every call on.
  void WriteHeader(int status) override;
  asio::awaitable<base::Status> Write(std::string_view data) override;
  // Flushes the inner writer, or the first writer beneath it that can flush.
  asio::awaitable<base::Status> Flush() override;
  http::ResponseWriter* Unwrap() override { return &inner_; }
  base::Result<http::Hijacked> Hijack() override { return http::HijackThrough(inner_); }
  void Abort() override { inner_.Abort(); }

  int status() const { return status_; }
  int64_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  int64_t bytes_ = 0;
  bool headSent_ = false;
};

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
