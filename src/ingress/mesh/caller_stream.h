// A service stream as a net::Stream of the task that uses it.
//
// The QUIC connection under a service stream belongs to whichever task dialled it first (a pooled connection
// is shared), so the stream's own executor is generally not the caller's. Our HTTP client code and the relays
// create timers on GetExecutor() and call Close() from them; both must stay on the caller's executor.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "net/stream.h"

namespace kavren::ingress {

namespace asio = boost::asio;

class streamConn;

// Wraps s for calls from ex: GetExecutor names ex, and every call hops to the stream's connection and back.
// Close ends both sides: when a read or write is pending it resets the stream so that the wait ends at once;
// otherwise it ends our side in order (a server still sees a clean end of its request). Reads and writes
// after Close fail at once. keep (e.g. the transport's holder handle) lives as long as the wrapper and is
// released after the stream.
net::StreamPtr callerStream(std::shared_ptr<streamConn> s, asio::any_io_executor ex, std::shared_ptr<void> keep = {});

}  // namespace kavren::ingress
