// StopSignal and Context: cancellation that crosses threads.
//
// Both are thread-safe. Callbacks registered with OnCancel/OnStop run once, on the thread that cancels (a
// deadline is fired by one process-wide timer thread), or at once on the registering thread when already
// cancelled; they must be short and must not block. Wait() suspends a coroutine until cancellation and resumes
// it on its own executor (an io_context run by one thread, or a strand).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"

namespace kavren::base {

namespace asio = boost::asio;

// Sentinels of Context::Err().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Unregisters its callback when destroyed (or Reset), so a callback never outlives what it captured: if the
// callback is running on another thread at that moment, Reset waits for it to return. (So a callback must not
// wait for a thread that is destroying that same callback's registration.)
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<void> owner, uint64_t id, void (*remove)(void*, uint64_t))
      : owner_(std::move(owner)), id_(id), remove_(remove) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<void> owner_;
  uint64_t id_ = 0;
  void (*remove_)(void*, uint64_t) = nullptr;
};

// Cancellation with an optional deadline and a few typed text values, in a tree: cancelling a parent cancels
// its children. Create with Background(), WithCancel(), WithDeadline(), WithTimeout(), WithValue().
//
// A value context has no cancellation state of its own: it answers Done/Err/OnCancel/Wait from its nearest
// ancestor that has one, so it costs one allocation and no lock to make. Cancelling a value context itself still
// cancels just it and its descendants.
class Context : public std::enable_shared_from_this<Context> {
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;

  // A fresh root each call: no deadline, cancelled by nothing but its own Cancel().
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // The child's deadline is the earlier of parent's and `deadline`; it is cancelled with
  // ErrDeadlineExceeded when it passes (a timer thread fires it).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);  // timeout <= 0: already expired
  static ContextPtr WithValue(const ContextPtr& parent, std::string key, std::string value);

  explicit Context(Key) {}  // for make_shared inside the factories only
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its descendants with ErrCanceled (first cancellation wins); descendants take the
  // cause of their ancestor.
  void Cancel();
  void CancelWith(const Error& cause);
  bool Done() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded (or the CancelWith cause) once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Value for key from this context or the nearest ancestor that has it; "" when none.
  std::string Value(const std::string& key) const;

  CancelRegistration OnCancel(std::function<void()> fn);
  // Completes when cancelled (immediately if already), or when the awaiting operation itself is cancelled
  // through its cancellation slot (e.g. the losing side of `a || b`). Never throws. Destroying the awaiting
  // coroutine (its io_context shut down) unregisters it.
  asio::awaitable<void> Wait();

 private:
  struct State;
  struct Owned;  // a context with its own State, both in one allocation

  State* state_ = nullptr;     // its own (in Owned) or, for a value context, that of owner_
  Context* owner_ = nullptr;   // the context whose State this one answers from: this, or an ancestor
  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  std::string key_, value_;
  // A value context cancelled by itself rather than through owner_: set once under state_->mu, cause first.
  std::atomic<bool> ownDone_{false};
  std::shared_ptr<const Error> ownErr_;
  friend struct ContextAccess;
};

// The process stop signal: fired once by SIGINT/SIGTERM (or by Fire()); every background task watches it.
class StopSignal {
 public:
  StopSignal();
  void Fire();
  bool Fired() const;
  CancelRegistration OnStop(std::function<void()> fn);
  asio::awaitable<void> Wait();
  // A context cancelled when the signal fires; parent of every background task's context.
  const ContextPtr& Ctx() const { return ctx_; }

 private:
  ContextPtr ctx_;
};

}  // namespace kavren::base
