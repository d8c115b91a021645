/*
 * Keeps a least-recently-used cache in two linked structures: entries_ finds a session by header,
 * and order_ ranks the same headers by last use. Each entry stores the iterator of its own list
 * node, so a hit or an eviction needs no search of the list. SessionVersions is a separate table
 * that neither reads nor changes the cache.
 */
#include "ingress/session_cache.h"

#include <utility>

namespace kavren::ingress {

// A missing clock falls back to the system clock, and a capacity of 0 counts as 1.
SessionCache::SessionCache(base::NowFunc now, std::size_t capacity)
    : now_(now ? std::move(now) : base::SystemNow()), capacity_(capacity == 0 ? 1 : capacity) {}

// The list node goes first, because its iterator lives in the map entry that is destroyed next.
// The caller holds mu_ and must not pass end().
void SessionCache::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  order_.erase(it->second.pos);
  entries_.erase(it);
}

std::optional<authSession> SessionCache::Lookup(const std::string& header) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(header);
  if (it == entries_.end()) return std::nullopt;
  const base::Time& exp = it->second.session.ExpiresAt;
  if (!exp.IsZero() && exp.Before(now)) {
    eraseLocked(it);
    return std::nullopt;
  }
  // splice relinks the node in place, so the stored pos stays valid.
  order_.splice(order_.end(), order_, it->second.pos);
  return it->second.session;
}

void SessionCache::Store(const std::string& header, authSession session) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(header);
  if (it != entries_.end()) {
    it->second.session = std::move(session);
    order_.splice(order_.end(), order_, it->second.pos);
    return;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) eraseLocked(entries_.find(order_.front()));
  // With capacity 2 and a, b stored in that order, a Lookup of a leaves b in front, so storing c
  // drops b.
  order_.push_back(header);
  entries_.emplace(header, Entry{std::move(session), std::prev(order_.end())});
}

std::size_t SessionCache::Cleanup() {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const base::Time& exp = it->second.session.ExpiresAt;
    // Erasing invalidates the current iterator, so its successor is taken beforehand.
    auto next = std::next(it);
    if (!exp.IsZero() && exp.Before(now)) {
      eraseLocked(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

std::size_t SessionCache::InvalidateUser(std::string_view userID) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.session.UserID == userID) {
      eraseLocked(it);
      ++removed;
    }
    it = next;
  }
  return removed;
}

std::size_t SessionCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool SessionCache::Contains(const std::string& header) const {
  std::lock_guard lock(mu_);
  return entries_.contains(header);
}

void SessionCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
}

// With 5 stored, a session of version 4 is revoked and one of version 5 is not.
bool SessionVersions::IsRevoked(std::string_view userID, int64_t v) const {
  if (userID.empty() || v <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = versions_.find(std::string(userID));
  return it != versions_.end() && v < it->second;
}

void SessionVersions::Update(std::string_view userID, int64_t v) {
  if (userID.empty() || v <= 0) return;
  std::lock_guard lock(mu_);
  int64_t& stored = versions_[std::string(userID)];
  if (v > stored) stored = v;
}

std::optional<int64_t> SessionVersions::Get(std::string_view userID) const {
  std::lock_guard lock(mu_);
  auto it = versions_.find(std::string(userID));
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

void SessionVersions::Clear() {
  std::lock_guard lock(mu_);
  versions_.clear();
}

}  // namespace kavren::ingress
