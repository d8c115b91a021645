/*
 * Talks to the coordinator's HTTP API on behalf of a node. Public calls go through callWithCB,
 * which asks the circuit breaker first and feeds the outcome back to it; inside, exchange or a
 * request built on the spot adds the token, sends through the shared HTTPClient and hands the
 * answer to a decoder. Decoded values land in locals of the calling coroutine, which are captured
 * by reference and remain valid because the caller awaits the whole exchange. The factories at the
 * end check the URL, settle which trust applies and build the HTTP client.
 */
#include "agent/client.h"

#include <map>
#include <shared_mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/url_check.h"
#include "agent/wire_time.h"
#include "base/json.h"
#include "base/strings.h"

namespace kavren::agent {

// Produced by exchange for an expired token and recognised with base::Is, so that callWithCB can
// tell it from a coordinator that is down.
const base::Error ErrNodeTokenExpired = base::Error::Sentinel("node token expired");

namespace {
// Taken during static initialisation, that is at process start.
const StartInstant kAgentStart{base::Time::Now(), std::chrono::steady_clock::now()};
}  // namespace

// The value is set during this file's dynamic initialisation, so a static initialiser in another
// file must not rely on it.
const StartInstant& AgentStartTime() { return kAgentStart; }

// ---- CircuitBreaker ----

CircuitBreaker::CircuitBreaker(int failureThreshold, base::Duration timeout, NowFunc now)
    : failureThreshold_(failureThreshold), timeout_(timeout), now_(now ? std::move(now) : NowFunc(&Clock::now)) {}

// Only an open breaker refuses. With a timeout of 30 s and the last failure at second 0, a call at
// second 30 is still refused, and the first one after that switches to half-open. From then on
// calls pass freely until Success or Failure settles the state.
bool CircuitBreaker::Allow() {
  std::lock_guard lock(mu_);
  if (state_ == "closed" || state_ == "half-open") return true;
  if (lastFailure_ && now_() - *lastFailure_ > timeout_) {
    state_ = "half-open";
    return true;
  }
  return false;
}

// Closes the breaker from whatever state it is in. lastFailure_ may stay behind, because Allow
// reads it only while open and Failure, the one way to open, sets it anew.
void CircuitBreaker::Success() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  state_ = "closed";
}

// With a threshold of 3, the third failure without a success in between opens the breaker; in
// half-open a single one is enough. A failure that arrives while it is already open moves
// lastFailure_ and so restarts the wait.
void CircuitBreaker::Failure() {
  std::lock_guard lock(mu_);
  ++failures_;
  lastFailure_ = now_();
  if (state_ == "half-open" || failures_ >= failureThreshold_) state_ = "open";
}

// Unlike Success, this also forgets the time of the last failure, leaving the breaker as newly
// built.
void CircuitBreaker::Reset() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  lastFailure_.reset();
  state_ = "closed";
}

std::string CircuitBreaker::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

int CircuitBreaker::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(int failureThreshold, base::Duration timeout) {
  return std::make_unique<CircuitBreaker>(failureThreshold, timeout);
}

// ---- Client ----

Client::Client(std::string coordinatorURL, std::string token, std::shared_ptr<const HTTPClient> http,
               CircuitBreaker::NowFunc breakerClock)
    : CoordinatorURL(std::move(coordinatorURL)),
      Token(std::move(token)),
      http_(std::move(http)),
      cb_(kBreakerFailureThreshold, kBreakerTimeout, std::move(breakerClock)) {}

void Client::ResetCircuitBreaker() { cb_.Reset(); }

// A refused call never runs the exchange and leaves the failure count alone. What counts as a
// failure is any other error the exchange returns, so an answer with a bad status or an
// undecodable body weighs as much as a lost connection.
asio::awaitable<base::Status> Client::callWithCB(Exchange exchange) {
  if (!cb_.Allow()) co_return base::Fail("circuit breaker is open, coordinator unavailable");
  base::Status st = co_await exchange();
  // A token-expired answer proves the coordinator is up; counted as a failure it would let heartbeats spend
  // every half-open probe and lock the rotation that cures it out for good.
  if (st || base::Is(st.error(), ErrNodeTokenExpired)) {
    cb_.Success();
  } else {
    cb_.Failure();
  }
  co_return st;
}

// Without a token the header is left out altogether, rather than sent with an empty bearer value.
void Client::setAuth(HTTPRequest& req) const {
  if (!Token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + Token);
}

// Performs one request and turns the answer into a Status. An empty result decoder means the
// caller does not want the body: it is discarded and a success status alone is enough.
asio::awaitable<base::Status> Client::exchange(base::ContextPtr ctx, std::string method, std::string path,
                                               std::string body, ResultDecoder result) {
  // Determined before method is moved into the request, since the later status checks depend on it
  // too.
  const bool post = method == "POST";
  HTTPRequest req;
  req.Method = std::move(method);
  req.URL = CoordinatorURL + path;
  req.Body = std::move(body);
  if (post) req.Headers.emplace_back("Content-Type", "application/json");
  setAuth(req);
  // 201 counts as success for a POST only; a GET answered with 201 ends in the error return below.
  req.SuccessStatuses = post ? std::vector<long>{200, 201} : std::vector<long>{200};
  req.SuccessBodyLimit = kMaxAnswerBodyBytes;
  req.ErrorBodyLimit = kMaxErrorBodyBytes;
  req.DiscardSuccessBody = !result;

  auto r = co_await http_->Do(std::move(ctx), std::move(req));
  if (!r) co_return base::Fail(r.error());
  const HTTPResponse& resp = *r;
  if (resp.Status == 200 || (post && resp.Status == 201)) {
    if (!result) co_return base::Ok();
    // Size matters only when the body is to be decoded, so this follows the return for calls
    // without a decoder. Refusing here keeps an oversized answer away from the decoder.
    if (resp.BodyTooLarge) {
      co_return base::Fail(base::Errorf("{}: response body exceeds {} bytes", path, kMaxAnswerBodyBytes));
    }
    co_return result(resp.Body);
  }
  // Tested before the error text is built, so that a broken read is not passed off as the
  // coordinator's own message.
  if (resp.BodyReadFailed) co_return base::Fail(base::Errorf("{}: response read error", path));
  // Only a POST can yield the expired-token error, and it needs both the 401 and the header value
  // "1". Any other 401 becomes an ordinary error, which the breaker counts as a failure.
  if (post && resp.Status == 401 && base::EqualFoldASCII(base::TrimSpace(resp.Header("X-Node-Token-Expired")), "1")) {
    co_return base::Fail(ErrNodeTokenExpired);
  }
  co_return base::Fail(base::Errorf("{}: {}", path, base::TrimSpace(resp.Body)));
}

// Takes the payload as a Result so that a serialiser's return value can be passed straight in; a
// failed one ends here and no request is sent.
asio::awaitable<base::Status> Client::doPost(base::ContextPtr ctx, std::string path,
                                             base::Result<std::string> payload, ResultDecoder result) {
  if (!payload) co_return base::Fail(payload.error().Wrap("marshal: "));
  co_return co_await exchange(std::move(ctx), "POST", std::move(path), std::move(*payload), std::move(result));
}

asio::awaitable<base::Status> Client::doGet(base::ContextPtr ctx, std::string path, ResultDecoder result) {
  co_return co_await exchange(std::move(ctx), "GET", std::move(path), {}, std::move(result));
}

asio::awaitable<base::Result<std::vector<PeerStatus>>> Client::FetchPeers(base::ContextPtr ctx) {
  std::vector<PeerStatus> peers;
  base::Status st = co_await callWithCB([&]() -> asio::awaitable<base::Status> {
    co_return co_await doGet(ctx, "/v1/peers", [&](std::string_view body) -> base::Status {
      auto list = DecodePeerList(body);
      if (!list) return base::Fail(list.error());
      // Assigned only after the whole list has decoded, so a bad answer leaves nothing
      // half-filled.
      peers = std::move(*list);
      return base::Ok();
    });
  });
  if (!st) co_return base::Fail(st.error());
  co_return peers;
}

asio::awaitable<base::Status> Client::ReportIngressCertificate(base::ContextPtr ctx,
                                                               types::CertificateRequest report) {
  co_return co_await callWithCB([&]() -> asio::awaitable<base::Status> {
    co_return co_await doPost(ctx, "/v1/ingress/certificates/report", report.ToJson());
  });
}

namespace {

base::Status decodeRelayEntry(const base::json::Value& v, std::vector<RelayInfo>& out) {
  RelayInfo info;
  base::json::ObjectReader r(v);
  r.Str("id", info.ID).Str("public_addr", info.PublicAddr);
  if (auto st = r.Done(); !st) return st;
  // An entry without a public address cannot be dialled and is passed over; it does not fail the
  // rest of the list.
  if (!info.PublicAddr.empty()) out.push_back(std::move(info));
  return base::Ok();
}

}  // namespace

// Accepts two shapes, told apart by the first character after trimming: a plain array of relays,
// or an object with "primary" and "backups". A primary "a:1" with backups "b:2" and "" gives a:1,
// b:2. A blank body takes the object branch.
base::Result<std::vector<RelayInfo>> DecodeRelayList(std::string_view body) {
  std::vector<RelayInfo> out;
  if (base::TrimSpace(body).starts_with("[")) {
    auto doc = base::json::Parse(body);
    base::Status st = doc ? base::json::ReadArray(*doc, [&](const base::json::Value& v) {
      return decodeRelayEntry(v, out);
    })
                          : base::Status(base::Fail(doc.error()));
    if (!st) return base::Fail(st.error().Wrap("decode relays array: "));
    return out;
  }
  auto doc = base::json::Parse(body);
  base::Status st;
  if (!doc) {
    st = base::Fail(doc.error());
  } else {
    base::json::ObjectReader r(*doc);
    // Both readers append to the same vector and the primary is read first, which puts it ahead of
    // the backups.
    r.Object("primary", [&](const base::json::Value& v) { return decodeRelayEntry(v, out); })
        .Array("backups", [&](const base::json::Value& v) { return decodeRelayEntry(v, out); });
    st = r.Done();
  }
  if (!st) return base::Fail(st.error().Wrap("decode relays object: "));
  return out;
}

// Shared by request and rotation, which differ only in the path. The decoder fills `out` field by
// field and may stop halfway, but `out` is returned only when the entire call succeeded.
asio::awaitable<base::Result<NodeTokenResult>> Client::nodeToken(base::ContextPtr ctx, std::string path,
                                                                 std::string nodeID) {
  base::json::Writer w;
  w.BeginObject().Key("node_id").String(nodeID).EndObject();
  std::string payload = w.Take();
  NodeTokenResult out;
  base::Status st = co_await callWithCB([&]() -> asio::awaitable<base::Status> {
    co_return co_await doPost(ctx, path, payload, [&](std::string_view body) -> base::Status {
      auto doc = base::json::Parse(body);
      if (!doc) return base::Fail(doc.error());
      base::json::ObjectReader r(*doc);
      r.Str("token", out.Token);
      if (auto done = r.Done(); !done) return done;
      if (auto t = ReadTimeKey(*doc, "expires_at", out.ExpiresAt); !t) return t;
      return ReadTimeKey(*doc, "grace_until", out.GraceUntil);
    });
  });
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

asio::awaitable<base::Result<NodeTokenResult>> Client::RequestNodeToken(base::ContextPtr ctx, std::string nodeID) {
  co_return co_await nodeToken(std::move(ctx), "/v1/auth/node-token", std::move(nodeID));
}

asio::awaitable<base::Result<NodeTokenResult>> Client::RotateNodeToken(base::ContextPtr ctx, std::string nodeID) {
  co_return co_await nodeToken(std::move(ctx), "/v1/auth/node-token/rotate", std::move(nodeID));
}

// Builds its own GET instead of using doGet, with the same body limits and token. The status is
// checked first, then the size, and only then is the body decoded.
asio::awaitable<base::Result<std::vector<RelayInfo>>> Client::FetchRelayInfos(base::ContextPtr ctx) {
  constexpr std::string_view kPath = "/v1/relays";
  std::vector<RelayInfo> relays;
  base::Status st = co_await callWithCB([&]() -> asio::awaitable<base::Status> {
    HTTPRequest req;
    req.Method = "GET";
    req.URL = CoordinatorURL + std::string(kPath);
    setAuth(req);
    req.SuccessStatuses = {200};
    req.SuccessBodyLimit = kMaxAnswerBodyBytes;
    req.ErrorBodyLimit = kMaxErrorBodyBytes;
    auto r = co_await http_->Do(ctx, std::move(req));
    if (!r) co_return base::Fail(r.error());
    if (r->Status != 200) {
      if (r->BodyReadFailed) co_return base::Fail(base::Errorf("{}: response read error", kPath));
      co_return base::Fail(base::Errorf("{}: {}", kPath, base::TrimSpace(r->Body)));
    }
    if (r->BodyTooLarge) {
      co_return base::Fail(base::Errorf("read response body: body exceeds {} bytes", kMaxAnswerBodyBytes));
    }
    auto list = DecodeRelayList(r->Body);
    if (!list) co_return base::Fail(list.error());
    relays = std::move(*list);
    co_return base::Ok();
  });
  if (!st) co_return base::Fail(st.error());
  co_return relays;
}

// Needs no breaker of its own, since FetchRelayInfos goes through it. The order is kept, and no
// address is empty because DecodeRelayList has dropped those entries.
asio::awaitable<base::Result<std::vector<std::string>>> Client::FetchRelays(base::ContextPtr ctx) {
  auto infos = co_await FetchRelayInfos(std::move(ctx));
  if (!infos) co_return base::Fail(infos.error());
  std::vector<std::string> addrs;
  addrs.reserve(infos->size());
  for (auto& info : *infos) addrs.push_back(std::move(info.PublicAddr));
  co_return addrs;
}

// Hands out a shared snapshot: a caller's copy stays alive and unchanged when SetAutoUpdateConfig
// swaps in another. The mutex guards the pointer only, so a config must not be modified once it
// has been set.
std::shared_ptr<const AutoUpdateConfig> Client::GetAutoUpdateConfig() const {
  std::lock_guard lock(autoUpdateMu_);
  return autoUpdateCfg_;
}

void Client::SetAutoUpdateConfig(std::shared_ptr<const AutoUpdateConfig> cfg) {
  std::lock_guard lock(autoUpdateMu_);
  autoUpdateCfg_ = std::move(cfg);
}

// ---- construction ----

base::Result<std::shared_ptr<Client>> NewClientWithOptions(std::string_view coordinatorURL, std::string token,
                                                           const ClientOptions& options) {
  // A view into the caller's string, valid for this call only; the Client gets its own copy at the
  // end.
  std::string_view url = base::TrimSpace(coordinatorURL);
  if (url.empty()) return base::Fail("coordinator URL is required");
  auto parts = ParseURLParts(url);
  if (!parts) return base::Fail(parts.error().Wrap("invalid coordinator URL: "));
  // Checked here so that a wrong scheme fails at construction and not at the first request.
  if (parts->Scheme != "http" && parts->Scheme != "https") {
    return base::Fail(base::Errorf("coordinator URL must use http:// or https:// scheme, got: {}", parts->Scheme));
  }
  // A port alone ("http://:8080") names no host either.
  if (parts->Hostname.empty()) return base::Fail("coordinator URL must have a host");

  // Zero and negative timeouts both select the default, so neither can be used to ask for no
  // limit.
  const base::Duration timeout = options.Timeout > base::Duration::zero() ? options.Timeout : kClientTimeout;
  CoordinatorTrustPtr trust = options.Trust;
  // A trust object passed in wins, and the path is then not read. With neither given, trust stays
  // null and is passed on like that.
  if (!trust && !options.MeshCACertPath.empty()) {
    auto loaded = CoordinatorTrust::Load(options.MeshCACertPath);
    if (!loaded) return base::Fail(loaded.error());
    trust = std::move(*loaded);
  }
  auto http = std::make_shared<const HTTPClient>(CoordinatorClientConfig(trust, timeout));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes have been stripped because the request paths begin with one; a base ending in
  // "/" joined to "/v1/peers" would contain "//".
  return std::make_shared<Client>(std::string(url), std::move(token), std::move(http), options.BreakerClock);
}

base::Result<std::shared_ptr<Client>> NewClient(std::string_view coordinatorURL, std::string token) {
  return NewClientWithOptions(coordinatorURL, std::move(token), ClientOptions{});
}

std::shared_ptr<const HTTPClient> createPinnedHTTPClient(const std::string& caPath, base::Duration timeout) {
  static std::shared_mutex cacheMu;
  static std::map<std::string, std::shared_ptr<const HTTPClient>> cache;  // entries are never removed
  // Clients without a CA path are built afresh for each call and never enter the cache.
  if (caPath.empty()) return std::make_shared<HTTPClient>(CoordinatorClientConfig(nullptr, timeout));
  {
    // Most calls should end here, where readers do not block one another. The inner scope releases
    // the lock before the exclusive one is taken, since a shared_mutex cannot be upgraded and the
    // thread would block on itself.
    std::shared_lock lock(cacheMu);
    if (auto it = cache.find(caPath); it != cache.end()) return it->second;
  }
  std::unique_lock lock(cacheMu);
  // Looked up a second time because another thread may have added the path between the two locks.
  // Loading happens under the exclusive lock, so threads asking for the same new path end up with
  // one client.
  if (auto it = cache.find(caPath); it != cache.end()) return it->second;
  auto trust = CoordinatorTrust::Load(caPath);
  if (!trust) return std::make_shared<HTTPClient>(CoordinatorClientConfig(nullptr, timeout));
  auto client = std::make_shared<HTTPClient>(CoordinatorClientConfig(*trust, timeout));
  cache.emplace(caPath, client);
  return client;
}

}  // namespace kavren::agent
