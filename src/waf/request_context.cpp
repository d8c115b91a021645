/*
 * Builds the decoded view of a request that rules read, and settles the client's country and ASN.
 * Header claims are read only after the peer has passed the trusted-proxy check; what they leave
 * empty is looked up in the process resolver by client address. A caller that brings its own
 * country source bypasses both for the country.
 */
#include "waf/request_context.h"

#include <memory>

#include "base/strings.h"
#include "net/http/http.h"
#include "waf/client_ip.h"
#include "waf/decode.h"
#include "waf/resolver.h"

namespace kavren::waf {

namespace {

std::string upperTrimmed(std::string_view v) { return base::ToUpperASCII(base::TrimSpace(v)); }

}  // namespace

// The fallback is chosen after trimming, so a header holding only spaces counts as absent.
std::string extractCountry(const net::http::Request& request) {
  std::string country = upperTrimmed(request.header.First("X-Kavren-Country"));
  if (!country.empty()) return country;
  return upperTrimmed(request.header.First("CF-IPCountry"));
}

std::string extractASN(const net::http::Request& request) {
  const std::string_view v = base::TrimSpace(request.header.First("X-Kavren-ASN"));
  if (v.empty()) return {};  // the usual case; spares building a parse error
  const auto n = base::ParseInt(v, 64);
  // Zero, negative and unparsable values all count as unknown. Rewriting the number gives one
  // spelling, so "00123" becomes "123", the same form requestGeo gives a resolver's ASN.
  if (!n || *n <= 0) return {};
  return std::to_string(*n);
}

geoFields requestGeo(const net::http::Request& request, std::string_view sourceIP,
                     const std::vector<base::Prefix>& trusted, CountrySource* country) {
  geoFields geo;
  const bool proxied = peerSpeaksForOthers(request, trusted);
  if (country != nullptr) {
    geo.Country = country->Country();
  } else if (proxied) {
    geo.Country = extractCountry(request);
  }
  if (proxied) geo.ASN = extractASN(request);
  LookupParts ask;
  // A country source's answer is final even when empty: the resolver is then not asked for the
  // country, so the caller's other uses of that source cannot disagree with this one.
  ask.country = country == nullptr && geo.Country.empty();
  ask.asn = geo.ASN.empty();
  if (!ask.country && !ask.asn) return geo;
  // The shared pointer keeps the resolver alive until the lookup is done.
  std::shared_ptr<Resolver> resolver = GetResolver();
  if (!resolver) return geo;
  ReputationMetadata found = resolver->Lookup(sourceIP, ask);
  if (ask.country && found.Country) geo.Country = std::move(*found.Country);
  if (ask.asn && found.ASN) geo.ASN = std::to_string(*found.ASN);
  return geo;
}

std::string proxiedCountry(const net::http::Request& request, const std::vector<base::Prefix>& trusted) {
  return peerSpeaksForOthers(request, trusted) ? extractCountry(request) : std::string();
}

std::string requestCountry(const net::http::Request& request, std::string_view sourceIP,
                           const std::vector<base::Prefix>& trusted) {
  // An untrusted peer and a trusted one that sent no country both give "" here and go on to the
  // resolver.
  if (std::string country = proxiedCountry(request, trusted); !country.empty()) return country;
  std::shared_ptr<Resolver> resolver = GetResolver();
  return resolver ? resolver->Resolve(sourceIP) : std::string();
}

requestContext buildRequestContext(const net::http::Request& request, std::string_view capturedBody,
                                   std::string_view sourceIP, const contextFields& fields) {
  requestContext ctx;
  ctx.Path = decodeURLRecursive(request.url.path);
  ctx.Query = decodeURLRecursive(request.url.rawQuery);
  ctx.Method = request.method;
  ctx.Headers = &request.header;
  ctx.SourceIP = sourceIP;
  ctx.Body = capturedBody;
  // When this is off, URI and UserAgent stay empty, so a caller must not then evaluate conditions
  // that read them.
  if (fields.conditions) {
    ctx.URI = decodeURLRecursive(request.url.RequestURI());
    ctx.UserAgent = request.header.First("User-Agent");
  }
  if (fields.geo) {
    // A lasting empty list lets the choice below bind by reference, without copying the caller's
    // vector.
    static const std::vector<base::Prefix> kNobody;
    geoFields geo =
        requestGeo(request, sourceIP, fields.trustedProxies ? *fields.trustedProxies : kNobody, fields.country);
    ctx.Country = std::move(geo.Country);
    ctx.ASN = std::move(geo.ASN);
  }
  return ctx;
}

}  // namespace kavren::waf
