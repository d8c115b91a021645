// mesh_fake (tests/support/mesh_fake.cpp, its flags in `mesh_fake --help`) as a child process for tests and
// benches: started with a leaf certificate and CA of MeshCerts plus the caller's flags, its "READY" line
// awaited, its JSON event lines collected by a reader thread. Destroying the object kills the child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/mesh_certs.h"

namespace kavren::testing {

class MeshFakeProcess {
 public:
  // Where the binary is: $KAVREN_MESH_FAKE when set, else the build's own mesh_fake.
  static std::string BinaryPath();

  // flags: mesh_fake's own flags ("--mode=relay", "--hybrid=stall", "--service=web=0x00:echo", ...); the
  // certificate flags and --exit-on-stdin-eof are added. Throws std::runtime_error when the child does not
  // print its READY line within 20 s.
  MeshFakeProcess(const std::vector<std::string>& flags, const MeshLeaf& leaf, const std::string& caFile);
  ~MeshFakeProcess();
  MeshFakeProcess(const MeshFakeProcess&) = delete;
  MeshFakeProcess& operator=(const MeshFakeProcess&) = delete;

  // The bound UDP address, "127.0.0.1:port".
  const std::string& Address() const { return address_; }
  // Every event line so far, oldest first.
  std::vector<nlohmann::json> Events() const;
  // The first event named `name` (its "event" key) that matches `also`, waiting at most `limit`; nothing when
  // none came.
  std::optional<nlohmann::json> WaitEvent(const std::string& name, std::chrono::milliseconds limit,
                                          const std::function<bool(const nlohmann::json&)>& also = {}) const;

 private:
  void ReadLoop();
  std::optional<base::RunningCommand> cmd_;
  int out_ = -1;
  std::string address_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  std::string pending_;  // a partial line
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace kavren::testing
