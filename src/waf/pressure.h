// Abuse-pressure scoring: per-client sliding windows of whole Unix seconds, turned into "allow", "challenge",
// "throttle" or "block" for the WAF middleware to act on.
//
// windowCounter counts hits per key in per-second buckets. A key that has been idle for more than its largest
// window plus 30 s is removed by a sweep that runs at most once per second per counter (a flood from many
// addresses would otherwise make every request walk every key); the sweep walks the keys from the least
// recently hit and stops at the first one still live. Removing an idle key never changes an answer (as long
// as a counter is always asked with the same windows, as every counter here is): its buckets are all too old
// to count. Memory is bounded: a counter holds at most maxKeys keys (when full, idle keys go first, then the
// least recently hit key gives way; while a flood of new keys goes on only keys far too slow to reach any
// threshold are lost), and a key longer than kMaxKeyBytes is kept as its first bytes plus a hash of the whole.
// A clock that steps backwards delays the removal of keys hit before the step; the cap still holds.
//
// pressureDetector feeds six counters per request (client address, subnet, path, address and path, user
// agent and path, path without cookies), scores the counts and keeps totals and the last 200 non-allow
// decisions. The process-wide detector (GetPressureDetector) is never destroyed.
//
// Threading: everything here is thread-safe and synchronous. Each counter has its own mutex, held for one
// count (including its sweep); the detector's mutex guards only its totals and recent events. The counter
// updates of one evaluation are not atomic as a group.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "base/netip.h"
#include "base/time.h"
#include "waf/pressure_event.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

// Hits of one key per window length (seconds). A window without hits is absent and reads as 0.
class windowCounts {
 public:
  int64_t Get(int64_t window) const;
  bool Has(int64_t window) const;
  std::size_t size() const { return hits_.size(); }
  bool empty() const { return hits_.empty(); }
  auto begin() const { return hits_.begin(); }
  auto end() const { return hits_.end(); }

 private:
  friend class windowCounter;
  void add(int64_t window, int64_t hits);
  boost::container::small_vector<std::pair<int64_t, int64_t>, 4> hits_;
};

class windowCounter {
 public:
  static constexpr std::size_t kDefaultMaxKeys = 20'000;
  // Longer keys (long paths) are kept as their first bytes, "#" and 16 hex digits of a hash of the whole.
  static constexpr std::size_t kMaxKeyBytes = 192;
  // A key idle for more than its largest window plus this is removed by the sweep.
  static constexpr int64_t kIdleGraceSeconds = 30;
  // A bucket aged the largest window plus this or more is deleted.
  static constexpr int64_t kBucketGraceSeconds = 2;

  struct Options {
    std::size_t maxKeys = kDefaultMaxKeys;  // at least 1
    // The sweep runs when at least this many seconds passed since the last one (0: on every call).
    int64_t sweepSpacingSeconds = 1;
  };

  windowCounter() : windowCounter(Options{}) {}
  explicit windowCounter(Options options);
  ~windowCounter();
  windowCounter(const windowCounter&) = delete;
  windowCounter& operator=(const windowCounter&) = delete;

  // Records one hit of key at Unix second now, then gives the key's hits per window: a window of w seconds
  // covers the current second and the w - 1 before it. Deletes the key's buckets aged the largest window plus
  // 2 s or more. Empty for an empty key (nothing is recorded).
  windowCounts AddAndCount(std::string_view key, int64_t now, std::span<const int64_t> windows);
  // The same answer without recording a hit; empty for an unknown key. Sweeps no other key.
  windowCounts Count(std::string_view key, int64_t now, std::span<const int64_t> windows);

  // Keys held; live keys given up for a new one because the counter was full; sweeps run.
  std::size_t Size() const;
  uint64_t Evicted() const;
  uint64_t Sweeps() const;

 private:
  struct bucket {
    int64_t second;
    int64_t hits;
  };
  struct counterEntry {
    boost::container::small_vector<bucket, 2> buckets;  // ascending seconds
    int64_t lastSeen = 0;
    const std::string* key = nullptr;  // the map's own key of this entry
    boost::intrusive::list_member_hook<> hook;
  };
  using touchList = boost::intrusive::list<
      counterEntry, boost::intrusive::member_hook<counterEntry, boost::intrusive::list_member_hook<>,
                                                  &counterEntry::hook>>;
  // Keys are client-chosen texts (paths): hashed from a per-process random start, so that no client can pick
  // keys that all land in one chain of the table.
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };

  using storedKeyBuffer = std::array<char, kMaxKeyBytes>;
  // key, or the cut form of a long key written into buf.
  static std::string_view storedKey(std::string_view key, storedKeyBuffer& buf);
  static windowCounts tally(counterEntry& e, int64_t now, std::span<const int64_t> windows);
  void sweep(int64_t now, int64_t maxWindow);
  void erase(counterEntry& e);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, counterEntry, keyHash, std::equal_to<>> entries_;
  touchList byTouch_;  // least recently hit first
  std::optional<int64_t> lastSweep_;  // Unix second of the last sweep
  uint64_t evicted_ = 0;
  uint64_t sweeps_ = 0;
};

// One counter reading behind a pressure score; names are the detector's own literals.
struct pressureSignal {
  std::string_view name;
  int64_t count = 0;
};

// The signals of one evaluation, in the order the detector reads them.
class pressureSignals {
 public:
  static constexpr std::size_t kMax = 11;
  void Set(std::string_view name, int64_t count);
  int64_t Get(std::string_view name) const;  // 0 when absent
  bool Has(std::string_view name) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  boost::container::static_vector<pressureSignal, kMax> items_;
};

struct pressureResult {
  std::string Action = "allow";  // "allow", "challenge", "throttle" or "block"
  int Score = 0;
  std::string Reason;  // the reasons of the tests that held, joined with ", "
  pressureSignals Signals;
};

struct pressureTotals {
  uint64_t challenges = 0;
  uint64_t throttles = 0;
  uint64_t blocks = 0;
};

// The score, reason and action of a set of signals (the detector's table; "no_cookie_path_10s" is read only
// when present, the auth signals add nothing). Signals are copied into the result.
pressureResult scorePressure(const pressureSignals& signals);

class pressureDetector {
 public:
  static constexpr std::size_t kRecentEvents = 200;

  explicit pressureDetector(base::NowFunc now = base::SystemNow(), windowCounter::Options counters = {});
  pressureDetector(const pressureDetector&) = delete;
  pressureDetector& operator=(const pressureDetector&) = delete;

  // Counts the request and scores it. clientIP is the client address as the WAF resolves it (getClientIP
  // with trustedProxies); trustedProxies also decide IsTrustedInternalRequest. A null request or a
  // trusted-internal one gives "allow" with score 0, no reason and no signals, and counts nothing.
  pressureResult Evaluate(const net::http::Request* r, std::string_view clientIP,
                          const std::vector<base::Prefix>& trustedProxies);
  // Evaluate of a request the caller has already found not trusted-internal (the middleware knows it per
  // request): counts and scores it.
  pressureResult Score(const net::http::Request& r, std::string_view clientIP);

  pressureTotals Totals() const;
  // The last non-allow decisions, newest first.
  std::vector<PressureEvent> RecentEvents() const;

 private:
  void recordResult(const pressureResult& res, const net::http::Request& r, std::string_view clientIP,
                    base::Time at);

  base::NowFunc now_;
  windowCounter ipCounter_;
  windowCounter subnetCounter_;
  windowCounter pathCounter_;
  windowCounter ipPathCounter_;
  windowCounter userAgentPath_;
  windowCounter noCookiePathCounter_;
  windowCounter authFailureCounter_;  // nothing feeds it in this node: reads 0
  windowCounter authConcurrent_;      // likewise
  mutable std::mutex mu_;
  pressureTotals totals_;
  std::deque<PressureEvent> recentEvents_;  // newest first
};

// The process-wide detector, made on the first call (safe under concurrent first calls).
pressureDetector& GetPressureDetector();

// The event of a decision: the action and its status, the client address and its subnet key, the normalised
// path and user agent, the method, score, reason and signals, decided at `at`.
PressureEvent newPressureEvent(const pressureResult& res, const net::http::Request& r, std::string_view clientIP,
                               base::Time at);

// "block" 403, "throttle" 429, "challenge" 401, anything else 200.
int pressureActionStatus(std::string_view action);

// Trimmed of white space and ASCII lower-cased; "/" when that is empty.
std::string normalizePressurePath(std::string_view path);
// ASCII lower-cased and trimmed; "unknown" when empty; cut to its first 96 bytes.
std::string normalizePressureUserAgent(std::string_view userAgent);
// The trimmed text is an address in 127.0.0.0/8 or ::1 (IPv4-mapped forms included).
bool isLoopbackIP(std::string_view ip);
// Spaces, tabs, CR and LF removed at both ends; ASCII capitals made small.
std::string trimSpaceLower(std::string_view text);

}  // namespace kavren::waf
