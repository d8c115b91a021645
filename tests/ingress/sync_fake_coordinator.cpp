/*
 * Runs the fake coordinator script as a child process, drives it over HTTP, and gathers log lines
 * for assertions. The constructor starts the script with its stdin and stdout on pipes and waits
 * for a READY line that carries the chosen port. After that, scripting answers and reading back
 * requests both go through Control, which sends one request and returns the parsed answer. The
 * child is told to exit when its stdin ends, so the destructor closes that pipe before it signals.
 * CapturedLog stands apart: its logger appends raw lines under a mutex, and they are parsed only
 * when read.
 */
#include "sync_fake_coordinator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "agent/http_client.h"
#include "base/context.h"

extern char** environ;

namespace kavren::ingress::testing {

SyncFakeCoordinator::SyncFakeCoordinator() {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  if (src == nullptr) throw std::runtime_error("KAVREN_SOURCE_DIR is not set");
  std::vector<std::string> args = {"python3", std::string(src) + "/tests/support/fake_coordinator.py",
                                   "--host", "127.0.0.1", "--port", "0", "--exit-on-stdin-eof"};
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's ends out of the child: the dup2 copies on 0 and 1 do not carry
  // the flag, while the originals close at exec. If the child inherited in[1], closing it here
  // would never give its stdin an end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waiting in 200 ms slices lets the loop look at the 20 s deadline again even when the script
    // prints nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error("fake coordinator did not start: " + line);
  // READY and its blank take six characters, and stoi stops at the newline, so "READY 40123\n"
  // gives 40123.
  port_ = std::stoi(line.substr(6));
}

SyncFakeCoordinator::~SyncFakeCoordinator() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Up to 100 polls 50 ms apart give the child about 5 s to leave. SIGKILL follows, and the last
    // waitpid blocks so that no zombie is left.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

nlohmann::json SyncFakeCoordinator::Control(const std::string& method, const std::string& op,
                                            const std::string& body) {
  server::HTTPClientConfig cfg;
  cfg.Timeout = 20 * base::kSecond;
  cfg.UseEnvironmentProxy = false;
  agent::HTTPClient client(cfg);
  agent::HTTPRequest req;
  req.Method = method;
  req.URL = URL() + "/_fake/" + op;
  req.Body = body;
  // Not pooled: a test's own call must not find this connection and replay on it.
  req.Headers.emplace_back("Connection", "close");
  auto resp = RunAwait(client.Do(base::Context::Background(), req));
  // Any status but 200 throws, so a test stops at a failed control call rather than going on with
  // an unscripted fake.
  if (!resp || resp->Status != 200) {
    throw std::runtime_error("fake control " + op + " failed: " + (resp ? resp->Body : resp.error().Message()));
  }
  return nlohmann::json::parse(resp->Body);
}

void SyncFakeCoordinator::SetAnswer(const nlohmann::json& answer) { Control("POST", "answer", answer.dump()); }

void SyncFakeCoordinator::SetServices(const std::vector<nlohmann::json>& services, const std::string& updatedAt) {
  SetAnswer({{"path", "/v1/ingress/config"},
             {"status", 200},
             {"body", {{"updated_at", updatedAt}, {"services", nlohmann::json(services)}}}});
}

void SyncFakeCoordinator::ExpectToken(const std::string& path, const nlohmann::json& token) {
  Control("POST", "tokens", nlohmann::json{{path, token}}.dump());
}

void SyncFakeCoordinator::Reset() { Control("POST", "reset", "{}"); }

nlohmann::json SyncFakeCoordinator::Requests(const std::string& path) {
  // Paths used here need no escaping beyond "/".
  return Control("GET", "requests?path=" + path, "");
}

nlohmann::json SyncFakeCoordinator::Violations() { return Control("GET", "violations", ""); }

std::vector<nlohmann::json> SyncFakeCoordinator::StatusReports() {
  std::vector<nlohmann::json> out;
  for (const auto& r : Requests("/v1/ingress/status")) {
    out.push_back(nlohmann::json::parse(r["body"].get<std::string>())["services"]);
  }
  return out;
}

CapturedLog::CapturedLog() {
  // The callback shares ownership of the lines but holds the mutex by address, so nothing may log
  // through this logger once the CapturedLog is destroyed.
  auto lines = lines_;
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

}  // namespace kavren::ingress::testing
