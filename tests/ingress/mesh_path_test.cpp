// Requests and health probes for mesh backends go through the Edge's mesh transport to an in-process QUIC
// peer on 127.0.0.1, never over TCP; the mesh's failures reach the client as their mapped answers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/peer_registry.h"
#include "ingress/edge.h"
#include "ingress/gate_test_util.h"
#include "ingress/health.h"
#include "ingress/mesh/transport.h"
#include "ingress/status.h"
#include "ingress/sync.h"
#include "base/ticker.h"
#include "ingress_mesh/mesh_fixture.h"
#include "net/tcp.h"
#include "support/deadlines.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
namespace quic = transport::quic;
using gatetest::RecordingWriter;
using namespace std::chrono_literals;

constexpr const char* kUnknownMeshIP = "100.64.0.9";
constexpr int kBackendPort = 8080;

// The request lines a peer's service read, shared with the test thread.
struct SeenLines {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string l) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The peer's service: answers every request on its stream with its request line, so the test sees what
// crossed the mesh (a HEAD gets the head alone).
std::function<asio::awaitable<void>(quic::StreamPtr)> RequestLineService(std::shared_ptr<SeenLines> seen) {
  return [seen](quic::StreamPtr s) -> asio::awaitable<void> {
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        const std::string line = got.substr(0, got.find("\r\n"));
        got.erase(0, end + 4);
        if (seen) seen->Add(line);
        const std::string body = "peer saw " + line;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!line.starts_with("HEAD ")) out += body;
        if (!co_await s->WriteAll(out)) co_return;
        continue;
      }
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      got.append(buf.data(), *n);
    }
    (void)co_await s->CloseWrite();
  };
}

test::FakeBehaviour PeerBehaviour(std::map<std::string, unsigned char> acks = {},
                                  std::shared_ptr<SeenLines> seen = nullptr) {
  test::FakeBehaviour b;
  b.acks = std::move(acks);
  b.service = RequestLineService(std::move(seen));
  return b;
}

std::shared_ptr<ingressTarget> MeshRoute(std::string peerID, std::string ip, std::string protocol) {
  auto t = std::make_shared<ingressTarget>();
  t->ID = "svc";
  t->PublicHost = "app.example.com";
  t->Path = "/";
  t->PathMatchType = "prefix";
  t->TargetIP = std::move(ip);
  t->TargetPort = kBackendPort;
  t->TargetPeerID = std::move(peerID);
  t->Protocol = std::move(protocol);
  t->DialTimeout = 5 * base::kSecond;
  t->ResponseHeaderTimeout = 5 * base::kSecond;
  return t;
}

std::shared_ptr<const RouteTable> Table(std::shared_ptr<ingressTarget> t) {
  auto table = std::make_shared<RouteTable>();
  if (t) table->Add(std::move(t));
  return table;
}

struct Answer {
  int status = 0;
  std::string body;
};

// An Edge whose mesh side (when enrolled) knows the fake peer at its mesh IP, and whose requests run on the
// caller loop, apart from the peer's.
class MeshEdge {
 public:
  explicit MeshEdge(test::FakeMeshNode& peer, bool enrolled = true, bool peerReachable = true) {
    edge_ = NewEdge("", "", nullptr, nullptr);
    edge_->SetMeshExecutor(caller_.Ex());
    if (!enrolled) return;
    edge_->SetEnrollment(test::NodeEnrollmentWithE2EKeys());
    edge_->peerRegistry()->Update({test::FakePeerStatus(peerReachable ? peer.Addr() : "")});
  }
  ~MeshEdge() {
    edge_.reset();
    (void)caller_.Run([]() -> asio::awaitable<bool> { co_return true; }());  // let posted releases run
  }
  Edge& edge() { return *edge_; }
  const std::shared_ptr<Edge>& ptr() { return edge_; }
  test::Loop& caller() { return caller_; }

  Answer Serve(std::shared_ptr<ingressTarget> route) {
    edge_->swapRoutes(Table(std::move(route)), base::Time{});
    auto got = caller_.Run(
        [](Edge& e) -> asio::awaitable<Answer> {
          http::Request r;
          r.method = "GET";
          r.host = "app.example.com";
          r.url.path = "/x";
          r.requestURI = "/x";
          RecordingWriter w;
          co_await e.ServeHTTP(w, r);
          co_return Answer{w.status_, w.body_};
        }(*edge_),
        30s);
    return got.value_or(Answer{-1, "timed out"});
  }

 private:
  test::Loop caller_;  // first: outlives the transports, whose connections are released on it
  std::shared_ptr<Edge> edge_;
};

// ---- The request path ----

TEST(MeshRequestPath, MeshBackendsGoThroughTheMeshNeverOverTCP) {
  struct Case {
    const char* name;
    bool enrolled;
    std::string peerID, ip, protocol;
    std::map<std::string, unsigned char> acks;
    int status;
    std::string body;
    std::size_t cached;  // https mesh backends keep one mesh service transport; nothing else is cached
  };
  const std::vector<Case> cases = {
      // Before the transport existed, such a request went to a TCP transport of 100.64.0.7 over the default
      // route; it must stay refused until the mesh can carry it.
      {"no transport", false, "peer-1", "100.64.0.7", "http", {}, 503, "mesh transport unavailable\n", 0},
      {"named peer", true, "peer-1", test::kPeerMeshIP, "http", {}, 200, "peer saw GET /x HTTP/1.1", 0},
      // A mesh IP without a peer id is still a mesh backend: the registry names its peer.
      {"peer found by its mesh IP", true, " ", test::kPeerMeshIP, "http", {}, 200, "peer saw GET /x HTTP/1.1", 0},
      // The mesh's own error texts reach the client through the proxy's error mapping.
      {"bridge refuses", true, "peer-1", test::kPeerMeshIP, "http", {{"svc", 0x01}}, 502, "mesh target unavailable\n",
       0},
      {"bridge version", true, "peer-1", test::kPeerMeshIP, "http", {{"svc", 0x02}}, 502,
       "mesh protocol version mismatch\n", 0},
      {"https, bridge refuses", true, "peer-1", test::kPeerMeshIP, "HTTPS", {{"svc", 0x01}}, 502,
       "mesh target unavailable\n", 1},
      {"no peer owns the mesh IP", true, "", kUnknownMeshIP, "http", {}, 502, "upstream error\n", 0},
  };
  test::FakeMeshNode peer(false, PeerBehaviour());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SetBehaviour(PeerBehaviour(c.acks));
    const int streamsBefore = peer.Streams();
    MeshEdge m(peer, c.enrolled);
    Answer a = m.Serve(MeshRoute(c.peerID, c.ip, c.protocol));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(m.edge().TransportCacheSize(), c.cached) << "no TCP transport is built for a mesh backend";
    if (c.ip == test::kPeerMeshIP) {
      EXPECT_EQ(peer.Streams(), streamsBefore + 1) << "one service stream";
    }
  }
}

// The https mesh transport is cached per route, peer and backend; a table without the route drops it, and an
// enrollment empties the cache.
TEST(MeshRequestPath, MeshServiceTransportFollowsTheRoutes) {
  test::FakeMeshNode peer(false, PeerBehaviour({{"svc", 0x01}}));
  MeshEdge m(peer);
  auto route = MeshRoute("peer-1", test::kPeerMeshIP, "https");
  ASSERT_EQ(m.Serve(route).status, 502);
  ASSERT_EQ(m.Serve(route).status, 502);
  EXPECT_EQ(m.edge().TransportCacheSize(), 1u) << "the second request reuses the first one's transport";

  RouteTable same;
  same.Add(route);
  m.edge().pruneTransportCache(same);
  EXPECT_EQ(m.edge().TransportCacheSize(), 1u);
  m.edge().pruneTransportCache(RouteTable{});
  EXPECT_EQ(m.edge().TransportCacheSize(), 0u);

  ASSERT_EQ(m.Serve(route).status, 502);
  ASSERT_EQ(m.edge().TransportCacheSize(), 1u);
  auto replaced = m.edge().currentMeshTransport();
  m.edge().SetEnrollment(test::NodeEnrollmentWithE2EKeys());
  EXPECT_EQ(m.edge().TransportCacheSize(), 0u);

  // A request that took the transport before the rebuild and builds its transport after the clear gets one
  // for itself, but the cache does not keep it over the replaced transport.
  auto late = m.edge().GetOrCreateMeshServiceTransport(replaced, "svc|peer-1|" + std::string(test::kPeerMeshIP) +
                                                                     ":8080",
                                                       5 * base::kSecond, 5 * base::kSecond, {}, true);
  ASSERT_TRUE(late) << late.error().What();
  EXPECT_NE(*late, nullptr);
  EXPECT_EQ(m.edge().TransportCacheSize(), 0u);
  replaced.reset();
}

// A WebSocket upgrade for a mesh backend is relayed over a service stream: the peer sees the upgrade, its
// 101 reaches the client, and bytes then flow both ways.
TEST(MeshRequestPath, WebSocketRelaysOverAServiceStream) {
  auto seen = std::make_shared<SeenLines>();
  test::FakeBehaviour b;
  b.service = [seen](quic::StreamPtr s) -> asio::awaitable<void> {
    std::string got;
    std::vector<char> buf(4096);
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await s->ReadSome(buf);
      if (!n) co_return;
      got.append(buf.data(), *n);
    }
    seen->Add(got.substr(0, got.find("\r\n")));
    if (!co_await s->WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")) {
      co_return;
    }
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      if (!co_await s->WriteAll(std::string_view(buf.data(), *n))) co_return;
    }
    (void)co_await s->CloseWrite();
  };
  test::FakeMeshNode peer(false, b);
  MeshEdge m(peer);
  m.edge().swapRoutes(Table(MeshRoute("peer-1", test::kPeerMeshIP, "http")), base::Time{});

  // The client's connection is a loopback TCP pair: the Edge takes the accepted end over.
  struct Hijacking : RecordingWriter {
    net::StreamPtr conn;
    base::Result<http::Hijacked> Hijack() override { return http::Hijacked{std::move(conn), ""}; }
  };
  auto got = m.caller().Run(
      [](Edge& e) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(ex);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto served = co_await acceptor.async_accept(asio::use_awaitable);
        auto w = std::make_shared<Hijacking>();
        w->conn = net::MakeTcpStream(std::move(served));
        auto r = std::make_shared<http::Request>();
        r->method = "GET";
        r->host = "app.example.com";
        r->url.path = "/ws";
        r->requestURI = "/ws";
        r->header.Set("Upgrade", "websocket");
        r->header.Set("Connection", "Upgrade");
        auto ended = std::make_shared<bool>(false);
        asio::co_spawn(ex, e.ServeHTTP(*w, *r), [w, r, ended](std::exception_ptr) { *ended = true; });

        std::string in;
        std::vector<char> buf(4096);
        auto readUntil = [&](std::string_view end) -> asio::awaitable<bool> {
          while (in.find(end) == std::string::npos) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            in.append(buf.data(), n);
          }
          co_return true;
        };
        if (!co_await readUntil("\r\n\r\n")) co_return "no answer head";
        std::string head = in.substr(0, in.find("\r\n"));
        in.erase(0, in.find("\r\n\r\n") + 4);
        co_await asio::async_write(client, asio::buffer(std::string_view("frame-1")), asio::use_awaitable);
        if (!co_await readUntil("frame-1")) co_return head + " | no echo";
        client.close();
        for (kavren::testing::WaitDeadline d(10s); !*ended && d.Open();) {
          (void)co_await base::SleepFor(10ms, base::Context::Background());
        }
        co_return head + " | " + in + (*ended ? " | ended" : " | still running");
      }(m.edge()),
      30s);
  EXPECT_EQ(got.value_or("timed out"), "HTTP/1.1 101 Switching Protocols | frame-1 | ended");
  EXPECT_EQ(seen->Get(), std::vector<std::string>{"GET /ws HTTP/1.1"});
  EXPECT_EQ(m.edge().TransportCacheSize(), 0u);
}

// ---- The health probe ----

// The probe's round trip over each kind of mesh transport, and the graces its failures get.
TEST(MeshHealthProbe, FailuresGetTheirGraces) {
  struct Case {
    const char* name;
    std::string protocol;
    std::map<std::string, unsigned char> acks;
    bool viaRelay;  // the peer has no endpoint; the relay answers "target not found"
    std::string status, message;
  };
  const std::vector<Case> cases = {
      {"bridge not yet authorised", "http", {{"svc", 0x01}}, false, "recovering",
       "waiting for peer bridge authorization sync"},
      {"https, bridge not yet authorised", "https", {{"svc", 0x01}}, false, "recovering",
       "waiting for peer bridge authorization sync"},
      {"relay cannot reach the peer", "http", {}, true, "recovering", "mesh peer is reconnecting through relay"},
  };
  test::FakeBehaviour relayRefuses;
  relayRefuses.forwardAnswer = "target not found\n";
  test::FakeMeshNode relay(true, relayRefuses);
  test::FakeMeshNode peer(false, PeerBehaviour());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SetBehaviour(PeerBehaviour(c.acks));
    MeshEdge m(peer, true, !c.viaRelay);
    if (c.viaRelay) m.edge().SetRelayAddresses({relay.Addr()});
    auto route = MeshRoute("peer-1", test::kPeerMeshIP, c.protocol);
    Backend backend{test::kPeerMeshIP, kBackendPort, 0, true};
    const std::string addr = std::string(test::kPeerMeshIP) + ":" + std::to_string(kBackendPort);
    auto checker = HealthChecker::New(m.ptr(), nullptr);
    auto transport = m.edge().currentMeshTransport();
    ASSERT_NE(transport, nullptr);
    auto verdict = m.caller().Run(
        checker->probeMeshBackend(base::Context::Background(), *route, backend, addr, meshProbeRoundTrip(transport)),
        30s);
    ASSERT_TRUE(verdict) << "probe did not finish";
    EXPECT_EQ(verdict->first, c.status);
    EXPECT_EQ(verdict->second, c.message);
  }
}

// The sync's health cycle probes a mesh backend over the Edge's transport: a HEAD to "/" that reaches the
// peer makes the route healthy.
TEST(MeshHealthProbe, SyncCycleProbesOverTheEdgesTransport) {
  auto seen = std::make_shared<SeenLines>();
  test::FakeMeshNode peer(false, PeerBehaviour({}, seen));
  MeshEdge m(peer);
  m.edge().swapRoutes(Table(MeshRoute("peer-1", test::kPeerMeshIP, "http")), base::Time{});
  SyncOptions opts;
  opts.loadConfig = [] { return IngressConfig{}; };
  EdgeSync sync(m.ptr(), std::move(opts));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Ends the sync once the first cycle (run as Run starts) has reported; bounded.
  auto stopAfterReport = [](EdgeSync& sync, base::ContextPtr ctx) -> asio::awaitable<void> {
    for (int i = 0; i < 400 && !sync.LastStatus().contains("svc"); ++i) {
      (void)co_await base::SleepFor(50ms, base::Context::Background());
    }
    ctx->Cancel();
  };
  auto status = m.caller().Run(
      [](EdgeSync& sync, base::ContextPtr ctx, auto stop) -> asio::awaitable<std::string> {
        // The executor first, in a statement of its own: g++ 12 mishandles temporaries in a full-expression
        // that also awaits.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, stop(sync, ctx), asio::detached);
        co_await sync.Run(ctx, 60 * base::kSecond);
        auto last = sync.LastStatus();
        co_return last.contains("svc") ? last["svc"].status + "|" + last["svc"].message : std::string("<none>");
      }(sync, ctx, stopAfterReport),
      60s);
  EXPECT_EQ(status.value_or("timed out"), "healthy|");
  EXPECT_EQ(seen->Get(), std::vector<std::string>{"HEAD / HTTP/1.1"});
}

}  // namespace
}  // namespace kavren::ingress
