// Reputation metadata of a client (ASN, network owner, country): from the headers an upstream proxy sets, and
// where those are missing from the process-wide Resolver over two MaxMind DB files (an ASN database and a
// country database, read through libmaxminddb).
//
// Threading: a Resolver serves concurrent lookups from any thread without a lock. The process-wide one is set
// once at start-up (SetResolver) and read per block report and per country check (GetResolver). Close stops
// lookups (they then find nothing); the memory-mapped files are released when the last holder of the
// Resolver lets it go, so a lookup under way on another thread never reads an unmapped file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "waf/vhost.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::server {
class Logger;
}

namespace kavren::waf {

// Absent means no source gave a value.
struct ReputationMetadata {
  std::optional<int64_t> ASN;
  std::optional<std::string> ISP;
  std::optional<std::string> Country;  // upper case

  bool operator==(const ReputationMetadata&) const = default;
};

// Which databases a lookup asks.
struct LookupParts {
  bool asn = true;      // ASN and network owner
  bool country = true;  // country
};

class Resolver final : public IPCountryResolver {
 public:
  struct Databases;  // the open readers; defined beside the implementation
  Resolver(std::shared_ptr<server::Logger> logger, std::unique_ptr<Databases> dbs);
  ~Resolver() override;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The metadata of an address (trimmed; IPv4-mapped IPv6 is looked up as IPv4). Text that is not an IPv4 or
  // IPv6 address (a zone included) gives all three absent. From the ASN database: "autonomous_system_number"
  // when not 0 and "autonomous_system_organization" trimmed when not empty; from the country database:
  // "country" then "registered_country" "iso_code", trimmed, upper-cased, when not empty. A record whose
  // values have the wrong types counts as a failed lookup of that database: its fields stay absent. A database
  // that parts leaves out is not asked, and its fields stay absent too.
  ReputationMetadata Lookup(std::string_view ip, LookupParts parts = {}) const;
  // IPCountryResolver: Lookup's country, "" when absent (the ASN database is not asked).
  std::string Resolve(std::string_view ip) const override;
  // Ends every later lookup; always succeeds; a second call does nothing.
  base::Status Close();

  bool HasASNDatabase() const;
  bool HasCountryDatabase() const;

 private:
  std::shared_ptr<server::Logger> logger_;
  std::unique_ptr<Databases> dbs_;
  std::atomic<bool> closed_{false};
};

// Opens the databases whose trimmed path is not empty (ASN first, then country; both empty gives a resolver
// without databases). An open error is returned as "open <path>: <cause>", with nothing left open.
base::Result<std::shared_ptr<Resolver>> NewResolver(std::shared_ptr<server::Logger> logger, std::string_view asnPath,
                                                    std::string_view countryPath);

// The process-wide resolver; null until start-up sets one.
void SetResolver(std::shared_ptr<Resolver> resolver);
std::shared_ptr<Resolver> GetResolver();

// The reputation headers of a request: "X-Kavren-ASN" (trimmed, a decimal integer of at least 1),
// "X-Kavren-ISP" (trimmed, not empty), "X-Kavren-Country" or else "CF-IPCountry" (trimmed, upper-cased, not
// empty). They are believed only when the connection's peer is one of the trusted proxies, the rule of the
// forwarding headers (client_ip.h): from anyone else they are the client's own claim, which would let it pin
// its blocks on another network's ASN or country in the coordinator's reputation data.
ReputationMetadata reputationFromHeaders(const net::http::Request& r, const std::vector<base::Prefix>& trusted);

// Fills each absent field from resolver's lookup of ip (nothing without a resolver); present fields win.
void fillReputationFromResolver(ReputationMetadata& meta, const Resolver* resolver, std::string_view ip);

// The metadata of a request: its headers, then the process resolver for the client address (getClientIP).
// A null request gives all three absent.
ReputationMetadata extractReputationMetadata(const net::http::Request* r, const std::vector<base::Prefix>& trusted);

}  // namespace kavren::waf
