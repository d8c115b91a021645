/*
 * Chooses a backend for a request, keeps failing addresses out of use and pins clients to a
 * backend through a signed cookie. The least-connections and weighted selectors pass over
 * unhealthy candidates and fall back to the first one if none is healthy; round robin does not
 * look at health. The breaker moves an address between closed, open and half-open as successes and
 * failures are reported, and its entries change under one mutex while atomic counts beside them
 * let common calls skip it. Cookies are made and checked with the same key, so both sides need the
 * same signer.
 */
#include "ingress/upstream.h"

#include <cstdlib>
#include <cstdio>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/thread_memo.h"
#include "crypto/hmac.h"
#include "net/http/cookie.h"
#include "net/http/http.h"

namespace kavren::ingress {

std::string backendAddress(std::string_view ip, int port) {
  // An IPv6 text such as ::1 has colons of its own, so port 8080 gives [::1]:8080; without
  // brackets the port could not be told from the address.
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string backendKeyStatic(std::string_view ip, int port) { return fmt::format("{}:{}", ip, port); }

const Backend* RoundRobinSelector::Select(const std::vector<const Backend*>& candidates) {
  if (candidates.empty()) return nullptr;
  // fetch_add returns the old value, so n - 1 starts at 0 and three candidates are taken as 0, 1,
  // 2, 0. Relaxed order is enough because only distinct numbers are needed.
  uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return candidates[(n - 1) % candidates.size()];
}

const Backend* LeastConnectionsSelector::Select(const std::vector<const Backend*>& candidates) {
  if (candidates.empty()) return nullptr;
  std::lock_guard lock(mu_);
  const Backend* best = nullptr;
  int64_t bestCount = 0;
  std::string key;
  for (const Backend* b : candidates) {
    if (!b->Healthy) continue;
    key = backendKeyStatic(b->IP, b->Port);
    auto it = connCounts_.find(std::string_view(key));
    int64_t count = it == connCounts_.end() ? 0 : it->second;
    // Strictly less keeps the earliest candidate on a tie: counts 2, 1, 1 choose the second.
    // Selecting does not raise the count; that takes a separate Increment.
    if (best == nullptr || count < bestCount) {
      best = b;
      bestCount = count;
    }
  }
  return best != nullptr ? best : candidates.front();
}

void LeastConnectionsSelector::Increment(std::string_view ip, int port) {
  std::lock_guard lock(mu_);
  ++connCounts_[backendKeyStatic(ip, port)];
}

void LeastConnectionsSelector::Decrement(std::string_view ip, int port) {
  std::lock_guard lock(mu_);
  auto it = connCounts_.find(std::string_view(backendKeyStatic(ip, port)));
  // A Decrement without a matching Increment is ignored, so a backend can't drop below an idle one
  // and attract extra picks.
  if (it != connCounts_.end() && it->second > 0) --it->second;
}

int64_t LeastConnectionsSelector::Count(std::string_view ip, int port) const {
  std::lock_guard lock(mu_);
  auto it = connCounts_.find(std::string_view(backendKeyStatic(ip, port)));
  return it == connCounts_.end() ? 0 : it->second;
}

const Backend* WeightedSelector::Select(const std::vector<const Backend*>& candidates) {
  if (candidates.empty()) return nullptr;
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const Backend* b : candidates) {
    if (b->Healthy) total += std::max(b->Weight, 1);
  }
  // Each healthy backend adds at least 1, so 0 means none is healthy; returning here also keeps
  // the modulo below from dividing by zero.
  if (total == 0) return candidates.front();
  // The total follows the current list, so the modulo also brings an old position back into range:
  // from position 5, a total that shrank to 4 gives 6 % 4 = 2.
  current_ = (current_ + 1) % total;
  int64_t running = 0;
  for (const Backend* b : candidates) {
    if (!b->Healthy) continue;
    // Each healthy backend owns a stretch of positions as long as its weight: with weights 2 and 5
    // the first owns 0 to 1 and the second 2 to 6.
    running += std::max(b->Weight, 1);
    if (current_ < running) return b;
  }
  return candidates.front();  // not reached: current_ < total
}

namespace {

// Gives each breaker its own number, so what a thread remembers for one is not taken for another,
// even one later built at the same memory address.
std::atomic<uint64_t> nextBreakerID{1};

// The addresses this thread last saw clean in one breaker, so that a success on them needs no lock.
thread_local base::ThreadMemo<std::unordered_map<std::string, bool, StringHash, std::equal_to<>>> tlsClean;

}  // namespace

CircuitBreaker::CircuitBreaker(int threshold, base::Duration coolDownPeriod, MonoClock now)
    : id_(nextBreakerID.fetch_add(1, std::memory_order_relaxed)), threshold_(threshold),
      coolDownPeriod_(coolDownPeriod), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void CircuitBreaker::SetProbeTimeout(base::Duration d) {
  std::lock_guard lock(mu_);
  probeTimeout_ = d;
}

// Finds or creates the entry; the caller holds mu_. A new entry has to be counted here, before
// change() takes its "before" picture, which already shows it as dirty.
CircuitBreaker::Entry& CircuitBreaker::entry(std::string_view addr) {
  auto it = entries_.find(addr);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(addr), Entry{}).first;
    dirty_.fetch_add(1, std::memory_order_release);  // no state yet: a success would set one
  }
  return it->second;
}

// Has to cover the fields RecordSuccess resets, or its shortcut would skip a success that still
// had something to clear. lastFailure is left out because a success keeps it. An empty state is
// unequal to CircuitClosed and so counts as dirty.
bool CircuitBreaker::isDirty(const Entry& e) {
  return e.failures != 0 || e.state != CircuitState::CircuitClosed || e.coolDownStart || e.probing || e.probeStarted ||
         !e.lastError.empty();
}

bool CircuitBreaker::isNotClosed(const Entry& e) {
  return e.state && *e.state != CircuitState::CircuitClosed;
}

// Runs f and moves each count by the difference it made, so f can alter fields without counting.
// The failure that opens a closed circuit raises notClosed_ by 1; reopening from half-open leaves
// it alone.
template <typename F>
void CircuitBreaker::change(Entry& e, F&& f) {
  const bool wasDirty = isDirty(e), wasNotClosed = isNotClosed(e);
  f();
  if (bool d = isDirty(e); d != wasDirty) dirty_.fetch_add(d ? 1 : -1, std::memory_order_release);
  if (bool n = isNotClosed(e); n != wasNotClosed) notClosed_.fetch_add(n ? 1 : -1, std::memory_order_release);
}

const CircuitBreaker::Entry* CircuitBreaker::find(std::string_view addr) const {
  auto it = entries_.find(addr);
  return it == entries_.end() ? nullptr : &it->second;
}

bool CircuitBreaker::probeExpired(const Entry& e, TimePoint now) const {
  if (probeTimeout_ <= base::Duration::zero()) return false;
  // A probe without a start time counts as expired, so it can't block admission for good. The
  // limit itself is included: with 5 s, a probe started 5 s ago is over.
  return !e.probeStarted || now - *e.probeStarted >= probeTimeout_;
}

bool CircuitBreaker::AllowTraffic(std::string_view addr) const {
  // With no circuit open or half-open the answer is the same for any address. Otherwise an open
  // address stays refused here even after its cool-down, until RecordSuccess or Reset.
  if (notClosed_.load(std::memory_order_acquire) == 0) return true;
  std::lock_guard lock(mu_);
  const Entry* e = find(addr);
  return e == nullptr || !e->state || *e->state == CircuitState::CircuitClosed;
}

// Admits an open address after its cool-down by claiming the probe for the caller, who must then
// report success or failure. Without a report, the next probe has to wait for the probe timeout,
// if one is set.
bool CircuitBreaker::AllowRequest(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end() || !it->second.state || *it->second.state == CircuitState::CircuitClosed) return true;
  Entry& e = it->second;
  TimePoint now = now_();
  bool allowed = false;
  change(e, [&] {
    if (*e.state == CircuitState::CircuitOpen) {
      // With a 30 s cool-down begun at 0, a call at 29 s is refused and one at 30 s can become the
      // probe.
      if (!e.coolDownStart || now - *e.coolDownStart < coolDownPeriod_) return;
      if (e.probing && !probeExpired(e, now)) return;
      e.state = CircuitState::CircuitHalfOpen;
      e.probing = true;
      e.probeStarted = now;
      allowed = true;
      return;
    }
    // Half-open: one live probe at a time.
    if (e.probing && !probeExpired(e, now)) return;
    e.probing = true;
    e.probeStarted = now;
    allowed = true;
  });
  return allowed;
}

void CircuitBreaker::RecordSuccess(std::string_view addr) {
  // The Reset count goes in as well, because Reset erases entries that this thread may still
  // remember as present.
  auto& seen = tlsClean.For(id_, erasures_.load(std::memory_order_acquire));
  // The entry exists (this thread saw it) and nothing anywhere is dirty: the success changes nothing.
  if (dirty_.load(std::memory_order_acquire) == 0 && seen.contains(addr)) return;
  {
    // One dirty entry sends successes for other addresses down this locked path too, until it is
    // cleaned or reset.
    std::lock_guard lock(mu_);
    Entry& e = entry(addr);
    change(e, [&] {
      e.failures = 0;
      e.state = CircuitState::CircuitClosed;
      e.coolDownStart.reset();
      e.probing = false;
      e.probeStarted.reset();
      e.lastError.clear();
    });
  }
  // The limit bounds memory per thread; once it is reached, a new address is still recorded
  // correctly but takes the lock each time.
  if (seen.size() < 4096) seen.try_emplace(std::string(addr), true);
}

// With threshold 3, failures on a closed circuit return false, false, true. A fourth finds it
// open, returns false and leaves coolDownStart alone, so late failures do not prolong the wait.
bool CircuitBreaker::RecordFailureMsg(std::string_view addr, std::string_view msg) {
  std::lock_guard lock(mu_);
  Entry& e = entry(addr);
  TimePoint now = now_();
  bool opened = false;
  change(e, [&] {
    ++e.failures;
    e.lastFailure = now;
    if (!msg.empty()) e.lastError = std::string(msg);
    CircuitState state = e.state.value_or(CircuitState::CircuitClosed);
    // A failed probe reopens the circuit whatever the threshold and starts a fresh cool-down;
    // clearing probing lets the next probe through when that ends.
    if (state == CircuitState::CircuitHalfOpen) {
      e.state = CircuitState::CircuitOpen;
      e.coolDownStart = now;
      e.probing = false;
      e.probeStarted.reset();
      opened = true;
    } else if (e.failures >= threshold_ && state != CircuitState::CircuitOpen) {
      e.state = CircuitState::CircuitOpen;
      e.coolDownStart = now;
      opened = true;
    }
  });
  return opened;
}

CircuitState CircuitBreaker::State(std::string_view addr) const {
  if (notClosed_.load(std::memory_order_acquire) == 0) return CircuitState::CircuitClosed;
  std::lock_guard lock(mu_);
  const Entry* e = find(addr);
  return e == nullptr ? CircuitState::CircuitClosed : e->state.value_or(CircuitState::CircuitClosed);
}

int64_t CircuitBreaker::FailureCount(std::string_view addr) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(addr);
  return e == nullptr ? 0 : e->failures;
}

std::string CircuitBreaker::LastError(std::string_view addr) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(addr);
  return e == nullptr ? std::string() : e->lastError;
}

void CircuitBreaker::Reset(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return;
  // The entry's share leaves both counts before it is erased; otherwise they could not return to 0
  // and the lock-free paths would stay off.
  if (isDirty(it->second)) dirty_.fetch_sub(1, std::memory_order_release);
  if (isNotClosed(it->second)) notClosed_.fetch_sub(1, std::memory_order_release);
  erasures_.fetch_add(1, std::memory_order_release);
  entries_.erase(it);
}

std::map<std::string, std::string> CircuitBreaker::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [addr, e] : entries_) {
    // An address that has only failed, and fewer times than the threshold, has no state yet and is
    // left out.
    if (!e.state) continue;
    switch (*e.state) {
      case CircuitState::CircuitOpen:
        out[addr] = "open";
        break;
      case CircuitState::CircuitHalfOpen:
        out[addr] = "half-open";
        break;
      default:
        out[addr] = "closed";
    }
  }
  return out;
}

std::string stickySigner::backendCookie(std::string_view ip, int port) const {
  // No brackets even for IPv6, as validateBackendCookie splits at the last colon: ::1:8080 gives
  // back ::1 and 8080.
  std::string payload = fmt::format("{}:{}", ip, port);
  std::lock_guard lock(mu_);
  std::string mac = crypto::HMACSHA256(key_, payload);
  return base::Base64RawURLEncode(payload) + "." + base::Base64RawURLEncode(mac);
}

std::optional<stickySigner::Target> stickySigner::validateBackendCookie(std::string_view value) const {
  std::size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payloadText = value.substr(0, dot);
  std::string_view macText = value.substr(dot + 1);
  // Exactly two parts: a second "." anywhere in the mac part makes the value invalid.
  if (macText.find('.') != std::string_view::npos) return std::nullopt;
  auto payload = base::Base64RawURLDecode(payloadText);
  auto mac = base::Base64RawURLDecode(macText);
  if (!payload || !mac) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    // The MAC is checked before the payload is parsed, so the code below only sees text signed
    // with this key. The constant-time comparison does not show through its duration where the
    // bytes differ.
    if (!crypto::ConstantTimeEqual(crypto::HMACSHA256(key_, *payload), *mac)) return std::nullopt;
  }
  std::size_t colon = payload->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view portText = std::string_view(*payload).substr(colon + 1);
  // Nine digits give at most 999999999, which fits an int, so the loop below cannot overflow.
  if (portText.empty() || portText.size() > 9) return std::nullopt;
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0) return std::nullopt;
  return Target{payload->substr(0, colon), port};
}

stickySigner& processStickySigner() {
  // A function-local static is initialized once while other threads wait, so concurrent first
  // calls share one key.
  static stickySigner signer([] {
    auto key = crypto::RandomBytes(32);
    if (!key) {
      // Signing with a predictable key would let clients pin themselves anywhere; refuse to run instead.
      std::fputs("sticky cookie key: secure random source unavailable\n", stderr);
      std::abort();
    }
    return std::move(*key);
  }());
  return signer;
}


std::string stickyCookieHeader(const stickySigner& signer, std::string_view cookieName, std::string_view ip,
                               int port) {
  // The name goes into the header unescaped, so one that is not a token, such as one holding ";",
  // is refused. The value is base64url text and a dot, which need no quoting.
  if (!net::http::IsToken(cookieName)) return {};
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Lax", cookieName,
                     signer.backendCookie(ip, port), kStickyCookieMaxAgeSeconds);
}

void setStickyCookie(net::http::ResponseWriter& w, std::string_view cookieName, std::string_view ip, int port) {
  std::string header = stickyCookieHeader(processStickySigner(), cookieName, ip, port);
  if (!header.empty()) w.Header().Add("Set-Cookie", std::move(header));
}

std::optional<stickySigner::Target> getStickyBackend(const net::http::Header& requestHeader,
                                                     std::string_view cookieName, const stickySigner& signer) {
  if (cookieName.empty()) return std::nullopt;
  auto value = findRequestCookie(requestHeader, cookieName);
  if (!value) return std::nullopt;
  // A cookie from setStickyCookie passes only if signer has the process-wide key.
  return signer.validateBackendCookie(*value);
}

}  // namespace kavren::ingress
