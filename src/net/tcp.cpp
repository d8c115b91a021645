#include "net/tcp.h"

#include <poll.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/version.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "net/async_readable.h"

namespace kavren::net {

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

namespace {

template <typename Socket>
void setKeepAlive(Socket& socket, base::Duration idle) {
  if (idle <= base::Duration::zero()) return;
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

void SetTcpKeepAlive(asio::ip::tcp::socket& socket, base::Duration idle) { setKeepAlive(socket, idle); }
void SetTcpKeepAlive(asio::ip::tcp::acceptor& listener, base::Duration idle) { setKeepAlive(listener, idle); }

StreamEnds PrepareStreamSocket(asio::ip::tcp::socket& socket) {
  StreamEnds ends;
  boost::system::error_code ec;
  auto r = socket.remote_endpoint(ec);
  if (!ec) ends.remote = FormatEndpoint(r);
  auto l = socket.local_endpoint(ec);
  if (!ec) ends.local = FormatEndpoint(l);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return ends;
}

void LocalEnd::Seed(std::string known) {
  std::lock_guard lock(mu_);
  text_ = std::move(known);
  known_ = true;
}

std::string LocalEnd::Get(const asio::ip::tcp::socket& socket) const {
  std::lock_guard lock(mu_);
  if (!known_ && socket.is_open()) {
    boost::system::error_code ec;
    auto l = socket.local_endpoint(ec);
    if (!ec) text_ = FormatEndpoint(l);
    known_ = true;
  }
  return text_;
}

void LocalEnd::Close(asio::ip::tcp::socket& socket) {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  socket.close(ec);
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<boost::system::error_code> ConnectTcp(asio::ip::tcp::socket& socket,
                                                     const asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  if (!socket.is_open()) socket.open(ep.protocol(), ec);
  // The descriptor only: the socket's own blocking mode, which its user sees, stays as it was.
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
  if (errno != EINPROGRESS && errno != EINTR) co_return boost::system::error_code(errno, boost::system::system_category());
  auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, kTuple);
  if (wec) co_return wec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err == 0 ? boost::system::error_code() : boost::system::error_code(err, boost::system::system_category());
}

namespace {

// Asio keeps in the socket's state whether it put the descriptor into non-blocking mode (else it sets the mode,
// an ioctl, before the first asynchronous operation) and whether the descriptor may be a duplicate of another
// (else closing it is known to drop it from the event loop; if it may, close takes it out with an epoll_ctl
// first). A descriptor fresh from accept4 or socket is non-blocking and no duplicate. Only a derived class
// reaches that state, and its layout is Asio's own: checked against the Asio this was written for.
static_assert(BOOST_ASIO_VERSION == 102600, "AdoptedSocket reads Asio 1.26's socket state bits: check them again");
class AdoptedSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::basic_stream_socket;
  void MarkFreshNonBlocking() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  }
};

boost::system::error_code ErrnoCode(int err) { return boost::system::error_code(err, boost::system::system_category()); }

}  // namespace

asio::ip::tcp::socket AdoptNonBlockingSocket(const asio::any_io_executor& ex, const asio::ip::tcp& protocol, int fd,
                                             boost::system::error_code& ec) {
  AdoptedSocket s(ex);
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return asio::ip::tcp::socket(ex);
  }
  s.MarkFreshNonBlocking();
  return asio::ip::tcp::socket(std::move(static_cast<asio::ip::tcp::socket&>(s)));
}

asio::ip::tcp::socket AcceptNow(asio::ip::tcp::acceptor& listener, asio::ip::tcp::endpoint& peer,
                                boost::system::error_code& ec) {
  ec.clear();
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      asio::ip::tcp::endpoint ep;
      if (len <= ep.capacity()) {
        std::memcpy(ep.data(), &addr, len);
        ep.resize(len);
      }
      peer = ep;
      return AdoptNonBlockingSocket(listener.get_executor(), ep.protocol(), fd, ec);
    }
    const int err = errno;
    // Gone before it was taken: the next queued one may be fine.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    ec = err == EAGAIN || err == EWOULDBLOCK ? asio::error::would_block : ErrnoCode(err);
    return asio::ip::tcp::socket(listener.get_executor());
  }
}

asio::awaitable<boost::system::error_code> DialTcpSocket(asio::ip::tcp::socket& out, asio::any_io_executor ex,
                                                        asio::ip::tcp::endpoint ep,
                                                        std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return ErrnoCode(errno);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool pending = false;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    const int err = errno;
    if (err != EINPROGRESS && err != EINTR) {
      ::close(fd);
      co_return ErrnoCode(err);
    }
    // The kernel finishes a loopback handshake before connect returns to us: a zero-time poll tells, and
    // the socket then never needs a writability registration.
    pollfd p{fd, POLLOUT, 0};
    pending = ::poll(&p, 1, 0) != 1 || p.revents == 0;
    if (!pending && p.revents != POLLOUT) {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        ::close(fd);
        co_return ErrnoCode(soErr);
      }
    }
  }
  boost::system::error_code ec;
  out = AdoptNonBlockingSocket(ex, ep.protocol(), fd, ec);
  if (ec || !pending) co_return ec;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto r = co_await (out.async_wait(asio::socket_base::wait_write, kTuple) || timer.async_wait(kTuple));
  boost::system::error_code ignored;
  if (r.index() == 1) {
    out.close(ignored);
    co_return asio::error::timed_out;
  }
  if (auto [wec] = std::get<0>(r); wec) {
    out.close(ignored);
    co_return wec;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(out.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) {
    out.close(ignored);
    co_return ErrnoCode(soErr);
  }
  co_return ec;
}

namespace {

class TcpStream final : public Stream, public AsyncReadable {
 public:
  // The peer's text is fixed at construction, so RemoteAddr is safe from any thread and answers after Close.
  explicit TcpStream(asio::ip::tcp::socket s) : TcpStream(std::move(s), PrepareStreamSocket(s)) {}
  TcpStream(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& remote)
      : sock_(std::move(s)), remote_(FormatEndpoint(remote)) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (watch_ && watch_->held && !buf.empty()) {
      watch_->held = false;
      buf[0] = watch_->byte;
      co_return std::size_t{1};
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::eof) co_return base::Fail(ErrEOF);
    if (ec) co_return base::Fail(fmt::format("read tcp {}: {}", remote(), ec.message()));
    co_return n;
  }

  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return base::Fail(fmt::format("write tcp {}: {}", remote(), ec.message()));
    co_return base::Ok();
  }

  asio::awaitable<base::Status> CloseWrite() override {
    boost::system::error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return base::Fail(fmt::format("shutdown tcp {}: {}", remote(), ec.message()));
    co_return base::Ok();
  }

  ~TcpStream() override {
    if (!watch_) return;
    // A watch completion still queued finds nothing to call: what its callback refers to may be gone.
    watch_->owner = nullptr;
    watch_->active = false;
    watch_->onActivity = nullptr;
  }

  void Close() override { local_.Close(sock_); }

  asio::awaitable<base::Status> WaitReadable() override {
    if (watch_ && watch_->held) co_return base::Ok();
    auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, kTuple);
    if (ec) co_return base::Fail(fmt::format("read tcp {}: {}", remote(), ec.message()));
    co_return base::Ok();
  }

  void AsyncWaitReadable(std::function<void(base::Status)> ready) override {
    if (watch_ && watch_->held) {
      asio::post(sock_.get_executor(), [ready = std::move(ready)] { ready(base::Ok()); });
      return;
    }
    sock_.async_wait(asio::socket_base::wait_read,
                     [this, ready = std::move(ready)](const boost::system::error_code& ec) {
                       if (ec) {
                         ready(base::Fail(fmt::format("read tcp {}: {}", remote(), ec.message())));
                       } else {
                         ready(base::Ok());
                       }
                     });
  }

  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }
  bool IdleReadable() override {
    if (watch_ && watch_->held) return true;
    pollfd p{sock_.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  // A one-byte read stays pending while the connection is idle and completes on the first byte or FIN, so
  // the event loop watches the socket instead of a poll before each reuse. It is a read rather than a wait
  // for readability: the reactor tries a read at once (one would-block recv), which also catches bytes whose
  // readiness edge the loop consumed before the watch began; a wait would miss those. The byte that woke the
  // watch is handed to the next read, so a reader that understands idle traffic can still take it.
  bool WatchIdle(std::function<void()> onActivity) override {
    if (!sock_.is_open()) return false;
    if (watch_ && watch_->held) return false;  // IdleReadable reports the byte already taken
    if (!watch_) watch_ = std::make_shared<Watch>();
    watch_->owner = this;
    watch_->active = true;
    watch_->onActivity = std::move(onActivity);
    sock_.async_read_some(asio::buffer(&watch_->byte, 1),
                          [w = watch_](const boost::system::error_code& ec, std::size_t n) {
                            if (ec == asio::error::operation_aborted && n == 0) return;
                            if (w->active) {
                              w->active = false;
                              if (!ec && n > 0) w->held = true;
                              auto cb = std::move(w->onActivity);
                              if (cb) cb();
                              return;
                            }
                            // The read finished just before the watch ended: its byte is gone, so the
                            // stream must not carry a response any more.
                            if (w->owner != nullptr && (n > 0 || ec)) w->owner->Close();
                          });
    return true;
  }
  void UnwatchIdle() override {
    if (!watch_ || !watch_->active) return;
    watch_->active = false;
    watch_->onActivity = nullptr;
    boost::system::error_code ec;
    sock_.cancel(ec);
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_.Get(sock_); }

 private:
  struct Watch {
    TcpStream* owner = nullptr;
    bool active = false;
    bool held = false;  // byte came in while idle and no read has taken it yet
    char byte = 0;
    std::function<void()> onActivity;
  };

  // Takes the socket by reference, so the caller's PrepareStreamSocket(s) reads it before it moves in.
  TcpStream(asio::ip::tcp::socket&& s, StreamEnds ends)
      : sock_(std::move(s)), remote_(std::move(ends.remote)), local_(std::move(ends.local)) {}

  const std::string& remote() const { return remote_; }

  asio::ip::tcp::socket sock_;
  const std::string remote_;
  LocalEnd local_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace

StreamPtr MakeTcpStream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

StreamPtr MakeTcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote) {
  return std::make_unique<TcpStream>(std::move(socket), remote);
}

}  // namespace kavren::net
