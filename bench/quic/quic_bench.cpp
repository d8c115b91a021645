// QUIC layer on loopback, both ends in this process on one thread: whole dials per second (QUIC + TLS 1.3 with
// client certificates, ECDSA P-256) and the throughput of one 1 GiB stream. Certificates are minted once with
// the openssl tool. Both ends share the thread, so the figures are the cost of both sides together.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/mesh_certs.h"
#include "transport/quic/quic.h"

namespace {

namespace asio = boost::asio;
namespace quic = kavren::transport::quic;
using kavren::base::Context;
using namespace std::chrono_literals;

// Member order matters: leaf is issued by ca, and cert and key are references into leaf, so both
// must come after what they use.
struct Certs {
  kavren::testing::MeshCerts ca{"bench-ca"};
  kavren::testing::MeshLeaf leaf = ca.Leaf("leaf", "IP:127.0.0.1");
  const std::string& cert = leaf.certPEM;
  const std::string& key = leaf.keyPEM;
};

// Minting happens on the first call. Fixture makes that call before the timed loop starts, so the
// openssl runs stay out of the figures.
const Certs& TheCerts() {
  static Certs c;
  return c;
}

// Runs io one handler at a time until aw has delivered its result. The server's coroutines sit on
// the same io and advance in the same loop; Accept is still pending when this returns.
template <typename T>
T Drive(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
  while (!out) io.run_one();
  return std::move(*out);
}

// Receiving side of the stream benchmark: discards everything, then answers with one byte that the
// sender waits for.
asio::awaitable<void> Drain(quic::ConnectionPtr c) {
  auto s = co_await c->AcceptStream(Context::Background());
  if (!s) co_return;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = co_await (*s)->ReadSome(buf);
    if (!n) break;
  }
  (void)co_await (*s)->WriteAll("k");
  (void)co_await (*s)->CloseWrite();
}

struct Fixture {
  asio::io_context io;
  std::unique_ptr<quic::Listener> listener;
  quic::TLSConfig server, client;
  bool drain = false;
  // The listener must exist before Accept is spawned, since Accept dereferences it. Port 0 lets
  // the system pick a free port, which the dials read back through LocalAddr.
  Fixture() {
    const auto& c = TheCerts();
    server = {c.cert, c.key, c.ca.CAPEM(), ""};
    client = {c.cert, c.key, c.ca.CAPEM(), "127.0.0.1"};
    listener = std::move(*quic::Listener::Listen(io.get_executor(), "127.0.0.1:0", server));
    asio::co_spawn(io, Accept(), asio::detached);
  }
  // Each connection is drained in a coroutine of its own, so the loop goes straight back to
  // accepting. A failed accept ends it.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto c = co_await listener->Accept(Context::Background());
      if (!c) co_return;
      if (drain) asio::co_spawn(io, Drain(*c), asio::detached);
    }
  }
};

void BM_Dial(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // c is destroyed at the end of each pass, so releasing the connection is timed along with the
    // dial.
    auto c = Drive(f.io, quic::Dial(f.io.get_executor(), Context::Background(), f.listener->LocalAddr(), f.client));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
  }
  state.counters["dials/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dial)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Stream1GiB(benchmark::State& state) {
  Fixture f;
  // Set before io first runs, so Accept already sees it on the first connection.
  f.drain = true;
  constexpr std::size_t kTotal = std::size_t(1) << 30;
  std::string block(1 << 20, 'b');
  for (auto _ : state) {
    // The pointers are parameters because those are copied into the coroutine frame; captures
    // would stay in the lambda object.
    auto ok = Drive(f.io, [](Fixture* f, const std::string* block) -> asio::awaitable<bool> {
      auto c = co_await quic::Dial(f->io.get_executor(), Context::Background(), f->listener->LocalAddr(), f->client);
      if (!c) co_return false;
      auto s = co_await (*c)->OpenStream(Context::Background());
      if (!s) co_return false;
      // 1 GiB in 1 MiB blocks is exactly 1024 writes.
      for (std::size_t sent = 0; sent < kTotal; sent += block->size()) {
        if (!co_await (*s)->WriteAll(*block)) co_return false;
      }
      (void)co_await (*s)->CloseWrite();
      std::vector<char> ack(8);
      co_return (co_await (*s)->ReadSome(ack)).has_value();  // the receiver has read everything
    }(&f, &block));
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Stream1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
