#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

namespace kavren::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {
using ErrPtr = std::shared_ptr<const Error>;

// The sentinels are pointed at, not copied: cancelling with them allocates nothing.
const ErrPtr& CanceledPtr() {
  static const ErrPtr p(ErrPtr(), &ErrCanceled);
  return p;
}
const ErrPtr& DeadlineExceededPtr() {
  static const ErrPtr p(ErrPtr(), &ErrDeadlineExceeded);
  return p;
}
ErrPtr CauseOf(const Error& cause) {
  if (&cause == &ErrCanceled) return CanceledPtr();
  if (&cause == &ErrDeadlineExceeded) return DeadlineExceededPtr();
  return std::make_shared<const Error>(cause);
}

// Where a Reset that finds its callback running on another thread waits. Shared by every state: that wait is
// rare, and a state then needs no condition variable of its own. Never destroyed, like the deadline timer.
std::condition_variable_any& CallbackReturned() {
  static auto* cv = new std::condition_variable_any();
  return *cv;
}
}  // namespace

// The cancellation state of a context and of the value contexts below it that share it. Children with a state of
// their own are linked here (no allocation per child); OnCancel callbacks sit in a small vector. Both kinds draw
// their ids from one counter, and cancellation runs them in that order, one at a time, so that a registration
// reset meanwhile is simply skipped.
struct Context::State {
  struct Callback {
    uint64_t id;
    const Context* origin;  // the context it was registered through: this state's owner or a value context
    std::function<void()> fn;
  };
  // A child or callback being run with the lock released; lives on the runner's stack.
  struct Running {
    uint64_t id = 0;
    std::thread::id thread;
    bool waited = false;
    Running* next = nullptr;
  };

  std::mutex mu;
  std::atomic<bool> done{false};
  ErrPtr err;  // set once, under mu, before done becomes true
  Owned* firstChild = nullptr;
  Owned* lastChild = nullptr;
  boost::container::small_vector<Callback, 2> callbacks;
  uint64_t nextId = 1;
  Running* running = nullptr;
  uint64_t timerId = 0;  // entry in the deadline timer, 0 when none
  Clock::time_point timerAt;
};

struct Context::Owned : Context {
  explicit Owned(Key k) : Context(k) {
    state_ = &state;
    owner_ = this;
  }
  ~Owned();

  State state;
  // The link in the state this child was made under (its parent's, or the one its parent shares).
  State* parentState = nullptr;
  Owned* prev = nullptr;
  Owned* next = nullptr;
  uint64_t linkId = 0;
  bool linked = false;
};

struct ContextAccess {
  using State = Context::State;
  using Owned = Context::Owned;

  static ContextPtr NewOwned(const ContextPtr& parent, std::optional<Context::Clock::time_point> deadline);
  static ContextPtr NewValue(const ContextPtr& parent, std::string key, std::string value);
  static void CancelOwned(Owned& c, const ErrPtr& cause);
  static void CancelValue(Context& v, const ErrPtr& cause);
  static void Cancel(Context& c, const ErrPtr& cause);
  static CancelRegistration Register(Context& origin, std::function<void()> fn);
  static void Remove(void* owner, uint64_t id);
  static void DropTimer(State& s);
  static void WaitNotRunning(State& s, std::unique_lock<std::mutex>& lock, uint64_t id);
  static void Unlink(State& s, Owned* c);
  static ErrPtr CauseLocked(const Context& c);
  static bool InSubtree(const Context* origin, const Context& v);
  template <typename Match>
  static void RunAll(State& s, std::unique_lock<std::mutex>& lock, const ErrPtr& cause, Match match);
};

namespace {

// One thread for every deadline in the process. It only flips contexts to done: the callbacks it runs are the
// short ones OnCancel allows. Never destroyed, so contexts that outlive static destruction stay safe.
class DeadlineTimer {
 public:
  using Clock = Context::Clock;
  using Weak = std::weak_ptr<Context>;  // always an Owned

  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(Clock::time_point at, Weak ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    entries_.emplace(Key{at, id}, std::move(ctx));
    // Only a deadline earlier than the thread's own wake-up needs it woken; it finds a later one when it wakes.
    // Most are later (the same timeout, set again), and each needless wake-up was a context switch.
    if (at < wakeAt_) cv_.notify_one();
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
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lock);
        wakeAt_ = Clock::time_point::min();
        continue;
      }
      auto at = entries_.begin()->first.first;
      if (Clock::now() < at) {
        // An entry removed meanwhile leaves this wake-up early, never late: it then finds the next one.
        wakeAt_ = at;
        cv_.wait_until(lock, at);
        wakeAt_ = Clock::time_point::min();
        continue;
      }
      std::vector<Weak> due;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto c = w.lock()) ContextAccess::Cancel(*c, DeadlineExceededPtr());
      }
      due.clear();  // the last reference to a context may go here, outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Weak> entries_;
  uint64_t nextId_ = 1;
  // When the thread wakes by itself: min while it runs (it looks at the entries before sleeping again).
  Clock::time_point wakeAt_ = Clock::time_point::min();
};

}  // namespace

void ContextAccess::DropTimer(State& s) {
  uint64_t id;
  Context::Clock::time_point at;
  {
    std::lock_guard lock(s.mu);
    id = std::exchange(s.timerId, 0);
    at = s.timerAt;
  }
  if (id != 0) DeadlineTimer::Get().Remove(at, id);
}

// The cause c answers with (under its state's lock), null while live. A value context cancelled by itself
// before any ancestor keeps its own cause; one cancelled later stays with the first.
ErrPtr ContextAccess::CauseLocked(const Context& c) {
  for (const Context* p = &c; p != c.owner_; p = p->parent_.get()) {
    if (p->ownDone_.load(std::memory_order_relaxed)) return p->ownErr_;
  }
  return c.state_->done.load(std::memory_order_relaxed) ? c.state_->err : nullptr;
}

// Whether origin (a context sharing v's state) is v or below it.
bool ContextAccess::InSubtree(const Context* origin, const Context& v) {
  for (const Context* p = origin; p != v.owner_; p = p->parent_.get()) {
    if (p == &v) return true;
  }
  return false;
}

void ContextAccess::Unlink(State& s, Owned* c) {
  (c->prev ? c->prev->next : s.firstChild) = c->next;
  (c->next ? c->next->prev : s.lastChild) = c->prev;
  c->prev = c->next = nullptr;
  c->linked = false;
}

void ContextAccess::WaitNotRunning(State& s, std::unique_lock<std::mutex>& lock, uint64_t id) {
  const auto me = std::this_thread::get_id();
  for (;;) {
    State::Running* r = s.running;
    while (r != nullptr && r->id != id) r = r->next;
    if (r == nullptr || r->thread == me) return;  // done, or we are inside it: do not wait for ourselves
    r->waited = true;
    CallbackReturned().wait(lock);
  }
}

// Runs, one at a time, every child and callback of s whose origin `match` accepts, earliest first. s.mu is held
// on entry and on return, released around each run.
template <typename Match>
void ContextAccess::RunAll(State& s, std::unique_lock<std::mutex>& lock, const ErrPtr& cause, Match match) {
  State::Running me;
  me.thread = std::this_thread::get_id();
  for (;;) {
    Owned* child = s.firstChild;
    while (child != nullptr && !match(child->parent_.get())) child = child->next;
    auto it = s.callbacks.begin();
    while (it != s.callbacks.end() && !match(it->origin)) ++it;
    if (child == nullptr && it == s.callbacks.end()) return;

    ContextPtr keep;  // the child stays alive while it is cancelled
    std::function<void()> fn;
    ErrPtr childCause;
    if (child != nullptr && (it == s.callbacks.end() || child->linkId < it->id)) {
      Unlink(s, child);
      me.id = child->linkId;
      // The cause of the context it hangs from: a value context cancelled by itself first keeps its own even
      // when the owner is cancelled meanwhile, and its children must say the same.
      childCause = CauseLocked(*child->parent_);
      // A child whose last reference is already gone is being destroyed; its destructor waits for this run.
      keep = child->weak_from_this().lock();
    } else {
      me.id = it->id;
      fn = std::move(it->fn);
      s.callbacks.erase(it);
    }
    me.waited = false;
    me.next = s.running;
    s.running = &me;
    // Ends the run, even by an exception: lets go of what it held outside the lock (that may destroy contexts
    // whose destructors take it), then takes `me` off the running list.
    struct EndRun {
      State& s;
      std::unique_lock<std::mutex>& lock;
      State::Running& me;
      std::function<void()>& fn;
      ContextPtr& keep;
      ~EndRun() {
        fn = nullptr;
        keep.reset();
        lock.lock();
        State::Running** p = &s.running;
        while (*p != &me) p = &(*p)->next;
        *p = me.next;
        if (me.waited) CallbackReturned().notify_all();
      }
    } end{s, lock, me, fn, keep};
    lock.unlock();
    if (fn) {
      fn();
    } else if (keep) {
      CancelOwned(*child, childCause ? childCause : cause);
    }
  }
}

void ContextAccess::CancelOwned(Owned& c, const ErrPtr& cause) {
  State& s = c.state;
  {
    std::unique_lock lock(s.mu);
    if (s.done.load(std::memory_order_relaxed)) return;
    s.err = cause;
    s.done.store(true, std::memory_order_release);
    RunAll(s, lock, s.err, [](const Context*) { return true; });  // err is immutable once done
  }
  DropTimer(s);
}

// A value context cancelled by itself: it and what was registered through it or its value descendants end; the
// shared state and everything else on it stay live.
void ContextAccess::CancelValue(Context& v, const ErrPtr& cause) {
  State& s = *v.state_;
  std::unique_lock lock(s.mu);
  if (CauseLocked(v)) return;
  v.ownErr_ = cause;
  v.ownDone_.store(true, std::memory_order_release);
  RunAll(s, lock, v.ownErr_, [&v](const Context* origin) { return InSubtree(origin, v); });
}

void ContextAccess::Cancel(Context& c, const ErrPtr& cause) {
  auto keep = c.weak_from_this().lock();  // a callback may drop the last reference to c
  if (c.owner_ == &c) {
    CancelOwned(static_cast<Owned&>(c), cause);
  } else {
    CancelValue(c, cause);
  }
}

CancelRegistration ContextAccess::Register(Context& origin, std::function<void()> fn) {
  State& s = *origin.state_;
  {
    std::lock_guard lock(s.mu);
    if (!CauseLocked(origin)) {
      uint64_t id = s.nextId++;
      s.callbacks.push_back(State::Callback{id, &origin, std::move(fn)});
      // Tied to the owner, which holds the state: a value context may go first (taking the callback with it).
      return CancelRegistration(std::weak_ptr<void>(origin.owner_->weak_from_this()), id, &ContextAccess::Remove);
    }
  }
  fn();
  return {};
}

void ContextAccess::Remove(void* owner, uint64_t id) {
  State& s = *static_cast<Context*>(owner)->state_;
  std::function<void()> removed;  // destroyed after the lock is released: it may own contexts
  std::unique_lock lock(s.mu);
  for (auto it = s.callbacks.begin(); it != s.callbacks.end(); ++it) {
    if (it->id == id) {
      removed = std::move(it->fn);
      s.callbacks.erase(it);
      return;
    }
  }
  WaitNotRunning(s, lock, id);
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

ContextPtr Context::Background() { return ContextAccess::NewOwned(nullptr, std::nullopt); }

ContextPtr ContextAccess::NewOwned(const ContextPtr& parent, std::optional<Context::Clock::time_point> deadline) {
  auto c = std::make_shared<Owned>(Context::Key{});
  c->parent_ = parent;
  c->deadline_ = parent ? parent->deadline_ : std::nullopt;
  bool ownDeadline = deadline && (!c->deadline_ || *deadline < *c->deadline_);
  if (ownDeadline) c->deadline_ = deadline;
  if (parent) {
    State& ps = *parent->state_;
    ErrPtr cause;
    {
      std::lock_guard lock(ps.mu);
      cause = CauseLocked(*parent);
      if (!cause) {
        c->parentState = &ps;
        c->linkId = ps.nextId++;
        c->prev = ps.lastChild;
        (ps.lastChild ? ps.lastChild->next : ps.firstChild) = c.get();
        ps.lastChild = c.get();
        c->linked = true;
      }
    }
    if (cause) CancelOwned(*c, cause);  // born cancelled, with the parent's cause
  }
  if (ownDeadline && !c->state.done.load(std::memory_order_acquire)) {
    if (*deadline <= Context::Clock::now()) {
      CancelOwned(*c, DeadlineExceededPtr());
    } else {
      auto id = DeadlineTimer::Get().Add(*deadline, std::weak_ptr<Context>(c));
      bool cancelledMeanwhile;
      {
        std::lock_guard lock(c->state.mu);
        cancelledMeanwhile = c->state.done.load(std::memory_order_relaxed);
        if (!cancelledMeanwhile) {
          c->state.timerId = id;
          c->state.timerAt = *deadline;
        }
      }
      if (cancelledMeanwhile) DeadlineTimer::Get().Remove(*deadline, id);
    }
  }
  return c;
}

ContextPtr ContextAccess::NewValue(const ContextPtr& parent, std::string key, std::string value) {
  ContextPtr c;
  if (parent) {
    c = std::make_shared<Context>(Context::Key{});
    c->parent_ = parent;
    c->state_ = parent->state_;
    c->owner_ = parent->owner_;
    c->deadline_ = parent->deadline_;
  } else {
    c = NewOwned(nullptr, std::nullopt);  // nothing to share: a root of its own
  }
  c->key_ = std::move(key);
  c->value_ = std::move(value);
  return c;
}

Context::Owned::~Owned() {
  if (parentState != nullptr) {
    std::unique_lock lock(parentState->mu);
    if (linked) {
      ContextAccess::Unlink(*parentState, this);
    } else {
      // The parent's cancellation took this child off its list and may be cancelling it right now.
      ContextAccess::WaitNotRunning(*parentState, lock, linkId);
    }
  }
  ContextAccess::DropTimer(state);
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return ContextAccess::NewOwned(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return ContextAccess::NewOwned(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  auto now = Clock::now();
  // Saturate instead of overflowing: a huge timeout is a deadline at the end of time.
  auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  auto deadline = timeout >= room ? Clock::time_point::max()
                                  : now + std::chrono::duration_cast<Clock::duration>(timeout);
  return ContextAccess::NewOwned(parent, deadline);
}

ContextPtr Context::WithValue(const ContextPtr& parent, std::string key, std::string value) {
  return ContextAccess::NewValue(parent, std::move(key), std::move(value));
}

Context::~Context() {
  if (owner_ == this || state_ == nullptr) return;  // an Owned's state went with ~Owned
  // Callbacks registered through this value context go with it, as they would with a state of its own.
  // (Its descendants held it alive, so theirs are gone already.)
  boost::container::small_vector<std::function<void()>, 2> removed;  // destroyed outside the lock
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end();) {
    if (it->origin == this) {
      removed.push_back(std::move(it->fn));
      it = cbs.erase(it);
    } else {
      ++it;
    }
  }
}

void Context::Cancel() { ContextAccess::Cancel(*this, CanceledPtr()); }

void Context::CancelWith(const Error& cause) { ContextAccess::Cancel(*this, CauseOf(cause)); }

bool Context::Done() const {
  for (const Context* c = this; c != owner_; c = c->parent_.get()) {
    if (c->ownDone_.load(std::memory_order_acquire)) return true;
  }
  return state_->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (owner_ == this) {
    if (!state_->done.load(std::memory_order_acquire)) return std::nullopt;
    return *state_->err;  // immutable once done
  }
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);  // which cause came first is settled under the shared lock
  return *ContextAccess::CauseLocked(*this);
}

std::string Context::Value(const std::string& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (!c->key_.empty() && c->key_ == key) return c->value_;
  }
  return {};
}

CancelRegistration Context::OnCancel(std::function<void()> fn) { return ContextAccess::Register(*this, std::move(fn)); }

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
