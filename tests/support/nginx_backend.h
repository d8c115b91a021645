// Child processes and nginx on loopback for tests: a child whose stdout a test reads line by line, a free
// port, a wait for a listener, and nginx in the foreground with a generated configuration.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/deadlines.h"

namespace kavren::testing {

namespace asio = boost::asio;

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  // Starts argv with stdout on a pipe this object reads.
  void Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }

  // One line of the child's stdout, waiting at most `limit`; "" on time-out or end.
  std::string ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now()).count());
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline uint16_t FreePort(const std::string& host = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
  return a.local_endpoint().port();
}

inline bool WaitListening(uint16_t port, std::chrono::milliseconds limit, const std::string& host = "127.0.0.1") {
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// nginx in the foreground with a generated configuration in a temp directory. `locations` is the text of
// the server block (location directives); "$remote_port" shows which client connection a request came on.
// It listens on listenHost (any loopback address) at a free port; listenFlags end the listen directive
// (" http2" for cleartext HTTP/2, " ssl" with the certificate directives in extraServer).
class NginxBackend {
 public:
  explicit NginxBackend(const std::string& locations, const std::string& extraServer = "",
                        std::string listenHost = "127.0.0.1", const std::string& listenFlags = "")
      : host_(std::move(listenHost)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kavren-nginx-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_ / "logs");
    port_ = FreePort(host_);
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << (dir_ / "logs/error.log").string()
         << ";\npid " << (dir_ / "nginx.pid").string() << ";\nevents { worker_connections 256; }\n"
         << "http {\n access_log off;\n client_body_temp_path " << (dir_ / "body").string()
         << ";\n proxy_temp_path " << (dir_ / "proxy").string() << ";\n fastcgi_temp_path " << (dir_ / "fcgi").string()
         << ";\n uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n scgi_temp_path " << (dir_ / "scgi").string()
         << ";\n keepalive_requests 1000;\n server {\n  listen " << host_ << ":" << port_ << listenFlags << ";\n"
         << extraServer
         << "\n" << locations << "\n }\n}\n";
    conf.close();
    proc_.Start({"nginx", "-c", (dir_ / "nginx.conf").string(), "-p", dir_.string(), "-e",
                 (dir_ / "logs/error.log").string()});
    if (!WaitListening(port_, std::chrono::seconds(10), host_)) throw std::runtime_error("nginx did not start");
  }
  ~NginxBackend() {
    proc_.Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t Port() const { return port_; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string host_;
  ChildProcess proc_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
};

}  // namespace kavren::testing
