// PROXY protocol v1 (text) and v2 (binary) header parser. Bytes in, a header out; no I/O.
//
// The caller feeds the first bytes of a connection until the parser says Done, NotProxy or Invalid. The
// parser never asks for bytes past the end of the header, so a reader can fetch exactly what it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kavren::net::proxyproto {

struct TLV {
  uint8_t type = 0;
  std::string value;
};

struct Header {
  int version = 0;      // 1 or 2
  bool local = false;   // v2 LOCAL command (health checks): the connection keeps its own addresses
  bool unknown = false; // v1 "UNKNOWN" or v2 AF_UNSPEC/AF_UNIX: no usable addresses
  base::IPAddr sourceIP, destIP;
  uint16_t sourcePort = 0, destPort = 0;
  std::vector<TLV> tlvs;  // v2 only
  std::size_t length = 0; // bytes the header took on the wire

  // The client address ("ip:port") when the header carries one, else "".
  std::string SourceAddr() const;
};

enum class State { kNeedMore, kDone, kNotProxy, kInvalid };

struct ParseResult {
  State state = State::kNeedMore;
  // kNeedMore: at least this many bytes in total are needed before parsing can go on.
  std::size_t need = 0;
  Header header;       // kDone
  std::string error;   // kInvalid
};

// Largest header accepted: v1 is at most 107 bytes; v2 carries a 16-bit length after 16 fixed bytes.
constexpr std::size_t kMaxV1Length = 107;
constexpr std::size_t kV2FixedLength = 16;

// Parses a header from the start of data (all bytes read so far).
ParseResult Parse(std::string_view data);

// Whether the connection from peer must send a header: true when trusted is non-empty and the peer address
// (port cut off when it splits) lies inside one of the networks.
bool RequireHeader(std::string_view peerAddr, const std::vector<base::Prefix>& trusted);

}  // namespace kavren::net::proxyproto
