/*
 * Implements the test stream on two Asio descriptors, one for reading and one for writing, with a
 * timer as the deadline. When the timer fires it sets a flag and cancels both, so a pending read
 * or write resumes with an error that is then reported as the deadline error. Counters and the
 * requested deadline go to a shared log that can outlive the stream.
 */
#include "fd_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavren::transport::hybrid::test {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A write to a peer that has gone must be an error, as it is in the node (which ignores SIGPIPE), not the
// end of the test binary.
bool IgnoreSigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}
}  // namespace

// Both descriptors close what they own, so they cannot share one fd. For a socket out_ gets a dup;
// a pipe pair has two fds already. A null log is replaced by a private one, so the methods use
// log_ without a check.
FdStream::FdStream(asio::any_io_executor ex, int readFd, int writeFd, std::shared_ptr<StreamLog> log)
    : ex_(ex),
      in_(ex, readFd),
      out_(ex, readFd == writeFd ? ::dup(writeFd) : writeFd),
      socket_(readFd == writeFd),
      timer_(ex),
      log_(log ? std::move(log) : std::make_shared<StreamLog>()) {
  static const bool sigpipeIgnored = IgnoreSigpipe();
  (void)sigpipeIgnored;
}

FdStream::~FdStream() { Close(); }

base::Status FdStream::SetDeadline(Clock::time_point deadline) {
  log_->deadline = deadline;
  // The log keeps the deadline as asked; the cap moves just the timer. With a cap of 300 ms, a
  // deadline 10 s away fires after 300 ms.
  if (cap_) deadline = std::min(deadline, Clock::now() + *cap_);
  expired_ = false;
  timer_.expires_at(deadline);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or destroyed: `this` may be gone
    expired_ = true;
    boost::system::error_code ignored;
    in_.cancel(ignored);
    out_.cancel(ignored);
  });
  return base::Ok();
}

asio::awaitable<base::Result<std::size_t>> FdStream::ReadSome(std::span<char> buf) {
  if (expired_) co_return base::Fail(std::string(kDeadlineError));
  auto [ec, n] = co_await in_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::eof) co_return base::Fail(net::ErrEOF);
  if (ec && expired_) co_return base::Fail(std::string(kDeadlineError));
  if (ec) co_return base::Fail("fd stream read: " + ec.message());
  co_return n;
}

asio::awaitable<base::Status> FdStream::WriteAll(std::string_view data) {
  if (expired_) co_return base::Fail(std::string(kDeadlineError));
  ++log_->writeCalls;
  auto [ec, n] = co_await asio::async_write(out_, asio::buffer(data.data(), data.size()), kTuple);
  log_->bytesWritten += n;
  if (ec && expired_) co_return base::Fail(std::string(kDeadlineError));
  if (ec) co_return base::Fail("fd stream write: " + ec.message());
  co_return base::Ok();
}

asio::awaitable<base::Status> FdStream::CloseWrite() {
  log_->closedWrite = true;
  boost::system::error_code ec;
  // A socket needs shutdown: closing out_ would not signal the end while in_ holds the same socket
  // open. On a pipe, closing the write end is that signal.
  if (socket_) {
    if (::shutdown(out_.native_handle(), SHUT_WR) != 0) co_return base::Fail("fd stream: shutdown failed");
  } else {
    out_.close(ec);
  }
  co_return base::Ok();
}

void FdStream::Close() {
  boost::system::error_code ec;
  timer_.cancel();
  in_.close(ec);
  out_.close(ec);
}

std::pair<HandshakeStreamPtr, HandshakeStreamPtr> StreamPair(asio::any_io_executor ex,
                                                             std::shared_ptr<StreamLog> logA,
                                                             std::shared_ptr<StreamLog> logB) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {std::make_unique<FdStream>(ex, fds[0], fds[0], std::move(logA)),
          std::make_unique<FdStream>(ex, fds[1], fds[1], std::move(logB))};
}

}  // namespace kavren::transport::hybrid::test
