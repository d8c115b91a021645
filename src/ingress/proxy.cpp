/*
 * Handles the upstream side of a proxied request: limits how much of a body is read, repeats
 * requests that failed, and turns an error into a status and message for the client.
 * retryTransport wraps another transport and keeps a body of moderate size in memory, so that each
 * try can send it from the start. It asks isTimeoutError and isConnectionError whether a failure
 * is worth another try, and retryBackoff how long to wait before it.
 */
#include "ingress/proxy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "crypto/hmac.h"
#include "net/http/errors.h"

namespace kavren::ingress {

namespace asio = boost::asio;
namespace http = net::http;

// A body of exactly the limit passes: with limit 10 and 8 bytes read, room is 3, so two more bytes
// are fine while a third makes 11 and fails. The read that crosses the limit returns the error
// instead of a count, and later reads fail without touching inner_.
asio::awaitable<base::Result<std::size_t>> limitedBody::Read(std::span<char> buf) {
  if (read_ > limit_) {
    failed_ = true;
    co_return base::Fail(http::ErrBodyTooLarge);
  }
  // One byte past the limit is enough to know the body is too large. Unsigned, so that a limit of the
  // largest integer does not overflow.
  const uint64_t room = static_cast<uint64_t>(limit_ - read_) + 1;
  if (buf.size() > room) buf = buf.first(static_cast<std::size_t>(room));
  auto n = co_await inner_->Read(buf);
  if (!n) {
    failed_ = true;
    co_return n;
  }
  read_ += static_cast<int64_t>(*n);
  if (read_ > limit_) {
    failed_ = true;
    co_return base::Fail(http::ErrBodyTooLarge);
  }
  co_return n;
}

namespace {
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
}  // namespace

base::Duration retryBackoff(int attempt, base::Duration base, base::Duration max) {
  base::Duration d = base;
  // Doubles per attempt up to the ceiling: from 100 ms with a maximum of 1 s, attempt 3 gives 800
  // ms and attempt 4 is cut from 1600 ms to 1 s. Stopping at max keeps a high attempt number from
  // doubling the value until it overflows.
  for (int i = 0; i < attempt && d < max; ++i) d *= 2;
  if (d > max) d = max;
  const int64_t quarter = d.count() / 4;
  auto bytes = crypto::RandomBytes(8);
  // Jitter is optional: without random bytes, or with a delay too short to have a quarter, the
  // plain delay is used.
  if (!bytes || quarter <= 0) return d;
  uint64_t r = 0;
  std::memcpy(&r, bytes->data(), sizeof(r));
  const int64_t n = static_cast<int64_t>(r % static_cast<uint64_t>(quarter + 1));
  return d - base::Duration(n / 4) + base::Duration(n / 2);
}

bool isTimeoutError(const base::Error* err) {
  if (err == nullptr) return false;
  if (err->Is(base::ErrDeadlineExceeded) || http::IsNetTimeout(*err)) return true;
  const std::string& t = err->Message();
  return contains(t, "context deadline exceeded") || contains(t, "timeout") || contains(t, "deadline exceeded");
}

bool isConnectionError(const base::Error* err) {
  if (err == nullptr) return false;
  const std::string& t = err->Message();
  return contains(t, "connection refused") || contains(t, "connection reset") || contains(t, "no such host") ||
         contains(t, "network is unreachable");
}

namespace {

bool upperIn(std::string_view method, std::initializer_list<std::string_view> set) {
  std::string m = base::ToUpperASCII(method);
  return std::find(set.begin(), set.end(), m) != set.end();
}

// A copy of req for one attempt: same context, a fresh reader over the buffered body.
http::ClientRequest attemptCopy(const http::ClientRequest& req, const std::optional<std::string>& body) {
  http::ClientRequest out;
  out.method = req.method;
  out.scheme = req.scheme;
  out.address = req.address;
  out.target = req.target;
  out.host = req.host;
  out.header = req.header;
  out.ctx = req.ctx;
  out.close = req.close;
  if (body) {
    out.contentLength = static_cast<int64_t>(body->size());
    if (!body->empty()) out.body = http::StringBody(*body);
    out.getBody = [b = *body]() -> base::Result<http::BodyPtr> { return http::StringBody(b); };
  }
  return out;
}

}  // namespace

asio::awaitable<base::Result<http::ClientResponse>> retryTransport::RoundTrip(http::ClientRequest& req) {
  // HTTP defines these methods as idempotent, so a repeat is meant to have the same effect as one
  // request. Others, such as POST, are sent once with the request untouched.
  if (config_.Attempts <= 0 || !upperIn(req.method, {"GET", "PUT", "HEAD", "DELETE", "OPTIONS"})) {
    co_return co_await transport_->RoundTrip(req);
  }
  std::optional<std::string> buffered;
  if (req.body) {
    // A declared length within the limit bounds the reading. Otherwise (unknown, zero or too
    // large) up to one byte beyond the limit is read, which tells a body that just fits from one
    // that does not.
    const int64_t cap = (req.contentLength >= 1 && req.contentLength <= maxRetryBodySize) ? req.contentLength
                                                                                          : maxRetryBodySize + 1;
    std::string data;
    std::vector<char> chunk(32 * 1024);
    while (static_cast<int64_t>(data.size()) < cap) {
      std::size_t want = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(cap - data.size()));
      auto n = co_await req.body->Read(std::span<char>(chunk.data(), want));
      if (!n) co_return base::Fail(n.error());
      if (*n == 0) break;
      data.append(chunk.data(), *n);
    }
    if (static_cast<int64_t>(data.size()) > maxRetryBodySize) {
      // Too large to keep: one attempt with what was read followed by the rest of the body.
      struct prefixed final : http::Body {
        std::string head;
        std::size_t sent = 0;  // an offset, not erase(): erasing the front of 10 MiB per read is quadratic
        // Borrowed: req still owns this body, so req must outlive the sending of the combined one.
        http::Body* rest;
        asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
          if (sent < head.size()) {
            std::size_t n = std::min(buf.size(), head.size() - sent);
            std::memcpy(buf.data(), head.data() + sent, n);
            sent += n;
            if (sent == head.size()) {
              std::string().swap(head);  // all sent: free the copy
              sent = 0;
            }
            co_return n;
          }
          co_return co_await rest->Read(buf);
        }
      };
      auto body = std::make_unique<prefixed>();
      body->head = std::move(data);
      body->rest = req.body.get();
      http::ClientRequest once = attemptCopy(req, std::nullopt);
      // attemptCopy sets a length only from a buffered body, so the declared one is put back here.
      once.contentLength = req.contentLength;
      once.body = std::move(body);
      co_return co_await transport_->RoundTrip(once);
    }
    buffered = std::move(data);
  }

  base::Result<http::ClientResponse> last = base::Fail("retry: no attempt made");
  // Attempts counts the repeats, not the tries: with 2 the loop runs for 0, 1 and 2, so up to
  // three requests are sent.
  for (int attempt = 0; attempt <= config_.Attempts; ++attempt) {
    if (attempt > 0) {
      base::ContextPtr ctx = req.ctx ? req.ctx : base::Context::Background();
      const bool slept = co_await base::SleepFor(retryBackoff(attempt - 1, config_.BackoffBase, config_.BackoffMax), ctx);
      // A request that ended during the wait reports its own cancellation or deadline, not the
      // earlier upstream failure.
      if (!slept && ctx->Done()) co_return base::Fail(*ctx->Err());
    }
    http::ClientRequest copy = attemptCopy(req, buffered);
    last = co_await transport_->RoundTrip(copy);
    const bool final = attempt == config_.Attempts;
    if (!last) {
      const base::Error& e = last.error();
      const bool retryable =
          (config_.RetryTimeout && isTimeoutError(&e)) || (config_.RetryConnErr && isConnectionError(&e));
      if (!retryable || final) co_return last;
      continue;
    }
    // On the last try a 5xx goes to the caller with its body open; an earlier one that will be
    // retried is closed below, since nobody will read it.
    if (last->status < 500 || !config_.Retry5xx || final) co_return last;
    last->body->Close();
  }
  co_return last;
}

// Error kinds are tested before message texts, and the first match wins. An expired deadline is
// the proxy's own 504, while a network timeout is charged to the destination. The texts must match
// the wording used where the errors arise: a reworded one falls through to the general 502.
ProxyErrorAnswer classifyProxyError(const base::Error* err) {
  auto proxy = [](int status, std::string msg) { return ProxyErrorAnswer{status, std::move(msg), {true, false, false}}; };
  auto dest = [](int status, std::string msg) { return ProxyErrorAnswer{status, std::move(msg), {false, true, false}}; };
  auto mesh = [](int status, std::string msg) { return ProxyErrorAnswer{status, std::move(msg), {false, false, true}}; };
  if (err == nullptr) return proxy(502, "upstream error");
  const base::Error& e = *err;
  if (e.Is(http::ErrBodyTooLarge)) return proxy(413, "request body exceeds limit");
  if (e.Is(base::ErrDeadlineExceeded)) return proxy(504, "request timeout");
  if (e.Is(base::ErrCanceled)) return proxy(502, "request canceled");
  if (http::IsNetTimeout(e)) return dest(504, "connection timeout");
  if (e.Is(http::ErrConnRefused)) return dest(502, "service unavailable");
  if (e.Is(http::ErrNetUnreachable) || e.Is(http::ErrHostUnreachable)) return dest(502, "peer not reachable");
  const std::string& t = e.Message();
  auto has = [&t](std::string_view s) { return contains(t, s); };
  if (has("connection refused")) return dest(502, "service unavailable");
  if (has("no route to host") || has("network is unreachable")) return dest(502, "peer not reachable");
  if (has("mesh target") && has("unauthorized")) return mesh(502, "mesh target unavailable");
  if (has("mesh transport") && has("version mismatch")) return mesh(502, "mesh protocol version mismatch");
  if (has("mesh ingress requires service_id")) return mesh(502, "mesh configuration error");
  if (has("no endpoints found for mesh node")) return mesh(502, "mesh peer not connected");
  if (has("node not enrolled for mesh connectivity")) return mesh(502, "ingress not enrolled for mesh");
  if (has("quic") && has("timeout")) return mesh(504, "mesh connection timeout");
  return proxy(502, "upstream error");
}

std::string errorStatusJSON(const ErrorStatus& s) {
  // The doubled outer braces are fmt's escape for literal ones, and its true and false for bools
  // are valid JSON as they stand.
  return fmt::format(R"({{"Proxy":{},"Destination":{},"Mesh":{}}})", s.Proxy, s.Destination, s.Mesh);
}

}  // namespace kavren::ingress
