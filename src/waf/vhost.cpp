/*
 * Turns one host's stored policy into yes-or-no answers and keeps the policies in a map. A caller
 * looks the record up by host, then passes it to the checks, which take no lock because they only
 * read it. Set, Lookup and Delete all run the same normaliser before touching the map, so a host
 * stored under one spelling is found under another that normalises alike.
 */
#include "waf/vhost.h"

#include <mutex>
#include <utility>

#include "base/netip.h"
#include "base/strings.h"
#include "net/http/http.h"

namespace kavren::waf {

std::string DefaultHostKey(std::string_view host) {
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  if (h.empty()) return h;
  if (h.front() == '[') {
    // "[::1]:443" has "]:" at index 4, so the three characters after the bracket, "::1", are kept.
    // An opening bracket that is never closed leaves the text as it is.
    std::size_t close = h.rfind("]:");
    if (close != std::string::npos) return h.substr(1, close - 1);
    if (h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
  }
  std::size_t colon = h.find(':');
  // One ":" separates a port (an empty one too); a bare IPv6 literal has several and carries none.
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
  return h;
}

bool countryListsAllow(const VHostConfig* cfg, std::string_view country) {
  if (cfg == nullptr || (cfg->CountryAllowlist.empty() && cfg->CountryDenylist.empty())) return true;
  const std::string c = base::ToUpperASCII(country);
  // The deny list goes first, so a country named on both lists is refused.
  for (const std::string& d : cfg->CountryDenylist) {
    if (base::ToUpperASCII(d) == c) return false;
  }
  if (cfg->CountryAllowlist.empty()) return true;
  // Without this test an empty allow list entry would equal the unknown country and let it in.
  if (c.empty()) return false;
  for (const std::string& a : cfg->CountryAllowlist) {
    if (base::ToUpperASCII(a) == c) return true;
  }
  return false;
}

bool countryAllowed(const VHostConfig* cfg, std::string_view clientIP, const IPCountryResolver* resolver) {
  if (cfg == nullptr || resolver == nullptr) return true;
  // Tested before the resolver is called, so a host without country lists costs no address lookup.
  if (cfg->CountryAllowlist.empty() && cfg->CountryDenylist.empty()) return true;
  return countryListsAllow(cfg, resolver->Resolve(clientIP));
}

bool ipAllowed(const VHostConfig* cfg, std::string_view clientIP) {
  if (cfg == nullptr || cfg->IPAllowlist.empty()) return true;
  auto addr = base::ParseAddr(clientIP);
  if (!addr) return false;
  for (const std::string& entry : cfg->IPAllowlist) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    auto prefix = base::ParsePrefix(e);
    // Skipping a malformed entry does not lift the restriction: a list with nothing but such
    // entries refuses every address.
    if (!prefix) continue;
    if (prefix->ContainsUnmapped(*addr)) return true;
  }
  return false;
}

bool methodAllowed(const VHostConfig* cfg, std::string_view method) {
  if (cfg == nullptr || cfg->AllowedMethods.empty()) return true;
  const std::string m = base::ToUpperASCII(base::TrimSpace(method));
  for (const std::string& entry : cfg->AllowedMethods) {
    if (base::ToUpperASCII(base::TrimSpace(entry)) == m) return true;
  }
  return false;
}

bool contentTypeAllowed(const VHostConfig* cfg, const net::http::Request& r) {
  if (cfg == nullptr || cfg->AllowedContentTypes.empty() || r.contentLength == 0) return true;
  const std::string header = r.header.Get("Content-Type");
  if (header.empty()) return true;
  std::string_view media(header);
  // Parameters are cut off: "Text/HTML; charset=utf-8" is compared as "text/html". Without a ";"
  // find gives npos and substr keeps the whole value.
  media = media.substr(0, media.find(';'));
  const std::string mediaType = base::ToLowerASCII(base::TrimSpace(media));
  if (mediaType.empty()) return true;
  for (const std::string& entry : cfg->AllowedContentTypes) {
    const std::string e = base::ToLowerASCII(base::TrimSpace(entry));
    if (e.empty()) continue;
    if (mediaType == e) return true;
    // The slash is required for a prefix match: "text/" accepts "text/html", while "text" would
    // match only a media type spelled exactly so.
    if (e.back() == '/' && mediaType.starts_with(e)) return true;
  }
  return false;
}

bool ruleSuppressed(const VHostConfig* cfg, std::string_view ruleID) {
  if (cfg == nullptr || cfg->SuppressedRules.empty() || ruleID.empty()) return false;
  for (const std::string& entry : cfg->SuppressedRules) {
    if (entry == ruleID) return true;
  }
  return false;
}

// An empty std::function throws when called, so it is replaced here once and the other methods can
// call normalize_ unchecked.
SimpleMapVHostStore::SimpleMapVHostStore(HostNormalizer normalize)
    : normalize_(normalize ? std::move(normalize) : HostNormalizer(DefaultHostKey)) {}

void SimpleMapVHostStore::Set(VHostConfigPtr cfg) {
  if (!cfg) return;
  // The key is taken while cfg still owns the record, as cfg is moved into the map below. The
  // normaliser runs before the lock, so readers do not wait for it.
  std::string key = normalize_(cfg->Host);
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  configs_[std::move(key)] = std::move(cfg);
}

VHostConfigPtr SimpleMapVHostStore::Lookup(std::string_view host) const {
  const std::string key = normalize_(host);
  if (key.empty()) return nullptr;
  std::shared_lock lock(mu_);
  auto it = configs_.find(key);
  return it != configs_.end() ? it->second : nullptr;
}

void SimpleMapVHostStore::Delete(std::string_view host) {
  // An empty key needs no test here: Set never stores one, so erase finds nothing.
  const std::string key = normalize_(host);
  std::unique_lock lock(mu_);
  configs_.erase(key);
}

std::unordered_map<std::string, VHostConfigPtr> SimpleMapVHostStore::Snapshot() const {
  std::shared_lock lock(mu_);
  // The map is copied before the lock is released. The copy holds pointers to the same records,
  // and later changes to the store do not show in it.
  return configs_;
}

std::shared_ptr<SimpleMapVHostStore> NewSimpleMapVHostStore(HostNormalizer normalize) {
  return std::make_shared<SimpleMapVHostStore>(std::move(normalize));
}

}  // namespace kavren::waf
