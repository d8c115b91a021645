/*
 * Remembers which tenant first touched an object and reports a later touch by a different tenant,
 * and prepares the inputs and settings of that check. The extractors pull an object id from a URL
 * path and a tenant from a bearer token; CheckAndRecord then compares such a pair with its table.
 * The table is a list in order of use plus a hash map from object id to list node, and both change
 * together under one mutex. Numeric settings that do not parse as positive fall back to defaults.
 */
#include "waf/bola.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace kavren::waf {

namespace {

// Order is precedence: {"aud":"api","org":"acme"} gives "api", because "aud" stands before "org".
constexpr std::array<std::string_view, 12> kTenantClaimNames{
    "tenant_id", "tenantId", "tid", "org_id", "orgId", "oid", "workspace_id", "workspaceId", "aud", "tenant",
    "org", "workspace",
};

const re2::RE2& objectIDPattern() {
  static const re2::RE2 pattern(
      "/(items|users|orders|resources|tenants|accounts|projects|organizations|workspaces|documents|files|records|"
      "posts|comments|orgs|repos|deployments|runs|jobs|nodes|groups|teams|roles|policies|keys|secrets|tokens|"
      "certificates)/([A-Za-z0-9][A-Za-z0-9_-]{0,127})");
  return pattern;
}

std::optional<std::string_view> getenvView(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::optional<int64_t> positiveInt(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto n = base::ParseInt(base::TrimSpace(*value), 64);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace

BOLACache::BOLACache(int64_t maxSize, base::Duration ttl, base::NowFunc now)
    : maxSize_(maxSize > 0 ? maxSize : kDefaultBOLAMaxSize),
      ttl_(ttl > base::Duration::zero() ? ttl : kDefaultBOLATTL),
      now_(now ? std::move(now) : base::SystemNow()) {}

BOLACheck BOLACache::CheckAndRecord(std::string_view objectID, std::string_view tenantID) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  if (auto it = items_.find(objectID); it != items_.end()) {
    const Order::iterator entry = it->second;
    if (!now.After(entry->expiresAt)) {
      // Splicing relinks the node without moving it, so the map's iterator and key stay valid. A
      // foreign tenant's request refreshes the entry too, and so prolongs the owner's hold.
      order_.splice(order_.begin(), order_, entry);
      entry->expiresAt = now.Add(ttl_);
      if (entry->tenantID == tenantID) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return {false, entry->tenantID};
      }
      crossTenant_.fetch_add(1, std::memory_order_relaxed);
      return {true, entry->tenantID};
    }
    // The map entry goes first, since its key views the string inside the list node.
    items_.erase(it);
    order_.erase(entry);
    expirations_.fetch_add(1, std::memory_order_relaxed);
  }
  order_.push_front(bolaEntry{std::string(objectID), std::string(tenantID), now.Add(ttl_)});
  // The key must view the node's own string; the objectID argument may be gone once the caller
  // returns.
  items_.emplace(order_.front().objectID, order_.begin());
  misses_.fetch_add(1, std::memory_order_relaxed);
  // The new entry is at the front and maxSize_ is at least 1, so eviction from the back never
  // removes it.
  while (static_cast<int64_t>(order_.size()) > maxSize_) {
    items_.erase(order_.back().objectID);
    order_.pop_back();
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

void BOLACache::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  order_.clear();
}

std::size_t BOLACache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::unique_ptr<BOLACache> NewBOLACache(int64_t maxSize, base::Duration ttl, base::NowFunc now) {
  return std::make_unique<BOLACache>(maxSize, ttl, std::move(now));
}

bool parseBOLAEnabled(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string v = base::ToLowerASCII(base::TrimSpace(*value));
  return v.empty() || v == "true" || v == "1" || v == "yes" || v == "on";
}

int64_t parseBOLAMaxSize(std::optional<std::string_view> value) {
  return positiveInt(value).value_or(kDefaultBOLAMaxSize);
}

base::Duration parseBOLATTL(std::optional<std::string_view> value) {
  const auto seconds = positiveInt(value);
  if (!seconds) return kDefaultBOLATTL;
  // The largest count of seconds whose product with kSecond still fits the duration's type; larger
  // counts are capped before the multiplication could overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<base::Duration::rep>::max() / base::kSecond.count();
  if (*seconds > kMaxSeconds) return base::Duration(kMaxSeconds * base::kSecond.count());
  return *seconds * base::kSecond;
}

bool bolaEnabledFromEnv() { return parseBOLAEnabled(getenvView("KAVREN_WAF_BOLA_ENABLED")); }
int64_t bolaMaxSizeFromEnv() { return parseBOLAMaxSize(getenvView("KAVREN_WAF_BOLA_MAX_SIZE")); }
base::Duration bolaTTLFromEnv() { return parseBOLATTL(getenvView("KAVREN_WAF_BOLA_TTL_SECONDS")); }

std::string extractTenantFromJWT(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() ||
      !base::EqualFoldASCII(authorization.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  const std::string_view token = base::TrimSpace(authorization.substr(kScheme.size()));
  if (token.empty()) return {};
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return {};
  const std::size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are accepted. For "aa.bbb.c", dot1 is 2 and dot2 is 6, so the payload is the
  // three characters from index 3.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return {};
  const std::string_view payload = token.substr(dot1 + 1, dot2 - dot1 - 1);

  auto decoded = base::Base64RawURLDecode(payload);
  if (!decoded) decoded = base::Base64StdDecode(payload);
  if (!decoded) return {};
  auto claims = base::json::Parse(*decoded);
  if (!claims || !claims->is_object()) return {};
  for (std::string_view name : kTenantClaimNames) {
    const auto it = claims->find(name);
    // A claim of another type, such as an "aud" array, is passed over and the next name is tried.
    if (it == claims->end() || !it->is_string()) continue;
    const auto& s = it->get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return {};
}

// Both results view the caller's path and last only as long as it does. "/api/users/42/orders/7"
// gives "users" and "42", the leftmost pair.
std::optional<BOLAObject> extractObjectIDFromURL(std::string_view path) {
  re2::StringPiece collection, id;
  if (!RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), objectIDPattern(), &collection, &id)) {
    return std::nullopt;
  }
  return BOLAObject{std::string_view(collection.data(), collection.size()), std::string_view(id.data(), id.size())};
}

}  // namespace kavren::waf
