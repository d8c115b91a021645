/*
 * Serves the debug pages from a listener and HTTP server of their own. Start binds the socket,
 * registers the handlers and spawns two tasks: one serves, the other waits for the stop context
 * and then shuts the server down. Each page first passes ensureLocalhost, then copies what it
 * needs from the Edge or the status source into local values, builds the whole JSON text and hands
 * it to writeJSON.
 */
#include "ingress/debug_server.h"

#include <chrono>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"
#include "base/time.h"
#include "ingress/route.h"
#include "ingress/upstream.h"
#include "net/http/server.h"
#include "server/mux.h"

namespace kavren::ingress {

namespace asio = boost::asio;
namespace http = net::http;
using tcp = asio::ip::tcp;

bool isDebugLoopbackPeer(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  if (auto hp = base::SplitHostPort(remoteAddr)) host = hp->first;
  if (auto ip = base::ParseAddr(host)) {
    if (ip->Is4() || ip->Is4In6()) {
      host = ip->Unmap().String();
    } else if (ip->IsLoopback()) {
      return true;
    }
  }
  // Only 127.0.0.1 itself among the IPv4 loopback block.
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool isDebugLoopbackHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  std::string_view name = h;
  std::string_view port;
  // The brackets stay part of the name and the port keeps its colon: "[::1]:8444" splits into
  // "[::1]" and ":8444". A bare "::1" goes to the other branch, is cut at its first colon to an
  // empty name, and is refused.
  if (name.starts_with('[')) {
    std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  // Whatever follows the name must be a colon and digits, so "[::1]x" and "localhost:80x" are
  // refused. A colon with nothing after it passes.
  if (!port.empty()) {
    if (port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// Judges the connection's own remoteAddr, not the resolved clientIP. On false the 403 has already
// been written, so the caller must return without touching w.
asio::awaitable<bool> ensureLocalhost(http::ResponseWriter& w, const http::Request& r) {
  if (isDebugLoopbackPeer(r.remoteAddr) && isDebugLoopbackHost(r.host)) co_return true;
  co_await http::Error(w, kDebugLoopbackOnly, 403);
  co_return false;
}

namespace {

asio::awaitable<void> writeJSON(http::ResponseWriter& w, std::string body) {
  // Headers must be set before WriteHeader sends the status. A failed write is ignored, as there
  // is no one left to answer.
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t); }

}  // namespace

DebugServer::DebugServer(std::string addr, std::shared_ptr<const Edge> edge, DebugStatusSource status,
                         asio::any_io_executor executor)
    : addr_(std::move(addr)), edge_(std::move(edge)), status_(std::move(status)), executor_(std::move(executor)) {}

DebugServer::~DebugServer() = default;

// listener_ and port_ are set only after open, bind and listen have all succeeded; a failure on
// the way closes the local acceptor and leaves both members as they were.
base::Status DebugServer::Start(base::ContextPtr ctx) {
  auto fail = [this](std::string_view cause) {
    return base::Fail(base::Errorf("debug server listen: listen tcp {}: {}", addr_, cause));
  };
  auto hp = base::SplitHostPort(addr_);
  if (!hp) return base::Fail(hp.error().Wrap("debug server listen: "));
  std::string host = hp->first;
  if (host.empty()) host = "0.0.0.0";
  // make_address takes only IP literals and resolves no names, so "localhost" is translated by
  // hand; another host name ends in the "invalid host" error.
  if (base::EqualFoldASCII(host, "localhost")) host = "127.0.0.1";
  auto port = base::ParseUint(hp->second, 16);
  if (!port) return fail("invalid port");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid host " + base::Quote(host));

  auto listener = std::make_unique<tcp::acceptor>(executor_);
  tcp::endpoint ep(ip, static_cast<unsigned short>(*port));
  listener->open(ep.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  // A restart must not wait for the previous process's connections to leave TIME_WAIT.
  listener->set_option(tcp::acceptor::reuse_address(true), ec);
  // Bind is skipped when setting the option failed, so the next check reports either error under
  // "bind: ".
  if (!ec) listener->bind(ep, ec);
  if (ec) return fail("bind: " + ec.message());
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  // Read back from the socket, because with port 0 the system picks the number.
  port_ = listener->local_endpoint(ec).port();
  listener_ = std::move(listener);

  auto mux = std::make_shared<server::Mux>();
  // The handlers hold the server weakly: the tasks below own it.
  std::weak_ptr<const DebugServer> weak = shared_from_this();
  // Wraps a page method as a handler. A strong pointer here would close a cycle, since the server
  // owns the mux, the mux the handlers, and this object the server. The locked pointer is held
  // until the page has finished, so the object cannot go away in the middle of an answer.
  auto page = [weak](asio::awaitable<void> (DebugServer::*fn)(http::ResponseWriter&, http::Request&) const) {
    return http::MakeHandler([weak, fn](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) {
        co_await http::Error(w, "debug server stopped", 503);
        co_return;
      }
      co_await ((*self).*fn)(w, r);
    });
  };
  mux->Handle("/debug/config", page(&DebugServer::handleConfig));
  mux->Handle("/debug/connections", page(&DebugServer::handleConnections));
  mux->Handle("/debug/health", page(&DebugServer::handleHealth));
  mux->Handle("/debug/metrics", page(&DebugServer::handleMetrics));

  http::ServerOptions opts;
  opts.workers = nullptr;  // connections stay on executor_: a few local requests, no public traffic
  opts.enableHTTP2 = false;
  server_ = std::make_shared<http::Server>(opts, mux);

  auto self = shared_from_this();
  // The lambda's copy of self keeps the object alive for the task, which matters because nothing
  // else has to hold the server after Start returns.
  asio::co_spawn(executor_, [self]() { return self->serve(); }, asio::detached);
  asio::co_spawn(executor_, [self, ctx = std::move(ctx)]() { return self->shutdownWhenDone(ctx); },
                 asio::detached);
  return base::Ok();
}

asio::awaitable<void> DebugServer::serve() {
  // Ends with ErrServerClosed after the shutdown below; nothing else is waiting for it.
  (void)co_await server_->Serve(*listener_);
}

asio::awaitable<void> DebugServer::shutdownWhenDone(base::ContextPtr ctx) {
  co_await ctx->Wait();
  // The deadline is computed after the wait, so the 5 s count from the stop signal, not from
  // start-up.
  auto st = co_await server_->Shutdown(std::chrono::steady_clock::now() + kDebugShutdownBound);
  if (!st) server_->Close();
}

asio::awaitable<void> DebugServer::handleConfig(http::ResponseWriter& w, http::Request& r) const {
  if (!co_await ensureLocalhost(w, r)) co_return;
  // Copies only; the answer is written with no lock held.
  std::map<std::string, int64_t> exact;
  // Exact hosts are counted per host, wildcard routes as one total: two routes on a.example, one
  // on b.example and one wildcard give {"a.example":2,"b.example":1} and 1.
  int64_t wildcard = 0;
  for (const TargetPtr& t : edge_->snapshotRoutes()) {
    if (isWildcardPattern(t->PublicHost)) {
      ++wildcard;
    } else {
      ++exact[t->PublicHost];
    }
  }
  base::Time lastSync = edge_->lastSync();
  std::map<std::string, std::string> breaker;
  // Without a circuit breaker the map stays empty and the page still shows the key with an empty
  // object.
  if (auto cb = edge_->GetCircuitBreaker()) breaker = cb->Snapshot();

  // The writer is given keys in the order written here, so a new one must be inserted at its
  // alphabetical place. The std::map tables keep the inner keys sorted.
  base::json::Writer jw;
  jw.BeginObject().Key("circuit_breaker").BeginObject();
  for (const auto& [addr, state] : breaker) jw.Key(addr).String(state);
  jw.EndObject().Key("exact_routes").BeginObject();
  for (const auto& [host, n] : exact) jw.Key(host).Int(n);
  jw.EndObject()
      .Key("last_sync").String(timeText(lastSync))
      .Key("wildcard_routes").Int(wildcard)
      .EndObject();
  co_await writeJSON(w, jw.Take());
}

asio::awaitable<void> DebugServer::handleConnections(http::ResponseWriter& w, http::Request& r) const {
  if (!co_await ensureLocalhost(w, r)) co_return;
  base::json::Writer jw;
  jw.BeginObject()
      .Key("hijacked_connections").Uint(edge_->HijackTrackerCount())
      .EndObject();
  co_await writeJSON(w, jw.Take());
}

asio::awaitable<void> DebugServer::handleHealth(http::ResponseWriter& w, http::Request& r) const {
  if (!co_await ensureLocalhost(w, r)) co_return;
  // Read once, so initial_sync_complete and last_sync in one answer agree: a zero time means no
  // sync yet.
  base::Time lastSync = edge_->lastSync();
  std::map<std::string, resourceStatus> statuses;
  if (status_) {
    // The source returns its table by value, so entries can be moved out of it. The ordered map
    // gives the page a stable order that the unordered one lacks.
    for (auto& [id, s] : status_()) statuses.emplace(id, std::move(s));
  }
  // management_connected reports whether a coordinator URL is set; no connection is tried here.
  base::json::Writer jw;
  jw.BeginObject()
      .Key("initial_sync_complete").Bool(!lastSync.IsZero())
      .Key("last_sync").String(timeText(lastSync))
      .Key("management_connected").Bool(!edge_->coordinatorURL().empty())
      .Key("target_health").BeginObject();
  for (const auto& [id, s] : statuses) {
    jw.Key(id).BeginObject()
        .Key("CheckedAt").String(timeText(s.time))
        .Key("Status").String(s.status)
        .Key("StatusMessage").String(s.message)
        .EndObject();
  }
  jw.EndObject().EndObject();
  co_await writeJSON(w, jw.Take());
}

// Holds no figures itself, only a pointer to the other endpoint, yet the loopback check applies
// all the same.
asio::awaitable<void> DebugServer::handleMetrics(http::ResponseWriter& w, http::Request& r) const {
  if (!co_await ensureLocalhost(w, r)) co_return;
  base::json::Writer jw;
  jw.BeginObject().Key("note").String("see /metrics endpoint for Prometheus metrics").EndObject();
  co_await writeJSON(w, jw.Take());
}

}  // namespace kavren::ingress
