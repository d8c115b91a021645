// The on-disk certificate cache: one directory (mode 0700) of files (mode 0600), each written whole through a
// temporary file, fsync and rename, so a reader never sees half a file. A host's certificate is the file named
// exactly after the host (its private key, then the chain leaf first); other entries (the account key) have
// names containing "+".
//
// Every name is checked before the file system is touched: a host must pass ValidACMEHost, so client-chosen
// server names such as "../x", "a/b", "h+rsa" or one holding NUL never become a path.
//
// Threading: the calls block on the file system; run them on the blocking pool. Safe from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::acme {

inline constexpr char kAccountKeyEntry[] = "acme_account+key";

// An LDH DNS name in lower case: at most 253 characters, two or more labels of 1 to 63 characters from
// [a-z0-9-], no label beginning or ending with "-". IP literals and wildcards are not host names here.
bool ValidACMEHost(std::string_view host);

class DiskCache {
 public:
  explicit DiskCache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // The entry's bytes; an error naming the entry when it is absent or unreadable (ErrCacheMiss when absent).
  base::Result<std::string> Get(std::string_view name) const;
  // Creates the directory (0700) when missing and replaces the entry atomically (0600).
  base::Status Put(std::string_view name, std::string_view data) const;
  bool Exists(std::string_view name) const;
  // The number of host certificates in the directory (entries named by a valid host); 0 when unreadable.
  std::size_t CountHosts() const;

  // A name this cache may use: a valid host, optionally followed by "+rsa" or "+ecdsa", or the account key.
  static bool ValidEntryName(std::string_view name);

 private:
  std::string dir_;
};

extern const base::Error ErrCacheMiss;  // "acme: cache miss"

}  // namespace kavren::acme
