/*
 * Builds a shared OpenSSL client configuration and runs client handshakes with it over an
 * arbitrary Stream. Encrypted bytes pass from Asio's TLS engine through an adapter to the raw
 * stream, while callers read and write plain bytes on the wrapping stream. The adapter remembers
 * the raw stream's own error, because Asio's error codes cannot carry its text. Server name and
 * verification settings go onto each SSL object before its handshake starts. Once the wrapping
 * stream exists it owns both the raw stream and the SSL object, and a failed handshake closes it.
 */
#include "net/tls/client_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "crypto/openssl_error.h"
#include "net/http/client_internal.h"

namespace kavren::net::tls {

namespace ssl = asio::ssl;

namespace {

// Makes co_await return the error code as part of a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Presents a Stream as an Asio async stream so Asio's TLS engine can run over it. Failures of the stream
// are kept so the TLS layer's error text can carry the real cause.
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  // exec_ is read through s_ after the move, so s_ must stay declared before exec_.
  explicit StreamAdapter(StreamPtr s) : s_(std::move(s)), exec_(s_->GetExecutor()) {}
  // Needed to move the adapter into ssl::stream. Pending operations capture this, so the adapter
  // must not move once one has started.
  StreamAdapter(StreamAdapter&&) = default;

  executor_type get_executor() { return exec_; }
  lowest_layer_type& lowest_layer() { return *this; }
  Stream& Inner() { return *s_; }
  const std::optional<base::Error>& LastError() const { return lastErr_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Bridges a coroutine to Asio's callback form: the read runs as a spawned coroutine on the
    // stream's executor, and its result becomes an error code and byte count for the handler.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          // Filling one buffer is enough, since a read_some operation may return less than was
          // asked for.
          asio::mutable_buffer b = First<asio::mutable_buffer>(bufs);
          if (b.size() == 0) {
            // The TLS engine issues a zero-sized read to run its handler as if posted when a read was served
            // from what it already held; a stream read would wait for bytes and leave that read hanging.
            auto ex = asio::get_associated_executor(handler, exec_);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code(), 0); });
            return;
          }
          asio::co_spawn(exec_, s_->ReadSome(std::span<char>(static_cast<char*>(b.data()), b.size())),
                         [this, h = std::move(handler)](std::exception_ptr e, base::Result<std::size_t> r) mutable {
                           boost::system::error_code ec;
                           std::size_t n = 0;
                           // An exception becomes an error code here, so it does not escape
                           // through the completion handler. No text is kept for it, so Cause
                           // falls back to the code's message unless an earlier error was stored.
                           if (e) {
                             ec = asio::error::connection_aborted;
                           } else if (r) {
                             n = *r;
                           } else if (r.error().Is(ErrEOF)) {
                             // End of stream keeps its own code and is not stored in lastErr_, so
                             // the TLS layer can tell a closed peer from a failure.
                             ec = asio::error::eof;
                           } else {
                             lastErr_ = r.error();
                             ec = asio::error::connection_reset;
                           }
                           // The handler may be bound to another executor than the stream's;
                           // dispatch honours that binding and can run inline when already there.
                           auto ex = asio::get_associated_executor(h, exec_);
                           asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
                         });
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          // Sends the first non-empty buffer whole and reports its size; the composed write above
          // calls again for the rest of the sequence.
          asio::const_buffer b = First<asio::const_buffer>(bufs);
          asio::co_spawn(exec_, s_->WriteAll(std::string_view(static_cast<const char*>(b.data()), b.size())),
                         [this, h = std::move(handler), n = b.size()](std::exception_ptr e, base::Status st) mutable {
                           boost::system::error_code ec;
                           if (e) {
                             ec = asio::error::connection_aborted;
                           } else if (!st) {
                             lastErr_ = st.error();
                             ec = asio::error::connection_reset;
                           }
                           auto ex = asio::get_associated_executor(h, exec_);
                           // A failed write reports zero bytes, even if the stream had already
                           // sent part of the buffer.
                           asio::dispatch(ex, [h = std::move(h), ec, n = ec ? 0 : n]() mutable { std::move(h)(ec, n); });
                         });
        },
        token, buffers);
  }

 private:
  // Returns the first buffer with room or data: sizes 0, 0, 512 give the third. An empty result
  // means the whole sequence is empty, which is the case async_read_some answers without touching
  // the stream.
  template <typename B, typename Seq>
  static B First(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  StreamPtr s_;
  asio::any_io_executor exec_;
  // Holds the latest failure other than end of stream, and is not cleared once set.
  std::optional<base::Error> lastErr_;
};

// The Stream that callers see after the handshake, holding plain bytes on its outer side. The
// addresses are copied at construction, so they do not depend on the raw stream later.
class TlsClientStream final : public Stream {
 public:
  // Members initialise in declaration order, so both addresses are read before raw is moved into
  // stream_. The ssl::stream takes ownership of ssl, which nobody else may free afterwards.
  TlsClientStream(StreamPtr raw, SSL* ssl) : remote_(raw->RemoteAddr()), local_(raw->LocalAddr()),
      stream_(StreamAdapter(std::move(raw)), ssl) {}

  ssl::stream<StreamAdapter>& Raw() { return stream_; }

  base::Error Cause(const boost::system::error_code& ec, std::string_view op) const {
    // The raw stream's error says more than the code the adapter replaced it with, so it is
    // preferred; otherwise the text names the remote address and the code's message.
    if (const auto& last = stream_.next_layer().LastError()) return last->Wrap(fmt::format("{} tls: ", op));
    return base::Error(fmt::format("{} tls {}: {}", op, remote_, ec.message()));
  }

  // buf must not be empty: zero bytes without an error is reported as ErrEOF.
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    // Bytes that arrive together with an error are delivered first, so they are not lost.
    if (n > 0) co_return n;
    // A peer that closes without close_notify ends the stream too; HTTP framing notices a truncated body.
    if (!ec || ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return base::Fail(ErrEOF);
    co_return base::Fail(Cause(ec, "read"));
  }

  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return base::Fail(Cause(ec, "write"));
    co_return base::Ok();
  }

  asio::awaitable<base::Status> CloseWrite() override {
    // Sends close_notify; Asio's shutdown also waits for the peer's, which a peer may never send.
    auto [ec] = co_await stream_.async_shutdown(kTuple);
    // A peer that has already gone counts as a finished shutdown, not as a failure.
    if (ec && ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return base::Fail(Cause(ec, "shutdown"));
    co_return base::Ok();
  }

  // Closes the raw stream directly, without close_notify, so it does not wait for the peer.
  void Close() override { stream_.next_layer().Inner().Close(); }
  asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }
  bool IdleReadable() override {
    SSL* ssl = stream_.native_handle();
    // Looks from the inside out: decrypted bytes held by OpenSSL, encrypted bytes waiting in its
    // read BIO, then the raw stream. Asking the raw stream alone would miss data that has already
    // been taken off it.
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 || stream_.next_layer().Inner().IdleReadable();
  }
  // Bytes already inside the TLS layer cannot be watched for: IdleReadable reports those.
  bool WatchIdle(std::function<void()> onActivity) override {
    SSL* ssl = stream_.native_handle();
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    return stream_.next_layer().Inner().WatchIdle(std::move(onActivity));
  }
  void UnwatchIdle() override { stream_.next_layer().Inner().UnwatchIdle(); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  std::string remote_, local_;
  ssl::stream<StreamAdapter> stream_;
};

// Each name is preceded by a one-byte length, which is why empty names and those over 255 bytes
// are left out. For example "h2" and "http/1.1" become 02 "h2" 08 "http/1.1", 12 bytes in all.
std::string ALPNWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Adds every "CERTIFICATE" block of pem to store (other block names, "TRUSTED CERTIFICATE" included, are
// refused: they carry trust settings we do not honour).
base::Status AddPEM(X509_STORE* store, const std::string& pem, std::string_view what) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail("tls: out of memory");
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // Plain end of input also leaves an error in OpenSSL's queue; clearing it keeps it out of
      // the text of a later, unrelated failure.
      ERR_clear_error();
      break;
    }
    bool isCert = std::string_view(name) == "CERTIFICATE";
    X509* cert = nullptr;
    if (isCert) {
      const unsigned char* p = data;
      cert = crypto::OpenSSLCall(d2i_X509, nullptr, &p, len);
    }
    // The buffers are freed here, after the name was compared and the DER decoded, so the exits
    // below have only the BIO to release.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!isCert) continue;
    if (cert == nullptr) {
      BIO_free(bio);
      return base::Fail(fmt::format("tls: {}: bad certificate: {}", what, crypto::OpenSSLError()));
    }
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so the one from d2i_X509 is dropped here.
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  // Finding no certificate is an error, so a wrong or empty CA file shows up when the context is
  // built and not at the first handshake.
  if (added == 0) return base::Fail(fmt::format("tls: {}: no certificate found", what));
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail(fmt::format("tls: read CA file {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

// The friend through which New fills in the context's private fields.
struct ClientContextAccess {
  static std::string& Wire(ClientContext& c) { return c.alpnWire_; }
  static const std::string& Wire(const ClientContext& c) { return c.alpnWire_; }
  static void Set(ClientContext& c, SSL_CTX* ctx, ClientOptions o) {
    c.ctx_ = ctx;
    c.options_ = std::move(o);
  }
};

// SSL_CTX is reference counted and each SSL made from it holds a reference, so live connections
// may outlast this object.
ClientContext::~ClientContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

base::Result<std::shared_ptr<ClientContext>> ClientContext::New(ClientOptions options) {
  SSL_CTX* ctx = crypto::OpenSSLCall(SSL_CTX_new, TLS_client_method());
  if (ctx == nullptr) return base::Fail("tls: new client context: " + crypto::OpenSSLError());
  std::shared_ptr<ClientContext> out(new ClientContext());
  // Ownership passes to out at once, so each error return below frees ctx through the destructor.
  // The options are copied because they are still read further down.
  ClientContextAccess::Set(*out, ctx, options);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Lets idle connections give back their record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (options.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // System roots are loaded only when neither CA option is set, so a configured CA replaces
    // them, while caFile and caPEM add up.
    if (options.caFile.empty() && options.caPEM.empty()) {
      if (crypto::OpenSSLCall(SSL_CTX_set_default_verify_paths, ctx) != 1) {
        return base::Fail("tls: system roots: " + crypto::OpenSSLError());
      }
    }
    if (!options.caFile.empty()) {
      auto pem = ReadFile(options.caFile);
      if (!pem) return base::Fail(pem.error());
      if (auto st = AddPEM(store, *pem, options.caFile); !st) return base::Fail(st.error());
    }
    if (!options.caPEM.empty()) {
      if (auto st = AddPEM(store, options.caPEM, "CA pool"); !st) return base::Fail(st.error());
    }
  }
  std::string& wire = ClientContextAccess::Wire(*out);
  wire = ALPNWire(options.alpn);
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the other OpenSSL calls here. An empty
  // list skips the call, so no ALPN is offered.
  if (!wire.empty() && crypto::OpenSSLCall(SSL_CTX_set_alpn_protos, ctx,
                                           reinterpret_cast<const unsigned char*>(wire.data()),
                                           static_cast<unsigned int>(wire.size())) != 0) {
    return base::Fail("tls: set ALPN: " + crypto::OpenSSLError());
  }
  return out;
}

// Picks the name, prepares the SSL object, runs the handshake under the Context and returns the
// stream with the chosen protocol. raw is consumed once the wrapping stream is built.
asio::awaitable<base::Result<ClientConn>> ClientHandshake(std::shared_ptr<ClientContext> ctx, StreamPtr raw,
                                                          std::string serverName, base::ContextPtr context) {
  if (!ctx->Options().serverName.empty()) serverName = ctx->Options().serverName;
  // A bracketed IPv6 literal names an address too.
  std::string bare = serverName;
  // "[::1]" becomes "::1", the form the address parser accepts; the length test leaves "[]" as it
  // is.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  SSL* ssl = crypto::OpenSSLCall(SSL_new, ctx->Native());
  if (ssl == nullptr) co_return base::Fail("tls: handshake: " + crypto::OpenSSLError());
  boost::system::error_code addrEc;
  (void)asio::ip::make_address(bare, addrEc);
  bool isIP = !addrEc;
  // The name indication carries host names, not addresses, so it is left out for an IP.
  if (!isIP && !bare.empty()) SSL_set_tlsext_host_name(ssl, bare.c_str());
  if (!ctx->Options().insecureSkipVerify) {
    int ok = 1;
    // Addresses and host names are matched against different certificate entries, so each has its
    // own setter. With verification on, having no name at all is refused, since a valid chain
    // alone would not show which host answered.
    if (isIP) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
    } else if (!bare.empty()) {
      // A wildcard must stand for a whole label: "*.example.com" can match, "f*.example.com"
      // cannot.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, bare.c_str());
    } else {
      SSL_free(ssl);
      co_return base::Fail("tls: handshake: no server name to verify");
    }
    if (ok != 1) {
      // Until the TlsClientStream below takes ssl over, each early return has to free it by hand.
      SSL_free(ssl);
      co_return base::Fail("tls: handshake: bad server name " + bare);
    }
  }
  auto stream = std::make_unique<TlsClientStream>(std::move(raw), ssl);
  // The outcome is kept here and acted on after the block, so the guard, which holds a raw pointer
  // to the stream, is gone before the stream is closed or handed on.
  std::optional<base::Error> failure;
  {
    http::detail::CloseOnCancel guard(context, stream.get());
    auto [ec] = co_await stream->Raw().async_handshake(ssl::stream_base::client, kTuple);
    if (!ec && context && context->Done()) {
      // Completed as the Context ended: its close may have run already (the handshake's last write was done
      // and its completion still queued), so the Context's end wins, as it does for a failed handshake.
      failure = context->Err()->Wrap("tls: handshake: ");
    } else if (ec) {
      std::string cause;
      if (ec.category() == asio::error::get_ssl_category()) {
        // The verify result names the exact reason, such as an expired certificate, where the
        // error code's message stays general.
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK) {
          cause = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(vr));
        } else {
          cause = ec.message();
        }
      }
      // Ending the Context closes the stream, which then looks like a connection failure;
      // reporting the Context's error gives the real reason.
      if (context && context->Done()) {
        failure = context->Err()->Wrap("tls: handshake: ");
      } else if (!cause.empty()) {
        failure = base::Error("tls: handshake: " + cause);
      } else {
        // Not a TLS protocol error, so the reason lies in the transport and Cause supplies it.
        failure = stream->Cause(ec, "handshake").Wrap("tls: ");
      }
    }
  }
  if (failure) {
    stream->Close();
    co_return base::Fail(*failure);
  }
  ClientConn out;
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  // proto points into memory owned by ssl and has no terminating zero, so it is copied by length.
  // Without a selected protocol alpn stays empty.
  if (proto != nullptr) out.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
  out.stream = std::move(stream);
  co_return out;
}

}  // namespace kavren::net::tls
