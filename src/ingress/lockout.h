// The in-memory brute-force lockout of password and PIN routes, used when no coordinator holds the counts:
// 5 failures within a 60 s window block the client for 300 s from its last counted failure.
//
// An attempt is reserved (checked and counted) in one step under the table's lock, before its secret is
// compared: a comparison takes tens of milliseconds on the blocking pool, and checking and counting
// separately would let any number of parallel guesses pass the check before the first one is counted. A
// correct secret then clears the entry.
//
// Thread-safe: one mutex guards the table and is never held across anything slow. Entries whose window and
// block have both passed are removed by Sweep (the edge's periodic cache sweep calls it), so the table holds
// only clients with failures in the last minute or an active block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/time.h"

namespace kavren::ingress {

inline constexpr int64_t basicAuthMaxFailures = 5;
inline constexpr base::Duration basicAuthFailureWindow = 60 * base::kSecond;
inline constexpr base::Duration basicAuthBlockDuration = 300 * base::kSecond;

struct basicAuthAttempt {
  int64_t Failures = 0;
  base::Time WindowStart;   // zero: unset
  base::Time LastFailure;   // zero: unset
  base::Time BlockedUntil;  // zero: unset
};

// clientIP + "|" + targetID, with "unknown" for an empty targetID.
std::string basicAuthKey(std::string_view clientIP, std::string_view targetID);

class BasicAuthLockout {
 public:
  explicit BasicAuthLockout(base::NowFunc now = base::SystemNow());

  struct Check {
    int status = 0;  // 0: may try; 429: blocked
    base::Duration retryAfter{0};
  };
  // Whether key is blocked now, and for how long (rounded to whole seconds). An entry whose block has passed
  // is dropped, so counting starts afresh.
  Check Blocked(const std::string& key);

  struct Reservation {
    int status = 0;  // 0: counted, compare the secret; 429: blocked (before or by this attempt)
    base::Duration retryAfter{0};
    bool counted = false;   // the attempt was counted as a failure (false when it was refused as blocked)
    basicAuthAttempt entry;  // the entry after counting
  };
  // Blocked(key), and when not blocked counts one failure at once: a new window when none is open or more
  // than 60 s passed since it opened; the 5th failure of a window (and each later one) blocks for 300 s.
  // A counted attempt whose secret then matches is undone by Clear.
  Reservation Reserve(const std::string& key);

  void Clear(const std::string& key);
  void ClearAll();
  // Removes entries with no open window and no active block; returns how many.
  std::size_t Sweep();
  std::size_t Size() const;
  std::optional<basicAuthAttempt> Get(const std::string& key) const;

 private:
  base::NowFunc now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, basicAuthAttempt> state_;
};

}  // namespace kavren::ingress
