#include "net/http/http.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <utility>

#include "base/strings.h"

namespace kavren::net::http {

const base::Error ErrNotSupported = base::Error::Sentinel("feature not supported");
const base::Error ErrHijacked = base::Error::Sentinel("http: connection has been hijacked");
const base::Error ErrBodyTooLarge = base::Error::Sentinel("http: request body too large");
const base::Error ErrContentLength = base::Error::Sentinel("http: wrote more than the declared Content-Length");

namespace {

// tchar of RFC 9110 5.6.2, as a table: every header name of every request is checked byte by byte.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }


// Path mode of RFC 3986 escaping as the request line needs it: unreserved bytes and the sub-delims that
// carry no meaning for a whole path stay, "?" and everything else is percent-encoded.
bool ShouldEscapePathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class FnHandler final : public Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  HandlerFn fn_;
};

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool ValidFieldValue(std::string_view v) {
  // Every outgoing value is checked: one compare per byte, the exact test only below '\r'.
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= '\r' && (b == '\r' || b == '\n' || b == 0)) return false;
  }
  return true;
}

namespace {

// In place, so that a name stored in an entry needs no string beside the entry's own. A name that is already
// canonical (as most names a backend sends over HTTP/1.1 are) costs one pass.
void Canonicalize(std::string& name) {
  bool upper = true;
  bool canonical = true;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return;
    canonical = canonical && c == static_cast<unsigned char>(upper ? Upper(c) : base::LowerASCII(c));
    upper = c == '-';
  }
  if (canonical) return;
  upper = true;
  for (char& c : name) {
    c = upper ? Upper(c) : base::LowerASCII(c);
    upper = c == '-';
  }
}

// out = name made canonical in the same pass as the copy; name as it is when a byte is no token byte.
void AssignCanonical(std::string& out, std::string_view name) {
  out.resize(name.size());
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!IsTokenByte(c)) {
      out.assign(name);
      return;
    }
    out[i] = upper ? Upper(static_cast<char>(c)) : base::LowerASCII(static_cast<char>(c));
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  Canonicalize(out);
  return out;
}

namespace {

// Names up to this many are found by a scan; past it through the index.
constexpr std::size_t kIndexFrom = 8;
constexpr uint32_t kFreeSlot = UINT32_MAX;
constexpr std::size_t kReserveEntries = 16;

// A multiply-mix over the name eight bytes at a time, from a per-process random start so that a client cannot
// choose names that all land in one probe chain. Each byte is taken with bit 0x20 set: that maps both cases of
// a letter to one value, so names that are equal ignoring case hash alike (other bytes may collide, which
// only costs a comparison). A byte-wise hash was a visible share of every header lookup.
uint64_t FoldHash(std::string_view name) {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32 | rd()) ^ 0xcbf29ce484222325ull;
  }();
  constexpr uint64_t kCaseBits = 0x2020202020202020ull;
  constexpr uint64_t kMix = 0x9e3779b97f4a7c15ull;
  uint64_t h = seed ^ name.size();
  const char* p = name.data();
  std::size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ (w | kCaseBits)) * kMix;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i]) | 0x20) << (8 * i);
    h = (h ^ w) * kMix;
    h ^= h >> 32;
  }
  return h ^ (h >> 29);
}

}  // namespace

std::size_t Header::find(std::string_view name) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (base::EqualFoldASCII(entries_[i].name, name)) return i;
    }
    return std::string_view::npos;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = FoldHash(name) & mask;; slot = (slot + 1) & mask) {
    uint32_t pos = index_[slot];
    if (pos == kFreeSlot) return std::string_view::npos;
    if (base::EqualFoldASCII(entries_[pos].name, name)) return pos;
  }
}

void Header::Place(std::size_t pos) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = FoldHash(entries_[pos].name) & mask;
  while (index_[slot] != kFreeSlot) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(pos);
}

void Header::Reindex() {
  index_.clear();
  if (entries_.size() <= kIndexFrom) return;
  // At most half full, so that probe chains stay short.
  std::size_t slots = 32;
  while (slots < entries_.size() * 2) slots *= 2;
  index_.assign(slots, kFreeSlot);
  for (std::size_t i = 0; i < entries_.size(); ++i) Place(i);
}

// A vector that grew by copying would cost a string per field each time.
static_assert(std::is_nothrow_move_constructible_v<Header::Entry>);

void Header::Append(Entry&& e) {
  // Room for a typical head at once, rather than growing through 1, 2, 4 and 8 entries.
  if (entries_.capacity() == 0) entries_.reserve(kReserveEntries);
  entries_.push_back(std::move(e));
  if (entries_.size() <= kIndexFrom) return;
  if (entries_.size() * 2 > index_.size()) {
    Reindex();
  } else {
    Place(entries_.size() - 1);
  }
}

template <typename V>
void Header::Put(std::string_view name, V&& value, bool replace) {
  if (std::size_t i = find(name); i != std::string_view::npos) {
    HeaderValues& vals = entries_[i].values;
    if (replace) {
      vals.front() = std::forward<V>(value);  // keeps the string's capacity
      vals.erase(vals.begin() + 1, vals.end());
    } else {
      // Made before the values may move, as value may view one of them.
      vals.push_back(std::string(std::forward<V>(value)));
    }
    return;
  }
  Entry e;
  AssignCanonical(e.name, name);
  e.values.emplace_back(std::forward<V>(value));
  Append(std::move(e));
}

void Header::Set(std::string_view name, std::string_view value) { Put(name, value, true); }
void Header::Set(std::string_view name, std::string&& value) { Put(name, std::move(value), true); }
void Header::Add(std::string_view name, std::string_view value) { Put(name, value, false); }
void Header::Add(std::string_view name, std::string&& value) { Put(name, std::move(value), false); }

void Header::Add(Entry&& e) {
  if (e.values.empty()) return;
  if (std::size_t i = find(e.name); i != std::string_view::npos) {
    HeaderValues& vals = entries_[i].values;
    for (std::string& v : e.values) vals.push_back(std::move(v));
    return;
  }
  Canonicalize(e.name);
  Append(std::move(e));
}

std::string Header::Get(std::string_view name) const { return std::string(First(name)); }

std::string_view Header::First(std::string_view name) const {
  std::size_t i = find(name);
  if (i == std::string_view::npos || entries_[i].values.empty()) return {};
  return entries_[i].values.front();
}

const HeaderValues* Header::Values(std::string_view name) const {
  std::size_t i = find(name);
  return i == std::string_view::npos ? nullptr : &entries_[i].values;
}

bool Header::Has(std::string_view name) const { return find(name) != std::string_view::npos; }

void Header::Erase(std::size_t pos) {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // The entries after it moved down one place: the erase already cost linear time, so rebuild.
  if (!index_.empty()) Reindex();
}

void Header::Del(std::string_view name) {
  // Names are unique (Add and Set merge case variants), so there is at most one entry to remove.
  if (std::size_t i = find(name); i != std::string_view::npos) Erase(i);
}

void Header::DelAll(std::span<const std::string_view> names) {
  // One walk over the fields, whatever the number of names, and one rebuild of the index.
  const auto listed = [names](const Entry& e) {
    for (std::string_view n : names) {
      if (base::EqualFoldASCII(e.name, n)) return true;
    }
    return false;
  };
  const auto end = std::remove_if(entries_.begin(), entries_.end(), listed);
  if (end == entries_.end()) return;
  entries_.erase(end, entries_.end());
  if (!index_.empty()) Reindex();
}

HeaderValues Header::Take(std::string_view name) {
  std::size_t i = find(name);
  if (i == std::string_view::npos) return {};
  HeaderValues vals = std::move(entries_[i].values);
  Erase(i);
  return vals;
}

std::vector<Header::Entry> Header::Release() {
  index_.clear();
  return std::exchange(entries_, {});
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (ShouldEscapePathByte(c)) {
      base::AppendPercentEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

base::Result<std::string> UnescapePath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= escaped.size()) {
      return base::Fail(fmt::format("invalid URL escape \"{}\"", escaped.substr(i, 3)));
    }
    int hi = base::HexDigitValue(escaped[i + 1]), lo = base::HexDigitValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Fail(fmt::format("invalid URL escape \"{}\"", escaped.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

base::Status SetURLFromTarget(URL& url, std::string_view target) {
  const std::size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) url.rawQuery = std::string(target.substr(q + 1));
  auto decoded = UnescapePath(rawPath);
  if (!decoded) return base::Fail(decoded.error());
  url.path = std::move(*decoded);
  if (rawPath != "*" && EscapePath(url.path) != rawPath) url.rawPath = std::string(rawPath);
  return base::Ok();
}

std::string URL::EscapedPath() const {
  if (!rawPath.empty()) return rawPath;
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string URL::RequestURI() const {
  std::string escaped = EscapedPath();
  // (Built this way round: g++ 12 at -O2 reports a false -Wrestrict for assigning "/" to the result.)
  std::string out = escaped.empty() ? std::string(1, '/') : std::move(escaped);
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

asio::awaitable<base::Result<std::string>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf, sizeof buf));
    if (!n) co_return base::Fail(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return base::Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

BodyPtr StringBody(std::string data) { return std::make_unique<StringBodyImpl>(std::move(data)); }

asio::awaitable<base::Status> FlushThrough(ResponseWriter& w) {
  ResponseWriter* cur = &w;
  for (;;) {
    base::Status st = co_await cur->Flush();
    if (st || !st.error().Is(ErrNotSupported)) co_return st;
    ResponseWriter* next = cur->Unwrap();
    if (next == nullptr) co_return st;
    cur = next;
  }
}

base::Result<Hijacked> HijackThrough(ResponseWriter& w) {
  ResponseWriter* cur = &w;
  for (;;) {
    auto h = cur->Hijack();
    if (h || !h.error().Is(ErrNotSupported)) return h;
    ResponseWriter* next = cur->Unwrap();
    if (next == nullptr) return h;
    cur = next;
  }
}

HandlerPtr MakeHandler(HandlerFn fn) { return std::make_shared<FnHandler>(std::move(fn)); }

asio::awaitable<void> Error(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Header();
  // A length set for the body the caller meant to send would be wrong for this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)co_await w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace kavren::net::http
