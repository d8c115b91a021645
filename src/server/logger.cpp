#include "server/logger.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"

namespace kavren::server {

namespace {

// ---- Standard output ----
//
// A line of at most PIPE_BUF bytes goes out in one write(2) that takes no lock: a pipe takes such a write
// whole (and a regular file any write). A longer line may reach a pipe or socket in several pieces, and a
// short line written between them would split it; so it is written under a mutex, with longAtWork set, once
// the short writes already under way have finished, and a short line that finds longAtWork set waits on the
// mutex for its turn. shortInFlight and longAtWork are a Dekker pair: in the sequentially consistent order,
// either the short writer sees the flag or the long writer sees the short write in flight. When the output
// takes only part of a short line (a socket or terminal; never a pipe), the rest goes the long way.
std::mutex longMu;
std::atomic<bool> longAtWork{false};
std::atomic<int> shortInFlight{0};

// -1 on an error, else the bytes written (all of them unless the output took only part).
ssize_t WriteOnce(const char* p, size_t n) {
  for (;;) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w >= 0 || errno != EINTR) return w;
  }
}

void WriteAll(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = WriteOnce(rest.data(), rest.size());
    if (n <= 0) return;  // a write error is ignored
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// With longMu held: writes rest once no short write is in flight, holding back new ones until it is done.
void FinishExclusive(std::string_view rest) {
  longAtWork.store(true);
  for (int n = shortInFlight.load(); n != 0; n = shortInFlight.load()) shortInFlight.wait(n);
  WriteAll(rest);
  longAtWork.store(false);
}

void WriteStdout(std::string_view line) {
  if (line.size() > PIPE_BUF) {
    std::lock_guard lock(longMu);
    FinishExclusive(line);
    return;
  }
  shortInFlight.fetch_add(1);
  if (longAtWork.load()) {
    // A long line is being written: wait for it, then write this one (atomic by itself) as usual.
    shortInFlight.fetch_sub(1);
    shortInFlight.notify_all();
    std::lock_guard lock(longMu);
    ssize_t n = WriteOnce(line.data(), line.size());
    if (n > 0 && static_cast<size_t>(n) < line.size()) FinishExclusive(line.substr(static_cast<size_t>(n)));
    return;
  }
  ssize_t n = WriteOnce(line.data(), line.size());
  shortInFlight.fetch_sub(1);
  if (longAtWork.load()) shortInFlight.notify_all();
  if (n > 0 && static_cast<size_t>(n) < line.size()) {
    // The output took part of the line (a socket or terminal, not a pipe): the rest under the lock.
    std::lock_guard lock(longMu);
    FinishExclusive(line.substr(static_cast<size_t>(n)));
  }
}

// Writes the process's last line and ends it: longMu is never released and longAtWork stays set, so no
// line of another thread can follow the fatal one (a reader takes the last line for the reason).
[[noreturn]] void WriteLastLineAndExit(std::string_view line) {
  longMu.lock();
  longAtWork.store(true);
  for (int n = shortInFlight.load(); n != 0; n = shortInFlight.load()) shortInFlight.wait(n);
  WriteAll(line);
  ::_exit(1);
}

}  // namespace

void WriteStdoutText(std::string_view text) {
  std::lock_guard lock(longMu);
  FinishExclusive(text);
}

namespace {

// ---- Encodings ----
//
// A line is written into a buffer sized for the most its parts can take (JsonBound), at a char pointer: the
// writers below produce exactly what base::json::AppendQuoted, std::to_string and base::FormatRFC3339Nano
// did for the logger before.

// A JSON string quoted as base::json::AppendQuoted does (Go's encoding/json with HTML escaping): at most 6
// bytes per byte of s, plus the quotes.
constexpr size_t QuotedBound(std::string_view s) { return 6 * s.size() + 2; }

// The bytes a JSON string holds as they are: printable ASCII other than '"', '\\' and the HTML-significant
// '<', '>' and '&'.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Whether the 8 bytes of w are all kPlain: none from 0x80, none below 0x20, none of '"' '&' (0x22 0x26 = 0x26
// with bit 2 set), '<' '>' (0x3c 0x3e = 0x3e with bit 1 set) or '\\'. The tests for a zero or a smaller byte
// are the exact ones of "Bit Twiddling Hacks" (valid as the bytes are below 0x80 once the first test passes).
inline bool AllPlain(uint64_t w) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if (w & kHigh) return false;
  if (((w - 0x20 * kOnes) & ~w & kHigh) != 0) return false;  // a byte below 0x20
  return !hasZero((w | 0x04 * kOnes) ^ (0x26 * kOnes)) && !hasZero((w | 0x02 * kOnes) ^ (0x3e * kOnes)) &&
         !hasZero(w ^ (0x5c * kOnes));
}

char* PutQuoted(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  const char* d = s.data();
  for (size_t i = 0, n = s.size(); i < n;) {
    // Eight plain bytes at a time while they last.
    for (uint64_t w; i + 8 <= n && (std::memcpy(&w, d + i, 8), AllPlain(w)); i += 8, p += 8) std::memcpy(p, &w, 8);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(d[i]);
    if (kPlain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:  // other control bytes and the HTML-significant < > &
          p = Put(p, "u00");
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0xF];
      }
      continue;
    }
    char32_t r = 0;
    const size_t w = base::DecodeUTF8(s, i, r);
    if (w == 0) {
      p = Put(p, "\\ufffd");
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {  // valid JSON, but line terminators in JavaScript source
      p = Put(p, r == 0x2028 ? "\\u2028" : "\\u2029");
      i += w;
    } else {
      p = Put(p, s.substr(i, w));
      i += w;
    }
  }
  *p++ = '"';
  return p;
}

constexpr size_t kNumberMax = 64;

template <typename T>
char* PutInteger(char* p, T v) {
  return std::to_chars(p, p + kNumberMax, v).ptr;
}

// A JSON number as encoding/json writes float64: shortest round-trip digits, exponent form only below 1e-6
// or from 1e21, with a minimal exponent ("1e-7", "1e+21").
char* PutJsonFloat(char* p, double v) {
  char buf[kNumberMax];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof(buf), v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {  // e-07 -> e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  return Put(p, std::string_view(buf, n));
}

// v in decimal, zero-padded to width digits, after a '-' when negative (as base::FormatRFC3339Nano writes).
char* PutPadded(char* p, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, u);
  const int n = static_cast<int>(r.ptr - digits);
  for (int k = n; k < width; ++k) *p++ = '0';
  return Put(p, std::string_view(digits, static_cast<size_t>(n)));
}

// The longest base::FormatRFC3339Nano text (a year of 10 digits and a sign, all nine fraction digits) and more.
constexpr size_t kTimeTextMax = 64;

// The seconds part of the last time a thread wrote ("2006-01-02T15:04:05"): lines of the same second share it.
struct SecondsText {
  int64_t unix = std::numeric_limits<int64_t>::min();
  size_t size = 0;
  char text[kTimeTextMax];
};
thread_local SecondsText tlsSeconds;

// base::FormatRFC3339Nano(t) at p.
char* PutRFC3339Nano(char* p, base::Time t) {
  SecondsText& sec = tlsSeconds;
  if (const int64_t unix = t.Unix(); unix != sec.unix) {
    const base::Time::Civil c = t.UTC();
    char* q = sec.text;
    q = PutPadded(q, c.year, 4);
    *q++ = '-';
    q = PutPadded(q, c.month, 2);
    *q++ = '-';
    q = PutPadded(q, c.day, 2);
    *q++ = 'T';
    q = PutPadded(q, c.hour, 2);
    *q++ = ':';
    q = PutPadded(q, c.minute, 2);
    *q++ = ':';
    q = PutPadded(q, c.second, 2);
    sec.size = static_cast<size_t>(q - sec.text);
    sec.unix = unix;
  }
  p = Put(p, std::string_view(sec.text, sec.size));
  if (int v = t.Nanosecond(); v != 0) {
    char frac[9];
    for (int k = 8; k >= 0; --k, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
    size_t n = 9;
    while (frac[n - 1] == '0') --n;
    *p++ = '.';
    p = Put(p, std::string_view(frac, n));
  }
  *p++ = 'Z';
  return p;
}

// The text has only digits, '-', ':', 'T', '.' and 'Z': its JSON form is itself in quotes.
char* PutQuotedTime(char* p, base::Time t) {
  *p++ = '"';
  p = PutRFC3339Nano(p, t);
  *p++ = '"';
  return p;
}

bool IsSafeByte(unsigned char c) {
  // Bytes written through unchanged: printable ASCII other than space, '=' and '%'.
  return c > 0x20 && c < 0x7f && c != '=' && c != '%';
}

// Length of a valid UTF-8 sequence starting at s[i] (2 to 4), or 0.
size_t ValidMultibyte(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t v;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff)) return 0;
  // C1 controls (U+0080..U+009F) are control characters too: escape their bytes.
  if (v >= 0x80 && v <= 0x9f) return 0;
  return n;
}

// Byte order of names, as std::map<std::string> has it. Names are short: a loop beats a call to memcmp.
inline bool KeyLess(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

inline bool KeyEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// ---- The line buffer ----

// Each thread formats its lines into a buffer of its own that keeps its capacity between lines, unless one
// huge line made it larger than this.
constexpr size_t kLineBufferKeep = 64 * 1024;
constexpr size_t kLineBufferStart = 1024;

// Set once the thread's buffer is destroyed at thread exit, for a destructor of another thread_local that logs.
thread_local bool tlsLineGone = false;

struct LineBuffer {
  std::string text;
  bool busy = false;  // a line of this thread is being written (a sink that logs gets a buffer of its own)
  ~LineBuffer() { tlsLineGone = true; }
};
thread_local LineBuffer tlsLine;

// The base keys in byte order; caller fields of the same name replace them.
enum BaseKey { kError, kLevel, kMsg, kNodeID, kPeerID, kRequestID, kService, kTs, kBaseKeys };
constexpr std::string_view kBaseKeyNames[kBaseKeys] = {"error",   "level",      "msg",     "node_id",
                                                       "peer_id", "request_id", "service", "ts"};

}  // namespace

// ---- LogValue ----

namespace detail {

SharedText::SharedText(std::string_view a, std::string_view b) {
  const size_t n = a.size() + b.size();
  block_ = new (::operator new(sizeof(Block) + n)) Block{1, n};
  char* data = reinterpret_cast<char*>(block_ + 1);
  if (!a.empty()) std::memcpy(data, a.data(), a.size());
  if (!b.empty()) std::memcpy(data + a.size(), b.data(), b.size());
}

void SharedText::release() noexcept {
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

}  // namespace detail

LogValue::LogValue(const std::vector<std::string>& list) : kind_(Kind::kEncoded) {
  std::string json = "[", text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) {
      json += ',';
      text += ' ';
    }
    base::json::AppendQuoted(json, list[i]);
    text += list[i];
  }
  json += ']';
  text += ']';
  owned_ = detail::SharedText(json, text);
  split_ = static_cast<uint32_t>(json.size());
}

LogValue::LogValue(const std::map<std::string, std::string>& table) : kind_(Kind::kEncoded) {
  std::string json = "{", text = "map[";
  bool first = true;
  for (const auto& [k, v] : table) {
    if (!first) {
      json += ',';
      text += ' ';
    }
    first = false;
    base::json::AppendQuoted(json, k);
    json += ':';
    base::json::AppendQuoted(json, v);
    text += k;
    text += ':';
    text += v;
  }
  json += '}';
  text += ']';
  owned_ = detail::SharedText(json, text);
  split_ = static_cast<uint32_t>(json.size());
}

LogValue LogValue::Raw(std::string json, std::string text) {
  LogValue v;
  v.kind_ = Kind::kEncoded;
  v.owned_ = detail::SharedText(json, text);
  v.split_ = static_cast<uint32_t>(json.size());
  return v;
}

size_t LogValue::JsonBound() const noexcept {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kBool: return 5;
    case Kind::kString: return QuotedBound(str());
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kDuration: return kNumberMax;
    case Kind::kTime: return kTimeTextMax + 2;
    case Kind::kEncoded: return split_;
  }
  return 0;
}

char* LogValue::PutJson(char* p) const noexcept {
  switch (kind_) {
    case Kind::kNull: return Put(p, "null");
    case Kind::kString: return PutQuoted(p, str());
    case Kind::kBool: return Put(p, u_.b ? "true" : "false");
    case Kind::kInt:
    case Kind::kDuration: return PutInteger(p, u_.i);
    case Kind::kUint: return PutInteger(p, u_.u);
    case Kind::kDouble: return std::isfinite(u_.d) ? PutJsonFloat(p, u_.d) : Put(p, "null");
    case Kind::kTime: return PutQuotedTime(p, u_.t);
    case Kind::kEncoded: return Put(p, encodedJson());
  }
  return p;
}

void LogValue::AppendJson(std::string& out) const {
  const size_t old = out.size();
  out.resize_and_overwrite(old + JsonBound(),
                           [&](char* buf, size_t) { return static_cast<size_t>(PutJson(buf + old) - buf); });
}

std::string LogValue::Json() const {
  std::string out;
  AppendJson(out);
  return out;
}

std::string LogValue::Text() const {
  switch (kind_) {
    case Kind::kNull: return "<nil>";
    case Kind::kString: return std::string(str());
    case Kind::kBool: return u_.b ? "true" : "false";
    case Kind::kInt: return std::to_string(u_.i);
    case Kind::kUint: return std::to_string(u_.u);
    case Kind::kDouble: return base::FormatFloat(u_.d);
    case Kind::kDuration: return base::FormatDuration(base::Duration(u_.i));
    case Kind::kTime: return base::FormatRFC3339Nano(u_.t);
    case Kind::kEncoded: return std::string(encodedText());
  }
  return {};
}

// ---- Fields ----

Fields::Fields(std::initializer_list<Field> init) : Fields() {
  constexpr size_t kSortMax = 64;
  if (init.size() > kSortMax) {
    for (const Field& f : init) insert(f);
    return;
  }
  // The order of the given fields by name (a stable insertion sort of their indices), then each copied once
  // into place; of fields with the same name the first given comes first and is kept, as map insertion keeps it.
  const Field* in = init.begin();
  const size_t n = init.size();
  uint8_t order[kSortMax];
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    for (; j > 0 && KeyLess(in[i].first.view(), in[order[j - 1]].first.view()); --j) order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(i);
  }
  while (cap_ < n) grow();
  for (size_t k = 0; k < n; ++k) {
    const Field& f = in[order[k]];
    if (size_ > 0 && KeyEqual(data_[size_ - 1].first.view(), f.first.view())) continue;
    new (data_ + size_) Field(f);
    ++size_;
  }
}

Fields::Fields(const Fields& o) : Fields() { *this = o; }

Fields::Fields(Fields&& o) noexcept : Fields() { *this = std::move(o); }

Fields& Fields::operator=(const Fields& o) {
  if (this == &o) return *this;
  clear();
  while (cap_ < o.size_) grow();
  for (size_t i = 0; i < o.size_; ++i) {
    new (data_ + i) Field(o.data_[i]);
    size_ = i + 1;
  }
  return *this;
}

Fields& Fields::operator=(Fields&& o) noexcept {
  if (this == &o) return *this;
  clear();
  if (o.data_ != o.inlineData()) {
    if (data_ != inlineData()) ::operator delete(data_);
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = o.inlineData();
    o.size_ = 0;
    o.cap_ = kInline;
    return *this;
  }
  // o's fields are inline, so fit this object's storage (inline or larger).
  for (size_t i = 0; i < o.size_; ++i) new (data_ + i) Field(std::move(o.data_[i]));
  size_ = o.size_;
  o.clear();
  return *this;
}

Fields::~Fields() {
  clear();
  if (data_ != inlineData()) ::operator delete(data_);
}

void Fields::clear() noexcept {
  std::destroy(data_, data_ + size_);
  size_ = 0;
}

size_t Fields::lowerBound(std::string_view key) const noexcept {
  // Fields are mostly added in order or few: check the end first, then search.
  if (size_ == 0 || KeyLess(data_[size_ - 1].first.view(), key)) return size_;
  size_t lo = 0, hi = size_;
  while (lo < hi) {
    size_t m = (lo + hi) / 2;
    if (KeyLess(data_[m].first.view(), key)) {
      lo = m + 1;
    } else {
      hi = m;
    }
  }
  return lo;
}

Fields::iterator Fields::find(std::string_view key) noexcept {
  size_t i = lowerBound(key);
  return i < size_ && data_[i].first.view() == key ? data_ + i : end();
}

Fields::const_iterator Fields::find(std::string_view key) const noexcept {
  size_t i = lowerBound(key);
  return i < size_ && data_[i].first.view() == key ? data_ + i : end();
}

const LogValue& Fields::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("server::Fields::at");
  return it->second;
}

LogValue& Fields::at(std::string_view key) {
  iterator it = find(key);
  if (it == end()) throw std::out_of_range("server::Fields::at");
  return it->second;
}

void Fields::grow() {
  const size_t cap = cap_ * 2;
  Field* data = static_cast<Field*>(::operator new(cap * sizeof(Field)));
  for (size_t i = 0; i < size_; ++i) {
    new (data + i) Field(std::move(data_[i]));
    data_[i].~Field();
  }
  if (data_ != inlineData()) ::operator delete(data_);
  data_ = data;
  cap_ = cap;
}

Fields::iterator Fields::insertAt(size_t i, Field&& f) {
  if (size_ == cap_) grow();
  if (i == size_) {
    new (data_ + size_) Field(std::move(f));
  } else {
    new (data_ + size_) Field(std::move(data_[size_ - 1]));
    std::move_backward(data_ + i, data_ + size_ - 1, data_ + size_);
    data_[i] = std::move(f);
  }
  ++size_;
  return data_ + i;
}

std::pair<Fields::iterator, bool> Fields::insert(const Field& f) {
  size_t i = lowerBound(f.first.view());
  if (i < size_ && data_[i].first.view() == f.first.view()) return {data_ + i, false};
  return {insertAt(i, Field(f)), true};
}

std::pair<Fields::iterator, bool> Fields::insert(Field&& f) {
  size_t i = lowerBound(f.first.view());
  if (i < size_ && data_[i].first.view() == f.first.view()) return {data_ + i, false};
  return {insertAt(i, std::move(f)), true};
}

LogValue& Fields::operator[](LogKey key) {
  size_t i = lowerBound(key.view());
  if (i < size_ && data_[i].first.view() == key.view()) return data_[i].second;
  return insertAt(i, Field(std::move(key), LogValue()))->second;
}

size_t Fields::erase(std::string_view key) {
  iterator it = find(key);
  if (it == end()) return 0;
  std::move(it + 1, end(), it);
  data_[--size_].~Field();
  return 1;
}

// ---- Logger ----

Logger::Logger(std::string service) : Logger(std::move(service), Sink()) {}

Logger::Logger(std::string service, Sink sink)
    : serviceJson_(base::json::Quote(service)), sink_(std::move(sink)), now_(base::SystemNow()) {
  nodeVersions_.push_back(std::make_unique<const std::string>("\"\""));
  nodeJson_.store(nodeVersions_.back().get(), std::memory_order_release);
}

Logger::~Logger() = default;

bool Logger::FormatTo(std::string& out, std::string_view level, std::string_view msg, const Fields& fields) const {
  const base::Time now = now_();
  const std::string& node = *nodeJson_.load(std::memory_order_acquire);
  // Room for the most the line can take: every key with its quotes, colon and comma, every value's bound.
  size_t bound = 2;  // "}\n" in place of the last comma
  for (std::string_view key : kBaseKeyNames) bound += key.size() + 4;
  bound += QuotedBound(level) + QuotedBound(msg) + node.size() + serviceJson_.size() + (kTimeTextMax + 2) + 3 * 2;
  for (const Field& f : fields) {
    if (!f.second.Valid()) return false;
    bound += QuotedBound(f.first.view()) + 2 + f.second.JsonBound();
  }

  const size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* buf, size_t) {
    char* p = buf + old;
    auto putField = [&p](const Field& field) {
      p = PutQuoted(p, field.first.view());
      *p++ = ':';
      p = field.second.PutJson(p);
      *p++ = ',';
    };
    // fields and the base keys are both sorted by bytes: merge them, a field replacing the base key it names.
    const Field* f = fields.begin();
    const Field* const end = fields.end();
    *p++ = '{';
    for (int b = 0; b < kBaseKeys; ++b) {
      const std::string_view key = kBaseKeyNames[b];
      while (f != end && KeyLess(f->first.view(), key)) putField(*f++);
      if (f != end && KeyEqual(f->first.view(), key)) {
        putField(*f++);
        continue;
      }
      *p++ = '"';
      p = Put(p, key);  // plain ASCII: its JSON form is itself
      p = Put(p, "\":");
      switch (b) {
        case kLevel: p = PutQuoted(p, level); break;
        case kMsg: p = PutQuoted(p, msg); break;
        case kNodeID: p = Put(p, node); break;
        case kService: p = Put(p, serviceJson_); break;
        case kTs: p = PutQuotedTime(p, now); break;
        default: p = Put(p, "\"\""); break;
      }
      *p++ = ',';
    }
    while (f != end) putField(*f++);
    p[-1] = '}';  // in place of the last ','
    *p++ = '\n';
    return static_cast<size_t>(p - buf);
  });
  return true;
}

void Logger::WriteText(std::string_view text) {
  if (sink_) {
    sink_(text);
    return;
  }
  WriteStdoutText(text);
}

std::string Logger::Format(std::string_view level, std::string_view msg, const Fields& fields) const {
  std::string out;
  if (!FormatTo(out, level, msg, fields)) return "";
  return out;
}

void Logger::write(std::string_view level, std::string_view msg, const Fields& fields) {
  if (tlsLineGone || tlsLine.busy) {
    std::string line;
    if (!FormatTo(line, level, msg, fields)) return;
    sink_ ? sink_(line) : WriteStdout(line);
    return;
  }
  LineBuffer& buf = tlsLine;
  struct Release {
    LineBuffer& buf;
    ~Release() {
      buf.busy = false;
      if (buf.text.capacity() > kLineBufferKeep) std::string().swap(buf.text);
    }
  } release{buf};
  buf.busy = true;
  buf.text.clear();
  if (buf.text.capacity() < kLineBufferStart) buf.text.reserve(kLineBufferStart);
  if (!FormatTo(buf.text, level, msg, fields)) return;  // a value without a JSON form drops the line
  if (sink_) {
    sink_(buf.text);
  } else {
    WriteStdout(buf.text);
  }
}

void Logger::Info(std::string_view msg, const Fields& fields) { write("info", msg, fields); }
void Logger::Warn(std::string_view msg, const Fields& fields) { write("warn", msg, fields); }
void Logger::Error(std::string_view msg, const Fields& fields) { write("error", msg, fields); }

namespace {
std::atomic<const LineBound::NowFunc*> lineBoundTestClock{nullptr};
}  // namespace

void LineBound::SetDefaultClockForTests(NowFunc now) {
  // Kept for the life of the process: a line logged while the clock is swapped may still read the old one.
  static std::vector<std::unique_ptr<const NowFunc>> clocks;
  if (!now) {
    lineBoundTestClock.store(nullptr);
    return;
  }
  clocks.push_back(std::make_unique<const NowFunc>(std::move(now)));
  lineBoundTestClock.store(clocks.back().get());
}

bool LineBound::Admit(uint64_t& heldBack) {
  const NowFunc* testClock = now_ ? nullptr : lineBoundTestClock.load(std::memory_order_acquire);
  const Clock::time_point now = now_ ? now_() : testClock ? (*testClock)() : Clock::now();
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t next = nextNs_.load(std::memory_order_relaxed);
  // Of the lines due at once, one moves the next time on and goes out; the others count as held back.
  if (at < next || !nextNs_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  heldBack = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

LineBounds::LineBounds(base::Duration interval, const LineBound::NowFunc& now)
    : owners_(std::make_unique<std::atomic<uint64_t>[]>(kSlots)) {
  slots_.reserve(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) slots_.push_back(std::make_unique<LineBound>(interval, now));
}

LineBound& LineBounds::For(std::string_view subject) {
  uint64_t h = std::hash<std::string_view>{}(subject);
  if (h == 0) h = 1;  // 0 marks a free slot
  const std::size_t home = h % kSlots;
  constexpr std::size_t kProbes = 16;  // a bound on the cost of a subject once the slots near its home are taken
  for (std::size_t i = 0; i < kProbes; ++i) {
    const std::size_t slot = (home + i) % kSlots;
    uint64_t owner = owners_[slot].load(std::memory_order_acquire);
    if (owner == 0 && owners_[slot].compare_exchange_strong(owner, h, std::memory_order_acq_rel)) return *slots_[slot];
    if (owner == h) return *slots_[slot];
  }
  return *slots_[home];  // the slots near home all claimed: share the home slot's bound
}

void Logger::writeBounded(LineBound& bound, std::string_view level, std::string_view msg, const Fields& fields) {
  uint64_t heldBack = 0;
  if (!bound.Admit(heldBack)) return;
  if (heldBack == 0) {
    write(level, msg, fields);
    return;
  }
  Fields withCount = fields;
  withCount.insert_or_assign("suppressed", heldBack);
  write(level, msg, withCount);
}

void Logger::Info(LineBound& bound, std::string_view msg, const Fields& fields) {
  writeBounded(bound, "info", msg, fields);
}
void Logger::Warn(LineBound& bound, std::string_view msg, const Fields& fields) {
  writeBounded(bound, "warn", msg, fields);
}
void Logger::Error(LineBound& bound, std::string_view msg, const Fields& fields) {
  writeBounded(bound, "error", msg, fields);
}

void Logger::Fatal(std::string_view msg, const Fields& fields) {
  if (sink_) {
    write("fatal", msg, fields);
    ::_exit(1);
  }
  std::string line;
  FormatTo(line, "fatal", msg, fields);
  WriteLastLineAndExit(line);
}

void Logger::SetNodeID(std::string id) {
  auto json = std::make_unique<const std::string>(base::json::Quote(id));
  std::lock_guard lock(nodeMu_);
  if (*nodeJson_.load(std::memory_order_relaxed) == *json) return;
  nodeVersions_.push_back(std::move(json));
  nodeJson_.store(nodeVersions_.back().get(), std::memory_order_release);
}

std::string EscapeSecurityValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (IsSafeByte(c)) {
        out += static_cast<char>(c);
      } else {
        base::AppendPercentEscape(out, c);
      }
      ++i;
      continue;
    }
    if (size_t n = ValidMultibyte(v, i); n > 0) {
      out.append(v.substr(i, n));
      i += n;
    } else {
      base::AppendPercentEscape(out, c);
      ++i;
    }
  }
  return out;
}

void LogSecurityEvent(WarnLogger& logger, std::string_view event, std::string_view ip, std::string_view component,
                      const Fields& fields) {
  // The address is written canonically (IPv4-mapped as IPv4, no zone) so the ban names exactly the client.
  std::string ipText;
  if (auto addr = base::ParseAddr(base::TrimSpace(ip))) {
    ipText = addr->Unmap().WithoutZone().String();
  } else {
    ipText = EscapeSecurityValue(ip);
  }
  std::string msg = "security_event event=" + EscapeSecurityValue(event) + " ip=" + ipText;
  for (const auto& [k, v] : fields) {
    msg += ' ';
    msg += EscapeSecurityValue(k);
    msg += '=';
    msg += EscapeSecurityValue(v.Text());
  }
  msg += " component=" + EscapeSecurityValue(component);
  logger.Warn(msg);
}

}  // namespace kavren::server
