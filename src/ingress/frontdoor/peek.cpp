#include "ingress/frontdoor/peek.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream.h"
#include "net/tls/client_hello.h"

namespace kavren::ingress::frontdoor {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kPause = std::chrono::milliseconds(50);

// A peek that sees queued bytes never sees the FIN behind them: ask the kernel whether the peer has shut
// down its sending side, so a truncated record ends at once instead of waiting out the deadline.
bool PeerFinishedSending(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits until the socket is readable (as its low-water mark counts) or the deadline passes. The reactor
// re-arms the socket for each wait, so queued bytes that reach the mark end it at once.
asio::awaitable<std::optional<base::Error>> WaitReadable(asio::ip::tcp::socket& s,
                                                        std::optional<asio::steady_timer>& timer,
                                                        Deadline deadline) {
  if (!timer) timer.emplace(s.get_executor());
  timer->expires_at(deadline);
  auto r = co_await (s.async_wait(asio::ip::tcp::socket::wait_read, kTuple) || timer->async_wait(kTuple));
  if (r.index() == 1) co_return ErrPeekTimeout;
  if (auto [ec] = std::get<0>(r); ec) co_return base::Errorf("read: {}", ec.message());
  co_return std::nullopt;
}

// Peeked bytes stay queued, so the socket stays readable and a readiness wait would return at once. With
// the low-water mark at n the kernel reports it readable only once n bytes (or the FIN, or an error) are
// there: a client that sends part of a record and stops costs nothing until it sends again or the deadline
// passes. The mark is set only once part of the n bytes is there (a wait on an empty socket needs none)
// and goes back to one byte before the connection is handed on.
class LowWaterMark {
 public:
  explicit LowWaterMark(int fd) : fd_(fd) {}
  ~LowWaterMark() {
    const int one = 1;
    if (on_) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  LowWaterMark(const LowWaterMark&) = delete;
  LowWaterMark& operator=(const LowWaterMark&) = delete;
  // False when the kernel refused the mark.
  bool Set(std::size_t n) {
    if (!on_ && !refused_) {
      const int want = static_cast<int>(n);
      on_ = ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0;
      refused_ = !on_;
    }
    return on_;
  }

 private:
  int fd_;
  bool on_ = false;
  bool refused_ = false;
};

}  // namespace

const base::Error ErrPeekTimeout = base::Error::Sentinel("i/o timeout");
const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

asio::awaitable<base::Result<std::string>> PeekExactly(asio::ip::tcp::socket& s, std::size_t n, Deadline deadline) {
  std::string buf(n, '\0');
  std::optional<asio::steady_timer> timer;
  const int fd = s.native_handle();
  LowWaterMark mark(fd);
  ssize_t before = -1;  // the bytes queued at the last wake-up
  int idleWakes = 0;    // wake-ups in a row that brought no byte
  bool pausing = false;
  for (;;) {
    ssize_t got = ::recv(fd, buf.data(), n, MSG_PEEK | MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(n)) co_return buf;
    if (got == 0) co_return base::Fail(net::ErrEOF);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
    }
    if (got > 0 && PeerFinishedSending(fd)) {
      // Everything the peer will send is queued now: one more look decides.
      got = ::recv(fd, buf.data(), n, MSG_PEEK | MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(n)) co_return buf;
      co_return base::Fail(ErrUnexpectedEOF);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return base::Fail(ErrPeekTimeout);
    // The kernel ignores the mark under socket memory pressure and reports the socket readable at once. One
    // wake-up that brings no byte happens anyway (the readiness of the bytes already there); a few in a row
    // are taken for that, and from then on the looks come after a pause, as without the mark.
    idleWakes = got > 0 && got == before ? idleWakes + 1 : 0;
    before = got;
    pausing = pausing || idleWakes >= 3;
    if (got > 0 && (!mark.Set(n) || pausing)) {
      // Without the mark a partial record is looked at again after a pause.
      if (!timer) timer.emplace(s.get_executor());
      timer->expires_at(std::min(deadline, std::chrono::steady_clock::now() + kPause));
      co_await timer->async_wait(kTuple);
      continue;
    }
    if (auto err = co_await WaitReadable(s, timer, deadline)) co_return base::Fail(*err);
  }
}

namespace {

// Taken afresh after every suspension: a coroutine must not keep one thread's storage across one.
std::span<char> LookScratch() {
  thread_local std::array<char, net::tls::kRecordHeaderLength + net::tls::kMaxRecordLength> scratch;
  return scratch;
}

// Fills out from a look that saw the whole first record, or the header of one that is not a handshake
// record or is too long; false leaves out untouched (the record is not all there yet).
bool DecideFromLook(std::string_view look, ClientHelloPeek& out) {
  if (look.size() < net::tls::kRecordHeaderLength) return false;
  auto head = look.substr(0, net::tls::kRecordHeaderLength);
  auto rh = net::tls::ParseRecordHeader(head);
  if (!rh.isTLS || rh.tooLong) {
    out.peeked = std::string(head);
    if (rh.isTLS) out.err = base::Errorf("tls record too long: {}", rh.length);
    return true;
  }
  if (look.size() < net::tls::kRecordHeaderLength + rh.length) return false;
  out.peeked = std::string(look.substr(0, net::tls::kRecordHeaderLength + rh.length));
  out.isTLS = true;
  if (auto info = net::tls::ParseClientHello(std::string_view(out.peeked).substr(net::tls::kRecordHeaderLength))) {
    out.serverName = std::move(info->serverName);
    out.alpn = std::move(info->alpn);
  }
  return true;
}

}  // namespace

asio::awaitable<ClientHelloPeek> PeekClientHello(asio::ip::tcp::socket& s, Deadline deadline) {
  ClientHelloPeek out;
  // A ClientHello nearly always arrives whole in one segment: one look at up to a whole record settles it.
  // Nothing seen yet: wait for the first bytes and look once more. Anything else (a record arriving in
  // pieces, a FIN, an error) goes the exact way below, which waits for a partial record with a low-water
  // mark. The scratch space is the thread's: each look copies out what it keeps before anything suspends.
  std::optional<asio::steady_timer> timer;
  for (int look = 0; look < 2; ++look) {
    std::span<char> scratch = LookScratch();
    ssize_t got = ::recv(s.native_handle(), scratch.data(), scratch.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 && DecideFromLook(std::string_view(scratch.data(), static_cast<std::size_t>(got)), out)) {
      co_return out;
    }
    if (look > 0 || got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (co_await WaitReadable(s, timer, deadline)) break;  // the exact way reports it
  }

  auto head = co_await PeekExactly(s, net::tls::kRecordHeaderLength, deadline);
  if (!head) {
    out.err = head.error();
    co_return out;
  }
  if (DecideFromLook(*head, out)) co_return out;  // not a handshake record, too long, or empty
  out.peeked = *head;
  auto rh = net::tls::ParseRecordHeader(*head);
  auto whole = co_await PeekExactly(s, net::tls::kRecordHeaderLength + rh.length, deadline);
  if (!whole) {
    out.err = whole.error();
    co_return out;
  }
  out.peeked.clear();
  if (!DecideFromLook(*whole, out)) out.err = ErrUnexpectedEOF;  // cannot happen: whole holds the record
  co_return out;
}

asio::awaitable<base::Result<std::string>> ReadProxyHeader(asio::ip::tcp::socket& s, bool require,
                                                           std::chrono::milliseconds timeout) {
  namespace pp = net::proxyproto;
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t want = 1;
  for (;;) {
    auto data = co_await PeekExactly(s, want, deadline);
    if (!data) {
      if (!require && base::Is(data.error(), ErrPeekTimeout)) co_return std::string();
      co_return base::Fail(data.error().Wrap("proxy protocol: "));
    }
    auto r = pp::Parse(*data);
    switch (r.state) {
      case pp::State::kNeedMore:
        want = std::max(r.need, want + 1);
        continue;
      case pp::State::kNotProxy:
        if (require) co_return base::Fail("proxy protocol: header required");
        co_return std::string();
      case pp::State::kInvalid:
        co_return base::Fail("proxy protocol: " + r.error);
      case pp::State::kDone: {
        std::string sink(r.header.length, '\0');
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(sink), kTuple);
        if (ec) co_return base::Fail(base::Errorf("proxy protocol: read: {}", ec.message()));
        (void)n;
        if (!require) co_return std::string();  // untrusted source: the header is dropped
        co_return r.header.SourceAddr();
      }
    }
  }
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  return a.is_v6() ? "[" + host + "]:" + std::to_string(ep.port()) : host + ":" + std::to_string(ep.port());
}

}  // namespace kavren::ingress::frontdoor
