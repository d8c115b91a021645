// Login-failure detection: counts 401 answers on "/v1/auth/login" and "/v1/auth/session" per client address
// and per subnet over 60 s, and says when ten from one address, or thirty from one subnet, are crossed, at
// most once a minute per address and path (and per subnet and path), so that the WAF middleware can log a
// brute-force or session-enumeration event.
//
// The fire tables forget an entry 120 s after its detection (pruned at most once per second); an entry a
// minute old no longer holds anything back, so pruning changes no answer. Each table holds at most the
// counters' maxKeys entries: a detection that finds its table full of detections younger than a minute is
// reported but not remembered, so a wide attack may be reported more often than once a minute, never less.
//
// Threading: thread-safe and synchronous; the counters have their own mutexes and the detector's mutex
// guards only the fire tables, held for one decision. The process-wide detector (GetAuthPathDetector) is
// never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/time.h"
#include "waf/pressure.h"

namespace kavren::waf {

inline constexpr std::string_view kAuthLoginPath = "/v1/auth/login";
inline constexpr std::string_view kAuthSessionPath = "/v1/auth/session";

struct authPathKey {
  std::string clientIP;
  std::string path;
  bool operator==(const authPathKey&) const = default;
};

struct authPathOutcome {
  bool fired = false;
  bool escalate = false;  // always false in this node
};

class authPathDetector {
 public:
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kAddressThreshold = 10;
  static constexpr int64_t kSubnetThreshold = 30;
  // Detections of one key are at least this far apart.
  static constexpr int64_t kFireSpacingSeconds = 60;
  static constexpr int64_t kFireMemorySeconds = 120;

  explicit authPathDetector(windowCounter::Options counters = {});
  authPathDetector(const authPathDetector&) = delete;
  authPathDetector& operator=(const authPathDetector&) = delete;

  // One 401 answer to clientIP on path at now. Nothing is counted for an address that is empty after
  // trimSpaceLower, or for a path other than the two auth paths (compared exactly); the address is counted
  // in its trimSpaceLower form.
  authPathOutcome RecordWithEscalation(std::string_view clientIP, std::string_view path, base::Time now);

 private:
  struct keyHash {
    std::size_t operator()(const authPathKey& k) const;
  };
  // Whether a key whose count crossed its threshold fires now; remembers the detection.
  template <typename Table, typename Key>
  bool fire(Table& table, Key&& key, int64_t now);
  void prune(int64_t now);

  const std::size_t maxEntries_;
  windowCounter counter_;        // address "|" path
  windowCounter subnetCounter_;  // subnet key "|" path
  std::mutex mu_;
  std::unordered_map<authPathKey, int64_t, keyHash> lastFired_;
  std::unordered_map<std::string, int64_t> lastSubnetFire_;  // subnet key "|" path
  std::optional<int64_t> lastPrune_;  // Unix second of the last prune
};

// The process-wide detector, made on the first call (safe under concurrent first calls).
authPathDetector& GetAuthPathDetector();

// The rule id and name of a detection on path: "/v1/auth/login" gives "kavren.auth.brute_force" and
// "WAF-Log-Brute-Force", "/v1/auth/session" "kavren.auth.session_enumeration" and
// "WAF-Log-SessionEnumeration", anything else two empty texts.
std::pair<std::string_view, std::string_view> authPathRuleFor(std::string_view path);

}  // namespace kavren::waf
