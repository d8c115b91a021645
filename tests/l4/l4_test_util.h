// Loopback peers and a recording logger for the L4 relay tests. The peers are plain blocking sockets with
// receive time-outs, driven from the test thread, while the relay runs on an io_context of its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "server/logger.h"
#include "support/deadlines.h"

namespace kavren::ingress::l4::test {

// Lines the logger wrote, parsed.
class RecordedLog {
 public:
  RecordedLog()
      : logger(std::make_shared<server::Logger>("ingress", [lines = lines_, mu = mu_](std::string_view line) {
          std::lock_guard lock(*mu);
          lines->push_back(nlohmann::json::parse(line));
        })) {}
  std::vector<nlohmann::json> Find(const std::string& msg) const {
    std::lock_guard lock(*mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : *lines_) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }
  // Waits up to `wait` for a line with msg.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) const {
    auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(wait);
    while (std::chrono::steady_clock::now() < end) {
      if (!Find(msg).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<nlohmann::json>> lines_ = std::make_shared<std::vector<nlohmann::json>>();

 public:
  std::shared_ptr<server::Logger> logger;
};

// An io_context run by its own thread for the test's life.
class IoThread {
 public:
  IoThread() : work_(ioc.get_executor()), thread_([this] { ioc.run(); }) {}
  ~IoThread() {
    work_.reset();
    ioc.stop();
    thread_.join();
  }
  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A file descriptor closed on destruction.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

inline void SetRecvTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A bound socket of the type (SOCK_STREAM listens) on 127.0.0.1:port (0: any free port).
inline Fd BindLoopback(int type, uint16_t port = 0) {
  Fd s(::socket(AF_INET, type, 0));
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Loopback(port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  if (type == SOCK_STREAM) ::listen(s.fd, 64);
  return s;
}

inline Fd ConnectTCP(uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  auto a = Loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  SetRecvTimeout(s.fd, std::chrono::milliseconds(5000));
  return s;
}

inline Fd Accept(int listenFd) {
  Fd s(::accept(listenFd, nullptr, nullptr));
  if (s.fd >= 0) SetRecvTimeout(s.fd, std::chrono::milliseconds(5000));
  return s;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until end of stream, an error or the receive time-out; returns what arrived and whether it ended
// with a clean end of stream.
inline std::pair<std::string, bool> ReadToEnd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {out, true};
    if (n < 0) return {out, false};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kavren::ingress::l4::test
