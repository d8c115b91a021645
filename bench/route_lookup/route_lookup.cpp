// Route lookup under load: 1,000 exact hosts with 10 paths each and 100 wildcard routes, 8 reader threads,
// while the table is swapped every 10 ms. Prints lookups per second, the p50/p99 latency of one lookup and
// the heap allocations per lookup (routeFor alone, and normalizeHost + routeFor as the request path does).
//
// Usage: bench_route_lookup [seconds-per-phase [threads]]   (defaults 2 and 8)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ingress/edge.h"

namespace {

// One counter per thread: counting needs no atomics, and main reads only its own allocations.
thread_local uint64_t tlsAllocs = 0;

}  // namespace

// Counts heap allocations per thread so the bench can show what one lookup allocates.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  ++tlsAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized form must hand it back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kavren;
using Clock = std::chrono::steady_clock;

// Not const: main may override it from the command line before a phase starts.
int kThreads = 8;
constexpr int kExactHosts = 1000;
constexpr int kPathsPerHost = 10;
constexpr int kWildcards = 100;
constexpr auto kSwapEvery = std::chrono::milliseconds(10);

// Builds 1000 * 10 + 100 = 10,100 targets. The generation appears only in the IDs, so tables of
// different generations hold the same hosts and paths, and a swap does not change which queries
// have a route.
std::shared_ptr<const ingress::RouteTable> buildTable(int generation) {
  auto table = std::make_shared<ingress::RouteTable>();
  for (int h = 0; h < kExactHosts; ++h) {
    std::string host = "host-" + std::to_string(h) + ".example.com";
    for (int p = 0; p < kPathsPerHost; ++p) {
      auto t = std::make_shared<ingress::ingressTarget>();
      t->ID = "g" + std::to_string(generation) + "-" + host + "-" + std::to_string(p);
      t->PublicHost = host;
      t->Path = p == 0 ? "/" : "/svc" + std::to_string(p) + "/api";
      t->PathMatchType = "prefix";
      table->Add(std::move(t));
    }
  }
  for (int w = 0; w < kWildcards; ++w) {
    auto t = std::make_shared<ingress::ingressTarget>();
    t->ID = "g" + std::to_string(generation) + "-wild-" + std::to_string(w);
    t->PublicHost = "*.tenant-" + std::to_string(w) + ".example.net";
    t->Path = "/";
    t->PathMatchType = "prefix";
    table->Add(std::move(t));
  }
  return table;
}

struct Query {
  std::string rawHost;         // as a client sends it
  std::string normalizedHost;  // as ServeHTTP passes it to routeFor
  std::string path;
};

// 80% exact-host hits, 10% wildcard hits, 10% hosts that exist nowhere (a scan of the whole wildcard list).
std::vector<Query> buildQueries() {
  // A fixed seed gives the same query list on every run, which keeps runs comparable.
  std::mt19937 rng(42);
  std::vector<Query> out;
  for (int i = 0; i < 4096; ++i) {
    // 0 to 7 pick an exact host, 8 a wildcard and 9 a miss.
    int kind = static_cast<int>(rng() % 10);
    Query q;
    if (kind < 8) {
      int h = static_cast<int>(rng() % kExactHosts);
      // Differs from the table's spelling, such as host-7.example.com, in case and by the port,
      // which gives normalizeHost work to do.
      q.rawHost = "Host-" + std::to_string(h) + ".Example.com:443";
      int p = static_cast<int>(rng() % kPathsPerHost);
      // For p = 3 the path /svc3/api/v1/items lies below the route /svc3/api; for p = 0 only the
      // host's "/" route is a prefix of /index.html.
      q.path = p == 0 ? "/index.html" : "/svc" + std::to_string(p) + "/api/v1/items";
    } else if (kind < 9) {
      q.rawHost = "app.tenant-" + std::to_string(rng() % kWildcards) + ".example.net";
      q.path = "/dashboard";
    } else {
      q.rawHost = "unknown-" + std::to_string(rng() % 1000) + ".example.org";
      q.path = "/";
    }
    // Done ahead of time so that the phases can time routeFor alone.
    q.normalizedHost = ingress::normalizeHost(q.rawHost);
    out.push_back(std::move(q));
  }
  return out;
}

constexpr int kBucketNs = 10;
constexpr int kBuckets = 20000;  // up to 200 us

struct ThreadResult {
  uint64_t lookups = 0;
  uint64_t found = 0;
  // The extra last slot collects every lookup of 200 us or more.
  std::vector<uint32_t> hist = std::vector<uint32_t>(kBuckets + 1, 0);
};

// Runs body on kThreads readers while a further thread keeps swapping two tables, and returns the
// seconds the readers took. body must return soon after stop turns true, or the join below never
// ends.
template <typename Body>
double runPhase(ingress::Edge& edge, std::chrono::milliseconds duration, std::vector<ThreadResult>& results,
                Body body) {
  // Both tables are built before any thread starts and held for the whole phase, so the timed
  // swaps neither build a table nor free one of these two.
  auto tableA = buildTable(1);
  auto tableB = buildTable(2);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::atomic<int64_t> swapMaxNs{0}, swapTotalNs{0};
  std::thread swapper([&] {
    bool flip = false;
    while (!stop.load(std::memory_order_relaxed)) {
      auto t0 = Clock::now();
      edge.swapRoutes(flip ? tableA : tableB, base::Time{});
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      swapTotalNs += ns;
      // Compare and store need not be one atomic step, because the swapper is the only writer.
      if (ns > swapMaxNs) swapMaxNs = ns;
      flip = !flip;
      swaps.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(kSwapEvery);
    }
  });
  // Sized before the readers start, so the reference each one gets to its own element stays valid.
  // It also clears the counts of the previous phase.
  results.assign(kThreads, ThreadResult{});
  std::vector<std::thread> readers;
  auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] { body(results[t], t, stop); });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& r : readers) r.join();
  // Taken after the readers have finished, so their last batches count, but before joining the
  // swapper, which may still be asleep for up to 10 ms.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  swapper.join();
  std::printf("  table swaps during phase: %llu (swap under the write lock: mean %.1f us, max %.1f us)\n",
              static_cast<unsigned long long>(swaps.load()),
              swaps.load() ? static_cast<double>(swapTotalNs.load()) / 1e3 / static_cast<double>(swaps.load()) : 0.0,
              static_cast<double>(swapMaxNs.load()) / 1e3);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max turns into 1.
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  if (argc > 2) kThreads = std::max(1, std::atoi(argv[2]));
  auto phase = std::chrono::milliseconds(seconds * 1000);
  auto edge = ingress::NewEdge("", "", nullptr, nullptr);
  // The allocation pass below runs before any swapper exists, so it needs a table in place first.
  edge->swapRoutes(buildTable(0), base::Time{});
  const std::vector<Query> queries = buildQueries();

  // Allocations of one lookup.
  {
    // Both passes run on this thread, the one whose counter is read. The first uses the prepared
    // hosts; the second normalizes each raw host again, so the difference between the two figures
    // is the cost of normalizeHost.
    uint64_t before = tlsAllocs;
    uint64_t hits = 0;
    for (const Query& q : queries) hits += edge->routeFor(q.normalizedHost, q.path) != nullptr;
    double perLookup = static_cast<double>(tlsAllocs - before) / static_cast<double>(queries.size());
    before = tlsAllocs;
    for (const Query& q : queries) {
      std::string host = ingress::normalizeHost(q.rawHost);
      hits += edge->routeFor(host, q.path) != nullptr;
    }
    double withHost = static_cast<double>(tlsAllocs - before) / static_cast<double>(queries.size());
    std::printf("allocations per lookup: routeFor %.3f, normalizeHost+routeFor %.3f (hits %llu)\n", perLookup,
                withHost, static_cast<unsigned long long>(hits));
  }

  std::vector<ThreadResult> results;
  // Phase 1: throughput, no per-lookup timing.
  std::printf("phase 1: throughput, %d threads, %d s\n", kThreads, seconds);
  double secs = runPhase(*edge, phase, results, [&](ThreadResult& r, int t, std::atomic<bool>& stop) {
    // Spreads the starting points: with 8 threads, 8 * 512 = 4096 covers the query list evenly.
    // Further threads wrap around through the modulo.
    std::size_t i = static_cast<std::size_t>(t) * 512;
    while (!stop.load(std::memory_order_relaxed)) {
      // stop is checked once per 256 lookups, which keeps the check out of the per-lookup cost; a
      // reader may finish its batch after stop is set.
      for (int k = 0; k < 256; ++k) {
        const Query& q = queries[i++ % queries.size()];
        r.found += edge->routeFor(q.normalizedHost, q.path) != nullptr;
        ++r.lookups;
      }
    }
  });
  uint64_t total = 0;
  for (auto& r : results) total += r.lookups;
  // The second figure is thread time per lookup: 8 threads for 2 s with 160 M lookups give 16 s /
  // 160 M = 100 ns.
  std::printf("  routeFor: %.2f M lookups/s (%.0f ns per lookup per thread)\n", total / secs / 1e6,
              secs * kThreads * 1e9 / static_cast<double>(total));

  // Phase 2: latency of each lookup (clock read included).
  std::printf("phase 2: latency, %d threads, %d s\n", kThreads, seconds);
  runPhase(*edge, phase, results, [&](ThreadResult& r, int t, std::atomic<bool>& stop) {
    std::size_t i = static_cast<std::size_t>(t) * 512;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int k = 0; k < 256; ++k) {
        const Query& q = queries[i++ % queries.size()];
        auto t0 = Clock::now();
        bool hit = edge->routeFor(q.normalizedHost, q.path) != nullptr;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        r.found += hit;
        ++r.lookups;
        // 237 ns goes to bucket 23; 250,000 ns would be bucket 25,000 and is clamped to the last
        // slot, 20,000.
        ++r.hist[std::min<int64_t>(ns / kBucketNs, kBuckets)];
      }
    }
  });
  std::vector<uint64_t> merged(kBuckets + 1, 0);
  // Reused from phase 1, so it must restart at zero to match the merged histogram.
  total = 0;
  for (auto& r : results) {
    total += r.lookups;
    for (int b = 0; b <= kBuckets; ++b) merged[b] += r.hist[b];
  }
  // Walks the buckets until the running count reaches the wanted share and returns that bucket's
  // upper edge. With 1000 samples p99 wants 990; if the count gets there in bucket 23, the answer
  // is 240 ns.
  auto percentile = [&](double p) {
    uint64_t want = static_cast<uint64_t>(p * static_cast<double>(total));
    uint64_t seen = 0;
    for (int b = 0; b <= kBuckets; ++b) {
      seen += merged[b];
      if (seen >= want) return (b + 1) * kBucketNs;
    }
    return kBuckets * kBucketNs;
  };
  std::printf("  routeFor latency: p50 <= %d ns, p99 <= %d ns, p99.9 <= %d ns (%llu samples)\n", percentile(0.50),
              percentile(0.99), percentile(0.999), static_cast<unsigned long long>(total));
  return 0;
}
