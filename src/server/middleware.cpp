#include "server/middleware.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "server/request_id.h"

namespace kavren::server {

namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-Id";

class loggingHandler final : public http::Handler {
 public:
  loggingHandler(http::HandlerPtr next, std::shared_ptr<Logger> logger)
      : next_(std::move(next)), logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string id = r.header.Get(kRequestIDHeader);
    if (id.empty()) id = newRequestID();
    r.ctx = WithRequestID(r.ctx, id);
    w.Header().Set(kRequestIDHeader, id);

    countingReadCloser::Counter bytesIn;
    if (r.body) {
      auto counting = std::make_unique<countingReadCloser>(std::move(r.body));
      bytesIn = counting->counter();
      r.body = std::move(counting);
    }

    const auto start = std::chrono::steady_clock::now();
    co_await next_->ServeHTTP(w, r);

    if (!logger_) co_return;
    const http::ResponseRecord& sent = w.Record();
    const int64_t latencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Views of the request's strings, which outlive the call: nothing is copied for the line.
    logger_->Info("http_request", {{"method", std::string_view(r.method)},
                                   {"path", std::string_view(r.url.path)},
                                   {"status", sent.Status()},
                                   {"latency_ms", latencyMs},
                                   {"bytes_in", bytesIn ? bytesIn->load(std::memory_order_relaxed) : int64_t{0}},
                                   {"bytes_out", sent.bodyBytes},
                                   {"request_id", std::string_view(id)}});
  }

 private:
  http::HandlerPtr next_;
  std::shared_ptr<Logger> logger_;
};

class recoveryHandler final : public http::Handler {
 public:
  recoveryHandler(http::HandlerPtr next, std::shared_ptr<Logger> logger)
      : next_(std::move(next)), logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string what;
    try {
      co_await next_->ServeHTTP(w, r);
      co_return;
    } catch (const http::AbortHandler&) {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }

    if (logger_) {
      std::string id = RequestIDFromContext(r.ctx);
      if (id.empty()) id = w.Header().Get(kRequestIDHeader);
      logger_->Error(lines_, "panic_recovered",
                     {{"error", what}, {"method", r.method}, {"path", r.url.path}, {"request_id", id}});
    }
    const http::ResponseRecord& sent = w.Record();
    if (sent.hijacked) {
      // The connection belongs to the handler now; there is no response left to answer or cut.
    } else if (sent.Started()) {
      // Finishing normally would end a chunked or short body cleanly and the client would take a cut-off
      // response for a complete one.
      w.Abort();
    } else {
      w.Header().Del("Content-Length");  // the length of a body that will never come
      w.WriteHeader(500);
    }
  }

 private:
  http::HandlerPtr next_;
  std::shared_ptr<Logger> logger_;
  LineBound lines_;  // a request that makes a handler fail can be sent at any rate
};

}  // namespace

asio::awaitable<base::Result<std::size_t>> countingReadCloser::Read(std::span<char> buf) {
  if (!inner_) co_return std::size_t{0};
  base::Result<std::size_t> got = co_await inner_->Read(buf);
  if (got) n_->fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
  co_return got;
}

void countingReadCloser::Close() {
  if (inner_) inner_->Close();
}

http::HandlerPtr WrapHandlerWithLogging(http::HandlerPtr next, std::shared_ptr<Logger> logger) {
  return std::make_shared<loggingHandler>(std::move(next), std::move(logger));
}

http::HandlerPtr WrapHandlerWithRecovery(http::HandlerPtr next, std::shared_ptr<Logger> logger) {
  return std::make_shared<recoveryHandler>(std::move(next), std::move(logger));
}

}  // namespace kavren::server
