/*
 * Runs the Python fake coordinator as a child process and scripts it over HTTP. The constructor
 * spawns it and blocks until the child prints its port, so a constructed object is ready for
 * requests. The scripting and query methods all go through Control, which opens a fresh connection
 * per call and throws when the transfer fails or the status is not 200. Stop ends the child, both
 * from the destructor and from the constructor's own failure paths.
 */
#include "support/fake_coordinator_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. Passing it to the spawn call gives the child the
// test's environment.
extern char** environ;

namespace kavren::testing {

FakeCoordinatorProcess::FakeCoordinatorProcess(std::string tlsCert, std::string tlsKey, std::string caFile)
    : tls_(!tlsCert.empty()), caFile_(std::move(caFile)) {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  if (src == nullptr) throw std::runtime_error("KAVREN_SOURCE_DIR is not set");
  // Port 0 lets the system choose a free port, so parallel tests do not collide. Exiting at end of
  // input ties the child to this process: if the test dies without running destructors, the kernel
  // closes the pipe and the child sees it.
  std::vector<std::string> args = {"python3", std::string(src) + "/tests/support/fake_coordinator.py",
                                   "--host", "127.0.0.1", "--port", "0", "--exit-on-stdin-eof"};
  if (tls_) {
    args.insert(args.end(), {"--tls-cert", tlsCert, "--tls-key", tlsKey});
  }
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of spawned processes. A child that inherited
  // the write end of its own stdin would never see end of input. The dup2 actions below produce
  // descriptors 0 and 1 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // These pointers refer to the strings in args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    // After a failed spawn the content of pid_ is unspecified, so it is reset before Stop runs;
    // Stop then just closes the stdin pipe.
    pid_ = -1;
    ::close(out[0]);
    Stop();
    throw std::runtime_error("cannot start python3");
  }
  // "READY <port>\n", within a bounded wait.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll returns to the loop condition, so the 20 s bound is checked
    // again at least about every 200 ms.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero bytes means the child closed its output, usually by exiting early; waiting longer would
    // bring nothing.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.rfind("READY ", 0) != 0) {
    // The destructor does not run for a constructor that throws: end the child here.
    Stop();
    throw std::runtime_error("fake coordinator did not start: " + line);
  }
  // The prefix "READY " is six characters long and stoi stops at the line feed, so "READY 40123\n"
  // gives 40123.
  port_ = std::stoi(line.substr(6));
}

FakeCoordinatorProcess::~FakeCoordinatorProcess() { Stop(); }

// Can be called repeatedly, since both fields are reset before the work is done. The check for a
// positive pid matters: kill with -1 would signal every process the user may signal. Clearing pid_
// first also prevents signalling a number the system may have reused after the child was reaped.
void FakeCoordinatorProcess::Stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ <= 0) return;
  pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  // Allows 100 waits of 50 ms, about 5 s, for a normal exit before SIGKILL. The waitpid calls also
  // reap the child, so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string FakeCoordinatorProcess::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

namespace {
// libcurl may deliver one body in several pieces, hence the append. Returning any count other than
// the one received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(data, size * n);
  return size * n;
}
}  // namespace

nlohmann::json FakeCoordinatorProcess::Control(const std::string& method, const std::string& op,
                                               const std::string& body) {
  CURL* e = curl_easy_init();
  if (e == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string url = URL() + "/_fake/" + op;
  std::string answer;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  if (tls_) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  if (method == "POST") {
    // The size must be set before the body: COPYPOSTFIELDS copies that many bytes at once, and
    // without a size it would stop at the first zero byte. Setting the body also turns the request
    // into a POST; any other method value is sent as GET.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Cleanup closes the connection: a client under test never finds it pooled.
  curl_easy_cleanup(e);
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fake control " + op + " failed: " + curl_easy_strerror(rc) + " " + answer);
  }
  return nlohmann::json::parse(answer);
}

void FakeCoordinatorProcess::SetAnswer(const nlohmann::json& answer) { Control("POST", "answer", answer.dump()); }

void FakeCoordinatorProcess::SetServices(const std::vector<nlohmann::json>& services, const std::string& updatedAt) {
  // The nested braces become JSON objects because each inner list is a pair starting with a
  // string.
  SetAnswer({{"path", "/v1/ingress/config"},
             {"status", 200},
             {"body", {{"updated_at", updatedAt}, {"services", nlohmann::json(services)}}}});
}

void FakeCoordinatorProcess::SetWAFRules(const nlohmann::json& rules) {
  SetAnswer({{"path", "/v1/waf/rules"}, {"status", 200}, {"body", rules}});
}

void FakeCoordinatorProcess::ExpectToken(const std::string& path, const nlohmann::json& token) {
  Control("POST", "tokens", nlohmann::json{{path, token}}.dump());
}

void FakeCoordinatorProcess::DropKeptAlive(const std::string& path, const std::string& method, int times) {
  nlohmann::json drop{{"path", path}, {"times", times}};
  if (!method.empty()) drop["method"] = method;
  Control("POST", "drop", drop.dump());
}

void FakeCoordinatorProcess::Reset() { Control("POST", "reset", "{}"); }

nlohmann::json FakeCoordinatorProcess::Requests(const std::string& path) {
  if (path.empty()) return Control("GET", "requests", "");
  // Escaping keeps characters such as & or ? in the path from being read as part of the query. The
  // buffer belongs to libcurl and is released with curl_free once it has been copied.
  char* esc = curl_escape(path.c_str(), static_cast<int>(path.size()));
  if (esc == nullptr) throw std::runtime_error("curl_escape failed");
  std::string op = "requests?path=" + std::string(esc);
  curl_free(esc);
  return Control("GET", op, "");
}

nlohmann::json FakeCoordinatorProcess::WaitForRequests(const std::string& path, std::size_t n,
                                                       std::chrono::milliseconds limit) {
  // The record is fetched before the clock is checked, so even a zero limit gives one answer. On
  // timeout the result may hold fewer than n entries, and callers must check its size.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    nlohmann::json got = Requests(path);
    if (got.size() >= n || std::chrono::steady_clock::now() >= end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

nlohmann::json FakeCoordinatorProcess::Violations() { return Control("GET", "violations", ""); }

std::size_t FakeCoordinatorProcess::Connections(const std::string& path) {
  // The set counts each connection once: requests on connections 3, 3 and 5 give 2.
  std::set<int64_t> ids;
  for (const auto& r : Requests(path)) ids.insert(r["connection"].get<int64_t>());
  return ids.size();
}

std::vector<nlohmann::json> FakeCoordinatorProcess::StatusReports() {
  std::vector<nlohmann::json> out;
  for (const auto& r : Requests("/v1/ingress/status")) {
    // The recorded body is a string containing JSON, so it needs a second parse. A report object
    // without "services" adds a null entry.
    out.push_back(nlohmann::json::parse(r["body"].get<std::string>())["services"]);
  }
  return out;
}

}  // namespace kavren::testing
