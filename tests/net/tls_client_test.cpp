// The client TLS handshake against the server handshake on a loopback connection, both on one event loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "net/tcp.h"
#include "net/tls/client_context.h"
#include "net/tls/server_context.h"
#include "support/http_test_server.h"
#include "support/run_io.h"

namespace kavren::net::tls {
namespace {

using namespace asio::experimental::awaitable_operators;

// A stream over another that ends a Context as the client's last handshake flight leaves: after each write
// that follows a read (over TLS 1.3 only the client's Finished does), it cancels the Context once the inner
// write is done and lets the close that the cancellation queues run before it reports the write. That is
// the order in which a budget that runs out just then is seen: the write done, its completion still queued
// behind the close.
class EndsContextAfterLastFlight final : public Stream {
 public:
  EndsContextAfterLastFlight(StreamPtr inner, base::ContextPtr ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    read_ = true;
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    base::Status st = co_await inner_->WriteAll(data);
    if (read_ && !ctx_->Done()) {
      ctx_->Cancel();
      co_await asio::post(inner_->GetExecutor(), asio::use_awaitable);
    }
    co_return st;
  }
  asio::awaitable<base::Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  StreamPtr inner_;
  base::ContextPtr ctx_;
  bool read_ = false;
};

// What the server saw after its handshake: the bytes that came, and whether the stream then ended.
struct ServerSide {
  base::Status handshake = base::Ok();
  std::string got;
  bool ended = false;
};

// Regression: a client handshake that completed as its Context ended (the dial's budget running out) was
// reported a success on the stream the Context's close had just closed, so the request that followed failed
// as a write error instead of a time-out. Either the handshake succeeds and the stream carries bytes, or it
// fails with the Context's error and the connection is closed.
TEST(TlsClientHandshake, EndingAsItsContextEndsHasOneOutcome) {
  auto [certFile, keyFile] = kavren::testing::ThrowAwayCert();
  auto serverCtx = ServerContext::FromFiles(certFile, keyFile, {"http/1.1"});
  ASSERT_TRUE(serverCtx) << serverCtx.error().Message();
  ClientOptions opts;
  opts.insecureSkipVerify = true;
  opts.alpn = {"http/1.1"};
  auto clientCtx = ClientContext::New(opts);
  ASSERT_TRUE(clientCtx) << clientCtx.error().Message();

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  auto serve = [&acceptor](std::shared_ptr<ServerContext> ctx) -> asio::awaitable<ServerSide> {
    ServerSide out;
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    auto accepted = co_await Handshake(ctx, std::move(sock), 10 * base::kSecond);
    if (!accepted) {
      out.handshake = base::Fail(accepted.error());
      co_return out;
    }
    char buf[64];
    while (out.got.size() < 4) {
      auto n = co_await accepted->stream->ReadSome(std::span<char>(buf, sizeof buf));
      if (!n) {
        out.ended = true;
        break;
      }
      out.got.append(buf, *n);
    }
    accepted->stream->Close();
    co_return out;
  };
  // (outcome, error text): "failed" with the handshake's error, or "succeeded" with that of a write after it.
  base::ContextPtr dialCtx = base::Context::WithCancel(base::Context::Background());
  auto dial = [&io, port, dialCtx](std::shared_ptr<ClientContext> ctx)
      -> asio::awaitable<std::pair<std::string, std::string>> {
    asio::ip::tcp::socket sock(io);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    StreamPtr raw = std::make_unique<EndsContextAfterLastFlight>(MakeTcpStream(std::move(sock)), dialCtx);
    auto hs = co_await ClientHandshake(ctx, std::move(raw), "localhost", dialCtx);
    if (!hs) co_return std::make_pair(std::string("failed"), hs.error().Message());
    auto st = co_await hs->stream->WriteAll("ping");
    hs->stream->Close();
    co_return std::make_pair(std::string("succeeded"), st ? std::string() : st.error().Message());
  };
  auto both = [&]() -> asio::awaitable<std::tuple<ServerSide, std::pair<std::string, std::string>>> {
    co_return co_await (serve(*serverCtx) && dial(*clientCtx));
  };
  auto result = kavren::testing::RunIo(io, both());
  ASSERT_TRUE(result) << "the handshakes hang";
  auto& [seen, client] = *result;
  auto& [outcome, detail] = client;
  ASSERT_TRUE(dialCtx->Done()) << "the client's last flight was not seen";
  if (outcome == "succeeded") {
    EXPECT_EQ(detail, "") << "the stream handed over was closed";
    EXPECT_EQ(seen.got, "ping");
  } else {
    EXPECT_TRUE(detail.starts_with("tls: handshake: ")) << detail;
    EXPECT_NE(detail.find(base::ErrCanceled.Message()), std::string::npos) << detail;
    EXPECT_EQ(seen.got, "");
    EXPECT_TRUE(seen.ended || !seen.handshake);
  }
}

}  // namespace
}  // namespace kavren::net::tls
