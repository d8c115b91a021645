/*
 * Builds ClientHello messages byte by byte and checks what the parsers take from them: the record
 * header, the server name and the offered ALPN names. The helpers nest from the inside out:
 * HostEntry makes one name entry, SNIExtension and ALPNExtension put list and extension lengths in
 * front, and ClientHello wraps the result in the fixed fields. Those lengths are computed from the
 * pieces, so a malformed case has to spell out its wrong length by hand. The tests share no state
 * and need no socket.
 */
#include "net/tls/client_hello.h"

#include <gtest/gtest.h>

#include <string>

namespace kavren::net::tls {
namespace {

// High byte first: 300 becomes 0x01 0x2c. The braces build the string from two chars, so zero
// bytes are kept; a value above 65535 would lose its upper bits.
std::string Be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// Two lengths nest here. For "a.example" the entry is 12 bytes, the list length says 12 and the
// extension length 14, because it also counts the list's own length field.
std::string SNIExtension(const std::string& entries) {
  std::string list = Be16(entries.size()) + entries;
  return Be16(0) + Be16(list.size()) + list;
}

std::string HostEntry(uint8_t type, const std::string& name) {
  return std::string(1, static_cast<char>(type)) + Be16(name.size()) + name;
}

// A minimal ClientHello body: type, length, version, random, session id, suites, compression, extensions.
std::string ClientHello(const std::string& extensions, std::size_t sessionIDLen = 32) {
  std::string b;
  b += '\x01';
  b += std::string(3, '\0');  // handshake length: not examined
  b += "\x03\x03";
  b += std::string(32, 'r');
  b += static_cast<char>(sessionIDLen);
  b += std::string(sessionIDLen, 's');
  // The length counts bytes, not suites: one suite is 2.
  b += Be16(2) + "\x13\x01";
  b += '\x01';
  // Appended as a char, the zero is really added; as a string literal it would end at once and add
  // nothing.
  b += '\x00';
  b += Be16(extensions.size()) + extensions;
  return b;
}

TEST(ClientHello, RecordHeader) {
  // The explicit 5 keeps the trailing zero byte. 0x4000 is the largest length accepted; 0x4001 is
  // flagged but still reported.
  auto h = ParseRecordHeader(std::string("\x16\x03\x01\x40\x00", 5));
  EXPECT_TRUE(h.isTLS);
  EXPECT_EQ(h.length, 16384u);
  EXPECT_FALSE(h.tooLong);
  h = ParseRecordHeader(std::string("\x16\x03\x01\x40\x01", 5));
  EXPECT_TRUE(h.tooLong);
  EXPECT_EQ(h.length, 16385u);
  EXPECT_FALSE(ParseRecordHeader("GET /").isTLS);
}

TEST(ClientHello, ServerNameCases) {
  std::string other = Be16(10) + Be16(2) + "xy";  // an unrelated extension first
  // want tells "no host_name entry" (nullopt) from "an entry with an empty name" (""). Letter case
  // must survive, as in "Example.COM".
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", ClientHello(SNIExtension(HostEntry(0, "Example.COM"))), "Example.COM"},
      {"after other extension", ClientHello(other + SNIExtension(HostEntry(0, "a.example"))), "a.example"},
      {"no session id", ClientHello(SNIExtension(HostEntry(0, "b.example")), 0), "b.example"},
      {"second entry host_name", ClientHello(SNIExtension(HostEntry(1, "x") + HostEntry(0, "c.example"))),
       "c.example"},
      {"only non-zero types", ClientHello(SNIExtension(HostEntry(1, "x") + HostEntry(2, "y"))), std::nullopt},
      {"empty name", ClientHello(SNIExtension(HostEntry(0, ""))), ""},
      {"no extensions", ClientHello(""), std::nullopt},
      {"too short", std::string(42, '\0'), std::nullopt},
      {"extension past end", ClientHello(Be16(0) + Be16(50) + "abc"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerNameFromRecord(c.body), c.want) << c.name;
  }
}

TEST(ClientHello, TruncatedAtEveryLengthNeverReadsPastTheBody) {
  auto body = ClientHello(SNIExtension(HostEntry(0, "trunc.example")));
  for (std::size_t n = 0; n < body.size(); ++n) {
    // ASan catches any read past the view; a shorter body never yields the full name.
    auto got = ServerNameFromRecord(std::string_view(body).substr(0, n));
    if (got) {
      EXPECT_NE(*got, "trunc.example") << n;
    }
  }
  EXPECT_EQ(ServerNameFromRecord(body), "trunc.example");
}

TEST(ClientHello, ParseSNIBounds) {
  EXPECT_EQ(ParseSNI(""), std::nullopt);
  EXPECT_EQ(ParseSNI(std::string("\x00\x05\x00", 3)), std::nullopt);  // list longer than data
  // The list claims 6 bytes, but the entry takes 9: type, two length bytes and six letters.
  EXPECT_EQ(ParseSNI(Be16(6) + HostEntry(0, "abcdef")), std::nullopt);  // entry past the list
}

}  // namespace
}  // namespace kavren::net::tls

namespace kavren::net::tls {
namespace {

// The caller supplies the one-byte length before each name. "\x02h2" gives list length 3 and
// extension length 5.
std::string ALPNExtension(const std::string& list) { return Be16(16) + Be16(list.size() + 2) + Be16(list.size()) + list; }

TEST(ClientHello, OfferedProtocols) {
  // A malformed ALPN list leaves alpn empty without failing the whole parse, and a zero-length
  // name also discards the valid "h2" after it. "\x0a" is a literal of its own because the escape
  // would otherwise swallow the hex letters of "acme".
  struct Case {
    const char* name;
    std::string extensions;
    std::vector<std::string> want;
  } cases[] = {
      {"two in client order", ALPNExtension(std::string("\x02h2\x08http/1.1", 12)), {"h2", "http/1.1"}},
      {"validation only", SNIExtension(HostEntry(0, "a.test")) + ALPNExtension(std::string("\x0a") + "acme-tls/1"),
       {"acme-tls/1"}},
      {"none offered", SNIExtension(HostEntry(0, "a.test")), {}},
      {"name longer than the list", ALPNExtension(std::string("\x05h2", 3)), {}},
      {"empty name", ALPNExtension(std::string("\x00\x02h2", 4)), {}},
  };
  for (const auto& c : cases) {
    auto info = ParseClientHello(ClientHello(c.extensions));
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->alpn, c.want) << c.name;
  }
  auto both = ParseClientHello(ClientHello(SNIExtension(HostEntry(0, "b.test")) + ALPNExtension("\x02h2")));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->serverName, "b.test");
  EXPECT_FALSE(ParseClientHello("short").has_value());
}

}  // namespace
}  // namespace kavren::net::tls
