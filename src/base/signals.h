// Process signals: SIGINT/SIGTERM start the shutdown by firing the StopSignal, SIGHUP is captured and changes
// nothing (settings come from the environment and the coordinator, so there is nothing to reload), and SIGPIPE
// is ignored so that a write to a closed peer is an error code rather than the end of the process.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "base/context.h"

namespace kavren::base {

// Captures SIGINT, SIGTERM and SIGHUP on ctx from construction until destruction. The first SIGINT or SIGTERM
// fires `stop`; later ones are captured too, so a second Ctrl-C does not kill a shutdown in progress. SIGHUP
// fires nothing. Logs nothing: onSignal, if given, runs on ctx's thread for every signal with its number and
// how many of its kind have arrived (1 for the first; SIGINT and SIGTERM count together).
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
