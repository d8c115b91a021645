/*
 * Routes requests by path and supplies the health, readiness and build-info handlers. ServeHTTP
 * rejects or redirects what it will not route, then Match picks a handler under a shared lock, and
 * the handler runs with no lock held. Handle takes the same mutex exclusively, so a route change
 * waits only for lookups, not for running requests. The readiness callback runs anew for each
 * health request; the info body is built once.
 */
#include "server/mux.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace kavren::server {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

asio::awaitable<void> WriteWord(http::ResponseWriter& w, std::string_view word) {
  w.Header().Set("Content-Type", std::string(kPlainText));
  // Headers are set before this call because the status line goes out ahead of the body. A failed
  // body write is ignored below, as the status can no longer be changed.
  w.WriteHeader(200);
  (void)co_await w.Write(word);
}

// Runs the readiness check on a child of the request's context that ends after kReadyCheckTimeout.
asio::awaitable<base::Status> RunReadyCheck(const ReadyCheck& ready, const http::Request& r) {
  // A request without a context gets the background one as parent, so the time limit still
  // applies.
  base::ContextPtr ctx =
      base::Context::WithTimeout(r.ctx ? r.ctx : base::Context::Background(), kReadyCheckTimeout);
  base::Status st = co_await ready(ctx);
  ctx->Cancel();  // releases the deadline timer at once
  co_return st;
}

http::HandlerPtr HealthzHandler(ReadyCheck ready) {
  return http::MakeHandler([ready = std::move(ready)](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // An empty function means no check was configured, and calling it would throw; the answer is
    // then simply "ok".
    if (ready) {
      base::Status st = co_await RunReadyCheck(ready, r);
      if (!st) {
        co_await http::Error(w, "not ready: " + st.error().Message(), 503);
        co_return;
      }
    }
    co_await WriteWord(w, "ok");
  });
}

http::HandlerPtr ReadyzHandler(ReadyCheck ready) {
  return http::MakeHandler([ready = std::move(ready)](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (ready) {
      base::Status st = co_await RunReadyCheck(ready, r);
      if (!st) {
        co_await http::Error(w, "not ready", 503);
        co_return;
      }
    }
    co_await WriteWord(w, "ready");
  });
}

http::HandlerPtr InfoHandler(std::string service) {
  // Encoded once and shared as const, so concurrent requests read the same string without a lock.
  auto body = std::make_shared<const std::string>(EncodeInfo(
      Info{std::move(service), buildinfo::Version, buildinfo::Commit, buildinfo::Date}));
  return http::MakeHandler([body](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)co_await w.Write(*body);
  });
}

// 301 to path (already clean, so it begins with exactly one "/") with the query kept. The path is
// re-escaped, "\" included, so no browser reads the Location as another site ("//host" or "/\host").
asio::awaitable<void> RedirectToClean(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  std::string location = http::EscapePath(path);
  if (!r.url.rawQuery.empty()) {
    location += '?';
    location += r.url.rawQuery;
  }
  // Remembered before the header is set below; asking again later would find that new value and
  // suppress the GET body. HEAD gets the header but no body.
  const bool hadContentType = w.Header().Has("Content-Type");
  w.Header().Set("Location", location);
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (!hadContentType && r.method == "GET") {
    (void)co_await w.Write("<a href=\"" + base::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

std::string EncodeInfo(const Info& info) {
  base::json::Writer jw;
  jw.BeginObject()
      .Key("service").String(info.Service)
      .Key("version").String(info.Version)
      .Key("commit").String(info.Commit)
      .Key("date").String(info.Date)
      .EndObject();
  std::string out = jw.Take();
  out.push_back('\n');
  return out;
}

// Splits on "/" and uses the kept elements as a stack, which ".." pops. "/a//b/../c/" yields a,
// then b, drops b, adds c, and comes out as "/a/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elems;
  std::size_t i = 0;
  // The bound includes size() so that the piece after the last "/" is visited; when empty it is
  // dropped. An empty path makes one pass and ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();  // ".." at the root stays at the root
    } else if (!elem.empty() && elem != ".") {
      elems.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  // One extra byte covers a path without a leading "/", such as "a" becoming "/a".
  out.reserve(path.size() + 1);
  for (std::string_view e : elems) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  // The path cannot be empty here, since that case returned "/" above. Only a literal final "/"
  // counts: "/a/b/.." gives "/a".
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Mux::Handle(const std::string& pattern, http::HandlerPtr handler) {
  std::unique_lock lock(mu_);
  // "/x" and "/x/" live in separate maps, so replacing or removing one leaves the other alone.
  const bool subtree = !pattern.empty() && pattern.back() == '/';
  if (subtree) {
    if (handler) {
      subtrees_[pattern] = std::move(handler);
    } else {
      subtrees_.erase(pattern);
    }
  } else if (handler) {
    exact_[pattern] = std::move(handler);
  } else {
    exact_.erase(pattern);
  }
}

// An exact route wins over any subtree. Otherwise all subtrees are scanned: for "/a/b/c", "/a/b/"
// (length 5) beats "/a/" (length 3). "/a" itself does not match the subtree "/a/".
http::HandlerPtr Mux::Match(std::string_view path) const {
  std::shared_lock lock(mu_);
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) return it->second;
  const http::HandlerPtr* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  // best points into the map and is valid only under the lock; the handler is copied into the
  // result before the lock is released.
  return best ? *best : nullptr;
}

asio::awaitable<void> Mux::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // CONNECT carries an authority, not a path, so it is neither cleaned nor redirected.
  if (r.method != "CONNECT") {
    if (r.requestURI == "*") {
      w.WriteHeader(400);
      co_return;
    }
    std::string clean = CleanPath(r.url.path);
    // An empty path also differs from its clean form and is redirected to "/".
    if (clean != r.url.path) {
      co_await RedirectToClean(w, r, clean);
      co_return;
    }
  }
  http::HandlerPtr handler = Match(r.url.path);  // the lock is released here, before the handler runs
  if (!handler) {
    co_await http::Error(w, "404 page not found", 404);
    co_return;
  }
  // The local pointer keeps the handler alive while it is suspended, even if Handle replaces or
  // removes its route meanwhile.
  co_await handler->ServeHTTP(w, r);
}

std::shared_ptr<Mux> NewMuxWithReady(std::string service, ReadyCheck ready) {
  auto mux = std::make_shared<Mux>();
  // Both handlers get their own copy of the callback.
  mux->Handle("/healthz", HealthzHandler(ready));
  mux->Handle("/readyz", ReadyzHandler(ready));
  mux->Handle("/info", InfoHandler(std::move(service)));
  return mux;
}

std::shared_ptr<Mux> NewMux(std::string service) { return NewMuxWithReady(std::move(service), nullptr); }

}  // namespace kavren::server
