// The WAF engine alone, on the process's built-in rules: CPU time of one inspection of a typical browser GET
// (no body; the headers a desktop browser sends), of a 1 MiB JSON body (captured, redacted and evaluated as
// the middleware does) and of a 1 MiB body built to make the rules' automata grow at every byte (fragments of
// attacks that never complete one; the engine's scanning budget refuses it). Each figure is the median of
// several rounds of thread CPU time per inspection, so a busy machine shows in the spread between min and max
// rather than in the median.
//
// Usage: bench_waf_engine [rounds] [get|json|adversarial]   (default 7 rounds, every case)
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "base/context.h"
#include "net/http/http.h"
#include "waf/engine.h"
#include "../../tests/support/state_hungry_text.h"  // the body the engine's tests refuse too

namespace {

using namespace kavren;
namespace asio = boost::asio;
namespace http = net::http;

double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

http::Request browserGET() {
  http::Request r;
  r.method = "GET";
  (void)http::SetURLFromTarget(r.url, "/products/shoes/running?size=42&color=blue&sort=price_asc");
  r.requestURI = r.url.RequestURI();
  r.host = "shop.example.com";
  r.remoteAddr = "203.0.113.7:51234";
  r.contentLength = 0;
  r.ctx = base::Context::Background();
  auto& h = r.header;
  h.Set("Host", "shop.example.com");
  h.Set("User-Agent",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
        "Safari/537.36");
  h.Set("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  h.Set("Accept-Language", "en-GB,en;q=0.9,de;q=0.8");
  h.Set("Accept-Encoding", "gzip, deflate, br");
  h.Set("Referer", "https://shop.example.com/products/shoes?page=2");
  h.Set("Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; cart=3; consent=analytics%3D0%26ads%3D0");
  h.Set("Sec-Fetch-Dest", "document");
  h.Set("Sec-Fetch-Mode", "navigate");
  h.Set("Sec-Fetch-Site", "same-origin");
  h.Set("Upgrade-Insecure-Requests", "1");
  return r;
}

// About 1 MiB of realistic JSON: an array of order records with nested items and free text.
std::string jsonMiB() {
  std::string s = "{\"orders\":[";
  for (int i = 0; s.size() < (1u << 20) - 300; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(100000 + i) +
         ",\"customer\":{\"name\":\"Customer " + std::to_string(i) +
         "\",\"email\":\"c" + std::to_string(i) +
         "@example.com\"},\"items\":[{\"sku\":\"SKU-" + std::to_string(i * 7) +
         "\",\"qty\":2,\"price\":19.99},{\"sku\":\"SKU-" + std::to_string(i * 7 + 1) +
         "\",\"qty\":1,\"price\":5.5}],\"note\":\"Please leave the parcel at the back door, thank you.\"}";
  }
  s += "]}";
  return s;
}

http::Request bodyPOST(const std::string& body, std::string_view contentType) {
  http::Request r = browserGET();
  r.method = "POST";
  (void)http::SetURLFromTarget(r.url, "/api/orders/import");
  r.header.Set("Content-Type", contentType);
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = http::StringBody(body);
  return r;
}

// Median, min and max CPU microseconds of one inspection over `rounds` rounds of `perRound` inspections. One
// task inspects the requests in turn, as the node's middleware does (an awaited inspection, no task of its
// own per request), and the clock runs only while the engine does: building and freeing the test requests is
// not the engine's work. Small requests are built a round at a time so that the clock is read twice per
// round, not per inspection; large ones one at a time, so that a round does not hold several megabytes.
template <typename Make>
void measure(const char* name, int rounds, int perRound, bool oneAtATime, waf::Engine& engine,
             asio::io_context& io, Make&& make, bool expectMatch = false) {
  std::vector<double> us;
  int matched = 0;
  std::string decision = "passed";
  for (int k = 0; k < rounds; ++k) {
    double spent = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const int batch = oneAtATime ? 1 : perRound;
          for (int done = 0; done < perRound; done += batch) {
            std::vector<http::Request> requests;
            requests.reserve(static_cast<std::size_t>(batch));
            for (int i = 0; i < batch; ++i) requests.push_back(make());
            const double t0 = threadCPUMicros();
            for (http::Request& r : requests) {
              const waf::MatchResult m = co_await engine.Inspect(r, "203.0.113.7");
              if (m.Matched) {
                ++matched;
                decision = m.Rule.ID + " (" + m.Rule.Action + ")";
              }
            }
            spent += threadCPUMicros() - t0;
          }
        },
        asio::detached);
    io.restart();
    io.run();
    us.push_back(spent / perRound);
  }
  if (expectMatch) {
    std::printf("decision: %s\n", decision.c_str());
  } else if (matched != 0) {
    std::printf("warning: %d inspections matched a rule\n", matched);
  }
  std::sort(us.begin(), us.end());
  std::printf("%-34s %10.1f us CPU/inspection (min %.1f, max %.1f; %d rounds x %d)\n", name, us[us.size() / 2],
              us.front(), us.back(), rounds, perRound);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string only = argc > 2 ? argv[2] : "";
  waf::Engine& engine = waf::GetEngine();
  asio::io_context io;
  std::printf("rules: %zu (built-in table)\n", engine.GetRuleCount());

  if (only.empty() || only == "get") measure("browser GET (no body)", rounds, 2000, false, engine, io, browserGET);
  if (only.empty() || only == "json") {
    const std::string body = jsonMiB();
    std::printf("JSON body: %zu bytes\n", body.size());
    measure("1 MiB JSON POST (capture+inspect)", rounds, 3, true, engine, io,
            [&] { return bodyPOST(body, "application/json"); });
  }
  if (only.empty() || only == "adversarial") {
    const std::string body = testsupport::StateHungryText(1u << 20);
    std::printf("adversarial body: %zu bytes\n", body.size());
    measure("1 MiB adversarial POST", rounds, 3, true, engine, io, [&] { return bodyPOST(body, "text/plain"); },
            true);
  }
  return 0;
}
