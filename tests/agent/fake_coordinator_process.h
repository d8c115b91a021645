// Test helpers: the fake coordinator (tests/support/fake_coordinator.py) as a child process on a free
// loopback port, scripted over its control paths; certificates made with the openssl tool; a coroutine
// runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

namespace kavren::agent::testing {

namespace asio = boost::asio;

// Runs one coroutine to completion on a private io_context and returns its result.
template <typename T>
T RunAwait(asio::awaitable<T> aw) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return fut.get();
}

// A directory under /tmp removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command line made only of test-owned paths; fails the test when it exits non-zero.
void RunOrFail(const std::string& command);

// In dir: ca1.pem/ca1.key (a CA), leaf1.pem/leaf1.key (127.0.0.1, issued by ca1), ca2.pem/ca2.key and
// leaf2.pem/leaf2.key (the same from an unrelated CA).
void MakeTestCertificates(const TempDir& dir);

class FakeCoordinatorProcess {
 public:
  // tlsCert/tlsKey empty: plain HTTP. caFile: what the control calls trust when TLS is on.
  explicit FakeCoordinatorProcess(std::string tlsCert = {}, std::string tlsKey = {}, std::string caFile = {});
  ~FakeCoordinatorProcess();
  FakeCoordinatorProcess(const FakeCoordinatorProcess&) = delete;
  FakeCoordinatorProcess& operator=(const FakeCoordinatorProcess&) = delete;

  int Port() const { return port_; }
  std::string URL() const;

  // The answer object of the fake's control interface ({"path", "status", "body", "headers", "delay", ...}).
  void SetAnswer(const nlohmann::json& answer);
  void ExpectToken(const std::string& path, const nlohmann::json& token);
  void Reset();
  nlohmann::json Requests(const std::string& path = {});
  nlohmann::json Violations();

 private:
  nlohmann::json Control(const std::string& method, const std::string& op, const std::string& body);
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string caFile_;
};

}  // namespace kavren::agent::testing
