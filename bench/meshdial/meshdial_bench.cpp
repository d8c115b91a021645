// Whole mesh dials against mesh_fake on loopback, as the node's direct dialer makes them: the QUIC dial (TLS
// 1.3 with client certificates, ECDSA P-256) alone, then the dial with the hybrid key confirmation, whose own
// share of each dial is reported as hybrid_ms; and one 1 GiB service stream after a whole dial and the bridge
// header, into the fake's sink. The fake is another process (one thread), so the figures are of both ends
// over two cores; pin the run (bench/meshdial.sh) and compare the dial lines of one run.
//
// A QUIC dial returns before the server has finished its side of the TLS handshake (with client certificates
// the client finishes first), and the server reads no stream data before then: the first bytes on any new
// connection wait for the server's certificate checks, and hybrid_ms holds that wait. QuicDialRoundTrip is
// the dial plus one stream round trip against the fake in relay mode (a forward line, answered "ok\n" at
// once), the least any first exchange costs; WholeDial minus it is what the hybrid step itself adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "crypto/hmac.h"
#include "net/stream.h"
#include "support/mesh_fake_process.h"
#include "support/run_io.h"
#include "transport/hybrid/handshake.h"
#include "transport/quic/quic.h"

namespace {

namespace asio = boost::asio;
namespace quic = kavren::transport::quic;
namespace hybrid = kavren::transport::hybrid;
using kavren::base::Context;
using kavren::testing::MeshCerts;
using kavren::testing::MeshFakeProcess;
using kavren::testing::MeshLeaf;
using namespace std::chrono_literals;

struct Peer {
  MeshCerts ca;
  MeshLeaf server = ca.Leaf("peer", "IP:127.0.0.1");
  MeshLeaf client = ca.Leaf("node", "IP:100.64.0.9");
  MeshFakeProcess fake{{"--service=sink=0x00:sink"}, server, ca.CAFile()};
  quic::TLSConfig tls{client.certPEM, client.keyPEM, ca.CAPEM(), "127.0.0.1"};
};

Peer& ThePeer() {
  static Peer p;
  return p;
}

// A bench run that hangs is a fault too: bounded like the tests, and reported as one.
template <typename T>
T Drive(asio::io_context& io, asio::awaitable<T> aw) {
  auto out = kavren::testing::RunIo(io, std::move(aw), std::chrono::seconds(300));
  if (!out) throw std::runtime_error("bench step did not finish");
  return std::move(*out);
}

void BM_QuicDial(benchmark::State& state) {
  Peer& p = ThePeer();
  asio::io_context io;
  for (auto _ : state) {
    auto c = Drive(io, quic::Dial(io.get_executor(), Context::Background(), p.fake.Address(), p.tls));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    (*c)->CloseWithError(0, "bench");
  }
  state.counters["dials/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuicDial)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// Same certificates as ThePeer's, in relay mode: no hybrid exchange, and a stream's first line answered at once.
MeshFakeProcess& TheRelay() {
  static MeshFakeProcess relay{{"--mode=relay"}, ThePeer().server, ThePeer().ca.CAFile()};
  return relay;
}

void BM_QuicDialRoundTrip(benchmark::State& state) {
  Peer& p = ThePeer();
  MeshFakeProcess& relay = TheRelay();
  asio::io_context io;
  for (auto _ : state) {
    auto got = Drive(io, [](Peer* p, MeshFakeProcess* relay) -> asio::awaitable<std::string> {
      const kavren::base::ContextPtr ctx = Context::Background();
      auto c = co_await quic::Dial(co_await asio::this_coro::executor, ctx, relay->Address(), p->tls);
      if (!c) co_return "dial: " + c.error().Message();
      auto s = co_await (*c)->OpenStream(ctx);
      if (!s) co_return "open: " + s.error().Message();
      if (!co_await (*s)->WriteAll(std::string_view("{\"target_id\":\"bench\",\"type\":\"FORWARD\"}\n"))) {
        co_return "write failed";
      }
      std::string answer(3, '\0');
      if (auto st = co_await kavren::net::ReadFull(**s, answer); !st) co_return "read: " + st.error().Message();
      (*c)->CloseWithError(0, "bench");
      co_return answer;
    }(&p, &relay));
    if (got != "ok\n") {
      state.SkipWithError(("round trip failed: " + got).c_str());
      break;
    }
  }
  state.counters["dials/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuicDialRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

void BM_WholeDial(benchmark::State& state) {
  Peer& p = ThePeer();
  asio::io_context io;
  std::chrono::steady_clock::duration hybridTotal{};
  const kavren::base::ContextPtr ctx = Context::Background();
  for (auto _ : state) {
    auto c = Drive(io, quic::Dial(io.get_executor(), ctx, p.fake.Address(), p.tls));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    auto began = std::chrono::steady_clock::now();
    auto wrapped = hybrid::WrapConnection(*c);
    auto st = Drive(io, hybrid::ConfirmDialedConnection(ctx, *wrapped));
    // Its last writes leave from a flush it left queued: still the step's own work.
    io.poll();
    hybridTotal += std::chrono::steady_clock::now() - began;
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    (*c)->CloseWithError(0, "bench");
  }
  state.counters["dials/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.iterations() > 0) {
    state.counters["hybrid_ms"] =
        std::chrono::duration<double, std::milli>(hybridTotal).count() / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_WholeDial)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

void BM_Stream1GiB(benchmark::State& state) {
  Peer& p = ThePeer();
  asio::io_context io;
  constexpr std::size_t kTotal = std::size_t(1) << 30;
  const std::string block(1 << 20, 'b');
  const std::string header = std::string(1, '\x01') + kavren::crypto::SHA256("sink").substr(0, 16);
  for (auto _ : state) {
    auto got = Drive(io, [](Peer* p, const std::string* block, const std::string* header) -> asio::awaitable<std::string> {
      const kavren::base::ContextPtr ctx = Context::Background();
      auto c = co_await quic::Dial(co_await asio::this_coro::executor, ctx, p->fake.Address(), p->tls);
      if (!c) co_return "dial: " + c.error().Message();
      auto wrapped = hybrid::WrapConnection(*c);
      if (auto st = co_await hybrid::ConfirmDialedConnection(ctx, *wrapped); !st) co_return st.error().Message();
      auto s = co_await (*c)->OpenStream(ctx);
      if (!s) co_return "open: " + s.error().Message();
      if (!co_await (*s)->WriteAll(*header)) co_return "header write failed";
      for (std::size_t sent = 0; sent < kTotal; sent += block->size()) {
        if (!co_await (*s)->WriteAll(*block)) co_return "write failed";
      }
      (void)co_await (*s)->CloseWrite();
      std::string answer;
      std::vector<char> buf(64);
      for (;;) {
        auto n = co_await (*s)->ReadSome(buf);
        if (!n) break;
        answer.append(buf.data(), *n);
      }
      (*c)->CloseWithError(0, "bench");
      co_return answer;  // the ack byte, then the byte count the sink read
    }(&p, &block, &header));
    if (got != std::string(1, '\0') + std::to_string(kTotal)) {
      state.SkipWithError(("transfer failed: " + got).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
