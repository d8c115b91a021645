// The JSON line logger: one object per line on standard output, keys sorted, "ts" in RFC 3339 with
// nanoseconds, the always-present keys "service", "node_id", "peer_id", "request_id" and "error".
//
// Thread-safe: any thread may log at any time; each line reaches the output in one write.
//
// Cheap on the request path: a line is formatted into a buffer kept by the calling thread, from values that
// are encoded only then (a string value is a view of the caller's text, numbers are kept as numbers), so a
// line of numbers and strings allocates nothing once the thread has logged before.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // no longer used here; kept for the files that have it through this header
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kavren::server {

namespace detail {

// Immutable text on the heap, shared by the copies of the value that owns it (a copy costs a reference count).
class SharedText {
 public:
  SharedText() noexcept = default;
  // The bytes of a followed by those of b.
  explicit SharedText(std::string_view a, std::string_view b = {});
  SharedText(const SharedText& o) noexcept : block_(o.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText copy(o);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~SharedText() {
    if (block_) release();
  }

  std::string_view view() const noexcept {
    return block_ ? std::string_view(reinterpret_cast<const char*>(block_ + 1), block_->size) : std::string_view();
  }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    size_t size;
  };
  void release() noexcept;
  Block* block_ = nullptr;
};

}  // namespace detail

// A field value. Strings given as std::string_view, const char* or const std::string& are viewed, not copied:
// the text must outlive every use of the value (a Fields written at the call, or a Fields variable whose
// sources live as long as it). A std::string or Error rvalue is copied once and owned (the copies of the value
// share it). Numbers, booleans, durations and times are kept as they are and encoded when the line is
// written; lists and maps are encoded when the value is made.
class LogValue {
 public:
  LogValue() noexcept : kind_(Kind::kNull) {}
  LogValue(std::string_view s) noexcept : kind_(Kind::kString) { u_.s = {s.data(), s.size()}; }
  LogValue(const char* s) noexcept : LogValue(std::string_view(s ? s : "")) {}
  LogValue(const std::string& s) noexcept : LogValue(std::string_view(s)) {}
  LogValue(std::string&& s) : LogValue(detail::SharedText(s)) {}
  LogValue(bool b) noexcept : kind_(Kind::kBool) { u_.b = b; }
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  LogValue(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      u_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_.u = static_cast<uint64_t>(v);
    }
  }
  LogValue(double v) noexcept : kind_(Kind::kDouble) { u_.d = v; }
  LogValue(const base::Error& e) noexcept : LogValue(std::string_view(e.Message())) {}
  LogValue(base::Error&& e) : LogValue(detail::SharedText(e.Message())) {}
  // An error that may be absent: its message, or "" when there is none.
  LogValue(const std::optional<base::Error>& e) noexcept
      : LogValue(e ? std::string_view(e->Message()) : std::string_view()) {}
  LogValue(std::optional<base::Error>&& e) : LogValue(e ? LogValue(std::move(*e)) : LogValue("")) {}
  LogValue(base::Duration d) noexcept : kind_(Kind::kDuration) { u_.i = d.count(); }  // integer nanoseconds
  LogValue(base::Time t) noexcept : kind_(Kind::kTime) { u_.t = t; }                  // RFC 3339 text
  LogValue(const std::vector<std::string>& list);
  LogValue(const std::map<std::string, std::string>& table);
  // An already-encoded JSON value and its text form.
  static LogValue Raw(std::string json, std::string text);

  LogValue(const LogValue&) noexcept = default;
  LogValue& operator=(const LogValue&) noexcept = default;
  // The value moved from is left null.
  LogValue(LogValue&& o) noexcept : kind_(o.kind_), split_(o.split_), u_(o.u_), owned_(std::move(o.owned_)) {
    o.kind_ = Kind::kNull;
  }
  LogValue& operator=(LogValue&& o) noexcept {
    kind_ = std::exchange(o.kind_, Kind::kNull);
    split_ = o.split_;
    u_ = o.u_;
    owned_ = std::move(o.owned_);
    return *this;
  }

  // The JSON encoding.
  std::string Json() const;
  void AppendJson(std::string& out) const;
  // The plain text form (Go's "%v"), which the security-event line uses; made on each call.
  std::string Text() const;
  // False for values with no JSON form (NaN, infinities): a line holding one is dropped.
  bool Valid() const noexcept { return kind_ != Kind::kDouble || std::isfinite(u_.d); }

  // For the line writer: at least the length of the JSON encoding, and the encoding written at p (returns
  // its end).
  size_t JsonBound() const noexcept;
  char* PutJson(char* p) const noexcept;

 private:
  // kString views u_.s (in owned_ when the value owns it); kEncoded holds the JSON text and then, from split_,
  // the plain text in owned_.
  enum class Kind : uint8_t { kNull, kString, kBool, kInt, kUint, kDouble, kDuration, kTime, kEncoded };
  struct View {
    const char* data;
    size_t size;
  };
  union Payload {
    Payload() noexcept : i(0) {}
    View s;
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    base::Time t;
  };
  static_assert(std::is_trivially_copyable_v<base::Time>);

  explicit LogValue(detail::SharedText owned) noexcept : kind_(Kind::kString), owned_(std::move(owned)) {
    const std::string_view v = owned_.view();
    u_.s = {v.data(), v.size()};
  }
  std::string_view str() const noexcept { return {u_.s.data, u_.s.size}; }
  std::string_view encodedJson() const noexcept { return owned_.view().substr(0, split_); }
  std::string_view encodedText() const noexcept { return owned_.view().substr(split_); }

  Kind kind_;
  uint32_t split_ = 0;
  Payload u_;
  detail::SharedText owned_;
};

// A field name: viewed like a LogValue string (names are nearly always literals), owned when given as a
// std::string rvalue.
class LogKey {
 public:
  LogKey() noexcept = default;
  LogKey(std::string_view s) noexcept : view_(s) {}
  LogKey(const char* s) noexcept : view_(s ? s : "") {}
  LogKey(const std::string& s) noexcept : view_(s) {}
  LogKey(std::string&& s) : owned_(s), view_(owned_.view()) {}
  LogKey(const LogKey&) noexcept = default;
  LogKey& operator=(const LogKey&) noexcept = default;
  // The name moved from is left empty.
  LogKey(LogKey&& o) noexcept : owned_(std::move(o.owned_)), view_(std::exchange(o.view_, {})) {}
  LogKey& operator=(LogKey&& o) noexcept {
    owned_ = std::move(o.owned_);
    view_ = std::exchange(o.view_, {});
    return *this;
  }

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }
  std::string str() const { return std::string(view_); }
  friend bool operator==(const LogKey& a, const LogKey& b) noexcept { return a.view_ == b.view_; }
  template <typename T>
    requires std::is_convertible_v<const T&, std::string_view>
  friend bool operator==(const LogKey& a, const T& b) noexcept {
    return a.view_ == std::string_view(b);
  }

 private:
  detail::SharedText owned_;  // empty unless the name is owned
  std::string_view view_;     // in owned_ when the name is owned
};

using Field = std::pair<LogKey, LogValue>;

// The fields of one line: a flat map kept sorted by name, with the interface of the std::map it replaces
// (insertion ignores a name already present, so in {{"a", 1}, {"a", 2}} the first wins; operator[] and
// insert_or_assign replace). Up to kInline fields live inside the object, without a heap allocation. A name
// must not be changed through an iterator.
class Fields {
 public:
  using value_type = Field;
  using key_type = LogKey;
  using mapped_type = LogValue;
  using size_type = size_t;
  using iterator = Field*;
  using const_iterator = const Field*;
  static constexpr size_t kInline = 8;

  Fields() noexcept : data_(inlineData()), size_(0), cap_(kInline) {}
  Fields(std::initializer_list<Field> init);
  Fields(const Fields& o);
  Fields(Fields&& o) noexcept;
  Fields& operator=(const Fields& o);
  Fields& operator=(Fields&& o) noexcept;
  ~Fields();

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // end() when absent.
  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when absent.
  const LogValue& at(std::string_view key) const;
  LogValue& at(std::string_view key);

  // Adds the field unless its name is present; the iterator names the field of that name.
  std::pair<iterator, bool> insert(const Field& f);
  std::pair<iterator, bool> insert(Field&& f);
  template <typename K, typename... V>
  std::pair<iterator, bool> emplace(K&& key, V&&... value) {
    return insert(Field(LogKey(std::forward<K>(key)), LogValue(std::forward<V>(value)...)));
  }
  template <typename K, typename... V>
  std::pair<iterator, bool> try_emplace(K&& key, V&&... value) {
    return emplace(std::forward<K>(key), std::forward<V>(value)...);
  }
  // Adds the field or replaces the value of the field of that name.
  template <typename K, typename V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    LogKey k(std::forward<K>(key));
    if (iterator it = find(k.view()); it != end()) {
      it->second = LogValue(std::forward<V>(value));
      return {it, false};
    }
    return insert(Field(std::move(k), LogValue(std::forward<V>(value))));
  }
  LogValue& operator[](LogKey key);
  size_t erase(std::string_view key);
  void clear() noexcept;

 private:
  Field* inlineData() noexcept { return reinterpret_cast<Field*>(inline_); }
  // The first field whose name is not less than key.
  size_t lowerBound(std::string_view key) const noexcept;
  // Room for one more field.
  void grow();
  // Inserts f before position i.
  iterator insertAt(size_t i, Field&& f);

  Field* data_;
  size_t size_;
  size_t cap_;
  alignas(Field) unsigned char inline_[kInline * sizeof(Field)];
};

// Bounds the lines of one message id that outside traffic can trigger at any rate (a backend error per
// request while a circuit is open, a reset per client stream): the first line goes out, then at most one per
// interval, which carries in "suppressed" the number of lines held back since the previous one went out (a
// count still held when the flood ends comes with the next line). One bound per message id (LineBounds for
// one per subject of it), held by the component that logs it and passed to the Logger's bounded Info, Warn
// and Error. Security-event lines never go through a bound: the host's jails count them one per event.
//
// Thread-safe and lock-free: a held-back line costs one load and one atomic add.
class LineBound {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr base::Duration kDefaultInterval = 10 * base::kSecond;

  using NowFunc = std::function<Clock::time_point()>;

  // now: the clock for tests; empty is the steady clock.
  explicit LineBound(base::Duration interval = kDefaultInterval, NowFunc now = {})
      : interval_(interval), now_(std::move(now)) {}
  LineBound(const LineBound&) = delete;
  LineBound& operator=(const LineBound&) = delete;

  // Whether a line logged now goes out; when it does, heldBack is the count of lines held back before it.
  bool Admit(uint64_t& heldBack);

  // Tests: the clock of every bound built without one of its own, so that a test can drive the bounds a
  // component holds inside; empty is the steady clock again. Set while no line is being logged.
  static void SetDefaultClockForTests(NowFunc now);

 private:
  const base::Duration interval_;
  const NowFunc now_;
  std::atomic<int64_t> nextNs_{std::numeric_limits<int64_t>::min()};  // steady-clock time the next may go out
  std::atomic<uint64_t> held_{0};
};

// The bounds of one message id whose lines each name a subject (a backend address): one LineBound per
// subject, so a flood about one subject neither hides the first line about another nor mixes their counts.
// A subject claims a slot of its own near its home slot (by hash) while one is free, so the first subjects
// seen never share; once the slots near its home are taken a subject shares its home slot's bound. However
// many subjects there are, at most kSlots lines of the id go out per interval. Thread-safe; For takes no lock.
class LineBounds {
 public:
  static constexpr std::size_t kSlots = 64;

  explicit LineBounds(base::Duration interval = LineBound::kDefaultInterval, const LineBound::NowFunc& now = {});
  LineBounds(const LineBounds&) = delete;
  LineBounds& operator=(const LineBounds&) = delete;

  LineBound& For(std::string_view subject);

 private:
  std::vector<std::unique_ptr<LineBound>> slots_;
  std::unique_ptr<std::atomic<uint64_t>[]> owners_;  // per slot: the hash of the subject that claimed it; 0 free
};

// What the security-event writer and the host firewall need of a logger.
class WarnLogger {
 public:
  virtual ~WarnLogger() = default;
  virtual void Warn(std::string_view msg, const Fields& fields = {}) = 0;
};

class Logger : public WarnLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output: one write(2) per line, taken by no lock when the line fits the pipe's atomic
  // size (PIPE_BUF); a longer line is written under a lock that also holds back the short ones until it is
  // whole. The line is on standard output when the call returns.
  explicit Logger(std::string service);
  // Writes through sink (tests); the sink must be thread-safe.
  Logger(std::string service, Sink sink);
  ~Logger() override;

  void Info(std::string_view msg, const Fields& fields = {});
  void Warn(std::string_view msg, const Fields& fields = {}) override;
  void Error(std::string_view msg, const Fields& fields = {});
  // The same lines under a LineBound: written only when the bound admits them, with "suppressed" (the count
  // held back before) when that is not 0.
  void Info(LineBound& bound, std::string_view msg, const Fields& fields = {});
  void Warn(LineBound& bound, std::string_view msg, const Fields& fields = {});
  void Error(LineBound& bound, std::string_view msg, const Fields& fields = {});
  // Writes the line at level "fatal" and ends the process with status 1 at once; no clean-ups run.
  [[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {});

  // Writes text that is not a log line (an operator's instructions on the terminal) whole, under the lock
  // that long lines take, so that no JSON line of another thread lands inside it or is split by it.
  void WriteText(std::string_view text);

  // Readers take no lock. Each distinct id set stays allocated until the Logger is destroyed (it is set once
  // an identity is known, not per request).
  void SetNodeID(std::string id);
  // Injectable clock for tests.
  void SetClock(base::NowFunc now) { now_ = std::move(now); }

  // The encoded line (with its line feed) or "" when a value has no JSON form; exposed for tests.
  std::string Format(std::string_view level, std::string_view msg, const Fields& fields) const;

 private:
  // Appends the line to out; false (out unchanged) when a value has no JSON form.
  bool FormatTo(std::string& out, std::string_view level, std::string_view msg, const Fields& fields) const;
  void write(std::string_view level, std::string_view msg, const Fields& fields);
  void writeBounded(LineBound& bound, std::string_view level, std::string_view msg, const Fields& fields);

  std::string serviceJson_;                    // the service name, JSON-quoted
  std::atomic<const std::string*> nodeJson_;   // the node id, JSON-quoted; one of nodeVersions_
  std::mutex nodeMu_;                          // serializes SetNodeID
  std::vector<std::unique_ptr<const std::string>> nodeVersions_;
  Sink sink_;  // empty: standard output
  base::NowFunc now_;
};

// Logger::WriteText for code that has no logger: the same output and the same lock.
void WriteStdoutText(std::string_view text);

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
