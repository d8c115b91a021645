// Test ClientHello records for the front door's tests.
#pragma once

#include <cstddef>
#include <string>

namespace kavren::ingress::frontdoor::test {

inline std::string Be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A TLS record holding a ClientHello body padded to bodyLen bytes, naming sni (or none).
inline std::string HelloRecord(const std::string& sni, std::size_t bodyLen = 0) {
  std::string ext;
  if (!sni.empty()) {
    std::string entry = std::string(1, '\0') + Be16(sni.size()) + sni;
    std::string list = Be16(entry.size()) + entry;
    ext = Be16(0) + Be16(list.size()) + list;
  }
  std::string b = "\x01" + std::string(3, '\0') + "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') +
                  Be16(2) + "\x13\x01" + "\x01" + std::string(1, '\0');
  std::size_t padLen = 0;
  std::size_t base = b.size() + 2 + ext.size() + 4;
  if (bodyLen > base) padLen = bodyLen - base;
  ext += Be16(21) + Be16(padLen) + std::string(padLen, '\0');  // padding extension (RFC 7685)
  b += Be16(ext.size()) + ext;
  return std::string("\x16\x03\x01", 3) + Be16(b.size()) + b;
}

}  // namespace kavren::ingress::frontdoor::test
