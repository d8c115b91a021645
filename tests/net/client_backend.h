// Real loopback peers for the client transport and reverse-proxy tests: the scriptable Python backend
// (tests/support/backend_http.py) and nginx with a generated configuration, each a child process stopped
// (SIGKILL) when the object goes, plus a runner that drives one coroutine on a private io_context.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http/reverse_proxy.h"
#include "net/http/transport.h"
#include "support/nginx_backend.h"

#ifndef KAVREN_TEST_SOURCE_DIR
#define KAVREN_TEST_SOURCE_DIR "."
#endif

namespace kavren::testing {

namespace asio = boost::asio;

inline std::string SourceDir() {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  return src ? src : KAVREN_TEST_SOURCE_DIR;
}

// Runs aw on io until it finishes (pending timers of pooled connections do not keep it going).
inline void RunOn(asio::io_context& io, asio::awaitable<void> aw) {
  std::exception_ptr failure;
  bool done = false;
  io.restart();
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("coroutine did not finish");
}

// tests/support/backend_http.py on a free loopback port.
class PyBackend {
 public:
  PyBackend() {
    proc_.Start({"python3", SourceDir() + "/tests/support/backend_http.py"});
    std::string line = proc_.ReadLine(std::chrono::seconds(20));
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("backend did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Kill() { proc_.Kill(); }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
};

// A reverse proxy over a fresh transport that sends every request to address over plain HTTP; `more` edits
// each outbound request after that.
inline std::shared_ptr<net::http::ReverseProxy> ProxyTo(const std::string& address,
                                                         std::function<void(net::http::ProxyRequest&)> more = {}) {
  auto t = net::http::Transport::New({});
  if (!t) throw std::runtime_error(t.error().Message());
  auto p = std::make_shared<net::http::ReverseProxy>();
  p->transport = *t;
  p->rewrite = [address, more = std::move(more)](net::http::ProxyRequest& pr) {
    pr.out.scheme = "http";
    pr.out.address = address;
    if (more) more(pr);
  };
  return p;
}

}  // namespace kavren::testing
