// Handshake streams over file descriptors for the tests: the two ends of an in-memory socket pair, or a
// child's stdout (read) and stdin (write). Both run on one io_context; the deadline is a timer that cancels
// what is pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/hybrid/connection.h"

namespace kavren::transport::hybrid::test {

// What a stream saw, kept after the stream is gone (the handshake owns and destroys it).
struct StreamLog {
  std::size_t bytesWritten = 0;
  std::size_t writeCalls = 0;
  bool closedWrite = false;
  std::optional<HandshakeStream::Clock::time_point> deadline;  // as requested
};

class FdStream final : public HandshakeStream {
 public:
  // readFd == writeFd for a socket; the stream owns both.
  FdStream(asio::any_io_executor ex, int readFd, int writeFd, std::shared_ptr<StreamLog> log = nullptr);
  ~FdStream() override;

  // Deadlines later than now + cap fire at now + cap, so a test of the deadline need not wait for it.
  void CapDeadline(std::chrono::milliseconds cap) { cap_ = cap; }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  asio::awaitable<base::Status> WriteAll(std::string_view data) override;
  asio::awaitable<base::Status> CloseWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override { return ex_; }
  std::string RemoteAddr() const override { return ""; }
  std::string LocalAddr() const override { return ""; }
  base::Status SetDeadline(Clock::time_point deadline) override;

 private:
  asio::any_io_executor ex_;
  asio::posix::stream_descriptor in_, out_;
  bool socket_;
  asio::steady_timer timer_;
  bool expired_ = false;
  std::optional<std::chrono::milliseconds> cap_;
  std::shared_ptr<StreamLog> log_;
};

// The stream's deadline error, as the handshake passes it on.
inline constexpr std::string_view kDeadlineError = "fd stream: i/o timeout";

// Two connected in-memory streams (a socket pair).
std::pair<HandshakeStreamPtr, HandshakeStreamPtr> StreamPair(asio::any_io_executor ex,
                                                             std::shared_ptr<StreamLog> logA = nullptr,
                                                             std::shared_ptr<StreamLog> logB = nullptr);

// A Connection that hands out one prepared stream (to OpenStreamSync or AcceptStream) and exports a fixed
// binding; records the close and the context it was given.
class FakeConnection final : public Connection {
 public:
  FakeConnection(HandshakeStreamPtr stream, std::string binding)
      : stream_(std::move(stream)), binding_(std::move(binding)) {}

  std::optional<base::Error> exportError, streamError;
  bool giveNullStream = false;
  std::optional<std::pair<std::uint64_t, std::string>> closed;
  std::optional<base::Context::Clock::time_point> streamCtxDeadline;
  std::string exportedLabel, exportedContext;

  asio::awaitable<base::Result<HandshakeStreamPtr>> AcceptStream(const base::ContextPtr& ctx) override {
    co_return Take(ctx);
  }
  asio::awaitable<base::Result<HandshakeStreamPtr>> OpenStreamSync(const base::ContextPtr& ctx) override {
    co_return Take(ctx);
  }
  base::Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                 std::size_t length) override {
    exportedLabel = label;
    exportedContext = context;
    if (exportError) return base::Fail(*exportError);
    return binding_.substr(0, length);
  }
  void CloseWithError(std::uint64_t code, std::string_view reason) override {
    closed.emplace(code, std::string(reason));
  }

 private:
  base::Result<HandshakeStreamPtr> Take(const base::ContextPtr& ctx) {
    streamCtxDeadline = ctx->Deadline();
    if (streamError) return base::Fail(*streamError);
    if (giveNullStream) return HandshakeStreamPtr();
    return std::move(stream_);
  }
  HandshakeStreamPtr stream_;
  std::string binding_;
};

}  // namespace kavren::transport::hybrid::test
