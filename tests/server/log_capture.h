// A Logger whose lines are kept in memory and parsed back as JSON objects.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/logger.h"

namespace kavren::testing {

class LogCapture {
 public:
  LogCapture()
      : logger(std::make_shared<server::Logger>("ingress", [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}

  // Every line whose "msg" is msg, in order.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : All()) {
      if (line.value("msg", "") == msg) out.push_back(line);
    }
    return out;
  }

  std::vector<nlohmann::json> All() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  std::shared_ptr<server::Logger> logger;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kavren::testing
