// The view of one request that WAF rules and conditions read, built once per inspected request.
//
// Lifetime: Method, Headers and UserAgent view the request, SourceIP and Body view the caller's texts; the
// request, the client address and the captured body must outlive the context. Path, URI, Query, Country and
// ASN are owned. Built and read by one request task.
#pragma once

#include <string>
#include <string_view>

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
  std::string Country;                         // extractCountry
  std::string ASN;                             // extractASN
  std::string_view Body;                       // the captured (redacted) body; empty when none
};

// sourceIP is the resolved client address (getClientIP); capturedBody the text the engine inspects.
// conditionFields false leaves URI, UserAgent, Country and ASN empty: only rule conditions read them, and a
// list without conditions is spared decoding the URI a second time and three header lookups.
requestContext buildRequestContext(const net::http::Request& request, std::string_view capturedBody,
                                   std::string_view sourceIP, bool conditionFields = true);

// First "X-Kavren-Country" value trimmed and upper-cased; when that is empty the same of "CF-IPCountry"; else "".
std::string extractCountry(const net::http::Request& request);
// First "X-Kavren-ASN" value trimmed; when it is a decimal integer above 0 that fits 64 bits, the number in
// decimal (leading zeros and "+" dropped); else "".
std::string extractASN(const net::http::Request& request);

}  // namespace kavren::waf
