// ServeHTTP of the Edge: the request path from route lookup to the reverse proxy or the WebSocket relay,
// and the cache of upstream transports it sends through.
#include <charconv>
#include <cstdint>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/thread_memo.h"
#include "ingress/access_gate.h"
#include "ingress/client_addr.h"
#include "ingress/edge.h"
#include "ingress/ingress_metrics.h"
#include "ingress/mesh/http.h"
#include "ingress/mesh_addr.h"
#include "ingress/proxy.h"
#include "net/http/client_internal.h"
#include "net/http/errors.h"
#include "net/http/reverse_proxy.h"
#include "net/http/transport.h"
#include "server/logger.h"
#include "types/mesh.h"

namespace kavren::ingress {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

constexpr base::Duration kWebSocketDefaultDialTimeout = 30 * base::kSecond;
constexpr base::Duration kWebSocketDefaultHeadTimeout = 60 * base::kSecond;
constexpr std::size_t kWebSocketReadChunk = 4096;
// A backend's answer head larger than this is not a WebSocket handshake.
constexpr std::size_t kWebSocketMaxHead = 1 << 20;
constexpr std::size_t kWebSocketCopyChunk = 32 * 1024;

base::Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
}

// Releases a least-connections count on every way out of the handler, exceptions included.
class connectionCount {
 public:
  connectionCount(const ingressTarget& t, const Backend& b)
      : lc_(dynamic_cast<LeastConnectionsSelector*>(t.selector.get())), ip_(b.IP), port_(b.Port) {
    if (lc_ != nullptr) lc_->Increment(ip_, port_);
  }
  ~connectionCount() {
    if (lc_ != nullptr) lc_->Decrement(ip_, port_);
  }
  connectionCount(const connectionCount&) = delete;
  connectionCount& operator=(const connectionCount&) = delete;

 private:
  LeastConnectionsSelector* lc_;
  std::string ip_;
  int port_;
};

// Header names the client may not choose for the backend: the node sets the forwarding facts itself.
bool isClientForwardingHeader(std::string_view canonicalName) {
  return canonicalName == "X-Forwarded-For" || canonicalName == "X-Real-Ip" || canonicalName == "Forwarded" ||
         base::EqualFoldASCII(canonicalName.substr(0, std::min<std::size_t>(canonicalName.size(), 12)),
                              "X-Forwarded-");
}

// The two ends of one WebSocket session. Closing is idempotent and always runs on the connection's executor.
struct wsSession {
  net::StreamPtr client;
  net::StreamPtr backend;
  bool closedByNode = false;  // shutdown's CloseAll ended it: no fault of the backend's
  void CloseBoth() {
    if (client) client->Close();
    if (backend) backend->Close();
  }
};

// The status of a backend's answer head ("HTTP/1.1 101 Switching Protocols"), or -1 when the status line is
// not HTTP/1.x followed by three digits.
int wsAnswerStatus(std::string_view head) {
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return -1;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    status = status * 10 + (head[i] - '0');
  }
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return -1;
  return status;
}

asio::awaitable<void> writeRawError(net::Stream& client, int status, std::string_view message) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}\n",
      status, http::StatusText(status), message.size() + 1, message);
  (void)co_await client.WriteAll(out);
}

// Where a relayed answer's body ends: a Content-Length, chunked framing, or the end of the stream.
class answerBodyEnd {
 public:
  explicit answerBodyEnd(std::string_view head) {
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next - pos - 2);
      pos = next;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = base::TrimSpace(line.substr(colon + 1));
      if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
        // The last coding decides (RFC 9112 section 6.1).
        std::string codings = base::ToLowerASCII(value);
        chunked_ = codings == "chunked" || codings.ends_with(",chunked") || codings.ends_with(" chunked");
      } else if (base::EqualFoldASCII(name, "Content-Length")) {
        int64_t n = 0;
        bool ok = !value.empty() && value.size() < 19;
        for (char c : value) {
          ok = ok && c >= '0' && c <= '9';
          n = n * 10 + (c - '0');
        }
        if (ok) left_ = n;
      }
    }
    if (chunked_) left_ = -1;
  }

  // How many of data's bytes belong to the body; done() once its end was reached.
  std::size_t Take(std::string_view data) {
    if (done_) return 0;
    if (!chunked_) {
      if (left_ < 0) return data.size();  // until the backend closes
      std::size_t n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(left_));
      left_ -= static_cast<int64_t>(n);
      done_ = left_ == 0;
      return n;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (step(data[i])) {
        done_ = true;
        return i + 1;
      }
    }
    return data.size();
  }
  bool done() const { return done_ || (!chunked_ && left_ == 0); }

 private:
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // One byte of chunked framing (RFC 9112 section 7.1); true on the last byte of the message.
  bool step(char c) {
    switch (state_) {
      case kSize:
        if (int d = hexDigit(c); d >= 0 && !inExtension_) {
          if (chunk_ < (int64_t{1} << 56)) chunk_ = chunk_ * 16 + d;
        } else if (c == '\n') {
          state_ = chunk_ == 0 ? kTrailer : kData;
          inExtension_ = false;
          lineLen_ = 0;
        } else {
          inExtension_ = true;  // ";name=value" and the CR are skipped
        }
        return false;
      case kData:
        if (--chunk_ == 0) state_ = kDataEnd;
        return false;
      case kDataEnd:
        if (c == '\n') state_ = kSize, chunk_ = 0;
        return false;
      case kTrailer:
        if (c == '\n') {
          if (lineLen_ == 0) return true;
          lineLen_ = 0;
        } else if (c != '\r') {
          ++lineLen_;
        }
        return false;
    }
    return false;
  }
  enum State { kSize, kData, kDataEnd, kTrailer };
  bool chunked_ = false;
  int64_t left_ = -1;
  bool done_ = false;
  State state_ = kSize;
  int64_t chunk_ = 0;
  bool inExtension_ = false;
  std::size_t lineLen_ = 0;
};

// A backend's answer other than 101, relayed with "Connection: close": the head, then its body up to its
// framed end (or the backend's close), each read bounded by idle.
asio::awaitable<void> relayRefusal(wsSession& session, std::string_view head, std::string_view early,
                                   base::Duration idle) {
  std::string out;
  std::size_t firstLine = head.find("\r\n");
  out.append(head.substr(0, firstLine + 2));
  for (std::size_t pos = firstLine; pos + 4 < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    std::string_view name = line.substr(0, line.find(':'));
    if (base::EqualFoldASCII(name, "Connection") || base::EqualFoldASCII(name, "Keep-Alive")) continue;
    out.append(line);
    out.append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  answerBodyEnd body(head);
  out.append(early.substr(0, body.Take(early)));
  if (auto st = co_await session.client->WriteAll(out); !st) co_return;
  std::vector<char> buf(kWebSocketCopyChunk);
  while (!body.done()) {
    http::detail::CloseAfter idleTimer(session.backend.get(), idle);
    auto n = co_await session.backend->ReadSome(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return;
    std::string_view got(buf.data(), *n);
    if (auto st = co_await session.client->WriteAll(got.substr(0, body.Take(got))); !st) co_return;
  }
}

asio::awaitable<void> copyStream(std::shared_ptr<wsSession> session, bool clientToBackend, std::string pending) {
  net::Stream& from = clientToBackend ? *session->client : *session->backend;
  net::Stream& to = clientToBackend ? *session->backend : *session->client;
  if (!pending.empty()) {
    if (auto st = co_await to.WriteAll(pending); !st) co_return;
  }
  std::vector<char> buf(kWebSocketCopyChunk);
  for (;;) {
    auto n = co_await from.ReadSome(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) co_return;
    if (auto st = co_await to.WriteAll(std::string_view(buf.data(), *n)); !st) co_return;
  }
}

}  // namespace

namespace {

void appendTransportKey(std::string& out, const std::string& addr, base::Duration dialTimeout,
                        base::Duration responseHeaderTimeout, base::Duration idleConnTimeout, bool allowInsecureTLS) {
  // Built on every request: plain appends, without a format string to interpret.
  out += addr;
  for (base::Duration d : {dialTimeout, responseHeaderTimeout, idleConnTimeout}) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, d.count());
    out += '|';
    out.append(num, end);
  }
  out += allowInsecureTLS ? "|true" : "|false";
}

std::string transportKey(const std::string& addr, base::Duration dialTimeout, base::Duration responseHeaderTimeout,
                         base::Duration idleConnTimeout, bool allowInsecureTLS) {
  std::string key;
  appendTransportKey(key, addr, dialTimeout, responseHeaderTimeout, idleConnTimeout, allowInsecureTLS);
  return key;
}

// The mesh service transport of one route, peer and backend: the prefix keeps it apart from a direct
// transport to the same address.
constexpr std::string_view kMeshServiceKeyPrefix = "mesh-service|";

std::string meshServiceCacheID(const ingressTarget& t, const std::string& addr) {
  return fmt::format("{}|{}|{}", t.ID, base::TrimSpace(t.TargetPeerID), addr);
}

std::string meshServiceKey(const std::string& cacheID, base::Duration dialTimeout,
                           base::Duration responseHeaderTimeout, base::Duration idleConnTimeout,
                           bool allowInsecureTLS) {
  std::string key(kMeshServiceKeyPrefix);
  appendTransportKey(key, cacheID, dialTimeout, responseHeaderTimeout, idleConnTimeout, allowInsecureTLS);
  return key;
}

// Each worker keeps its own copy of the transport cache, so a request finds its transport without a lock.
// The copy is dropped whenever the shared cache loses entries (generation), or belongs to another Edge. It
// does not own the transports: the Edge's cache does, so none outlives the Edge (and its workers' loops).
thread_local base::ThreadMemo<std::unordered_map<std::string, std::weak_ptr<http::RoundTripper>>> tlsTransports;
std::atomic<uint64_t> nextEdgeID{1};

}  // namespace

uint64_t Edge::newEdgeID() { return nextEdgeID.fetch_add(1, std::memory_order_relaxed); }

template <typename Build, typename StillCurrent>
base::Result<http::RoundTripperPtr> Edge::cachedTransport(const std::string& keyText, Build&& build,
                                                          StillCurrent&& stillCurrent) {
  const uint64_t gen = transportGeneration_.load(std::memory_order_acquire);
  auto& local = tlsTransports.For(edgeID_, gen);
  if (auto it = local.find(keyText); it != local.end()) {
    if (http::RoundTripperPtr rt = it->second.lock()) return rt;
  }
  std::string key = keyText;
  http::RoundTripperPtr rt;
  {
    std::lock_guard lock(transportCacheMu_);
    if (auto it = transportCache_.find(key); it != transportCache_.end()) rt = it->second;
  }
  if (!rt) {
    auto built = build();
    if (!built) return base::Fail(built.error());
    {
      std::lock_guard lock(transportCacheMu_);
      // Another worker may have stored one meanwhile: every worker must share the same transport.
      rt = transportCache_.try_emplace(key, std::move(*built)).first->second;
    }
    // A transport built over what a rebuild has just replaced must not outlive the clear that came first:
    // this request uses it, the cache forgets it.
    if (!stillCurrent()) {
      std::lock_guard lock(transportCacheMu_);
      if (auto it = transportCache_.find(key); it != transportCache_.end() && it->second == rt) {
        transportCache_.erase(it);
        transportGeneration_.fetch_add(1, std::memory_order_acq_rel);
      }
      return rt;
    }
  }
  // A generation that moved on while we looked would leave an entry the prune just dropped: keep it local
  // only when nothing changed.
  if (transportGeneration_.load(std::memory_order_acquire) == gen) local.insert_or_assign(std::move(key), rt);
  return rt;
}

base::Result<http::RoundTripperPtr> Edge::GetOrCreateTransport(const std::string& addr, base::Duration dialTimeout,
                                                               base::Duration responseHeaderTimeout,
                                                               base::Duration idleConnTimeout, bool allowInsecureTLS) {
  // The key is built in a per-thread buffer: a request that finds its transport allocates nothing here.
  thread_local std::string keyBuf;
  keyBuf.clear();
  appendTransportKey(keyBuf, addr, dialTimeout, responseHeaderTimeout, idleConnTimeout, allowInsecureTLS);
  return cachedTransport(
      keyBuf,
      [&]() -> base::Result<http::RoundTripperPtr> {
        http::TransportOptions o;
        o.dialTimeout = dialTimeout;
        o.tcpKeepAlive = 30 * base::kSecond;
        o.responseHeaderTimeout = responseHeaderTimeout;
        o.idleConnTimeout = idleConnTimeout;
        o.maxIdleConns = 100;
        o.maxIdleConnsPerHost = 10;
        o.tls.insecureSkipVerify = allowInsecureTLS;
        auto t = http::Transport::New(std::move(o));
        if (!t) return base::Fail(t.error());
        return http::RoundTripperPtr(std::move(*t));
      },
      [] { return true; });
}

base::Result<http::RoundTripperPtr> Edge::GetOrCreateMeshServiceTransport(std::shared_ptr<MeshTransport> mesh,
                                                                          const std::string& cacheID,
                                                                          base::Duration dialTimeout,
                                                                          base::Duration responseHeaderTimeout,
                                                                          base::Duration idleConnTimeout,
                                                                          bool allowInsecureTLS) {
  const std::string key =
      meshServiceKey(cacheID, dialTimeout, responseHeaderTimeout, idleConnTimeout, allowInsecureTLS);
  return cachedTransport(
      key,
      [&]() -> base::Result<http::RoundTripperPtr> {
        auto rt = newMeshServiceRoundTripper(mesh, dialTimeout, responseHeaderTimeout, idleConnTimeout,
                                             allowInsecureTLS);
        if (!rt) return base::Fail(rt.error());
        return http::RoundTripperPtr(std::move(*rt));
      },
      [&] { return currentMeshTransport() == mesh; });
}

base::Result<http::RoundTripperPtr> Edge::meshDialerTransport(const ingressTarget& t, bool https) {
  http::TransportOptions o;
  o.dialTimeout = t.DialTimeout;
  o.responseHeaderTimeout = t.ResponseHeaderTimeout;
  o.idleConnTimeout = t.IdleConnTimeout;
  o.tls.insecureSkipVerify = https;
  // Every request that reaches this transport is for a mesh backend; the Edge outlives its requests.
  o.dial = [this](base::ContextPtr ctx, std::string host, std::string) -> asio::awaitable<base::Result<net::StreamPtr>> {
    std::string serviceID = ctx->Value(std::string(kServiceIDKey));
    std::string peer = ctx->Value(std::string(kTargetPeerIDKey));
    co_return co_await meshServiceStreamDialer_(std::move(ctx), std::move(host), std::move(serviceID), std::move(peer));
  };
  auto tr = http::Transport::New(std::move(o));
  if (!tr) return base::Fail(tr.error());
  return http::RoundTripperPtr(std::move(*tr));
}

std::unordered_map<std::string, http::RoundTripperPtr> Edge::TakeTransportCache() {
  std::unordered_map<std::string, http::RoundTripperPtr> old;
  std::lock_guard lock(transportCacheMu_);
  old.swap(transportCache_);
  transportGeneration_.fetch_add(1, std::memory_order_acq_rel);
  return old;
}

void Edge::ClearTransportCache() {
  for (auto& [key, rt] : TakeTransportCache()) rt->CloseIdleConnections();
}

void Edge::pruneTransportCache(const RouteTable& table) {
  std::unordered_set<std::string> used;
  auto note = [&](const ingressTarget& t) {
    const bool https = base::ToLowerASCII(t.Protocol) == "https";
    auto add = [&](const std::string& ip, int port) {
      const std::string addr = backendAddress(ip, port);
      if (usesMeshBackend(t, Backend{ip, port, 0, true})) {
        // Only https mesh backends are cached; plain ones get a round tripper per request.
        if (https) {
          used.insert(meshServiceKey(meshServiceCacheID(t, addr), t.DialTimeout, t.ResponseHeaderTimeout,
                                     t.IdleConnTimeout, true));
        }
        return;
      }
      used.insert(transportKey(addr, t.DialTimeout, t.ResponseHeaderTimeout, t.IdleConnTimeout, https));
    };
    if (t.Backends.empty()) add(t.TargetIP, t.TargetPort);
    for (const Backend& b : t.Backends) add(b.IP, b.Port);
  };
  for (const auto& [host, list] : table.routes) {
    for (const TargetPtr& t : list.targets) note(*t);
  }
  for (const TargetPtr& t : table.wildcardRoutes) note(*t);

  std::vector<http::RoundTripperPtr> dropped;
  {
    std::lock_guard lock(transportCacheMu_);
    for (auto it = transportCache_.begin(); it != transportCache_.end();) {
      if (used.contains(it->first)) {
        ++it;
      } else {
        dropped.push_back(std::move(it->second));
        it = transportCache_.erase(it);
      }
    }
    if (!dropped.empty()) transportGeneration_.fetch_add(1, std::memory_order_acq_rel);
  }
  for (auto& rt : dropped) rt->CloseIdleConnections();
}

std::size_t Edge::TransportCacheSize() const {
  std::lock_guard lock(transportCacheMu_);
  return transportCache_.size();
}

asio::awaitable<void> Edge::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const std::string host = normalizeHost(r.host);
  // routeFor normalises the path itself (without allocating when it is already clean).
  TargetPtr target = host.empty() ? nullptr : routeFor(host, r.url.path);
  if (!target) {
    w.WriteHeader(404);
    recordIngressRequest("", host, "http", "404", since(start));
    co_return;
  }
  const Backend backend = selectBackend(*target, r);
  if (backend.IP.empty() || backend.Port <= 0) {
    w.WriteHeader(502);
    co_return;
  }
  const std::string addr = backendAddress(backend.IP, backend.Port);

  if (co_await gate_->handleProtectionChallengeSubmission(w, r, *target)) co_return;
  AccessDecision decision = co_await gate_->authorizeRequest(r, *target);
  if (!decision.allowed) {
    co_await gate_->answerDenial(w, r, *target, decision);
    co_return;
  }

  // Only a mesh backend reads the mesh side: other requests take neither its lock nor its count.
  const bool mesh = usesMeshBackend(*target, backend);
  std::shared_ptr<MeshTransport> meshTransport;
  std::string peerID;
  if (mesh) {
    peerID = base::TrimSpace(target->TargetPeerID);
    if (!peerID.empty() && !isMeshAddress(backend.IP)) {
      co_await http::Error(w, "mesh target configuration invalid", 502);
      co_return;
    }
    meshTransport = currentMeshTransport();
    if (!meshTransport && !meshServiceStreamDialer_) {
      co_await http::Error(w, "mesh transport unavailable", 503);
      co_return;
    }
  }
  if (!circuitBreaker_->AllowTraffic(addr)) {
    if (logger_) {
      logger_->Error(circuitOpenLines_.For(addr), "ingress_circuit_open", {{"host", host}, {"target", addr}});
    }
    co_await http::Error(w, "service temporarily unavailable", 503);
    co_return;
  }
  connectionCount counted(*target, backend);
  if (!target->StickyCookieName.empty()) setStickyCookie(w, target->StickyCookieName, backend.IP, backend.Port);

  const int64_t limit = target->MaxRequestBodySize == 0 ? kDefaultMaxRequestBodySize : target->MaxRequestBodySize;
  // Wrapped even without a limit, so that a failed read of the body is known to be the client's.
  limitedBody* limited = nullptr;
  if (r.body != nullptr) {
    auto body = std::make_unique<limitedBody>(std::move(r.body), limit > 0 ? limit : INT64_MAX - 1);
    limited = body.get();
    r.body = std::move(body);
  }

  if (base::EqualFoldASCII(r.header.Get("Upgrade"), "websocket")) {
    co_await handleWebSocket(w, r, target);
    co_return;
  }

  const std::string scheme = base::ToLowerASCII(target->Protocol) == "https" ? "https" : "http";
  const std::string pathPrefix = normalizePathValue(target->Path);

  // Only the mesh dial reads these; they travel with the forwarded request.
  std::string targetPeer = peerID;
  // Only a mesh backend's address can be a registered peer's, so other requests skip the lookup.
  if (targetPeer.empty() && !backend.IP.empty() && mesh) targetPeer = peerIDForIP(backend.IP);
  base::ContextPtr forwardCtx = base::Context::WithValue(r.ctx ? r.ctx : base::Context::Background(), "service_id",
                                                         target->bridgeServiceID());
  if (!targetPeer.empty()) forwardCtx = base::Context::WithValue(forwardCtx, "target_peer_id", targetPeer);

  // A mesh backend goes through the mesh, never the TCP transport: this node has no tunnel interface, so a
  // TCP dial of a mesh address would carry the client's request in clear text over the default route. The
  // mesh dial names the peer when it is known and finds it by the backend's mesh IP otherwise.
  // The per-request round tripper lives on this frame, borrowed like the retry wrapper below.
  std::optional<meshTransportWithTimeout> perRequestMesh;
  base::Result<http::RoundTripperPtr> transport = [&]() -> base::Result<http::RoundTripperPtr> {
    if (!mesh) {
      return GetOrCreateTransport(addr, target->DialTimeout, target->ResponseHeaderTimeout, target->IdleConnTimeout,
                                  scheme == "https");
    }
    if (!meshTransport) return meshDialerTransport(*target, scheme == "https");
    if (scheme == "https") {
      return GetOrCreateMeshServiceTransport(meshTransport, meshServiceCacheID(*target, addr), target->DialTimeout,
                                             target->ResponseHeaderTimeout, target->IdleConnTimeout, true);
    }
    perRequestMesh.emplace();
    perRequestMesh->transport = meshTransport;
    perRequestMesh->DialTimeout = target->DialTimeout;
    perRequestMesh->ResponseHeaderTimeout = target->ResponseHeaderTimeout;
    perRequestMesh->IdleConnTimeout = target->IdleConnTimeout;
    perRequestMesh->UseHTTP2 = target->UseHTTP2OverMesh;
    return http::RoundTripperPtr(http::RoundTripperPtr(), &*perRequestMesh);
  }();
  // The retry wrapper lives for this request only: the proxy borrows it (an owner-less pointer, no count), so
  // it is declared first and destroyed after the proxy.
  std::optional<retryTransport> retry;
  if (transport) retry.emplace(std::move(*transport), requestPathRetryConfig());
  http::ReverseProxy proxy;
  if (retry) proxy.transport = http::RoundTripperPtr(http::RoundTripperPtr(), &*retry);

  // The hooks capture one reference to this, so each fits inside its std::function without a heap block.
  struct Forward {
    Edge& edge;
    http::Request& r;
    const TargetPtr& target;
    const std::string& scheme;
    const std::string& addr;
    const std::string& pathPrefix;
    const std::string& host;
    const base::ContextPtr& forwardCtx;
    limitedBody* limited;
  };
  Forward f{*this, r, target, scheme, addr, pathPrefix, host, forwardCtx, limited};

  proxy.rewrite = [&f](http::ProxyRequest& pr) {
    const http::Request& r = f.r;
    const TargetPtr& target = f.target;
    const std::string& pathPrefix = f.pathPrefix;
    http::ClientRequest& out = pr.out;
    out.scheme = f.scheme;
    out.address = f.addr;
    out.ctx = f.forwardCtx;
    out.host = target->PassHostHeader && !r.host.empty() ? r.host : f.addr;
    if (!r.host.empty()) out.header.Set("X-Forwarded-Host", r.host);
    out.header.Set("X-Forwarded-Proto", r.tls ? "https" : "http");
    const std::string peer = canonicalRemoteAddrIP(r);
    out.header.Del("X-Real-Ip");
    out.header.Del("X-Forwarded-Port");
    // A client's prefix claim is never passed on; the node states the prefix it strips.
    out.header.Del("X-Forwarded-Prefix");
    if (!peer.empty()) {
      out.header.Set("X-Forwarded-For", peer);
      out.header.Set("X-Real-Ip", peer);
    }
    if (pathPrefix != "/") {
      out.header.Set("X-Forwarded-Prefix", pathPrefix);
      std::string path = normalizePathValue(r.url.path);
      if (path.starts_with(pathPrefix)) path.erase(0, pathPrefix.size());
      // A prefix that ends inside a segment (a "regex" route's text) must still leave an absolute path.
      if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
      out.target = http::EscapePath(path);
      if (!r.url.rawQuery.empty()) out.target += "?" + r.url.rawQuery;
    }
    for (const auto& [name, value] : target->SetRequestHeaders) {
      if (http::IsToken(name) && http::ValidFieldValue(value)) out.header.Set(http::CanonicalHeaderKey(name), value);
    }
  };

  proxy.modifyResponse = [&f](http::ClientResponse& resp, const http::Request&) -> base::Status {
    const TargetPtr& target = f.target;
    f.edge.circuitBreaker_->RecordSuccess(f.addr);
    for (const auto& [name, value] : target->SetResponseHeaders) resp.header.Set(http::CanonicalHeaderKey(name), value);
    for (const auto& name : target->ClearResponseHeaders) resp.header.Del(http::CanonicalHeaderKey(name));
    if (target->RewriteRedirects) {
      std::string location = resp.header.Get("Location");
      if (!location.empty()) {
        const std::string upstreamURL = f.scheme + "://" + f.addr;
        if (auto rewritten = rewriteLocation(location, f.r.host, f.pathPrefix, upstreamURL, &f.r)) {
          resp.header.Set("Location", std::move(*rewritten));
        }
      }
    }
    return base::Ok();
  };

  proxy.errorHandler = [&f](http::ResponseWriter& ew, http::Request& er, const base::Error& err) -> asio::awaitable<void> {
    // A client that went away or sent a bad or oversized body says nothing about the backend.
    const bool clientFault = (f.limited != nullptr && f.limited->failed()) || (er.ctx && er.ctx->Done());
    if (!clientFault) f.edge.circuitBreaker_->RecordFailureMsg(f.addr, err.Message());
    ProxyErrorAnswer answer = classifyProxyError(&err);
    if (f.edge.logger_) {
      server::LineBounds& bounds = clientFault ? f.edge.clientProxyErrorLines_ : f.edge.proxyErrorLines_;
      f.edge.logger_->Error(bounds.For(f.addr), "ingress_proxy_error",
                     {{"error", err},
                      {"host", f.host},
                      {"target", f.addr},
                      {"status", answer.status},
                      {"message", answer.message},
                      {"fault_domain", server::LogValue::Raw(errorStatusJSON(answer.domain), "")}});
    }
    co_await http::Error(ew, answer.message, answer.status);
  };

  if (!transport) {
    co_await proxy.errorHandler(w, r, transport.error());
  } else {
    co_await proxy.ServeHTTP(w, r);
  }
  recordIngressRequest(target->ID, host, "http", std::to_string(w.Record().Status()), since(start));
}

asio::awaitable<void> Edge::handleWebSocket(http::ResponseWriter& w, http::Request& r, TargetPtr target) {
  const Backend backend = selectBackend(*target, r);
  if (backend.IP.empty() || backend.Port <= 0) {
    co_await http::Error(w, "backend unavailable", 502);
    co_return;
  }
  const std::string addr = backendAddress(backend.IP, backend.Port);
  const std::string peerID(base::TrimSpace(target->TargetPeerID));
  const bool mesh = usesMeshBackend(*target, backend);
  if (mesh) {
    if (!peerID.empty() && !isMeshAddress(backend.IP)) {
      co_await http::Error(w, "mesh target configuration invalid", 502);
      co_return;
    }
    if (!currentMeshTransport() && !meshServiceStreamDialer_) {
      co_await http::Error(w, "mesh transport unavailable", 503);
      co_return;
    }
  }
  if (!circuitBreaker_->AllowTraffic(addr)) {
    if (logger_) {
      logger_->Error(websocketCircuitOpenLines_.For(addr), "websocket_circuit_open",
                     {{"host", r.host}, {"target", addr}});
    }
    co_await http::Error(w, "service temporarily unavailable", 503);
    co_return;
  }
  connectionCount counted(*target, backend);
  if (!target->StickyCookieName.empty()) setStickyCookie(w, target->StickyCookieName, backend.IP, backend.Port);

  const base::Duration dialTimeout =
      target->DialTimeout > base::Duration::zero() ? target->DialTimeout : kWebSocketDefaultDialTimeout;
  base::ContextPtr dialCtx = base::Context::WithTimeout(r.ctx ? r.ctx : base::Context::Background(), dialTimeout);
  base::Result<net::StreamPtr> dialed = base::Fail("unset");
  if (mesh) {
    std::string ip = backend.IP;
    std::string serviceID = target->bridgeServiceID();
    std::string peer = peerID;
    if (peer.empty() && !ip.empty()) peer = peerIDForIP(ip);
    dialed = co_await dialMeshServiceStream(dialCtx, ip, serviceID, peer);
  } else {
    std::string ip = backend.IP;
    std::string port = std::to_string(backend.Port);
    dialed = co_await http::DialTCP(dialCtx, ip, port);
  }
  if (!dialed) {
    if (logger_) {
      logger_->Error(websocketDialErrorLines_.For(addr), "websocket_dial_error",
                     {{"error", dialed.error()}, {"backend", addr}});
    }
    // A client that hung up during the dial cancelled it: that says nothing about the backend.
    if (!(r.ctx && r.ctx->Done())) circuitBreaker_->RecordFailureMsg(addr, dialed.error().Message());
    co_await http::Error(w, "backend unavailable", 502);
    co_return;
  }

  auto hijacked = http::HijackThrough(w);
  if (!hijacked) {
    (*dialed)->Close();
    // HTTP/2 streams cannot be taken over: answer instead of leaving the client with an empty reply.
    if (hijacked.error().Is(http::ErrNotSupported)) {
      co_await http::Error(w, "websocket upgrade requires an HTTP/1.1 connection", 400);
    } else {
      co_await http::Error(w, "websocket upgrade failed", 500);
    }
    co_return;
  }

  auto session = std::make_shared<wsSession>();
  session->client = std::move(hijacked->stream);
  session->backend = std::move(*dialed);
  auto exec = session->client->GetExecutor();
  const void* key = session.get();
  hijackTracker_.Add(key, [weak = std::weak_ptr<wsSession>(session), exec] {
    asio::post(exec, [weak] {
      if (auto s = weak.lock()) {
        s->closedByNode = true;
        s->CloseBoth();
      }
    });
  });
  struct untrack {
    HijackTracker& tracker;
    const void* key;
    ~untrack() { tracker.Remove(key); }
  } untracked{hijackTracker_, key};

  // The upgrade request as received (path, query and Host untouched), with the forwarding facts the node
  // vouches for in place of any the client sent, then whatever the client sent after its head.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.method, r.requestURI, r.host);
  for (const auto& e : r.header.Entries()) {
    if (e.name == "Host" || isClientForwardingHeader(e.name)) continue;
    for (const auto& v : e.values) head += fmt::format("{}: {}\r\n", e.name, v);
  }
  const std::string peer = canonicalRemoteAddrIP(r);
  if (!peer.empty()) head += fmt::format("X-Forwarded-For: {}\r\nX-Real-Ip: {}\r\n", peer, peer);
  if (!r.host.empty()) head += fmt::format("X-Forwarded-Host: {}\r\n", r.host);
  head += fmt::format("X-Forwarded-Proto: {}\r\n\r\n", r.tls ? "https" : "http");
  // What the client sent past its head goes to the backend only once it has switched protocols: before
  // that it could be a second request, which must not reach the backend raw.
  std::string early = std::move(hijacked->buffered);

  auto fail = [&](const base::Error& err) {
    session->CloseBoth();
    // Only the backend's own failures count against it: not a wait the node or the client ended.
    if (session->closedByNode || (r.ctx && r.ctx->Done())) return;
    circuitBreaker_->RecordFailureMsg(addr, err.Message());
  };
  if (auto st = co_await session->backend->WriteAll(head); !st) {
    fail(st.error().Wrap("websocket: write request: "));
    co_return;
  }

  // The backend's answer head, bounded in time (a silent backend) and size; CloseAll ends the wait too.
  const base::Duration headTimeout = target->ResponseHeaderTimeout > base::Duration::zero()
                                         ? target->ResponseHeaderTimeout
                                         : kWebSocketDefaultHeadTimeout;
  std::string answer;
  {
    http::detail::CloseAfter headTimer(session->backend.get(), headTimeout);
    std::vector<char> buf(kWebSocketReadChunk);
    for (;;) {
      auto n = co_await session->backend->ReadSome(std::span<char>(buf.data(), buf.size()));
      // A read can complete with bytes in the turn the timer fired and closed the backend: the time-out has
      // won, and a head read then must not switch the client onto a connection already closed.
      if (!n || headTimer.Fired()) {
        if (headTimer.Fired()) {
          fail(http::ErrTimeout.WithMessage("websocket: timeout awaiting response headers"));
        } else {
          fail(n.error().Wrap("websocket: read response head: "));
        }
        co_return;
      }
      const std::size_t from = answer.size() >= 3 ? answer.size() - 3 : 0;
      answer.append(buf.data(), *n);
      if (answer.find("\r\n\r\n", from) != std::string::npos) break;
      if (answer.size() > kWebSocketMaxHead) {
        fail(base::Error("websocket: backend response head too large"));
        co_return;
      }
    }
    headTimer.Stop();
  }
  const std::size_t headEnd = answer.find("\r\n\r\n") + 4;
  const int status = wsAnswerStatus(answer);
  if (status < 100 || status > 599) {
    session->backend->Close();
    co_await writeRawError(*session->client, 502, "backend sent a malformed response");
    fail(base::Error("websocket: malformed response status line"));
    co_return;
  }
  if (status != 101) {
    // Not a switch: relayed as the one answer of this connection, then both ends are closed, so the client
    // can never speak to the backend past what the node does per request.
    circuitBreaker_->RecordSuccess(addr);
    co_await relayRefusal(*session, std::string_view(answer).substr(0, headEnd),
                          std::string_view(answer).substr(headEnd), headTimeout);
    session->CloseBoth();
    co_return;
  }
  if (auto st = co_await session->client->WriteAll(answer); !st) {
    // The client went away; the backend did its part.
    session->CloseBoth();
    co_return;
  }
  circuitBreaker_->RecordSuccess(addr);

  auto finished = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  auto done = [session, finished](std::exception_ptr) {
    session->CloseBoth();
    // An expiry in the past also completes a wait that has not started yet.
    finished->expires_at(asio::steady_timer::time_point::min());
  };
  // Both tasks keep the session (and so both streams) alive until each has ended on the closed streams; the
  // handler itself waits only for the first.
  asio::co_spawn(exec, copyStream(session, true, std::move(early)), done);
  asio::co_spawn(exec, copyStream(session, false, std::string()), done);
  boost::system::error_code ec;
  co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace kavren::ingress
