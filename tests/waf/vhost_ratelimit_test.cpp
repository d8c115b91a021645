#include "waf/vhost_ratelimit.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/ticker.h"
#include "fake_clock.h"

namespace kavren::waf {
namespace {

using base::kMillisecond;
using base::kMinute;
using base::kSecond;

class PerVHostRateLimiterTest : public ::testing::Test {
 protected:
  void SetPolicy(const std::string& host, int rate, int burst) {
    auto cfg = std::make_shared<VHostConfig>();
    cfg->Host = host;
    cfg->RateLimitPerSecond = rate;
    cfg->RateLimitBurst = burst;
    store_->Set(cfg);
  }
  std::size_t Buckets() const { return limiter_.Stats().first; }

  testing::FakeClock clock_;
  std::shared_ptr<SimpleMapVHostStore> store_ = NewSimpleMapVHostStore();
  PerVHostRateLimiter limiter_{store_, DefaultHostKey, clock_.Func()};
};

TEST_F(PerVHostRateLimiterTest, BurstBelowOneMeansTheRate) {
  SetPolicy("app.example.com", 2, 0);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "192.0.2.1").allowed);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "192.0.2.1").allowed);
  auto third = limiter_.Allow("app.example.com", "192.0.2.1");
  EXPECT_FALSE(third.allowed);
  EXPECT_TRUE(third.limited);
  EXPECT_EQ(third.retryAfter, kSecond) << "0.5 s raised to 1 s";

  // Another client has its own full bucket.
  EXPECT_TRUE(limiter_.Allow("app.example.com", "192.0.2.2").allowed);

  clock_.Advance(kSecond);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "192.0.2.1").allowed);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "192.0.2.1").allowed);
  EXPECT_FALSE(limiter_.Allow("app.example.com", "192.0.2.1").allowed);
}

TEST_F(PerVHostRateLimiterTest, RefillIsProportionalAndCappedAtBurst) {
  SetPolicy("app.example.com", 4, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed) << i;
  EXPECT_FALSE(limiter_.Allow("app.example.com", "c").allowed);
  clock_.Advance(250 * kMillisecond);  // one token at 4 per second
  EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed);
  EXPECT_FALSE(limiter_.Allow("app.example.com", "c").allowed);
  clock_.Advance(kMinute);  // far more than the bucket holds
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed) << i;
  EXPECT_FALSE(limiter_.Allow("app.example.com", "c").allowed);
}

TEST_F(PerVHostRateLimiterTest, UnlimitedHostsCreateNoBucket) {
  SetPolicy("zero.example.com", 0, 10);
  SetPolicy("negative.example.com", -1, 10);
  for (const char* host : {"zero.example.com", "negative.example.com", "unknown.example.com", ""}) {
    SCOPED_TRACE(host);
    for (int i = 0; i < 5; ++i) {
      auto d = limiter_.Allow(host, "192.0.2.1");
      EXPECT_TRUE(d.allowed);
      EXPECT_FALSE(d.limited);
      EXPECT_EQ(d.retryAfter, base::Duration{0});
    }
  }
  EXPECT_EQ(Buckets(), 0u);

  PerVHostRateLimiter noStore(nullptr);
  EXPECT_TRUE(noStore.Allow("zero.example.com", "192.0.2.1").allowed);
  EXPECT_EQ(noStore.Stats(), std::make_pair(std::size_t{0}, PerVHostRateLimiter::kMaxBuckets));
}

TEST_F(PerVHostRateLimiterTest, PolicyChangeActsOnTheNextRequest) {
  SetPolicy("app.example.com", 1, 1);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed);
  EXPECT_FALSE(limiter_.Allow("app.example.com", "c").allowed);
  // Raised rate and burst: the empty bucket keeps its count and refills at the new rate up to the new size.
  SetPolicy("app.example.com", 5, 5);
  EXPECT_FALSE(limiter_.Allow("app.example.com", "c").allowed);
  clock_.Advance(kSecond);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed) << i;
  EXPECT_FALSE(limiter_.Allow("app.example.com", "c").allowed);
  // Switched off: no longer limited, even with the bucket empty.
  SetPolicy("app.example.com", 0, 0);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed);
}

TEST_F(PerVHostRateLimiterTest, FullTableRefusesNewClientsOnly) {
  SetPolicy("app.example.com", 1, 2);
  const std::size_t max = PerVHostRateLimiter::kMaxBuckets;
  for (std::size_t i = 0; i < max; ++i) {
    ASSERT_TRUE(limiter_.Allow("app.example.com", "client-" + std::to_string(i)).allowed) << i;
  }
  EXPECT_EQ(limiter_.Stats(), std::make_pair(max, max));

  auto fresh = limiter_.Allow("app.example.com", "new-client");
  EXPECT_FALSE(fresh.allowed);
  EXPECT_TRUE(fresh.limited);
  EXPECT_EQ(fresh.retryAfter, base::Duration{0}) << "zero retry-after marks a full table";
  // Every limited host shares the table.
  SetPolicy("api.example.com", 10, 10);
  EXPECT_FALSE(limiter_.Allow("api.example.com", "client-0").allowed);
  EXPECT_EQ(Buckets(), max);

  // An existing client is served from its bucket (one token left of two).
  EXPECT_TRUE(limiter_.Allow("app.example.com", "client-7").allowed);
  auto empty = limiter_.Allow("app.example.com", "client-7");
  EXPECT_FALSE(empty.allowed);
  EXPECT_EQ(empty.retryAfter, kSecond);

  // Eviction frees room.
  clock_.Advance(5 * kMinute + kSecond);
  limiter_.EvictIdle();
  EXPECT_EQ(Buckets(), 0u);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "new-client").allowed);
}

TEST_F(PerVHostRateLimiterTest, EvictionRemovesIdleBucketsOnly) {
  SetPolicy("app.example.com", 1, 1);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "idle").allowed);
  EXPECT_FALSE(limiter_.Allow("app.example.com", "idle").allowed);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "edge").allowed);
  clock_.Advance(kSecond);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "busy").allowed);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "edge").allowed);  // last use 1 s after "idle"'s
  clock_.Advance(5 * kMinute);
  // "idle" was last used 5 min 1 s ago, "edge" exactly 5 min ago (not more: it stays).
  limiter_.EvictIdle();
  EXPECT_EQ(Buckets(), 2u);
  // The evicted client starts again with a full bucket.
  EXPECT_TRUE(limiter_.Allow("app.example.com", "idle").allowed);
  EXPECT_FALSE(limiter_.Allow("app.example.com", "idle").allowed);
  EXPECT_EQ(Buckets(), 3u);
}

TEST_F(PerVHostRateLimiterTest, ConcurrentClientsSpendExactlyTheirTokens) {
  // The clock stands still, so no bucket refills: every token is spent once, whatever the interleaving.
  SetPolicy("app.example.com", 1, 100);
  constexpr int kClients = 8, kThreads = 4, kCallsPerThread = 2000;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string host = (i % 2 != 0) ? "APP.example.com:443" : "app.example.com";
        if (limiter_.Allow(host, "client-" + std::to_string((i + t) % kClients)).allowed) ++allowed;
        if (i % 500 == 0) limiter_.EvictIdle();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), kClients * 100);
  EXPECT_EQ(Buckets(), std::size_t{kClients});
}

TEST_F(PerVHostRateLimiterTest, EvictionTaskRunsUntilCloseOrStop) {
  SetPolicy("app.example.com", 1, 1);
  EXPECT_TRUE(limiter_.Allow("app.example.com", "c").allowed);
  clock_.Advance(6 * kMinute);

  // A tick evicts; Close ends the task.
  {
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await limiter_.RunEviction(base::Context::Background(), kMillisecond); ended = true; },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Bounded wait for the first tick.
          for (int i = 0; i < 5000 && Buckets() != 0; ++i) co_await base::SleepFor(kMillisecond, base::Context::Background());
          limiter_.Close();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(Buckets(), 0u);
    limiter_.Close();  // a second call does nothing
  }

  // The stop context ends another limiter's task; the period is long, so only the stop can end it.
  PerVHostRateLimiter other(store_, DefaultHostKey, clock_.Func());
  asio::io_context io;
  auto stop = base::Context::WithCancel(base::Context::Background());
  bool ended = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await other.RunEviction(stop); ended = true; }, asio::detached);
  asio::post(io, [stop] { stop->Cancel(); });
  io.run();
  EXPECT_TRUE(ended);

  // Closed before it started: the task returns at once.
  other.Close();
  asio::io_context io2;
  ended = false;
  asio::co_spawn(
      io2, [&]() -> asio::awaitable<void> { co_await other.RunEviction(base::Context::Background()); ended = true; },
      asio::detached);
  io2.run();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kavren::waf
