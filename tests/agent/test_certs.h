// Test helpers of the agent TLS tests: a scratch directory and certificates made with the openssl tool.
#pragma once

#include <string>

namespace kavren::testing {

// A directory under /tmp removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command line made only of test-owned paths; fails the test when it exits non-zero.
void RunOrFail(const std::string& command);

// In dir: ca1.pem/ca1.key (a CA), leaf1.pem/leaf1.key (127.0.0.1, issued by ca1), ca2.pem/ca2.key and
// leaf2.pem/leaf2.key (the same from an unrelated CA).
void MakeTestCertificates(const TempDir& dir);

}  // namespace kavren::testing
