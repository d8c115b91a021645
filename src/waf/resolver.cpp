/*
 * Finds the network and country of a client address in up to two MaxMind DB files and merges them
 * with what the request's headers say. NewResolver opens the files into one Databases object,
 * which the Resolver owns and afterwards only reads, so lookups need no lock. Lookup parses the
 * address once and asks each database separately, so a bad record in one leaves the other's fields
 * intact. extractReputationMetadata joins the parts: headers first, then the resolver published by
 * SetResolver for whatever is still absent.
 */
#include "waf/resolver.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "net/http/http.h"
#include "waf/client_ip.h"
#include "waf/request_context.h"

namespace kavren::waf {

// An engaged optional means an open handle. MMDB_s is a plain C struct that releases nothing
// itself, so the destructor closes exactly the engaged ones; two copies of this object would close
// the same handle twice.
struct Resolver::Databases {
  std::optional<MMDB_s> asn;
  std::optional<MMDB_s> country;

  ~Databases() {
    if (asn) MMDB_close(&*asn);
    if (country) MMDB_close(&*country);
  }
};

namespace {

base::Status openDatabase(std::string_view path, std::optional<MMDB_s>& out) {
  // MMDB_open needs a terminated C string, which a string_view does not promise.
  const std::string p(path);
  out.emplace();
  // Cleared so that a non-zero errno after the call stems from this open and not from an earlier
  // failure.
  errno = 0;
  const int status = MMDB_open(p.c_str(), MMDB_MODE_MMAP, &*out);
  if (status == MMDB_SUCCESS) return base::Ok();
  // Saved at once, because the calls below may overwrite errno.
  const int err = errno;
  out.reset();  // a failed open has already released what it took
  std::string cause = MMDB_strerror(status);
  // For file errors the system's text says more, such as "No such file or directory"; other
  // failures, such as corrupt metadata, keep the library's message.
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && err != 0) cause = std::strerror(err);
  return base::Fail(base::Errorf("open {}: {}", p, cause));
}

// The record of ip, or nullopt when the lookup failed; an entry with found_entry false is an address the
// database does not hold.
std::optional<MMDB_lookup_result_s> lookupRecord(const MMDB_s& db, const base::IPAddr& ip) {
  // Large enough for either family, and zeroed so that the fields not set below, such as the port,
  // hold no garbage.
  sockaddr_storage ss{};
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    const auto b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    const auto b = ip.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  }
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&ss), &mmdbError);
  // An IPv6 address asked of an IPv4-only database also ends here, as an error and not as an
  // address without an entry.
  if (mmdbError != MMDB_SUCCESS) return std::nullopt;
  return r;
}

// One value of a record: nullopt on an error, an entry without data when the key is absent (which the library
// reports as a path that does not match the data). A parent key must hold a map: anything else is an error.
std::optional<MMDB_entry_data_s> valueAt(MMDB_entry_s entry, const char* key, const char* subkey = nullptr) {
  MMDB_entry_data_s data{};
  // The path is variadic and ends at nullptr. The parent is read alone first so that its type can
  // be checked before descending into it.
  int status = MMDB_get_value(&entry, &data, key, nullptr);
  if (status == MMDB_SUCCESS && data.has_data && subkey != nullptr) {
    // The library reports a scalar parent with the same status as a missing key. Without this test
    // a "country" holding the string "DE" would pass for absent instead of failing the record.
    if (data.type != MMDB_DATA_TYPE_MAP) return std::nullopt;
    data = MMDB_entry_data_s{};
    status = MMDB_get_value(&entry, &data, key, subkey, nullptr);
  }
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return MMDB_entry_data_s{};
  if (status != MMDB_SUCCESS) return std::nullopt;
  return data;
}

// An unsigned number of any of the database's integer types; nullopt for another type (or a negative or
// oversized value, which no unsigned field holds).
std::optional<uint64_t> unsignedValue(const MMDB_entry_data_s& d) {
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16:
      return d.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return d.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return d.uint64;
    case MMDB_DATA_TYPE_INT32:
      if (d.int32 < 0) return std::nullopt;
      return static_cast<uint64_t>(d.int32);
    // 128-bit integers land here too.
    default:
      return std::nullopt;
  }
}

// The text of a string value; nullopt for another type.
std::optional<std::string> textValue(const MMDB_entry_data_s& d) {
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The bytes lie inside the mapped file without a terminator, so the length must come from
  // data_size; the copy lets the text outlive the mapping.
  return std::string(d.utf8_string, d.data_size);
}

// A field read: absent, a value, or a wrong type (the whole record fails, as a typed decode would).
template <typename T>
struct Field {
  bool bad = false;
  std::optional<T> value;
};

// conv maps the raw entry to an optional T. An absent key gives bad false and no value; a string
// where a number is expected makes conv return nullopt and so gives bad true.
template <typename T, typename Conv>
Field<T> readField(const MMDB_entry_s& entry, Conv&& conv, const char* key, const char* subkey = nullptr) {
  Field<T> f;
  auto d = valueAt(entry, key, subkey);
  if (!d) {
    f.bad = true;
    return f;
  }
  if (!d->has_data) return f;
  f.value = conv(*d);
  f.bad = !f.value.has_value();
  return f;
}

// Guards only the pointer below, not the resolver it points to.
std::shared_mutex gResolverMu;
std::shared_ptr<Resolver> gResolver;

}  // namespace

Resolver::Resolver(std::shared_ptr<server::Logger> logger, std::unique_ptr<Databases> dbs)
    : logger_(std::move(logger)), dbs_(std::move(dbs)) {}

Resolver::~Resolver() = default;

// The constructor accepts a null dbs, hence the check before each access.
bool Resolver::HasASNDatabase() const { return dbs_ && dbs_->asn.has_value(); }
bool Resolver::HasCountryDatabase() const { return dbs_ && dbs_->country.has_value(); }

base::Status Resolver::Close() {
  // Only raises the flag that Lookup tests on entry. A lookup already past that test completes,
  // since the databases are closed by the destructor and not here.
  closed_.store(true, std::memory_order_release);
  return base::Ok();
}

ReputationMetadata Resolver::Lookup(std::string_view ip, LookupParts parts) const {
  ReputationMetadata meta;
  if (closed_.load(std::memory_order_acquire) || !dbs_) return meta;
  auto parsed = base::ParseAddr(base::TrimSpace(ip));
  if (!parsed || !parsed->Zone().empty()) return meta;
  const base::IPAddr addr = parsed->Unmap();

  if (dbs_->asn && parts.asn) {
    if (auto r = lookupRecord(*dbs_->asn, addr); r && r->found_entry) {
      auto number = readField<uint64_t>(r->entry, unsignedValue, "autonomous_system_number");
      auto org = readField<std::string>(r->entry, textValue, "autonomous_system_organization");
      // Both fields must be readable: a valid number beside an organization of the wrong type
      // leaves ASN absent as well.
      if (!number.bad && !org.bad) {
        // The field is signed, so a value above INT64_MAX would turn negative in the cast; it is
        // treated as absent, while the organization is still used.
        if (number.value && *number.value != 0 && *number.value <= static_cast<uint64_t>(INT64_MAX)) {
          meta.ASN = static_cast<int64_t>(*number.value);
        }
        if (org.value) {
          std::string trimmed(base::TrimSpace(*org.value));
          if (!trimmed.empty()) meta.ISP = std::move(trimmed);
        }
      }
    }
  }
  if (dbs_->country && parts.country) {
    if (auto r = lookupRecord(*dbs_->country, addr); r && r->found_entry) {
      // Both are read before either is chosen, so a registered_country code of the wrong type
      // discards even a good country code.
      auto country = readField<std::string>(r->entry, textValue, "country", "iso_code");
      auto registered = readField<std::string>(r->entry, textValue, "registered_country", "iso_code");
      if (!country.bad && !registered.bad) {
        std::string code(base::TrimSpace(country.value.value_or("")));
        // The fallback also covers a country code that is blank after trimming: "  " with a
        // registered code of " de " gives "DE".
        if (code.empty()) code = std::string(base::TrimSpace(registered.value.value_or("")));
        if (!code.empty()) meta.Country = base::ToUpperASCII(code);
      }
    }
  }
  return meta;
}

std::string Resolver::Resolve(std::string_view ip) const {
  return Lookup(ip, LookupParts{.asn = false, .country = true}).Country.value_or("");
}

base::Result<std::shared_ptr<Resolver>> NewResolver(std::shared_ptr<server::Logger> logger, std::string_view asnPath,
                                                    std::string_view countryPath) {
  // Holds whatever has been opened so far, so an early return cleans up through its destructor.
  auto dbs = std::make_unique<Resolver::Databases>();
  if (auto p = base::TrimSpace(asnPath); !p.empty()) {
    if (auto st = openDatabase(p, dbs->asn); !st) return base::Fail(st.error());
  }
  if (auto p = base::TrimSpace(countryPath); !p.empty()) {
    // A failure here closes the ASN database with dbs.
    if (auto st = openDatabase(p, dbs->country); !st) return base::Fail(st.error());
  }
  return std::make_shared<Resolver>(std::move(logger), std::move(dbs));
}

void SetResolver(std::shared_ptr<Resolver> resolver) {
  std::unique_lock lock(gResolverMu);
  // The assignment drops the previous resolver under the lock; if this was its last reference, its
  // databases are closed here.
  gResolver = std::move(resolver);
}

std::shared_ptr<Resolver> GetResolver() {
  std::shared_lock lock(gResolverMu);
  // The copy shares ownership, so the caller's resolver stays alive even if SetResolver replaces
  // it meanwhile.
  return gResolver;
}

ReputationMetadata reputationFromHeaders(const net::http::Request& r, const std::vector<base::Prefix>& trusted) {
  ReputationMetadata meta;
  if (!peerSpeaksForOthers(r, trusted)) return meta;
  if (std::string asn = extractASN(r); !asn.empty()) {
    // Text that does not parse leaves ASN absent, so the resolver may still supply it.
    if (auto n = base::ParseInt(asn, 64)) meta.ASN = *n;
  }
  if (std::string isp(base::TrimSpace(r.header.Get("X-Kavren-ISP"))); !isp.empty()) meta.ISP = std::move(isp);
  if (std::string country = extractCountry(r); !country.empty()) meta.Country = std::move(country);
  return meta;
}

void fillReputationFromResolver(ReputationMetadata& meta, const Resolver* resolver, std::string_view ip) {
  // With all three fields present the database reads are skipped.
  if (resolver == nullptr || (meta.ASN && meta.ISP && meta.Country)) return;
  ReputationMetadata found = resolver->Lookup(ip);
  // Fields merge one by one, so a header's ASN can end up beside the database's ISP and country.
  if (!meta.ASN) meta.ASN = found.ASN;
  if (!meta.ISP) meta.ISP = std::move(found.ISP);
  if (!meta.Country) meta.Country = std::move(found.Country);
}

ReputationMetadata extractReputationMetadata(const net::http::Request* r, const std::vector<base::Prefix>& trusted) {
  if (r == nullptr) return {};
  ReputationMetadata meta = reputationFromHeaders(*r, trusted);
  // This local reference keeps the resolver alive while the raw pointer is in use below.
  std::shared_ptr<Resolver> resolver = GetResolver();
  fillReputationFromResolver(meta, resolver.get(), getClientIP(*r, trusted));
  return meta;
}

}  // namespace kavren::waf
