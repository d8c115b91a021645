// Helpers shared by the client transport and the TLS client: closing a stream when a Context ends or a timer
// fires, always from the stream's own executor (Context callbacks run on whichever thread cancels).
#pragma once

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "net/stream.h"

namespace kavren::net::http::detail {

// While alive, a cancellation of ctx closes *stream on its executor. Create and destroy it on that executor.
class CloseOnCancel {
 public:
  CloseOnCancel(const base::ContextPtr& ctx, Stream* stream) : guard_(std::make_shared<Guard>(Guard{stream})) {
    if (!ctx) return;
    auto exec = stream->GetExecutor();
    reg_ = ctx->OnCancel([g = guard_, exec] {
      asio::post(exec, [g] {
        if (g->stream != nullptr) g->stream->Close();
      });
    });
  }
  ~CloseOnCancel() {
    reg_.Reset();
    guard_->stream = nullptr;
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  struct Guard {
    Stream* stream;
  };
  std::shared_ptr<Guard> guard_;
  base::CancelRegistration reg_;
};

// Closes *stream when the time runs out before Stop(); Fired() tells whether it did. Same executor rules.
class CloseAfter {
 public:
  CloseAfter(Stream* stream, std::chrono::steady_clock::duration d)
      : state_(std::make_shared<State>(stream->GetExecutor(), stream)) {
    state_->timer.expires_after(d);
    state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
      if (ec || s->stream == nullptr) return;
      s->fired = true;
      s->stream->Close();
    });
  }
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
  struct State {
    State(asio::any_io_executor ex, Stream* s) : timer(ex), stream(s) {}
    asio::steady_timer timer;
    Stream* stream;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kavren::net::http::detail
