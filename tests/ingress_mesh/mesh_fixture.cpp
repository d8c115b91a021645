/*
 * Creates a throwaway CA with three leaf certificates and plays the far side of the mesh inside
 * the test process, as a peer or a relay on loopback. An accepted connection passes the hybrid
 * server role, which a relay skips, and then each stream gets its own coroutine: a relay first
 * reads and answers a forward line, and both roles then read the bridge bytes, send the ack and
 * echo. The coroutines run on the fake's single Loop thread while tests call in from other
 * threads, so the behaviour and the recorded lines and reasons sit behind mu_. Teardown has a
 * fixed order: close, wait for the accept loop, destroy the listener.
 */
#include "mesh_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/file.h"
#include "base/process.h"
#include "ingress/mesh/transport.h"
#include "support/deadlines.h"
#include "transport/hybrid/handshake.h"

namespace kavren::ingress::test {

using namespace std::chrono_literals;

namespace {

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  if (!r) throw std::runtime_error(r.error().What());
  return std::move(*r);
}

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(argv, "", 30s);
  // Covers both a command that could not be run and a non-zero exit; only the latter has stderr to
  // show.
  if (!r || r->exitCode != 0) throw std::runtime_error("openssl failed: " + (r ? r->stderrText : r.error().What()));
}

}  // namespace

MeshCerts::MeshCerts() {
  auto ca = dir.File("ca");
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=mesh-ca", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  auto leaf = [&](const std::string& name, const std::string& san, std::string& cert, std::string& key) {
    auto base = dir.File(name);
    // The names go in through an extension file because signing a request does not copy its
    // extensions by default. The temporary stream closes at the end of this statement, so the file
    // is complete before openssl reads it.
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth,clientAuth\n";
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
    Openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
             "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"});
    cert = Slurp(base + ".pem");
    key = Slurp(base + ".key");
  };
  // The peer is identified by its mesh IP and the relay by a DNS name, so the two need different
  // kinds of subjectAltName.
  leaf("peer", std::string("IP:") + kPeerMeshIP, peerCert, peerKey);
  leaf("relay", "DNS:KAVREN", relayCert, relayKey);
  leaf("node", "IP:100.64.0.7", nodeCert, nodeKey);
  // Needs this->, as the local ca holds the path and hides the member that holds the PEM text.
  this->ca = Slurp(ca + ".pem");
}

const MeshCerts& Certs() {
  // Built on the first call and then shared, which saves running openssl seven times per test. If
  // the constructor throws, the next call tries again.
  static MeshCerts certs;
  return certs;
}

agent::Enrollment NodeEnrollment() {
  agent::Enrollment e;
  e.ID = "node-1";
  e.MeshIP = "100.64.0.7";
  e.MeshCert = Certs().nodeCert;
  e.MeshKey = Certs().nodeKey;
  e.MeshCACert = Certs().ca;
  return e;
}

agent::Enrollment NodeEnrollmentWithE2EKeys() {
  agent::Enrollment e = NodeEnrollment();
  auto keys = agent::GenerateE2EKeypair();
  if (!keys) throw std::runtime_error(keys.error().What());
  e.E2EPublicKey = keys->PublicKey;
  e.E2EPrivateKey = keys->PrivateKey;
  return e;
}

agent::PeerStatus FakePeerStatus(const std::string& endpoint) {
  agent::PeerStatus p;
  p.ID = "peer-1";
  p.MeshIP = kPeerMeshIP;
  p.E2EPublicKey = "a2V5";
  if (!endpoint.empty()) p.Endpoints = {endpoint};
  return p;
}

// The work guard exists before the thread starts; without it run() would return at once for lack
// of work.
Loop::Loop() : work_(io_.get_executor()), th_([this] { io_.run(); }) {}

Loop::~Loop() {
  work_.reset();
  // Dropping the guard is not enough: coroutines still waiting on I/O would keep run() going, so
  // it is stopped before the join.
  io_.stop();
  th_.join();
}

FakeMeshNode::FakeMeshNode(bool relay, FakeBehaviour b) : relay_(relay), b_(std::move(b)) {
  quic::TLSConfig tls;
  tls.certPEM = relay ? Certs().relayCert : Certs().peerCert;
  tls.keyPEM = relay ? Certs().relayKey : Certs().peerKey;
  tls.caPEM = Certs().ca;
  quic::Config cfg;
  // Read once, here: a later SetBehaviour does not change the stream limit.
  cfg.maxIncomingStreams = b_.maxIncomingStreams;
  auto ex = loop_.Ex();
  auto made = loop_.Run([&]() -> asio::awaitable<bool> {
    auto l = quic::Listener::Listen(ex, "127.0.0.1:0", tls, cfg);
    if (!l) co_return false;
    listener_ = std::move(*l);
    addr_ = listener_->LocalAddr();
    co_return true;
  }());
  if (!made || !*made) throw std::runtime_error("fake mesh node: listen failed");
  asio::co_spawn(ex, acceptLoop(), asio::detached);
}

FakeMeshNode::~FakeMeshNode() {
  // The accept loop must have left the listener before the listener goes.
  auto done = acceptDone_.get_future();
  (void)loop_.Run([this]() -> asio::awaitable<bool> {
    listener_->Close();
    std::lock_guard l(mu_);
    // Ends the AcceptStream wait in each serveConn, which would otherwise go on as long as the
    // node kept its connection.
    for (auto& c : conns_) c->CloseWithError(0, "fake ends");
    conns_.clear();
    co_return true;
  }());
  (void)done.wait_for(10s);
  (void)loop_.Run([this]() -> asio::awaitable<bool> {
    listener_.reset();
    co_return true;
  }());
}

void FakeMeshNode::SetBehaviour(FakeBehaviour b) {
  std::lock_guard l(mu_);
  // Streams already being served keep the copy they took at their start, and badHybrid is read
  // once per connection, so it affects later connections only.
  b_ = std::move(b);
}

FakeBehaviour FakeMeshNode::behaviour() const {
  std::lock_guard l(mu_);
  return b_;
}

std::vector<std::string> FakeMeshNode::CloseReasons() const {
  std::lock_guard l(mu_);
  return closeReasons_;
}

std::vector<std::string> FakeMeshNode::ForwardLines() const {
  std::lock_guard l(mu_);
  return forwardLines_;
}

bool FakeMeshNode::WaitClosed(std::size_t n, std::chrono::seconds limit) const {
  // Polls every 10 ms. A connection counts once serveConn has left its stream loop and stored a
  // reason, even an empty one.
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard l(mu_);
      if (closeReasons_.size() >= n) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

asio::awaitable<void> FakeMeshNode::acceptLoop() {
  // Fulfils the promise on every way out, exceptions included; otherwise the destructor would wait
  // its full 10 s.
  struct signal {
    std::promise<void>& p;
    ~signal() { p.set_value(); }
  } doneOnExit{acceptDone_};
  auto ctx = base::Context::Background();
  for (;;) {
    auto c = co_await listener_->Accept(ctx);
    if (!c) co_return;
    connections_++;
    {
      std::lock_guard l(mu_);
      conns_.push_back(*c);
    }
    asio::co_spawn(loop_.Ex(), serveConn(*c), asio::detached);
  }
}

asio::awaitable<void> FakeMeshNode::serveConn(quic::ConnectionPtr c) {
  auto ctx = base::Context::Background();
  if (!relay_) {
    if (behaviour().badHybrid) {
      auto s = co_await c->AcceptStream(ctx);
      if (s) {
        std::string share(2 + 32, '\0');
        (void)co_await net::ReadFull(**s, share);
        // The length is a two-byte big-endian prefix, 0x001f = 31. The explicit size 2 is needed
        // because the leading zero byte would otherwise end the literal.
        std::string bad("\x00\x1f", 2);  // a 31-byte X25519 key share
        bad += std::string(31, 'x');
        (void)co_await (*s)->WriteAll(bad);
        (void)co_await (*s)->CloseWrite();
        // Held until the node gives up: dropping it would reset the stream before the bytes are read.
        std::vector<char> sink(4096);
        while (co_await (*s)->ReadSome(sink)) {
        }
      }
    } else {
      auto wrapped = transport::hybrid::WrapConnection(c);
      auto st = co_await transport::hybrid::Handshake(ctx, wrapped.get(), true);
      // No return here: the close makes AcceptStream below fail, so the reason is still recorded.
      if (!st) c->CloseWithError(0, "fake: hybrid failed");
    }
  }
  for (;;) {
    auto s = co_await c->AcceptStream(ctx);
    if (!s) break;
    streams_++;
    asio::co_spawn(loop_.Ex(), serveStream(*s), asio::detached);
  }
  auto why = c->CloseReason();
  std::lock_guard l(mu_);
  closeReasons_.push_back(why ? why->reason : "");
}

asio::awaitable<void> FakeMeshNode::serveStream(quic::StreamPtr s) {
  auto b = behaviour();
  if (relay_) {
    std::string line;
    char ch = 0;
    // Reads one byte at a time so that nothing after the line feed is consumed; the bridge bytes
    // may follow directly and belong to serveService.
    while (line.size() < 4096) {
      if (!co_await net::ReadFull(*s, std::span<char>(&ch, 1))) co_return;
      if (ch == '\n') break;
      line.push_back(ch);
    }
    {
      std::lock_guard l(mu_);
      forwardLines_.push_back(line);
    }
    if (b.forwardSilent) {
      std::string rest(1, '\0');
      (void)co_await net::ReadFull(*s, rest);  // until the node gives up
      co_return;
    }
    if (!co_await s->WriteAll(b.forwardAnswer)) co_return;
    // Anything but exactly "ok\n" is a refusal. Without forwardFin the stream is held open, so the
    // node has to recognise the end of the answer by its line feed.
    if (b.forwardAnswer != "ok\n") {
      if (b.forwardFin) {
        (void)co_await s->CloseWrite();
      } else {
        std::string rest(1, '\0');
        (void)co_await net::ReadFull(*s, rest);
      }
      co_return;
    }
  }
  co_await serveService(std::move(s), b);
}

asio::awaitable<void> FakeMeshNode::serveService(quic::StreamPtr s, FakeBehaviour b) {
  // One leading 0x01 byte and the first 16 bytes of the service id's SHA-256 make 17.
  std::string bridge(17, '\0');
  if (!co_await net::ReadFull(*s, bridge)) co_return;
  unsigned char ack = 0x00;
  // A hash cannot be turned back into a service id, so the expected bytes are computed for each
  // listed service and compared. With acks {"locked": 0x01}, a stream for "web" matches nothing
  // and keeps 0x00.
  for (const auto& [svc, a] : b.acks) {
    if (bridgeHandshakeBytes(svc) == bridge) ack = a;
  }
  if (b.silentAck) {
    std::string rest(1, '\0');
    (void)co_await net::ReadFull(*s, rest);
    co_return;
  }
  char a = static_cast<char>(ack);
  if (!co_await s->WriteAll(std::string_view(&a, 1))) co_return;
  if (ack != 0x00) {
    (void)co_await s->CloseWrite();
    co_return;
  }
  if (b.service) {
    co_await b.service(std::move(s));
    co_return;
  }
  // Echo until the node's FIN, then end ours.
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    // The node's FIN and a failed read both end the loop here.
    if (!n) break;
    if (!co_await s->WriteAll(std::string_view(buf.data(), *n))) co_return;
  }
  (void)co_await s->CloseWrite();
}

}  // namespace kavren::ingress::test
