// Test helpers of the agent TLS tests: a scratch directory and certificates made with the openssl tool.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace kavren::testing {

// Runs a shell command line made only of test-owned paths; fails the test when it exits non-zero.
void RunOrFail(const std::string& command);

// In dir: ca1.pem/ca1.key (a CA), leaf1.pem/leaf1.key (127.0.0.1, issued by ca1), ca2.pem/ca2.key and
// leaf2.pem/leaf2.key (the same from an unrelated CA).
void MakeTestCertificates(const TempDir& dir);

}  // namespace kavren::testing
