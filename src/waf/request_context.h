// The view of one request that WAF rules and conditions read, built once per inspected request.
//
// Lifetime: Method, Headers and UserAgent view the request, SourceIP and Body view the caller's texts; the
// request, the client address and the captured body must outlive the context. Path, URI, Query, Country and
// ASN are owned. Built and read by one request task.
//
// An unknown country or ASN is "": a condition on it fails before negation (condition.h), so a negated
// allow-list ("country in US,DE", negated, block) refuses a client whose country nobody could tell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace kavren::net::http {
struct Request;
class Header;
}  // namespace kavren::net::http

namespace kavren::waf {

struct requestContext {
  std::string Path;   // the decoded URL path, passed through decodeURLRecursive
  std::string URI;    // escaped path, then "?" and the raw query when there is one, decoded the same way
  std::string Query;  // the raw query, decoded the same way
  std::string_view Method;
  const net::http::Header* Headers = nullptr;  // null only in a context built by hand
  std::string_view UserAgent;                  // first "User-Agent" value
  std::string_view SourceIP;                   // the client address as the WAF resolves it
  std::string Country;                         // requestGeo
  std::string ASN;                             // requestGeo
  std::string_view Body;                       // the captured (redacted) body; empty when none
};

// The client's country as the caller holds it, or finds it when first asked (the middleware's, which a host's
// country lists and the audit events read too): one request is resolved once, and every part of the WAF
// agrees on its country.
class CountrySource {
 public:
  virtual const std::string& Country() = 0;

 protected:
  ~CountrySource() = default;
};

// Which fields of a context are filled beyond Path, Query, Method, Headers, SourceIP and Body.
struct contextFields {
  bool conditions = true;  // URI and UserAgent, which only rule conditions read
  bool geo = true;         // Country and ASN (a resolver lookup unless a trusted proxy names them)
  // Who may name the client's country and ASN in headers (requestGeo); null: nobody.
  const std::vector<base::Prefix>* trustedProxies = nullptr;
  // Where the country comes from; null: requestGeo finds it.
  CountrySource* country = nullptr;
};

// sourceIP is the resolved client address (getClientIP); capturedBody the text the engine inspects. A list
// without conditions is spared decoding the URI a second time, header lookups and the resolver.
requestContext buildRequestContext(const net::http::Request& request, std::string_view capturedBody,
                                   std::string_view sourceIP, const contextFields& fields = {});

// First "X-Kavren-Country" value trimmed and upper-cased; when that is empty the same of "CF-IPCountry"; else "".
std::string extractCountry(const net::http::Request& request);
// First "X-Kavren-ASN" value trimmed; when it is a decimal integer above 0 that fits 64 bits, the number in
// decimal (leading zeros and "+" dropped); else "".
std::string extractASN(const net::http::Request& request);

// The client's country (upper case) and ASN (decimal) as the WAF believes them, "" when unknown. The headers
// of extractCountry and extractASN count only when the connection's peer is one of trusted (a proxy that sets
// them, client_ip.h): from anyone else they are the client's own claim, and a rule on them would be void. A
// field they do not give comes from the process resolver (GetResolver) for sourceIP; without one it is "".
// With a country source the country is its answer alone, and the resolver is asked for the ASN only.
struct geoFields {
  std::string Country;
  std::string ASN;
};
geoFields requestGeo(const net::http::Request& request, std::string_view sourceIP,
                     const std::vector<base::Prefix>& trusted, CountrySource* country = nullptr);
// The country alone, as requestGeo finds it (the resolver's ASN database is not asked).
std::string requestCountry(const net::http::Request& request, std::string_view sourceIP,
                           const std::vector<base::Prefix>& trusted);
// The country a trusted proxy names for the request (extractCountry when the peer is one of trusted), "" else.
std::string proxiedCountry(const net::http::Request& request, const std::vector<base::Prefix>& trusted);

}  // namespace kavren::waf
