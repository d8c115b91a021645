// A readability wait with no coroutine of the caller's alive meanwhile: what an idle connection waits with
// when it keeps nothing but its objects and one wait of the event loop. Streams of the event loop's own
// sockets (TCP, server TLS) have one; for the others the wait runs Stream::WaitReadable in a coroutine.
#pragma once

#include <functional>

#include "base/error.h"
#include "net/stream.h"

namespace kavren::net {

class AsyncReadable {
 public:
  // `ready` runs on the stream's executor (never inside this call) with the wait's outcome, as
  // Stream::WaitReadable would give it; Close ends the wait (a failure). One at a time, and none beside a
  // read; the stream must outlive the wait (`ready` usually keeps its owner alive).
  virtual void AsyncWaitReadable(std::function<void(base::Status)> ready) = 0;

 protected:
  ~AsyncReadable() = default;
};

// The stream's own wait when it has one (`own`, looked up once with OwnWait), else WaitReadable in a
// coroutine of its own.
AsyncReadable* OwnWait(Stream& s);
void AsyncWaitReadable(Stream& s, AsyncReadable* own, std::function<void(base::Status)> ready);

}  // namespace kavren::net
