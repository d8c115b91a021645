/*
 * Runs the handshake against itself and against peers played by the tests, and checks keys, error
 * texts and the bytes put on the wire. A test makes a Loop, then a stream pair on its io_context,
 * puts one or both ends behind a connection, spawns the two roles and calls Run; results are read
 * from their slots afterwards. The Loop is declared before its streams so that it is destroyed
 * after them, since they use its io_context. Stream logs keep byte counts and the half-close once
 * a stream is gone. Later tests call the X25519, blob and HKDF helpers directly.
 */
#include "transport/hybrid/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/hmac.h"
#include "fd_stream.h"

namespace kavren::transport::hybrid {
namespace {

using test::FakeConnection;
using test::FdStream;
using test::StreamLog;
using test::StreamPair;

// The exporter output that both ends must share. Tests of a mismatch give one end 32 other bytes,
// which changes its transcript and so its tags.
const std::string kBinding(32, '\x5a');
// Short enough to keep the stall case quick. It is also the time within which a capped peer must
// have answered, so a much smaller value could fail on a slow machine.
constexpr auto kCap = std::chrono::milliseconds(300);

// The callable is taken by value and so lives in this coroutine's frame. A lambda that is itself a
// coroutine reads its captures through the closure object, which must therefore last until the
// co_await ends.
template <typename T>
asio::awaitable<void> RunInto(std::function<asio::awaitable<T>()> fn, std::shared_ptr<std::optional<T>> slot) {
  slot->emplace(co_await fn());
}

// Runs coroutines on one io_context until all are done; each result lands in its slot.
class Loop {
 public:
  // The returned reference stays valid for the life of the Loop, because slots_ shares ownership
  // of the optional; growth of the vector moves pointers, not the optionals. An empty slot after
  // Run means that the coroutine did not finish, so tests check the slot before the result inside
  // it.
  template <typename T>
  std::optional<T>& Spawn(std::function<asio::awaitable<T>()> fn) {
    auto slot = std::make_shared<std::optional<T>>();
    slots_.push_back(slot);
    asio::co_spawn(io, RunInto<T>(std::move(fn), slot), asio::detached);
    return *slot;
  }
  // Returns as soon as no work is left. The 30 s limit turns a hang into an empty slot and a
  // failed assertion instead of a stuck test binary.
  void Run() { io.run_for(std::chrono::seconds(30)); }
  asio::io_context io;

 private:
  // Held as shared_ptr<void> so that slots of different result types fit in one vector; the
  // deleter still destroys the right type.
  std::vector<std::shared_ptr<void>> slots_;
};

// The two-byte big-endian length that precedes a blob. Hdr(1184) gives 04 a0, as 4 * 256 + 160 =
// 1184. No limit is checked, so the tests can announce lengths that writeBlob refuses.
std::string Hdr(std::size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// Everything the other end sends until its FIN (or an error).
asio::awaitable<std::string> ReadToEnd(net::Stream& s) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    // The end of the stream arrives as a failed result, not as a count of zero, so this is the
    // normal way out of the loop. The error is dropped and the bytes read so far are kept.
    if (!n) co_return all;
    all.append(buf, *n);
  }
}

TEST(HybridHandshake, BothRolesAgreeOverPipes) {
  Loop loop;
  auto clientLog = std::make_shared<StreamLog>(), serverLog = std::make_shared<StreamLog>();
  auto [a, b] = StreamPair(loop.io.get_executor(), clientLog, serverLog);
  FakeConnection clientConn(std::move(a), kBinding);
  // The server side goes through the QUIC wrapper's hooks.
  auto hooks = std::make_shared<QuicHooks>();
  // A shared holder keeps the lambda copyable and lets its const call operator move the stream
  // out. A second call would get a moved-from pointer.
  auto serverStream = std::make_shared<HandshakeStreamPtr>(std::move(b));
  hooks->acceptStream = [serverStream](const base::ContextPtr&) -> asio::awaitable<base::Result<HandshakeStreamPtr>> {
    co_return std::move(*serverStream);
  };
  hooks->exportKeyingMaterial = [](std::string_view, std::string_view, std::size_t n) -> base::Result<std::string> {
    return kBinding.substr(0, n);
  };
  auto serverConn = WrapConnection(hooks);
  ASSERT_NE(serverConn, nullptr);
  // The typed nulls choose between the two overloads; a bare nullptr would not say which is meant.
  EXPECT_EQ(WrapConnection(std::shared_ptr<QuicHooks>()), nullptr);
  EXPECT_EQ(WrapConnection(quic::ConnectionPtr()), nullptr);

  auto ctx = base::Context::Background();
  auto& client = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &clientConn, false); });
  auto& server = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, serverConn.get(), true); });
  // Spawned coroutines do not start until Run drives the io_context, so this time is still earlier
  // than the moment the client sets its deadline.
  auto before = HandshakeStream::Clock::now();
  loop.Run();
  ASSERT_TRUE(client && *client) << (client && !*client ? client->error().What() : "not done");
  ASSERT_TRUE(server && *server) << (server && !*server ? server->error().What() : "not done");
  EXPECT_EQ((**client)->AEADKey(), (**server)->AEADKey());
  EXPECT_EQ((**client)->AEADKey().size(), 32u);
  EXPECT_NE((**client)->NoncePrefix(), (**server)->NoncePrefix());  // 2^-32 chance of a false failure
  // One and a half round trips: key share 1220 + tag 34 from the client, 1124 + 34 from the server, in
  // two writes per blob, then FIN on both.
  EXPECT_EQ(clientLog->bytesWritten, 1254u);
  EXPECT_EQ(serverLog->bytesWritten, 1158u);
  // Three blobs, with the header and the body written separately.
  EXPECT_EQ(clientLog->writeCalls, 6u);
  EXPECT_TRUE(clientLog->closedWrite);
  EXPECT_TRUE(serverLog->closedWrite);
  ASSERT_TRUE(clientLog->deadline);
  // The log holds an absolute time, so it is bracketed by clock readings from before and after the
  // run. The second of slack loosens just the lower bound.
  EXPECT_GE(*clientLog->deadline, before + kStreamDeadline - std::chrono::seconds(1));
  EXPECT_LE(*clientLog->deadline, HandshakeStream::Clock::now() + kStreamDeadline);
  EXPECT_EQ(clientConn.exportedLabel, kExporterLabel);
  EXPECT_EQ(clientConn.exportedContext, kExporterContext);
}

// Two TLS sessions give two bindings: identical peers still derive different transcripts, so each side's
// tag fails at the other. The client stops after the bad server tag, and the server then sees only FIN.
TEST(HybridHandshake, DifferentBindingsFailConfirmation) {
  Loop loop;
  auto clientLog = std::make_shared<StreamLog>();
  auto [a, b] = StreamPair(loop.io.get_executor(), clientLog);
  FakeConnection clientConn(std::move(a), kBinding);
  FakeConnection serverConn(std::move(b), std::string(32, '\x5b'));
  auto ctx = base::Context::Background();
  auto& client = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &clientConn, false); });
  auto& server = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &serverConn, true); });
  loop.Run();
  ASSERT_TRUE(client && server);
  ASSERT_FALSE(*client);
  EXPECT_EQ(client->error().What(), "server confirmation failed");
  ASSERT_FALSE(*server);
  EXPECT_TRUE(server->error().Is(net::ErrEOF)) << server->error().What();
  EXPECT_EQ(clientLog->bytesWritten, 1220u);  // key share only, no tag
  EXPECT_TRUE(clientLog->closedWrite);
  // Checks the cause directly: with the four other inputs equal, a different binding alone must
  // change the hash.
  EXPECT_NE(transcriptHash("a", "b", "c", "d", kBinding), transcriptHash("a", "b", "c", "d", std::string(32, 'x')));
}

TEST(HybridHandshake, ConnectionLevelFailures) {
  // An empty setup leaves the fake connection as built. In these cases the handshake fails at the
  // connection, before any exchange with a peer, so the other end of the pair is left idle.
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> setup;
    bool nullConn;
    std::string want;
    bool wantFin;
  };
  const std::vector<Case> cases = {
      {"no connection", nullptr, true, "connection is nil", false},
      {"exporter fails", [](FakeConnection& c) { c.exportError = base::Error("tls: no session"); }, false,
       "connection binding: tls: no session", false},
      {"open fails", [](FakeConnection& c) { c.streamError = base::Error("quic: timeout opening stream"); }, false,
       "quic: timeout opening stream", false},
      {"no stream", [](FakeConnection& c) { c.giveNullStream = true; }, false, "stream is nil", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    auto log = std::make_shared<StreamLog>();
    auto [a, b] = StreamPair(loop.io.get_executor(), log);
    FakeConnection conn(std::move(a), kBinding);
    if (tc.setup) tc.setup(conn);
    auto ctx = base::Context::Background();
    auto& res = loop.Spawn<base::Result<SessionPtr>>(
        [&] { return Handshake(ctx, tc.nullConn ? nullptr : &conn, false); });
    loop.Run();
    ASSERT_TRUE(res && !*res);
    EXPECT_EQ(res->error().What(), tc.want);
    // The log can be read whether the stream is still held by the connection or has been
    // destroyed. No half-close is expected in any of these cases.
    EXPECT_EQ(log->closedWrite, tc.wantFin);
  }
}

// The dialer's confirmation: a failure closes the connection with the fixed reason and is wrapped; the
// stream is asked for under a limit of 10 s.
TEST(HybridHandshake, DialedConnectionClosedOnFailure) {
  Loop loop;
  auto [a, b] = StreamPair(loop.io.get_executor());
  FakeConnection conn(std::move(a), kBinding);
  // The other binding makes the server's tag wrong for the dialer, which is the failure this half
  // of the test needs.
  FakeConnection peer(std::move(b), std::string(32, '\x01'));
  auto ctx = base::Context::Background();
  auto start = base::Context::Clock::now();
  auto& res = loop.Spawn<base::Status>([&] { return ConfirmDialedConnection(ctx, conn); });
  auto& srv = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &peer, true); });
  loop.Run();
  ASSERT_TRUE(res && srv);
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().What(), "hybrid handshake: server confirmation failed");
  ASSERT_TRUE(conn.closed);
  EXPECT_EQ(conn.closed->first, 0u);
  EXPECT_EQ(conn.closed->second, "hybrid handshake failed");
  ASSERT_TRUE(conn.streamCtxDeadline);
  // The limit is counted from when the coroutine asks for the stream, slightly after start, hence
  // the extra 500 ms.
  EXPECT_LE(*conn.streamCtxDeadline, start + std::chrono::seconds(10) + std::chrono::milliseconds(500));

  // Success must leave the connection open. This half has a Loop of its own because an io_context
  // that has run out of work stays stopped until it is restarted.
  Loop ok;
  auto [c, d] = StreamPair(ok.io.get_executor());
  FakeConnection good(std::move(c), kBinding), goodPeer(std::move(d), kBinding);
  auto& res2 = ok.Spawn<base::Status>([&] { return ConfirmDialedConnection(ctx, good); });
  ok.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &goodPeer, true); });
  ok.Run();
  ASSERT_TRUE(res2);
  EXPECT_TRUE(*res2) << res2->error().What();
  EXPECT_FALSE(good.closed);
}

// The server role against a client that this test plays byte by byte.
struct ServerCase {
  const char* name;
  std::string clientBytes;  // sent, then FIN
  // Matched as a prefix, since the text after "x25519: shared secret:" comes from the library.
  std::string want;
  std::size_t wantServerBytes;  // what the server sent before its FIN
};

TEST(HybridHandshake, ServerRefusesBadClientShares) {
  // Filler that passes the range check on the key: ML-KEM packs coefficients in 12 bits, so bytes
  // of 0x11 give 0x111 = 273, below q = 3329. Bytes of 0xff, used in one case below, give 4095 and
  // are refused.
  const std::string ek(1184, '\x11');
  const std::vector<ServerCase> cases = {
      {"x25519 31 bytes", Hdr(31) + std::string(31, 'k') + Hdr(1184) + ek, "invalid key share size", 0},
      {"x25519 33 bytes", Hdr(33) + std::string(33, 'k') + Hdr(1184) + ek, "invalid key share size", 0},
      {"empty first blob", Hdr(0), "empty blob", 0},
      // Only the header is sent: reading the 2049 bytes would wait for the deadline instead.
      {"2049-byte length", Hdr(2049), "blob too large", 0},
      {"second blob too large", Hdr(32) + std::string(32, 'k') + Hdr(2049), "blob too large", 0},
      {"encapsulation key too short", Hdr(32) + std::string(32, '\x09') + Hdr(1183) + ek.substr(1),
       "mlkem: invalid encapsulation key size", 0},
      {"encapsulation key not reduced", Hdr(32) + std::string(32, '\x09') + Hdr(1184) + std::string(1184, '\xff'),
       "mlkem: invalid encapsulation key: coefficient not reduced modulo q", 0},
      {"truncated share", Hdr(32) + std::string(10, 'k'), "EOF", 0},
      // A low-order point gives the all-zero secret; the server refuses before encapsulating.
      {"low-order x25519 key", Hdr(32) + std::string(32, '\0') + Hdr(1184) + ek, "x25519: shared secret:", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    auto serverLog = std::make_shared<StreamLog>();
    auto [a, b] = StreamPair(loop.io.get_executor(), nullptr, serverLog);
    // Must come before the handshake sets its deadline, because the cap is applied at that moment.
    // A server that waits for bytes that do not come then fails with the deadline error, which
    // matches none of the wanted texts. The cast holds because StreamPair builds FdStream objects.
    static_cast<FdStream&>(*b).CapDeadline(kCap);
    FakeConnection conn(std::move(b), kBinding);
    // A plain pointer for the lambda to use; a keeps ownership until the end of the iteration,
    // after Run has returned.
    net::Stream* peer = a.get();
    auto ctx = base::Context::Background();
    auto& res = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &conn, true); });
    auto& got = loop.Spawn<std::string>([&]() -> asio::awaitable<std::string> {
      (void)co_await peer->WriteAll(tc.clientBytes);
      (void)co_await peer->CloseWrite();
      co_return co_await ReadToEnd(*peer);
    });
    loop.Run();
    ASSERT_TRUE(res && !*res && got);
    EXPECT_TRUE(res->error().What().starts_with(tc.want)) << res->error().What();
    // Zero in each case: the server has to refuse a bad share before it sends any part of its own.
    EXPECT_EQ(got->size(), tc.wantServerBytes);
    EXPECT_TRUE(serverLog->closedWrite);
  }
}

// The client role against a server this test plays with the same primitives, with one fault at a time.
enum class Fault {
  None,
  WrongTag,
  FlipCiphertextBit,
  ShortCiphertext,
  ShortX25519,
  LongX25519,
  ZeroX25519,
  ShortTag,
  // The key share is read but not answered, so the client can end just by its deadline.
  Stall,
};

// Follows the server's steps with the real primitives and changes one value on the way. Faults in
// the public key and the ciphertext are applied before the transcript is hashed, so the hash
// covers the bytes as sent. A flipped ciphertext bit therefore shows up through the decapsulated
// secret and not through a different transcript. What the client sends after its key share is
// stored in clientTail.
asio::awaitable<base::Status> PlayServer(net::Stream& s, Fault fault, std::string* clientTail) {
  auto share = co_await readKeyShare(s);
  if (!share) co_return base::Fail(share.error());
  // Reading to the end keeps this side open until the client gives up. The result is Ok because
  // the stall is intended, and the caller requires success from this coroutine.
  if (fault == Fault::Stall) {
    *clientTail = co_await ReadToEnd(s);
    co_return base::Ok();
  }
  auto x = X25519KeyPair::Generate();
  auto enc = pqEncaps(share->pq);
  if (!x || !enc) co_return base::Fail("setup");
  std::string xPub = x->PublicKey();
  if (fault == Fault::ShortX25519) xPub.pop_back();
  if (fault == Fault::LongX25519) xPub.push_back('x');
  if (fault == Fault::ZeroX25519) xPub.assign(32, '\0');
  std::string ct = enc->ciphertext;
  // One bit changes and the length stays 1088, so the size check passes and decapsulation is
  // reached.
  if (fault == Fault::FlipCiphertextBit) ct[100] = static_cast<char>(ct[100] ^ 0x04);
  if (fault == Fault::ShortCiphertext) ct.pop_back();
  (void)co_await writeBlob(s, xPub);
  (void)co_await writeBlob(s, ct);
  // Computed from the genuine key pair and the client's share, so it succeeds even when the public
  // key that was sent is the zeroed one.
  auto xs = x->SharedSecret(share->x25519);
  std::string t = transcriptHash(share->x25519, xPub, share->pq, ct, kBinding);
  auto ns = newSession(*xs, enc->sharedSecret, t);
  std::string tag = confirmTag(ns->confirmKey, t, kServerTagLabel);
  if (fault == Fault::WrongTag) tag[0] = static_cast<char>(tag[0] ^ 1);
  if (fault == Fault::ShortTag) tag.pop_back();
  (void)co_await writeBlob(s, tag);
  *clientTail = co_await ReadToEnd(s);
  co_return base::Ok();
}

struct ClientCase {
  const char* name;
  Fault fault;
  std::string want;  // "" for success
  // Either 0 or 34, the length of a framed tag: 2 + 32. Zero shows that the client stopped before
  // it confirmed.
  std::size_t wantTail;  // bytes the client sent after its key share
};

TEST(HybridHandshake, ClientAgainstFaultyServers) {
  // The genuine case is the control: it shows that PlayServer is a valid server when no fault is
  // set, so the failures in the other rows come from their faults.
  const std::vector<ClientCase> cases = {
      {"genuine", Fault::None, "", 34},
      {"wrong tag: no client tag follows", Fault::WrongTag, "server confirmation failed", 0},
      // Decapsulation gives the implicit-rejection secret, not an error: the keys simply differ.
      {"flipped ciphertext bit", Fault::FlipCiphertextBit, "server confirmation failed", 0},
      {"1087-byte ciphertext", Fault::ShortCiphertext, "mlkem: invalid ciphertext size", 0},
      {"x25519 31 bytes", Fault::ShortX25519, "invalid key share size", 0},
      {"x25519 33 bytes", Fault::LongX25519, "invalid key share size", 0},
      {"low-order x25519 key", Fault::ZeroX25519, "x25519: shared secret:", 0},
      {"31-byte tag", Fault::ShortTag, "invalid confirm size", 0},
      {"stall after the key share", Fault::Stall, std::string(test::kDeadlineError), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    auto clientLog = std::make_shared<StreamLog>();
    auto [a, b] = StreamPair(loop.io.get_executor(), clientLog);
    // The stall case needs the cap to end soon; it is set before the stream moves into the
    // connection and the handshake asks for its deadline.
    static_cast<FdStream&>(*a).CapDeadline(kCap);
    FakeConnection conn(std::move(a), kBinding);
    net::Stream* peer = b.get();
    std::string tail;
    auto ctx = base::Context::Background();
    auto& res = loop.Spawn<base::Result<SessionPtr>>([&] { return Handshake(ctx, &conn, false); });
    auto& srv = loop.Spawn<base::Status>([&] { return PlayServer(*peer, tc.fault, &tail); });
    loop.Run();
    ASSERT_TRUE(res && srv);
    EXPECT_TRUE(*srv) << srv->error().What();
    if (tc.want.empty()) {
      EXPECT_TRUE(*res) << res->error().What();
    } else {
      ASSERT_FALSE(*res);
      EXPECT_TRUE(res->error().What().starts_with(tc.want)) << res->error().What();
    }
    EXPECT_EQ(tail.size(), tc.wantTail);
    EXPECT_TRUE(clientLog->closedWrite);
  }
}

// Each thread generates and imports X25519 keys through contexts of its own: keys from two threads are
// distinct and agree pairwise, on either side.
TEST(HybridX25519, KeysOfSeveralThreadsAgree) {
  // Sized in advance, so the worker fills elements 3 to 5 in place and nothing is reallocated. A
  // failed Generate leaves its element empty, which the loop below reports.
  std::vector<std::optional<X25519KeyPair>> pairs(6);
  auto make = [&](std::size_t from) {
    for (std::size_t i = from; i < from + 3; ++i) {
      auto k = X25519KeyPair::Generate();
      if (k) pairs[i].emplace(std::move(*k));
    }
  };
  make(0);
  std::thread other(make, 3);
  other.join();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(pairs[i]) << i;
    // With j below i, each of the 15 pairs is tried once, and pairs[j] has already been checked by
    // an earlier pass.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(pairs[i]->PublicKey(), pairs[j]->PublicKey());
      auto ij = pairs[i]->SharedSecret(pairs[j]->PublicKey());
      auto ji = pairs[j]->SharedSecret(pairs[i]->PublicKey());
      ASSERT_TRUE(ij && ji);
      EXPECT_EQ(*ij, *ji) << i << " " << j;
    }
  }
  // This thread has generated no key, so the import is the first X25519 work it does.
  std::thread importer([&] {
    auto s = pairs[0]->SharedSecret(pairs[5]->PublicKey());
    EXPECT_TRUE(s && *s == *pairs[5]->SharedSecret(pairs[0]->PublicKey()));
  });
  importer.join();
}

// A failure is reported with its own OpenSSL error, not with an entry an earlier call on the thread left
// queued (a PEM reader at the end of its input, as every mesh dial's certificate parsing is).
TEST(HybridX25519, LowOrderKeyReportsItsOwnError) {
  auto k = X25519KeyPair::Generate();
  ASSERT_TRUE(k);
  // A length of -1 makes OpenSSL measure the string itself. The text has no PEM header, so the
  // read below returns null and queues a "no start line" error.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf("no pem here", -1), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> none(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  ASSERT_FALSE(none);
  // Without a stale entry in the queue the checks below would prove nothing.
  ASSERT_NE(ERR_peek_error(), 0u);  // left queued
  auto s = k->SharedSecret(std::string(32, '\0'));
  ASSERT_FALSE(s);
  const std::string msg = s.error().What();
  EXPECT_TRUE(msg.starts_with("x25519: shared secret: ")) << msg;
  EXPECT_EQ(msg.find("no start line"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("PEM"), std::string::npos) << msg;
  EXPECT_EQ(ERR_peek_error(), 0u);  // reported and cleared
}

TEST(HybridBlob, LimitsOnBothSides) {
  Loop loop;
  auto [a, b] = StreamPair(loop.io.get_executor());
  net::Stream* w = a.get();
  net::Stream* r = b.get();
  const std::string max(2048, 'm'), over(2049, 'x');
  auto& writes = loop.Spawn<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errs;
    // Both refusals must happen before anything is written. The reader takes just the first blob
    // from the stream, so a stray header from either attempt would reach it in place of the
    // 2048-byte one.
    for (std::string_view d : {std::string_view(), std::string_view(over)}) {
      auto st = co_await writeBlob(*w, d);
      errs.push_back(st ? "" : st.error().What());
    }
    auto st = co_await writeBlob(*w, max);
    errs.push_back(st ? "" : st.error().What());
    (void)co_await w->CloseWrite();
    co_return errs;
  });
  auto& read = loop.Spawn<base::Result<std::string>>([&] { return readBlob(*r); });
  loop.Run();
  ASSERT_TRUE(writes && read);
  EXPECT_EQ(*writes, (std::vector<std::string>{"empty data", "blob too large", ""}));
  ASSERT_TRUE(*read) << read->error().What();
  EXPECT_EQ(**read, max);

  EXPECT_EQ(blobLength(0, 0).error().What(), "empty blob");
  // The high byte comes first: 8 * 256 + 0 = 2048, the largest length allowed, while (8, 1) is
  // 2049 and (0xff, 0xff) is 65535.
  EXPECT_EQ(*blobLength(8, 0), 2048u);
  EXPECT_EQ(blobLength(8, 1).error().What(), "blob too large");
  EXPECT_EQ(blobLength(0xff, 0xff).error().What(), "blob too large");
  EXPECT_EQ(*blobLength(0, 1), 1u);
}

// Turns two digits into one byte, so "07" becomes 0x07. A last digit without a partner is dropped,
// and a pair such as "zz" makes std::stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(HybridKdf, ExpandMatchesRfcAndChecksLength) {
  // RFC 5869 appendix A.1.
  const std::string prk = Unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const std::string info = Unhex("f0f1f2f3f4f5f6f7f8f9");
  const std::string okm = Unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // 42 bytes take one full 32-byte block and 10 bytes of a second, so the chaining between blocks
  // is covered too.
  auto out = hkdfExpand(prk, info, 42);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, okm);
  // The requested length is not part of the HMAC input, so a shorter output is a prefix of a
  // longer one.
  EXPECT_EQ(*hkdfExpand(prk, info, 1), okm.substr(0, 1));
  // One block is HMAC(PRK, info || 0x01), as the key derivation states it.
  EXPECT_EQ(*hkdfExpand(prk, info, 32), crypto::HMACSHA256(prk, info + '\x01'));
  // The limit is inclusive: 1024 bytes are 32 blocks, well below the 255 blocks that HKDF itself
  // permits. Zero and 1025 are refused on either side of the range.
  EXPECT_EQ(hkdfExpand(prk, info, 1024)->size(), 1024u);
  EXPECT_EQ(hkdfExpand(prk, info, 0).error().What(), "invalid length");
  EXPECT_EQ(hkdfExpand(prk, info, 1025).error().What(), "invalid length");
}

}  // namespace
}  // namespace kavren::transport::hybrid
