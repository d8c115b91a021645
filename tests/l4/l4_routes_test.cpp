// The route callback over a real router and UDP proxy set, and the relay function's admission: the denial
// is logged, counted, audited with the route's host in both host fields, and the connection closed.
#include "ingress/l4/l4_routes.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/peer_registry.h"
#include "ingress/l4/l4_protector.h"
#include "ingress_mesh/mesh_fixture.h"
#include "l4/l4_test_util.h"
#include "support/deadlines.h"
#include "support/line_clock.h"
#include "waf/audit.h"
#include "waf/waf_metrics.h"

namespace kavren::ingress::l4 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Fd;

frontdoor::Handshaker NoHandshake() {
  return [](asio::ip::tcp::socket s, std::optional<asio::ip::tcp::endpoint>, std::optional<std::string>,
            std::vector<std::string>, base::Duration) -> asio::awaitable<base::Result<frontdoor::HandedOff>> {
    boost::system::error_code ec;
    s.close(ec);
    co_return base::Fail("no handshake in this test");
  };
}

class L4RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge = NewEdge("", "", log.logger, nullptr);
    router = std::make_shared<frontdoor::SNIRouter>(NoHandshake(), frontdoor::SNIRouterOptions{});
    router->AddRoute({"*", "http", nullptr, nullptr});
    udp = std::make_shared<UDPProxies>(log.logger, edge->GetCircuitBreaker(),
                                       [this]() -> std::vector<asio::any_io_executor> { return {io.ioc.get_executor()}; });
    w.edge = edge;
    w.router = router;
    w.udp = udp;
    w.logger = log.logger;
    w.lines = std::make_shared<TCPRelayLines>();
  }
  void TearDown() override { udp->StopAllUDPProxies(); }
  // A client connected through `front` and handed to relay as coming from source ("ip:port"); the client's
  // socket goes to clients, the relay's end to relays.
  void Connect(const frontdoor::TCPRelayFn& relay, const Fd& front, const std::string& source) {
    clients.push_back(test::ConnectTCP(test::PortOf(front.fd)));
    Fd accepted = test::Accept(front.fd);
    asio::ip::tcp::socket sock(io.ioc);
    sock.assign(asio::ip::tcp::v4(), accepted.fd);
    accepted.fd = -1;
    frontdoor::PeekedConn conn{std::move(sock), "", source};
    relays.push_back(asio::co_spawn(io.ioc, relay(std::move(conn)), asio::use_future));
  }

  test::IoThread io;
  test::RecordedLog log;
  std::shared_ptr<Edge> edge;
  std::shared_ptr<frontdoor::SNIRouter> router;
  std::shared_ptr<UDPProxies> udp;
  L4Wiring w;
  std::vector<Fd> clients;
  std::vector<std::future<void>> relays;
};

TEST_F(L4RoutesTest, CallbackFollowsTheRoutes) {
  auto cb = setupL4RouteCallback(w);
  const L4Route tcp{"db.example.com", "tcp", "127.0.0.1", 15432, "", "", "svc-db"};
  const L4Route star{"*", "tcp", "127.0.0.1", 22, "", "", "svc-star"};
  cb({{tcp.Host, tcp}, {star.Host, star}}, {});
  auto r = router->lookupRoute("db.example.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "tcp");
  EXPECT_TRUE(r->TCPRelay);
  // The fallback still serves HTTPS: "*" never reaches the router from here.
  EXPECT_EQ(router->lookupRoute("other.example.com"), std::nullopt);
  auto added = log.Find("l4_route_added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["target"], "127.0.0.1:15432");
  EXPECT_EQ(added[0]["service_id"], "svc-db");

  // The same host turned into a UDP route: the relay route goes, a proxy comes.
  L4Route asUDP = tcp;
  asUDP.Type = "udp";
  asUDP.TargetPort = 0;  // any free port
  cb({{asUDP.Host, asUDP}}, {});
  EXPECT_FALSE(router->lookupRoute("db.example.com"));
  EXPECT_TRUE(udp->Find("db.example.com"));

  cb({}, {{asUDP.Host, asUDP}, {star.Host, star}});
  EXPECT_FALSE(udp->Find("db.example.com"));
  EXPECT_EQ(log.Find("l4_route_removed").size(), 1u);
}

TEST_F(L4RoutesTest, DeniedConnectionIsLoggedCountedAuditedAndClosed) {
  edge->SetL4Protector(std::make_shared<L4Protector>(1, 200));  // a bucket of 3
  auto audit = std::make_shared<waf::MemoryAuditLogger>(100, nullptr);
  edge->SetAuditLogger(audit);
  Fd backend = test::BindLoopback(SOCK_STREAM);
  const L4Route route{"ssh.example.com", "tcp", "127.0.0.1", test::PortOf(backend.fd), "", "", "svc-ssh"};
  auto relay = l4RelayFunction(w, route);
  const uint64_t deniedBefore = waf::WAFMetrics().L4ConnectionRateLimited->Get({{"reason", "rate"}});

  Fd front = test::BindLoopback(SOCK_STREAM);
  for (int i = 0; i < 4; ++i) Connect(relay, front, "203.0.113.9:" + std::to_string(40000 + i));
  // The fourth is closed at once without a byte; the first three reach the backend.
  ASSERT_EQ(relays[3].wait_for(kavren::testing::Scaled(10s)), std::future_status::ready);
  auto [got, ended] = test::ReadToEnd(clients[3].fd);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(ended);
  std::vector<Fd> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(test::Accept(backend.fd));

  auto denied = log.Find("l4_connection_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["host"], "ssh.example.com");
  EXPECT_EQ(denied[0]["client_ip"], "203.0.113.9");
  EXPECT_EQ(denied[0]["reason"], "rate");
  EXPECT_EQ(waf::WAFMetrics().L4ConnectionRateLimited->Get({{"reason", "rate"}}), deniedBefore + 1);
  auto events = audit->RecentByAction(waf::kAuditL4RateLimit, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Host, "ssh.example.com");
  EXPECT_EQ(events[0].VHost, "ssh.example.com");
  EXPECT_EQ(events[0].ClientIP, "203.0.113.9");
  EXPECT_EQ(events[0].Reason, "rate");

  // The admitted relays end when their clients go; each releases its admission.
  clients.clear();
  peers.clear();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(relays[i].wait_for(kavren::testing::Scaled(10s)), std::future_status::ready);
  EXPECT_EQ(edge->L4Protector()->Stats(), 1u);
}

// A flood of connections from one address past its bucket: every one is counted and closed, one
// "l4_connection_denied" line goes out per client address, and the next past the interval carries the count
// held back.
TEST_F(L4RoutesTest, FloodOfDeniedConnectionsWritesBoundedLines) {
  testsupport::LineClock clock;
  // A bucket of 3 on a clock that stands still, so the flood's count does not hang on the machine's speed.
  const auto frozen = L4Protector::Clock::now();
  edge->SetL4Protector(std::make_shared<L4Protector>(1, 200, [frozen] { return frozen; }));
  Fd backend = test::BindLoopback(SOCK_STREAM);
  const L4Route route{"ssh.example.com", "tcp", "127.0.0.1", test::PortOf(backend.fd), "", "", "svc-ssh"};
  auto relay = l4RelayFunction(w, route);
  const uint64_t deniedBefore = waf::WAFMetrics().L4ConnectionRateLimited->Get({{"reason", "rate"}});

  Fd front = test::BindLoopback(SOCK_STREAM);
  auto connect = [&](const std::string& source) { Connect(relay, front, source + ":40000"); };
  // The bucket's three, then the flood: each denial ends its relay at once.
  constexpr int kDenied = 25;
  for (int i = 0; i < 3 + kDenied; ++i) connect("203.0.113.9");
  for (int i = 3; i < 3 + kDenied; ++i) ASSERT_EQ(relays[i].wait_for(10s), std::future_status::ready) << i;
  connect("203.0.113.10");  // another address: its own bucket, no line
  connect("203.0.113.10");
  connect("203.0.113.10");
  connect("203.0.113.10");  // denied: its own first line
  ASSERT_EQ(relays.back().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waf::WAFMetrics().L4ConnectionRateLimited->Get({{"reason", "rate"}}), deniedBefore + kDenied + 1);
  auto denied = log.Find("l4_connection_denied");
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0]["client_ip"], "203.0.113.9");
  EXPECT_FALSE(denied[0].contains("suppressed"));
  EXPECT_EQ(denied[1]["client_ip"], "203.0.113.10");
  EXPECT_FALSE(denied[1].contains("suppressed"));

  clock.PassInterval();  // the line bound's clock only: the bucket stays empty
  connect("203.0.113.9");
  ASSERT_EQ(relays.back().wait_for(10s), std::future_status::ready);
  denied = log.Find("l4_connection_denied");
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[2]["client_ip"], "203.0.113.9");
  EXPECT_EQ(denied[2]["host"], "ssh.example.com");
  EXPECT_EQ(denied[2]["reason"], "rate");
  EXPECT_EQ(denied[2]["suppressed"], kDenied - 1);

  // The six admitted relays (three per address) end when both their ends go.
  std::vector<Fd> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(test::Accept(backend.fd));
  clients.clear();
  peers.clear();
  for (auto& r : relays) ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
}

TEST_F(L4RoutesTest, MeshDialerOnlyForMeshTargets) {
  const L4Route local{"a", "tcp", "10.0.0.1", 22, "", "", "svc"};
  // A mesh target without a peer id is still dialled over the mesh, never over TCP (the node has no route
  // into the mesh but the transport).
  const L4Route blankPeer{"a", "tcp", "100.64.0.9", 22, "  ", "", "svc"};
  const L4Route mesh{"a", "tcp", " 100.64.0.9 ", 22, "peer-1", "", " svc "};
  EXPECT_FALSE(MeshServiceDialer(edge, local));
  for (const L4Route* route : {&blankPeer, &mesh}) {
    auto dial = MeshServiceDialer(edge, *route);
    ASSERT_TRUE(dial) << route->TargetPeerID;
    auto r = asio::co_spawn(io.ioc, dial(base::Context::Background()), asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "mesh transport not configured for L4 route svc");
  }
}

asio::awaitable<std::string> EchoRound(net::Stream& s, std::string msg) {
  if (!co_await s.WriteAll(msg)) co_return "write failed";
  std::string out;
  std::vector<char> buf(4096);
  while (out.size() < msg.size()) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return "read failed: " + n.error().What();
    out.append(buf.data(), *n);
  }
  co_return out;
}

// The dial takes the Edge's transport at each call: a route installed before the enrollment reaches its
// target once the transport exists, with or without a peer id (the registry then names the peer).
TEST(L4MeshDial, ReachesThePeerOverTheTransportOfTheMoment) {
  ingress::test::Loop caller;  // first: outlives the transports, whose connections are released on it
  ingress::test::FakeMeshNode peer(false, {});  // echoes each service stream
  auto edge = NewEdge("", "", nullptr, nullptr);
  edge->SetMeshExecutor(caller.Ex());
  const L4Route named{"ssh.example.com", "tcp", ingress::test::kPeerMeshIP, 22, "peer-1", "", "svc-ssh"};
  const L4Route unnamed{"ssh.example.com", "tcp", ingress::test::kPeerMeshIP, 22, "", "", "svc-ssh"};
  auto dialNamed = MeshServiceDialer(edge, named);
  auto dialUnnamed = MeshServiceDialer(edge, unnamed);
  ASSERT_TRUE(dialNamed && dialUnnamed);
  auto ctx = base::Context::Background();

  auto before = caller.Run(dialNamed(ctx));
  ASSERT_TRUE(before) << "dial did not finish";
  ASSERT_FALSE(*before);
  EXPECT_EQ(before->error().Message(), "mesh transport not configured for L4 route svc-ssh");

  edge->SetEnrollment(ingress::test::NodeEnrollmentWithE2EKeys());
  edge->peerRegistry()->Update({ingress::test::FakePeerStatus(peer.Addr())});
  for (const BackendDialer* dial : {&dialNamed, &dialUnnamed}) {
    auto s = caller.Run((*dial)(ctx));
    ASSERT_TRUE(s) << "dial did not finish";
    ASSERT_TRUE(*s) << s->error().What();
    EXPECT_EQ(caller.Run(EchoRound(***s, "ssh bytes")).value_or("timed out"), "ssh bytes");
    (**s)->Close();
  }
  EXPECT_EQ(peer.Streams(), 2);
  EXPECT_EQ(peer.Connections(), 1) << "both dials share the pooled connection";

  edge.reset();
  (void)caller.Run([]() -> asio::awaitable<bool> { co_return true; }());  // let posted releases run
}

}  // namespace
}  // namespace kavren::ingress::l4
