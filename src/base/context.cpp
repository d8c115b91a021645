#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavren::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// The cancellation state of one context. Children and waiters register callbacks here; a callback gets the
// cause so that a child can take its parent's.
struct Context::State {
  using Callback = std::function<void(const Error&)>;

  std::mutex mu;
  std::condition_variable cv;            // signalled when a running callback returns
  std::atomic<bool> done{false};
  Error err;                             // set once, under mu, before done becomes true
  std::map<uint64_t, Callback> callbacks;
  uint64_t nextId = 1;
  uint64_t runningId = 0;
  std::thread::id runningThread;
  uint64_t timerId = 0;                  // entry in the deadline timer, 0 when none
  Clock::time_point timerAt;
};

struct ContextAccess {
  using State = Context::State;
  static void Cancel(const std::shared_ptr<State>& s, const Error& cause);
  static CancelRegistration Register(const std::shared_ptr<State>& s, State::Callback fn);
  static void Remove(void* state, uint64_t id);
  static ContextPtr NewChild(const ContextPtr& parent, std::optional<Context::Clock::time_point> deadline,
                             std::string key, std::string value);
};

namespace {

// One thread for every deadline in the process. It only flips contexts to done: the callbacks it runs are the
// short ones OnCancel allows. Never destroyed, so contexts that outlive static destruction stay safe.
class DeadlineTimer {
 public:
  using Clock = Context::Clock;
  using StatePtr = std::weak_ptr<ContextAccess::State>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(Clock::time_point at, StatePtr state) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    bool earliest = entries_.empty() || at < entries_.begin()->first.first;
    entries_.emplace(Key{at, id}, std::move(state));
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = entries_.begin()->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::vector<StatePtr> due;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) ContextAccess::Cancel(s, ErrDeadlineExceeded);
      }
      due.clear();  // the last reference to a state may go here, outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, StatePtr> entries_;
  uint64_t nextId_ = 1;
};

void DropTimer(const std::shared_ptr<ContextAccess::State>& s) {
  uint64_t id;
  Context::Clock::time_point at;
  {
    std::lock_guard lock(s->mu);
    id = std::exchange(s->timerId, 0);
    at = s->timerAt;
  }
  if (id != 0) DeadlineTimer::Get().Remove(at, id);
}

}  // namespace

void ContextAccess::Cancel(const std::shared_ptr<State>& s, const Error& cause) {
  {
    std::unique_lock lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = cause;
    s->done.store(true, std::memory_order_release);
    // One at a time, so that a registration reset meanwhile is simply skipped.
    while (!s->callbacks.empty()) {
      auto it = s->callbacks.begin();
      auto id = it->first;
      auto fn = std::move(it->second);
      s->callbacks.erase(it);
      s->runningId = id;
      s->runningThread = std::this_thread::get_id();
      lock.unlock();
      fn(s->err);  // err is immutable once done
      fn = nullptr;
      lock.lock();
      s->runningId = 0;
      s->cv.notify_all();
    }
  }
  DropTimer(s);
}

CancelRegistration ContextAccess::Register(const std::shared_ptr<State>& s, State::Callback fn) {
  {
    std::lock_guard lock(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      uint64_t id = s->nextId++;
      s->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(std::weak_ptr<void>(s), id, &ContextAccess::Remove);
    }
  }
  fn(s->err);
  return {};
}

void ContextAccess::Remove(void* state, uint64_t id) {
  auto* s = static_cast<State*>(state);
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) != 0) return;
  s->cv.wait(lock, [&] { return s->runningId != id || s->runningThread == std::this_thread::get_id(); });
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
    remove_ = std::exchange(o.remove_, nullptr);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (auto owner = owner_.lock(); owner && remove_ != nullptr) remove_(owner.get(), id_);
  owner_.reset();
  id_ = 0;
  remove_ = nullptr;
}

ContextPtr Context::Background() {
  ContextPtr c(new Context());
  c->state_ = std::make_shared<State>();
  return c;
}

ContextPtr ContextAccess::NewChild(const ContextPtr& parent, std::optional<Context::Clock::time_point> deadline,
                                   std::string key, std::string value) {
  ContextPtr c(new Context());
  c->state_ = std::make_shared<State>();
  c->parent_ = parent;
  c->key_ = std::move(key);
  c->value_ = std::move(value);
  c->deadline_ = parent ? parent->deadline_ : std::nullopt;
  bool ownDeadline = deadline && (!c->deadline_ || *deadline < *c->deadline_);
  if (ownDeadline) c->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<State> weak = c->state_;
    c->parentReg_ = Register(parent->state_, [weak](const Error& cause) {
      if (auto s = weak.lock()) Cancel(s, cause);
    });
  }
  if (ownDeadline && !c->Done()) {
    if (*deadline <= Context::Clock::now()) {
      Cancel(c->state_, ErrDeadlineExceeded);
    } else {
      auto id = DeadlineTimer::Get().Add(*deadline, c->state_);
      bool cancelledMeanwhile;
      {
        std::lock_guard lock(c->state_->mu);
        cancelledMeanwhile = c->state_->done.load(std::memory_order_relaxed);
        if (!cancelledMeanwhile) {
          c->state_->timerId = id;
          c->state_->timerAt = *deadline;
        }
      }
      if (cancelledMeanwhile) DeadlineTimer::Get().Remove(*deadline, id);
    }
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return ContextAccess::NewChild(parent, std::nullopt, {}, {});
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return ContextAccess::NewChild(parent, deadline, {}, {});
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  auto now = Clock::now();
  // Saturate instead of overflowing: a huge timeout is a deadline at the end of time.
  auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  auto deadline = timeout >= room ? Clock::time_point::max()
                                  : now + std::chrono::duration_cast<Clock::duration>(timeout);
  return ContextAccess::NewChild(parent, deadline, {}, {});
}

ContextPtr Context::WithValue(const ContextPtr& parent, std::string key, std::string value) {
  return ContextAccess::NewChild(parent, std::nullopt, std::move(key), std::move(value));
}

Context::~Context() {
  if (state_) DropTimer(state_);
}

void Context::Cancel() { ContextAccess::Cancel(state_, ErrCanceled); }

void Context::CancelWith(const Error& cause) { ContextAccess::Cancel(state_, cause); }

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->err;  // immutable once done
}

std::string Context::Value(const std::string& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (!c->key_.empty() && c->key_ == key) return c->value_;
  }
  return {};
}

CancelRegistration Context::OnCancel(std::function<void()> fn) {
  return ContextAccess::Register(state_, [fn = std::move(fn)](const Error&) { fn(); });
}

asio::awaitable<void> Context::Wait() {
  auto self = shared_from_this();
  if (Done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // The wait is a timer of the awaiting coroutine's own context, so that the io_context owns the pending
  // operation: shutting the context down destroys the coroutine cleanly, and cancellation slots work as for
  // any other Asio operation. Cancellation only posts to that executor; the timer is touched there alone.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto reg = OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      // An expiry in the past also completes a wait that has not started yet.
      if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
    });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

StopSignal::StopSignal() : ctx_(Context::WithCancel(Context::Background())) {}

void StopSignal::Fire() { ctx_->Cancel(); }

bool StopSignal::Fired() const { return ctx_->Done(); }

CancelRegistration StopSignal::OnStop(std::function<void()> fn) { return ctx_->OnCancel(std::move(fn)); }

asio::awaitable<void> StopSignal::Wait() { return ctx_->Wait(); }

}  // namespace kavren::base
