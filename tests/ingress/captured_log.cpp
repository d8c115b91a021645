/*
 * Keeps each line a logger emits and parses it as JSON only when read; sink and readers take the
 * same mutex, so lines may arrive from another thread.
 */
#include "captured_log.h"

namespace kavren::testing {

CapturedLog::CapturedLog() {
  auto lines = lines_;
  // The sink co-owns lines_ but only borrows mu_, so this object must outlive every use of the
  // logger.
  auto* mu = &mu_;
  logger = std::make_shared<server::Logger>("test", [lines, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  });
}

std::vector<nlohmann::json> CapturedLog::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& l : *lines_) out.push_back(nlohmann::json::parse(l));
  return out;
}

std::vector<nlohmann::json> CapturedLog::Find(const std::string& msg) const {
  std::vector<nlohmann::json> out;
  for (auto& l : Lines()) {
    if (l.value("msg", "") == msg) out.push_back(l);
  }
  return out;
}

}  // namespace kavren::testing
