// Runs "promtool check metrics" over an exposition text and returns what it said. Parse errors make promtool
// exit 1; lint findings alone exit 3 with one "<metric name> <finding>" line each.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kavren::testing {

struct PromtoolResult {
  bool ran = false;  // promtool was found and started
  int exitCode = -1;
  std::string output;
  std::vector<std::string> lines;
};

inline PromtoolResult CheckMetricsText(const std::string& text) {
  PromtoolResult res;
  char path[] = "/tmp/kavren-exposition-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return res;
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) res.output.append(buf, n);
    const int status = pclose(p);
    res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    res.ran = res.exitCode != 127;
  }
  std::remove(path);
  std::istringstream in(res.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) res.lines.push_back(line);
  }
  return res;
}

// The findings whose metric name is not in tolerated (empty when the text passed or only tolerated names
// were flagged); a parse error is always returned.
inline std::vector<std::string> UntoleratedFindings(const PromtoolResult& res, const std::set<std::string>& tolerated) {
  std::vector<std::string> out;
  if (res.exitCode == 0) return out;
  if (res.exitCode != 3) {
    out.push_back("promtool exit " + std::to_string(res.exitCode) + ": " + res.output);
    return out;
  }
  for (const auto& line : res.lines) {
    const std::string name = line.substr(0, line.find(' '));
    if (!tolerated.contains(name)) out.push_back(line);
  }
  return out;
}

}  // namespace kavren::testing
