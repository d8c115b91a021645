#include "net/async_readable.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace kavren::net {
namespace {

asio::awaitable<void> WaitThenCall(Stream* s, std::function<void(base::Status)> ready) {
  base::Status st = co_await s->WaitReadable();
  ready(std::move(st));
}

}  // namespace

AsyncReadable* OwnWait(Stream& s) { return dynamic_cast<AsyncReadable*>(&s); }

void AsyncWaitReadable(Stream& s, AsyncReadable* own, std::function<void(base::Status)> ready) {
  if (own != nullptr) {
    own->AsyncWaitReadable(std::move(ready));
    return;
  }
  // co_spawn may start the coroutine at once on this thread, and a stream readable already would then call
  // `ready` inside this call: the start is posted instead.
  auto ex = s.GetExecutor();
  asio::post(ex, [ex, s = &s, ready = std::move(ready)]() mutable {
    asio::co_spawn(ex, WaitThenCall(s, std::move(ready)), asio::detached);
  });
}

}  // namespace kavren::net
