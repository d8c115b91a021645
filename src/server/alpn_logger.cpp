/*
 * Wraps a handler so that each request is logged, when there is a logger, and then passed on. The
 * line is written before the next handler runs, so a request refused further in has its line too,
 * but the line cannot carry the response status.
 */
#include "server/alpn_logger.h"

#include <utility>

namespace kavren::server {

namespace asio = boost::asio;

namespace {

class alpnLogger final : public http::Handler {
 public:
  alpnLogger(http::HandlerPtr next, std::shared_ptr<Logger> logger)
      : next_(std::move(next)), logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (logger_) {
      // Views of the request's strings, which outlive the call: nothing is copied for the line.
      const std::string_view proto = (r.tls && !r.tls->alpn.empty()) ? r.tls->alpn : r.proto;
      logger_->Info("http_request_protocol", {{"method", std::string_view(r.method)},
                                              {"path", std::string_view(r.url.path)},
                                              {"proto", proto},
                                              {"remote", std::string_view(r.remoteAddr)}});
    }
    co_await next_->ServeHTTP(w, r);
  }

 private:
  // Called without a null check, so the wrapper needs a real handler; only the logger may be null.
  http::HandlerPtr next_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace

http::HandlerPtr wrapWithALPNLogger(http::HandlerPtr next, std::shared_ptr<Logger> logger) {
  return std::make_shared<alpnLogger>(std::move(next), std::move(logger));
}

}  // namespace kavren::server
