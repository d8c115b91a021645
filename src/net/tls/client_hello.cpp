/*
 * Reads the server name and offered protocols from a raw ClientHello without a TLS library. A
 * caller checks the five-byte record header first, then passes the record body, whose nested
 * lengths are followed to the extensions. Each length is compared with the bytes left before it is
 * used.
 */
#include "net/tls/client_hello.h"

namespace kavren::net::tls {
namespace {

// Requires at + 1 to be inside s. The casts stop a signed char from spreading its sign: bytes 01
// 2C give 300.
std::size_t Be16(std::string_view s, std::size_t at) {
  return (static_cast<std::size_t>(static_cast<uint8_t>(s[at])) << 8) | static_cast<uint8_t>(s[at + 1]);
}

// ProtocolNameList of RFC 7301 section 3.1; a malformed list counts as none offered.
std::vector<std::string> ParseALPN(std::string_view data) {
  std::vector<std::string> out;
  if (data.size() < 2 || Be16(data, 0) != data.size() - 2) return out;
  std::size_t pos = 2;
  while (pos < data.size()) {
    std::size_t n = static_cast<uint8_t>(data[pos]);
    // A bad entry discards the names already collected too.
    if (n == 0 || n > data.size() - pos - 1) return {};
    out.emplace_back(data.substr(pos + 1, n));
    pos += 1 + n;
  }
  return out;
}

}  // namespace

RecordHeader ParseRecordHeader(std::string_view header) {
  RecordHeader h;
  if (header.size() < kRecordHeaderLength) return h;
  if (static_cast<uint8_t>(header[0]) != kContentTypeHandshake) return h;
  h.isTLS = true;
  h.length = Be16(header, 3);
  // An oversized record still counts as TLS and keeps its length, so the caller decides what to
  // do.
  h.tooLong = h.length > kMaxRecordLength;
  return h;
}

// Positions follow the ClientHello layout (RFC 8446 section 4.1.2): handshake type (1), length (3),
// legacy_version (2), random (32), then the variable-length session id, cipher suites, compression methods
// and extensions.
std::optional<std::string> ServerNameFromRecord(std::string_view body) {
  auto info = ParseClientHello(body);
  if (!info) return std::nullopt;
  return info->serverName;
}

// The fixed part takes 38 bytes. With S=32, Q=4 and M=1 the cipher length sits at 71, the
// compression length at 77, the extensions length at 79 and the first extension at 81. A hello cut
// short before the end of its extensions gives nullopt.
std::optional<ClientHelloInfo> ParseClientHello(std::string_view body) {
  const std::size_t L = body.size();
  if (L < 43) return std::nullopt;
  std::size_t S = static_cast<uint8_t>(body[38]);
  if (L < S + 41) return std::nullopt;
  std::size_t Q = Be16(body, S + 39);
  if (L < S + Q + 42) return std::nullopt;
  std::size_t M = static_cast<uint8_t>(body[S + Q + 41]);
  if (L < S + Q + M + 44) return std::nullopt;
  std::size_t E = Be16(body, S + Q + M + 42);
  std::size_t pos = S + Q + M + 44;
  std::size_t end = pos + E;
  if (L < end) return std::nullopt;
  ClientHelloInfo info;
  bool sniSeen = false;
  while (end - pos >= 4) {
    std::size_t type = Be16(body, pos);
    std::size_t n = Be16(body, pos + 2);
    pos += 4;
    // An extension overrunning the block ends the walk but keeps what was found before it.
    if (n > end - pos) return info;
    // The first server name extension wins, even when it fails to parse; for ALPN the last one
    // does.
    if (type == 0 && !sniSeen) {
      sniSeen = true;
      info.serverName = ParseSNI(body.substr(pos, n));
    } else if (type == 16) {
      info.alpn = ParseALPN(body.substr(pos, n));
    }
    pos += n;
  }
  return info;
}

std::optional<std::string> ParseSNI(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  std::size_t n = Be16(data, 0);
  if (data.size() < n + 2) return std::nullopt;
  std::size_t pos = 2;
  const std::size_t end = n + 2;
  while (end - pos >= 3) {
    uint8_t nameType = static_cast<uint8_t>(data[pos]);
    std::size_t k = Be16(data, pos + 1);
    pos += 3;
    if (k > end - pos) return std::nullopt;
    // Type 0 is a host name; other types are stepped over. For 00 05 00 00 02 "ab", end is 7, the
    // name starts at 5 and "ab" is returned.
    if (nameType == 0) return std::string(data.substr(pos, k));
    pos += k;
  }
  return std::nullopt;
}

}  // namespace kavren::net::tls
