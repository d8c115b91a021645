/*
 * Each 401 answer on an auth path is added to two sliding counts, one keyed by address and path,
 * the other by subnet and path. Only when a count reaches its threshold is the mutex taken, the
 * fire tables pruned and each crossed key checked against its last detection. The address and
 * subnet decisions are remembered apart, and either one sets the outcome's fired flag.
 */
#include "waf/auth_path.h"

#include "waf/client_ip.h"

namespace kavren::waf {

namespace {

constexpr int64_t kWindow[] = {authPathDetector::kWindowSeconds};

}  // namespace

std::size_t authPathDetector::keyHash::operator()(const authPathKey& k) const {
  const std::size_t h = std::hash<std::string_view>{}(k.clientIP);
  return h ^ (std::hash<std::string_view>{}(k.path) + 0x9e3779b9 + (h << 6) + (h >> 2));
}

authPathDetector::authPathDetector(windowCounter::Options counters)
    : maxEntries_(counters.maxKeys),
      counter_(counters),
      subnetCounter_(counters) {}

void authPathDetector::prune(int64_t now) {
  lastPrune_ = now;
  auto sweep = [this, now](auto& table) {
    // A full table also drops the detections a minute old, which hold nothing back any more.
    const int64_t memory = table.size() >= maxEntries_ ? kFireSpacingSeconds - 1 : kFireMemorySeconds;
    // With a full table the limit is 59, so an entry 60 s old goes and one 59 s old stays,
    // matching the age at which fire() lets a key through again.
    std::erase_if(table, [now, memory](const auto& kv) { return now - kv.second > memory; });
  };
  sweep(lastFired_);
  sweep(lastSubnetFire_);
}

template <typename Table, typename Key>
bool authPathDetector::fire(Table& table, Key&& key, int64_t now) {
  auto it = table.find(key);
  if (it != table.end()) {
    // A suppressed detection leaves the stored time alone, so steady failures can't postpone the
    // next one: after firing at 100, a key is held at 159 and fires at 160.
    if (now - it->second < kFireSpacingSeconds) return false;
    it->second = now;
    return true;
  }
  if (table.size() < maxEntries_) table.emplace(std::forward<Key>(key), now);
  return true;
}

authPathOutcome authPathDetector::RecordWithEscalation(std::string_view clientIP, std::string_view path,
                                                       base::Time now) {
  const std::string ip = trimSpaceLower(clientIP);
  if (ip.empty() || (path != kAuthLoginPath && path != kAuthSessionPath)) return {};
  const int64_t sec = now.Unix();

  std::string key = ip;
  key += '|';
  key += path;
  const int64_t ipCount = counter_.AddAndCount(key, sec, kWindow).Get(kWindowSeconds);
  std::string subnetKey = ipSubnetKey(ip);
  subnetKey += '|';
  subnetKey += path;
  const int64_t subnetCount = subnetCounter_.AddAndCount(subnetKey, sec, kWindow).Get(kWindowSeconds);
  if (ipCount < kAddressThreshold && subnetCount < kSubnetThreshold) return {};

  authPathOutcome out;
  std::lock_guard lock(mu_);
  if (!lastPrune_ || sec != *lastPrune_) prune(sec);
  if (ipCount >= kAddressThreshold) {
    out.fired = fire(lastFired_, authPathKey{ip, std::string(path)}, sec) || out.fired;
  }
  if (subnetCount >= kSubnetThreshold) {
    // fire() stands left of the || so that the subnet's detection is remembered even when the
    // address has already fired.
    out.fired = fire(lastSubnetFire_, std::move(subnetKey), sec) || out.fired;
  }
  return out;
}

authPathDetector& GetAuthPathDetector() {
  // Never destroyed: request threads may still record while the process exits.
  static authPathDetector* const detector = new authPathDetector();
  return *detector;
}

std::pair<std::string_view, std::string_view> authPathRuleFor(std::string_view path) {
  if (path == kAuthLoginPath) return {"kavren.auth.brute_force", "WAF-Log-Brute-Force"};
  if (path == kAuthSessionPath) return {"kavren.auth.session_enumeration", "WAF-Log-SessionEnumeration"};
  return {};
}

}  // namespace kavren::waf
