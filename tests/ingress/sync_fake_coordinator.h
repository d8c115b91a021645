// Test helpers of the ingress sync tests: the fake coordinator (tests/support/fake_coordinator.py) as a child
// process on a free loopback port, scripted over its control paths; a coroutine runner; a capturing logger.
#pragma once

#include <sys/types.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "server/logger.h"

namespace kavren::ingress::testing {

namespace asio = boost::asio;

template <typename T>
T RunAwait(asio::awaitable<T> aw) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return fut.get();
}

class SyncFakeCoordinator {
 public:
  SyncFakeCoordinator();
  ~SyncFakeCoordinator();
  SyncFakeCoordinator(const SyncFakeCoordinator&) = delete;
  SyncFakeCoordinator& operator=(const SyncFakeCoordinator&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // An answer object of the fake's control interface ({"path", "status", "body", "times", ...}).
  void SetAnswer(const nlohmann::json& answer);
  // The configuration answer with these services.
  void SetServices(const std::vector<nlohmann::json>& services, const std::string& updatedAt = "2026-01-02T03:04:05Z");
  void ExpectToken(const std::string& path, const nlohmann::json& token);
  void Reset();
  nlohmann::json Requests(const std::string& path);
  nlohmann::json Violations();
  // The "services" lists of every status report received, oldest first.
  std::vector<nlohmann::json> StatusReports();

 private:
  nlohmann::json Control(const std::string& method, const std::string& op, const std::string& body);
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

// A Logger whose lines are kept, parsed.
class CapturedLog {
 public:
  CapturedLog();
  std::shared_ptr<server::Logger> logger;
  std::vector<nlohmann::json> Lines() const;
  std::vector<nlohmann::json> Find(const std::string& msg) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace kavren::ingress::testing
