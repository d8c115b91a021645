/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls on an io_context. Arm starts one wait; its
 * completion counts the signal, fires the stop on the first SIGINT or SIGTERM, runs the callback
 * and arms the next wait.
 */
#include "base/signals.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

namespace kavren::base {

struct SignalWatcher::Impl {
  Impl(asio::io_context& ctx, StopSignal& s, OnSignal fn)
      : signals(ctx, SIGINT, SIGTERM, SIGHUP), stop(s), onSignal(std::move(fn)) {}

  // Each wait holds only a weak reference: a completion queued when the watcher goes away finds nothing to do.
  static void Arm(const std::shared_ptr<Impl>& impl) {
    std::weak_ptr<Impl> weak = impl;
    impl->signals.async_wait([weak](const boost::system::error_code& ec, int signal) {
      auto self = weak.lock();
      // A cancelled wait arrives with ec set; returning before Arm ends the chain of waits.
      if (!self || ec) return;
      int count = 0;
      if (signal == SIGHUP) {
        count = ++self->hangups;
      } else {
        count = ++self->count;
        if (count == 1) self->stop.Fire();
      }
      if (self->onSignal) self->onSignal(signal, count);
      // One async_wait delivers one signal, so without this call the second would go unhandled.
      // Signals landing in between are queued by the set.
      Arm(self);
    });
  }

  asio::signal_set signals;
  StopSignal& stop;
  OnSignal onSignal;
  int count = 0;    // SIGINT and SIGTERM
  int hangups = 0;  // SIGHUP
};

SignalWatcher::SignalWatcher(asio::io_context& ctx, StopSignal& stop, OnSignal onSignal)
    : impl_(std::make_shared<Impl>(ctx, stop, std::move(onSignal))) {
  Impl::Arm(impl_);
}

SignalWatcher::~SignalWatcher() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->signals.clear(ignored);
}

void IgnoreSIGPIPE() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kavren::base
