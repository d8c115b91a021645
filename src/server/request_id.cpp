#include "server/request_id.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/time.h"

namespace kavren::server {

namespace {
// Context values are keyed by text; this key is not exported, so no other layer can set or shadow it by
// accident.
const std::string kRequestIDKey = "kavren.server.request_id";

// Random bytes for request ids come from a buffer of the calling thread, filled from getrandom(2) 4 KiB at a
// time (256 ids per system call, where RAND_bytes paid a getpid for its fork check on every id).
constexpr size_t kIDBytes = 16;
constexpr size_t kPoolBytes = 4096;

// Bumped in a child after fork(2), so no thread of the child hands out the bytes its parent will use too.
std::atomic<unsigned> forkGeneration{0};

struct RandomPool {
  unsigned char bytes[kPoolBytes];
  size_t used = kPoolBytes;  // all used: fill before the first id
  unsigned generation = 0;
};
thread_local RandomPool pool;

bool Fill(RandomPool& p) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  p.generation = forkGeneration.load(std::memory_order_relaxed);
  size_t got = 0;
  while (got < kPoolBytes) {
    ssize_t n = ::getrandom(p.bytes + got, kPoolBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  p.used = 0;
  return true;
}

// 16 bytes that no other id has used, or false when the system's source fails.
bool TakeRandom(unsigned char (&out)[kIDBytes]) {
  RandomPool& p = pool;
  if (p.used + kIDBytes > kPoolBytes || p.generation != forkGeneration.load(std::memory_order_relaxed)) {
    if (!Fill(p)) {
      p.used = kPoolBytes;
      return false;
    }
  }
  std::memcpy(out, p.bytes + p.used, kIDBytes);
  std::memset(p.bytes + p.used, 0, kIDBytes);  // handed out: not left for a later reader of this memory
  p.used += kIDBytes;
  return true;
}

}  // namespace

std::string RequestIDFromContext(const base::ContextPtr& ctx) {
  if (!ctx) return {};
  return ctx->Value(kRequestIDKey);
}

base::ContextPtr WithRequestID(const base::ContextPtr& parent, std::string id) {
  return base::Context::WithValue(parent ? parent : base::Context::Background(), kRequestIDKey, std::move(id));
}

std::string newRequestID() {
  unsigned char raw[kIDBytes];
  if (!TakeRandom(raw)) {
    return fmt::format("fallback-{}", base::Time::Now().UnixNano());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * kIDBytes, '\0');
  for (size_t i = 0; i < kIDBytes; ++i) {
    id[2 * i] = kHex[raw[i] >> 4];
    id[2 * i + 1] = kHex[raw[i] & 0x0f];
  }
  return id;
}

}  // namespace kavren::server
