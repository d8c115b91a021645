/*
 * Creates two unrelated CAs and one server certificate under each by running openssl through the
 * shell.
 */
#include "test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kavren::testing {

// ASSERT_EQ returns from the function on failure, which is why this one must be void.
void RunOrFail(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

void MakeTestCertificates(const TempDir& dir) {
  const std::string d = dir.Path();
  for (const char* n : {"1", "2"}) {
    const std::string ca = d + "/ca" + n, leaf = d + "/leaf" + n;
    RunOrFail("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca-" +
              std::string(n) + " -keyout " + ca + ".key -out " + ca + ".pem");
    RunOrFail("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + leaf +
              ".key -out " + leaf + ".csr");
    // TLS clients match an IP address against the subjectAltName, so the common name alone would
    // not do.
    RunOrFail("printf 'subjectAltName=IP:127.0.0.1\\n' > " + leaf + ".ext");
    RunOrFail("openssl x509 -req -in " + leaf + ".csr -CA " + ca + ".pem -CAkey " + ca +
              ".key -CAcreateserial -days 2 -extfile " + leaf + ".ext -out " + leaf + ".pem");
  }
}

}  // namespace kavren::testing
