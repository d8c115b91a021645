// A transport under test with its callers on their own loop, a fake clock and a recording dialer.
#pragma once

#include <gtest/gtest.h>

#include "ingress/captured_log.h"
#include "ingress/mesh/transport.h"
#include "mesh_fixture.h"

namespace kavren::ingress::test {

using Clock = std::chrono::steady_clock;

// A transport whose callers run on their own loop, with a fake clock, a recording dialer and 127.0.0.0/8 as
// the only local network.
struct Harness {
  test::Loop caller;  // first member: destroyed last, after the transport released its connections on it
  Clock::time_point start = Clock::now();
  std::atomic<int64_t> offsetNs{0};
  kavren::testing::CapturedLog log;
  agent::EndpointSkipLogger skip;
  std::shared_ptr<agent::PeerRegistry> registry = agent::NewPeerRegistry();
  std::mutex mu;
  std::vector<std::string> dials;
  std::shared_ptr<MeshTransport> t;

  explicit Harness(agent::Enrollment e = test::NodeEnrollment(), std::shared_ptr<metrics::Metrics> m = nullptr) {
    MeshTransport::Options o;
    o.now = [this] { return start + std::chrono::nanoseconds(offsetNs.load()); };
    o.dial = [this](asio::any_io_executor ex, base::ContextPtr ctx, std::string addr, quic::TLSConfig tls,
                    quic::Config cfg) -> asio::awaitable<base::Result<quic::ConnectionPtr>> {
      {
        std::lock_guard l(mu);
        dials.push_back(addr);
      }
      co_return co_await quic::Dial(ex, ctx, addr, tls, cfg);
    };
    o.localSubnets = [] { return std::vector<base::Prefix>{base::Prefix(base::IPAddr::V4(127, 0, 0, 0), 8)}; };
    o.skipLog = &skip;
    t = NewMeshTransport(std::move(e), registry, log.logger, std::move(m), o);
  }
  ~Harness() {
    (void)t->Close();
    t.reset();
    (void)caller.Run([]() -> asio::awaitable<bool> { co_return true; }());  // let posted releases run
  }
  void Advance(Clock::duration d) { offsetNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  void SetPeer(std::vector<std::string> endpoints, std::string id = "peer-1", std::string ip = kPeerMeshIP) {
    agent::PeerStatus p;
    p.ID = std::move(id);
    p.MeshIP = std::move(ip);
    p.E2EPublicKey = "a2V5";
    p.Endpoints = std::move(endpoints);
    registry->Update({p});
  }
  std::vector<std::string> TakeDials() {
    std::lock_guard l(mu);
    return std::exchange(dials, {});
  }
  base::Result<std::unique_ptr<streamConn>> Dial(const std::string& service, base::ContextPtr ctx = nullptr,
                                                 std::string host = kPeerMeshIP) {
    if (!ctx) ctx = base::Context::Background();
    auto r = caller.Run(t->DialServiceStream(ctx, host, service, ""));
    if (!r) return base::Fail(std::string("test: dial did not finish"));
    return std::move(*r);
  }
};

// Writes msg, ends our side, and reads until the peer's end.
inline std::string EchoRound(test::Loop& loop, streamConn& c, const std::string& msg) {
  auto body = [&]() -> asio::awaitable<std::string> {
    if (!co_await c.WriteAll(msg)) co_return "write failed";
    if (!co_await c.CloseWrite()) co_return "close failed";
    std::string out;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = co_await c.ReadSome(buf);
      if (!n) break;
      out.append(buf.data(), *n);
    }
    co_return out;
  };
  return loop.Run(body()).value_or("timed out");
}

}  // namespace kavren::ingress::test
