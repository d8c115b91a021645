#include "server/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"

namespace kavren::server {

namespace {

constexpr const char* kAlwaysPresent[] = {"service", "node_id", "peer_id", "request_id", "error"};

// Standard output, one write(2) per line. The mutex keeps lines longer than the pipe's atomic size whole.
void WriteStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a write error is ignored
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A JSON number as encoding/json writes float64: shortest round-trip digits, exponent form only below 1e-6
// or from 1e21, with a minimal exponent ("1e-7", "1e+21").
std::string JsonFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof(buf), v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);  // e-07 -> e-7
  return s;
}

bool IsSafeByte(unsigned char c) {
  // Bytes written through unchanged: printable ASCII other than space, '=' and '%'.
  return c > 0x20 && c < 0x7f && c != '=' && c != '%';
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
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

}  // namespace

LogValue::LogValue(std::string_view s) : json_(base::json::Quote(s)), text_(s) {}

LogValue::LogValue(bool b) : json_(b ? "true" : "false"), text_(json_) {}

LogValue::LogValue(int64_t v, int) : json_(std::to_string(v)), text_(json_) {}

LogValue::LogValue(uint64_t v, int) : json_(std::to_string(v)), text_(json_) {}

LogValue::LogValue(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    valid_ = false;
    json_ = "null";
  } else {
    json_ = JsonFloat(v);
  }
  text_ = base::FormatFloat(v);
}

LogValue::LogValue(base::Duration d) : json_(std::to_string(d.count())), text_(base::FormatDuration(d)) {}

LogValue::LogValue(base::Time t) : json_(base::json::Quote(base::FormatRFC3339Nano(t))), text_(base::FormatRFC3339Nano(t)) {}

LogValue::LogValue(const std::vector<std::string>& list) {
  json_ = "[";
  text_ = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) {
      json_ += ',';
      text_ += ' ';
    }
    json_ += base::json::Quote(list[i]);
    text_ += list[i];
  }
  json_ += ']';
  text_ += ']';
}

LogValue::LogValue(const std::map<std::string, std::string>& table) {
  json_ = "{";
  text_ = "map[";
  bool first = true;
  for (const auto& [k, v] : table) {
    if (!first) {
      json_ += ',';
      text_ += ' ';
    }
    first = false;
    json_ += base::json::Quote(k) + ":" + base::json::Quote(v);
    text_ += k + ":" + v;
  }
  json_ += '}';
  text_ += ']';
}

LogValue LogValue::Raw(std::string json, std::string text) {
  LogValue v;
  v.json_ = std::move(json);
  v.text_ = std::move(text);
  return v;
}

Logger::Logger(std::string service) : Logger(std::move(service), WriteStdout) {}

Logger::Logger(std::string service, Sink sink) : sink_(std::move(sink)), now_(base::SystemNow()) {
  base_["node_id"] = "";
  base_["peer_id"] = "";
  base_["request_id"] = "";
  base_["error"] = "";
  base_["service"] = std::move(service);
}

std::string Logger::Format(std::string_view level, std::string_view msg, const Fields& fields) const {
  // Encoded values by key; std::map orders keys by bytes, which is the order the line needs.
  std::map<std::string, std::string, std::less<>> line;
  line["ts"] = base::json::Quote(base::FormatRFC3339Nano(now_()));
  line["level"] = base::json::Quote(level);
  line["msg"] = base::json::Quote(msg);
  {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : base_) line[k] = base::json::Quote(v);
  }
  for (const auto& [k, v] : fields) {
    if (!v.Valid()) return "";
    line[k] = v.Json();
  }
  for (const char* k : kAlwaysPresent) line.try_emplace(k, "\"\"");

  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : line) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, k);
    out += ':';
    out += v;
  }
  out += "}\n";
  return out;
}

void Logger::write(std::string_view level, std::string_view msg, const Fields& fields) {
  std::string line = Format(level, msg, fields);
  if (line.empty()) return;  // a value without a JSON form drops the line
  sink_(line);
}

void Logger::Info(std::string_view msg, const Fields& fields) { write("info", msg, fields); }
void Logger::Warn(std::string_view msg, const Fields& fields) { write("warn", msg, fields); }
void Logger::Error(std::string_view msg, const Fields& fields) { write("error", msg, fields); }

void Logger::Fatal(std::string_view msg, const Fields& fields) {
  write("fatal", msg, fields);
  ::_exit(1);
}

void Logger::SetNodeID(std::string id) {
  std::unique_lock lock(mu_);
  base_["node_id"] = std::move(id);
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
        AppendPercent(out, c);
      }
      ++i;
      continue;
    }
    if (size_t n = ValidMultibyte(v, i); n > 0) {
      out.append(v.substr(i, n));
      i += n;
    } else {
      AppendPercent(out, c);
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
