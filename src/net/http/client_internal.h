// Helpers shared by the client transport and the TLS handshakes: closing a stream when a Context ends or a
// timer fires, always from the stream's own executor (Context callbacks run on whichever thread cancels); and
// the HTTP/2 field rule both HTTP/2 sides (client and server) apply.
//
// Either close may run after the operation it bounds has completed but before its coroutine resumes, so an
// operation that reports success may have a closed stream: a caller asks, once the operation is back and
// before it lets go of the guard (no suspension between), whether the close happened or is due (Fired, or
// the Context's Done), and fails then.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "net/stream.h"

namespace kavren::net::http::detail {

// RFC 9113 section 8.2.2: connection-specific fields must not appear in HTTP/2.
inline bool ConnectionSpecific(std::string_view name) {
  return base::EqualFoldASCII(name, "Connection") || base::EqualFoldASCII(name, "Keep-Alive") ||
         base::EqualFoldASCII(name, "Proxy-Connection") || base::EqualFoldASCII(name, "Transfer-Encoding") ||
         base::EqualFoldASCII(name, "Upgrade");
}

// While alive, a cancellation of ctx closes *stream on its executor. Create and destroy it on that executor.
// Nothing is allocated unless the cancellation comes: the callback captures only this, and the guard that the
// posted close checks is made by the callback itself. No lock guards guard_: the callback runs at most once,
// and the registration's Reset either removes it before it runs or waits for it to return (under the
// context's own lock), so the destructor's read of guard_ comes after the callback's write.
class CloseOnCancel {
 public:
  CloseOnCancel(const base::ContextPtr& ctx, Stream* stream) : stream_(stream) {
    if (!ctx) return;
    reg_ = ctx->OnCancel([this] {
      guard_ = std::make_shared<Guard>(Guard{stream_});
      asio::post(stream_->GetExecutor(), [g = guard_] {
        if (g->stream != nullptr) g->stream->Close();
      });
    });
  }
  ~CloseOnCancel() {
    reg_.Reset();
    if (guard_ != nullptr) guard_->stream = nullptr;
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  struct Guard {
    Stream* stream;  // null once the owner is gone; read and written on the stream's executor only
  };
  Stream* stream_;
  std::shared_ptr<Guard> guard_;  // made on the cancelling thread, see above
  base::CancelRegistration reg_;
};

// Closes *stream when the time runs out before Stop(); Fired() tells whether it did. Same executor rules. A
// close that is due but has not run when Stop() is called never runs.
// A connection that arms one per request keeps a Slot, so the timer is made once and re-armed after that.
class CloseAfter {
 public:
  struct State {
    State(asio::any_io_executor ex, Stream* s) : timer(ex), stream(s) {}
    asio::steady_timer timer;
    Stream* stream;
    bool fired = false;
    uint64_t arming = 0;  // a wait from an earlier arming that completes late is not this one's
  };
  using Slot = std::shared_ptr<State>;

  CloseAfter(Stream* stream, std::chrono::steady_clock::duration d) { Arm(own_, stream, d); }
  CloseAfter(Slot& slot, Stream* stream, std::chrono::steady_clock::duration d) { Arm(slot, stream, d); }
  ~CloseAfter() { Stop(); }
  void Stop() {
    if (state_->stream == nullptr) return;
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  bool Fired() const { return state_->fired; }
  CloseAfter(const CloseAfter&) = delete;
  CloseAfter& operator=(const CloseAfter&) = delete;

 private:
  // Called from the constructor bodies, when own_ and state_ exist whatever their declaration order.
  void Arm(Slot& slot, Stream* stream, std::chrono::steady_clock::duration d) {
    if (!slot) slot = std::make_shared<State>(stream->GetExecutor(), stream);
    state_ = slot;
    state_->stream = stream;
    state_->fired = false;
    const uint64_t arming = ++state_->arming;
    state_->timer.expires_after(d);
    state_->timer.async_wait([s = state_, arming](const boost::system::error_code& ec) {
      if (ec || s->arming != arming || s->stream == nullptr) return;
      s->fired = true;
      s->stream->Close();
    });
  }

  Slot own_;
  Slot state_;
};

}  // namespace kavren::net::http::detail
