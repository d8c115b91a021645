// Cost of one proxied request's metric recordings, as the HTTP metrics middleware and the request path make
// them: two series lookups with Inc and Observe on the HTTP families, then recordIngressRequest (two more).
// "SamePath": every thread records the same series (the most contended case); "ManyPaths": each thread walks
// its own set of 64 paths.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ingress/ingress_metrics.h"
#include "metrics/metrics.h"

namespace {

using kavren::metrics::Metrics;

std::shared_ptr<Metrics> Set() {
  static std::shared_ptr<Metrics> set = [] {
    auto m = kavren::metrics::NewWithRegistry("ingress", nullptr);
    kavren::ingress::SetMetricsRecorder(m);
    return m;
  }();
  return set;
}

void RecordRequest(const Metrics& m, const std::string& method, const std::string& path, const std::string& status,
                   double seconds) {
  m.HTTPRequestsTotal->WithLabelValues({method, path, status}).Inc();
  m.HTTPRequestDuration->WithLabelValues({method, path, status}).Observe(seconds);
  kavren::ingress::recordIngressRequest("svc-1", "app.example.com", "http", status, std::chrono::microseconds(1200));
}

void BM_RequestRecordings_SamePath(benchmark::State& state) {
  auto m = Set();
  const std::string method = "GET", path = "/index.html", status = "200";
  for (auto _ : state) RecordRequest(*m, method, path, status, 0.0012);
  state.SetItemsProcessed(state.iterations());
}

void BM_RequestRecordings_ManyPaths(benchmark::State& state) {
  auto m = Set();
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i)
    paths.push_back("/t" + std::to_string(state.thread_index()) + "/asset" + std::to_string(i) + ".css");
  const std::string method = "GET", status = "200";
  std::size_t i = 0;
  for (auto _ : state) RecordRequest(*m, method, paths[i++ & 63], status, 0.0012);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RequestRecordings_SamePath)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RequestRecordings_ManyPaths)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
