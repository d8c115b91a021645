// A small HTTP server over the node's HTTP layer for end-to-end tests and the benchmark.
//
//   kavren-http-test-server --cert C --key K [--plain] [--port N] [--port-file F] [--workers N]
//       [--head-timeout-ms N] [--idle-timeout-ms N] [--h2-idle-ms N] [--h2-read-idle-ms N]
//       [--shutdown-ms N] [--access-log]
//
// Paths: /healthz, /echo (reads the body, answers its length), /headers (size of the request head),
// /slow?ms=N, /wait (waits on the request context, reports its cancellation on stderr), /hijack (answers 101
// and echoes everything, the bytes read past the head first), /info (protocol, client address, ALPN).
// SIGTERM/SIGINT: Shutdown with the --shutdown-ms budget, report "shutdown: ok|<error> after N ms" on stderr.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "base/runtime.h"
#include "net/http/server.h"
#include "net/tls/server_context.h"
#include "server/logger.h"

namespace asio = boost::asio;
namespace http = kavren::net::http;
namespace base = kavren::base;

namespace {

// Parses flags, binds a loopback listener and serves the test paths until a signal ends it. Two
// sets of threads of control meet here: the accept loop, the signal wait and the shutdown
// coroutine run on the control loop in main's own thread, while the server is given a worker pool.
// With the access log on, a request passes through a recording writer before it is routed, and one
// line is logged after routing returns. Startup order matters: the listener is bound and its port
// published first, then the certificate is loaded, and only then do the pool and the accept loop
// start.
struct Flags {
  std::string cert, key, portFile;
  bool plain = false, accessLog = false;
  int port = 0;
  std::size_t workers = 2;
  int64_t headTimeoutMs = 30000, idleTimeoutMs = 120000, h2IdleMs = 120000, h2ReadIdleMs = 30000;
  int64_t shutdownMs = 30000;
};

// Returns def when the key is absent or no number follows, since from_chars leaves v untouched on
// failure. For "ms=250&x=1" and key "ms", pos is 0 and b starts at index 3; parsing stops at '&'
// and gives 250.
int64_t QueryInt(const std::string& query, std::string_view key, int64_t def) {
  auto pos = query.find(std::string(key) + "=");
  if (pos == std::string::npos) return def;
  int64_t v = def;
  const char* b = query.data() + pos + key.size() + 1;
  std::from_chars(b, query.data() + query.size(), v);
  return v;
}

// Records the status for the access line; everything else goes to the writer beneath.
class StatusWriter final : public http::ResponseWriter {
 public:
  // Holds a reference, so the inner writer must outlive this one; the handler keeps both for the
  // whole request.
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int s) override {
    // Interim 1xx codes pass through unrecorded, and the first final status wins: 103, then 200,
    // then 500 records 200.
    if (status_ == 0 && s >= 200) status_ = s;
    inner_.WriteHeader(s);
  }
  asio::awaitable<base::Status> Write(std::string_view d) override {
    // A body written without WriteHeader counts as an implicit 200.
    if (status_ == 0) status_ = 200;
    // Counted before the write is awaited, so this is what the handler handed over, even when the
    // write then fails.
    bytes_ += static_cast<int64_t>(d.size());
    co_return co_await inner_.Write(d);
  }
  asio::awaitable<base::Status> Flush() override { co_return co_await http::FlushThrough(inner_); }
  http::ResponseWriter* Unwrap() override { return &inner_; }
  base::Result<http::Hijacked> Hijack() override { return http::HijackThrough(inner_); }
  void Abort() override { inner_.Abort(); }
  http::ResponseWriter& inner_;
  // 0 means no final status yet. A path that writes nothing, such as /wait, is logged with 0.
  int status_ = 0;
  int64_t bytes_ = 0;
};

asio::awaitable<void> Route(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  if (path == "/healthz") {
    w.Header().Set("Content-Type", "text/plain");
    (void)co_await w.Write("ok\n");
  } else if (path == "/echo") {
    std::size_t total = 0;
    if (r.body) {
      // The buffer is reused for each read and only lengths are kept, so a large body does not
      // grow memory.
      char buf[65536];
      for (;;) {
        auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
        if (!n) {
          co_await http::Error(w, n.error().Message(), 400);
          co_return;
        }
        // A successful read of zero bytes marks the end of the body; a failed read was answered
        // with 400 above.
        if (*n == 0) break;
        total += *n;
      }
    }
    // Named, not a temporary: g++ 12 mishandles string temporaries inside co_await expressions.
    std::string out = fmt::format("bytes={}\n", total);
    (void)co_await w.Write(out);
  } else if (path == "/headers") {
    std::size_t total = 0;
    for (const auto& e : r.header.Entries()) {
      // The name is counted once per value, without separators or line ends: "Accept" with values
      // of 3 and 4 bytes adds 6+3+6+4 = 19.
      for (const auto& v : e.values) total += e.name.size() + v.size();
    }
    std::string out = fmt::format("header-bytes={}\n", total);
    (void)co_await w.Write(out);
  } else if (path == "/slow") {
    std::cerr << "slow request started" << std::endl;
    // The timer suspends only this coroutine, leaving its thread free for other requests. as_tuple
    // returns a timer error as a value instead of throwing it.
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::milliseconds(QueryInt(r.url.rawQuery, "ms", 1000)));
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await w.Write("slow done\n");
  } else if (path == "/wait") {
    co_await r.ctx->Wait();
    std::cerr << "context cancelled path=/wait err=" << (r.ctx->Err() ? r.ctx->Err()->Message() : "") << std::endl;
  } else if (path == "/hijack") {
    auto h = http::HijackThrough(w);
    if (!h) {
      co_await http::Error(w, h.error().Message(), 500);
      co_return;
    }
    // The stream is owned by h, which must stay alive until the echo loop ends.
    auto& s = *h->stream;
    // The 101 head is written by hand because the connection no longer goes through the response
    // writer.
    if (!co_await s.WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")) {
      co_return;
    }
    // These bytes arrived before anything ReadSome will return, so echoing them first keeps the
    // client's order.
    if (!h->buffered.empty() && !co_await s.WriteAll(h->buffered)) co_return;
    char buf[16384];
    for (;;) {
      auto n = co_await s.ReadSome(std::span<char>(buf, sizeof buf));
      if (!n) break;
      // The write is awaited before the next read, so buf is not overwritten while it is still
      // being sent.
      if (!co_await s.WriteAll(std::string_view(buf, *n))) break;
    }
  } else if (path == "/info") {
    std::string out = fmt::format("proto={} remote={} alpn={} host={}\n", r.proto, r.remoteAddr,
                                  r.tls ? r.tls->alpn : "", r.host);
    (void)co_await w.Write(out);
  } else {
    co_await http::Error(w, "404 page not found", 404);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for a flag: with "--port" at 1 and
    // "8080" at 2, i becomes 2 and the next round starts at 3.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert") f.cert = next();
    else if (a == "--key") f.key = next();
    else if (a == "--plain") f.plain = true;
    else if (a == "--access-log") f.accessLog = true;
    else if (a == "--port") f.port = std::stoi(next());
    else if (a == "--port-file") f.portFile = next();
    else if (a == "--workers") f.workers = std::stoul(next());
    else if (a == "--head-timeout-ms") f.headTimeoutMs = std::stoll(next());
    else if (a == "--idle-timeout-ms") f.idleTimeoutMs = std::stoll(next());
    else if (a == "--h2-idle-ms") f.h2IdleMs = std::stoll(next());
    else if (a == "--h2-read-idle-ms") f.h2ReadIdleMs = std::stoll(next());
    else if (a == "--shutdown-ms") f.shutdownMs = std::stoll(next());
    else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before the server, so it is destroyed after it; opts keeps only a pointer to it.
  base::WorkerPool pool(f.workers);
  http::ServerOptions opts;
  opts.workers = &pool;
  opts.readHeaderTimeout = std::chrono::milliseconds(f.headTimeoutMs);
  opts.idleTimeout = std::chrono::milliseconds(f.idleTimeoutMs);
  opts.http2.idleTimeout = std::chrono::milliseconds(f.h2IdleMs);
  opts.http2.readIdleTimeout = std::chrono::milliseconds(f.h2ReadIdleMs);

  auto logger = std::make_shared<kavren::server::Logger>("http-test-server");
  bool accessLog = f.accessLog;
  // The captures live in the lambda, not in the coroutine frame, so the handler object must
  // outlive the requests it runs.
  auto handler = http::MakeHandler([logger, accessLog](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (!accessLog) {
      co_await Route(w, r);
      co_return;
    }
    auto start = std::chrono::steady_clock::now();
    StatusWriter sw(w);
    co_await Route(sw, r);
    logger->Info("http_request", {{"method", r.method},
                                  {"path", r.url.path},
                                  {"proto", r.proto},
                                  {"status", sw.status_},
                                  {"bytes", sw.bytes_},
                                  {"remote_addr", r.remoteAddr},
                                  {"host", r.host},
                                  {"user_agent", r.header.Get("User-Agent")},
                                  {"duration", base::Duration(std::chrono::steady_clock::now() - start)}});
  });
  http::Server server(opts, handler, [](std::string_view ev, const base::Error& e) {
    std::cerr << ev << ": " << e.Message() << std::endl;
  });

  asio::io_context control;
  asio::ip::tcp::acceptor acceptor(control);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(f.port));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  // With --port 0 the system picks a free port, so the real number has to be read back after bind.
  uint16_t port = acceptor.local_endpoint().port();
  if (!f.portFile.empty()) {
    // Written under a temporary name and then renamed, so that a process polling for the file does
    // not see it empty or half written. The stream closes at the end of this statement, before the
    // rename.
    std::ofstream(f.portFile + ".tmp") << port << "\n";
    std::rename((f.portFile + ".tmp").c_str(), f.portFile.c_str());
  }
  std::cerr << "listening on 127.0.0.1:" << port << std::endl;

  std::shared_ptr<kavren::net::tls::ServerContext> tlsCtx;
  if (!f.plain) {
    auto c = kavren::net::tls::ServerContext::FromFiles(f.cert, f.key);
    if (!c) {
      std::cerr << c.error().Message() << "\n";
      return 1;
    }
    tlsCtx = *c;
  }
  pool.Start();
  asio::co_spawn(control, [&]() -> asio::awaitable<void> {
    // One co_await per statement: g++ 12 mishandles temporaries of co_await inside a conditional expression.
    base::Status st;
    if (tlsCtx) {
      st = co_await server.ServeTLS(acceptor, tlsCtx);
    } else {
      st = co_await server.Serve(acceptor);
    }
    // ErrServerClosed is the expected result once shutdown has begun, so it is not reported.
    if (!st && !st.error().Is(http::ErrServerClosed)) std::cerr << "serve: " << st.error().Message() << std::endl;
  }, asio::detached);
  asio::signal_set signals(control, SIGINT, SIGTERM);
  // Armed once: a second signal during shutdown starts nothing more. The pending wait also counts
  // as work, so run() does not return if serving ends early.
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(control, [&]() -> asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      // The budget becomes an absolute deadline, counted from the moment this coroutine starts.
      auto st = co_await server.Shutdown(start + std::chrono::milliseconds(f.shutdownMs));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::cerr << "shutdown: " << (st ? std::string("ok") : st.error().Message()) << " after " << ms.count()
                << " ms" << std::endl;
      // Runs whether Shutdown succeeded or ran out of time; stopping the loop then lets main go
      // on.
      server.Close();
      control.stop();
    }, asio::detached);
  });
  control.run();
  pool.Stop();
  return 0;
}
