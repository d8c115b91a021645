// The first TLS record of a connection, read without a TLS library: the record header test and the
// server_name walk used to route a connection before any handshake starts. Bytes in, facts out; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavren::net::tls {

constexpr std::size_t kRecordHeaderLength = 5;
constexpr std::size_t kMaxRecordLength = 16384;  // RFC 8446 section 5.1
constexpr uint8_t kContentTypeHandshake = 22;

struct RecordHeader {
  bool isTLS = false;       // first byte is 22 (handshake)
  std::size_t length = 0;   // record body length (bytes 3-4)
  bool tooLong = false;     // length above kMaxRecordLength
};

// header must hold exactly the first 5 bytes of the connection.
RecordHeader ParseRecordHeader(std::string_view header);

// The server name of a ClientHello record body (the bytes after the 5-byte header), or none when the body is
// not a ClientHello with a host_name entry. The name is returned as sent: no case change, no character check.
std::optional<std::string> ServerNameFromRecord(std::string_view body);

// What routing and certificate choice read of a ClientHello record body: the first host_name entry (as sent)
// and the protocols offered by ALPN (RFC 7301 section 3.1), in the client's order. None when the body is not a
// ClientHello.
struct ClientHelloInfo {
  std::optional<std::string> serverName;
  std::vector<std::string> alpn;
};
std::optional<ClientHelloInfo> ParseClientHello(std::string_view body);

// The server_name extension's data (RFC 6066 section 3): the first host_name entry, or none.
std::optional<std::string> ParseSNI(std::string_view data);

}  // namespace kavren::net::tls
