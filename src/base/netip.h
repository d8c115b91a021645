// IP addresses and prefixes with Go's net/netip text rules: canonical IPv6 text (RFC 5952), IPv4-mapped
// addresses printed as "::ffff:1.2.3.4", zones kept as text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavren::base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4FromUint(uint32_t v);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  bool Is4In6() const;  // ::ffff:a.b.c.d
  IPAddr Unmap() const;  // ::ffff:a.b.c.d -> a.b.c.d, otherwise itself
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  const std::string& Zone() const { return zone_; }
  IPAddr WithoutZone() const;

  uint32_t V4Uint() const;  // requires Is4()
  // 16 bytes; an IPv4 address gives its IPv4-mapped form.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  std::array<uint8_t, 4> As4() const;  // requires Is4() or Is4In6()

  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  bool IsGlobalUnicast() const;

  // Canonical text; "invalid IP" for the invalid address.
  std::string String() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};  // IPv4 stored IPv4-mapped
  std::string zone_;
};

// Parses "1.2.3.4", "::1", "fe80::1%eth0". Errors read as Go's: `ParseAddr("x"): unable to parse IP`.
Result<IPAddr> ParseAddr(std::string_view text);

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Prefix Masked() const;
  // Same family only (an IPv4 prefix never contains an IPv6 address, as in Go); ip's zone is ignored.
  bool Contains(const IPAddr& ip) const;
  // An IPv4-mapped network of /96 or longer as the IPv4 network it maps (::ffff:10.0.0.0/104 is 10.0.0.0/8);
  // any other prefix as it is.
  Prefix Unmap() const;
  // Contains with both sides unmapped, for allow and trust lists: one client written as 192.0.2.7 or
  // ::ffff:192.0.2.7, and one network written either way, give one answer.
  bool ContainsUnmapped(const IPAddr& ip) const { return Unmap().Contains(ip.Unmap()); }
  std::string String() const;
  auto operator<=>(const Prefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Parses "10.0.0.0/8", "fd00::/8". Errors read as Go's: `netip.ParsePrefix("x"): ...`.
Result<Prefix> ParsePrefix(std::string_view text);

// The key under which a per-source budget counts a client address: an IPv4 address as itself (also one
// written IPv4-mapped), any other IPv6 address by its /64 network ("2001:db8:1:2::/64"). A /64 is what one
// host or subscriber is given and picks its addresses from at will, so counting its addresses apart gives it
// 2^64 budgets. A zone is dropped. Text that is no address is returned as it stands. The global rate limiter,
// the L4 protector and the UDP per-source cap count by it.
std::string SourceKey(std::string_view addr);
std::string SourceKey(const IPAddr& addr);

// Go's net.SplitHostPort: "host:port", "[v6]:port". Errors: "address x: missing port in address", ...
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kavren::base
