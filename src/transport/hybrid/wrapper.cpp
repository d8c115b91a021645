#include <utility>

#include "transport/hybrid/connection.h"

namespace kavren::transport::hybrid {

namespace {

base::Error Unavailable(std::string_view op) {
  return base::Errorf("quic connection: {} unavailable", op);
}

// Forwards to the QUIC connection's operations; see the seam note at QuicHooks.
class quicWrapper final : public Connection {
 public:
  explicit quicWrapper(std::shared_ptr<QuicHooks> conn) : conn_(std::move(conn)) {}

  asio::awaitable<base::Result<HandshakeStreamPtr>> AcceptStream(const base::ContextPtr& ctx) override {
    if (!conn_->acceptStream) co_return base::Fail(Unavailable("accept stream"));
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
    if (conn_->closeWithError) conn_->closeWithError(code, reason);
  }

 private:
  std::shared_ptr<QuicHooks> conn_;
};

}  // namespace

ConnectionPtr WrapConnection(std::shared_ptr<QuicHooks> conn) {
  if (!conn) return nullptr;
  return std::make_unique<quicWrapper>(std::move(conn));
}

}  // namespace kavren::transport::hybrid
