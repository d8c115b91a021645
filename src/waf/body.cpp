#include "waf/body.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.h"
#include "net/http/http.h"
#include "waf/redact.h"

namespace kavren::waf {

namespace asio = boost::asio;
namespace http = net::http;

int64_t ParseBodyInspectionLimit(std::optional<std::string_view> value) {
  if (!value) return kDefaultBodyInspectionLimit;
  auto n = base::ParseInt(*value, 64);
  if (!n || *n <= 0) return kDefaultBodyInspectionLimit;
  return *n;
}

int64_t BodyInspectionLimit() {
  static const int64_t limit = [] {
    const char* v = std::getenv("KAVREN_WAF_BODY_LIMIT");
    return ParseBodyInspectionLimit(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return limit;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the reading task, the capture and the preserving body; all of them run on one executor.
struct CaptureState {
  explicit CaptureState(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}

  http::BodyPtr src;  // the request's own body
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;     // capture buffer size
  std::size_t filled = 0;  // bytes in buf
  bool reading = false;    // a read into buf is under way
  bool eof = false;
  std::optional<base::Error> err;
  bool stop = false;      // the capture is over: no read after the one under way
  bool taskDone = false;  // the reading task ended
  // Woken (cancelled) after every read; the capture waits on it with its deadline, the preserving body
  // without one.
  asio::steady_timer signal;
};

asio::awaitable<void> ReadInto(std::shared_ptr<CaptureState> s) {
  while (!s->stop && !s->eof && !s->err && s->filled < s->cap) {
    s->reading = true;
    base::Result<std::size_t> n = base::Fail("body read failed");
    try {
      n = co_await s->src->Read(std::span<char>(s->buf.get() + s->filled, s->cap - s->filled));
    } catch (const std::exception& e) {
      n = base::Fail(std::string("body read failed: ") + e.what());
    }
    s->reading = false;
    if (!n) {
      s->err = n.error();
    } else if (*n == 0) {
      s->eof = true;
    } else {
      s->filled += std::min(*n, s->cap - s->filled);
    }
    s->signal.cancel();
  }
  s->taskDone = true;
  s->signal.cancel();
}

// The body a captured request carries on: the captured bytes from the capture buffer, then the read the
// capture left under way, then the request's own body.
class preservingReadCloser final : public http::Body {
 public:
  explicit preservingReadCloser(std::shared_ptr<CaptureState> s) : s_(std::move(s)) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> out) override {
    if (out.empty()) co_return 0;
    for (;;) {
      if (pos_ < s_->filled) {
        std::size_t n = std::min(out.size(), s_->filled - pos_);
        std::memcpy(out.data(), s_->buf.get() + pos_, n);
        pos_ += n;
        co_return n;
      }
      if (!s_->reading) break;
      (void)co_await s_->signal.async_wait(kTuple);
    }
    if (s_->buf) s_->buf.reset();  // every captured byte is out
    // A read that failed is not retried: what followed the failure never came, and a later success would
    // hand the handler a body with a hole in it.
    if (s_->err) co_return base::Fail(*s_->err);
    if (s_->eof) co_return 0;
    co_return co_await s_->src->Read(out);
  }

  void Close() override { s_->src->Close(); }

 private:
  std::shared_ptr<CaptureState> s_;
  std::size_t pos_ = 0;
};

bool isGRPC(const http::Request& r) {
  return base::ToLowerASCII(base::TrimSpace(r.header.Get("Content-Type"))).starts_with("application/grpc");
}

}  // namespace

asio::awaitable<BodyCapture> CaptureBodyForInspection(http::Request& r, int64_t limit, base::Duration wait) {
  BodyCapture out;
  if (!r.body || r.contentLength == 0 || isGRPC(r)) co_return out;
  if (limit <= 0) limit = kDefaultBodyInspectionLimit;
  // limit + 1 bytes tell a body of exactly the limit from a longer one; a declared length below that needs
  // no more room, as the server never yields more than it declares.
  uint64_t want = static_cast<uint64_t>(limit) + 1;
  if (r.contentLength > 0) want = std::min(want, static_cast<uint64_t>(r.contentLength));
  const std::size_t cap = static_cast<std::size_t>(std::min<uint64_t>(want, SIZE_MAX));

  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<CaptureState>(ex);
  s->src = std::move(r.body);
  s->buf = std::make_unique_for_overwrite<char[]>(cap);
  s->cap = cap;
  asio::co_spawn(ex, ReadInto(s), asio::detached);

  s->signal.expires_after(wait);
  while (!s->taskDone) {
    auto [ec] = co_await s->signal.async_wait(kTuple);
    if (!ec && !s->taskDone) {
      out.timedOut = true;
      break;
    }
  }
  s->stop = true;
  s->signal.expires_at(asio::steady_timer::time_point::max());

  out.captured = s->filled;
  out.truncated = r.contentLength > limit || static_cast<int64_t>(out.captured) > limit;
  if (out.captured == 0 && !s->reading && !s->err) {
    // Nothing to replay and nothing under way: the request keeps the body it had.
    r.body = std::move(s->src);
    co_return out;
  }
  if (out.captured > 0) {
    out.inspection = sanitizeRequestBodyForInspection(r, std::string_view(s->buf.get(), out.captured), &out.json);
  }
  r.body = std::make_unique<preservingReadCloser>(std::move(s));
  co_return out;
}

}  // namespace kavren::waf
