// The base router: "/healthz", "/readyz" and "/info" of its own, plus the routes the caller adds.
//
// Paths are matched on the decoded URL path, without regard to the host. A path that is not in clean form
// (doubled slashes, "." or ".." elements) is answered with a 301 to the cleaned path, query kept, before any
// route runs. Routes may be added while requests are served (the ACME admin paths arrive after start-up);
// lookups take a shared lock that is released before the route's handler runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/http/http.h"

namespace kavren::server {

namespace asio = boost::asio;
namespace http = net::http;

// Asked by "/healthz" and "/readyz"; an error means not ready. The context is cancelled when the request
// ends or kReadyCheckTimeout passes.
using ReadyCheck = std::function<asio::awaitable<base::Status>(base::ContextPtr)>;

constexpr base::Duration kReadyCheckTimeout = 2 * base::kSecond;

// The JSON body of "/info".
struct Info {
  std::string Service;
  std::string Version;
  std::string Commit;
  std::string Date;
};
// {"service":...,"version":...,"commit":...,"date":...} and a line feed.
std::string EncodeInfo(const Info& info);

class Mux final : public http::Handler {
 public:
  // pattern: an exact path, or a subtree when it ends in "/" (the longest matching subtree wins; "/" takes
  // every path nothing else matches). A later registration replaces an earlier one; a null handler removes
  // the route, so a path without a route answers 404.
  void Handle(const std::string& pattern, http::HandlerPtr handler);

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::HandlerPtr Match(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, http::HandlerPtr> exact_;
  std::map<std::string, http::HandlerPtr, std::less<>> subtrees_;
};

// A router whose health paths consult ready (none: always healthy) and whose "/info" names service.
std::shared_ptr<Mux> NewMuxWithReady(std::string service, ReadyCheck ready);
std::shared_ptr<Mux> NewMux(std::string service);

// The clean form of a URL path: a leading "/", no empty, "." or ".." elements, and a trailing "/" kept when
// the path had one. "" gives "/".
std::string CleanPath(std::string_view path);

}  // namespace kavren::server
