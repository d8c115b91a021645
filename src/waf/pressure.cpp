/*
 * Rates each request by how much similar traffic came in the last seconds and turns that into
 * block, throttle or challenge. Score counts the request in a set of windowCounters keyed by
 * address, subnet, path and pairs of these, and gathers the window counts as pressureSignals.
 * scorePressure weighs those against a fixed table, and recordResult keeps totals and recent
 * events for results other than "allow". A counter holds hits in one-second buckets per key, with
 * a list in order of last touch that drives sweeping and eviction. Each counter has its own lock,
 * and the detector's lock covers only totals and events.
 */
#include "waf/pressure.h"

// g++ 12 at -O2 sees small_vector's growth path (never taken: a caller asks for at most a few windows) as a
// memcpy past the inline buffer and raises a false -Wstringop-overread inside Boost's code.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include <algorithm>
#include <array>
#include <iterator>
#include <random>

#include <fmt/core.h>

#include "base/strings.h"
#include "net/http/http.h"
#include "waf/client_ip.h"

namespace kavren::waf {

namespace http = net::http;

namespace {

// Compared with the normalized path, so it has to stay lower-case.
constexpr std::string_view kLoginPath = "/v1/auth/login";
constexpr std::size_t kMaxUserAgentBytes = 96;

// Score reads the counts back by these same numbers; a window changed here but not in its Get call
// would read as 0.
constexpr int64_t kShortWindow[] = {10};
constexpr int64_t kIPWindows[] = {10, 60};
constexpr int64_t kAuthWindows[] = {300, 900};

// The score table: a signal above its threshold adds its weight and its reason.
struct scoreTest {
  std::string_view signal;
  int64_t threshold;
  int weight;
  std::string_view reason;  // a format with the count
};
// Counts must exceed the threshold: 80 hits add nothing, 81 do. Example: one client without
// cookies sends 90 requests to one path in 10 s. That passes ip_10s (+2), ip_path_10s (+2) and
// no_cookie_path_10s (+1), so the score is 5, a challenge. At 121 requests ua_path_10s adds 2 more
// and the score of 7 blocks.
constexpr scoreTest kScoreTable[] = {
    {"ip_10s", 80, 2, "ip burst {}/10s"},
    {"ip_60s", 400, 2, "ip sustained {}/60s"},
    {"ip_path_10s", 40, 2, "same ip/path {}/10s"},
    {"path_10s", 250, 1, "path concentration {}/10s"},
    {"subnet_10s", 180, 1, "subnet burst {}/10s"},
    {"ua_path_10s", 120, 2, "same ua/path {}/10s"},
    {"no_cookie_path_10s", 80, 1, "no-cookie path burst {}/10s"},
};
// More than this many requests of one address in 10 s block whatever the score.
constexpr int64_t kBlockBurst = 160;
constexpr int kBlockScore = 7;
constexpr int kThrottleScore = 6;
constexpr int kChallengeScore = 3;

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// base::ToLowerASCII into a buffer the caller keeps (its capacity is reused request after request).
void assignLower(std::string& out, std::string_view s) {
  // The buffer is resized before the text is read, so s must not view out.
  out.resize(s.size());
  std::transform(s.begin(), s.end(), out.begin(), base::LowerASCII);
}

// normalizePressurePath into a buffer the caller keeps.
void normalizePathInto(std::string& out, std::string_view path) {
  assignLower(out, base::TrimSpace(path));
  if (out.empty()) out = "/";
}

// normalizePressureUserAgent into a buffer the caller keeps.
void normalizeUserAgentInto(std::string& out, std::string_view ua) {
  assignLower(out, base::TrimSpace(ua));
  if (out.empty()) out = "unknown";
  // Cut by bytes: agents that agree in their first 96 bytes share one count, and a multi-byte
  // character may be split.
  if (out.size() > kMaxUserAgentBytes) out.resize(kMaxUserAgentBytes);
}

void joinKey(std::string& out, std::string_view a, std::string_view b) {
  // out is overwritten first, so neither a nor b may view it.
  out.assign(a);
  out += '|';
  out += b;
}

// FNV-1a from a per-process random start, 64 bits on every platform. It names the tail of a cut key (a
// collision of two cut keys would only merge their counts) and places keys in the counter's table.
uint64_t seededHash(std::string_view s) {
  // Drawn once per process, so hashes differ from run to run and must not be stored or compared
  // across processes.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32 | rd()) ^ 14695981039346656037ull;
  }();
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Multiplication carries differences only towards the high bits; the shift folds them back into
  // the low ones, which a table index may depend on.
  return h ^ (h >> 29);
}

// A request carries cookies when any "Cookie" line holds more than white space.
bool hasCookie(const http::Request& r) {
  const http::HeaderValues* values = r.header.Values("Cookie");
  if (values == nullptr) return false;
  return std::any_of(values->begin(), values->end(),
                     [](const std::string& v) { return !base::TrimSpace(v).empty(); });
}

}  // namespace

// ---- windowCounts

int64_t windowCounts::Get(int64_t window) const {
  for (const auto& [w, n] : hits_)
    if (w == window) return n;
  return 0;
}

bool windowCounts::Has(int64_t window) const {
  return std::any_of(hits_.begin(), hits_.end(), [window](const auto& p) { return p.first == window; });
}

// Hits for a window already present are summed. tally adds only non-zero sums, so a window without
// hits is missing from its result: Has is false and Get gives 0.
void windowCounts::add(int64_t window, int64_t hits) {
  for (auto& [w, n] : hits_) {
    if (w == window) {
      n += hits;
      return;
    }
  }
  hits_.emplace_back(window, hits);
}

// ---- windowCounter

std::size_t windowCounter::keyHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(seededHash(s));
}

// With at least one key allowed, a full counter has an entry to give up. A spacing of 0 makes
// every AddAndCount sweep.
windowCounter::windowCounter(Options options)
    : options_{.maxKeys = std::max<std::size_t>(options.maxKeys, 1),
               .sweepSpacingSeconds = std::max<int64_t>(options.sweepSpacingSeconds, 0)} {}

// The list only links entries that the map owns, so they are unlinked before the members are
// destroyed, in whatever order that happens.
windowCounter::~windowCounter() { byTouch_.clear(); }

// Drops stale buckets, then sums the rest per window; the caller holds the lock. Pruning follows
// the longest window of this call, so asking for a short window discards buckets that a later,
// longer one on the same key would have needed. Use the same windows for a key throughout.
windowCounts windowCounter::tally(counterEntry& e, int64_t now, std::span<const int64_t> windows) {
  int64_t maxWindow = 0;
  for (int64_t w : windows) maxWindow = std::max(maxWindow, w);
  // Buckets are in ascending seconds, so the stale ones lead.
  auto live = std::find_if(e.buckets.begin(), e.buckets.end(),
                           [&](const bucket& b) { return now - b.second < maxWindow + kBucketGraceSeconds; });
  e.buckets.erase(e.buckets.begin(), live);

  windowCounts out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int64_t w = windows[i];
    // A window named twice is one window.
    if (std::find(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(i), w) !=
        windows.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    int64_t hits = 0;
    for (const bucket& b : e.buckets)
      if (w > now - b.second) hits += b.hits;
    if (hits > 0) out.add(w, hits);
  }
  return out;
}

// A long key becomes its first bytes, "#" and 16 hex digits, the 17 bytes set aside below. The
// hash covers the whole key, so keys that differ only in the cut part stay apart. The result views
// either key or buf, and both must outlive it.
std::string_view windowCounter::storedKey(std::string_view key, storedKeyBuffer& buf) {
  if (key.size() <= kMaxKeyBytes) return key;
  constexpr std::size_t kKept = kMaxKeyBytes - 17;
  std::copy_n(key.data(), kKept, buf.data());
  fmt::format_to_n(buf.data() + kKept, 17, "#{:016x}", seededHash(key));
  return std::string_view(buf.data(), buf.size());
}

void windowCounter::erase(counterEntry& e) {
  // Unlink first: erasing from the map destroys the entry together with its list hook. The entry's
  // key pointer leads back to its map slot, and e is dangling afterwards.
  byTouch_.erase(byTouch_.iterator_to(e));
  entries_.erase(entries_.find(std::string_view(*e.key)));
}

void windowCounter::sweep(int64_t now, int64_t maxWindow) {
  lastSweep_ = now;
  ++sweeps_;
  // The front was touched longest ago, so the scan stops at the first entry that is not idle long
  // enough instead of walking all keys.
  while (!byTouch_.empty()) {
    counterEntry& oldest = byTouch_.front();
    if (now - oldest.lastSeen <= maxWindow + kIdleGraceSeconds) break;
    erase(oldest);
  }
}

windowCounts windowCounter::AddAndCount(std::string_view key, int64_t now, std::span<const int64_t> windows) {
  if (key.empty()) return {};
  int64_t maxWindow = 0;
  for (int64_t w : windows) maxWindow = std::max(maxWindow, w);

  storedKeyBuffer buf;
  key = storedKey(key, buf);

  std::lock_guard lock(mu_);
  // Due on the first call, after the clock stepped back, or once the spacing has passed. Decided
  // before the insertion, because a sweep for room resets lastSweep_.
  const bool sweepDue =
      !lastSweep_ || now < *lastSweep_ || now - *lastSweep_ >= options_.sweepSpacingSeconds;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.maxKeys) {
      // Idle keys go first; only a counter full of live keys gives one of them up.
      sweep(now, maxWindow);
      if (entries_.size() >= options_.maxKeys && !byTouch_.empty()) {
        erase(byTouch_.front());
        ++evicted_;
      }
    }
    it = entries_.try_emplace(std::string(key)).first;
    // Points at the map's own copy of the key, since the caller's view may end with the call. It
    // needs map nodes that keep their address.
    it->second.key = &it->first;
  } else {
    // Unlinked here and linked again at the back below, which keeps the list in order of last
    // touch.
    byTouch_.erase(byTouch_.iterator_to(it->second));
  }
  counterEntry& e = it->second;
  byTouch_.push_back(e);
  e.lastSeen = now;

  // The bucket of `now` is the last one unless the clock stepped back.
  auto pos = e.buckets.end();
  while (pos != e.buckets.begin() && std::prev(pos)->second > now) --pos;
  // Keeps seconds ascending and unique, as tally's pruning needs. With buckets 100 and 102 and now
  // 101, the loop stops before 102 and a new bucket goes between them.
  if (pos != e.buckets.begin() && std::prev(pos)->second == now) {
    ++std::prev(pos)->hits;
  } else {
    e.buckets.insert(pos, bucket{now, 1});
  }

  windowCounts out = tally(e, now, windows);
  // Runs last, when the counts are already copied out and e is no longer used.
  if (sweepDue) sweep(now, maxWindow);
  return out;
}

// Reads without recording a hit: an unknown key is not created, and a known one keeps its
// last-seen time and list place, so reading does not keep it from being swept. It still prunes
// buckets, hence the lock.
windowCounts windowCounter::Count(std::string_view key, int64_t now, std::span<const int64_t> windows) {
  if (key.empty()) return {};
  storedKeyBuffer buf;
  key = storedKey(key, buf);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return tally(it->second, now, windows);
}

std::size_t windowCounter::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t windowCounter::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

uint64_t windowCounter::Sweeps() const {
  std::lock_guard lock(mu_);
  return sweeps_;
}

// ---- signals and scoring

void pressureSignals::Set(std::string_view name, int64_t count) {
  for (pressureSignal& s : items_) {
    if (s.name == name) {
      s.count = count;
      return;
    }
  }
  // A new name beyond kMax is dropped silently and then reads as 0.
  if (items_.size() < kMax) items_.push_back(pressureSignal{name, count});
}

int64_t pressureSignals::Get(std::string_view name) const {
  for (const pressureSignal& s : items_)
    if (s.name == name) return s.count;
  return 0;
}

bool pressureSignals::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [name](const pressureSignal& s) { return s.name == name; });
}

pressureResult scorePressure(const pressureSignals& signals) {
  pressureResult res;
  res.Signals = signals;
  for (const scoreTest& t : kScoreTable) {
    const int64_t n = signals.Get(t.signal);
    // A signal that was not set reads as 0 and so cannot add weight.
    if (n <= t.threshold) continue;
    res.Score += t.weight;
    if (!res.Reason.empty()) res.Reason += ", ";
    fmt::format_to(std::back_inserter(res.Reason), fmt::runtime(t.reason), n);
  }
  // The order of the tests matters: block takes 7 and up first, so the equality test for throttle
  // covers all that is left above challenge. An address burst over 160 blocks even when its score
  // is low.
  if (signals.Get("ip_10s") > kBlockBurst || res.Score >= kBlockScore) {
    res.Action = "block";
  } else if (res.Score == kThrottleScore) {
    res.Action = "throttle";
  } else if (res.Score >= kChallengeScore) {
    res.Action = "challenge";
  }
  return res;
}

// ---- pressureDetector

pressureDetector::pressureDetector(base::NowFunc now, windowCounter::Options counters)
    : now_(now ? std::move(now) : base::SystemNow()),
      ipCounter_(counters),
      subnetCounter_(counters),
      pathCounter_(counters),
      ipPathCounter_(counters),
      userAgentPath_(counters),
      noCookiePathCounter_(counters),
      authFailureCounter_(counters),
      authConcurrent_(counters) {}

pressureResult pressureDetector::Evaluate(const http::Request* r, std::string_view clientIP,
                                          const std::vector<base::Prefix>& trustedProxies) {
  // These requests get a default result and are not counted anywhere.
  if (r == nullptr || IsTrustedInternalRequest(r, trustedProxies)) return {};
  return Score(*r, clientIP);
}

// Each call counts the request, so call it once per request; the current request is included in
// its own counts.
pressureResult pressureDetector::Score(const http::Request& r, std::string_view clientIP) {
  // One clock reading serves all counters and the event, so the windows line up.
  const base::Time at = now_();
  const int64_t now = at.Unix();

  // Scratch texts kept per thread, so that a request whose keys are already counted allocates nothing here.
  thread_local std::string path, userAgent, key;
  normalizePathInto(path, r.url.path);
  normalizeUserAgentInto(userAgent, r.header.First("User-Agent"));
  const std::string subnet = ipSubnetKey(clientIP);
  const bool cookie = hasCookie(r);

  pressureSignals signals;
  const windowCounts ip = ipCounter_.AddAndCount(clientIP, now, kIPWindows);
  signals.Set("ip_10s", ip.Get(10));
  signals.Set("ip_60s", ip.Get(60));
  signals.Set("subnet_10s", subnetCounter_.AddAndCount(subnet, now, kShortWindow).Get(10));
  signals.Set("path_10s", pathCounter_.AddAndCount(path, now, kShortWindow).Get(10));
  // Counters ignore an empty key, but a joined key is never empty: requests without a client
  // address share the key "|" plus path here.
  joinKey(key, clientIP, path);
  signals.Set("ip_path_10s", ipPathCounter_.AddAndCount(key, now, kShortWindow).Get(10));
  joinKey(key, userAgent, path);
  signals.Set("ua_path_10s", userAgentPath_.AddAndCount(key, now, kShortWindow).Get(10));
  // Only requests without cookies are counted, so traffic with cookies on the same path does not
  // raise this signal.
  if (!cookie) {
    signals.Set("no_cookie_path_10s", noCookiePathCounter_.AddAndCount(path, now, kShortWindow).Get(10));
  }
  // The auth counters are only read here. Their signals have no row in the score table: they
  // appear in the result and the event but do not change the score.
  if (path == kLoginPath) {
    const windowCounts concurrent = authConcurrent_.Count(clientIP, now, kAuthWindows);
    const windowCounts failures = authFailureCounter_.Count(clientIP, now, kAuthWindows);
    signals.Set("auth_concurrent_300s", concurrent.Get(300));
    signals.Set("auth_concurrent_900s", concurrent.Get(900));
    signals.Set("auth_failure_300s", failures.Get(300));
    signals.Set("auth_failure_900s", failures.Get(900));
  }

  pressureResult res = scorePressure(signals);
  recordResult(res, r, clientIP, at);
  return res;
}

void pressureDetector::recordResult(const pressureResult& res, const http::Request& r, std::string_view clientIP,
                                    base::Time at) {
  if (res.Action == "allow") return;
  // Built before the lock: the lock covers only the counts and the list.
  PressureEvent ev = newPressureEvent(res, r, clientIP, at);
  std::lock_guard lock(mu_);
  if (res.Action == "block") {
    ++totals_.blocks;
  } else if (res.Action == "throttle") {
    ++totals_.throttles;
  } else if (res.Action == "challenge") {
    ++totals_.challenges;
  }
  // Newest first; the oldest event falls off the back once the list is over its limit.
  recentEvents_.push_front(std::move(ev));
  if (recentEvents_.size() > kRecentEvents) recentEvents_.pop_back();
}

pressureTotals pressureDetector::Totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

std::vector<PressureEvent> pressureDetector::RecentEvents() const {
  std::lock_guard lock(mu_);
  return {recentEvents_.begin(), recentEvents_.end()};
}

pressureDetector& GetPressureDetector() {
  // Never destroyed: request threads may still evaluate while the process exits.
  static pressureDetector* const detector = new pressureDetector();
  return *detector;
}

// Normalizes path and agent the same way as Score, so an event shows the texts the request was
// counted under. It copies all signals that were set, also those below their thresholds.
PressureEvent newPressureEvent(const pressureResult& res, const http::Request& r, std::string_view clientIP,
                               base::Time at) {
  PressureEvent ev;
  ev.Timestamp = at;
  ev.Action = res.Action;
  ev.Status = pressureActionStatus(res.Action);
  ev.ClientIP = std::string(clientIP);
  ev.Subnet = ipSubnetKey(clientIP);
  ev.Path = normalizePressurePath(r.url.path);
  ev.Method = r.method;
  ev.UserAgent = normalizePressureUserAgent(r.header.First("User-Agent"));
  ev.Score = res.Score;
  ev.Reason = res.Reason;
  auto& signals = ev.Signals.emplace();
  for (const pressureSignal& s : res.Signals) signals.emplace(std::string(s.name), s.count);
  return ev;
}

// ---- helpers

int pressureActionStatus(std::string_view action) {
  if (action == "block") return 403;
  if (action == "throttle") return 429;
  if (action == "challenge") return 401;
  // "allow" and any unknown action map to 200.
  return 200;
}

std::string normalizePressurePath(std::string_view path) {
  std::string out;
  normalizePathInto(out, path);
  return out;
}

std::string normalizePressureUserAgent(std::string_view userAgent) {
  std::string out;
  normalizeUserAgentInto(out, userAgent);
  return out;
}

bool isLoopbackIP(std::string_view ip) {
  // Text that does not parse as an address counts as not loopback.
  auto addr = base::ParseAddr(base::TrimSpace(ip));
  return addr && addr->IsLoopback();
}

std::string trimSpaceLower(std::string_view text) {
  // Only these four are trimmed here, not the wider set of base::TrimSpace.
  while (!text.empty() && isASCIISpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
  return base::ToLowerASCII(text);
}

}  // namespace kavren::waf
