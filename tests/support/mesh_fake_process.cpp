/*
 * Launches the child, takes its address from the first output line, then hands the same pipe to a
 * background thread. That thread splits the output into lines, parses them and appends to events_
 * under mu_, signalling changed_. Events and WaitEvent read that list under the same lock, so
 * tests may call them while output is still arriving.
 */
#include "support/mesh_fake_process.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/deadlines.h"

#ifndef KAVREN_MESH_FAKE_BIN
#define KAVREN_MESH_FAKE_BIN "mesh_fake"
#endif

namespace kavren::testing {

std::string MeshFakeProcess::BinaryPath() {
  const char* env = std::getenv("KAVREN_MESH_FAKE");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : KAVREN_MESH_FAKE_BIN;
}

MeshFakeProcess::MeshFakeProcess(const std::vector<std::string>& flags, const MeshLeaf& leaf,
                                 const std::string& caFile) {
  std::vector<std::string> argv{BinaryPath(), "--cert=" + leaf.certFile, "--key=" + leaf.keyFile, "--ca=" + caFile,
                                "--exit-on-stdin-eof"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto cmd = base::StartCommand(argv);
  if (!cmd) throw std::runtime_error("start mesh_fake: " + cmd.error().Message());
  cmd_.emplace(std::move(*cmd));
  out_ = cmd_->TakeStdout();
  // The READY line, read here so that a failing start is reported by the constructor.
  std::string line;
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(std::chrono::seconds(20));
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading one byte at a time stops exactly at the newline, so event lines that follow stay in
    // the pipe for ReadLoop.
    if (::read(out_, &c, 1) != 1) break;
    line.push_back(c);
  }
  if (!line.starts_with("READY ") || line.back() != '\n') {
    cmd_.reset();
    ::close(out_);
    throw std::runtime_error("mesh_fake did not start (" + argv[0] + "): " + line);
  }
  address_ = line.substr(6, line.size() - 7);
  reader_ = std::thread([this] { ReadLoop(); });
}

MeshFakeProcess::~MeshFakeProcess() {
  cmd_.reset();  // kills and reaps the child, so the reader sees the end of its output
  // Joined before the close, so the reader never uses a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void MeshFakeProcess::ReadLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    pending_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      // A line that is not JSON is kept as a text so that a test's failure message shows it.
      auto v = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
      if (v.is_discarded()) v = nlohmann::json{{"event", "unparsed"}, {"text", pending_.substr(0, nl)}};
      events_.push_back(std::move(v));
      pending_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Set under mu_ so that a waiter cannot miss it between its check and its sleep.
  ended_ = true;
  changed_.notify_all();
}

std::vector<nlohmann::json> MeshFakeProcess::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The predicate runs with mu_ held, so it must not call Events or WaitEvent on this object.
std::optional<nlohmann::json> MeshFakeProcess::WaitEvent(
    const std::string& name, std::chrono::milliseconds limit,
    const std::function<bool(const nlohmann::json&)>& also) const {
  std::unique_lock lock(mu_);
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(limit);
  for (;;) {
    for (const auto& e : events_) {
      if (e.value("event", "") == name && (!also || also(e))) return e;
    }
    if (ended_ || changed_.wait_until(lock, end) == std::cv_status::timeout) {
      // An event may be added just as the wait times out, so the list is searched once more.
      for (const auto& e : events_) {
        if (e.value("event", "") == name && (!also || also(e))) return e;
      }
      return std::nullopt;
    }
  }
}

}  // namespace kavren::testing
