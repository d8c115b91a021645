#include "waf/request_context.h"

#include "base/strings.h"
#include "net/http/http.h"
#include "waf/decode.h"

namespace kavren::waf {

namespace {

std::string upperTrimmed(std::string_view v) { return base::ToUpperASCII(base::TrimSpace(v)); }

}  // namespace

std::string extractCountry(const net::http::Request& request) {
  std::string country = upperTrimmed(request.header.First("X-Kavren-Country"));
  if (!country.empty()) return country;
  return upperTrimmed(request.header.First("CF-IPCountry"));
}

std::string extractASN(const net::http::Request& request) {
  const std::string_view v = base::TrimSpace(request.header.First("X-Kavren-ASN"));
  if (v.empty()) return {};  // the usual case; spares building a parse error
  const auto n = base::ParseInt(v, 64);
  if (!n || *n <= 0) return {};
  return std::to_string(*n);
}

requestContext buildRequestContext(const net::http::Request& request, std::string_view capturedBody,
                                   std::string_view sourceIP, bool conditionFields) {
  requestContext ctx;
  ctx.Path = decodeURLRecursive(request.url.path);
  ctx.Query = decodeURLRecursive(request.url.rawQuery);
  ctx.Method = request.method;
  ctx.Headers = &request.header;
  ctx.SourceIP = sourceIP;
  ctx.Body = capturedBody;
  if (conditionFields) {
    ctx.URI = decodeURLRecursive(request.url.RequestURI());
    ctx.UserAgent = request.header.First("User-Agent");
    ctx.Country = extractCountry(request);
    ctx.ASN = extractASN(request);
  }
  return ctx;
}

}  // namespace kavren::waf
