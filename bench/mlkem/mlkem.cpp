// ML-KEM-768 alone: key generation, encapsulation and decapsulation per second, and the KEM's share of one
// hybrid handshake (the client's key pair and decapsulation plus the server's encapsulation, as the two ends
// spend it together), next to the X25519 exchange of the same handshake through OpenSSL for scale.
// Google Benchmark reports CPU time per call; run pinned (taskset) and with --benchmark_repetitions to see
// the spread.
//
// Usage: bench_mlkem [--benchmark_repetitions=5 ...]
#include "crypto/mlkem.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace {

using namespace kavren::crypto;

template <typename T>
T Must(kavren::base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench_mlkem: %s\n", r.error().What().c_str());
    std::abort();
  }
  return std::move(*r);
}

void BM_KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Must(MLKEM768KeyGen()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyGen);

void BM_Encaps(benchmark::State& state) {
  const auto kp = Must(MLKEM768KeyGen());
  for (auto _ : state) benchmark::DoNotOptimize(Must(MLKEM768Encaps(kp.encapsulationKey)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  const auto kp = Must(MLKEM768KeyGen());
  const auto enc = Must(MLKEM768Encaps(kp.encapsulationKey));
  for (auto _ : state) benchmark::DoNotOptimize(Must(MLKEM768Decaps(kp.decapsulationKey, enc.ciphertext)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decaps);

// Decapsulation of a ciphertext that fails the re-encryption check: it must cost the same as the genuine one.
void BM_DecapsRejected(benchmark::State& state) {
  const auto kp = Must(MLKEM768KeyGen());
  auto enc = Must(MLKEM768Encaps(kp.encapsulationKey));
  enc.ciphertext[0] = static_cast<char>(enc.ciphertext[0] ^ 1);
  for (auto _ : state) benchmark::DoNotOptimize(Must(MLKEM768Decaps(kp.decapsulationKey, enc.ciphertext)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecapsRejected);

void BM_HandshakeKEM(benchmark::State& state) {
  for (auto _ : state) {
    const auto client = Must(MLKEM768KeyGen());
    const auto server = Must(MLKEM768Encaps(client.encapsulationKey));
    benchmark::DoNotOptimize(Must(MLKEM768Decaps(client.decapsulationKey, server.ciphertext)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeKEM);

// Two X25519 key pairs and both derivations: the classical half of the same handshake.
void BM_HandshakeX25519(benchmark::State& state) {
  auto keygen = [] {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    return key;
  };
  auto derive = [](EVP_PKEY* own, EVP_PKEY* peer) {
    unsigned char secret[32];
    size_t len = sizeof secret;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
        EVP_PKEY_derive(ctx, secret, &len) != 1) {
      std::abort();
    }
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(secret);
  };
  for (auto _ : state) {
    EVP_PKEY* a = keygen();
    EVP_PKEY* b = keygen();
    derive(a, b);
    derive(b, a);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeX25519);

}  // namespace

BENCHMARK_MAIN();
