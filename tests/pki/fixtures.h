// Certificates made once per test run by tests/pki/make_fixtures.sh (openssl CLI), read by name.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/process.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace kavren::pki::testing {

class Fixtures {
 public:
  static const Fixtures& Get() {
    static const std::unique_ptr<Fixtures> f(new Fixtures());
    return *f;
  }
  // The file's content ("ca-a.pem"); the one-value files (.id, .sha256, .notafter) come back trimmed.
  std::string operator[](const std::string& name) const {
    std::ifstream in(dir_.File(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::string s(std::istreambuf_iterator<char>(in), {});
    if (name.ends_with(".pem")) return s;
    return std::string(base::TrimSpace(s));
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }

 private:
  Fixtures() {
    const std::string script = std::string(KAVREN_TEST_SOURCE_DIR) + "/tests/pki/make_fixtures.sh";
    auto r = base::RunCommand({"sh", "-c", "cd \"$1\" && sh \"$2\"", "sh", dir_.Path(), script}, "",
                              60 * base::kSecond);
    if (!r || r->exitCode != 0) {
      throw std::runtime_error("make_fixtures.sh failed: " + (r ? r->stderrText : r.error().Message()));
    }
  }
  kavren::testing::TempDir dir_;
};

}  // namespace kavren::pki::testing
