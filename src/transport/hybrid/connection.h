// What the hybrid handshake needs of a mesh connection and of the stream it runs on.
//
// A Connection and its streams belong to one executor (the one that drives the QUIC connection); every call
// comes from a coroutine on it. Errors are values; none of these calls throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"
#include "transport/quic/quic.h"

namespace kavren::transport::hybrid {

namespace asio = boost::asio;

// A bidirectional stream with one deadline for both directions. CloseWrite sends FIN (never a reset).
class HandshakeStream : public net::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  // Every read and write pending or started after `deadline` fails with the stream's time-out error.
  virtual base::Status SetDeadline(Clock::time_point deadline) = 0;
};

using HandshakeStreamPtr = std::unique_ptr<HandshakeStream>;

class Connection {
 public:
  virtual ~Connection() = default;
  // The next stream the peer opens, under ctx's cancellation.
  virtual asio::awaitable<base::Result<HandshakeStreamPtr>> AcceptStream(const base::ContextPtr& ctx) = 0;
  // A new bidirectional stream, waiting while the peer's stream limit is reached, under ctx's cancellation.
  virtual asio::awaitable<base::Result<HandshakeStreamPtr>> OpenStreamSync(const base::ContextPtr& ctx) = 0;
  // TLS 1.3 keying-material export (RFC 8446 section 7.5) of the connection's TLS session.
  virtual base::Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                         std::size_t length) = 0;
  // Application close of the whole connection; the peer sees code and reason.
  virtual void CloseWithError(std::uint64_t code, std::string_view reason) = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// The operations of a connection that quicWrapper forwards to. WrapConnection of a QUIC connection fills them
// from it; tests fill them from in-memory pipes.
struct QuicHooks {
  std::function<asio::awaitable<base::Result<HandshakeStreamPtr>>(const base::ContextPtr&)> acceptStream;
  std::function<asio::awaitable<base::Result<HandshakeStreamPtr>>(const base::ContextPtr&)> openStreamSync;
  // The TLS exporter of the connection's session (label, context, length).
  std::function<base::Result<std::string>(std::string_view, std::string_view, std::size_t)> exportKeyingMaterial;
  std::function<void(std::uint64_t, std::string_view)> closeWithError;
};

// A Connection over a connection's hooks; none (nullptr) for no connection. A hook left empty fails its
// call with "quic connection: <operation> unavailable" (a close without its hook does nothing).
ConnectionPtr WrapConnection(std::shared_ptr<QuicHooks> conn);
// A Connection over a QUIC connection of our QUIC layer (nullptr for none); it keeps the connection alive.
ConnectionPtr WrapConnection(quic::ConnectionPtr conn);

}  // namespace kavren::transport::hybrid
