// What the edge's request path uses that does not need the Edge itself: the retry wrapper around upstream
// transports, the request-body limit and the mapping of upstream errors to answers.
//
// Threading: a limited body belongs to one request task. A retryTransport is shared by
// every request that uses its transport and keeps no per-request state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "base/duration.h"
#include "base/error.h"
#include "net/http/client.h"
#include "net/http/http.h"

namespace kavren::ingress {

// The request path's default body limit (a route's MaxRequestBodySize of 0).
inline constexpr int64_t kDefaultMaxRequestBodySize = 100 << 20;
// Largest body the retry wrapper buffers to send it again.
inline constexpr int64_t maxRetryBodySize = 10 << 20;

// A request body that fails with ErrBodyTooLarge once more than limit bytes were read, and remembers
// whether any read failed: such failures are the client's, not the backend's.
class limitedBody final : public net::http::Body {
 public:
  limitedBody(net::http::BodyPtr inner, int64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override;
  void Close() override { inner_->Close(); }
  bool failed() const { return failed_; }

 private:
  net::http::BodyPtr inner_;
  int64_t limit_;
  int64_t read_ = 0;
  bool failed_ = false;
};

struct RetryConfig {
  int Attempts = 0;  // retries after the first try
  base::Duration BackoffBase = 100 * base::kMillisecond;
  base::Duration BackoffMax = 2 * base::kSecond;
  bool Retry5xx = true;
  bool RetryConnErr = true;
  bool RetryTimeout = true;
};

// The request path's configuration: every request is sent exactly once.
inline RetryConfig requestPathRetryConfig() { return RetryConfig{}; }

class retryTransport final : public net::http::RoundTripper {
 public:
  retryTransport(net::http::RoundTripperPtr transport, RetryConfig config)
      : transport_(std::move(transport)), config_(config) {}
  boost::asio::awaitable<base::Result<net::http::ClientResponse>> RoundTrip(net::http::ClientRequest& req) override;
  void CloseIdleConnections() override { transport_->CloseIdleConnections(); }

 private:
  net::http::RoundTripperPtr transport_;
  RetryConfig config_;
};

// base * 2^attempt capped at max, plus up to about a sixteenth of jitter from the secure random source.
base::Duration retryBackoff(int attempt, base::Duration base, base::Duration max);
bool isTimeoutError(const base::Error* err);
bool isConnectionError(const base::Error* err);

// Which side a failed upstream request is blamed on; exactly one is set.
struct ErrorStatus {
  bool Proxy = false;
  bool Destination = false;
  bool Mesh = false;
};

struct ProxyErrorAnswer {
  int status = 502;
  std::string message;
  ErrorStatus domain;
};

// The answer to a failed upstream request (err null: no error at all).
ProxyErrorAnswer classifyProxyError(const base::Error* err);

// ErrorStatus as the JSON object the error log line carries.
std::string errorStatusJSON(const ErrorStatus& s);

}  // namespace kavren::ingress
