// The pool, its limits and eviction reasons, the idle reaper and Close, on stand-in connections and a fake
// clock; the wire texts of the relay and bridge handshakes; the back-off schedule.
#include <gtest/gtest.h>

#include "ingress/captured_log.h"
#include "ingress/mesh/transport.h"
#include "mesh_fixture.h"
#include "support/fake_coordinator_process.h"
#include "transport/quic/endpoint.h"

namespace kavren::ingress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A transport without network for the pool's bookkeeping, on a clock the test moves.
struct PoolHarness {
  Clock::time_point start = Clock::now();
  std::atomic<int64_t> offsetNs{0};
  kavren::testing::CapturedLog log;
  std::shared_ptr<MeshTransport> t;

  PoolHarness() {
    MeshTransport::Options o;
    o.now = [this] { return start + std::chrono::nanoseconds(offsetNs.load()); };
    t = NewMeshTransport(test::NodeEnrollment(), agent::NewPeerRegistry(), log.logger, nullptr, o);
  }
  void Advance(Clock::duration d) { offsetNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  // An open connection stand-in: no QUIC behind it, its close reason recorded.
  static MeshConnPtr StandIn() { return std::make_shared<MeshConn>(nullptr, asio::any_io_executor{}); }
  MeshConnPtr Pool(const std::string& host) {
    auto c = StandIn();
    auto r = t->cacheDirectConn(host, c);
    EXPECT_TRUE(r.has_value());
    return c;
  }
};

TEST(MeshPool, FullPoolEvictsLeastRecentlyActive) {
  PoolHarness h;
  std::vector<MeshConnPtr> conns;
  for (int i = 0; i < kMaxConns; ++i) {
    conns.push_back(h.Pool("100.64.1." + std::to_string(i)));
    h.Advance(1ms);
  }
  // Host 0 is the oldest unless it is handed out again: touch it, so host 1 becomes the oldest.
  EXPECT_TRUE(h.t->lookupPooled("100.64.1.0"));
  h.Advance(1ms);
  auto extra = h.Pool("100.64.9.9");
  EXPECT_EQ(h.t->PooledCount(), static_cast<std::size_t>(kMaxConns));
  EXPECT_EQ(conns[1]->ClosedWith(), "evicted from pool");
  EXPECT_EQ(conns[0]->ClosedWith(), "");
  EXPECT_EQ(h.t->HostConnCount("100.64.1.1"), 0);
  EXPECT_EQ(h.t->HostConnCount("100.64.9.9"), 1);
}

// An evicted connection that still carries a stream leaves the pool but is not cut.
TEST(MeshPool, EvictionSparesConnectionWithStreams) {
  PoolHarness h;
  auto busy = h.Pool("100.64.1.0");
  connUse inUse(busy);
  h.Advance(1ms);  // the busy one is the oldest
  for (int i = 1; i < kMaxConns; ++i) h.Pool("100.64.1." + std::to_string(i));
  h.Advance(1ms);
  h.Pool("100.64.9.9");
  EXPECT_EQ(h.t->PooledCount(), static_cast<std::size_t>(kMaxConns));
  EXPECT_EQ(busy->ClosedWith(), "");
  EXPECT_FALSE(h.t->lookupPooled("100.64.1.0"));
  inUse = connUse();  // its last stream ends: now it goes
  EXPECT_EQ(busy->ClosedWith(), "evicted from pool");
}

TEST(MeshPool, RedundantEndedAndRemoved) {
  PoolHarness h;
  auto a = h.Pool("100.64.0.5");
  auto b = PoolHarness::StandIn();
  auto got = h.t->cacheDirectConn("100.64.0.5", b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), a);  // the pooled one is used
  EXPECT_EQ(b->ClosedWith(), "redundant connection");

  a->ended = true;  // the pooled one has ended: a new one replaces it and the count stays one
  auto c = h.Pool("100.64.0.5");
  EXPECT_EQ(h.t->HostConnCount("100.64.0.5"), 1);
  EXPECT_EQ(h.t->lookupPooled("100.64.0.5").get(), c);

  h.t->removeCachedConn("100.64.0.5", a);  // not the pooled one: nothing happens
  EXPECT_EQ(h.t->PooledCount(), 1u);
  h.t->removeCachedConn("100.64.0.5", c);
  EXPECT_EQ(h.t->PooledCount(), 0u);
  EXPECT_EQ(h.t->HostConnCount("100.64.0.5"), 0);
  EXPECT_EQ(c->ClosedWith(), "");  // removed, not closed
}

TEST(MeshPool, ReaperClosesOnlyIdleConnectionsWithoutStreams) {
  PoolHarness h;
  auto idle = h.Pool("100.64.0.5");
  auto busy = h.Pool("100.64.0.6");
  connUse stream(busy);  // a long download on it
  h.Advance(kIdleLimit);
  h.t->ReapIdle();
  EXPECT_EQ(idle->ClosedWith(), "");  // exactly 300 s idle survives
  h.Advance(1ns);
  h.t->ReapIdle();
  EXPECT_EQ(idle->ClosedWith(), "idle timeout");
  EXPECT_EQ(h.t->HostConnCount("100.64.0.5"), 0);
  auto lines = h.log.Find("closing_idle_mesh_connection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["host"], "100.64.0.5");
  EXPECT_EQ(busy->ClosedWith(), "");
  EXPECT_EQ(h.t->PooledCount(), 1u);
}

TEST(MeshPool, ReaperPrunesLongFailingEndpoints) {
  PoolHarness h;
  for (int i = 0; i < 6; ++i) h.t->recordEndpointFailure("198.51.100.1:7000");
  for (int i = 0; i < 5; ++i) h.t->recordEndpointFailure("198.51.100.2:7000");
  h.t->ReapIdle();  // back-off still running: both kept
  EXPECT_TRUE(h.t->EndpointHealth("198.51.100.1:7000"));
  h.Advance(61s);
  h.t->ReapIdle();
  EXPECT_FALSE(h.t->EndpointHealth("198.51.100.1:7000"));
  EXPECT_TRUE(h.t->EndpointHealth("198.51.100.2:7000"));
}

TEST(MeshPool, BackoffDoublesToTheCapAndResetsOnSuccess) {
  PoolHarness h;
  const std::string ep = "198.51.100.4:7000";
  const std::chrono::seconds want[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  for (auto w : want) {
    h.t->recordEndpointFailure(ep);
    auto e = h.t->EndpointHealth(ep);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->skipUntil - e->lastFail, w);
    EXPECT_TRUE(h.t->endpointFailedRecently(ep));
    h.Advance(w);
    EXPECT_FALSE(h.t->endpointFailedRecently(ep));  // the pause ends exactly at skipUntil
  }
  h.t->recordEndpointSuccess(ep);
  h.t->recordEndpointFailure(ep);
  auto e = h.t->EndpointHealth(ep);
  EXPECT_EQ(e->skipUntil - e->lastFail, 5s);
}

TEST(MeshPool, CloseOnceAndNothingPooledAfter) {
  PoolHarness h;
  auto a = h.Pool("100.64.0.5");
  EXPECT_TRUE(h.t->Close());
  EXPECT_TRUE(h.t->Close());
  EXPECT_EQ(a->ClosedWith(), "transport closing");
  EXPECT_EQ(h.t->PooledCount(), 0u);
  // A dial that was in flight at Close brings its connection back: it is closed, not pooled.
  auto late = PoolHarness::StandIn();
  auto r = h.t->cacheDirectConn("100.64.0.5", late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "mesh transport closed");
  EXPECT_EQ(late->ClosedWith(), "transport closing");
  EXPECT_EQ(h.t->PooledCount(), 0u);
}

TEST(MeshPool, SeedRelayAddressesKeepsListOnEmpty) {
  PoolHarness h;
  h.t->SeedRelayAddresses({" r1:7443 ", "r1:7443", "  ", "r2:7443"});
  EXPECT_EQ(h.t->RelayAddrs(), (std::vector<std::string>{"r1:7443", "r2:7443"}));
  h.t->SeedRelayAddresses({});
  h.t->SeedRelayAddresses({" ", ""});
  EXPECT_EQ(h.t->RelayAddrs(), (std::vector<std::string>{"r1:7443", "r2:7443"}));
}

TEST(MeshAddress, IsMeshIP) {
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"100.64.0.1", true},          {" 100.64.0.1", false},     {"::ffff:100.64.0.1", true},
      {"100.128.0.1", false},        {"100.127.255.254", true},  {"fd6b:6176:7265::5", true},
      {"fd6b:6176:7266::5", false},  {"fd6b:6176:7265::5%eth0", false}, {"peer.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MeshTransport::isMeshIP(c.host), c.want) << c.host;
}

TEST(MeshWire, ForwardMessageEscapesLikeTheNodesJSON) {
  EXPECT_EQ(relayForwardMessage("abc"), "{\"target_id\":\"abc\",\"type\":\"FORWARD\"}\n");
  EXPECT_EQ(relayForwardMessage("abc").size(), 37u);
  EXPECT_EQ(relayForwardMessage("a<b>&\xe2\x80\xa8\xe2\x80\xa9\""),
            "{\"target_id\":\"a\\u003cb\\u003e\\u0026\\u2028\\u2029\\\"\",\"type\":\"FORWARD\"}\n");
}

TEST(MeshWire, BridgeBytesNameTheServiceOnly) {
  auto b = bridgeHandshakeBytes("svc-1");
  ASSERT_EQ(b.size(), 17u);
  EXPECT_EQ(b[0], '\x01');
  EXPECT_NE(b, bridgeHandshakeBytes("svc-2"));
  // SHA-256("abc") begins ba7816bf 8f01cfea 414140de 5dae2223.
  EXPECT_EQ(bridgeHandshakeBytes("abc").substr(1),
            std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23", 16));
}

TEST(MeshWire, RelayErrorsAreRecognisedThroughWrapping) {
  auto refused = relayForwardError("Target Disconnected").AsError();
  EXPECT_EQ(refused.What(), "relay forward failed: Target Disconnected");
  auto wrapped = base::Wrapf(refused, "relay fallback to {}: ", "100.64.0.5");
  EXPECT_TRUE(isRelayForwardResponseFailure(wrapped));
  EXPECT_TRUE(isRelayTargetUnavailable(wrapped));
  EXPECT_FALSE(isRelayTargetUnavailable(std::nullopt));
  EXPECT_FALSE(isRelayTargetUnavailable(base::Error("dial relay: quic: timeout")));
  EXPECT_TRUE(isRelayTargetUnavailable(base::Error("peer said: target not found")));
  EXPECT_FALSE(isRelayForwardResponseFailure(base::Error("read forward response: EOF")));
}

// A scripted stream: hands out its chunks one read at a time, then ends (or waits forever when open).
class ScriptStream final : public net::Stream {
 public:
  ScriptStream(std::vector<std::string> chunks, bool endAfter) : chunks_(std::move(chunks)), end_(endAfter) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (next_ < chunks_.size()) {
      auto& c = chunks_[next_];
      std::size_t n = std::min(buf.size(), c.size() - pos_);
      std::memcpy(buf.data(), c.data() + pos_, n);
      pos_ += n;
      if (pos_ == c.size()) {
        ++next_;
        pos_ = 0;
      }
      reads_++;
      co_return n;
    }
    if (end_) co_return base::Fail(net::ErrEOF);
    co_return base::Fail(std::string("read past the script"));  // the reader should have stopped
  }
  asio::awaitable<base::Status> WriteAll(std::string_view) override { co_return base::Ok(); }
  asio::awaitable<base::Status> CloseWrite() override { co_return base::Ok(); }
  void Close() override {}
  asio::any_io_executor GetExecutor() override { return {}; }
  std::string RemoteAddr() const override { return ""; }
  std::string LocalAddr() const override { return ""; }

 private:
  std::vector<std::string> chunks_;
  bool end_;
  std::size_t next_ = 0, pos_ = 0;
  int reads_ = 0;
};

TEST(MeshWire, ForwardResponseTable) {
  const std::string big(1000, 'x');
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    bool end;
    std::optional<std::string> reason;  // none: a read error
    std::string error;
  } cases[] = {
      {"accept", {"ok\n", "service bytes"}, false, "", ""},
      {"accept split", {"o", "k", "\n"}, false, "", ""},
      {"refusal then end", {"target not found\n"}, true, "target not found", ""},
      {"refusal in pieces", {"tar", "get disc", "onnected  \n"}, true, "target disconnected", ""},
      // The line ends the answer: nothing more is read from a stream the relay keeps open.
      {"refusal, stream kept open", {"target not found\n"}, false, "target not found", ""},
      {"refusal in pieces, stream kept open", {"targ", "et not found\n"}, false, "target not found", ""},
      {"refusal and more in one read", {"target not found\nlater bytes"}, false, "target not found", ""},
      {"ok without line feed", {"ok"}, true, std::nullopt, "EOF"},
      {"long refusal, stream kept open", {big}, false, std::string(512, 'x'), ""},
      {"three line feeds", {"\n\n\n"}, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream s(c.chunks, c.end);
    auto r = kavren::testing::RunAwait(readRelayForwardResponse(s));
    if (c.reason) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, *c.reason);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace kavren::ingress

namespace kavren::ingress {
namespace {

TEST(MeshRelayEndpoint, RefusesMissingSettingsAndAddress) {
  auto none = quic::NewEndpoint(nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "tls config is nil");
  auto tls = MeshTransport(test::NodeEnrollment(), nullptr, nullptr, nullptr, {}).createMeshTLSConfig("KAVREN");
  ASSERT_TRUE(tls) << tls.error().What();
  EXPECT_EQ(tls->serverName, "KAVREN");
  auto ep = quic::NewEndpoint(&*tls, nullptr);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->QUIC().idleTimeout, quic::Config{}.idleTimeout);
  auto r = kavren::testing::RunAwait([&]() -> asio::awaitable<base::Result<quic::ConnectionPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await ep->Dial(ex, base::Context::Background(), "");
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "address is empty");
}

}  // namespace
}  // namespace kavren::ingress
