#include "net/tls/server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "net/tcp.h"

namespace kavren::net::tls {

namespace ssl = asio::ssl;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  unsigned char selectedLen = 0;
  // Our list first: the server's preference decides (RFC 7301 section 3.2).
  int rv = SSL_select_next_proto(&selected, &selectedLen, reinterpret_cast<const unsigned char*>(wire->data()),
                                 static_cast<unsigned int>(wire->size()), in, inLen);
  if (rv != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  *outLen = selectedLen;
  return SSL_TLSEXT_ERR_OK;
}

// Shared by every stream of a context; keeps the asio context alive as long as a stream uses it.
struct ContextHolder {
  ssl::context ctx{ssl::context::tls_server};
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::shared_ptr<ServerContext> owner, ssl::context& ctx, asio::ip::tcp::socket sock)
      : owner_(std::move(owner)), stream_(std::move(sock), ctx) {
    boost::system::error_code ec;
    auto r = stream_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(r);
    auto l = stream_.next_layer().local_endpoint(ec);
    if (!ec) local_ = FormatEndpoint(l);
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  }

  ssl::stream<asio::ip::tcp::socket>& Raw() { return stream_; }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (n > 0) co_return n;
    // A peer that closes TCP without close_notify ends the stream as well; HTTP framing detects truncation.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return base::Fail(ErrEOF);
    if (ec) co_return base::Fail(fmt::format("read tls {}: {}", remote_, ec.message()));
    co_return base::Fail(ErrEOF);
  }

  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return base::Fail(fmt::format("write tls {}: {}", remote_, ec.message()));
    co_return base::Ok();
  }

  asio::awaitable<base::Status> CloseWrite() override {
    if (closedWrite_) co_return base::Ok();
    closedWrite_ = true;
    // Send close_notify without waiting for the peer's: marking the peer's as received makes the shutdown
    // complete once ours is written; afterwards reading goes on as before.
    SSL* s = stream_.native_handle();
    int before = SSL_get_shutdown(s);
    SSL_set_shutdown(s, before | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream_.async_shutdown(kTuple);
    SSL_set_shutdown(s, (before & SSL_RECEIVED_SHUTDOWN) | SSL_SENT_SHUTDOWN);
    if (ec && ec != ssl::error::stream_truncated && ec != asio::error::eof) {
      co_return base::Fail(fmt::format("close tls {}: {}", remote_, ec.message()));
    }
    co_return base::Ok();
  }

  void Close() override {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

  asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<ServerContext> owner_;
  ssl::stream<asio::ip::tcp::socket> stream_;
  std::string remote_, local_;
  bool closedWrite_ = false;
};

}  // namespace

namespace {
ContextHolder* HolderOf(const ServerContext& c) { return static_cast<ContextHolder*>(c.AsioContext()); }
}  // namespace

ServerContext::~ServerContext() = default;

base::Result<std::shared_ptr<ServerContext>> ServerContext::FromFiles(const std::string& certFile,
                                                                      const std::string& keyFile,
                                                                      std::vector<std::string> alpn) {
  auto holder = std::make_unique<ContextHolder>();
  SSL_CTX* native = holder->ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // SSL_MODE_RELEASE_BUFFERS is left off: freeing and reallocating the record buffers on every read and
  // write costs more CPU on busy keep-alive connections than the memory it saves on idle ones.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return base::Fail(fmt::format("load certificate {}: {}", certFile, OpenSSLError()));
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Fail(fmt::format("load key {}: {}", keyFile, OpenSSLError()));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return base::Fail(fmt::format("key {} does not match certificate {}", keyFile, certFile));
  }
  std::shared_ptr<ServerContext> out(new ServerContext());
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return base::Fail(fmt::format("invalid ALPN protocol {:?}", p));
    out->alpnWire_.push_back(static_cast<char>(p.size()));
    out->alpnWire_ += p;
  }
  out->ctx_ = native;
  out->holder_ = std::shared_ptr<ContextHolder>(std::move(holder));
  if (!out->alpnWire_.empty()) SSL_CTX_set_alpn_select_cb(native, SelectALPN, &out->alpnWire_);
  return out;
}

asio::awaitable<base::Result<Accepted>> Handshake(std::shared_ptr<ServerContext> ctx, asio::ip::tcp::socket socket,
                                                  base::Duration timeout) {
  ContextHolder* holder = HolderOf(*ctx);
  auto stream = std::make_unique<TlsStream>(ctx, holder->ctx, std::move(socket));
  asio::steady_timer timer(stream->GetExecutor());
  bool timedOut = false;
  if (timeout > base::Duration::zero()) {
    timer.expires_after(timeout);
    timer.async_wait([&timedOut, s = stream.get()](boost::system::error_code ec) {
      if (!ec) {
        timedOut = true;
        s->Close();
      }
    });
  }
  auto [ec] = co_await stream->Raw().async_handshake(ssl::stream_base::server, kTuple);
  timer.cancel();
  if (ec) {
    std::string remote = stream->RemoteAddr();
    stream->Close();
    // Let the timer's cancelled handler run before the stream it refers to goes away.
    co_await asio::post(stream->GetExecutor(), asio::use_awaitable);
    if (timedOut) co_return base::Fail(fmt::format("tls handshake {}: timeout", remote));
    co_return base::Fail(fmt::format("tls handshake {}: {}", remote, ec.message()));
  }
  co_await asio::post(stream->GetExecutor(), asio::use_awaitable);
  Accepted out;
  SSL* s = stream->Raw().native_handle();
  if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) out.info.serverName = sni;
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(s, &proto, &protoLen);
  if (proto != nullptr) out.info.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
  out.info.version = static_cast<uint16_t>(SSL_version(s));
  out.stream = std::move(stream);
  co_return out;
}

}  // namespace kavren::net::tls
