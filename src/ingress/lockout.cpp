#include "ingress/lockout.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavren::ingress {

namespace {

// Go's Duration.Round(time.Second): halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  int64_t ns = d.count();
  int64_t s = base::kSecond.count();
  int64_t q = ns / s;
  int64_t r = ns % s;
  if (r < 0) r = -r;
  if (r * 2 >= s) q += ns < 0 ? -1 : 1;
  return base::Duration(q * s);
}

}  // namespace

std::string basicAuthKey(std::string_view clientIP, std::string_view targetID) {
  std::string key(clientIP);
  key += '|';
  key += targetID.empty() ? std::string_view("unknown") : targetID;
  return key;
}

BasicAuthLockout::BasicAuthLockout(base::NowFunc now) : now_(now ? std::move(now) : base::SystemNow()) {}

BasicAuthLockout::Check BasicAuthLockout::Blocked(const std::string& key) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  auto it = state_.find(key);
  if (it == state_.end() || it->second.BlockedUntil.IsZero()) return {};
  if (it->second.BlockedUntil.After(now)) return {429, roundToSecond(it->second.BlockedUntil.Sub(now))};
  state_.erase(it);
  return {};
}

BasicAuthLockout::Reservation BasicAuthLockout::Reserve(const std::string& key) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  Reservation out;
  auto it = state_.find(key);
  if (it != state_.end() && !it->second.BlockedUntil.IsZero()) {
    if (it->second.BlockedUntil.After(now)) {
      out.status = 429;
      out.retryAfter = roundToSecond(it->second.BlockedUntil.Sub(now));
      out.entry = it->second;
      return out;
    }
    state_.erase(it);
    it = state_.end();
  }
  basicAuthAttempt& entry = it == state_.end() ? state_[key] : it->second;
  if (entry.WindowStart.IsZero() || now.Sub(entry.WindowStart) > basicAuthFailureWindow) {
    entry.Failures = 0;
    entry.WindowStart = now;
  }
  entry.Failures++;
  entry.LastFailure = now;
  if (entry.Failures >= basicAuthMaxFailures) entry.BlockedUntil = now.Add(basicAuthBlockDuration);
  out.counted = true;
  out.entry = entry;
  if (!entry.BlockedUntil.IsZero() && entry.BlockedUntil.After(now)) {
    out.status = 429;
    out.retryAfter = roundToSecond(entry.BlockedUntil.Sub(now));
  }
  return out;
}

void BasicAuthLockout::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  state_.erase(key);
}

void BasicAuthLockout::ClearAll() {
  std::lock_guard lock(mu_);
  state_.clear();
}

std::size_t BasicAuthLockout::Sweep() {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = state_.begin(); it != state_.end();) {
    const basicAuthAttempt& e = it->second;
    bool windowOpen = !e.WindowStart.IsZero() && now.Sub(e.WindowStart) <= basicAuthFailureWindow;
    bool blocked = !e.BlockedUntil.IsZero() && e.BlockedUntil.After(now);
    if (!windowOpen && !blocked) {
      it = state_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t BasicAuthLockout::Size() const {
  std::lock_guard lock(mu_);
  return state_.size();
}

std::optional<basicAuthAttempt> BasicAuthLockout::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

// ---- Turns ----

namespace asio = boost::asio;

struct SecretTurns::State {
  // One queued waiter. granted is written by the releaser and read by the waiter, both under mu.
  struct Ticket {
    bool granted = false;
  };
  struct Waiter {
    std::shared_ptr<Ticket> ticket;
    asio::any_io_executor ex;
    std::weak_ptr<asio::steady_timer> timer;
  };

  mutable std::mutex mu;
  // A key is present while its turn is held; the deque holds the waiters behind the holder, oldest first.
  std::unordered_map<std::string, std::deque<Waiter>> held;

  // Ends a timer wait on the waiter's own executor; an expiry in the past also completes a wait that has
  // not started yet.
  static void Wake(const asio::any_io_executor& ex, std::weak_ptr<asio::steady_timer> timer) {
    asio::post(ex, [timer = std::move(timer)] {
      if (auto t = timer.lock()) t->expires_at(asio::steady_timer::time_point::min());
    });
  }

  bool TryTake(const std::string& key) {
    std::lock_guard lock(mu);
    return held.try_emplace(key).second;
  }

  void Release(const std::string& key) {
    Waiter next;
    {
      std::lock_guard lock(mu);
      auto it = held.find(key);
      if (it == held.end()) return;
      if (it->second.empty()) {
        held.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
      next.ticket->granted = true;
    }
    Wake(next.ex, std::move(next.timer));
  }

  // Takes a waiter out of the queue; false when the turn was handed to it first (it then holds the turn).
  bool Leave(const std::string& key, const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mu);
    if (ticket->granted) return false;
    auto it = held.find(key);
    if (it != held.end()) {
      std::erase_if(it->second, [&](const Waiter& w) { return w.ticket == ticket; });
    }
    return true;
  }
};

SecretTurns::SecretTurns() : state_(std::make_shared<State>()) {}

SecretTurns::Turn& SecretTurns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void SecretTurns::Turn::Release() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  state_.reset();
  state->Release(key_);
}

asio::awaitable<SecretTurns::Turn> SecretTurns::Acquire(base::ContextPtr ctx, std::string key) {
  std::shared_ptr<State> state = state_;
  if (state->TryTake(key)) co_return Turn(state, std::move(key));
  if (ctx && ctx->Done()) co_return Turn();

  auto ex = co_await asio::this_coro::executor;
  auto ticket = std::make_shared<State::Ticket>();
  // A timer of the waiter's own context: the io_context owns the pending wait, so shutting it down destroys
  // this coroutine cleanly, and the wake-up is a post to that context alone.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  bool mine = false;
  {
    std::lock_guard lock(state->mu);
    auto [it, fresh] = state->held.try_emplace(key);
    if (fresh) {
      mine = true;
    } else {
      it->second.push_back({ticket, ex, timer});
    }
  }
  if (mine) co_return Turn(state, std::move(key));

  // Should this coroutine be destroyed while queued, it leaves the queue, or passes on a turn handed to it.
  struct Pending {
    std::shared_ptr<State> state;
    const std::string& key;
    std::shared_ptr<State::Ticket> ticket;
    bool settled = false;
    ~Pending() {
      if (!settled && !state->Leave(key, ticket)) state->Release(key);
    }
  } pending{state, key, ticket};
  base::CancelRegistration reg;
  if (ctx) {
    reg = ctx->OnCancel([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] { State::Wake(ex, weak); });
  }
  for (;;) {
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    bool granted = false;
    {
      std::lock_guard lock(state->mu);
      granted = ticket->granted;
    }
    if (!granted && ctx && ctx->Done()) {
      // Leave returns false when the turn arrived meanwhile: then it is ours after all.
      granted = !state->Leave(key, ticket);
      if (!granted) {
        pending.settled = true;
        co_return Turn();
      }
    }
    if (granted) {
      pending.settled = true;
      co_return Turn(state, std::move(key));
    }
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

std::size_t SecretTurns::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}

std::size_t SecretTurns::Waiting(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(key);
  return it == state_->held.end() ? 0 : it->second.size();
}

}  // namespace kavren::ingress
