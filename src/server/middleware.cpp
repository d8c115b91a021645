#include "server/middleware.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "server/request_id.h"

namespace kavren::server {

namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-Id";

// 1xx other than 101 precede the final head and may repeat; they are not the response's status.
bool IsInformational(int status) { return status >= 100 && status < 200 && status != 101; }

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
    responseWriter rw(w);
    co_await next_->ServeHTTP(rw, r);

    if (!logger_) co_return;
    const int64_t latencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Views of the request's strings, which outlive the call: nothing is copied for the line.
    logger_->Info("http_request", {{"method", std::string_view(r.method)},
                                   {"path", std::string_view(r.url.path)},
                                   {"status", rw.status()},
                                   {"latency_ms", latencyMs},
                                   {"bytes_in", bytesIn ? bytesIn->load(std::memory_order_relaxed) : int64_t{0}},
                                   {"bytes_out", rw.bytes()},
                                   {"request_id", std::string_view(id)}});
  }

 private:
  http::HandlerPtr next_;
  std::shared_ptr<Logger> logger_;
};

// Notes whether any part of the response went out, so recovery knows whether a 500 can still be sent.
class startTracker final : public http::ResponseWriter {
 public:
  explicit startTracker(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (!IsInformational(status)) started_ = true;
    inner_.WriteHeader(status);
  }
  asio::awaitable<base::Status> Write(std::string_view data) override {
    started_ = true;
    co_return co_await inner_.Write(data);
  }
  asio::awaitable<base::Status> Flush() override {
    started_ = true;  // a flush sends the head
    co_return co_await http::FlushThrough(inner_);
  }
  http::ResponseWriter* Unwrap() override { return &inner_; }
  base::Result<http::Hijacked> Hijack() override {
    base::Result<http::Hijacked> h = http::HijackThrough(inner_);
    if (h) hijacked_ = true;
    return h;
  }
  void Abort() override {
    started_ = true;
    inner_.Abort();
  }
  bool started() const { return started_; }
  bool hijacked() const { return hijacked_; }

 private:
  http::ResponseWriter& inner_;
  bool started_ = false;
  bool hijacked_ = false;
};

class recoveryHandler final : public http::Handler {
 public:
  recoveryHandler(http::HandlerPtr next, std::shared_ptr<Logger> logger)
      : next_(std::move(next)), logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    startTracker tw(w);
    std::string what;
    try {
      co_await next_->ServeHTTP(tw, r);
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
      logger_->Error("panic_recovered",
                     {{"error", what}, {"method", r.method}, {"path", r.url.path}, {"request_id", id}});
    }
    if (tw.hijacked()) {
      // The connection belongs to the handler now; there is no response left to answer or cut.
    } else if (tw.started()) {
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
};

}  // namespace

void responseWriter::WriteHeader(int status) {
  if (!headSent_ && !IsInformational(status)) {
    status_ = status;
    headSent_ = true;
  }
  inner_.WriteHeader(status);
}

asio::awaitable<base::Status> responseWriter::Write(std::string_view data) {
  headSent_ = true;  // the server sends 200 now when no status was written
  base::Status st = co_await inner_.Write(data);
  if (st) bytes_ += static_cast<int64_t>(data.size());
  co_return st;
}

asio::awaitable<base::Status> responseWriter::Flush() {
  headSent_ = true;  // a flush sends the head (200 when none was written)
  co_return co_await http::FlushThrough(inner_);
}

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
