// A Logger whose lines are kept, for tests that check what a component logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/logger.h"

namespace kavren::testing {

class CapturedLog {
 public:
  CapturedLog();
  std::shared_ptr<server::Logger> logger;
  // Every line so far, parsed.
  std::vector<nlohmann::json> Lines() const;
  std::vector<nlohmann::json> Find(const std::string& msg) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace kavren::testing
