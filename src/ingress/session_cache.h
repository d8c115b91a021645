// Coordinator sessions of user- and team-restricted routes, cached by the full value of the client's
// Authorization header (least recently used evicted beyond 10,000), and the session versions the
// coordinator announces, which revoke older cached sessions of a user.
//
// Thread-safe: SessionCache and SessionVersions each guard their table with one mutex of their own; neither
// is held across a network call or while the other is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace kavren::ingress {

struct authSession {
  std::string UserID;
  std::vector<std::string> TeamIDs;
  base::Time ExpiresAt;  // zero: no expiry
  int64_t Version = 0;   // 0 or less: the session carries no version
};

inline constexpr std::size_t kSessionCacheCapacity = 10000;

class SessionCache {
 public:
  explicit SessionCache(base::NowFunc now = base::SystemNow(), std::size_t capacity = kSessionCacheCapacity);

  // The cached session for header, made the most recently used; an expired one is dropped and not found.
  std::optional<authSession> Lookup(const std::string& header);
  // Stores (or replaces) the session as the most recently used, evicting the least recently used entries
  // beyond the capacity.
  void Store(const std::string& header, authSession session);
  // Drops every expired session; returns how many.
  std::size_t Cleanup();
  // Drops every session of userID; returns how many.
  std::size_t InvalidateUser(std::string_view userID);
  std::size_t Size() const;
  bool Contains(const std::string& header) const;
  void Clear();

 private:
  struct Entry {
    authSession session;
    std::list<std::string>::iterator pos;
  };
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  base::NowFunc now_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // least recently used first; names exactly the keys of entries_
  std::unordered_map<std::string, Entry> entries_;
};

class SessionVersions {
 public:
  // True only when a version is known for userID and v (above 0) is lower than it.
  bool IsRevoked(std::string_view userID, int64_t v) const;
  // Raises the user's version to v; versions never go down. Ignores an empty user or v <= 0.
  void Update(std::string_view userID, int64_t v);
  std::optional<int64_t> Get(std::string_view userID) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> versions_;
};

}  // namespace kavren::ingress
