// Writing small private files (keys, certificates, secrets) so that a reader sees the old content or the new,
// never a part, and nothing planted in the directory can redirect the write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::base {

inline constexpr std::size_t kReadFileDefaultMax = 16u << 20;

// Replaces the file at path with data, mode 0600: the bytes go to a new temporary file beside it (random
// name, O_EXCL and O_NOFOLLOW, so concurrent writers never share one and no link placed in the directory is
// followed or truncated), which is synced, renamed over path, and the directory synced. The directory must
// exist. The mode is set on the open descriptor, so the process umask cannot widen or narrow it and a file
// that was 0644 before is 0600 after. On failure path is unchanged and the temporary file removed; the error
// names the step, and one from the final rename wraps ErrRenameFailed (callers that report the two phases
// apart ask for it).
Status WriteFileAtomic(const std::string& path, std::string_view data);
extern const Error ErrRenameFailed;

// The whole content of a file, read until end of file (so /proc and /sys files, which report size 0, read
// whole). At most maxBytes are accepted; a longer file is an error, so a wrong path cannot exhaust memory.
// Errors: "open <path>: no such file or directory", "read <path>: is a directory" (errno text in lower
// case), "read <path>: larger than <n> bytes".
// A missing file's error wraps ErrNotExist.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = kReadFileDefaultMax);
extern const Error ErrNotExist;
// The same for a file that must be a regular one, with its permission bits. Anything else (a FIFO, a device,
// a directory) is refused without waiting for a writer: "read <path>: not a regular file".
struct RegularFile {
  std::string Content;
  unsigned Mode = 0;  // permission bits (st_mode & 07777)
};
Result<RegularFile> ReadRegularFile(const std::string& path, std::size_t maxBytes = kReadFileDefaultMax);
// Creates dir and every missing parent with mode (before the umask), as `mkdir -p`; an existing directory is
// no error, an existing non-directory is.
Status MakeDirs(const std::string& dir, unsigned mode = 0755);
// The directory part of path ("." when it has none, "/" for a file in the root).
std::string DirName(const std::string& path);

}  // namespace kavren::base
