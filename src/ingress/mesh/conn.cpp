// Connection and stream holders, the stream adapter, the asynchronous lock and the relay and bridge wire texts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "ingress/mesh/hop.h"
#include "ingress/mesh/transport.h"
#include "types/mesh.h"

namespace kavren::ingress {

using detail::RunOn;

namespace {

// The node never accepts streams from a peer; the loop only learns when the connection ends (the wait of
// AcceptStream fails then), which is the transport's non-blocking "has ended" signal.
asio::awaitable<void> watchConnection(std::shared_ptr<MeshConn> c) {
  auto conn = c->conn;
  auto ctx = base::Context::Background();
  for (;;) {
    auto s = co_await conn->AcceptStream(ctx);
    if (!s) break;
    (*s)->Reset(0);
  }
  c->ended.store(true, std::memory_order_release);
}

}  // namespace

MeshConn::MeshConn(quic::ConnectionPtr c, asio::any_io_executor e) : conn(std::move(c)), ex(std::move(e)) {
  if (conn) {
    localAddr = conn->LocalAddr();
    remoteAddr = conn->RemoteAddr();
  }
}

MeshConn::~MeshConn() {
  // The QUIC object must be released on its own executor.
  if (conn && ex) asio::post(ex, [c = std::move(conn)]() mutable { c.reset(); });
}

void MeshConn::CloseWithError(std::string reason) {
  {
    std::lock_guard l(mu_);
    if (!closedWith_) closedWith_ = reason;
  }
  if (!conn) {
    ended.store(true, std::memory_order_release);
    return;
  }
  asio::post(ex, [c = conn, r = std::move(reason)] { c->CloseWithError(0, r); });
}

void MeshConn::Orphan(std::string reason) {
  std::unique_lock l(mu_);
  orphaned_ = reason;
  if (openStreams.load(std::memory_order_acquire) != 0) return;
  l.unlock();
  CloseWithError(std::move(reason));
}

void MeshConn::ReleaseUse() {
  if (openStreams.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::unique_lock l(mu_);
  if (!orphaned_) return;
  auto reason = *orphaned_;
  l.unlock();
  CloseWithError(std::move(reason));
}

std::string MeshConn::ClosedWith() const {
  std::lock_guard l(mu_);
  return closedWith_.value_or("");
}

bool callerGaveUp(const base::ContextPtr& ctx) {
  if (ctx->Done()) return true;
  auto d = ctx->Deadline();
  return d && *d <= std::chrono::steady_clock::now();
}

base::Error callerError(const base::ContextPtr& ctx) { return ctx->Err().value_or(base::ErrDeadlineExceeded); }

MeshConnPtr AdoptConnection(quic::ConnectionPtr conn) {
  auto ex = conn->Executor();
  auto c = std::make_shared<MeshConn>(std::move(conn), ex);
  // Holding c keeps the connection until it ends; every close of the transport ends it.
  asio::co_spawn(ex, watchConnection(c), asio::detached);
  return c;
}

MeshStream::MeshStream(MeshConnPtr c, quic::StreamPtr s) : conn(std::move(c)), stream(std::move(s)) {
  conn->openStreams.fetch_add(1, std::memory_order_acq_rel);
}

MeshStream::~MeshStream() {
  // The stream goes first: a close that the release triggers must not reset it before its FIN left.
  if (stream && conn->ex) asio::post(conn->ex, [s = std::move(stream)]() mutable { s.reset(); });
  conn->ReleaseUse();
}

// ---------------------------------------------------------------------------------------------------------
// streamConn

streamConn::streamConn(MeshStreamPtr s, std::string localAddr, std::string remoteAddr)
    : s_(std::move(s)), localAddr_(std::move(localAddr)), remoteAddr_(std::move(remoteAddr)) {}

streamConn::~streamConn() = default;

std::unique_ptr<streamConn> newStreamConn(MeshStreamPtr s, std::string localAddr, std::string remoteAddr) {
  return std::make_unique<streamConn>(std::move(s), std::move(localAddr), std::move(remoteAddr));
}

asio::awaitable<base::Result<std::size_t>> streamConn::ReadSome(std::span<char> buf) {
  if (!s_) co_return base::Fail(net::ErrEOF);
  auto st = s_->stream;
  auto fn = [st, buf]() { return st->ReadSome(buf); };
  co_return co_await RunOn<base::Result<std::size_t>>(s_->conn->ex, fn);
}

asio::awaitable<base::Status> streamConn::WriteAll(std::string_view data) {
  if (!s_) co_return base::Fail(std::string("mesh stream closed"));
  auto st = s_->stream;
  auto fn = [st, data]() { return st->WriteAll(data); };
  co_return co_await RunOn<base::Status>(s_->conn->ex, fn);
}

asio::awaitable<base::Status> streamConn::CloseWrite() {
  if (!s_) co_return base::Ok();
  auto st = s_->stream;
  auto fn = [st]() { return st->CloseWrite(); };
  co_return co_await RunOn<base::Status>(s_->conn->ex, fn);
}

void streamConn::Close() {
  // An orderly end of our side only; reading the peer's remaining bytes stays possible.
  if (!s_) return;
  auto st = s_->stream;
  auto fin = [st]() -> asio::awaitable<void> { (void)co_await st->CloseWrite(); };
  asio::co_spawn(s_->conn->ex, fin, asio::detached);
}

void streamConn::Abort() {
  if (!s_) return;
  asio::post(s_->conn->ex, [st = s_->stream] { st->Close(); });
}

asio::any_io_executor streamConn::GetExecutor() { return s_ ? s_->conn->ex : asio::any_io_executor{}; }

base::Status streamConn::SetDeadline(Clock::time_point t) {
  {
    std::lock_guard l(mu_);
    readDeadline_ = writeDeadline_ = t;
  }
  if (s_) asio::post(s_->conn->ex, [st = s_->stream, t] { st->SetDeadline(t); });
  return base::Ok();
}

base::Status streamConn::SetReadDeadline(Clock::time_point t) {
  {
    std::lock_guard l(mu_);
    readDeadline_ = t;
  }
  if (s_) asio::post(s_->conn->ex, [st = s_->stream, t] { st->SetReadDeadline(t); });
  return base::Ok();
}

base::Status streamConn::SetWriteDeadline(Clock::time_point t) {
  {
    std::lock_guard l(mu_);
    writeDeadline_ = t;
  }
  if (s_) asio::post(s_->conn->ex, [st = s_->stream, t] { st->SetWriteDeadline(t); });
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------------------
// asyncLock

struct asyncLock::waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
  bool granted = false;  // guarded by the lock's mu_
};

asio::awaitable<base::Status> asyncLock::Lock(base::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<waiter>();
  w->ex = ex;
  w->timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard l(mu_);
    if (!held_) {
      held_ = true;
      co_return base::Ok();
    }
    queue_.push_back(w);
  }
  // A wait that is unwound instead of ending (its event loop torn down with it) leaves the queue, and hands on
  // a turn it was granted meanwhile: a dead waiter must not keep the lock for good.
  struct Leave {
    asyncLock& lock;
    const std::shared_ptr<waiter>& w;
    bool done = false;
    ~Leave() {
      if (done) return;
      std::unique_lock l(lock.mu_);
      if (!w->granted) {
        std::erase(lock.queue_, w);
        return;
      }
      l.unlock();
      lock.Unlock();
    }
  } leave{*this, w};
  auto wake = [w] {
    asio::post(w->ex, [w] { w->timer->cancel(); });
  };
  auto reg = ctx->OnCancel(wake);
  for (;;) {
    (void)co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::unique_lock l(mu_);
    if (w->granted) {
      leave.done = true;
      if (!ctx->Done()) co_return base::Ok();
      l.unlock();
      Unlock();  // granted too late: pass it on
      co_return base::Fail(ctx->Err().value_or(base::ErrCanceled).Wrap(what_));
    }
    if (ctx->Done()) {
      leave.done = true;
      std::erase(queue_, w);
      co_return base::Fail(ctx->Err().value_or(base::ErrCanceled).Wrap(what_));
    }
    w->timer->expires_at(asio::steady_timer::time_point::max());
  }
}

void asyncLock::Unlock() {
  std::lock_guard l(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  auto w = queue_.front();
  queue_.pop_front();
  w->granted = true;  // ownership passes straight to the waiter
  asio::post(w->ex, [w] { w->timer->cancel(); });
}

// ---------------------------------------------------------------------------------------------------------
// Wire texts

const base::Error ErrRelayForward = base::Error::Sentinel("relay forward failed");

bool relayForwardError::TargetUnavailable() const { return types::IsRelayTargetUnavailableText(message_); }

base::Error relayForwardError::AsError() const { return ErrRelayForward.WithMessage(Error()); }

bool isRelayForwardResponseFailure(const base::Error& err) {
  return err.Is(ErrRelayForward) || err.What().find("relay forward failed:") != std::string::npos;
}

bool isRelayTargetUnavailable(const std::optional<base::Error>& err) {
  return err && types::IsRelayTargetUnavailableText(err->What());
}

std::vector<std::string> normalizeRelayAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string t(base::TrimSpace(a));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string relayForwardMessage(std::string_view targetID) {
  std::string out = "{\"target_id\":";
  base::json::AppendQuoted(out, targetID);
  out += ",\"type\":\"FORWARD\"}\n";
  return out;
}

std::string bridgeHandshakeBytes(std::string_view serviceID) {
  std::string out(1, '\x01');
  out += crypto::SHA256(serviceID).substr(0, 16);
  return out;
}

asio::awaitable<base::Result<std::string>> readRelayForwardResponse(net::Stream& s) {
  std::string got(3, '\0');
  if (auto r = co_await net::ReadFull(s, got); !r) co_return base::Fail(r.error());
  if (got == "ok\n") co_return std::string();
  char buf[kRelayResponseChunk];
  // The answer is one line: a relay that refuses and keeps the stream open must not hold us until EOF.
  while (got.find('\n') == std::string::npos && got.size() < kRelayResponseLimit) {
    auto n = co_await s.ReadSome(std::span<char>(buf, sizeof buf));
    if (!n) {
      if (n.error().Is(net::ErrEOF)) break;
      co_return base::Fail(n.error());
    }
    if (*n == 0) break;
    got.append(buf, std::min(*n, kRelayResponseLimit - got.size()));
  }
  if (auto nl = got.find('\n'); nl != std::string::npos) got.resize(nl);
  co_return std::string(base::TrimSpace(got));
}

}  // namespace kavren::ingress
