// The coordinator client: JSON over HTTP(S) under "/v1/", a bearer token, and a circuit breaker of its own.
//
// Ownership and threading: a Client is held by shared_ptr; its operations are coroutines that may run on any
// executor and concurrently (each exchange is its own request; the breaker is guarded by its own mutex,
// never held across an exchange). The exchange itself runs on the transport's thread (http_client.h), never
// on the caller's. `Token` is written only by the task that owns the Client (the heartbeat after a rotation).
//
// Errors: operations return the texts of the tables below unchanged to their callers, who log them; a token
// never appears in any of them. No operation retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/coordinator_trust.h"
#include "agent/heartbeat_records.h"
#include "agent/heartbeat_request.h"
#include "agent/http_client.h"
#include "agent/peer_status.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "types/certificate.h"

namespace kavren::agent {

namespace asio = boost::asio;

// "node token expired": a POST answered 401 with "X-Node-Token-Expired: 1". Compare with base::Is.
extern const base::Error ErrNodeTokenExpired;

// When the agent layer was initialised (at process start): the process start time of the node statistics.
struct StartInstant {
  base::Time Wall;
  std::chrono::steady_clock::time_point Monotonic;
};
const StartInstant& AgentStartTime();

inline constexpr base::Duration kClientTimeout = 15 * base::kSecond;
inline constexpr int kBreakerFailureThreshold = 5;
inline constexpr base::Duration kBreakerTimeout = 30 * base::kSecond;
// Body caps, so that a broken coordinator cannot exhaust memory: an error text keeps the first 64 KiB of
// its body, an answer above 16 MiB fails.
inline constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;
inline constexpr std::size_t kMaxAnswerBodyBytes = 16u << 20;

// "closed" -> (threshold failures in a row) -> "open" -> (strictly more than `timeout` after the last
// failure, on the next Allow) -> "half-open", which lets every call through until one records a result:
// a success closes it, a failure opens it again at once (the count is not cleared on the way).
class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  CircuitBreaker(int failureThreshold, base::Duration timeout, NowFunc now = {});

  bool Allow();
  void Success();
  void Failure();
  void Reset();
  std::string State() const;
  int Failures() const;

 private:
  mutable std::mutex mu_;
  int failures_ = 0;
  std::optional<Clock::time_point> lastFailure_;
  std::string state_ = "closed";
  const int failureThreshold_;
  const base::Duration timeout_;
  NowFunc now_;
};

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(int failureThreshold, base::Duration timeout);

struct ClientOptions {
  // The node's coordinator trust (coordinator_trust.h): when set, it decides and MeshCACertPath is not read.
  CoordinatorTrustPtr Trust;
  // A PEM CA file: when set (and no Trust), the client trusts only its certificates (else the system's roots).
  std::string MeshCACertPath;
  // Left empty by the node. Tests shorten the overall time-out (0: 15 s) and fake the breaker's clock.
  base::Duration Timeout{0};
  CircuitBreaker::NowFunc BreakerClock;
};

// The answer of the node-token request and rotation: absent times are the zero time.
struct NodeTokenResult {
  std::string Token;  // may be empty: the caller decides what that means
  base::Time ExpiresAt;
  base::Time GraceUntil;
};

// One entry of GET /v1/relays.
struct RelayInfo {
  std::string ID;          // "id"
  std::string PublicAddr;  // "public_addr": host and port
};

// Decodes a /v1/relays answer: a JSON array of entries, or an object {"primary": {...}, "backups": [...]}
// (primary first). Entries with an empty address are dropped; the rest come as they are. Errors: "decode relays
// array: <cause>", "decode relays object: <cause>" (also for an empty body).
base::Result<std::vector<RelayInfo>> DecodeRelayList(std::string_view body);

class Client {
 public:
  // Decodes a success answer's body into the caller's record; absent when the answer is ignored.
  using ResultDecoder = std::function<base::Status(std::string_view body)>;
  // One exchange run through the breaker.
  using Exchange = std::function<asio::awaitable<base::Status>()>;

  Client(std::string coordinatorURL, std::string token, std::shared_ptr<const HTTPClient> http,
         CircuitBreaker::NowFunc breakerClock = {});

  std::string CoordinatorURL;  // trimmed, no trailing "/"; paths are appended as they are
  std::string Token;           // bearer token; empty: no Authorization header

  void ResetCircuitBreaker();
  CircuitBreaker& Breaker() { return cb_; }
  const HTTPClient& HTTP() const { return *http_; }

  // Refused by an open breaker: "circuit breaker is open, coordinator unavailable", nothing sent. Otherwise
  // any error of the exchange but ErrNodeTokenExpired (the coordinator answered) is a breaker failure; the
  // error is returned unchanged.
  asio::awaitable<base::Status> callWithCB(Exchange exchange);

  // The generic exchanges (success: 200/201 for POST, 200 for GET). payload is the encoded JSON, or the
  // encoder's error ("marshal: <cause>"). Errors: transport errors unchanged; the decoder's error; "<path>:
  // response read error"; ErrNodeTokenExpired (POST only); "<path>: <trimmed body>".
  asio::awaitable<base::Status> doPost(base::ContextPtr ctx, std::string path, base::Result<std::string> payload,
                                       ResultDecoder result = nullptr);
  asio::awaitable<base::Status> doGet(base::ContextPtr ctx, std::string path, ResultDecoder result = nullptr);

  // GET /v1/peers: the coordinator's peer list in its order (null gives an empty list).
  asio::awaitable<base::Result<std::vector<PeerStatus>>> FetchPeers(base::ContextPtr ctx);
  // POST /v1/ingress/certificates/report; the answer is not read.
  asio::awaitable<base::Status> ReportIngressCertificate(base::ContextPtr ctx, types::CertificateRequest report);

  // POST /v1/auth/node-token and /v1/auth/node-token/rotate with {"node_id": nodeID} (the id as given).
  asio::awaitable<base::Result<NodeTokenResult>> RequestNodeToken(base::ContextPtr ctx, std::string nodeID);
  asio::awaitable<base::Result<NodeTokenResult>> RotateNodeToken(base::ContextPtr ctx, std::string nodeID);
  // GET /v1/relays: the relays' addresses (FetchRelays) or entries (FetchRelayInfos), primary first. No
  // token-expiry test. Errors besides the shared ones: "/v1/relays: response read error", "/v1/relays:
  // <trimmed body>", "read response body: <cause>" and those of DecodeRelayList.
  asio::awaitable<base::Result<std::vector<std::string>>> FetchRelays(base::ContextPtr ctx);
  asio::awaitable<base::Result<std::vector<RelayInfo>>> FetchRelayInfos(base::ContextPtr ctx);

  // POST /v1/heartbeat, eight forms: with or without a kind, renewal (asks for a new mesh certificate) or
  // not, command results or none. The body also carries "os" "linux", the environment class, the build
  // version, the current trust-health report and the host fingerprint, taken at each call. An empty id fails
  // at once with "node id is empty" (nothing sent, breaker untouched). On success the answer's auto-update
  // record (or its absence) replaces the stored one.
  using Endpoints = std::vector<std::string>;
  using CommandResults = std::vector<AgentCommandResult>;
  using OptStats = std::optional<types::NodeStats>;
  using OptInventory = std::optional<NodeInventory>;
  asio::awaitable<base::Result<HeartbeatResponse>> Heartbeat(base::ContextPtr ctx, std::string id, Endpoints endpoints,
                                                             std::string e2ePublicKey, OptStats stats,
                                                             OptInventory inventory);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithCommandResults(
      base::ContextPtr ctx, std::string id, Endpoints endpoints, std::string e2ePublicKey, OptStats stats,
      OptInventory inventory, CommandResults results);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithKind(base::ContextPtr ctx, std::string kind,
                                                                     std::string id, Endpoints endpoints,
                                                                     std::string e2ePublicKey, OptStats stats,
                                                                     OptInventory inventory);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithKindAndCommandResults(
      base::ContextPtr ctx, std::string kind, std::string id, Endpoints endpoints, std::string e2ePublicKey,
      OptStats stats, OptInventory inventory, CommandResults results);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithRenewal(base::ContextPtr ctx, std::string id,
                                                                        Endpoints endpoints, std::string e2ePublicKey,
                                                                        OptStats stats, OptInventory inventory);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithRenewalAndCommandResults(
      base::ContextPtr ctx, std::string id, Endpoints endpoints, std::string e2ePublicKey, OptStats stats,
      OptInventory inventory, CommandResults results);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithRenewalAndKind(
      base::ContextPtr ctx, std::string kind, std::string id, Endpoints endpoints, std::string e2ePublicKey,
      OptStats stats, OptInventory inventory);
  asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatWithRenewalAndKindAndCommandResults(
      base::ContextPtr ctx, std::string kind, std::string id, Endpoints endpoints, std::string e2ePublicKey,
      OptStats stats, OptInventory inventory, CommandResults results);

  std::shared_ptr<const AutoUpdateConfig> GetAutoUpdateConfig() const;
  void SetAutoUpdateConfig(std::shared_ptr<const AutoUpdateConfig> cfg);

 private:
  void setAuth(HTTPRequest& req) const;
  asio::awaitable<base::Result<NodeTokenResult>> nodeToken(base::ContextPtr ctx, std::string path,
                                                           std::string nodeID);
  asio::awaitable<base::Result<HeartbeatResponse>> heartbeat(base::ContextPtr ctx, HeartbeatRequest req);
  asio::awaitable<base::Status> exchange(base::ContextPtr ctx, std::string method, std::string path,
                                         std::string body, ResultDecoder result);

  std::shared_ptr<const HTTPClient> http_;
  CircuitBreaker cb_;
  mutable std::mutex autoUpdateMu_;
  std::shared_ptr<const AutoUpdateConfig> autoUpdateCfg_;
};

// Errors: "coordinator URL is required", "invalid coordinator URL: <cause>", "coordinator URL must use
// http:// or https:// scheme, got: <scheme>", "coordinator URL must have a host", "create certificate
// pinner: <cause>" (a MeshCACertPath that cannot be used; an options.Trust was checked when it was loaded).
base::Result<std::shared_ptr<Client>> NewClientWithOptions(std::string_view coordinatorURL, std::string token,
                                                           const ClientOptions& options);
base::Result<std::shared_ptr<Client>> NewClient(std::string_view coordinatorURL, std::string token);

// An HTTP client that trusts only the CA file at caPath, cached per path for the process's lifetime (a cached
// client keeps its own time-out). An empty path, or a file that is missing or holds no certificate, gives an
// uncached client on the system's trust roots and reports nothing.
std::shared_ptr<const HTTPClient> createPinnedHTTPClient(const std::string& caPath, base::Duration timeout);

}  // namespace kavren::agent
