/*
 * Keeps ACME certificates and keys as files in one directory and reads them back. Get, Put and
 * Exists first pass the name through ValidEntryName, which strips a key-type suffix and hands the
 * rest to ValidACMEHost; only then does Join build a path. The object holds just the directory
 * string, so the files are the whole state. ErrCacheMiss lets a caller tell an absent entry from a
 * failed read.
 */
#include "acme/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace kavren::acme {
namespace {

constexpr std::size_t kMaxEntryBytes = 1u << 20;  // a key and a chain are a few KiB

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

const base::Error ErrCacheMiss = base::Error::Sentinel("acme: cache miss");

bool ValidACMEHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  int labels = 0;
  std::size_t start = 0;
  bool allDigits = true;
  // The bound is <= so that a trailing dot is seen: for "a.b." start reaches 4, the size, and the
  // empty last label is refused.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::size_t end = dot == std::string_view::npos ? host.size() : dot;
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && c != '-') return false;
      if (!digit) allDigits = false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Four numeric labels read as an IPv4 address; the CA would not issue for it under a dns identifier.
  return labels >= 2 && !allDigits;
}

bool DiskCache::ValidEntryName(std::string_view name) {
  if (name == kAccountKeyEntry) return true;
  // "a.example+rsa" is checked as "a.example". A host cannot contain "+", so a suffixed entry
  // never shares a file with a bare host.
  for (std::string_view suffix : {"+rsa", "+ecdsa"}) {
    if (name.ends_with(suffix)) return ValidACMEHost(name.substr(0, name.size() - suffix.size()));
  }
  return ValidACMEHost(name);
}

base::Result<std::string> DiskCache::Get(std::string_view name) const {
  if (!ValidEntryName(name)) return base::Fail("acme host is invalid");
  std::string path = Join(dir_, name);
  // A missing directory also gives ENOENT and so counts as a miss; a symbolic link as the last
  // component fails with another error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(ErrCacheMiss);
    return base::Fail(base::Errorf("acme: read cache {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("acme: read cache {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so out never holds more than 1048576 + 16384 bytes; an entry of
    // exactly 1 MiB still passes.
    if (out.size() > kMaxEntryBytes) {
      ::close(fd);
      return base::Fail(base::Errorf("acme: read cache {}: larger than {} bytes", path, kMaxEntryBytes));
    }
  }
  ::close(fd);
  return out;
}

bool DiskCache::Exists(std::string_view name) const {
  if (!ValidEntryName(name)) return false;
  struct stat st {};
  return ::stat(Join(dir_, name).c_str(), &st) == 0;
}

std::size_t DiskCache::CountHosts() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // A host needs two labels and admits no "+", so ".", ".." and suffixed entries are not
    // counted.
    if (ValidACMEHost(e->d_name)) ++n;
  }
  ::closedir(d);
  return n;
}

base::Status DiskCache::Put(std::string_view name, std::string_view data) const {
  if (!ValidEntryName(name)) return base::Fail("acme host is invalid");
  // With an empty dir_ Join would return the bare name, a path in the working directory.
  if (dir_.empty()) return base::Fail("acme: cache dir is empty");
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("acme: create cache dir {}: {}", dir_, std::strerror(errno)));
  }
  // The private keys inside must not be readable by others, whatever the umask made of an older directory.
  ::chmod(dir_.c_str(), 0700);
  std::string path = Join(dir_, name);
  if (auto st = base::WriteFileAtomic(path, data); !st) {
    return base::Fail(st.error().Wrap(base::Errorf("acme: write cache {}: ", path).Message()));
  }
  return {};
}

}  // namespace kavren::acme
