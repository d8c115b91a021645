// The coordinator client's HTTP transport: libcurl's multi interface driven by one thread of its own.
//
// Why a thread of its own: an exchange may stall for its whole 15 s time-out; on the blocking pool each
// stalled call would hold a pool thread (and starve child processes, file writes, bcrypt), and integrating
// curl's sockets with an Asio reactor means sharing socket ownership with curl. One thread waiting in
// curl_multi_poll serves every exchange of the process at once, wakes at once for new work or a
// cancellation, and keeps curl's connection cache in one place, so that clients with the same trust share
// pooled connections (clients with another CA never reuse them: curl matches the TLS settings).
//
// Do() may be awaited from any executor; the awaiting coroutine resumes on its own executor. Cancelling the
// Context ends the exchange at once with the Context's error.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "server/pinner.h"

namespace kavren::agent {

namespace asio = boost::asio;

struct HTTPRequest {
  std::string Method;  // "GET" or "POST"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Body reading: a success status keeps at most SuccessBodyLimit bytes (more fails the exchange) or, with
  // DiscardSuccessBody, stops reading at once; any other status keeps the first ErrorBodyLimit bytes and
  // stops reading there (the text is only shown in an error).
  std::vector<long> SuccessStatuses;
  std::size_t SuccessBodyLimit = 16u << 20;
  std::size_t ErrorBodyLimit = 64u << 10;
  bool DiscardSuccessBody = false;
};

struct HTTPResponse {
  long Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;  // names lower-cased, values trimmed
  std::string Body;
  bool BodyTruncated = false;  // an error body longer than ErrorBodyLimit (Body holds its first bytes)
  bool BodyTooLarge = false;   // a success body longer than SuccessBodyLimit (Body is incomplete)
  bool BodyReadFailed = false; // an error status whose body broke off (Body holds what arrived)

  // First value of a header (name in any case), "" when absent.
  std::string Header(std::string_view name) const;
};

class HTTPClient {
 public:
  explicit HTTPClient(server::HTTPClientConfig config) : config_(std::move(config)) {}
  const server::HTTPClientConfig& Config() const { return config_; }

  // One exchange under the client's overall time-out. Errors: a transport failure ("<Method> \"<url>\":
  // <cause>"), the time-out ("... timeout ... exceeded ..."), or the Context's own error (its sentinel kept).
  asio::awaitable<base::Result<HTTPResponse>> Do(base::ContextPtr ctx, HTTPRequest request) const;

 private:
  server::HTTPClientConfig config_;
};

// Ends every exchange of the process that is in flight with ErrCanceled and returns once each completion has
// been posted to its coroutine's executor. The shutdown calls it after the last context stopped running and
// before any is destroyed: an exchange under a Context nobody cancels (a report bounded only by its own
// time-out) would otherwise complete later into a destroyed io_context.
void CancelAllHTTPExchanges();

}  // namespace kavren::agent
