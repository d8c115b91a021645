// The JSON line logger: one object per line on standard output, keys sorted, "ts" in RFC 3339 with
// nanoseconds, the always-present keys "service", "node_id", "peer_id", "request_id" and "error".
//
// Thread-safe: any thread may log at any time; each line reaches the output in one write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kavren::server {

// A field value, encoded as JSON when it is made. Also keeps its plain text form (Go's "%v"), which the
// security-event line uses.
class LogValue {
 public:
  LogValue() : json_("null"), text_("<nil>") {}
  LogValue(std::string_view s);
  LogValue(const char* s) : LogValue(std::string_view(s ? s : "")) {}
  LogValue(const std::string& s) : LogValue(std::string_view(s)) {}
  LogValue(bool b);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  LogValue(T v) : LogValue(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v), 0) {}
  LogValue(double v);
  LogValue(const base::Error& e) : LogValue(std::string_view(e.Message())) {}
  // An error that may be absent: its message, or "" when there is none.
  LogValue(const std::optional<base::Error>& e) : LogValue(std::string_view(e ? e->Message() : std::string())) {}
  LogValue(base::Duration d);  // integer nanoseconds
  LogValue(base::Time t);      // RFC 3339 text
  LogValue(const std::vector<std::string>& list);
  LogValue(const std::map<std::string, std::string>& table);
  // An already-encoded JSON value and its text form.
  static LogValue Raw(std::string json, std::string text);

  const std::string& Json() const { return json_; }
  const std::string& Text() const { return text_; }
  // False for values with no JSON form (NaN, infinities): a line holding one is dropped.
  bool Valid() const { return valid_; }

 private:
  LogValue(int64_t v, int);
  LogValue(uint64_t v, int);
  std::string json_;
  std::string text_;
  bool valid_ = true;
};

using Fields = std::map<std::string, LogValue, std::less<>>;

// What the security-event writer and the host firewall need of a logger.
class WarnLogger {
 public:
  virtual ~WarnLogger() = default;
  virtual void Warn(std::string_view msg, const Fields& fields = {}) = 0;
};

class Logger : public WarnLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output (one write(2) per line).
  explicit Logger(std::string service);
  // Writes through sink (tests); the sink must be thread-safe.
  Logger(std::string service, Sink sink);

  void Info(std::string_view msg, const Fields& fields = {});
  void Warn(std::string_view msg, const Fields& fields = {}) override;
  void Error(std::string_view msg, const Fields& fields = {});
  // Writes the line at level "fatal" and ends the process with status 1 at once; no clean-ups run.
  [[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {});

  void SetNodeID(std::string id);
  // Injectable clock for tests.
  void SetClock(base::NowFunc now) { now_ = std::move(now); }

  // The encoded line (with its line feed) or "" when a value has no JSON form; exposed for tests.
  std::string Format(std::string_view level, std::string_view msg, const Fields& fields) const;

 private:
  void write(std::string_view level, std::string_view msg, const Fields& fields);
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> base_;
  Sink sink_;
  base::NowFunc now_;
};

// Writes one warn line whose message is
//   "security_event event=<event> ip=<ip> <k>=<v> ... component=<component>".
// Every value is escaped (space, "=", "%", control bytes and invalid UTF-8 percent-encoded) and the ip is
// written as canonical address text (escaped as-is when it does not parse), so no client-controlled text can
// forge "event=" or "ip=" for the fail2ban filters anchored on `"msg":"security_event event=`.
void LogSecurityEvent(WarnLogger& logger, std::string_view event, std::string_view ip, std::string_view component,
                      const Fields& fields = {});

// The escaping used in security-event values.
std::string EscapeSecurityValue(std::string_view v);

}  // namespace kavren::server
