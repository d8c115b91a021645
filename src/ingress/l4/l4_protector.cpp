/*
 * Keeps one state per source key and decides from it whether another connection may open. Accept
 * and Release both reduce the address with base::SourceKey, so either reaches the same state
 * through lookup. An admitted Accept needs exactly one later Release for that source, while a
 * refused one needs none. Close ends only the eviction loop; admission works on after it.
 */
#include "ingress/l4/l4_protector.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "base/netip.h"
#include "base/ticker.h"

namespace kavren::ingress::l4 {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const char* end = v + std::strlen(v);
  int out = 0;
  auto [p, ec] = std::from_chars(v, end, out, 10);
  // A leading plus sign or an overflow such as "3000000000" also yields the fallback. Zero passes
  // here, but the constructor then swaps it for the default.
  if (ec != std::errc() || p != end || p == v || out < 0) return fallback;
  return out;
}

int L4RateFromEnv() { return envInt("KAVREN_L4_RATE_PER_SECOND", defaultL4RatePerSecond); }
int L4MaxConcurrentFromEnv() { return envInt("KAVREN_L4_MAX_CONCURRENT", defaultL4MaxConcurrent); }

L4Protector::L4Protector(int ratePerSecond, int maxConcurrent, NowFn now)
    : ratePerSecond_(ratePerSecond > 0 ? ratePerSecond : defaultL4RatePerSecond),
      maxConcurrent_(maxConcurrent > 0 ? maxConcurrent : defaultL4MaxConcurrent),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

std::shared_ptr<L4Protector::SourceState> L4Protector::lookup(std::string_view source, bool create,
                                                                Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sourceState_.find(std::string(source));
  if (it == sourceState_.end()) {
    if (!create) return nullptr;
    auto s = std::make_shared<SourceState>();
    s->rateTokens = static_cast<double>(l4BurstMultiplier) * ratePerSecond_;
    s->rateLastRefill = now;
    s->lastAccess = now;
    it = sourceState_.emplace(std::string(source), std::move(s)).first;
    return it->second;
  }
  // Taken with mu_ still held, so Evict sees either the old entry or the refreshed time. The max
  // is needed because callers read the clock before locking and may arrive out of order.
  std::lock_guard sl(it->second->mu);
  it->second->lastAccess = std::max(it->second->lastAccess, now);
  return it->second;
}

std::pair<bool, base::Duration> L4Protector::Accept(std::string_view source) {
  if (source.empty()) return {true, base::Duration::zero()};
  const auto now = now_();
  auto s = lookup(base::SourceKey(source), true, now);
  std::lock_guard lock(s->mu);
  s->lastAccess = std::max(s->lastAccess, now);
  const double burst = static_cast<double>(l4BurstMultiplier) * ratePerSecond_;
  const double elapsed = std::chrono::duration<double>(now - s->rateLastRefill).count();
  // A caller with an older time adds nothing and leaves the refill mark alone, so no interval is
  // credited twice. At rate 50, 0.1 s adds 5 tokens, up to 150.
  if (elapsed > 0) {
    s->rateTokens = std::min(s->rateTokens + elapsed * ratePerSecond_, std::max(burst, double(ratePerSecond_)));
    s->rateLastRefill = now;
  }
  if (s->rateTokens < 1) {
    auto wait = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>((1 - s->rateTokens) / ratePerSecond_));
    return {false, std::max(wait, base::Duration(base::kSecond))};
  }
  // Checked before the token is spent, so a refusal by the cap costs the source none of its rate.
  if (s->concurrent >= maxConcurrent_) return {false, base::kSecond};
  s->rateTokens -= 1;
  ++s->concurrent;
  return {true, base::Duration::zero()};
}

void L4Protector::Release(std::string_view source) {
  if (source.empty()) return;
  const auto now = now_();
  auto s = lookup(base::SourceKey(source), false, now);
  if (!s) return;
  std::lock_guard lock(s->mu);
  // A surplus Release stops at zero; a negative count would let the source exceed its cap.
  if (s->concurrent > 0) --s->concurrent;
  s->lastAccess = std::max(s->lastAccess, now);
}

std::size_t L4Protector::Stats() const {
  std::lock_guard lock(mu_);
  return sourceState_.size();
}

void L4Protector::Evict() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(sourceState_, [&](const auto& entry) {
    std::lock_guard sl(entry.second->mu);
    // Forgetting a source with open connections would restart its count at zero. The bucket loses
    // nothing, as 3 s without use refills it.
    return now - entry.second->lastAccess > idleEvictAfter_ && entry.second->concurrent == 0;
  });
}

boost::asio::awaitable<void> L4Protector::RunEviction(base::ContextPtr ctx) {
  // A child context lets Close end this loop without cancelling the caller's context.
  base::ContextPtr run = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  base::CancelRegistration onClose = stop_->OnCancel([run] { run->Cancel(); });
  base::Ticker ticker(co_await boost::asio::this_coro::executor, l4EvictionTicker);
  while (co_await ticker.Next(run)) Evict();
}

void L4Protector::Close() { stop_->Cancel(); }

std::shared_ptr<L4Protector> NewL4Protector(int ratePerSecond, int maxConcurrent) {
  return std::make_shared<L4Protector>(ratePerSecond, maxConcurrent);
}

}  // namespace kavren::ingress::l4
