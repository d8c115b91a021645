/*
 * Turns the body of a configuration answer into an ingressConfigResponse, or into one error for
 * the whole body. The text is parsed to a JSON tree first; an ObjectReader then walks the top
 * level, each service and each backend, the inner levels running as callbacks of the array above
 * them. A failed element's status goes back through its callback, so one bad backend fails its
 * service and with it the answer. Times are read in a separate step after the other fields of
 * their object.
 */
#include "ingress/sync_decode.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavren::ingress {

namespace {

using base::json::ObjectReader;
using base::json::Value;

// An RFC 3339 text; null or absent leaves the zero time; any other type or text fails.
base::Status readTime(const Value& obj, std::string_view key, base::Time& out) {
  // A non-object counts as absent here. Both callers check Done() of a reader over the same value
  // first, so a wrong shape is theirs to report.
  if (!obj.is_object()) return base::Ok();
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return base::Ok();
  // Lets ObjectReader word the type error, as for any other text field; the local text is thrown
  // away.
  if (!it->is_string()) {
    std::string text;
    ObjectReader r(obj);
    r.Str(key, text);
    return r.Done();
  }
  // get_ref throws on a JSON value of another type, so the string check above must stay ahead of
  // it.
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return base::Fail(t.error().Wrap("field \"" + std::string(key) + "\": "));
  out = *t;
  return base::Ok();
}

base::Status readBackend(const Value& v, Backend& b) {
  ObjectReader r(v);
  r.Str("ip", b.IP).Int("port", b.Port).Int("weight", b.Weight).Bool("healthy", b.Healthy);
  return r.Done();
}

// Checks types and widths, not meaning: a target_port of 70000 fits an int and decodes.
base::Status readResource(const Value& v, ingressResource& s) {
  ObjectReader r(v);
  r.Str("id", s.ID)
      .Str("bridge_service_id", s.BridgeServiceID)
      .Str("name", s.Name)
      .Str("public_host", s.PublicHost)
      .Str("path", s.Path)
      .Str("path_match_type", s.PathMatchType)
      .Str("target_ip", s.TargetIP)
      .Int("target_port", s.TargetPort)
      .Str("target_peer_id", s.TargetPeerID)
      .Str("type", s.Type)
      .Str("protocol", s.Protocol)
      .Bool("pass_host_header", s.PassHostHeader)
      .Bool("rewrite_redirects", s.RewriteRedirects)
      .Str("protection_mode", s.ProtectionMode)
      .Str("password_hash", s.PasswordHash)
      .Str("pin_hash", s.PINHash)
      .StrList("allowed_user_ids", s.AllowedUserIDs)
      .StrList("allowed_team_ids", s.AllowedTeamIDs)
      .Str("routing_mode", s.RoutingMode)
      .Str("local_forward", s.LocalForward)
      .Str("load_balance", s.LoadBalance)
      .Array("backends",
             [&s](const Value& e) {
               Backend b;
               auto st = readBackend(e, b);
               // On failure b may be half filled, so it is added only when its status is good.
               if (st) s.Backends.push_back(std::move(b));
               return st;
             })
      .Str("sticky_cookie_name", s.StickyCookieName)
      .StrList("allowed_methods", s.AllowedMethods)
      .StrList("allowed_content_types", s.AllowedContentTypes)
      .StrList("suppressed_rules", s.SuppressedRules)
      .Int("rate_limit_per_second", s.RateLimitPerSecond)
      .Int("rate_limit_burst", s.RateLimitBurst)
      .Bool("anomaly_enabled", s.AnomalyEnabled)
      .StrList("country_allowlist", s.CountryAllowlist)
      .StrList("country_denylist", s.CountryDenylist)
      .Int("dial_timeout", s.DialTimeout)
      .Int("response_header_timeout", s.ResponseHeaderTimeout)
      .Int("idle_conn_timeout", s.IdleConnTimeout)
      .Int64("max_request_body_size", s.MaxRequestBodySize)
      .StrMap("set_request_headers", s.SetRequestHeaders)
      .StrMap("set_response_headers", s.SetResponseHeaders)
      .StrList("clear_response_headers", s.ClearResponseHeaders);
  if (auto st = r.Done(); !st) return st;
  return readTime(v, "updated_at", s.UpdatedAt);
}

}  // namespace

base::Result<ingressConfigResponse> DecodeIngressConfig(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  // Filled step by step but returned only at the end: if the second of three services is bad, the
  // first is already in out and is dropped with it. A body of {} succeeds with no services and the
  // zero time.
  ingressConfigResponse out;
  ObjectReader r(*doc);
  r.Array("services", [&out](const Value& e) {
    ingressResource s;
    auto st = readResource(e, s);
    if (st) out.Services.push_back(std::move(s));
    return st;
  });
  if (auto st = r.Done(); !st) return base::Fail(st.error());
  if (auto st = readTime(*doc, "updated_at", out.UpdatedAt); !st) return base::Fail(st.error());
  return out;
}

}  // namespace kavren::ingress
