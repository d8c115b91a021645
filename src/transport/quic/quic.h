// QUIC connections and bidirectional streams for the mesh (ngtcp2 + GnuTLS underneath, hidden here).
//
// Threading: one connection is driven from one executor, the one given to Dial or Listen. Its packet reads, its
// expiry timer and every call on the connection and its streams run there; callers on other executors hop to
// Executor() first. Nothing here blocks a thread.
//
// Lifetime: a Connection lives while the caller or any of its Streams holds it. Dropping the last reference
// closes it with application code 0 and no reason. CloseWithError ends it at once: every waiting call then
// fails, and the peer sees the code and the reason.
//
// Errors never throw. Time-outs (handshake, idle, stream deadlines) wrap ErrTimeout and their text holds "quic"
// and "timeout"; a closed connection fails calls with ErrConnectionClosed, whose text names who closed it and why.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/stream.h"

namespace kavren::transport::quic {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

extern const base::Error ErrTimeout;           // "quic: timeout"
extern const base::Error ErrConnectionClosed;  // "quic: connection closed"
extern const base::Error ErrStreamReset;       // "quic: stream reset"

// The one application protocol of the mesh.
inline constexpr std::string_view kALPN = "KAVREN";
// A close reason longer than this is cut (at a UTF-8 boundary) so that the CONNECTION_CLOSE frame fits in one
// packet of the smallest size QUIC allows (1200 bytes) with room for the longest header; receivers keep 1024.
inline constexpr std::size_t kMaxCloseReason = 1024;

// TLS of one endpoint, PEM texts in memory. Both roles present certPEM/keyPEM and verify the peer against caPEM
// (certificate blocks of the bundle that do not parse are skipped; an empty bundle trusts nobody).
struct TLSConfig {
  std::string certPEM;  // leaf first, then any intermediates
  std::string keyPEM;
  std::string caPEM;
  // Client only: the server's certificate must carry this name: an IP address entry when the text is an IP
  // address (the mesh address), else a DNS name entry matched without case ("KAVREN" for relays).
  std::string serverName;
};

// QUIC settings; the defaults: handshake 10 s, idle 30 s, datagrams on, no keep-alive.
struct Config {
  base::Duration handshakeTimeout = std::chrono::seconds(10);
  base::Duration idleTimeout = std::chrono::seconds(30);
  bool datagrams = true;
  // A PING after this much silence, while at least one stream is open (a connection without streams still
  // ends by the idle time-out); 0: none.
  base::Duration keepAlive{0};
  // Streams the peer may open at once; a closed one gives the credit back.
  uint64_t maxIncomingStreams = 100;
  // Receive windows; the peer's sending stops at them until our reader consumes.
  uint64_t streamWindow = 1 << 20;
  uint64_t connectionWindow = 4 << 20;
  // Bytes a writer may have queued and not yet acknowledged per stream before WriteAll waits.
  std::size_t sendBuffer = 1 << 20;
};

// How a connection ended.
struct CloseInfo {
  bool byPeer = false;        // false: closed here, or by a time-out
  bool application = false;   // an application close (code is the application's), else a transport close
  uint64_t code = 0;
  std::string reason;
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// One bidirectional stream. ReadSome/WriteAll/CloseWrite follow net::Stream: CloseWrite sends FIN (an empty
// final STREAM frame), never RESET_STREAM; Close resets both directions; Reset aborts the sending side with a code.
class Stream : public net::Stream {
 public:
  ~Stream() override;
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  asio::awaitable<base::Status> WriteAll(std::string_view data) override;
  asio::awaitable<base::Status> CloseWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

  // Sends RESET_STREAM with code (the sending side's data is dropped) and STOP_SENDING for reading.
  void Reset(uint64_t code);
  // Per-direction deadlines; Clock::time_point::max() (the default) means none. A call waiting past its deadline
  // fails with a time-out; changing the deadline wakes it to re-check.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t);
  int64_t ID() const;

  struct State;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> st);

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached, until ctx ends.
  asio::awaitable<base::Result<StreamPtr>> OpenStream(base::ContextPtr ctx);
  // The next stream the peer opened, waiting until ctx ends.
  asio::awaitable<base::Result<StreamPtr>> AcceptStream(base::ContextPtr ctx);
  // Application close: the peer sees code and reason (cut to kMaxCloseReason). Idempotent.
  void CloseWithError(uint64_t code, std::string_view reason);
  // True once the connection has ended for any reason; never blocks.
  bool HasEnded() const;
  // Streams OpenStream can open now without waiting at the peer's limit (0 once ended). Safe from any
  // thread: a snapshot, so an open on the connection's executor may still find the limit reached.
  uint64_t StreamsLeft() const;
  // Why it ended; empty while it lives.
  std::optional<CloseInfo> CloseReason() const;
  // TLS 1.3 keying-material exporter of this connection's session.
  base::Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                 std::size_t length) const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  asio::any_io_executor Executor() const;

  // Made by Dial and Listener::Accept only.
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);

 private:
  friend class Stream;
  Impl& impl() const { return *impl_; }
  std::shared_ptr<Impl> impl_;
};

// Dials "host:port" (a name is resolved) on a UDP socket of its own, closed with the connection, and completes
// the QUIC and TLS handshakes. ctx bounds the whole dial; so does cfg.handshakeTimeout.
asio::awaitable<base::Result<ConnectionPtr>> Dial(asio::any_io_executor ex, base::ContextPtr ctx,
                                                  std::string_view hostPort, const TLSConfig& tls,
                                                  const Config& cfg = {});

// The server role, for test fakes and peers: one UDP socket, connections handed out once their handshake
// completed (client certificate verified against caPEM).
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor ex, std::string_view hostPort,
                                                        const TLSConfig& tls, const Config& cfg = {});
  ~Listener();
  asio::awaitable<base::Result<ConnectionPtr>> Accept(base::ContextPtr ctx);
  std::string LocalAddr() const;
  // Stops accepting; connections already handed out go on until the listener is destroyed, which ends them
  // all (they share its socket).
  void Close();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavren::transport::quic
