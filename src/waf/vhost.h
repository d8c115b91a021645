// Per-host WAF policy: the record the configuration sync stores for each public host, its pure checks, and the
// store that maps hosts to records.
//
// Host keys. Every per-host table of the WAF (this store, the per-host rate buckets, the anomaly rings) is keyed
// by one host normaliser, the same function the edge routes requests with. A key weaker than the router's
// ("Host: mgmt.example.com:" routed to the host but found no policy, so its IP allow list was skipped) or one that
// keeps letter case and port (one client writing the host many ways filled the bucket table) splits one routed
// host into several policy keys. The WAF does not depend on the edge, so the owner passes the edge's normaliser
// in; DefaultHostKey is a plain stand-in for tests and tools.
//
// Threading: the checks are pure and thread-safe. SimpleMapVHostStore is thread-safe; its records are shared,
// never copied, and treated as read-only once stored (a change stores a new record), so a caller keeps using the
// record it looked up without a lock while the store may already hold a newer one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

// Maps a Host text to its table key ("" when it names no host).
using HostNormalizer = std::function<std::string(std::string_view)>;

// Trimmed, ASCII lower-cased, without brackets and port: "Mgmt.Example.com:" and "mgmt.example.com:8443" give
// "mgmt.example.com", "[::1]:443" gives "::1". A bare IPv6 literal (several ":") is kept whole. Idempotent.
std::string DefaultHostKey(std::string_view host);

// One public host's policy. An empty list means no restriction.
struct VHostConfig {
  std::string Host;  // as the coordinator names it; the store key is its normalised form
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedContentTypes;  // an entry ending in "/" accepts a whole type family
  std::vector<std::string> SuppressedRules;
  int RateLimitPerSecond = 0;  // tokens per second per client; 0 or less: no per-host limiter
  int RateLimitBurst = 0;      // bucket size; below 1 means the rate
  bool AnomalyEnabled = false;
  std::vector<std::string> CountryAllowlist;
  std::vector<std::string> CountryDenylist;
  std::vector<std::string> IPAllowlist;  // networks in address/prefix form
};

using VHostConfigPtr = std::shared_ptr<const VHostConfig>;

// Country of a client address ("" when unknown).
class IPCountryResolver {
 public:
  virtual ~IPCountryResolver() = default;
  virtual std::string Resolve(std::string_view ip) const = 0;
};

// The checks. Each accepts a null record and then allows everything.

// False when the country (compared upper-cased; "" when unknown) is on the deny list, or an allow list exists
// and does not name it: an unknown country is refused by an allow list and passes a deny list. True with both
// lists empty.
bool countryListsAllow(const VHostConfig* cfg, std::string_view country);
// countryListsAllow of the resolver's country for the address; true without a resolver.
bool countryAllowed(const VHostConfig* cfg, std::string_view clientIP, const IPCountryResolver* resolver);
// True when IPAllowlist is empty or one of its networks holds the address. The address is not trimmed; text that
// is no IP address is refused. Entries are trimmed; empty ones and ones that are not address/prefix are skipped
// (a bare address matches nothing: write 203.0.113.9/32). IPv4-mapped IPv6 addresses and networks
// (::ffff:0:0/96 and longer) are compared as IPv4, so both spellings of one client give one answer.
bool ipAllowed(const VHostConfig* cfg, std::string_view clientIP);
// Entries and method compared trimmed and upper-cased.
bool methodAllowed(const VHostConfig* cfg, std::string_view method);
// True for a declared empty body, a missing or empty media type, an exact media type entry, or a family entry
// ("text/") that the media type begins with; compared trimmed and lower-cased. An undeclared length is tested.
bool contentTypeAllowed(const VHostConfig* cfg, const net::http::Request& r);
// Exact, case-sensitive match of a rule id; false for an empty id.
bool ruleSuppressed(const VHostConfig* cfg, std::string_view ruleID);

// Host to policy.
class VHostStore {
 public:
  virtual ~VHostStore() = default;
  // The record of the host's normalised key, or null.
  virtual VHostConfigPtr Lookup(std::string_view host) const = 0;
};

using VHostStorePtr = std::shared_ptr<const VHostStore>;

class SimpleMapVHostStore : public VHostStore {
 public:
  explicit SimpleMapVHostStore(HostNormalizer normalize = DefaultHostKey);

  // Replaces the host's record; a null record or one whose Host normalises to "" is ignored.
  void Set(VHostConfigPtr cfg);
  VHostConfigPtr Lookup(std::string_view host) const override;
  void Delete(std::string_view host);
  // A new table with the same key-to-record pairs.
  std::unordered_map<std::string, VHostConfigPtr> Snapshot() const;

 private:
  HostNormalizer normalize_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, VHostConfigPtr> configs_;
};

std::shared_ptr<SimpleMapVHostStore> NewSimpleMapVHostStore(HostNormalizer normalize = DefaultHostKey);

}  // namespace kavren::waf
