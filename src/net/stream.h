// A byte stream that coroutines read and write: a TCP socket, a TLS stream, a hijacked HTTP/1.1 connection,
// later a mesh stream. Owned by one connection; all calls come from the executor that owns it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace kavren::net {

namespace asio = boost::asio;

// Sentinel returned by ReadSome at end of stream.
extern const base::Error ErrEOF;  // "EOF"
// A ReadSome ended by CallOffRead; it took nothing from the stream.
extern const base::Error ErrReadCalledOff;  // "read called off"

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF at a clean end of stream.
  virtual asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) = 0;
  // Writes every byte or fails.
  virtual asio::awaitable<base::Status> WriteAll(std::string_view data) = 0;
  // Ends the sending side (TCP FIN, TLS close_notify); reads may go on.
  virtual asio::awaitable<base::Status> CloseWrite() = 0;
  // Closes both sides at once; safe to call more than once and from a cancellation callback on the owning
  // executor.
  virtual void Close() = 0;
  virtual asio::any_io_executor GetExecutor() = 0;
  // True when bytes or the end of the stream are already waiting while nobody reads: a pooled client
  // connection in that state carries data no request asked for and must not be reused. Never blocks or
  // consumes; streams that cannot tell say false.
  virtual bool IdleReadable() { return false; }
  // Watches an idle stream from the event loop: onActivity runs on the owning executor once bytes or the
  // end of the stream arrive while nobody reads; the bytes that woke it stay for the next read. False when
  // the stream cannot watch (the caller then asks IdleReadable before reuse). UnwatchIdle ends the watch
  // before the stream is read again; bytes that arrived just before it are never handed to a reader: the
  // stream is closed instead.
  virtual bool WatchIdle(std::function<void()> onActivity) {
    (void)onActivity;
    return false;
  }
  virtual void UnwatchIdle() {}
  // Waits until a read would make progress (bytes, the end of the stream or an error) without holding a read
  // buffer meanwhile, so an idle connection keeps no input memory. Streams that cannot tell return at once
  // (the read that follows waits instead). A failure means the stream cannot be read any more.
  virtual asio::awaitable<base::Status> WaitReadable();
  // Ends a ReadSome that waits for the peer: it fails with ErrReadCalledOff and takes nothing, so that a
  // quiet reader can end its coroutine and wait without one (net/async_readable.h). Only while nothing but
  // that read waits on the stream. False when no read waits or the stream cannot call one off; a read that
  // had completed already returns its bytes as usual.
  virtual bool CallOffRead() { return false; }
  // "ip:port" of the peer ("[v6]:port"), "" when unknown.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Reads exactly buf.size() bytes; a stream that ends or fails first gives its own error unchanged (ErrEOF
// when it ended), and what was read is then unspecified.
asio::awaitable<base::Status> ReadFull(Stream& s, std::span<char> buf);

}  // namespace kavren::net
