/*
 * Pins down how a request's host finds its policy record and how the free check functions judge a
 * request against that record. The host text is first normalised to a key, the store maps that key
 * to a shared record, and each check takes the record as a plain pointer that may be null. In the
 * access checks a null record or an empty list places no restriction, while for rule suppression a
 * null record suppresses nothing. Most tests walk a table of cases under SCOPED_TRACE, so a
 * failure names its row, and no state is shared between tests.
 */
#include "waf/vhost.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/http.h"

namespace kavren::waf {
namespace {

struct HostKeyCase {
  std::string in;
  std::string want;
};

TEST(DefaultHostKey, LowerCasesTrimsAndDropsPort) {
  const std::vector<HostKeyCase> cases = {
      {"Example.COM:8443", "example.com"},
      {"example.com", "example.com"},
      // An empty port names the same host: the router sends "mgmt.example.com:" to mgmt.example.com.
      {"mgmt.example.com:", "mgmt.example.com"},
      // The router cuts at the single ":" whatever follows, so the policy key must too.
      {"example.com:84a3", "example.com"},
      {"  App.Example.com \t", "app.example.com"},
      {"   ", ""},
      {"", ""},
      {"[::1]:443", "::1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[::1", "[::1"},
      {"10.0.0.1:80", "10.0.0.1"},
      {"*.Example.com", "*.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = DefaultHostKey(c.in);
    EXPECT_EQ(got, c.want);
    // Keys are normalised again by each table; a second pass must not move them.
    EXPECT_EQ(DefaultHostKey(got), got);
  }
}

// An in-memory resolver that returns codes exactly as stored and an empty string for an address it
// does not hold. The empty string is what the "unknown country" rows rely on.
class MapResolver : public IPCountryResolver {
 public:
  explicit MapResolver(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  std::string Resolve(std::string_view ip) const override {
    // The map's default comparator takes only std::string keys, so the view has to be copied
    // before the lookup.
    auto it = m_.find(std::string(ip));
    return it != m_.end() ? it->second : "";
  }

 private:
  std::map<std::string, std::string> m_;
};

TEST(VHostChecks, CountryAllowed) {
  // The codes are stored in lower case on purpose: matching "de" against the list entry "DE" shows
  // that the check ignores letter case.
  const MapResolver resolver({{"192.0.2.1", "de"}, {"192.0.2.2", "fr"}, {"192.0.2.3", "us"}});
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    const char* ip;
    bool useResolver;
    bool want;
  };
  // Row order is allow list, then deny list. An unknown country fails as soon as an allow list
  // exists, but passes a deny list, since it equals none of the entries. The entry " de" keeps its
  // space, so it never equals "de" and the non-empty allow list refuses the client.
  const std::vector<Case> cases = {
      {"deny list wins over allow list", {"de", "fr"}, {"DE"}, "192.0.2.1", true, false},
      {"allow list only, listed", {"de", "fr"}, {}, "192.0.2.1", true, true},
      {"allow list only, lower-case answer matched", {"DE"}, {}, "192.0.2.1", true, true},
      {"allow list only, not listed", {"de", "fr"}, {}, "192.0.2.3", true, false},
      {"unknown country with an allow list", {"de"}, {}, "198.51.100.1", true, false},
      {"unknown country with a deny list only", {}, {"de"}, "198.51.100.1", true, true},
      {"deny list only, other country", {}, {"de"}, "192.0.2.2", true, true},
      {"entries are not trimmed", {" de"}, {}, "192.0.2.1", true, false},
      {"no lists", {}, {}, "192.0.2.1", true, true},
      {"no resolver", {"fr"}, {"de"}, "192.0.2.1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VHostConfig cfg;
    cfg.CountryAllowlist = c.allow;
    cfg.CountryDenylist = c.deny;
    // A null resolver turns the country lists off: the last row would be refused by both lists for
    // a "de" address, yet it is allowed.
    EXPECT_EQ(countryAllowed(&cfg, c.ip, c.useResolver ? &resolver : nullptr), c.want);
  }
  EXPECT_TRUE(countryAllowed(nullptr, "192.0.2.1", &resolver));
}

TEST(VHostChecks, IPAllowed) {
  VHostConfig cfg;
  cfg.IPAllowlist = {"10.0.0.0/8",       "203.0.113.9",         " 2001:db8::/32 ", "",
                     "not a network",    "198.51.100.7/32",     "::ffff:192.0.2.0/120",
                     "10.0.0.0/33",      "fe80::/10"};
  struct Case {
    const char* ip;
    bool want;
  };
  // Entries are trimmed but the client address is not, and it must come without port or brackets.
  // Callers have to pass the bare address, because anything that does not parse is refused while a
  // list is set.
  const std::vector<Case> cases = {
      {"10.1.2.3", true},            // CIDR
      {"11.0.0.1", false},
      {"203.0.113.9", false},        // a bare address matches nothing
      {"198.51.100.7", true},        // single address written as /32
      {"198.51.100.8", false},
      {"2001:db8::5", true},         // IPv6 network, entry trimmed
      {"2001:db9::1", false},
      {"::ffff:10.1.2.3", true},     // mapped client against an IPv4 network
      {"192.0.2.55", true},          // IPv4 client against a mapped network
      {"::ffff:192.0.2.55", true},
      {"192.0.3.1", false},
      {"fe80::1%eth0", true},        // the zone does not change the address
      {"not-an-ip", false},
      {"", false},
      {" 10.1.2.3", false},          // the address is not trimmed
      {"10.1.2.3:80", false},
      {"[2001:db8::5]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(ipAllowed(&cfg, c.ip), c.want);
  }

  VHostConfig junkOnly;
  junkOnly.IPAllowlist = {"junk", "  ", "1.2.3.4"};
  EXPECT_FALSE(ipAllowed(&junkOnly, "1.2.3.4")) << "a list of only unusable entries admits nobody";
  VHostConfig open;
  // With no list the result does not depend on the address being parseable.
  EXPECT_TRUE(ipAllowed(&open, "not-an-ip"));
  EXPECT_TRUE(ipAllowed(nullptr, "not-an-ip"));
}

TEST(VHostChecks, MethodAllowed) {
  VHostConfig cfg;
  // Both sides are trimmed and compared without regard to case, so the entry " get " matches "GET"
  // and the method " post " matches "POST". The whole word must match: "GE" is refused.
  cfg.AllowedMethods = {" get ", "POST"};
  const std::vector<std::pair<const char*, bool>> cases = {
      {"get", true}, {"GET", true}, {"POST", true}, {" post ", true}, {"PUT", false}, {"", false}, {"GE", false},
  };
  for (const auto& [method, want] : cases) {
    SCOPED_TRACE(method);
    EXPECT_EQ(methodAllowed(&cfg, method), want);
  }
  VHostConfig open;
  EXPECT_TRUE(methodAllowed(&open, "DELETE"));
  EXPECT_TRUE(methodAllowed(nullptr, "DELETE"));
}

TEST(VHostChecks, ContentTypeAllowed) {
  VHostConfig cfg;
  // An entry ending in "/" covers a whole family by prefix; the others must equal the media type
  // left after parameters are cut off. The blank entry must be ignored, since an empty prefix
  // would match every type and the application/xml rows would pass.
  cfg.AllowedContentTypes = {"application/json", "text/", "  ", " Image/PNG "};
  struct Case {
    const char* name;
    const char* contentType;  // nullptr: no header
    // Only a declared length of 0 exempts a request from the type test; -1 means undeclared and is
    // still tested.
    int64_t length;
    bool want;
  };
  const std::vector<Case> cases = {
      {"exact type with parameters", "application/json; charset=utf-8", 10, true},
      {"family entry, upper-case type", "TEXT/plain", 10, true},
      {"no header", nullptr, 10, true},
      {"empty header", "", 10, true},
      {"empty media type", " ; charset=utf-8", 10, true},
      {"not listed", "application/xml", 10, false},
      {"not listed, undeclared length is tested", "application/xml", -1, false},
      {"not listed, declared empty body", "application/xml", 0, true},
      {"entry trimmed and lower-cased", "image/png", 10, true},
      {"family needs the slash", "text", 10, false},
      {"family entry is a prefix, not a substring", "plain/text", 10, false},
      {"exact entry is not a prefix", "application/json-patch+json", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::http::Request r;
    r.contentLength = c.length;
    // The header is left unset for nullptr, which keeps the absent header distinct from the empty
    // one.
    if (c.contentType != nullptr) r.header.Set("Content-Type", c.contentType);
    EXPECT_EQ(contentTypeAllowed(&cfg, r), c.want);
  }
  net::http::Request xml;
  // A non-zero length keeps the empty-body exemption out of play, so the passes below come from
  // the missing list or record alone.
  xml.contentLength = 5;
  xml.header.Set("Content-Type", "application/xml");
  VHostConfig open;
  EXPECT_TRUE(contentTypeAllowed(&open, xml));
  EXPECT_TRUE(contentTypeAllowed(nullptr, xml));
}

TEST(VHostChecks, RuleSuppressed) {
  VHostConfig cfg;
  // Rule ids are compared byte for byte, with no trimming or case folding, unlike methods and
  // media types.
  cfg.SuppressedRules = {"942100", "Rule-A"};
  const std::vector<std::pair<const char*, bool>> cases = {
      {"942100", true}, {"Rule-A", true}, {"rule-a", false}, {" 942100", false}, {"", false}, {"9421", false},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ruleSuppressed(&cfg, id), want);
  }
  VHostConfig withEmpty;
  // The list really contains the empty string, so plain equality would report a match here.
  withEmpty.SuppressedRules = {""};
  EXPECT_FALSE(ruleSuppressed(&withEmpty, "")) << "an empty id never matches";
  EXPECT_FALSE(ruleSuppressed(nullptr, "942100"));
}

// Builds a record for the store tests; the rate serves to tell an old record from its replacement.
VHostConfigPtr Record(std::string host, int rate = 0) {
  auto cfg = std::make_shared<VHostConfig>();
  cfg->Host = std::move(host);
  cfg->RateLimitPerSecond = rate;
  return cfg;
}

TEST(SimpleMapVHostStore, SetLookupDeleteSnapshot) {
  auto store = NewSimpleMapVHostStore();
  EXPECT_EQ(store->Lookup("app.example.com"), nullptr);

  auto app = Record("App.Example.com");
  store->Set(app);
  EXPECT_EQ(store->Lookup("app.example.com:443"), app);
  EXPECT_EQ(store->Lookup("APP.EXAMPLE.COM"), app);
  EXPECT_EQ(store->Lookup(""), nullptr);
  EXPECT_EQ(store->Lookup("other.example.com"), nullptr);

  // Ignored records leave the table as it was.
  store->Set(nullptr);
  // A host of blanks normalises to the empty key, which the store does not accept.
  store->Set(Record("   "));
  EXPECT_EQ(store->Snapshot().size(), 1u);

  // A new record replaces the old one; a caller's earlier record stays valid and unchanged.
  auto held = store->Lookup("app.example.com");
  // The earlier record was fetched before this replacement. Set swaps the pointer in the table
  // instead of writing into the old record, so the holder still reads rate 0 while new lookups get
  // 5.
  auto newer = Record("app.example.com", 5);
  store->Set(newer);
  EXPECT_EQ(store->Lookup("app.example.com"), newer);
  EXPECT_EQ(held->RateLimitPerSecond, 0);

  store->Set(Record("api.example.com"));
  auto snap = store->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("app.example.com"), newer);
  EXPECT_TRUE(snap.contains("api.example.com"));

  // Delete normalises its argument too, so a different letter case and a port still remove the
  // entry.
  store->Delete("App.Example.COM:8443");
  EXPECT_EQ(store->Lookup("app.example.com"), nullptr);
  EXPECT_EQ(snap.size(), 2u) << "a snapshot is a copy";
  store->Delete("never.example.com");
  EXPECT_EQ(store->Snapshot().size(), 1u);
}

TEST(SimpleMapVHostStore, KeysWithTheGivenNormaliser) {
  // Stands in for the router's normaliser, which also maps a Unicode host to its punycode form.
  HostNormalizer normalize = [](std::string_view h) {
    // The default key comes first, so "bücher.example:443" has lost its port before the
    // comparison. The punycode form passes through unchanged, so normalising a key twice gives the
    // same key.
    std::string k = DefaultHostKey(h);
    return k == "bücher.example" ? std::string("xn--bcher-kva.example") : k;
  };
  auto store = NewSimpleMapVHostStore(normalize);
  auto cfg = Record("xn--bcher-kva.example");
  store->Set(cfg);
  EXPECT_EQ(store->Lookup("bücher.example:443"), cfg);
  EXPECT_EQ(store->Snapshot().count("xn--bcher-kva.example"), 1u);
}

}  // namespace
}  // namespace kavren::waf
