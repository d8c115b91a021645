/*
 * Adapts a QUIC connection to the hybrid transport's Connection interface through a table of
 * callable hooks. A concrete connection is first turned into hooks that share ownership of it, and
 * the table is then wrapped; a caller may also pass its own table with entries left empty. Calls
 * go from wrapper to hook to connection, and streams coming back are boxed as HandshakeStream,
 * with errors passed on unchanged.
 */
#include <utility>

#include "transport/hybrid/connection.h"

namespace kavren::transport::hybrid {

namespace {

base::Error Unavailable(std::string_view op) {
  return base::Errorf("quic connection: {} unavailable", op);
}

// Forwards to the connection's operations.
class quicWrapper final : public Connection {
 public:
  explicit quicWrapper(std::shared_ptr<QuicHooks> conn) : conn_(std::move(conn)) {}

  asio::awaitable<base::Result<HandshakeStreamPtr>> AcceptStream(const base::ContextPtr& ctx) override {
    if (!conn_->acceptStream) co_return base::Fail(Unavailable("accept stream"));
    // The hook's captures are still in use while this waits, so the wrapper must outlive the call.
    co_return co_await conn_->acceptStream(ctx);
  }

  asio::awaitable<base::Result<HandshakeStreamPtr>> OpenStreamSync(const base::ContextPtr& ctx) override {
    if (!conn_->openStreamSync) co_return base::Fail(Unavailable("open stream"));
    co_return co_await conn_->openStreamSync(ctx);
  }

  base::Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                 std::size_t length) override {
    if (!conn_->exportKeyingMaterial) return base::Fail(Unavailable("keying-material exporter"));
    return conn_->exportKeyingMaterial(label, context, length);
  }

  void CloseWithError(std::uint64_t code, std::string_view reason) override {
    // With no result to return, a missing hook makes this a no-op, where the other calls report an
    // error.
    if (conn_->closeWithError) conn_->closeWithError(code, reason);
  }

 private:
  std::shared_ptr<QuicHooks> conn_;
};

// A QUIC stream with one deadline for both directions.
class quicHandshakeStream final : public HandshakeStream {
 public:
  explicit quicHandshakeStream(quic::StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override { return s_->ReadSome(buf); }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override { return s_->WriteAll(data); }
  asio::awaitable<base::Status> CloseWrite() override { return s_->CloseWrite(); }
  // Resets with code 0, aborting whatever is still open; to end written data cleanly, call
  // CloseWrite first, which queues a FIN.
  void Close() override { s_->Close(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  base::Status SetDeadline(Clock::time_point deadline) override {
    // Wakes waiting reads and writes so that they check the new deadline; a read with nothing to
    // deliver times out at once if it has passed.
    s_->SetDeadline(deadline);
    return base::Ok();
  }

 private:
  quic::StreamPtr s_;
};

base::Result<HandshakeStreamPtr> adoptStream(base::Result<quic::StreamPtr> s) {
  if (!s) return base::Fail(s.error());
  return HandshakeStreamPtr(std::make_unique<quicHandshakeStream>(std::move(*s)));
}

}  // namespace

ConnectionPtr WrapConnection(quic::ConnectionPtr conn) {
  // The hooks dereference conn unchecked, so null has to stop here.
  if (!conn) return nullptr;
  auto hooks = std::make_shared<QuicHooks>();
  // Each closure's copy of conn keeps the connection alive; releasing the last reference closes it
  // with code 0. Streams hold a reference of their own.
  hooks->acceptStream = [conn](const base::ContextPtr& ctx) -> asio::awaitable<base::Result<HandshakeStreamPtr>> {
    co_return adoptStream(co_await conn->AcceptStream(ctx));
  };
  hooks->openStreamSync = [conn](const base::ContextPtr& ctx) -> asio::awaitable<base::Result<HandshakeStreamPtr>> {
    co_return adoptStream(co_await conn->OpenStream(ctx));
  };
  hooks->exportKeyingMaterial = [conn](std::string_view label, std::string_view context, std::size_t length) {
    return conn->ExportKeyingMaterial(label, context, length);
  };
  hooks->closeWithError = [conn](std::uint64_t code, std::string_view reason) { conn->CloseWithError(code, reason); };
  return WrapConnection(std::move(hooks));
}

ConnectionPtr WrapConnection(std::shared_ptr<QuicHooks> conn) {
  if (!conn) return nullptr;
  return std::make_unique<quicWrapper>(std::move(conn));
}

}  // namespace kavren::transport::hybrid
