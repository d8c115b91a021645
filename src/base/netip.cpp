/*
 * Parses, classifies and prints IP addresses and networks, splits host and port texts, and derives
 * counting keys from client addresses. An address is a kind plus 16 bytes, and an IPv4 address
 * sits in the last four behind the mapped prefix, so the prefix code handles both families with
 * one bit loop that starts at bit 96 for IPv4. The kind alone tells a real IPv4 address from an
 * IPv6 address holding the same bytes, and Unmap turns the second into the first. Text enters
 * through ParseAddr, which ParsePrefix and SourceKey build on, and parse failures come back as
 * error results.
 */
#include "base/netip.h"

#include "base/strings.h"

namespace kavren::base {

namespace {

// `at` is the text still unread where parsing stopped; it is left out when empty, so an error at
// the end of the input shows the message alone.
Error AddrError(std::string_view in, std::string_view msg, std::optional<std::string_view> at = std::nullopt) {
  std::string s = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (at && !at->empty()) s += " (at " + Quote(*at) + ")";
  return Error(std::move(s));
}

// Dotted quad, strictly: four decimal fields of 0-255 without leading zeros. `in` is the whole input, for
// error texts; s is the part holding the IPv4 text.
Status ParseIPv4Fields(std::string_view in, std::string_view s, uint8_t* fields) {
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Reached on a second digit after a lone 0, so "0" passes while "01" and "00" fail.
      if (digits == 1 && val == 0) return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      ++digits;
      // Testing after each digit keeps val below 2560, so a long run of digits cannot overflow the
      // int.
      if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Refuses an empty field at the start, at the end or between two dots. The last field is
      // therefore known to hold a digit when it is stored after the loop.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      // Three fields are already stored, so this fourth dot would begin a fifth one; the check
      // also keeps pos within the four bytes of fields.
      if (pos == 3) return Fail(AddrError(in, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  if (pos < 3) return Fail(AddrError(in, "IPv4 address too short"));
  fields[3] = static_cast<uint8_t>(val);
  return Ok();
}

Result<IPAddr> ParseIPv4(std::string_view in) {
  uint8_t f[4];
  if (auto st = ParseIPv4Fields(in, in, f); !st) return Fail(st.error());
  return IPAddr::V4(f[0], f[1], f[2], f[3]);
}

Result<IPAddr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off at the first '%' before any hex is read. Its text is kept as it is and
  // only has to be non-empty, so "fe80::1%a%b" has the zone "a%b".
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::V6(ip, zone);
  }
  int i = 0;
  // Each pass reads one 16-bit field, and i counts the bytes written so far. The digits stay in s
  // until the field is known to be hex, because a '.' after them means they begin an embedded IPv4
  // address.
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      // Runs after the digit is added, so it fires on the fifth digit (off is 4) and acc stays
      // small.
      if (off > 3) return Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
    }
    if (off == 0) return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted part must follow exactly six hex fields (12 bytes). With "::" it
      // may come earlier, since the gap is widened later, and the next check only makes sure four
      // bytes are left.
      if (ellipsis < 0 && i != 12)
        return Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      if (i + 4 > 16)
        return Fail(AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      // Rereads the field from its first digit as decimal; the hex value in acc is dropped.
      if (auto st = ParseIPv4Fields(in, s, ip.data() + i); !st) return Fail(st.error());
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
      // Records where the zeros belong. Fields after the "::" are still written straight on and
      // are moved to the end once their number is known.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when 16 bytes are full but a colon and more followed, as in a ninth field.
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    const int n = 16 - i;
    // Moves the fields after "::" to the end, last byte first because source and target may
    // overlap. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then bytes
    // 2 to 13 are zeroed, which also wipes the old copies.
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return IPAddr::V6(ip, zone);
}

constexpr char kHex[] = "0123456789abcdef";

// Writes a group without leading zeros: 0x0db8 gives "db8". The shift == 0 case makes a zero group
// print "0" rather than nothing.
void AppendHex16(std::string& out, unsigned v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k) out.push_back('.');
    out += std::to_string(b[k]);
  }
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.kind_ = Kind::kV4;
  ip.bytes_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return ip;
}

IPAddr IPAddr::V4FromUint(uint32_t v) {
  return V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v));
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IPAddr ip;
  ip.kind_ = Kind::kV6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int k = 0; k < 10; ++k)
    if (bytes_[static_cast<size_t>(k)] != 0) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// The result is built anew by V4, so a zone on a mapped address is lost.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr ip = *this;
  ip.zone_.clear();
  return ip;
}

uint32_t IPAddr::V4Uint() const {
  return (uint32_t{bytes_[12]} << 24) | (uint32_t{bytes_[13]} << 16) | (uint32_t{bytes_[14]} << 8) | bytes_[15];
}

std::array<uint8_t, 4> IPAddr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

// The predicates look through the IPv4-mapped form, so ::ffff:127.0.0.1 is loopback as 127.0.0.1 is.
bool IPAddr::IsLoopback() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) {
    for (int k = 0; k < 15; ++k)
      if (ip.bytes_[static_cast<size_t>(k)] != 0) return false;
    return ip.bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsPrivate() const {
  const IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  // The mask 0xf0 keeps the upper half of the second byte: 172.31 gives 16 and matches, 172.32
  // gives 32 and does not.
  if (ip.Is4()) return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  if (ip.Is6()) return (b[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  const IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 169 && b[13] == 254;
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsLinkLocalMulticast() const {
  const IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 224 && b[13] == 0 && b[14] == 0;
  // Only the low four bits, the multicast scope, are compared; the flag bits above them may vary,
  // so ff02:: and ff12:: both match.
  if (ip.Is6()) return b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  return false;
}

bool IPAddr::IsMulticast() const {
  const IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return (b[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return b[0] == 0xff;
  return false;
}

// 0.0.0.0 or :: without a zone; the mapped ::ffff:0.0.0.0 is not.
bool IPAddr::IsUnspecified() const {
  if (Is4()) return V4Uint() == 0;
  if (Is6()) {
    if (!zone_.empty()) return false;
    for (auto b : bytes_)
      if (b != 0) return false;
    return true;
  }
  return false;
}

// Private and unique-local addresses count as global unicast; the unspecified, broadcast, loopback,
// multicast and link-local ones do not.
bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const IPAddr ip = Unmap();
  if (ip.Is4() && (ip.V4Uint() == 0 || ip.V4Uint() == 0xffffffffu)) return false;
  if (ip.Is6() && ip.IsUnspecified()) return false;
  return !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    AppendV4(out, bytes_.data() + 12);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    // RFC 5952 section 4.2: the first longest run of at least two zero groups becomes "::".
    unsigned groups[8];
    for (int g = 0; g < 8; ++g)
      groups[g] = (unsigned{bytes_[static_cast<size_t>(2 * g)]} << 8) | bytes_[static_cast<size_t>(2 * g + 1)];
    // Starting zeroLen at 1 leaves a single zero group written as "0", and the strict comparison
    // below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
    int zeroStart = -1, zeroLen = 1;
    for (int g = 0; g < 8; ++g) {
      int e = g;
      while (e < 8 && groups[e] == 0) ++e;
      if (e - g > zeroLen) {
        zeroStart = g;
        zeroLen = e - g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zeroStart) {
        out += "::";
        // One less than the run, because the loop's own ++g takes the last step.
        g += zeroLen - 1;
        continue;
      }
      if (g > 0 && g != zeroStart + zeroLen) out.push_back(':');  // the "::" already separates
      AppendHex16(out, groups[g]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

Result<IPAddr> ParseAddr(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.': return ParseIPv4(text);
      case ':': return ParseIPv6(text);
      case '%': return Fail(AddrError(text, "missing IPv6 address"));
      default: break;
    }
  }
  return Fail(AddrError(text, "unable to parse IP"));
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b = addr_.As16();
  const int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit)
    b[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  IPAddr ip = addr_.Is4() ? IPAddr::V4(b[12], b[13], b[14], b[15]) : IPAddr::V6(b);
  return Prefix(std::move(ip), bits_);
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen()) return false;
  const auto a = addr_.As16();
  const auto b = ip.As16();
  const int offset = addr_.Is4() ? 96 : 0;
  const int end = offset + bits_;
  int bit = offset;
  for (; bit + 8 <= end; bit += 8)
    if (a[static_cast<size_t>(bit / 8)] != b[static_cast<size_t>(bit / 8)]) return false;
  if (bit < end) {
    const auto mask = static_cast<uint8_t>(0xFF00u >> (end - bit));
    if ((a[static_cast<size_t>(bit / 8)] & mask) != (b[static_cast<size_t>(bit / 8)] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Unmap() const {
  // A length under 96 also covers addresses outside the mapped range, so it has no IPv4
  // equivalent.
  if (!IsValid() || !addr_.Is4In6() || bits_ < 96) return *this;
  return Prefix(addr_.Unmap(), bits_ - 96);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string_view msg) {
    return Fail(Error("netip.ParsePrefix(" + Quote(text) + "): " + std::string(msg)));
  };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(text.substr(0, slash));
  if (!ip) return fail(ip.error().What());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bitsText = text.substr(slash + 1);
  // Leading zeros and signs are refused ("/08", "/+8").
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9'))
    return fail("bad bits after slash: " + Quote(bitsText));
  const auto bits = Atoi(bitsText);
  if (!bits) return fail("bad bits after slash: " + Quote(bitsText));
  if (*bits < 0 || *bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix(std::move(*ip), static_cast<int>(*bits));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    std::string s(why);
    if (!hostport.empty()) s = "address " + std::string(hostport) + ": " + s;
    return Fail(Error(std::move(s)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the ']'. "[::1]:80:90" has too many colons, while
    // "[::1]x:80" counts as having no port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k step past the bracket pair already accepted, so any other bracket in host or port is
  // refused.
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked here: it may be empty, as in "host:", or not a number.
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

// Pass an IPv6 host without brackets, as SplitHostPort returns it: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string SourceKey(const IPAddr& addr) {
  // Unmapping comes first so that a mapped client shares the key of its plain IPv4 form instead of
  // falling into a /64.
  const IPAddr plain = addr.Unmap().WithoutZone();
  if (!plain.Is6()) return plain.String();
  return Prefix(plain, 64).Masked().String();
}

std::string SourceKey(std::string_view addr) {
  // The common case costs no parse: an IPv4 text is its own key (and a text without ':' is no IPv6 address).
  if (addr.find(':') == std::string_view::npos) return std::string(addr);
  // Parsing makes different spellings agree: "2001:DB8:1:2::1" and "2001:db8:1:2::2" both give
  // "2001:db8:1:2::/64".
  auto parsed = ParseAddr(addr);
  if (!parsed) return std::string(addr);
  return SourceKey(*parsed);
}

}  // namespace kavren::base
