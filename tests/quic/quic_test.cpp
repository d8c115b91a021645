// QUIC layer on loopback: handshake with mutual TLS, streams, FIN and half-close, close reasons, stream credit,
// deadlines and the server-name checks. Certificates are minted per run with the openssl tool.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/deadlines.h"
#include "support/mesh_certs.h"
#include "support/run_io.h"
#include "transport/hybrid/handshake.h"
#include "transport/quic/quic.h"

namespace kavren::transport::quic {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The client's own certificates and a stranger issued by another CA, minted once per run.
struct Certs {
  testing::MeshCerts ca{"ca"}, other{"other"};
  testing::MeshLeaf server = ca.Leaf("server", "IP:127.0.0.1,DNS:KAVREN");
  testing::MeshLeaf wrongIP = ca.Leaf("wrongip", "IP:10.9.9.9");
  testing::MeshLeaf client = ca.Leaf("client", "IP:100.64.0.7");
  testing::MeshLeaf stranger = other.Leaf("stranger", "IP:100.64.0.8");
  const std::string& caPEM = ca.CAPEM();
  const std::string& otherCaPEM = other.CAPEM();
  const std::string& serverCert = server.certPEM;
  const std::string& serverKey = server.keyPEM;
  const std::string& wrongIPCert = wrongIP.certPEM;
  const std::string& wrongIPKey = wrongIP.keyPEM;
  const std::string& clientCert = client.certPEM;
  const std::string& clientKey = client.keyPEM;
  const std::string& strangerCert = stranger.certPEM;
  const std::string& strangerKey = stranger.keyPEM;
};

const Certs& TestCerts() {
  static Certs certs;  // removed at exit
  return certs;
}

using testing::RunIo;

asio::awaitable<std::string> ReadAll(StreamPtr s, std::string* err = nullptr) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (err && !n.error().Is(net::ErrEOF)) *err = n.error().Message();
      co_return out;
    }
    out.append(buf.data(), *n);
  }
}

// Echoes every stream the peer opens until its FIN, then ends its own side with FIN.
asio::awaitable<void> EchoStream(StreamPtr s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->WriteAll(std::string_view(buf.data(), *n))) co_return;
  }
  (void)co_await s->CloseWrite();
}

asio::awaitable<void> EchoConnection(ConnectionPtr c) {
  auto ctx = Context::Background();
  for (;;) {
    auto s = co_await c->AcceptStream(ctx);
    if (!s) co_return;
    asio::co_spawn(c->Executor(), EchoStream(*s), asio::detached);
  }
}

class QuicTest : public ::testing::Test {
 protected:
  TLSConfig ServerTLS() const {
    const auto& c = TestCerts();
    return TLSConfig{c.serverCert, c.serverKey, c.caPEM, ""};
  }
  TLSConfig ClientTLS(std::string name = "127.0.0.1") const {
    const auto& c = TestCerts();
    return TLSConfig{c.clientCert, c.clientKey, c.caPEM, std::move(name)};
  }

  // A listener whose accepted connections are kept (so the test can inspect them) and echoed.
  void StartServer(TLSConfig tls = {}, Config cfg = {}) {
    if (tls.certPEM.empty()) tls = ServerTLS();
    auto l = Listener::Listen(io_.get_executor(), "127.0.0.1:0", tls, cfg);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::move(*l);
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
  }
  asio::awaitable<void> AcceptLoop() {
    auto ctx = Context::Background();
    for (;;) {
      auto c = co_await listener_->Accept(ctx);
      if (!c) co_return;
      accepted_.push_back(*c);
      if (echo_) asio::co_spawn(io_, EchoConnection(*c), asio::detached);
    }
  }
  base::Result<ConnectionPtr> DialServer(TLSConfig tls, Config cfg = {}) {
    auto r = RunIo(io_, Dial(io_.get_executor(), Context::WithTimeout(Context::Background(), 10s),
                           listener_->LocalAddr(), tls, cfg));
    if (!r) return base::Fail(std::string("dial did not finish"));
    return std::move(*r);
  }
  // The server completes its handshake one flight after the client: wait until it has handed out n.
  void WaitAccepted(std::size_t n) {
    auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(10s);
    while (accepted_.size() < n && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
  }
  void TearDown() override {
    accepted_.clear();
    listener_.reset();
    // Let the closes and the read loops wind down so nothing is left for LeakSanitizer to report.
    for (int i = 0; i < 20; ++i) io_.run_one_for(5ms);
  }

  asio::io_context io_;
  std::unique_ptr<Listener> listener_;
  std::vector<ConnectionPtr> accepted_;
  bool echo_ = true;
};

TEST_F(QuicTest, EchoStreamAndExporterAgree) {
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto conn = *c;
  auto got = RunIo(io_, [](ConnectionPtr conn) -> asio::awaitable<std::string> {
    auto s = co_await conn->OpenStream(Context::Background());
    if (!s) co_return "open: " + s.error().Message();
    if (!co_await (*s)->WriteAll("hello over quic")) co_return "write failed";
    if (!co_await (*s)->CloseWrite()) co_return "close failed";
    co_return co_await ReadAll(*s);
  }(conn));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello over quic");
  ASSERT_EQ(accepted_.size(), 1u);

  auto mine = conn->ExportKeyingMaterial("label one", "context", 32);
  auto theirs = accepted_[0]->ExportKeyingMaterial("label one", "context", 32);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->size(), 32u);
  EXPECT_EQ(*mine, *theirs);
  auto otherLabel = conn->ExportKeyingMaterial("label two", "context", 32);
  ASSERT_TRUE(otherLabel);
  EXPECT_NE(*mine, *otherLabel);
  EXPECT_EQ(conn->RemoteAddr(), listener_->LocalAddr());
  EXPECT_EQ(accepted_[0]->RemoteAddr(), conn->LocalAddr());

  // A second connection has a different TLS session, so a different exported value.
  auto c2 = DialServer(ClientTLS());
  ASSERT_TRUE(c2.has_value());
  EXPECT_NE(*(*c2)->ExportKeyingMaterial("label one", "context", 32), *mine);
}

// An event loop torn down with a stream accept still waiting destroys that wait's coroutine without resuming
// it; the connection, ending later in the same teardown (held by a handler the loop never ran), must not
// wake the wait it had listed.
TEST_F(QuicTest, LoopTornDownUnderAWaitingAcceptEndsTheConnectionCleanly) {
  for (int round = 0; round < 3; ++round) {
    auto loop = std::make_unique<asio::io_context>();
    auto l = Listener::Listen(loop->get_executor(), "127.0.0.1:0", ServerTLS(), {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    std::shared_ptr<Listener> listener = std::move(*l);
    auto c = RunIo(*loop, Dial(loop->get_executor(), Context::WithTimeout(Context::Background(), 10s),
                               listener->LocalAddr(), ClientTLS(), {}));
    ASSERT_TRUE(c && c->has_value());
    ConnectionPtr conn = std::move(**c);
    c.reset();
    auto accept = [](ConnectionPtr conn) -> asio::awaitable<void> {
      (void)co_await conn->AcceptStream(Context::Background());
    };
    asio::co_spawn(*loop, accept(conn), asio::detached);
    for (int i = 0; i < 5; ++i) loop->run_one_for(5ms);
    // The last reference rides on a handler that only the teardown destroys.
    asio::post(*loop, [conn = std::move(conn), listener = std::move(listener)] {});
    loop.reset();
  }
}

TEST_F(QuicTest, SixteenMebibyteEchoArrivesWhole) {
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::string data(16 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  auto got = RunIo(
      io_,
      [](ConnectionPtr conn, const std::string& data) -> asio::awaitable<std::string> {
        auto s = co_await conn->OpenStream(Context::Background());
        if (!s) co_return "";
        StreamPtr st = *s;
        // Write and read at once: the echo cannot hold 16 MiB, flow control makes the two interleave.
        asio::co_spawn(conn->Executor(), [](StreamPtr st, const std::string& data) -> asio::awaitable<void> {
          for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
            if (!co_await st->WriteAll(std::string_view(data).substr(off, 1 << 20))) co_return;
          }
          (void)co_await st->CloseWrite();
        }(st, data), asio::detached);
        co_return co_await ReadAll(st);
      }(*c, data),
      120s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_F(QuicTest, HalfCloseKeepsTheOtherDirectionOpen) {
  echo_ = false;
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto client = *c;
  struct Seen {
    std::string serverGot, serverErr, clientGot, clientErr;
  };
  auto seen = RunIo(io_, [](ConnectionPtr client, std::vector<ConnectionPtr>* accepted) -> asio::awaitable<Seen> {
    Seen out;
    auto s = co_await client->OpenStream(Context::Background());
    if (!s) co_return out;
    (void)co_await (*s)->WriteAll("request");
    (void)co_await (*s)->CloseWrite();
    // The server reads the request to its FIN (an end of stream, not a reset), then answers.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    while (accepted->empty()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto ss = co_await (*accepted)[0]->AcceptStream(Context::Background());
    if (!ss) co_return out;
    out.serverGot = co_await ReadAll(*ss, &out.serverErr);
    (void)co_await (*ss)->WriteAll("answer after your FIN");
    (void)co_await (*ss)->CloseWrite();
    out.clientGot = co_await ReadAll(*s, &out.clientErr);
    // Writing after our own FIN is refused here, without touching the wire.
    auto w = co_await (*s)->WriteAll("late");
    if (w) out.clientErr += "write after close accepted";
    co_return out;
  }(client, &accepted_));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->serverGot, "request");
  EXPECT_EQ(seen->serverErr, "");  // FIN, not RESET_STREAM
  EXPECT_EQ(seen->clientGot, "answer after your FIN");
  EXPECT_EQ(seen->clientErr, "");
}

TEST_F(QuicTest, ResetReachesThePeerAsAResetNotAnEnd) {
  echo_ = false;
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  WaitAccepted(1);
  ASSERT_EQ(accepted_.size(), 1u);
  struct Seen {
    std::string serverErr, clientReadErr, clientWriteErr;
    bool serverIsReset = false;
  };
  auto seen = RunIo(io_, [](ConnectionPtr client, ConnectionPtr server) -> asio::awaitable<Seen> {
    Seen out;
    auto s = co_await client->OpenStream(Context::Background());
    if (!s) co_return out;
    (void)co_await (*s)->WriteAll("partial");
    (*s)->Reset(5);
    std::vector<char> b(8);
    auto r = co_await (*s)->ReadSome(b);
    if (!r) out.clientReadErr = r.error().Message();
    auto w = co_await (*s)->WriteAll("more");
    if (!w) out.clientWriteErr = w.error().Message();
    auto ss = co_await server->AcceptStream(Context::Background());
    if (!ss) co_return out;
    for (;;) {
      auto n = co_await (*ss)->ReadSome(b);
      if (!n) {
        out.serverErr = n.error().Message();
        out.serverIsReset = n.error().Is(ErrStreamReset);
        break;
      }
    }
    co_return out;
  }(*c, accepted_[0]));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->serverIsReset) << seen->serverErr;
  EXPECT_NE(seen->serverErr.find("code 5"), std::string::npos) << seen->serverErr;
  EXPECT_NE(seen->clientReadErr.find("reset"), std::string::npos) << seen->clientReadErr;
  EXPECT_NE(seen->clientWriteErr.find("reset"), std::string::npos) << seen->clientWriteErr;
  // The connection itself goes on.
  EXPECT_FALSE((*c)->HasEnded());
}

TEST_F(QuicTest, PeerSeesCloseCodeAndReason) {
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto client = *c;
  WaitAccepted(1);
  ASSERT_EQ(accepted_.size(), 1u);
  struct Case {
    uint64_t code;
    std::string reason;
    std::string seen;
  };
  // The second reason is longer than one packet can carry: it is cut at a character boundary ("é" is 2 bytes).
  std::string longReason = "x" + std::string(1500, '\0');
  for (std::size_t i = 1; i < longReason.size(); i += 2) longReason.replace(i, 2, "\xc3\xa9");
  longReason.resize(1501);
  Case cases[] = {{0, "transport closing", "transport closing"},
                  {7, longReason, longReason.substr(0, 1023)}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    if (tc.code != 0) {
      auto again = DialServer(ClientTLS());
      ASSERT_TRUE(again.has_value());
      client = *again;
      WaitAccepted(2);
      ASSERT_EQ(accepted_.size(), 2u);
    }
    auto server = accepted_.back();
    auto err = RunIo(io_, [](ConnectionPtr client, ConnectionPtr server, uint64_t code,
                           std::string reason) -> asio::awaitable<std::string> {
      auto pending = co_await client->OpenStream(Context::Background());
      if (!pending) co_return "open failed";
      (void)co_await (*pending)->WriteAll("x");
      server->CloseWithError(code, reason);
      std::string e;
      (void)co_await ReadAll(*pending, &e);
      co_return e;
    }(client, server, tc.code, tc.reason));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("quic: connection closed by peer"), std::string::npos) << *err;
    auto info = client->CloseReason();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->byPeer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, tc.code);
    EXPECT_EQ(info->reason, tc.seen);
    EXPECT_LE(info->reason.size(), kMaxCloseReason);
    EXPECT_TRUE(client->HasEnded());
    EXPECT_TRUE(server->HasEnded());
  }
}

TEST_F(QuicTest, HundredAndFirstStreamWaitsForCredit) {
  echo_ = false;
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  struct Outcome {
    int opened = 0;
    std::string blockedErr;
    bool lateOpened = false;
    uint64_t leftBefore = 0, leftAfter = 0;
  };
  auto out = RunIo(io_, [](ConnectionPtr client, std::vector<ConnectionPtr>* accepted) -> asio::awaitable<Outcome> {
    Outcome o;
    std::vector<StreamPtr> mine;
    o.leftBefore = client->StreamsLeft();
    for (int i = 0; i < 100; ++i) {
      auto s = co_await client->OpenStream(Context::Background());
      if (!s) co_return o;
      (void)co_await (*s)->WriteAll("x");
      mine.push_back(*s);
      ++o.opened;
    }
    o.leftAfter = client->StreamsLeft();
    // The peer allows 100 at once: the next open waits, here until its context ends.
    auto blocked = co_await client->OpenStream(Context::WithTimeout(Context::Background(), 300ms));
    if (!blocked) o.blockedErr = blocked.error().Message();
    // One stream ends in both directions on the server; its credit comes back as MAX_STREAMS.
    auto server = (*accepted)[0];
    auto ss = co_await server->AcceptStream(Context::Background());
    if (!ss) co_return o;
    std::vector<char> b(8);
    (void)co_await (*ss)->ReadSome(b);
    (void)co_await (*ss)->CloseWrite();
    (void)co_await mine[0]->CloseWrite();
    (void)co_await ReadAll(mine[0]);
    auto late = co_await client->OpenStream(Context::WithTimeout(Context::Background(), 10s));
    o.lateOpened = late.has_value();
    co_return o;
  }(*c, &accepted_));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->opened, 100);
  EXPECT_EQ(out->leftBefore, 100u);
  EXPECT_EQ(out->leftAfter, 0u);
  EXPECT_NE(out->blockedErr.find("quic"), std::string::npos) << out->blockedErr;
  EXPECT_NE(out->blockedErr.find("timeout"), std::string::npos) << out->blockedErr;
  EXPECT_TRUE(out->lateOpened);
}

// With a keep-alive period the client PINGs while a stream is open, so a stream quiet for several idle
// time-outs still carries bytes; once no stream is left the connection ends by its idle time-out.
TEST_F(QuicTest, KeepAliveHoldsQuietStreamsOnlyWhileTheyAreOpen) {
  Config idle;
  idle.idleTimeout = 1s;
  StartServer({}, idle);
  Config client = idle;
  client.keepAlive = 300ms;
  auto c = DialServer(ClientTLS(), client);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto got = RunIo(io_, [](ConnectionPtr conn) -> asio::awaitable<std::string> {
    auto s = co_await conn->OpenStream(Context::Background());
    if (!s) co_return "open: " + s.error().Message();
    std::vector<char> b(16);
    if (!co_await (*s)->WriteAll("a")) co_return "write failed";
    if (auto n = co_await (*s)->ReadSome(b); !n) co_return "first read: " + n.error().Message();
    // Quiet for three idle time-outs.
    asio::steady_timer quiet(co_await asio::this_coro::executor, 3s);
    co_await quiet.async_wait(asio::use_awaitable);
    if (conn->HasEnded()) co_return "ended while a stream was open";
    if (!co_await (*s)->WriteAll("b")) co_return "write after the quiet time failed";
    if (!co_await (*s)->CloseWrite()) co_return "close failed";
    co_return co_await ReadAll(*s);
  }(*c));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "b");
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!(*c)->HasEnded() && std::chrono::steady_clock::now() < end) io_.run_one_for(50ms);
  ASSERT_TRUE((*c)->HasEnded()) << "PINGs went on without a stream";
  EXPECT_EQ((*c)->CloseReason()->reason, "idle timeout");
}

// Each way a wait can run out names QUIC and the time-out.
TEST_F(QuicTest, DeadlineErrorsSayQuicTimeout) {
  echo_ = false;
  Config shortIdle;
  shortIdle.idleTimeout = 400ms;
  StartServer({}, shortIdle);
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto errs = RunIo(io_, [](ConnectionPtr client) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto s = co_await client->OpenStream(Context::Background());
    if (!s) co_return out;
    // Read deadline: the peer never writes.
    (*s)->SetReadDeadline(Clock::now() + 100ms);
    std::vector<char> b(16);
    auto r = co_await (*s)->ReadSome(b);
    out.push_back(r ? "read returned data" : r.error().Message());
    // Write deadline: the peer never reads, so windows and the send buffer fill up.
    (*s)->SetWriteDeadline(Clock::now() + 300ms);
    auto w = co_await (*s)->WriteAll(std::string(8 << 20, 'w'));
    out.push_back(w ? "write finished" : w.error().Message());
    // Idle: nothing more is sent; the connection ends by itself.
    (*s)->SetReadDeadline(Clock::time_point::max());
    auto idle = co_await (*s)->ReadSome(b);
    out.push_back(idle ? "read returned data" : idle.error().Message());
    co_return out;
  }(*c), 20s);
  ASSERT_TRUE(errs);
  ASSERT_EQ(errs->size(), 3u);
  for (const auto& e : *errs) {
    EXPECT_NE(e.find("quic"), std::string::npos) << e;
    EXPECT_NE(e.find("timeout"), std::string::npos) << e;
  }
  EXPECT_TRUE((*c)->HasEnded());
}

TEST_F(QuicTest, HandshakeTimeoutAgainstSilentPeer) {
  asio::ip::udp::socket silent(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config cfg;
  cfg.handshakeTimeout = 300ms;
  auto addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto r = RunIo(io_, Dial(io_.get_executor(), Context::Background(), addr, ClientTLS(), cfg));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrTimeout));
  EXPECT_NE(r->error().Message().find("quic: handshake timeout"), std::string::npos) << r->error().Message();
  // The caller's own deadline ends the dial too.
  auto r2 = RunIo(io_, Dial(io_.get_executor(), Context::WithTimeout(Context::Background(), 200ms), addr,
                          ClientTLS()));
  ASSERT_TRUE(r2);
  ASSERT_FALSE(r2->has_value());
  EXPECT_NE(r2->error().Message().find("quic: dial timeout"), std::string::npos) << r2->error().Message();
}

// Who may connect: the server's name and chain, and the client's chain.
struct VerifyCase {
  const char* name;
  bool wrongIPServer;
  std::string serverName;
  bool strangerClient;
  std::string caPrefix;  // prepended to the client's CA bundle
  bool ok;
  std::string wantText = "";  // in the client's error when refused
};

class QuicVerifyTest : public QuicTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(QuicVerifyTest, Dial) {
  const auto& p = GetParam();
  const auto& certs = TestCerts();
  TLSConfig server = ServerTLS();
  if (p.wrongIPServer) server = TLSConfig{certs.wrongIPCert, certs.wrongIPKey, certs.caPEM, ""};
  StartServer(server);
  TLSConfig client = ClientTLS(p.serverName);
  if (p.strangerClient) {
    client.certPEM = certs.strangerCert;
    client.keyPEM = certs.strangerKey;
  }
  client.caPEM = p.caPrefix + client.caPEM;
  if (p.caPrefix == "none") client.caPEM = "";
  auto c = DialServer(client);
  if (p.ok) {
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return;
  }
  if (p.strangerClient) {
    // TLS 1.3: the client finishes before the server judges its certificate; the refusal then closes it.
    if (c.has_value()) {
      auto r = RunIo(io_, [](ConnectionPtr conn) -> asio::awaitable<std::string> {
        auto s = co_await conn->OpenStream(Context::Background());
        if (!s) co_return s.error().Message();
        (void)co_await (*s)->WriteAll("x");
        std::string e;
        (void)co_await ReadAll(*s, &e);
        co_return e;
      }(*c));
      ASSERT_TRUE(r);
      EXPECT_NE(r->find("quic"), std::string::npos) << *r;
    }
    EXPECT_TRUE(accepted_.empty());
    return;
  }
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("quic: tls handshake failed"), std::string::npos) << c.error().Message();
  EXPECT_NE(c.error().Message().find(p.wantText), std::string::npos) << c.error().Message();
  EXPECT_TRUE(accepted_.empty());
}

const std::string kJunkBlock = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

INSTANTIATE_TEST_SUITE_P(
    Names, QuicVerifyTest,
    ::testing::Values(VerifyCase{"MeshAddressInIPSAN", false, "127.0.0.1", false, "", true},
                      VerifyCase{"IPSANMismatch", true, "127.0.0.1", false, "", false, "does not match"},
                      VerifyCase{"ProductNameAnyCase", false, "kavren", false, "", true},
                      VerifyCase{"OtherDNSName", false, "example.test", false, "", false, "does not match"},
                      VerifyCase{"IPTextIsNotADNSName", true, "10.9.9.8", false, "", false, "does not match"},
                      VerifyCase{"BadCABlockSkipped", false, "127.0.0.1", false, kJunkBlock, true},
                      VerifyCase{"EmptyCABundleTrustsNobody", false, "127.0.0.1", false, "none", false, "NOT trusted"},
                      VerifyCase{"ClientFromOtherCARefused", false, "127.0.0.1", true, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Forwards datagrams between one client and a server on loopback, counting those the client sends.
class CountingRelay : public std::enable_shared_from_this<CountingRelay> {
 public:
  using udp = asio::ip::udp;
  CountingRelay(asio::io_context& io, const std::string& target)
      : front_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto colon = target.rfind(':');
    target_ = udp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
  }
  void Start() {
    asio::co_spawn(front_.get_executor(), FromClient(shared_from_this()), asio::detached);
    asio::co_spawn(back_.get_executor(), FromServer(shared_from_this()), asio::detached);
  }
  void Stop() {
    front_.close();
    back_.close();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(front_.local_endpoint().port()); }
  std::size_t fromClient = 0;

 private:
  static asio::awaitable<void> FromClient(std::shared_ptr<CountingRelay> self) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await self->front_.async_receive_from(asio::buffer(buf), self->client_,
                                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++self->fromClient;
      boost::system::error_code ignored;
      self->back_.send_to(asio::buffer(buf.data(), n), self->target_, 0, ignored);
    }
  }
  static asio::awaitable<void> FromServer(std::shared_ptr<CountingRelay> self) {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await self->back_.async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      self->front_.send_to(asio::buffer(buf.data(), n), self->client_, 0, ignored);
    }
  }
  udp::socket front_, back_;
  udp::endpoint target_, client_;
};

// Writes made in one go (a length and its bytes, a message and its FIN) leave together, not a datagram per
// call, and nothing that ends the stream or the connection in the same go overtakes them.
TEST_F(QuicTest, WritesOfOneTurnLeaveTogether) {
  echo_ = false;
  StartServer();
  auto relay = std::make_shared<CountingRelay>(io_, listener_->LocalAddr());
  relay->Start();
  auto c = RunIo(io_, Dial(io_.get_executor(), Context::WithTimeout(Context::Background(), 10s), relay->Address(),
                           ClientTLS()));
  ASSERT_TRUE(c && c->has_value());
  auto client = **c;
  WaitAccepted(1);
  ASSERT_EQ(accepted_.size(), 1u);
  auto server = accepted_[0];
  struct Seen {
    std::string first, second, secondErr;
    std::size_t datagrams = 0;  // from the client while the first stream's bytes and FIN went over
  };
  auto seen = RunIo(io_, [](ConnectionPtr client, ConnectionPtr server, CountingRelay* relay) -> asio::awaitable<Seen> {
    Seen out;
    // One exchange first, so the handshake's own last packets are out of the count.
    auto warm = co_await client->OpenStream(Context::Background());
    if (!warm || !co_await (*warm)->WriteAll("warm") || !co_await (*warm)->CloseWrite()) co_return out;
    auto warmIn = co_await server->AcceptStream(Context::Background());
    if (!warmIn) co_return out;
    (void)co_await ReadAll(*warmIn);

    auto s = co_await client->OpenStream(Context::Background());
    if (!s) co_return out;
    std::size_t before = relay->fromClient;
    for (int i = 0; i < 16; ++i) (void)co_await (*s)->WriteAll(std::string(2, static_cast<char>('a' + i)));
    (void)co_await (*s)->CloseWrite();
    auto in = co_await server->AcceptStream(Context::Background());
    if (!in) co_return out;
    out.first = co_await ReadAll(*in);
    out.datagrams = relay->fromClient - before;

    // Written, then the connection closed in the same go: the bytes still arrive ahead of the close.
    auto last = co_await client->OpenStream(Context::Background());
    if (!last) co_return out;
    (void)co_await (*last)->WriteAll("last words");
    client->CloseWithError(3, "done");
    auto lastIn = co_await server->AcceptStream(Context::Background());
    if (!lastIn) co_return out;
    out.second = co_await ReadAll(*lastIn, &out.secondErr);
    co_return out;
  }(client, server, relay.get()));
  relay->Stop();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "aabbccddeeffgghhiijjkkllmmnnoopp");
  // 17 calls; one datagram carries them, a stray acknowledgement may go too.
  EXPECT_GE(seen->datagrams, 1u);
  EXPECT_LE(seen->datagrams, 3u);
  EXPECT_EQ(seen->second, "last words");
  EXPECT_NE(seen->secondErr.find("closed by peer"), std::string::npos) << seen->secondErr;
}

// The mesh key confirmation over a real QUIC connection: both ends derive the same session from the same
// TLS session, on the connection's first stream.
TEST_F(QuicTest, HybridConfirmationAgreesOverQuic) {
  echo_ = false;
  StartServer();
  auto c = DialServer(ClientTLS());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  WaitAccepted(1);
  ASSERT_EQ(accepted_.size(), 1u);
  auto client = hybrid::WrapConnection(*c);
  auto server = hybrid::WrapConnection(accepted_[0]);
  ASSERT_TRUE(client && server);

  // Handshake keeps a reference to its context: a named one that outlives both ends.
  const base::ContextPtr ctx = Context::Background();
  std::optional<base::Result<hybrid::SessionPtr>> serverSession;
  asio::co_spawn(io_, hybrid::Handshake(ctx, server.get(), true),
                 [&](std::exception_ptr, base::Result<hybrid::SessionPtr> r) { serverSession = std::move(r); });
  auto clientSession = RunIo(io_, hybrid::Handshake(ctx, client.get(), false));
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(10s);
  while (!serverSession && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
  ASSERT_TRUE(clientSession && serverSession);
  ASSERT_TRUE(*clientSession) << clientSession->error().Message();
  ASSERT_TRUE(*serverSession) << serverSession->error().Message();
  EXPECT_EQ((**clientSession)->AEADKey().size(), 32u);
  EXPECT_EQ((**clientSession)->AEADKey(), (**serverSession)->AEADKey());
  EXPECT_FALSE((*c)->HasEnded());
}

}  // namespace
}  // namespace kavren::transport::quic
