// Test harness for the HTTP server: starts it on a loopback port (TLS with a throw-away certificate, or plain
// TCP) on its own worker threads, plus a small blocking TLS client for byte-level tests.
//
//   kavren::testing::HttpTestServer srv(handler);          // TLS, ALPN h2 and http/1.1
//   srv.Port(); srv.CertFile(); srv.Server().Shutdown(...)  // via srv.RunOnControl(...)
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.h"
#include "net/http/server.h"
#include "net/tls/server_context.h"

#ifndef KAVREN_TEST_SOURCE_DIR
#define KAVREN_TEST_SOURCE_DIR "."
#endif

namespace kavren::testing {

namespace asio = boost::asio;

// Makes (once per process) a self-signed certificate for localhost/127.0.0.1/::1 with tests/support/certs.py.
inline std::pair<std::string, std::string> ThrowAwayCert() {
  static std::pair<std::string, std::string> paths = [] {
    const char* src = std::getenv("KAVREN_SOURCE_DIR");
    std::string source = src ? src : KAVREN_TEST_SOURCE_DIR;
    std::string dir = (std::filesystem::temp_directory_path() / ("kavren-test-certs-" + std::to_string(getpid())))
                          .string();
    std::string cmd = "python3 " + source + "/tests/support/certs.py " + dir + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("certs.py failed: " + cmd);
    return std::make_pair(dir + "/cert.pem", dir + "/key.pem");
  }();
  return paths;
}

struct HttpTestServerOptions {
  bool tls = true;
  std::vector<std::string> alpn = net::tls::kDefaultALPN;  // what the TLS side may choose
  std::size_t workers = 2;
  net::http::ServerOptions server;
};

class HttpTestServer {
 public:
  explicit HttpTestServer(net::http::HandlerPtr handler, HttpTestServerOptions opts = {})
      : opts_(std::move(opts)), pool_(opts_.workers) {
    opts_.server.workers = &pool_;
    server_ = std::make_unique<net::http::Server>(opts_.server, std::move(handler),
                                                  [this](std::string_view ev, const base::Error& e) {
                                                    std::lock_guard lock(logMu_);
                                                    log_ += std::string(ev) + ": " + e.Message() + "\n";
                                                  });
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(control_);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    if (opts_.tls) {
      auto [cert, key] = ThrowAwayCert();
      cert_ = cert;
      auto ctx = net::tls::ServerContext::FromFiles(cert, key, opts_.alpn);
      if (!ctx) throw std::runtime_error(ctx.error().Message());
      tlsCtx_ = *ctx;
    }
    pool_.Start();
    serveDone_ = asio::co_spawn(control_, Serve(), asio::use_future);
    guard_.emplace(control_.get_executor());
    thread_ = std::thread([this] { control_.run(); });
  }

  ~HttpTestServer() {
    server_->Close();
    if (serveDone_.valid()) serveDone_.wait_for(std::chrono::seconds(10));
    // Close only asks each connection's worker to close it. Stopping the workers before the connections have
    // ended would destroy them half way (their coroutines dropped, not finished), leaving an HTTP/2
    // connection's streams owned by no one: a leak at exit, seen when a client still held a connection.
    for (int i = 0; i < 1000 && server_->ActiveConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guard_.reset();
    control_.stop();
    thread_.join();
    pool_.Stop();
  }

  uint16_t Port() const { return port_; }
  const std::string& CertFile() const { return cert_; }
  net::http::Server& Server() { return *server_; }
  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  // Result of Serve/ServeTLS once it returned.
  std::future<base::Status>& ServeDone() { return serveDone_; }

  // Runs Shutdown on the control thread and waits for its result.
  base::Status Shutdown(std::chrono::milliseconds budget) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    auto fut = asio::co_spawn(control_, server_->Shutdown(deadline), asio::use_future);
    return fut.get();
  }

 private:
  asio::awaitable<base::Status> Serve() {
    if (tlsCtx_) co_return co_await server_->ServeTLS(*acceptor_, tlsCtx_);
    co_return co_await server_->Serve(*acceptor_);
  }

  HttpTestServerOptions opts_;
  base::WorkerPool pool_;
  asio::io_context control_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<net::http::Server> server_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<net::tls::ServerContext> tlsCtx_;
  std::future<base::Status> serveDone_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::string cert_;
  std::mutex logMu_;
  std::string log_;
};

// A blocking TCP connection to 127.0.0.1:port with Nagle off, whose reads wait at most `timeout`.
inline int DialLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A blocking client over TLS (or plain TCP) for byte-level tests. Every read waits at most `timeout`.
class RawClient {
 public:
  RawClient(uint16_t port, bool tls, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
            std::string alpn = "http/1.1") {
    fd_ = DialLoopback(port, timeout);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
      SSL_set_tlsext_host_name(ssl_, "localhost");
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("tls connect");
    }
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Some bytes, "" at end of stream, error or time-out.
  std::string ReadSome() {
    char buf[65536];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) {
      eof_ = true;
      return "";
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Reads until `needle` was seen `count` times or the stream ended; returns everything read.
  std::string ReadUntil(std::string_view needle, int count = 1) {
    while (!eof_) {
      int seen = 0;
      for (std::size_t pos = buf_.find(needle); pos != std::string::npos; pos = buf_.find(needle, pos + 1)) ++seen;
      if (seen >= count) break;
      std::string s = ReadSome();
      if (s.empty()) break;
      buf_ += s;
    }
    return buf_;
  }
  // Reads until the peer closes (or time-out); true when it was a clean end of stream.
  std::string ReadAll() {
    while (!eof_) {
      std::string s = ReadSome();
      if (s.empty()) break;
      buf_ += s;
    }
    return buf_;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // The socket beneath, for what the TCP end of a connection looks like (FIN or reset).
  int Fd() const { return fd_; }
  void Clear() { buf_.clear(); }
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace kavren::testing
