// Upstream choice of the edge: the balancing selectors, the per-backend-address circuit breaker and the signed
// sticky cookie.
//
// Threading: every type here is safe for concurrent use by request tasks, health checks and relays. Each lock
// is held for one operation only and no other lock is taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "ingress/route.h"
#include "net/http/cookie.h"

namespace kavren::net::http {
class Header;
class ResponseWriter;
}  // namespace kavren::net::http

namespace kavren::ingress {

// ip + ":" + port, the ip in brackets when it contains ":"; the breaker key and the upstream URL's host.
std::string backendAddress(std::string_view ip, int port);
// ip + ":" + port, never bracketed; the least-connections key.
std::string backendKeyStatic(std::string_view ip, int port);

// Chooses one backend among candidates (already filtered to healthy, circuit not open, in route order).
// Returns null for an empty list. One instance per route, shared by all of that route's requests.
class BackendSelector {
 public:
  virtual ~BackendSelector() = default;
  virtual const Backend* Select(const std::vector<const Backend*>& candidates) = 0;
};

class RoundRobinSelector final : public BackendSelector {
 public:
  const Backend* Select(const std::vector<const Backend*>& candidates) override;

 private:
  std::atomic<uint64_t> counter_{0};
};

class LeastConnectionsSelector final : public BackendSelector {
 public:
  const Backend* Select(const std::vector<const Backend*>& candidates) override;
  // One in-flight request or WebSocket session more / less for the backend; Decrement never goes below 0.
  void Increment(std::string_view ip, int port);
  void Decrement(std::string_view ip, int port);
  int64_t Count(std::string_view ip, int port) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>> connCounts_;
};

// Smooth position over the summed weights (a weight below 1 counts as 1). The first pick uses position 1:
// weights 3 and 1 give first, first, second, first.
class WeightedSelector final : public BackendSelector {
 public:
  const Backend* Select(const std::vector<const Backend*>& candidates) override;

 private:
  std::mutex mu_;
  int64_t current_ = 0;
};

enum class CircuitState : int { CircuitClosed = 0, CircuitOpen = 1, CircuitHalfOpen = 2 };

// Monotonic clock of the breaker; injectable for tests.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// Per backend address: opens after `threshold` failures in a row, waits `coolDownPeriod`, then admits one probe
// (active admission only); a success closes it, a failure while half-open opens it again. The request path
// uses the passive AllowTraffic, which admits only closed circuits. Entries live until Reset.
// The request path's calls take no lock while every circuit is closed and clean (the usual state):
// AllowTraffic and State read one count, and RecordSuccess writes only when it changes something.
class CircuitBreaker {
 public:
  CircuitBreaker(int threshold, base::Duration coolDownPeriod, MonoClock now = nullptr);

  // Time after which an unfinished probe no longer blocks the next one; 0 or less: never.
  void SetProbeTimeout(base::Duration d);

  bool AllowTraffic(std::string_view addr) const;
  bool AllowRequest(std::string_view addr);
  void RecordSuccess(std::string_view addr);
  // Returns true when this failure opened the circuit.
  bool RecordFailureMsg(std::string_view addr, std::string_view msg);
  bool RecordFailure(std::string_view addr) { return RecordFailureMsg(addr, ""); }
  CircuitState State(std::string_view addr) const;
  int64_t FailureCount(std::string_view addr) const;
  std::string LastError(std::string_view addr) const;
  void Reset(std::string_view addr);
  // Address -> "open", "half-open" or "closed" for every address with a state.
  std::map<std::string, std::string> Snapshot() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    int64_t failures = 0;
    std::optional<CircuitState> state;
    std::optional<TimePoint> lastFailure;
    std::optional<TimePoint> coolDownStart;
    bool probing = false;
    std::optional<TimePoint> probeStarted;
    std::string lastError;
  };
  bool probeExpired(const Entry& e, TimePoint now) const;
  Entry& entry(std::string_view addr);
  const Entry* find(std::string_view addr) const;
  // Keeps the lock-free counts in step around a change of e (under mu_).
  template <typename F>
  void change(Entry& e, F&& f);
  static bool isDirty(const Entry& e);
  static bool isNotClosed(const Entry& e);

  const uint64_t id_;
  std::atomic<int64_t> notClosed_{0};  // entries open or half-open
  std::atomic<int64_t> dirty_{0};      // entries a success would change
  std::atomic<uint64_t> erasures_{0};  // Reset calls: a thread's memory of clean entries is then stale
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;
  int threshold_;
  base::Duration coolDownPeriod_;
  base::Duration probeTimeout_{0};
  MonoClock now_;
};

// Signs and checks sticky-cookie values: B64(ip ":" port) "." B64(HMAC-SHA256(key, payload)), base64url
// without padding.
class stickySigner {
 public:
  explicit stickySigner(std::string key) : key_(std::move(key)) {}
  std::string backendCookie(std::string_view ip, int port) const;
  struct Target {
    std::string ip;
    int port = 0;
  };
  std::optional<Target> validateBackendCookie(std::string_view value) const;

 private:
  mutable std::mutex mu_;
  std::string key_;
};

// The process-wide signer; its 32-byte key is drawn from the secure random source on first use (NewEdge makes
// that happen at start-up), so a restart invalidates every sticky cookie. Aborts when the source fails.
stickySigner& processStickySigner();

inline constexpr int kStickyCookieMaxAgeSeconds = 3600;

// The Set-Cookie value for a sticky cookie; "" when cookieName is not a valid cookie name (nothing is set).
std::string stickyCookieHeader(const stickySigner& signer, std::string_view cookieName, std::string_view ip,
                               int port);
// Adds the Set-Cookie header (process-wide signer).
void setStickyCookie(net::http::ResponseWriter& w, std::string_view cookieName, std::string_view ip, int port);
// The first request cookie named cookieName, validated; nullopt when absent, empty name or invalid.
std::optional<stickySigner::Target> getStickyBackend(const net::http::Header& requestHeader,
                                                     std::string_view cookieName,
                                                     const stickySigner& signer = processStickySigner());
// The value of the first cookie named name in the request's "Cookie" headers (the shared reader of net/http).
inline std::optional<std::string> findRequestCookie(const net::http::Header& requestHeader, std::string_view name) {
  return net::http::RequestCookie(requestHeader, name);
}

}  // namespace kavren::ingress
