#include "base/netip.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren::base {
namespace {

TEST(ParseAddrTest, CanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longest run, not the first
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"FE80::ABCD", "fe80::abcd"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%25", "fe80::1%25"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const auto ip = ParseAddr(in);
    ASSERT_TRUE(ip.has_value()) << ip.error().What();
    EXPECT_EQ(ip->String(), want);
    const auto again = ParseAddr(want);
    ASSERT_TRUE(again.has_value());
    // Compares values and not just text, so a zone lost in printing would fail here.
    EXPECT_EQ(*again, *ip);
  }
  EXPECT_EQ(ParseAddr("fe80::1%eth0")->Zone(), "eth0");
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(ParseAddrTest, Errors) {
  // Messages quote the whole input. Where the place of the fault helps, the rest of the text from
  // there follows: in "1..2.3" the second field is empty, so parsing stopped at ".2.3". Leading
  // zeros are refused in IPv4 octets, also inside an IPv6 address, and a zone is refused after
  // plain IPv4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
      {" 1.2.3.4", R"(ParseAddr(" 1.2.3.4"): unexpected character (at " 1.2.3.4"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2:3:4:5:6:7:8x", R"(ParseAddr("1:2:3:4:5:6:7:8x"): unexpected character, want colon (at "x"))"},
      {"1:2:3:4:5:1.2.3.4", R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const auto ip = ParseAddr(in);
    ASSERT_FALSE(ip.has_value()) << ip->String();
    EXPECT_EQ(ip.error().What(), want);
  }
}

TEST(IPAddrTest, FamiliesAndMapping) {
  const auto v4 = *ParseAddr("1.2.3.4");
  const auto mapped = *ParseAddr("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.BitLen(), 128);
  // The two carry the same four octets but belong to different families, so they are unequal until
  // Unmap() turns the mapped one into plain IPv4.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  // The first octet is the most significant byte of the number, and V4FromUint must use the same
  // order to reverse it.
  EXPECT_EQ(v4.V4Uint(), 0x01020304u);
  EXPECT_EQ(IPAddr::V4FromUint(0x01020304u), v4);
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // As16() gives plain IPv4 in its mapped form, so these bytes are equal although the addresses
  // are not. Comparing the bytes alone would therefore not tell the families apart.
  EXPECT_EQ(v4.As16(), mapped.As16());
  const auto zoned = *ParseAddr("fe80::1%eth0");
  EXPECT_NE(zoned, *ParseAddr("fe80::1"));
  EXPECT_EQ(zoned.WithoutZone(), *ParseAddr("fe80::1"));
  EXPECT_LT(v4, mapped);  // IPv4 sorts before IPv6
}

TEST(IPAddrTest, Classification) {
  struct Case {
    std::string ip;
    bool loopback, priv, llUnicast, llMulticast, multicast, unspecified, global;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false, false},
      {"::1", true, false, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, false, true},
      {"172.31.255.255", false, true, false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, false, true},
      {"192.168.0.1", false, true, false, false, false, false, true},
      {"::ffff:10.0.0.1", false, true, false, false, false, false, true},
      {"fc00::1", false, true, false, false, false, false, true},
      {"fd12:3456::1", false, true, false, false, false, false, true},
      {"169.254.1.1", false, false, true, false, false, false, false},
      {"fe80::1", false, false, true, false, false, false, false},
      {"fe80::1%eth0", false, false, true, false, false, false, false},
      {"febf::1", false, false, true, false, false, false, false},
      {"fec0::1", false, false, false, false, false, false, true},
      {"224.0.0.1", false, false, false, true, true, false, false},
      {"224.0.1.1", false, false, false, false, true, false, false},
      {"239.255.255.255", false, false, false, false, true, false, false},
      {"ff02::1", false, false, false, true, true, false, false},
      {"ff05::2", false, false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, false, true, false},
      {"::", false, false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto ip = ParseAddr(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsPrivate(), c.priv);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.llUnicast);
    EXPECT_EQ(ip->IsLinkLocalMulticast(), c.llMulticast);
    EXPECT_EQ(ip->IsMulticast(), c.multicast);
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified);
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global);
  }
  const IPAddr invalid;
  EXPECT_FALSE(invalid.IsLoopback() || invalid.IsPrivate() || invalid.IsMulticast() || invalid.IsUnspecified() ||
               invalid.IsGlobalUnicast() || invalid.IsLinkLocalUnicast());
}

TEST(PrefixTest, ParseAndText) {
  struct Case {
    std::string in, text, masked;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/23", "192.168.1.77/23", "192.168.0.0/23"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"2001:db8::1/127", "2001:db8::1/127", "2001:db8::/127"},
      {"2001:db8:ffff::/33", "2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"::/0", "::/0", "::/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.has_value()) << p.error().What();
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // Masking an invalid prefix must not turn it into a valid one such as /0.
  EXPECT_FALSE(Prefix().Masked().IsValid());
}

TEST(PrefixTest, Errors) {
  // The length must be plain decimal without a sign or leading zero, and fit the family: up to 32
  // for IPv4 and 128 for IPv6. A fault in the address part is reported with its own ParseAddr
  // message inside the prefix message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/-1", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/x", R"(netip.ParsePrefix("10.0.0.0/x"): bad bits after slash: "x")"},
      {"1.2.3/8", R"(netip.ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"fe80::%eth0/64", R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const auto p = ParsePrefix(in);
    ASSERT_FALSE(p.has_value()) << p->String();
    EXPECT_EQ(p.error().What(), want);
  }
}

TEST(PrefixTest, Contains) {
  struct Case {
    std::string prefix, ip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not matter
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // families never mix
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"fc00::/7", "fdff::1", true},
      {"fc00::/7", "fe00::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fe80::/10", "fe80::1%eth0", true},  // the address's zone is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.ip);
    const auto p = ParsePrefix(c.prefix);
    const auto ip = ParseAddr(c.ip);
    ASSERT_TRUE(p.has_value() && ip.has_value());
    EXPECT_EQ(p->Contains(*ip), c.want);
  }
  // Even a /0 prefix, which compares no bits, needs a valid address of its family.
  EXPECT_FALSE(ParsePrefix("0.0.0.0/0")->Contains(IPAddr()));
  EXPECT_FALSE(Prefix().Contains(*ParseAddr("1.2.3.4")));
}

// Allow and trust lists: both spellings of an IPv4 client and of an IPv4 network give one answer.
TEST(PrefixTest, ContainsUnmapped) {
  struct Case {
    std::string prefix, ip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:0.0.0.0/96", "1.2.3.4", true},
      {"::ffff:0.0.0.0/80", "1.2.3.4", false},  // shorter than the mapping: an IPv6 network
      {"::/0", "1.2.3.4", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.ip);
    const auto p = ParsePrefix(c.prefix);
    const auto ip = ParseAddr(c.ip);
    ASSERT_TRUE(p.has_value() && ip.has_value());
    EXPECT_EQ(p->ContainsUnmapped(*ip), c.want);
  }
  // 112 - 96 = 16 bits remain for the IPv4 prefix. A prefix that is not mapped comes back
  // unchanged.
  EXPECT_EQ(ParsePrefix("::ffff:10.9.0.0/112")->Unmap().String(), "10.9.0.0/16");
  EXPECT_EQ(ParsePrefix("fd00::/8")->Unmap().String(), "fd00::/8");
}

TEST(HostPortTest, Split) {
  // An empty err marks a row that must succeed; host and port are compared in those rows alone.
  struct Case {
    std::string in, host, port, err;
  };
  // The split works on text: "https" passes as a port, and an empty host or port is accepted.
  // Brackets are taken off the host. An IPv6 host needs them, because in "::1:80" nothing tells
  // the last colon from the others. Empty input gets a message without the "address" part.
  const std::vector<Case> cases = {
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"example.com:https", "example.com", "https", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"", "", "", "missing port in address"},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:[80", "", "", "address [a]:[80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

TEST(HostPortTest, JoinRoundTrips) {
  // A colon in the host is what calls for brackets; the names and IPv4 addresses here are joined
  // as they are.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  for (const auto& [h, p] : std::vector<std::pair<std::string, std::string>>{{"::1", "8080"}, {"a.b", "1"}}) {
    const auto r = SplitHostPort(JoinHostPort(h, p));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, h);
    EXPECT_EQ(r->second, p);
  }
}

}  // namespace
}  // namespace kavren::base

namespace kavren::base {
namespace {

// Whatever parses prints canonically, and the canonical text parses back to the same address.
TEST(ParseAddrTest, RandomTextsRoundTrip) {
  // The fixed seed produces the same texts on each run, so a failure can be repeated.
  uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // Drops the low 16 bits of the generator's state, because in a generator of this kind with a
    // power-of-two modulus they repeat after short periods.
    return seed >> 16;
  };
  // Limited to characters that occur in addresses, plus % and letters for zones, so that some
  // random texts do parse.
  const std::string pool = "0123456789abcdefF.:%e";
  int accepted = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    const size_t len = 1 + next() % 20;
    for (size_t i = 0; i < len; ++i) text.push_back(pool[next() % pool.size()]);
    const auto ip = ParseAddr(text);
    // Refused text is no failure here, since the round trip is promised for accepted text alone.
    if (!ip) continue;
    ++accepted;
    const auto again = ParseAddr(ip->String());
    ASSERT_TRUE(again.has_value()) << text << " -> " << ip->String();
    EXPECT_EQ(*again, *ip) << text;
    EXPECT_EQ(again->String(), ip->String());
  }
  // Without this the test would also pass if ParseAddr refused everything, as the checks in the
  // loop would then not run.
  EXPECT_GT(accepted, 50);
}

// Per-source budgets: an IPv6 /64 is one source, an IPv4 address (however written) is one.
TEST(SourceKeyTest, IPv6CountsByItsSlash64) {
  // IPv6 keeps its top 64 bits, so the hosts ::1 and ffff:ffff:ffff:ffff of one network share a
  // key, and a zone is dropped. Mapped addresses have to be unmapped first: their top 64 bits are
  // zero, so they would otherwise all fall under ::/64. Text that is not an address is its own
  // key.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0:0:0:9", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.in), c.want) << c.in;
  // These networks differ in the fourth group, still within the first 64 bits, so they must count
  // as two sources.
  EXPECT_NE(SourceKey("2001:db8:1:2::1"), SourceKey("2001:db8:1:3::1"));
  // An address that is already parsed must give the same key as its text.
  EXPECT_EQ(SourceKey(*ParseAddr("2001:db8:1:2::1")), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace kavren::base
