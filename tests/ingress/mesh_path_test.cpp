// Requests for mesh backends go through the Edge's mesh transport to an in-process QUIC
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
#include "ingress/mesh/transport.h"
#include "ingress/status.h"
#include "ingress_mesh/mesh_fixture.h"
#include "net/tcp.h"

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
  m.edge().SetEnrollment(test::NodeEnrollmentWithE2EKeys());
  EXPECT_EQ(m.edge().TransportCacheSize(), 0u);
}

}  // namespace
}  // namespace kavren::ingress
