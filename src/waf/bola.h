// Detection of cross-tenant object access (broken object-level authorisation): the first tenant seen touching
// an object becomes its owner for a while, and a request of another tenant for that object is reported.
//
// The cache is a least-recently-used table with a life per entry counted from its last use; it has no task of
// its own (an expired entry leaves when its key is looked up again or when it falls off the old end).
//
// Threading: every member function is safe from any thread; CheckAndRecord and Clear hold one mutex for their
// run, the counters are atomics readable without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/time.h"

namespace kavren::waf {

inline constexpr int64_t kDefaultBOLAMaxSize = 10000;
inline constexpr base::Duration kDefaultBOLATTL = base::kHour;
// Requests whose tenant or host text is longer are not checked (see Engine's BOLA check).
inline constexpr std::size_t kMaxBOLATenantBytes = 256;
inline constexpr std::size_t kMaxBOLAHostBytes = 253;  // the longest DNS name

struct BOLACheck {
  bool crossTenant = false;
  std::string ownerTenant;  // the object's owner when it was known; "" for a new object
};

class BOLACache {
 public:
  // maxSize 0 or below becomes kDefaultBOLAMaxSize, ttl 0 or below kDefaultBOLATTL; now is read once per call.
  BOLACache(int64_t maxSize, base::Duration ttl, base::NowFunc now = base::SystemNow());
  BOLACache(const BOLACache&) = delete;
  BOLACache& operator=(const BOLACache&) = delete;

  // Records tenantID as the owner of a new (or expired) objectID, or refreshes a live entry's life and
  // recency. A live entry owned by another tenant gives crossTenant with that owner, who stays the owner.
  BOLACheck CheckAndRecord(std::string_view objectID, std::string_view tenantID);
  // Drops every entry; the counters keep counting (they describe the cache's life, not its content).
  void Clear();

  std::size_t Size() const;
  int64_t MaxSize() const { return maxSize_; }
  base::Duration TTL() const { return ttl_; }
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t CrossTenant() const { return crossTenant_.load(std::memory_order_relaxed); }
  uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
  uint64_t Expirations() const { return expirations_.load(std::memory_order_relaxed); }

 private:
  struct bolaEntry {
    std::string objectID;
    std::string tenantID;
    base::Time expiresAt;
  };
  using Order = std::list<bolaEntry>;  // most recently used first

  const int64_t maxSize_;
  const base::Duration ttl_;
  const base::NowFunc now_;
  mutable std::mutex mu_;
  Order order_;
  // Keys view the objectID of their entry in order_, whose nodes never move.
  std::unordered_map<std::string_view, Order::iterator> items_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, crossTenant_{0}, evictions_{0}, expirations_{0};
};

std::unique_ptr<BOLACache> NewBOLACache(int64_t maxSize, base::Duration ttl, base::NowFunc now = base::SystemNow());

// "KAVREN_WAF_BOLA_ENABLED", trimmed and lower-cased: unset, "", "true", "1", "yes" and "on" switch the
// detector on, anything else off.
bool bolaEnabledFromEnv();
// "KAVREN_WAF_BOLA_MAX_SIZE": a positive integer after trimming, else kDefaultBOLAMaxSize.
int64_t bolaMaxSizeFromEnv();
// "KAVREN_WAF_BOLA_TTL_SECONDS": a positive integer of seconds after trimming, else kDefaultBOLATTL. A count
// of seconds beyond what a duration holds is taken as the longest duration.
base::Duration bolaTTLFromEnv();

// The forms above applied to a value (nullopt: the variable is unset).
bool parseBOLAEnabled(std::optional<std::string_view> value);
int64_t parseBOLAMaxSize(std::optional<std::string_view> value);
base::Duration parseBOLATTL(std::optional<std::string_view> value);

// The tenant a bearer token claims: the payload of "Bearer <header>.<payload>.<signature>" (the scheme in any
// case), decoded as unpadded URL-safe base64 or else standard base64, must be a JSON object; the tenant is the
// first of "tenant_id", "tenantId", "tid", "org_id", "orgId", "oid", "workspace_id", "workspaceId", "aud",
// "tenant", "org", "workspace" that holds a non-empty string. The signature is not checked: the tenant only
// labels ownership for this detector, it grants nothing. "" when there is none.
std::string extractTenantFromJWT(std::string_view authorization);

// The object a URL path names: the collection ("users", "orders", ... 28 known names) and the id after it (a
// letter or digit, then up to 127 letters, digits, "_" or "-"), from the first such segment pair.
struct BOLAObject {
  std::string_view collection;
  std::string_view id;
};
std::optional<BOLAObject> extractObjectIDFromURL(std::string_view path);

}  // namespace kavren::waf
