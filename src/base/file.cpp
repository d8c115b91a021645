/*
 * Replaces and reads whole files through POSIX descriptors. A write goes to a temporary file next
 * to the target and takes over the target's name by one rename, after the data has been synced.
 * Both readers open the file in their own way, then hand the descriptor to a shared loop that caps
 * the size and closes it. Failures come back as Error values, with two sentinels that let callers
 * tell a missing file and a failed rename from the rest.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace kavren::base {
namespace {

constexpr int kTempNameAttempts = 8;  // a collision of 64 random bits means a planted name; give up soon

Error ErrnoError(std::string_view step, const std::string& file, int err) {
  return Errorf("{} {}: {}", step, file, std::strerror(err));
}

// "no such file or directory": the errno text as Go's os package words it, which read errors quote.
std::string LowerErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", std::strerror(errno)));
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> RandomSuffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

const Error ErrRenameFailed = Error::Sentinel("rename failed");
const Error ErrNotExist = Error::Sentinel("file does not exist");

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat, and
  // because for "a/b/" the recursion has already created "a/b".
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", dir, errno));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = DirName(path);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = RandomSuffix();
    if (!suffix) return Fail(suffix.error());
    // "/etc/a.key" gives "/etc/.a.key.tmp-" plus the suffix. Staying in the target's directory
    // matters because rename cannot cross file systems.
    tmp = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base + ".tmp-" + *suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name that is already taken is worth a new suffix; another error, or the eighth
    // collision, ends the loop.
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= kTempNameAttempts)) {
      return Fail(ErrnoError("create", tmp, errno));
    }
  }
  // Holds the first failure: later steps are skipped once it is set, apart from close, which must
  // still run to release the descriptor.
  Status st;
  if (::fchmod(fd, 0600) != 0) st = Fail(ErrnoError("chmod", tmp, errno));
  if (st) st = WriteAll(fd, data);
  // Must precede the rename: after a crash the new name could otherwise refer to data that never
  // reached the disk.
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("fsync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(ErrRenameFailed.WithMessage(ErrnoError("rename to", path, errno).Message()));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename is durable once the directory entry is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

Error OpenError(const std::string& path, int err) {
  Error e = Errorf("open {}: {}", path, LowerErrnoText(err));
  // Only ENOENT carries the sentinel, so a permission error, for example, does not answer Is() for
  // ErrNotExist.
  return err == ENOENT ? ErrNotExist.WithMessage(e.Message()) : e;
}

// Reads fd to its end and closes it.
Result<std::string> ReadAndClose(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, LowerErrnoText(err)));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past maxBytes; a file of exactly maxBytes is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return Fail(Errorf("read {}: larger than {} bytes", path, maxBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError(path, errno));
  return ReadAndClose(fd, path, maxBytes);
}

Result<RegularFile> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; on a regular file it changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(OpenError(path, errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so type and mode belong to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("stat {}: {}", path, LowerErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("read {}: not a regular file", path));
  }
  auto content = ReadAndClose(fd, path, maxBytes);
  if (!content) return Fail(content.error());
  return RegularFile{std::move(*content), static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace kavren::base
