// The dialer's key confirmation over real QUIC against mesh_fake in each of its hybrid knobs, and the fake's
// bridge answers, services (echo, sink, canned, nginx over HTTP/1.1, h2c and TLS) and relay answers as a
// dialing node sees them.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "support/mesh_fake_process.h"
#include "support/nginx_backend.h"
#include "support/run_io.h"
#include "transport/hybrid/handshake.h"
#include "transport/quic/quic.h"

namespace kavren::transport::hybrid {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::MeshFakeProcess;
using Json = nlohmann::json;

struct Certs {
  testing::MeshCerts ca;
  testing::MeshLeaf server = ca.Leaf("peer", "IP:127.0.0.1,DNS:KAVREN");
  testing::MeshLeaf client = ca.Leaf("node", "IP:100.64.0.9");
};

const Certs& TheCerts() {
  static Certs certs;  // minted once per run
  return certs;
}

using testing::RunIo;

class MeshFakeTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& flags) {
    fake_.emplace(flags, TheCerts().server, TheCerts().ca.CAFile());
  }
  quic::TLSConfig ClientTLS(std::string name) const {
    return {TheCerts().client.certPEM, TheCerts().client.keyPEM, TheCerts().ca.CAPEM(), std::move(name)};
  }
  quic::ConnectionPtr Dial(const std::string& serverName = "127.0.0.1") {
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    auto c = RunIo(io_, quic::Dial(io_.get_executor(), ctx, fake_->Address(), ClientTLS(serverName)));
    EXPECT_TRUE(c && *c) << (c ? c->error().Message() : "dial did not finish");
    return c && *c ? **c : nullptr;
  }
  // A dial with the key confirmation, as the node's direct dialer does it.
  quic::ConnectionPtr DialConfirmed() {
    auto c = Dial();
    if (!c) return nullptr;
    auto wrapped = WrapConnection(c);
    const base::ContextPtr ctx = Context::Background();
    auto st = RunIo(io_, ConfirmDialedConnection(ctx, *wrapped));
    EXPECT_TRUE(st && *st) << (st ? st->error().Message() : "confirmation did not finish");
    return c;
  }
  void TearDown() override {
    for (int i = 0; i < 20; ++i) io_.run_one_for(5ms);
  }

  asio::io_context io_;
  std::optional<MeshFakeProcess> fake_;
};

// ---- the key confirmation in every knob ----------------------------------------------------------------

struct KnobCase {
  const char* knob;
  const char* error;         // substring of the dialer's error; nullptr: success
  int clientBytesAfterShare;  // what the fake saw the client send after its key share; -1: not checked
};

const KnobCase kKnobCases[] = {
    {"ok", nullptr, -1},
    // The client sees a wrong tag and sends no tag of its own.
    {"wrong-tag", "hybrid handshake: server confirmation failed", 0},
    // Decapsulation does not fail: it returns the implicit-rejection secret, so only the tag disagrees.
    {"flip-ciphertext", "hybrid handshake: server confirmation failed", 0},
    {"x25519-31", "hybrid handshake: invalid key share size", 0},
    {"x25519-33", "hybrid handshake: invalid key share size", 0},
    {"x25519-zero", "hybrid handshake: x25519: shared secret", 0},
    // Refused from the length alone: the fake sends no byte of the body, so reading it would end at the
    // deadline instead.
    {"blob-2049", "hybrid handshake: blob too large", 0},
    // 2048 bytes are within the blob limit: read whole, then refused by the ML-KEM decoding.
    {"ct-2048", "hybrid handshake: mlkem: invalid ciphertext size", 0},
    // The fake never answers: the stream deadline ends it.
    {"stall", "quic", 0},
};

class HybridKnobTest : public MeshFakeTest, public ::testing::WithParamInterface<KnobCase> {};

TEST_P(HybridKnobTest, DialerOutcomeAndWhatThePeerSaw) {
  const KnobCase& k = GetParam();
  Start({std::string("--hybrid=") + k.knob});
  auto c = Dial();
  ASSERT_TRUE(c);
  auto wrapped = WrapConnection(c);
  const base::ContextPtr ctx = Context::Background();
  auto began = std::chrono::steady_clock::now();
  auto st = RunIo(io_, ConfirmDialedConnection(ctx, *wrapped));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(st.has_value()) << "confirmation did not finish";
  auto hybridEvent = fake_->WaitEvent("hybrid", 15s);
  ASSERT_TRUE(hybridEvent) << "no hybrid event";
  if (k.error == nullptr) {
    ASSERT_TRUE(*st) << st->error().Message();
    EXPECT_EQ(hybridEvent->value("result", ""), "ok") << hybridEvent->dump();
    EXPECT_FALSE(c->HasEnded());
    return;
  }
  ASSERT_FALSE(*st);
  const std::string msg = st->error().Message();
  EXPECT_NE(msg.find(k.error), std::string::npos) << msg;
  EXPECT_TRUE(c->HasEnded());
  if (std::string_view(k.knob) == "stall") {
    EXPECT_NE(msg.find("timeout"), std::string::npos) << msg;
    // The stream deadline is 10 s from the stream's opening; the bound above only catches a missing deadline.
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 20s);
  }
  EXPECT_EQ(hybridEvent->value("client_bytes", -1), k.clientBytesAfterShare) << hybridEvent->dump();
  EXPECT_EQ(hybridEvent->value("end", ""), "fin") << hybridEvent->dump();
  auto closed = fake_->WaitEvent("closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->value("by_peer", false)) << closed->dump();
  EXPECT_TRUE(closed->value("application", false)) << closed->dump();
  EXPECT_EQ(closed->value("code", 99), 0);
  EXPECT_EQ(closed->value("reason", ""), "hybrid handshake failed");
}

INSTANTIATE_TEST_SUITE_P(Knobs, HybridKnobTest, ::testing::ValuesIn(kKnobCases),
                         [](const auto& info) {
                           std::string n = info.param.knob;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// ---- the bridge answers and the services behind them ----------------------------------------------------

std::string BridgeHeader(std::string_view serviceID, char version = 0x01) {
  return std::string(1, version) + crypto::SHA256(serviceID).substr(0, 16);
}

struct Exchange {
  std::string ack;    // the answer byte, empty when none came
  std::string reply;  // what followed, until the fake's FIN or the read deadline
  std::string end;    // "fin", or the error that ended the reading
};

// Opens a stream, sends the header then `body` (and FIN when asked), and reads the answer.
asio::awaitable<Exchange> Talk(quic::ConnectionPtr c, std::string header, std::string body, bool fin,
                               std::chrono::milliseconds readFor) {
  Exchange ex;
  auto s = co_await c->OpenStream(Context::Background());
  if (!s) {
    ex.end = "open: " + s.error().Message();
    co_return ex;
  }
  (*s)->SetReadDeadline(quic::Clock::now() + readFor);
  if (!header.empty() && !co_await (*s)->WriteAll(header)) ex.end = "write failed";
  if (!body.empty()) (void)co_await (*s)->WriteAll(body);
  if (fin) (void)co_await (*s)->CloseWrite();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await (*s)->ReadSome(buf);
    if (!n) {
      ex.end = n.error().Is(net::ErrEOF) ? "fin" : n.error().Message();
      break;
    }
    ex.reply.append(buf.data(), *n);
  }
  if (!header.empty() && !ex.reply.empty()) {
    ex.ack = ex.reply.substr(0, 1);
    ex.reply.erase(0, 1);
  }
  (*s)->Close();
  co_return ex;
}

// One HTTP/1.1 request over TLS (OpenSSL through memory BIOs, the server verified as 127.0.0.1 against the
// mesh CA) on a stream after its bridge header; the plaintext answer, or what failed.
asio::awaitable<std::string> TLSRequest(quic::ConnectionPtr c, std::string header, std::string caPEM) {
  auto s = co_await c->OpenStream(Context::Background());
  if (!s) co_return "open: " + s.error().Message();
  (*s)->SetReadDeadline(quic::Clock::now() + 10s);
  char ack = 1;
  if (!co_await (*s)->WriteAll(header) || !co_await net::ReadFull(**s, std::span<char>(&ack, 1)) || ack != 0) {
    co_return "bridge refused";
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())),
                                                BIO_free);
  X509* ca = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr);
  if (ca == nullptr) co_return "bad CA";
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // ssl owns both
  SSL_set_connect_state(ssl.get());
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool sent = false;
  std::string plain;
  std::vector<char> buf(16 * 1024);
  for (int round = 0; round < 1000; ++round) {
    int rc = 0;
    if (!SSL_is_init_finished(ssl.get())) {
      rc = SSL_do_handshake(ssl.get());
    } else if (!sent) {
      rc = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
      sent = rc > 0;
    } else {
      rc = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (rc > 0) {
        plain.append(buf.data(), static_cast<std::size_t>(rc));
        continue;
      }
    }
    int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), rc);
    while (BIO_pending(out) > 0) {
      int n = BIO_read(out, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0 || !co_await (*s)->WriteAll(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        co_return "stream write failed";
      }
    }
    if (err == SSL_ERROR_ZERO_RETURN) break;
    if (err == SSL_ERROR_WANT_READ) {
      auto n = co_await (*s)->ReadSome(buf);
      if (!n) break;  // nginx closed after its answer
      BIO_write(in, buf.data(), static_cast<int>(*n));
    } else if (err != SSL_ERROR_NONE) {
      co_return "tls error " + std::to_string(err) + " verify " + std::to_string(SSL_get_verify_result(ssl.get()));
    }
  }
  (*s)->Close();
  co_return plain;
}

struct AckCase {
  const char* service;
  char version;
  const char* ack;  // hex of the answer byte, "" for none
};

TEST_F(MeshFakeTest, BridgeHeaderAnsweredFromTheTable) {
  Start({"--service=web=0x00:echo", "--service=denied=0x01", "--service=oldpeer=0x02", "--service=odd=0x07",
         "--service=star=0x2a", "--service=mute=never"});
  auto c = DialConfirmed();
  ASSERT_TRUE(c);
  const AckCase cases[] = {
      {"web", 0x01, "00"},    {"denied", 0x01, "01"}, {"oldpeer", 0x01, "02"}, {"odd", 0x01, "07"},
      {"star", 0x01, "2a"},   {"nobody", 0x01, "01"},  // not in the table: the default refusal
      {"web", 0x05, "02"},    // an unknown version is refused whatever the table says
      {"mute", 0x01, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.service) + " version " + std::to_string(k.version));
    bool accepted = std::string_view(k.ack) == "00";
    // Answered streams end with the fake's FIN; the long read deadline is only a bound. The unanswered one
    // must run into it.
    auto readFor = *k.ack != '\0' ? 10000ms : 1500ms;
    auto ex = RunIo(io_, Talk(c, BridgeHeader(k.service, k.version), accepted ? "ping" : "", accepted, readFor));
    ASSERT_TRUE(ex);
    EXPECT_EQ(base::HexEncode(ex->ack), k.ack);
    if (accepted) {
      EXPECT_EQ(ex->reply, "ping");
      EXPECT_EQ(ex->end, "fin");
    } else if (*k.ack != '\0') {
      EXPECT_EQ(ex->reply, "");
      EXPECT_EQ(ex->end, "fin");  // a refusal ends the fake's side
    } else {
      EXPECT_NE(ex->end.find("timeout"), std::string::npos) << ex->end;  // held open, never answered
    }
  }
  auto seen = fake_->WaitEvent("bridge", 5s, [](const Json& e) { return e.value("service", "") == "mute"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value("ack", ""), "never");
  EXPECT_EQ(seen->value("digest", ""), base::HexEncode(crypto::SHA256("mute").substr(0, 16)));
}

TEST_F(MeshFakeTest, ServicesAfterAnAcceptedHeader) {
  testing::NginxBackend http("location / { return 200 'from nginx'; }");
  testing::NginxBackend h2c("location / { return 200 'h2'; }", "", "127.0.0.1", " http2");
  const auto& peer = TheCerts().server;
  testing::NginxBackend tls("location / { return 200 'over tls'; }",
                            "ssl_certificate " + peer.certFile + ";\nssl_certificate_key " + peer.keyFile + ";",
                            "127.0.0.1", " ssl");
  Start({"--service=sink=0x00:sink", "--service=canned=0x00:canned:HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi",
         "--service=http=0x00:splice:" + http.Address(), "--service=h2c=0x00:splice:" + h2c.Address(), "--service=tls=0x00:splice:" + tls.Address(),
         "--service=down=0x00:splice:127.0.0.1:" + std::to_string(testing::FreePort())});
  auto c = DialConfirmed();
  ASSERT_TRUE(c);

  std::string big(3 << 20, 'z');
  auto sink = RunIo(io_, Talk(c, BridgeHeader("sink"), big, true, 20000ms));
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->ack, std::string(1, '\0'));
  EXPECT_EQ(sink->reply, std::to_string(big.size()));

  auto canned = RunIo(io_, Talk(c, BridgeHeader("canned"), "GET / HTTP/1.1\r\n\r\n", false, 5000ms));
  ASSERT_TRUE(canned);
  EXPECT_EQ(canned->reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(canned->end, "fin");

  auto h1 = RunIo(io_, Talk(c, BridgeHeader("http"), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
                            5000ms));
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->ack, std::string(1, '\0'));
  EXPECT_TRUE(h1->reply.starts_with("HTTP/1.1 200")) << h1->reply;
  EXPECT_TRUE(h1->reply.ends_with("from nginx")) << h1->reply;
  EXPECT_EQ(h1->end, "fin");  // nginx's close passed on as FIN

  // Prior-knowledge HTTP/2: the client preface and an empty SETTINGS frame; nginx answers with its SETTINGS.
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  auto h2 = RunIo(io_, Talk(c, BridgeHeader("h2c"), preface, false, 3000ms));
  ASSERT_TRUE(h2);
  ASSERT_GE(h2->reply.size(), 9u) << h2->end;
  EXPECT_EQ(h2->reply[3], '\x04');  // frame type SETTINGS (RFC 9113 section 6.5)

  // TLS end to end through the splice: the node's side verifies nginx's certificate.
  auto overTLS = RunIo(io_, TLSRequest(c, BridgeHeader("tls"), TheCerts().ca.CAPEM()));
  ASSERT_TRUE(overTLS);
  EXPECT_TRUE(overTLS->starts_with("HTTP/1.1 200")) << *overTLS;
  EXPECT_TRUE(overTLS->ends_with("over tls")) << *overTLS;

  // A backend that refuses: the stream is reset after the accept, as a peer with a dead service does.
  auto down = RunIo(io_, Talk(c, BridgeHeader("down"), "x", false, 5000ms));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->ack, std::string(1, '\0'));
  EXPECT_NE(down->end, "fin");
  EXPECT_EQ(down->end.find("timeout"), std::string::npos) << down->end;
}

// ---- relay mode -----------------------------------------------------------------------------------------

std::string ForwardLine(std::string_view escapedTarget) {
  return "{\"target_id\":\"" + std::string(escapedTarget) + "\",\"type\":\"FORWARD\"}\n";
}

struct RelayCase {
  const char* target;      // as written on the wire (JSON-escaped)
  const char* answer;      // the fake's answer bytes before the bridge (or all of them)
  bool bridgeAfter;        // the peer handler runs on the same stream
  const char* end;         // how the reading ended without a bridge: "fin", or a substring of the error
};

TEST_F(MeshFakeTest, RelayForwardAnswers) {
  Start({"--mode=relay", "--service=web=0x00:echo", "--relay-target=lf=three-lf", "--relay-target=gone=target-not-found",
         "--relay-target=away=target-disconnected", "--relay-target=half=ok-fin", "--relay-target=chatty=1000-bytes",
         "--relay-target=mute=never", "--relay-target=busy=refuse:relay busy"});
  auto c = Dial("KAVREN");
  ASSERT_TRUE(c);
  std::string thousand;
  while (thousand.size() < 1000) thousand += "0123456789";
  const RelayCase cases[] = {
      {"a\\u003cb", "ok\n", true, ""},
      {"lf", "\n\n\n", true, ""},
      {"gone", "target not found\n", false, "fin"},
      {"away", "target disconnected\n", false, "fin"},
      {"busy", "relay busy\n", false, "fin"},
      {"half", "ok", false, "fin"},
      {"chatty", thousand.c_str(), false, "timeout"},
      {"mute", "", false, "timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    std::string answer = k.answer;
    std::string body = ForwardLine(k.target);
    // After an accept the stream is the peer's: the bridge header, then echoed bytes.
    if (k.bridgeAfter) body += BridgeHeader("web") + "over the relay";
    bool held = std::string_view(k.end) == "timeout";
    auto ex = RunIo(io_, Talk(c, "", body, k.bridgeAfter, held ? 1500ms : 10000ms));
    ASSERT_TRUE(ex);
    if (k.bridgeAfter) {
      EXPECT_EQ(ex->reply, answer + std::string(1, '\0') + "over the relay");
      EXPECT_EQ(ex->end, "fin");
    } else {
      EXPECT_EQ(ex->reply, answer);
      EXPECT_NE(ex->end.find(k.end), std::string::npos) << ex->end;
    }
  }
  // The fake decoded the escaped target id.
  auto fwd = fake_->WaitEvent("forward", 5s, [](const Json& e) { return e.value("target_id", "") == "a<b"; });
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->value("line", ""), ForwardLine("a\\u003cb").substr(0, ForwardLine("a\\u003cb").size() - 1));

  auto bad = RunIo(io_, Talk(c, "", "{\"type\":\"FORWARD\"}\n", false, 10000ms));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->reply, "bad forward message\n");
  EXPECT_EQ(bad->end, "fin");
}

// The command line other tests and the mesh transport's tests build on.
TEST(MeshFakeCommandLine, HelpAndRefusedFlags) {
  const std::string bin = MeshFakeProcess::BinaryPath();
  auto help = base::RunCommand({bin, "--help"}, "", 10s);
  ASSERT_TRUE(help) << help.error().Message();
  EXPECT_EQ(help->exitCode, 0);
  for (const char* word : {"--mode=peer|relay", "--hybrid=KNOB", "stall", "--service=ID=ACK[:ACTION]", "splice:",
                           "--relay-answer=ANSWER", "1000-bytes", "READY"}) {
    EXPECT_NE(help->stdoutText.find(word), std::string::npos) << word;
  }
  const std::vector<std::vector<std::string>> refused = {
      {"--cert=a", "--key=b"},                                   // no CA
      {"--cert=a", "--key=b", "--ca=c", "--hybrid=sometimes"},   // unknown knob
      {"--cert=a", "--key=b", "--ca=c", "--service=web=0x01:echo"},  // an action after a refusal
      {"--cert=a", "--key=b", "--ca=c", "--service=web=1"},      // an ack without 0x
      {"--cert=a", "--key=b", "--ca=c", "--relay-answer=maybe"},
  };
  for (auto args : refused) {
    args.insert(args.begin(), bin);
    auto r = base::RunCommand(args, "", 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 2) << args.back();
  }
}

}  // namespace
}  // namespace kavren::transport::hybrid
