// A reader-writer lock that lets a waiting writer in before new readers.
//
// Read-mostly tables (routes, peers) are read by every request and replaced by a sync; with the C library's default
// (reader-preferring) lock a steady stream of lookups can hold a swap off indefinitely. Meets the
// SharedMutex requirements (use with std::unique_lock / std::shared_lock). Not recursive: a thread that
// holds the read side must not take it again, or it can deadlock behind a waiting writer.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace kavren::base {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// A reader-writer lock whose read side scales with the number of threads: each thread reads through its own
// shard (a cache line apart), a writer takes every shard in order. Writer-preferring like its shards. The
// read side must be released on the thread that took it (never hold it across co_await).
class ShardedSharedMutex {
 public:
  void lock() {
    for (auto& s : shards_) s.mu.lock();
  }
  bool try_lock() {
    for (std::size_t i = 0; i < kShards; ++i) {
      if (!shards_[i].mu.try_lock()) {
        while (i > 0) shards_[--i].mu.unlock();
        return false;
      }
    }
    return true;
  }
  void unlock() {
    for (std::size_t i = kShards; i > 0; --i) shards_[i - 1].mu.unlock();
  }
  void lock_shared() { shards_[shardIndex()].mu.lock_shared(); }
  bool try_lock_shared() { return shards_[shardIndex()].mu.try_lock_shared(); }
  void unlock_shared() { shards_[shardIndex()].mu.unlock_shared(); }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    WriterPreferringSharedMutex mu;
  };
  static std::size_t shardIndex() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace kavren::base
