#include "base/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <openssl/crypto.h>

namespace kavren::base {

namespace {

// Runs ctx until it is stopped. A handler that throws would otherwise end the thread (and the process, via
// std::terminate); the context keeps serving its other connections instead.
void RunContext(asio::io_context& ctx, const char* name) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: handler threw: %s\n", name, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: handler threw a non-standard exception\n", name);
    }
  }
}

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // Joining ourselves would throw; a pool stopped from its own thread lets that thread finish by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

}  // namespace

// The CPUs this process may run on (a taskset or cgroup cpuset narrows them), in ascending order; empty when
// the mask cannot be read.
static std::vector<int> AllowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// The count of those CPUs; the machine's count when the mask cannot be read. More workers than usable CPUs
// only adds switching.
static std::size_t UsableCPUs() {
  auto cpus = AllowedCPUs();
  if (!cpus.empty()) return cpus.size();
  return std::thread::hardware_concurrency();
}

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) {
    cpus_ = AllowedCPUs();
    threads = std::max<std::size_t>(2, cpus_.empty() ? std::thread::hardware_concurrency() : cpus_.size());
  }
  contexts_.reserve(threads);
  guards_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  threads_.reserve(contexts_.size());
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    threads_.emplace_back([c = contexts_[i].get()] { RunContext(*c, "worker"); });
    if (cpus_.empty()) continue;
    // Worker i stays on the i-th allowed CPU: its connections' data stays in that CPU's caches and the
    // workers do not take turns on one CPU while another idles. A refusal (a cpuset changed since start-up)
    // leaves the thread free to run anywhere in the mask.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus_[i % cpus_.size()], &one);
    (void)pthread_setaffinity_np(threads_.back().native_handle(), sizeof(one), &one);
  }
}

int WorkerPool::CPUOf(std::size_t i) const { return cpus_.empty() ? -1 : cpus_[i % cpus_.size()]; }

asio::io_context& WorkerPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& g : guards_) g.reset();
    for (auto& ctx : contexts_) ctx->stop();
    threads.swap(threads_);
  }
  JoinAll(threads);
}

ControlContext::ControlContext() : ctx_(1), guard_(asio::make_work_guard(ctx_)) {}

ControlContext::~ControlContext() { Stop(); }

void ControlContext::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this] { RunContext(ctx_, "control"); });
}

void ControlContext::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    ctx_.stop();
    if (thread_.joinable()) threads.push_back(std::move(thread_));
  }
  JoinAll(threads);
}

BlockingPool::BlockingPool(std::size_t threads)
    : size_(std::max<std::size_t>(1, threads)), ctx_(std::make_unique<asio::io_context>(static_cast<int>(size_))) {
  // OpenSSL registers its exit clean-up on first initialisation. Done before a static pool's own exit handler
  // is registered, that clean-up runs after the pool's threads have ended and freed their OpenSSL state.
  OPENSSL_init_crypto(0, nullptr);
  haveCpus_ = sched_getaffinity(0, sizeof(cpus_), &cpus_) == 0;
}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::StartLocked() {
  if (!threads_.empty()) return;
  guard_.emplace(asio::make_work_guard(*ctx_));
  threads_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    threads_.emplace_back([c = ctx_.get(), cpus = cpus_, have = haveCpus_] {
      if (have) (void)sched_setaffinity(0, sizeof(cpus), &cpus);
      RunContext(*c, "blocking");
      // The OpenSSL state of this thread (error queue, per-thread caches) goes with it, not with the process.
      OPENSSL_thread_stop();
    });
  }
}

void BlockingPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    ctx_->stop();
    threads.swap(threads_);
  }
  const bool own = std::any_of(threads.begin(), threads.end(),
                               [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  JoinAll(threads);
  // The queued work is destroyed now, while the contexts its completions would go to still exist. A pool
  // stopped from its own thread (a misuse) keeps its context for that thread, which is still inside it.
  if (!own) ctx_.reset();
}

BlockingPool& DefaultBlockingPool() {
  static BlockingPool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

BlockingPool& DefaultBcryptPool() {
  // More threads than usable CPUs would not compare any faster; they would only take CPU from the workers.
  static BlockingPool pool(std::max<std::size_t>(1, UsableCPUs()));
  return pool;
}

}  // namespace kavren::base
