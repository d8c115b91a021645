// HTTP/2 client frames written by hand, for tests that speak to a server below any client library: the
// preface with an empty SETTINGS, and requests whose HEADERS use the static table for :method GET or POST and
// :scheme https, with literal :path and :authority fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavren::testing::h2 {

inline constexpr uint8_t kData = 0, kHeaders = 1, kEndStream = 1, kEndHeaders = 4;

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const std::size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

inline std::string Preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, ""); }

inline std::string Headers(uint32_t stream, std::string_view path, bool endStream) {
  std::string block;
  block += static_cast<char>(endStream ? 0x82 : 0x83);  // :method GET / POST
  block += static_cast<char>(0x87);                     // :scheme https
  block += static_cast<char>(0x04);                     // :path, literal without indexing
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x01x";  // :authority x
  return Frame(kHeaders, kEndHeaders | (endStream ? kEndStream : 0), stream, block);
}

}  // namespace kavren::testing::h2
