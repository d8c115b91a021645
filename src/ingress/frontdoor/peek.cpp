#include "ingress/frontdoor/peek.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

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

// MSG_PEEK leaves the bytes queued, so a socket that holds part of what we need stays readable: back off
// on a timer instead of spinning on readiness.
constexpr auto kFirstBackoff = std::chrono::milliseconds(1);
constexpr auto kMaxBackoff = std::chrono::milliseconds(50);

// A peek that sees queued bytes never sees the FIN behind them: ask the kernel whether the peer has shut
// down its sending side, so a truncated record ends at once instead of waiting out the deadline.
bool PeerFinishedSending(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

const base::Error ErrPeekTimeout = base::Error::Sentinel("i/o timeout");
const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

asio::awaitable<base::Result<std::string>> PeekExactly(asio::ip::tcp::socket& s, std::size_t n, Deadline deadline) {
  std::string buf(n, '\0');
  auto backoff = kFirstBackoff;
  asio::steady_timer timer(s.get_executor());
  for (;;) {
    ssize_t got = ::recv(s.native_handle(), buf.data(), n, MSG_PEEK | MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(n)) co_return buf;
    if (got == 0) co_return base::Fail(net::ErrEOF);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
    }
    if (got > 0 && PeerFinishedSending(s.native_handle())) {
      // Everything the peer will send is queued now: one more look decides.
      got = ::recv(s.native_handle(), buf.data(), n, MSG_PEEK | MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(n)) co_return buf;
      co_return base::Fail(ErrUnexpectedEOF);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return base::Fail(ErrPeekTimeout);
    timer.expires_at(deadline);
    if (got < 0) {
      auto r = co_await (s.async_wait(asio::ip::tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1) co_return base::Fail(ErrPeekTimeout);
      if (auto [ec] = std::get<0>(r); ec) co_return base::Fail(base::Errorf("read: {}", ec.message()));
      continue;
    }
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + backoff));
    co_await timer.async_wait(kTuple);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

asio::awaitable<ClientHelloPeek> PeekClientHello(asio::ip::tcp::socket& s, Deadline deadline) {
  ClientHelloPeek out;
  auto head = co_await PeekExactly(s, net::tls::kRecordHeaderLength, deadline);
  if (!head) {
    out.err = head.error();
    co_return out;
  }
  out.peeked = *head;
  auto rh = net::tls::ParseRecordHeader(*head);
  if (!rh.isTLS) co_return out;
  if (rh.tooLong) {
    out.err = base::Errorf("tls record too long: {}", rh.length);
    co_return out;
  }
  auto whole = co_await PeekExactly(s, net::tls::kRecordHeaderLength + rh.length, deadline);
  if (!whole) {
    out.err = whole.error();
    co_return out;
  }
  out.peeked = *whole;
  out.isTLS = true;
  out.serverName = net::tls::ServerNameFromRecord(std::string_view(*whole).substr(net::tls::kRecordHeaderLength));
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
