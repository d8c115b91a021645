#include "ingress/l4/tcp_relay.h"

#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/netip.h"
#include "ingress/ingress_metrics.h"
#include "net/http/errors.h"
#include "net/http/transport.h"
#include "net/tcp.h"

namespace kavren::ingress::l4 {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copy buffers are kept per thread (each relay lives on one worker), so taking one takes no lock. A few idle
// ones are kept; the rest go back to the allocator.
constexpr std::size_t kMaxPooledBuffers = 64;

class PooledBuffer {
 public:
  PooledBuffer() {
    auto& pool = Pool();
    if (!pool.empty()) {
      buf_ = std::move(pool.back());
      pool.pop_back();
    } else {
      buf_ = std::make_unique<char[]>(kRelayBufferSize);
    }
  }
  ~PooledBuffer() {
    auto& pool = Pool();
    if (pool.size() < kMaxPooledBuffers) pool.push_back(std::move(buf_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::span<char> Span() { return {buf_.get(), kRelayBufferSize}; }

 private:
  static std::vector<std::unique_ptr<char[]>>& Pool() {
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
  }
  std::unique_ptr<char[]> buf_;
};

// What the two directions and the idle watch share. All of it is touched on the relay's executor only.
struct RelayState {
  net::Stream* client = nullptr;
  net::Stream* backend = nullptr;
  Clock::time_point lastActivity = Clock::now();
  base::Duration idle{};
  bool closed = false;
  std::optional<base::Error> err;  // the first failure; end of stream is not one
  uint64_t clientIn = 0;           // bytes read from the client
  uint64_t clientOut = 0;          // bytes written to the client

  void Touch() { lastActivity = Clock::now(); }
  // Ends the relay at once: both connections are closed, so whatever the other direction waits on fails.
  void Fail(base::Error e) {
    if (closed) return;
    err = std::move(e);
    CloseBoth();
  }
  void CloseBoth() {
    if (closed) return;
    closed = true;
    client->Close();
    backend->Close();
  }
};

// One direction. End of stream from src shuts dst's sending side and leaves the other direction running.
asio::awaitable<void> CopyDirection(RelayState& st, net::Stream& src, net::Stream& dst, uint64_t* readCount,
                                    uint64_t* writeCount) {
  PooledBuffer buf;
  for (;;) {
    auto n = co_await src.ReadSome(buf.Span());
    if (st.closed) co_return;
    if (!n) {
      if (base::Is(n.error(), net::ErrEOF)) {
        if (auto st2 = co_await dst.CloseWrite(); !st2 && !st.closed) {
          // The peer is gone already; nothing more can travel this way, and the other way has no reader.
          st.Fail(st2.error());
        }
        co_return;
      }
      st.Fail(n.error());
      co_return;
    }
    if (readCount) *readCount += *n;
    st.Touch();
    auto w = co_await dst.WriteAll(std::string_view(buf.Span().data(), *n));
    if (st.closed) co_return;
    if (!w) {
      st.Fail(w.error());
      co_return;
    }
    if (writeCount) *writeCount += *n;
    st.Touch();
  }
}

// Ends the relay once no byte has moved either way for the idle time. Returns when the relay is over.
asio::awaitable<void> WatchIdle(RelayState& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto idle = std::chrono::duration_cast<Clock::duration>(st.idle);
  for (;;) {
    auto due = st.lastActivity + idle;
    if (Clock::now() >= due) {
      st.Fail(base::Errorf("relay idle for {}: i/o timeout", base::FormatDuration(st.idle)));
      co_return;
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || st.closed) co_return;
  }
}

TCPRelayLines& LinesOf(const TCPRelayConfig& cfg) { return cfg.Lines ? *cfg.Lines : *ProcessTCPRelayLines(); }

void LogError(const TCPRelayConfig& cfg, server::LineBounds& bounds, std::string_view event,
              server::Fields fields) {
  if (cfg.Logger) cfg.Logger->Error(bounds.For(cfg.BackendAddr), event, fields);
}

// An address literal with a numeric port: the dial needs no resolver and no context.
std::optional<asio::ip::tcp::endpoint> LiteralEndpoint(std::string_view host, std::string_view port) {
  uint16_t portNum = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size()) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, portNum);
}

asio::awaitable<base::Result<net::StreamPtr>> DialBackendOf(const TCPRelayConfig& cfg) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kTCPRelayDialTimeout);
  base::ContextPtr dialCtx;
  base::Result<net::StreamPtr> out = base::Fail("dial tcp: no dialer");
  if (cfg.DialBackend) {
    dialCtx = base::Context::WithDeadline(base::Context::Background(), deadline);
    out = co_await cfg.DialBackend(dialCtx);
    dialCtx->Cancel();
    co_return out;
  }
  auto hp = base::SplitHostPort(cfg.BackendAddr);
  if (!hp) co_return base::Fail(hp.error().Wrap("dial tcp: "));
  if (auto ep = LiteralEndpoint(hp->first, hp->second)) {
    // The bound is a timer on this worker, and only while a connect is still pending.
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    auto ex = sock.get_executor();
    auto ec = co_await net::DialTcpSocket(sock, ex, *ep, deadline);
    if (!ec) co_return net::MakeTcpStream(std::move(sock), *ep);
    const std::string what = "dial tcp " + net::FormatEndpoint(*ep) + ": ";
    if (ec == asio::error::timed_out) co_return base::Fail(base::ErrDeadlineExceeded.Wrap(what));
    co_return base::Fail(net::http::FromErrorCode(what + "connect", ec));
  }
  dialCtx = base::Context::WithDeadline(base::Context::Background(), deadline);
  out = co_await net::http::DialTCP(dialCtx, hp->first, hp->second);
  dialCtx->Cancel();
  co_return out;
}

}  // namespace

std::shared_ptr<TCPRelayLines> ProcessTCPRelayLines() {
  static const auto lines = std::make_shared<TCPRelayLines>();
  return lines;
}

TCPRelayConfig DefaultTCPRelayConfig(std::string backendAddr) {
  TCPRelayConfig cfg;
  cfg.BackendAddr = std::move(backendAddr);
  cfg.IdleTimeout = kDefaultTCPRelayIdleTimeout;
  return cfg;
}

std::string relayCircuitKey(std::string_view key, std::string_view fallback) {
  return std::string(key.empty() ? fallback : key);
}

asio::awaitable<void> TCPRelay(net::StreamPtr client, TCPRelayConfig cfg) {
  if (cfg.IdleTimeout <= base::Duration::zero()) cfg.IdleTimeout = kDefaultTCPRelayIdleTimeout;
  if (cfg.StartTime == Clock::time_point{}) cfg.StartTime = Clock::now();
  recordTCPRelayStarted(cfg.ServiceID, cfg.Host, cfg.Mode);

  const std::string key = relayCircuitKey(cfg.BackendAddrKey, cfg.BackendAddr);
  if (cfg.CircuitBreaker && !cfg.CircuitBreaker->AllowRequest(key)) {
    LogError(cfg, LinesOf(cfg).circuitOpen, "tcp_relay_circuit_open", {{"backend", cfg.BackendAddr}});
    client->Close();
    co_return;
  }

  auto backend = co_await DialBackendOf(cfg);
  if (!backend) {
    recordTCPRelayDialError(cfg.ServiceID, cfg.Host, cfg.Mode);
    if (cfg.CircuitBreaker) cfg.CircuitBreaker->RecordFailureMsg(key, backend.error().Message());
    LogError(cfg, LinesOf(cfg).dialError, "tcp_relay_dial_error",
             {{"error", backend.error()}, {"backend", cfg.BackendAddr}});
    client->Close();
    co_return;
  }
  if (cfg.CircuitBreaker) cfg.CircuitBreaker->RecordSuccess(key);

  RelayState st;
  st.client = client.get();
  st.backend = backend->get();
  st.idle = cfg.IdleTimeout;
  st.Touch();
  co_await ((CopyDirection(st, *client, **backend, &st.clientIn, nullptr) &&
             CopyDirection(st, **backend, *client, nullptr, &st.clientOut)) ||
            WatchIdle(st));
  st.CloseBoth();

  if (st.err) {
    LogError(cfg, LinesOf(cfg).relayError, "tcp_relay_error", {{"error", *st.err}, {"backend", cfg.BackendAddr}});
  }
  if (cfg.OnBytes) cfg.OnBytes(st.clientIn, st.clientOut);
  recordTCPRelayEnded(cfg.ServiceID, cfg.Host, cfg.Mode,
                      std::chrono::duration_cast<base::Duration>(Clock::now() - cfg.StartTime));
  recordTCPRelayBytes(cfg.ServiceID, cfg.Host, cfg.Mode, st.clientIn, st.clientOut);
  if (cfg.Logger) {
    cfg.Logger->Info("tcp_relay_closed",
                     {{"backend", cfg.BackendAddr}, {"bytes_in", st.clientIn}, {"bytes_out", st.clientOut}});
  }
}

}  // namespace kavren::ingress::l4
