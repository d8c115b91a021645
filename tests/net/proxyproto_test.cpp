/*
 * Checks that Parse reaches the same verdict on a PROXY protocol header whether the bytes come
 * whole or in pieces, and that RequireHeader selects peers by address prefix. The table rows hold
 * wire images, written as text for version 1 and built by V2 for version 2. Each row goes once
 * straight to Parse and once through FeedByteByByte, which extends the input for as long as the
 * parser asks for more. Finished headers are also compared by source address, which is empty where
 * the header supplies none. Separate tests cover IPv6 addresses with data behind them and the peer
 * rule.
 */
#include "net/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <string>

namespace kavren::net::proxyproto {
namespace {

std::string V2(uint8_t verCmd, uint8_t fam, const std::string& body) {
  // The explicit length is needed because the signature contains a zero byte, at which a plain C
  // string would end.
  std::string s("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
  s.push_back(static_cast<char>(verCmd));
  s.push_back(static_cast<char>(fam));
  // The body length goes out high byte first in two bytes: a 12-byte body gives 00 0C. A body
  // above 65535 bytes would not fit the field.
  s.push_back(static_cast<char>(body.size() >> 8));
  s.push_back(static_cast<char>(body.size() & 0xff));
  return s + body;
}

// Source address, destination address, source port, destination port, in network byte order: C7 38
// is 51000 and 01 BB is 443.
std::string V4Body() {
  // 192.0.2.7:51000 -> 198.51.100.1:443
  return std::string("\xC0\x00\x02\x07\xC6\x33\x64\x01\xC7\x38\x01\xBB", 12);
}

// Feeding the header one byte at a time must give the same result as feeding it whole, and never ask for
// a byte past the header's end.
ParseResult FeedByteByByte(const std::string& wire) {
  std::string have;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    have.push_back(wire[i]);
    auto r = Parse(have);
    // The first verdict ends the feeding, so a bad header may be judged before its last byte. The
    // Parse after the loop is reached only when the whole wire still leaves the parser waiting.
    if (r.state != State::kNeedMore) return r;
    EXPECT_LE(r.need, wire.size()) << "asked past the header at " << i;
  }
  return Parse(have);
}

struct Case {
  const char* name;
  std::string wire;
  State state;
  std::string source;  // SourceAddr() when done
};

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, WholeAndSplit) {
  const auto& c = GetParam();
  for (auto r : {Parse(c.wire), FeedByteByByte(c.wire)}) {
    ASSERT_EQ(r.state, c.state) << c.name << " " << r.error;
    if (r.state == State::kDone) {
      EXPECT_EQ(r.header.SourceAddr(), c.source) << c.name;
      // The header may be shorter than the input but never longer, since a caller skips this many
      // bytes to reach the payload.
      EXPECT_LE(r.header.length, c.wire.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ParseTable,
    ::testing::Values(
        Case{"v1 tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\r\n", State::kDone, "192.0.2.7:51000"},
        Case{"v1 tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 51000 443\r\n", State::kDone,
             "[2001:db8::7]:51000"},
        Case{"v1 unknown", "PROXY UNKNOWN\r\n", State::kDone, ""},
        Case{"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", State::kDone, ""},
        Case{"v1 family mismatch", "PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n", State::kInvalid, ""},
        Case{"v1 bad port", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 443\r\n", State::kInvalid, ""},
        Case{"v1 leading zero port", "PROXY TCP4 192.0.2.7 198.51.100.1 0443 443\r\n", State::kInvalid, ""},
        Case{"v1 missing field", "PROXY TCP4 192.0.2.7 198.51.100.1 51000\r\n", State::kInvalid, ""},
        Case{"v1 bare LF", "PROXY TCP4 192.0.2.7\n", State::kInvalid, ""},
        Case{"v1 too long", "PROXY TCP4 " + std::string(120, '1'), State::kInvalid, ""},
        Case{"v2 proxy tcp4", V2(0x21, 0x11, V4Body()), State::kDone, "192.0.2.7:51000"},
        Case{"v2 local", V2(0x20, 0x00, ""), State::kDone, ""},
        Case{"v2 local with addresses", V2(0x20, 0x11, V4Body()), State::kDone, ""},
        Case{"v2 tcp4 with tlv", V2(0x21, 0x11, V4Body() + std::string("\x04\x00\x02hi", 5)), State::kDone,
             "192.0.2.7:51000"},
        Case{"v2 truncated tlv", V2(0x21, 0x11, V4Body() + std::string("\x04\x00\x05hi", 5)), State::kInvalid,
             ""},
        Case{"v2 short address block", V2(0x21, 0x11, std::string(4, '\0')), State::kInvalid, ""},
        Case{"v2 bad version", V2(0x31, 0x11, V4Body()), State::kInvalid, ""},
        Case{"v2 bad command", V2(0x22, 0x11, V4Body()), State::kInvalid, ""},
        Case{"v2 unspec", V2(0x21, 0x00, ""), State::kDone, ""},
        Case{"tls record", std::string("\x16\x03\x01\x00\x10", 5), State::kNotProxy, ""},
        Case{"http request", "GET / HTTP/1.1\r\n", State::kNotProxy, ""},
        Case{"almost v1", "PROXX TCP4", State::kNotProxy, ""}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "v1 tcp4" becomes "v1_tcp4".
      // Names must still differ after the replacement.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(ProxyProto, V2Tcp6Addresses) {
  // Two 16-byte addresses and two 2-byte ports make 36 bytes. The source port bytes 12 34 read as
  // 4660.
  std::string body(36, '\0');
  body[0] = '\x20'; body[1] = '\x01'; body[2] = '\x0d'; body[3] = '\xb8'; body[15] = '\x07';
  body[16] = '\x20'; body[17] = '\x01'; body[18] = '\x0d'; body[19] = '\xb8'; body[31] = '\x01';
  body[32] = '\x12'; body[33] = '\x34'; body[34] = '\x01'; body[35] = '\xbb';
  auto r = Parse(V2(0x21, 0x21, body) + "trailing bytes stay");
  ASSERT_EQ(r.state, State::kDone);
  EXPECT_EQ(r.header.SourceAddr(), "[2001:db8::7]:4660");
  EXPECT_EQ(r.header.destPort, 443);
  // The 16 bytes are the signature, version, family and length; the text appended after the body
  // is not counted.
  EXPECT_EQ(r.header.length, 16u + 36u);
}

TEST(ProxyProto, RequireHeaderPolicy) {
  std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8"), *base::ParsePrefix("2001:db8::/32")};
  // With no prefixes listed, no peer is required to send a header.
  EXPECT_FALSE(RequireHeader("10.1.2.3:5000", {}));
  EXPECT_TRUE(RequireHeader("10.1.2.3:5000", trusted));
  EXPECT_TRUE(RequireHeader("[2001:db8::5]:5000", trusted));
  EXPECT_TRUE(RequireHeader("10.9.9.9", trusted));  // no port: the whole text
  EXPECT_FALSE(RequireHeader("192.0.2.1:5000", trusted));
  // Text that does not parse as an address matches no prefix, so the answer is false and not an
  // error.
  EXPECT_FALSE(RequireHeader("not-an-address", trusted));
  EXPECT_TRUE(RequireHeader("[::ffff:10.0.0.1]:80", trusted));  // mapped counts as IPv4
}

}  // namespace
}  // namespace kavren::net::proxyproto
