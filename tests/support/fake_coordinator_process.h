// The fake coordinator (tests/support/fake_coordinator.py) as a child process on a free loopback port, scripted
// over its control paths (/_fake/...), plus a coroutine runner. The control calls go through libcurl, so that
// no client under test carries the test's own scripting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

namespace kavren::testing {

// Runs one coroutine to completion on a private io_context and returns its result.
template <typename T>
T RunAwait(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

class FakeCoordinatorProcess {
 public:
  // tlsCert/tlsKey empty: plain HTTP. caFile: what the control calls trust when TLS is on.
  explicit FakeCoordinatorProcess(std::string tlsCert = {}, std::string tlsKey = {}, std::string caFile = {});
  ~FakeCoordinatorProcess();
  FakeCoordinatorProcess(const FakeCoordinatorProcess&) = delete;
  FakeCoordinatorProcess& operator=(const FakeCoordinatorProcess&) = delete;

  int Port() const { return port_; }
  std::string URL() const;

  // An answer object of the fake's control interface ({"path", "status", "body", "headers", "delay", "times", ...}).
  void SetAnswer(const nlohmann::json& answer);
  // The configuration answer with these services.
  void SetServices(const std::vector<nlohmann::json>& services, const std::string& updatedAt = "2026-01-02T03:04:05Z");
  // The managed WAF rules answer (GET /v1/waf/rules): 200 with this array.
  void SetWAFRules(const nlohmann::json& rules);
  void ExpectToken(const std::string& path, const nlohmann::json& token);
  // The next `times` requests to path (and method; empty: any) that come on a kept-alive connection are
  // recorded, then their connection is closed without an answer (see drop_kept_alive of the fake).
  void DropKeptAlive(const std::string& path, const std::string& method = {}, int times = 1);
  void Reset();
  // The record of requests to path (all of them when empty), oldest first.
  nlohmann::json Requests(const std::string& path = {});
  // Polls the record until it holds at least n requests to path or limit has passed; returns what it holds.
  nlohmann::json WaitForRequests(const std::string& path, std::size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  nlohmann::json Violations();
  // How many connections carried the recorded requests to path (to any path when empty).
  std::size_t Connections(const std::string& path = {});
  // The "services" lists of every status report received, oldest first.
  std::vector<nlohmann::json> StatusReports();

 private:
  nlohmann::json Control(const std::string& method, const std::string& op, const std::string& body);
  void Stop();
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string caFile_;
};

}  // namespace kavren::testing
