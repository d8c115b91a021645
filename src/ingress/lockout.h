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
//
// SecretTurns is the other half, for both lockout modes: one secret comparison per client and route at a
// time, the next one only after the previous one's outcome has been counted. With the coordinator keeping
// the counts, its lookup and the failure report are separate calls with bcrypt between them; without turns
// every parallel guess would pass the lookup before the first failure is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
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

// Turns per key, handed out in arrival order: at most one Turn of a key exists at a time.
//
// Thread-safe; waiters of one key may sit on different worker threads. A waiter suspends on a timer of its
// own executor (an io_context run by one thread, or a strand), which the releaser expires through a post to
// that executor, so the hand-off never runs a waiter on a foreign thread and no lock is held while anyone
// waits. A key's entry exists only while a Turn of it is held, so the table holds no idle keys.
class SecretTurns {
 public:
  SecretTurns();
  SecretTurns(const SecretTurns&) = delete;
  SecretTurns& operator=(const SecretTurns&) = delete;

  class Turn;
  // The key's turn once every earlier waiter has had and given back its own. An empty Turn when ctx ends
  // first: the waiter has then left the queue. A waiting coroutine that is destroyed (its io_context shut
  // down) leaves the queue too, or passes on a turn handed to it that it never saw.
  boost::asio::awaitable<Turn> Acquire(base::ContextPtr ctx, std::string key);

  // Keys with a turn held (for tests and the debug view).
  std::size_t Size() const;
  // Waiters queued behind key's holder.
  std::size_t Waiting(const std::string& key) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Holds a key's turn until Release or destruction; movable, not copyable. Keeps the table alive, so a Turn
// may outlive its SecretTurns.
class SecretTurns::Turn {
 public:
  Turn() = default;
  Turn(Turn&& o) noexcept : state_(std::move(o.state_)), key_(std::move(o.key_)) {}
  Turn& operator=(Turn&& o) noexcept;
  ~Turn() { Release(); }
  explicit operator bool() const { return state_ != nullptr; }
  // Passes the turn to the next waiter (or drops the key's entry); idempotent.
  void Release();

 private:
  friend class SecretTurns;
  Turn(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}

  std::shared_ptr<State> state_;
  std::string key_;
};

}  // namespace kavren::ingress
