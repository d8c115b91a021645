// Process signals: SIGINT/SIGTERM start the shutdown by firing the StopSignal, and SIGPIPE is ignored so that a
// write to a closed peer is an error code rather than the end of the process.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "base/context.h"

namespace kavren::base {

// Captures SIGINT and SIGTERM on ctx from construction until destruction. The first signal fires `stop`; later
// ones are captured too, so a second Ctrl-C does not kill a shutdown in progress. Logs nothing: onSignal, if
// given, runs on ctx's thread for every signal with its number and how many have arrived (1 for the first).
// Construct and destroy it on ctx's thread, or while ctx is not running; `stop` must outlive it.
class SignalWatcher {
 public:
  using OnSignal = std::function<void(int signal, int count)>;

  SignalWatcher(asio::io_context& ctx, StopSignal& stop, OnSignal onSignal = {});
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sets SIGPIPE to ignored for the whole process (children started later get it back as default).
void IgnoreSIGPIPE();

}  // namespace kavren::base
