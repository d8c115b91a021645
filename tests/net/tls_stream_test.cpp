// The server TLS stream against a client whose ciphertext the test hands to the socket itself: in pieces, cut
// short, corrupted, or followed by a bare FIN.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tls/server_context.h"
#include "net/tls/tls_stream.h"
#include "support/h2_frames.h"
#include "support/http_test_server.h"

namespace kavren::net::tls {
namespace {

using namespace std::chrono_literals;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A TLS client over memory BIOs on a blocking socket: what OpenSSL writes waits until the test sends it.
class Client {
 public:
  // alpnWire: the protocols offered, in ALPN's wire form.
  explicit Client(uint16_t port, std::string_view alpnWire = "\x08http/1.1") {
    fd_ = testing::DialLoopback(port, std::chrono::seconds(5));
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpnWire.data()),
                        static_cast<unsigned>(alpnWire.size()));
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool Handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (!SendPending()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }
  // The handshake up to the client's last flight, which is left unsent: over TLS 1.3 the client is done once
  // it has read the server's Finished and written its own.
  bool HandshakeHoldingLastFlight() {
    SSL_set_min_proto_version(ssl_, TLS1_3_VERSION);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) return true;
      if (!SendPending()) return false;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }
  // The ClientHello, not sent.
  std::string TakeClientHello() {
    SSL_do_handshake(ssl_);
    return TakePending();
  }
  std::string Seal(std::string_view plain) {
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) return "";
    return TakePending();
  }
  std::string TakePending() {
    std::string out(static_cast<std::size_t>(BIO_ctrl_pending(wbio_)), '\0');
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // Sends `bytes`, `piece` at a time with a pause after each, so that the server finds them apart.
  bool SendRaw(std::string_view bytes, std::size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    while (!bytes.empty()) {
      std::size_t n = std::min(piece, bytes.size());
      if (::send(fd_, bytes.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
      bytes.remove_prefix(n);
      if (!bytes.empty() && piece < 4096) std::this_thread::sleep_for(200us);
    }
    return true;
  }
  bool SendPending() { return SendRaw(TakePending()); }
  bool Write(std::string_view plain, std::size_t piece = 0) { return SendRaw(Seal(plain), piece); }
  bool Receive() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(rbio_, buf, static_cast<int>(n));
    return true;
  }
  // Reads `n` bytes of plaintext, fewer when the stream ends first.
  std::string Read(std::size_t n) {
    std::string out;
    std::string buf(65536, '\0');
    while (out.size() < n) {
      int r = SSL_read(ssl_, buf.data(), static_cast<int>(std::min(buf.size(), n - out.size())));
      if (r > 0) {
        out.append(buf.data(), static_cast<std::size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !SendPending() || !Receive()) break;
    }
    return out;
  }
  // How the server's side of the stream ended: "close_notify", "eof" (TCP closed without it), "error".
  std::string ReadEnd() {
    char buf[4096];
    for (;;) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) continue;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return "close_notify";
      if (err != SSL_ERROR_WANT_READ) return "error";
      char raw[65536];
      ssize_t n = ::recv(fd_, raw, sizeof raw, 0);
      if (n == 0) return "eof";
      if (n < 0) return "error";
      BIO_write(rbio_, raw, static_cast<int>(n));
    }
  }
  // True when the server closed the TCP connection (reads see FIN or a reset).
  bool ServerClosed() {
    char raw[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, raw, sizeof raw, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  bool CloseNotify() {
    SSL_shutdown(ssl_);
    return SendPending();
  }
  bool RequestKeyUpdate() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // "127.0.0.1:port" of the client's end.
  std::string LocalText() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

// The server's event loop on its own thread; streams are used and dropped on it.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key] = kavren::testing::ThrowAwayCert();
    auto ctx = ServerContext::FromFiles(cert, key, {"http/1.1"});
    ASSERT_TRUE(ctx) << ctx.error().Message();
    ctx_ = *ctx;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Closed first, so that operations a failed case left pending end before the stream goes away.
    Run([this]() -> asio::awaitable<int> {
      if (server_) server_->Close();
      co_return 0;
    }());
    Run([this]() -> asio::awaitable<int> {
      server_.reset();
      acceptor_.close();
      co_return 0;
    }());
    guard_.reset();
    thread_.join();
  }

  // Runs `a` on the loop and waits for it; a hang fails the whole run rather than blocking it.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return Wait(asio::co_spawn(io_, std::move(a), asio::use_future));
  }
  template <typename T>
  static T Wait(std::future<T> f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the server side hangs";
      std::abort();
    }
    return f.get();
  }

  // Accepts one connection and runs the server handshake within `budget`.
  std::future<base::Result<Accepted>> StartAccept(base::Duration budget = 5 * base::kSecond) {
    return asio::co_spawn(
        io_,
        [this, budget]() -> asio::awaitable<base::Result<Accepted>> {
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          co_return co_await Handshake(ctx_, std::move(sock), budget);
        },
        asio::use_future);
  }
  // A connected client and the server's stream (kept in server_).
  std::unique_ptr<Client> Connect() {
    auto accepted = StartAccept();
    auto c = std::make_unique<Client>(port_);
    EXPECT_TRUE(c->Handshake());
    auto a = Wait(std::move(accepted));
    EXPECT_TRUE(a) << a.error().Message();
    if (a) server_ = std::move(a->stream);
    return c;
  }

  // Reads from the server stream until `n` bytes came or it failed; the failure text ("" for none).
  std::future<std::pair<std::string, std::string>> StartRead(std::size_t n) {
    return asio::co_spawn(
        io_,
        [this, n]() -> asio::awaitable<std::pair<std::string, std::string>> {
          std::string got;
          char buf[16384];
          while (got.size() < n) {
            auto r = co_await server_->ReadSome(std::span<char>(buf, sizeof buf));
            if (!r) co_return std::make_pair(got, r.error().Message());
            got.append(buf, *r);
          }
          co_return std::make_pair(got, std::string());
        },
        asio::use_future);
  }
  std::future<base::Status> StartWrite(std::string data) {
    return asio::co_spawn(
        io_, [this, data = std::move(data)]() -> asio::awaitable<base::Status> { co_return co_await server_->WriteAll(data); },
        asio::use_future);
  }
  TlsStream::State Inspect() {
    return Run([this]() -> asio::awaitable<TlsStream::State> { co_return *InspectTlsStream(*server_); }());
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::shared_ptr<ServerContext> ctx_;
  uint16_t port_ = 0;
  std::thread thread_;
  StreamPtr server_;
};

TEST_F(TlsStreamTest, LargeWritesAndSplitRecordsArriveIntact) {
  auto c = Connect();
  ASSERT_TRUE(server_);
  const std::string big = Pattern(1 << 20);
  auto written = StartWrite(big);
  EXPECT_EQ(c->Read(big.size()), big) << "a 1 MiB response written in one WriteAll";
  EXPECT_TRUE(Wait(std::move(written)));

  struct Case {
    const char* name;
    std::size_t size;   // plaintext bytes
    std::size_t piece;  // ciphertext bytes per TCP send
  } cases[] = {
      {"a small record a byte at a time", 300, 1},
      {"records of 16 KiB in odd pieces", 40000, 997},
      {"a record header cut after two bytes", 5000, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string want = Pattern(tc.size);
    auto got = StartRead(want.size());
    ASSERT_TRUE(c->Write(want, tc.piece));
    auto [data, err] = Wait(std::move(got));
    EXPECT_EQ(err, "");
    EXPECT_EQ(data, want);
  }
}

TEST_F(TlsStreamTest, EndsOfTheClientStream) {
  struct Case {
    const char* name;
    std::function<void(Client&)> end;  // after the client sent "hello"
    std::string wantError;             // prefix of the read's failure text
  } cases[] = {
      {"close_notify then FIN", [](Client& c) {
         c.CloseNotify();
         c.ShutdownWrite();
       }, "EOF"},
      {"close_notify, TCP left open", [](Client& c) { c.CloseNotify(); }, "EOF"},
      {"FIN without close_notify", [](Client& c) { c.ShutdownWrite(); }, "EOF"},
      {"FIN inside a record",
       [](Client& c) {
         c.SendRaw(c.Seal("cut short").substr(0, 9));
         c.ShutdownWrite();
       },
       "EOF"},
      {"a corrupted record",
       [](Client& c) {
         std::string rec = c.Seal("tampered");
         rec[rec.size() - 3] ^= 0x40;
         c.SendRaw(rec);
       },
       "read tls 127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(server_);
    auto got = StartRead(1 << 20);
    ASSERT_TRUE(c->Write("hello"));
    tc.end(*c);
    auto [data, err] = Wait(std::move(got));
    EXPECT_EQ(data, "hello");
    EXPECT_EQ(err.rfind(tc.wantError, 0), 0u) << err;
    Run([this]() -> asio::awaitable<int> {
      server_.reset();
      co_return 0;
    }());
  }
}

// Given the peer accept reported, the stream shows it and looks its local end up only when asked; without
// one it asks the socket for both. Either way both texts are the connection's.
TEST_F(TlsStreamTest, EndsWithOrWithoutAGivenPeer) {
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "given" : "looked up");
    auto accepted = asio::co_spawn(
        io_,
        [this, given]() -> asio::awaitable<base::Result<Accepted>> {
          asio::ip::tcp::endpoint peer;
          auto sock = co_await acceptor_.async_accept(peer, asio::use_awaitable);
          std::optional<asio::ip::tcp::endpoint> known;
          if (given) known = peer;
          co_return co_await Handshake(ctx_, std::move(sock), 5 * base::kSecond, nullptr, known);
        },
        asio::use_future);
    Client c(port_);
    ASSERT_TRUE(c.Handshake());
    auto a = Wait(std::move(accepted));
    ASSERT_TRUE(a) << a.error().Message();
    server_ = std::move(a->stream);
    EXPECT_EQ(server_->RemoteAddr(), c.LocalText());
    EXPECT_EQ(server_->LocalAddr(), "127.0.0.1:" + std::to_string(port_));
    Run([this]() -> asio::awaitable<int> {
      server_->Close();
      server_.reset();
      co_return 0;
    }());
  }
}

TEST_F(TlsStreamTest, CloseWriteSendsCloseNotifyAndReadingGoesOn) {
  auto c = Connect();
  ASSERT_TRUE(server_);
  ASSERT_TRUE(Run([this]() -> asio::awaitable<base::Status> {
    if (auto st = co_await server_->WriteAll("bye"); !st) co_return st;
    co_return co_await server_->CloseWrite();
  }()));
  EXPECT_EQ(c->Read(3), "bye");
  EXPECT_EQ(c->ReadEnd(), "close_notify");
  auto got = StartRead(5);
  ASSERT_TRUE(c->Write("after"));
  EXPECT_EQ(Wait(std::move(got)).first, "after");
  EXPECT_FALSE(Run(server_->WriteAll("more"))) << "nothing goes out after close_notify";
}

TEST_F(TlsStreamTest, HandshakeFailures) {
  struct Case {
    const char* name;
    base::Duration budget;
    std::function<void(Client&)> act;
    std::string wantEnd;  // of the error text, after "tls handshake 127.0.0.1:port: "
  } cases[] = {
      {"a silent client", 300 * base::kMillisecond, [](Client&) {}, "timeout"},
      {"half a ClientHello, then silence", 300 * base::kMillisecond,
       [](Client& c) { c.SendRaw(c.TakeClientHello().substr(0, 40)); }, "timeout"},
      {"half a ClientHello, then FIN", 5 * base::kSecond,
       [](Client& c) {
         c.SendRaw(c.TakeClientHello().substr(0, 40));
         c.ShutdownWrite();
       },
       "stream truncated"},
      {"plain HTTP", 5 * base::kSecond, [](Client& c) { c.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
       "(SSL routines)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto accepted = StartAccept(tc.budget);
    Client c(port_);
    tc.act(c);
    auto r = Wait(std::move(accepted));
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_EQ(msg.rfind("tls handshake 127.0.0.1:", 0), 0u) << msg;
    EXPECT_TRUE(msg.ends_with(tc.wantEnd)) << msg;
    EXPECT_TRUE(c.ServerClosed()) << "the socket is closed on failure";
  }
}

// Regression: a handshake that completed as its budget ran out handed over a stream the budget then closed
// (cancelling the timer does not recall a handler already due, and the success path never looked), and
// clients of a loaded node saw their connection end right after the handshake. Here the client's last
// flight and the budget's end come due in the same turn of the server's loop, which is held until both
// have: the handshake either succeeds with a stream that works or fails as a time-out with the connection
// closed.
TEST_F(TlsStreamTest, HandshakeEndingAsItsBudgetRunsOutHasOneOutcome) {
  const base::Duration budget = 2 * base::kSecond;
  std::promise<std::chrono::steady_clock::time_point> began;
  auto accepted = asio::co_spawn(
      io_,
      [this, budget, &began]() -> asio::awaitable<base::Result<Accepted>> {
        auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
        began.set_value(std::chrono::steady_clock::now());
        co_return co_await Handshake(ctx_, std::move(sock), budget);
      },
      asio::use_future);
  Client c(port_);
  ASSERT_TRUE(c.HandshakeHoldingLastFlight());
  auto beganAt = began.get_future();
  ASSERT_EQ(beganAt.wait_for(20s), std::future_status::ready);
  const auto budgetEnd = beganAt.get() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);

  std::promise<void> held, release;
  asio::post(io_, [&held, done = release.get_future()]() mutable {
    held.set_value();
    done.wait();
  });
  held.get_future().wait();
  ASSERT_TRUE(c.SendPending());
  // Well past the budget's end: its timer is due as the loop goes on, beside the readable socket.
  std::this_thread::sleep_until(budgetEnd + 1s);
  release.set_value();

  auto r = Wait(std::move(accepted));
  if (r) {
    server_ = std::move(r->stream);
    auto written = StartWrite("intact");
    EXPECT_TRUE(Wait(std::move(written))) << "the stream handed over was closed";
    EXPECT_EQ(c.Read(6), "intact");
  } else {
    EXPECT_TRUE(r.error().Message().ends_with("timeout")) << r.error().Message();
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_F(TlsStreamTest, IdleConnectionGivesItsMemoryBack) {
  auto c = Connect();
  ASSERT_TRUE(server_);
  auto roundTrip = [&](const std::string& req) {
    auto got = StartRead(req.size());
    ASSERT_TRUE(c->Write(req));
    ASSERT_EQ(Wait(std::move(got)).first, req);
    auto w = StartWrite("re:" + req);
    EXPECT_EQ(c->Read(req.size() + 3), "re:" + req);
    EXPECT_TRUE(Wait(std::move(w)));
  };
  // A busy keep-alive connection keeps every buffer between requests.
  for (int i = 0; i < 50; ++i) roundTrip("request " + std::to_string(i));
  TlsStream::State busy = Inspect();
  EXPECT_FALSE(busy.releaseBuffersMode);
  EXPECT_EQ(busy.recordBufferReleases, 0);
  EXPECT_GT(busy.inputCapacity, 0u);
  EXPECT_GT(busy.outputCapacity, 0u);

  // A read, a readability wait or one without a coroutine, on a silent peer: the sweeper takes everything
  // back; the next request takes the buffers again.
  enum class By { kRead, kWait, kCallback };
  for (By by : {By::kRead, By::kWait, By::kCallback}) {
    SCOPED_TRACE(by == By::kRead ? "read" : by == By::kWait ? "readability wait" : "readability callback");
    const bool byWait = by != By::kRead;
    const int before = Inspect().recordBufferReleases;
    std::future<base::Status> waited;
    std::promise<base::Status> called;
    std::future<std::pair<std::string, std::string>> pending;
    if (by == By::kWait) {
      waited = asio::co_spawn(
          io_, [this]() -> asio::awaitable<base::Status> { co_return co_await server_->WaitReadable(); },
          asio::use_future);
    } else if (by == By::kCallback) {
      waited = called.get_future();
      Run([&]() -> asio::awaitable<int> {
        AsyncReadable* own = OwnWait(*server_);
        EXPECT_NE(own, nullptr);
        if (own) own->AsyncWaitReadable([&called](base::Status st) { called.set_value(std::move(st)); });
        co_return 0;
      }());
    } else {
      pending = StartRead(5);
    }
    TlsStream::State idle;
    for (int i = 0; i < 100; ++i) {
      idle = Inspect();
      if (idle.recordBufferReleases > before) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(idle.recordBufferReleases, before + 1) << "SSL_free_buffers ran once for one idle wait";
    EXPECT_TRUE(idle.waiting);
    EXPECT_EQ(idle.inputCapacity, 0u);
    EXPECT_EQ(idle.outputCapacity, 0u);

    ASSERT_TRUE(c->Write("awake"));
    if (byWait) {
      EXPECT_TRUE(Wait(std::move(waited)));
      pending = StartRead(5);
    }
    EXPECT_EQ(Wait(std::move(pending)).first, "awake");
    auto w = StartWrite("still here");
    EXPECT_EQ(c->Read(10), "still here");
    EXPECT_TRUE(Wait(std::move(w)));
    EXPECT_EQ(Inspect().recordBufferReleases, before + 1);
  }
}

// A waiting read can be called off, just after it started or once the sweeper has taken its buffers: it fails
// with ErrReadCalledOff, takes nothing and holds nothing, and the next read gets the bytes as they were sent.
TEST_F(TlsStreamTest, CallOffEndsAWaitingReadAndTakesNothing) {
  auto c = Connect();
  ASSERT_TRUE(server_);
  auto callOff = [&] { return Run([this]() -> asio::awaitable<bool> { co_return server_->CallOffRead(); }()); };
  EXPECT_FALSE(callOff()) << "no read waits";
  for (bool quietFirst : {false, true}) {
    SCOPED_TRACE(quietFirst ? "after the sweeper parked the read" : "a fresh read");
    auto pending = StartRead(1);
    TlsStream::State st;
    for (int i = 0; i < 100; ++i) {
      st = Inspect();
      if (st.waiting && (!quietFirst || st.inputCapacity == 0)) break;
      std::this_thread::sleep_for(quietFirst ? 50ms : 5ms);
    }
    ASSERT_TRUE(st.waiting);
    EXPECT_TRUE(callOff());
    auto [data, err] = Wait(std::move(pending));
    EXPECT_EQ(data, "");
    EXPECT_EQ(err, ErrReadCalledOff.Message());
    st = Inspect();
    EXPECT_FALSE(st.waiting);
    EXPECT_EQ(st.inputCapacity, 0u) << "the called-off read gave its buffer back";
    EXPECT_FALSE(callOff()) << "nothing waits any more";

    const std::string msg = quietFirst ? "after a quiet while" : "after a fresh read";
    ASSERT_TRUE(c->Write(msg));
    EXPECT_EQ(Wait(StartRead(msg.size())).first, msg);
    auto w = StartWrite("still here");
    EXPECT_EQ(c->Read(10), "still here");
    EXPECT_TRUE(Wait(std::move(w)));
  }
}

TEST_F(TlsStreamTest, ReadsAndWritesAtOnce) {
  auto c = Connect();
  ASSERT_TRUE(server_);
  // The server writes 32 MiB (far more than the socket buffers hold) while its read waits; early on the
  // client asks for new keys and sends: the server's read takes the request, and its keys change in the middle
  // of the write, whose records must stay in order with the key update message.
  const std::string big = Pattern(32 << 20);
  auto got = StartRead(6);
  auto written = StartWrite(big);
  std::string received = c->Read(1 << 20);
  ASSERT_TRUE(c->RequestKeyUpdate());
  ASSERT_TRUE(c->Write("during"));
  auto [data, err] = Wait(std::move(got));
  EXPECT_EQ(data, "during") << err;
  received += c->Read(big.size() - received.size());
  EXPECT_TRUE(received == big) << "the response arrives intact across the key change";
  EXPECT_TRUE(Wait(std::move(written)));
  auto again = StartWrite("new keys");
  EXPECT_EQ(c->Read(8), "new keys");
  EXPECT_TRUE(Wait(std::move(again)));
}

TEST_F(TlsStreamTest, CloseEndsPendingOperations) {
  auto c = Connect();
  ASSERT_TRUE(server_);
  // A read waiting on a silent client and a write the client never reads: both end at Close.
  auto got = StartRead(1);
  auto written = StartWrite(Pattern(32 << 20));
  std::this_thread::sleep_for(100ms);
  Run([this]() -> asio::awaitable<int> {
    server_->Close();
    co_return 0;
  }());
  auto [data, err] = Wait(std::move(got));
  EXPECT_EQ(err.rfind("read tls 127.0.0.1:", 0), 0u) << err;
  base::Status st = Wait(std::move(written));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("write tls 127.0.0.1:", 0), 0u) << st.error().Message();
}

// A parked connection over TLS (HTTP/1.1 waiting for its next request, HTTP/2 quiet with no stream open),
// woken by a request whose record comes in pieces: its header alone for longer than the stream takes to give
// its buffers back, then the rest a byte at a time.
TEST(TlsParkedConnection, WokenByARecordInPieces) {
  namespace h2 = kavren::testing::h2;
  auto h1Request = [](std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  struct Case {
    const char* proto;
    std::string_view alpnWire;
    std::string first, second;  // requests for "/one" and "/two"
  };
  const Case cases[] = {
      {"http/1.1", "\x08http/1.1", h1Request("/one"), h1Request("/two")},
      {"h2", "\x02h2", h2::Preface() + h2::Headers(1, "/one", true), h2::Headers(3, "/two", true)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.proto);
    kavren::testing::HttpTestServerOptions o;
    o.alpn = {tc.proto};
    kavren::testing::HttpTestServer srv(
        http::MakeHandler([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          (void)co_await w.Write("served " + r.url.path);
        }),
        o);
    auto parked = [&](std::size_t n) {
      for (int i = 0; i < 400 && srv.Server().ParkedConnections() != n; ++i) std::this_thread::sleep_for(10ms);
      return srv.Server().ParkedConnections() == n;
    };
    Client c(srv.Port(), tc.alpnWire);
    ASSERT_TRUE(c.Handshake());
    auto readUntil = [&](std::string_view needle) {
      std::string got;
      while (got.find(needle) == std::string::npos) {
        std::string b = c.Read(1);
        if (b.empty()) break;
        got += b;
      }
      return got;
    };
    ASSERT_TRUE(c.Write(tc.first));
    EXPECT_NE(readUntil("served /one").find("served /one"), std::string::npos);
    ASSERT_TRUE(parked(1));

    const std::string record = c.Seal(tc.second);
    ASSERT_GT(record.size(), 5u);
    ASSERT_TRUE(c.SendRaw(record.substr(0, 5)));
    std::this_thread::sleep_for(1600ms);
    ASSERT_TRUE(c.SendRaw(record.substr(5), 1));
    EXPECT_NE(readUntil("served /two").find("served /two"), std::string::npos);
    EXPECT_TRUE(parked(1)) << "waiting again, it parks again";
    EXPECT_EQ(srv.Server().ActiveConnections(), 1u);
  }
}

}  // namespace
}  // namespace kavren::net::tls
