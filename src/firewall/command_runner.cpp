/*
 * Looks a program up, runs it through base::RunCommand and folds the possible outcomes into one
 * CommandOutput, where err is empty only for exit status 0. The runner holds no state between
 * calls.
 */
#include "firewall/command_runner.h"

#include <unistd.h>

#include <cstdlib>

#include "base/process.h"
#include "base/strings.h"

namespace kavren::firewall {

namespace {

class realCommandRunner final : public CommandRunner {
 public:
  CommandOutput Run(const base::ContextPtr& ctx, const std::string& name, const std::optional<std::string>& stdinText,
                    const std::vector<std::string>& args) override {
    CommandOutput out;
    // The lookup only decides whether to go on and gives a clear error early; argv keeps the name
    // as given, not the path found.
    if (!LookPath(name)) {
      out.err = base::Errorf("exec: \"{}\": executable file not found in $PATH", name);
      return out;
    }
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(name);
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = base::RunCommand(argv, stdinText ? std::string_view(*stdinText) : std::string_view(), ctx);
    if (!res) {
      out.err = res.error();
      return out;
    }
    // Output is kept for failed exits too, so callers can search or quote stderr when err is set.
    out.stdoutText = std::move(res->stdoutText);
    out.stderrText = std::move(res->stderrText);
    if (res->exitCode == -1) out.err = base::Error("signal: killed");
    else if (res->exitCode != 0) out.err = base::Errorf("exit status {}", res->exitCode);
    return out;
  }
};

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

CommandRunnerPtr NewRealCommandRunner() { return std::make_shared<realCommandRunner>(); }

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view dir : base::Split(path, ":")) {
    // An empty PATH entry means the current directory: for "/bin::/sbin" and the name nft the
    // candidates are /bin/nft, ./nft and /sbin/nft, and the first executable one wins.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kavren::firewall
