// A logger for the agent tests that keeps every line and every text written through it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/logger.h"

namespace kavren::testing {

// A logger that keeps every line and every text written through it.
struct CapturedLogger {
  std::mutex mu;
  std::vector<std::string> out;
  server::Logger logger{"ingress", [this](std::string_view s) {
                          std::lock_guard lock(mu);
                          out.emplace_back(s);
                        }};
  std::vector<nlohmann::json> Lines(const std::string& msg) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> got;
    for (const auto& s : out) {
      if (s.starts_with("{")) {
        nlohmann::json j = nlohmann::json::parse(s);
        if (j["msg"] == msg) got.push_back(j);
      }
    }
    return got;
  }
  std::string Texts() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& s : out) {
      if (!s.starts_with("{")) all += s;
    }
    return all;
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& s : out) all += s;
    return all;
  }
};

}  // namespace kavren::testing
