// Prints what the node reports about its host, for the end-to-end tests that run it in private namespaces:
//   kavren-hostinfo fingerprint   {"fingerprint":..., "log":..., "components":[...]}
//   kavren-hostinfo stats         the heartbeat's statistics record
//   kavren-hostinfo packages      {"version":..., "manager":..., "elapsed_ms":..., "children":[pids still ours]}
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/hostfp.h"
#include "agent/node_stats.h"
#include "agent/package_state.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

using namespace kavren;

// Processes whose parent is this one: a probe that left one behind (running or a zombie) shows here.
std::vector<int64_t> Children() {
  std::vector<int64_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto status = base::ReadFile(e.path().string() + "/status");
    if (!status) continue;
    for (const auto& line : base::Split(*status, "\n")) {
      if (line.starts_with("PPid:") && base::TrimSpace(std::string_view(line).substr(5)) == self) {
        if (auto pid = base::ParseInt(e.path().filename().string())) out.push_back(*pid);
      }
    }
  }
  return out;
}

int Fingerprint() {
  base::json::Writer w;
  w.BeginObject();
  std::string fp = agent::CurrentEnrollmentHostFingerprint();
  w.Key("fingerprint").String(fp);
  w.Key("log").String(agent::LocalFingerprintForLog(fp));
  w.Key("components").BeginArray();
  for (const auto& c : agent::enrollmentHostFingerprintComponents()) w.String(c);
  w.EndArray();
  w.EndObject();
  std::puts(w.str().c_str());
  return 0;
}

int Packages() {
  auto start = std::chrono::steady_clock::now();
  agent::PackageState st = agent::detectAgentPackageVersion();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  base::json::Writer w;
  w.BeginObject();
  w.Key("version").String(st.Version);
  w.Key("manager").String(st.Manager);
  w.Key("elapsed_ms").Int(elapsed.count());
  w.Key("children").BeginArray();
  for (int64_t pid : Children()) w.Int(pid);
  w.EndArray();
  w.EndObject();
  std::puts(w.str().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "fingerprint") return Fingerprint();
  if (cmd == "stats") {
    std::puts(agent::CollectNodeStats().ToJson().c_str());
    return 0;
  }
  if (cmd == "packages") return Packages();
  std::fprintf(stderr, "usage: kavren-hostinfo fingerprint|stats|packages\n");
  return 2;
}
