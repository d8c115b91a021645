/*
 * Recognises a PROXY protocol header at the start of a connection's bytes and decodes it, and
 * decides from the peer's address whether one is required. Parse compares the bytes with the two
 * version prefixes and hands a full match to the text or the binary parser. Nothing is kept
 * between calls: on kNeedMore the caller reads on and passes the whole input again from its first
 * byte. On kDone the header's length says where the connection's own data starts.
 */
#include "net/proxyproto/proxyproto.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace kavren::net::proxyproto {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// The zero at index 4 would end a C string, so a view of these bytes needs an explicit size.
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ParseResult NeedMore(std::size_t n) {
  ParseResult r;
  r.state = State::kNeedMore;
  r.need = n;
  return r;
}

ParseResult Invalid(std::string msg) {
  ParseResult r;
  r.state = State::kInvalid;
  r.error = std::move(msg);
  return r;
}

ParseResult NotProxy() {
  ParseResult r;
  r.state = State::kNotProxy;
  return r;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // RFC-style decimal without sign or leading zeros (except "0").
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Five digits reach at most 99999, so only the range check stops 65536 and up; "80x" parses as
  // 80 but ends short of the text and is refused.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// v1: "PROXY TCP4 <src> <dst> <sport> <dport>\r\n" or "PROXY UNKNOWN[ ...]\r\n" (PROXY protocol, section 2.1).
ParseResult ParseV1(std::string_view data) {
  auto crlf = data.find("\r\n");
  if (crlf == std::string_view::npos) {
    if (data.size() >= kMaxV1Length) return Invalid("proxy protocol v1 header too long");
    // A stray LF or NUL before CRLF can never become valid.
    if (data.find('\n') != std::string_view::npos) return Invalid("proxy protocol v1 header malformed");
    // The end is unknown until CRLF shows up, so one more byte is asked for; a larger request
    // could run into the data after the header.
    return NeedMore(data.size() + 1);
  }
  if (crlf + 2 > kMaxV1Length) return Invalid("proxy protocol v1 header too long");
  // The prefix holds no CR or LF, so crlf is at least 6 and the subtraction cannot wrap.
  std::string_view line = data.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  ParseResult r;
  r.state = State::kDone;
  r.header.version = 1;
  r.header.length = crlf + 2;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Running up to and including line.size() yields an empty last field after a trailing space, so
  // such a TCP4 line has six parts and fails the count of five below.
  while (pos <= line.size()) {
    auto sp = line.find(' ', pos);
    if (sp == std::string_view::npos) sp = line.size();
    parts.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (parts.empty()) return Invalid("proxy protocol v1 header malformed");
  if (parts[0] == "UNKNOWN") {
    r.header.unknown = true;  // the receiver must ignore anything after UNKNOWN
    return r;
  }
  if ((parts[0] != "TCP4" && parts[0] != "TCP6") || parts.size() != 5) {
    return Invalid("proxy protocol v1 header malformed");
  }
  auto src = base::ParseAddr(parts[1]);
  auto dst = base::ParseAddr(parts[2]);
  auto sport = ParsePort(parts[3]);
  auto dport = ParsePort(parts[4]);
  if (!src || !dst || !sport || !dport) return Invalid("proxy protocol v1 header malformed");
  bool want4 = parts[0] == "TCP4";
  // A TCP4 line carrying ::1 fails here, as does an address with a zone.
  if (src->Is4() != want4 || dst->Is4() != want4 || !src->Zone().empty() || !dst->Zone().empty()) {
    return Invalid("proxy protocol v1 address family mismatch");
  }
  r.header.sourceIP = *src;
  r.header.destIP = *dst;
  r.header.sourcePort = *sport;
  r.header.destPort = *dport;
  return r;
}

// Big-endian: 0x01 0xBB gives 256 + 187 = 443.
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// v2: 12-byte signature, version/command, family/protocol, 16-bit length, addresses, TLVs (section 2.2).
ParseResult ParseV2(std::string_view data) {
  if (data.size() < kV2FixedLength) return NeedMore(kV2FixedLength);
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint8_t verCmd = p[12];
  // Version in the high four bits, command in the low four: 0x21 is version 2, command 1. Both are
  // checked before the body is awaited, so a bad byte fails as soon as 16 bytes are in.
  if ((verCmd >> 4) != 2) return Invalid("proxy protocol v2 unsupported version");
  uint8_t cmd = verCmd & 0x0F;
  if (cmd > 1) return Invalid("proxy protocol v2 unsupported command");
  uint8_t fam = p[13];
  std::size_t len = Be16(p + 14);
  std::size_t total = kV2FixedLength + len;
  if (data.size() < total) return NeedMore(total);

  ParseResult r;
  r.state = State::kDone;
  r.header.version = 2;
  r.header.length = total;
  r.header.local = cmd == 0;
  const unsigned char* body = p + kV2FixedLength;
  std::size_t addrLen = 0;
  uint8_t af = fam >> 4;
  uint8_t proto = fam & 0x0F;
  if (af == 1) addrLen = 12;
  else if (af == 2) addrLen = 36;
  else if (af == 3) addrLen = 216;
  // Must come before the address reads, which go up to body[35]; the size check above proves only
  // that len bytes are there.
  if (len < addrLen) return Invalid("proxy protocol v2 address block too short");
  if (r.header.local) {
    // LOCAL: addresses (if any) are to be ignored; TLVs still parsed below.
  } else if ((af == 1 || af == 2) && (proto == 1 || proto == 2)) {
    if (af == 1) {
      r.header.sourceIP = base::IPAddr::V4(body[0], body[1], body[2], body[3]);
      r.header.destIP = base::IPAddr::V4(body[4], body[5], body[6], body[7]);
      r.header.sourcePort = Be16(body + 8);
      r.header.destPort = Be16(body + 10);
    } else {
      std::array<uint8_t, 16> s{}, d{};
      std::memcpy(s.data(), body, 16);
      std::memcpy(d.data(), body + 16, 16);
      r.header.sourceIP = base::IPAddr::V6(s);
      r.header.destIP = base::IPAddr::V6(d);
      r.header.sourcePort = Be16(body + 32);
      r.header.destPort = Be16(body + 34);
    }
  } else {
    r.header.unknown = true;  // AF_UNSPEC, AF_UNIX or an unknown transport
  }
  // TLVs fill the rest: a type byte, a two-byte length, the value. With IPv4 and len 20, off
  // starts at 12 and a 5-byte value takes it to 12 + 3 + 5 = 20, the end.
  std::size_t off = addrLen;
  while (off < len) {
    if (len - off < 3) return Invalid("proxy protocol v2 truncated TLV");
    uint8_t type = body[off];
    std::size_t tlen = Be16(body + off + 1);
    if (len - off - 3 < tlen) return Invalid("proxy protocol v2 truncated TLV");
    r.header.tlvs.push_back(TLV{type, std::string(reinterpret_cast<const char*>(body + off + 3), tlen)});
    off += 3 + tlen;
  }
  return r;
}

}  // namespace

std::string Header::SourceAddr() const {
  if (local || unknown || !sourceIP.IsValid()) return "";
  return base::JoinHostPort(sourceIP.String(), std::to_string(sourcePort));
}

ParseResult Parse(std::string_view data) {
  if (data.empty()) return NeedMore(1);
  // Decide the version from as many bytes as we have; a mismatch at any byte means no header.
  std::string_view sig(reinterpret_cast<const char*>(kV2Signature.data()), kV2Signature.size());
  auto n1 = std::min(data.size(), kV1Prefix.size());
  // For "PRO" three bytes are compared and 6 asked for; "GET" differs from both prefixes and is
  // kNotProxy at once.
  if (data.substr(0, n1) == kV1Prefix.substr(0, n1)) {
    if (data.size() < kV1Prefix.size()) return NeedMore(kV1Prefix.size());
    return ParseV1(data);
  }
  auto n2 = std::min(data.size(), sig.size());
  if (data.substr(0, n2) == sig.substr(0, n2)) {
    if (data.size() < sig.size()) return NeedMore(sig.size());
    return ParseV2(data);
  }
  return NotProxy();
}

bool RequireHeader(std::string_view peerAddr, const std::vector<base::Prefix>& trusted) {
  if (trusted.empty()) return false;
  std::string host(peerAddr);
  // Text that does not split is tried whole as an address; if that does not parse, no header is
  // required.
  if (auto hp = base::SplitHostPort(peerAddr)) host = hp->first;
  auto ip = base::ParseAddr(host);
  if (!ip) return false;
  auto addr = ip->Unmap();
  return std::any_of(trusted.begin(), trusted.end(), [&](const base::Prefix& p) { return p.Contains(addr); });
}

}  // namespace kavren::net::proxyproto
