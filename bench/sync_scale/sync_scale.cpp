// One configuration sync of many services: decoding the coordinator's answer, building the route table,
// writing the per-host policies and swapping the table in. The answer is built in memory (the network time of
// the pull is the coordinator's, not the node's), statuses are computed but not sent, log lines go nowhere.
// Prints the time of each phase for every run and the worst total; the goal is a total under 1 s.
//
// Usage: bench_sync_scale [services [runs]]   (defaults 5000 and 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ingress/sync.h"
#include "server/logger.h"
#include "waf/vhost.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Answer(int services) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < services; ++i) {
    const std::string host = "svc" + std::to_string(i / 4) + ".example.com";  // four paths per host
    nlohmann::json s = {{"id", "svc-" + std::to_string(i)},
                        {"name", "service " + std::to_string(i)},
                        {"public_host", i % 50 == 0 ? "*.wild" + std::to_string(i) + ".example.net" : host},
                        {"path", "/p" + std::to_string(i % 4)},
                        {"path_match_type", i % 10 == 9 ? "regex" : "prefix"},
                        {"load_balance", "round-robin"},
                        {"allowed_user_ids", {"u1"}},
                        {"allowed_methods", {"GET", "POST"}},
                        {"set_request_headers", {{"X-Env", "bench"}}},
                        {"updated_at", "2026-01-02T03:04:05Z"},
                        {"backends",
                         {{{"ip", "10.0." + std::to_string(i % 250) + ".1"}, {"port", 8080}, {"weight", 1}, {"healthy", true}},
                          {{"ip", "10.1." + std::to_string(i % 250) + ".1"}, {"port", 8080}, {"weight", 1}, {"healthy", i % 3 != 0}}}}};
    if (i % 10 == 9) s["path"] = "/v[0-9]+/p" + std::to_string(i);
    list.push_back(std::move(s));
  }
  return nlohmann::json{{"updated_at", "2026-01-02T03:04:05Z"}, {"services", list}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int services = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string body = Answer(services);

  auto logger = std::make_shared<kavren::server::Logger>("bench", [](std::string_view) {});
  auto edge = std::make_shared<kavren::ingress::Edge>("", "", logger, nullptr);
  kavren::ingress::SyncOptions opts;
  opts.vhostStore = kavren::waf::NewSimpleMapVHostStore(kavren::ingress::normalizeHost);
  opts.loadConfig = [] { return kavren::ingress::IngressConfig{}; };
  kavren::ingress::EdgeSync sync(edge, opts);

  std::printf("services=%d answer=%.1f MiB\n", services, body.size() / 1048576.0);
  double worst = 0;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    auto config = kavren::ingress::DecodeIngressConfig(body);
    auto t1 = Clock::now();
    if (!config) {
      std::fprintf(stderr, "decode failed: %s\n", config.error().Message().c_str());
      return 1;
    }
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(ioc, sync.applyConfig(kavren::base::Context::Background(), *config),
                                     boost::asio::use_future);
    ioc.run();
    fut.get();
    auto t2 = Clock::now();
    if (edge->routeFor("svc1.example.com", "/p1") == nullptr || edge->snapshotRoutes().size() != static_cast<size_t>(services)) {
      std::fprintf(stderr, "table incomplete after sync\n");
      return 1;
    }
    worst = std::max(worst, Ms(t2 - t0));
    std::printf("run %d: decode %.1f ms, build+policies+swap+statuses %.1f ms, total %.1f ms\n", run + 1,
                Ms(t1 - t0), Ms(t2 - t1), Ms(t2 - t0));
  }
  std::printf("worst total %.1f ms (goal < 1000 ms): %s\n", worst, worst < 1000 ? "ok" : "SLOW");
  return worst < 1000 ? 0 : 1;
}
