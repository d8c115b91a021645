// Peer lookups under load: reader threads call IDForIP on random mesh addresses of a 10,000-peer directory
// while a writer replaces the whole directory (Update of 10,000 peers) every 5 s. Prints lookups per second
// and the p50/p99/p99.9/max latency of one lookup, for lookups between updates and for those that began while
// an Update was in progress (the ratio of the two is what the table swap costs readers), plus the Update's
// own duration.
//
// Usage: bench_peer_registry [seconds [threads]]   (defaults 16 and 8)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/peer_registry.h"
#include "base/strings.h"

namespace {

using namespace kavren;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 10000;
constexpr auto kUpdateEvery = std::chrono::seconds(5);

std::string meshIP(int i) { return "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

std::vector<agent::PeerStatus> peerList(int generation) {
  std::vector<agent::PeerStatus> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    agent::PeerStatus& p = peers[static_cast<std::size_t>(i)];
    p.ID = "peer-" + std::to_string(i) + "-gen-" + std::to_string(generation);
    p.MeshIP = meshIP(i);
    p.MeshIPv6 = "fd6b:6176:7265::" + std::to_string(i + 1);
    p.E2EPublicKey = "key-" + std::to_string(i) + "-" + std::to_string(generation) + "-padding-to-44-characters==";
    p.Endpoints = {"203.0.113." + std::to_string(i % 250) + ":4242", "10.1.0." + std::to_string(i % 250) + ":4242"};
  }
  return peers;
}

struct Samples {
  std::vector<uint32_t> between, duringUpdate;  // nanoseconds
  uint64_t lookups = 0, misses = 0;
};

double pct(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void print(const char* name, std::vector<uint32_t>& v) {
  if (v.empty()) {
    std::printf("%-16s no samples\n", name);
    return;
  }
  const double p50 = pct(v, 0.5), p99 = pct(v, 0.99), p999 = pct(v, 0.999);
  const double mx = *std::max_element(v.begin(), v.end());
  std::printf("%-16s samples=%zu p50=%.0fns p99=%.0fns p99.9=%.0fns max=%.0fns\n", name, v.size(), p50, p99, p999, mx);
}

}  // namespace

// The machine's own figure for scale: the same threads, keys and copy of the id from one plain hash map with
// no lock at all, for 2 s before the registry runs. The registry's latency is best read as a ratio to it.
void baseline(const std::vector<std::string>& addrs, int threads) {
  std::unordered_map<std::string, std::string, kavren::base::StringHash, std::equal_to<>> plain;
  for (std::size_t i = 0; i + 1 < addrs.size(); ++i) plain[addrs[i]] = "peer-" + std::to_string(i) + "-gen-0";
  std::atomic<bool> stop{false};
  std::vector<Samples> samples(static_cast<std::size_t>(threads));
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      Samples& s = samples[static_cast<std::size_t>(t)];
      s.between.reserve(1u << 22);
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<std::size_t> pick(0, addrs.size() - 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string& a = addrs[pick(rng)];
        const auto t0 = Clock::now();
        auto it = plain.find(std::string_view(a));
        std::string id = it == plain.end() ? std::string() : it->second;
        const auto t1 = Clock::now();
        ++s.lookups;
        if (id.empty()) ++s.misses;
        if ((s.lookups & 3) == 0 && s.between.size() < s.between.capacity()) {
          s.between.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& r : readers) r.join();
  Samples total;
  for (Samples& s : samples) {
    total.lookups += s.lookups;
    total.between.insert(total.between.end(), s.between.begin(), s.between.end());
  }
  std::printf("baseline: unlocked map lookups/s=%.0f\n", static_cast<double>(total.lookups) / 2.0);
  print("baseline", total.between);
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 16;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  auto registry = agent::NewPeerRegistry();
  registry->Update(peerList(0));
  std::vector<std::string> addrs;
  for (int i = 0; i < kPeers; ++i) addrs.push_back(meshIP(i));
  addrs.push_back("100.127.0.1");  // a miss now and then
  baseline(addrs, threads);

  std::atomic<bool> stop{false};
  std::atomic<bool> updating{false};
  std::vector<Samples> samples(static_cast<std::size_t>(threads));
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      Samples& s = samples[static_cast<std::size_t>(t)];
      s.between.reserve(1u << 23);
      s.duringUpdate.reserve(1u << 23);
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<std::size_t> pick(0, addrs.size() - 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string& a = addrs[pick(rng)];
        const bool during = updating.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        std::string id = registry->IDForIP(a);
        const auto t1 = Clock::now();
        const auto ns = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        ++s.lookups;
        if (id.empty()) ++s.misses;
        // Every 4th sample (memory), split by whether an Update was running when the lookup began.
        std::vector<uint32_t>& v = during ? s.duringUpdate : s.between;
        if ((s.lookups & 3) == 0 && v.size() < v.capacity()) v.push_back(ns);
      }
    });
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<double> updateMs;
  int generation = 0;
  for (auto next = start + std::chrono::seconds(1); next < end; next += kUpdateEvery) {
    std::this_thread::sleep_until(next);
    // The list is decoded before Update in the node too; only Update is the registry's work.
    auto list = peerList(++generation);
    updating.store(true);
    const auto u0 = Clock::now();
    registry->Update(list);
    const auto u1 = Clock::now();
    updating.store(false);
    updateMs.push_back(std::chrono::duration<double, std::milli>(u1 - u0).count());
  }
  std::this_thread::sleep_until(end);
  stop = true;
  for (auto& r : readers) r.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Samples total;
  for (Samples& s : samples) {
    total.lookups += s.lookups;
    total.misses += s.misses;
    total.between.insert(total.between.end(), s.between.begin(), s.between.end());
    total.duringUpdate.insert(total.duringUpdate.end(), s.duringUpdate.begin(), s.duringUpdate.end());
  }
  std::printf("peers=%d readers=%d seconds=%.1f updates=%zu\n", kPeers, threads, elapsed, updateMs.size());
  std::printf("lookups/s=%.0f (per thread %.0f), misses=%llu\n", static_cast<double>(total.lookups) / elapsed,
              static_cast<double>(total.lookups) / elapsed / threads, static_cast<unsigned long long>(total.misses));
  print("between updates", total.between);
  print("during Update", total.duringUpdate);
  for (double ms : updateMs) std::printf("update_ms=%.1f\n", ms);
  return 0;
}
