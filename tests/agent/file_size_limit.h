// A test's stand-in for a full disk: while it lives, files this process writes cannot grow past `bytes`
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails instead of the process). Sockets and pipes are
// not limited, so the fake coordinator and the logger go on working.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace kavren::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Whether the limit is in force.
  bool Ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*handler_)(int) = nullptr;
  bool ok_ = false;
};

}  // namespace kavren::testing
