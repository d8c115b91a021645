// The window counter (buckets, windows, idle sweep, its once-a-second limit, the key cap) against a plain
// model of its rules, and the pressure detector: score table, signals, subnet keys, events.
#include "waf/pressure.h"

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "net/http/http.h"
#include "support/fake_http.h"

namespace kavren::waf {
namespace {

namespace http = net::http;
using Counts = std::map<int64_t, int64_t>;

// Copies the counts into an ordered map, so that a comparison with an expected map does not depend
// on the order in which the counter yields its windows.
Counts ToMap(const windowCounts& c) {
  Counts out;
  for (const auto& [w, n] : c) out[w] = n;
  return out;
}

// The counter's rules written as plainly as possible: a full walk of every key on every hit.
class modelCounter {
 public:
  // The hit is recorded before the tally, so it is part of its own answer. The walk at the end
  // uses the windows of this call for every key, and cannot remove the key just hit, whose idle
  // time is 0. With a largest window of 60, a key idle for 90 s stays and one idle for 91 s goes.
  Counts AddAndCount(const std::string& key, int64_t now, const std::vector<int64_t>& windows) {
    if (key.empty()) return {};
    entry& e = entries_[key];
    e.lastSeen = now;
    ++e.buckets[now];
    Counts out = tally(e, now, windows);
    const int64_t maxWindow = maxOf(windows);
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.lastSeen > maxWindow + 30; });
    return out;
  }
  // Looks the key up with find, because operator[] would create an entry and change Size(). A read
  // leaves lastSeen alone, so reading a key does not keep it from being swept.
  Counts Count(const std::string& key, int64_t now, const std::vector<int64_t>& windows) {
    auto it = entries_.find(key);
    if (key.empty() || it == entries_.end()) return {};
    return tally(it->second, now, windows);
  }
  std::size_t Size() const { return entries_.size(); }

 private:
  // Hits are grouped by the second they came in; lastSeen is the second of the last hit and
  // decides when the key is idle.
  struct entry {
    std::map<int64_t, int64_t> buckets;
    int64_t lastSeen = 0;
  };
  // Gives 0 for an empty list, which leaves an idle limit of 30 s.
  static int64_t maxOf(const std::vector<int64_t>& windows) {
    int64_t m = 0;
    for (int64_t w : windows) m = std::max(m, w);
    return m;
  }
  // A hit lies in window w while its age is below w: with w = 10, an age of 9 counts and an age of
  // 10 does not. Buckets are dropped from an age of maxWindow + 2, past the reach of every window
  // asked for, so dropping them cannot change this answer. The windows must be distinct, since a
  // repeated one would have its hits added twice.
  static Counts tally(entry& e, int64_t now, const std::vector<int64_t>& windows) {
    const int64_t maxWindow = maxOf(windows);
    Counts out;
    std::erase_if(e.buckets, [&](const auto& b) { return now - b.first >= maxWindow + 2; });
    for (const auto& [sec, hits] : e.buckets)
      for (int64_t w : windows)
        if (w > now - sec) out[w] += hits;
    return out;
  }
  std::map<std::string, entry> entries_;
};

constexpr int64_t kT0 = 1'760'000'000;

TEST(WindowCounter, WindowsCoverTheCurrentSecondAndTheOnesBefore) {
  struct Case {
    const char* name;
    std::vector<int64_t> ages;  // seconds before now of each hit
    std::vector<int64_t> windows;
    Counts want;
  } cases[] = {
      {"9 s ago counts in 10 s", {9}, {10}, {{10, 1}}},
      {"10 s ago does not", {10}, {10}, {}},
      {"one second, three hits", {0, 0, 0}, {10}, {{10, 3}}},
      {"two windows", {59, 30, 5, 0}, {10, 60}, {{10, 2}, {60, 4}}},
      {"60 s ago in neither", {60}, {10, 60}, {}},
      {"no windows", {0}, {}, {}},
      {"a window named twice counts once", {1, 0}, {10, 10}, {{10, 2}}},
      {"a window of 0 holds nothing", {0}, {0, 10}, {{10, 1}}},
  };
  // The ages are sorted from largest to smallest so that the hits are played oldest first and time
  // never steps back. The final read uses Count, which adds no hit of its own. For ages 59, 30, 5
  // and 0, the 10 s window holds the last two and the 60 s window all four.
  for (const Case& c : cases) {
    windowCounter wc;
    std::vector<int64_t> ages = c.ages;
    std::sort(ages.rbegin(), ages.rend());
    for (int64_t age : ages) wc.AddAndCount("k", kT0 - age, c.windows);
    EXPECT_EQ(ToMap(wc.Count("k", kT0, c.windows)), c.want) << c.name;
  }
}

TEST(WindowCounter, AddAndCountRecordsCountDoesNot) {
  windowCounter wc;
  const std::vector<int64_t> w{10};
  EXPECT_EQ(ToMap(wc.AddAndCount("k", kT0, w)), (Counts{{10, 1}}));
  EXPECT_EQ(ToMap(wc.Count("k", kT0, w)), (Counts{{10, 1}}));
  EXPECT_EQ(ToMap(wc.AddAndCount("k", kT0 + 1, w)), (Counts{{10, 2}}));
  // Reading an unknown key must not create it, which the size of 1 on the next line confirms.
  EXPECT_TRUE(wc.Count("other", kT0, w).empty());
  EXPECT_EQ(wc.Size(), 1u);
  // An empty key is never counted.
  EXPECT_TRUE(wc.AddAndCount("", kT0, w).empty());
  EXPECT_TRUE(wc.Count("", kT0, w).empty());
  EXPECT_EQ(wc.Size(), 1u);
}

// A key idle for more than its largest window plus 30 s is gone after the next hit of another key: 90 s for
// the address counter's windows, 40 s for the other pressure counters, 90 s for the auth-path counters.
TEST(WindowCounter, IdleKeysAreSwept) {
  struct Case {
    std::vector<int64_t> windows;
    int64_t idle;
    bool kept;
  } cases[] = {
      {{10, 60}, 90, true}, {{10, 60}, 91, false}, {{10}, 40, true},
      {{10}, 41, false},    {{60}, 90, true},      {{60}, 91, false},
  };
  // Both spacings must give the same result: the two hits are at least 40 s apart, so a limit of
  // one sweep a second cannot hold back the sweep of the second hit.
  for (int64_t spacing : {0, 1}) {
    for (const Case& c : cases) {
      windowCounter wc({.sweepSpacingSeconds = spacing});
      wc.AddAndCount("idle", kT0, c.windows);
      wc.AddAndCount("other", kT0 + c.idle, c.windows);
      EXPECT_EQ(wc.Size(), c.kept ? 2u : 1u) << "idle " << c.idle << " spacing " << spacing;
    }
  }
}

// However many keys are hit within one second, the counter sweeps once in it.
TEST(WindowCounter, SweepsAtMostOncePerSecond) {
  windowCounter wc;
  const std::vector<int64_t> w{10};
  for (int i = 0; i < 1000; ++i) wc.AddAndCount("k" + std::to_string(i), kT0, w);
  EXPECT_EQ(wc.Sweeps(), 1u);
  for (int i = 0; i < 1000; ++i) wc.AddAndCount("k" + std::to_string(i), kT0 + 1, w);
  EXPECT_EQ(wc.Sweeps(), 2u);
  // The keys hit 41 s ago all go in the one sweep of the next second.
  wc.AddAndCount("late", kT0 + 42, w);
  EXPECT_EQ(wc.Size(), 1u);
  EXPECT_EQ(wc.Sweeps(), 3u);

  // A spacing of 0 turns the limit off, so ten hits within one second make ten sweeps.
  windowCounter every({.sweepSpacingSeconds = 0});
  for (int i = 0; i < 10; ++i) every.AddAndCount("k" + std::to_string(i), kT0, w);
  EXPECT_EQ(every.Sweeps(), 10u);
}

// A scripted run of hits and reads over a pool of keys, with bursts, pauses longer than the idle limit and
// reads of swept keys: the counter answers as the plain model does, whether it sweeps on every call or at
// most once a second, and (time never stepping back) holds the same keys.
TEST(WindowCounter, RateLimitedSweepGivesTheSameAnswers) {
  for (const std::vector<int64_t>& windows : {std::vector<int64_t>{10, 60}, std::vector<int64_t>{10}}) {
    modelCounter model;
    windowCounter every({.sweepSpacingSeconds = 0});
    windowCounter limited;  // once a second
    // The fixed seed makes every run play the same script, so a step number in a failure message
    // can be reached again.
    std::mt19937 rng(20240611);
    int64_t now = kT0;
    std::size_t sweptReads = 0;
    for (int step = 0; step < 20000; ++step) {
      // Out of 1000 draws, 20 pause for 31 to 100 s, 100 move on by 1 to 4 s, 230 by one second,
      // and the other 650 stay in the same second. The long pauses straddle both idle limits, 40 s
      // and 90 s.
      const int r = static_cast<int>(rng() % 1000);
      if (r < 20) {
        now += 31 + static_cast<int64_t>(rng() % 70);  // a pause past some keys' idle limit
      } else if (r < 120) {
        now += 1 + static_cast<int64_t>(rng() % 4);
      } else if (r < 350) {
        now += 1;
      }
      // Three draws in four pick one of five busy keys and the rest pick from sixty, so some keys
      // build up counts while others fall idle long enough to be swept.
      const std::string key = "key" + std::to_string(rng() % 40 < 30 ? rng() % 5 : rng() % 60);
      Counts want, gotEvery, gotLimited;
      if (rng() % 7 == 0) {
        want = model.Count(key, now, windows);
        gotEvery = ToMap(every.Count(key, now, windows));
        gotLimited = ToMap(limited.Count(key, now, windows));
        if (want.empty()) ++sweptReads;
      } else {
        want = model.AddAndCount(key, now, windows);
        gotEvery = ToMap(every.AddAndCount(key, now, windows));
        gotLimited = ToMap(limited.AddAndCount(key, now, windows));
      }
      // All three are compared after every step, so a difference shows up where it arises. The
      // sizes can agree although one counter sweeps less often: idle time is measured in whole
      // seconds, so after one sweep no further key can pass the limit until the second changes.
      ASSERT_EQ(gotEvery, want) << "step " << step;
      ASSERT_EQ(gotLimited, want) << "step " << step;
      ASSERT_EQ(every.Size(), model.Size()) << "step " << step;
      ASSERT_EQ(limited.Size(), model.Size()) << "step " << step;
    }
    EXPECT_GT(sweptReads, 0u);  // the script did read keys that had been swept
    // The unlimited counter sweeps on every hit and the limited one at most once per second of the
    // clock. Since about 65 steps in 100 do not move the clock, the limited count stays under
    // half.
    EXPECT_LT(limited.Sweeps(), every.Sweeps() / 2);
  }
}

TEST(WindowCounter, FullCounterGivesUpIdleKeysThenTheLeastRecentlyHit) {
  const std::vector<int64_t> w{10};
  windowCounter wc({.maxKeys = 3});
  wc.AddAndCount("a", kT0, w);
  wc.AddAndCount("b", kT0, w);
  wc.AddAndCount("c", kT0, w);
  wc.AddAndCount("a", kT0 + 1, w);  // a is now the most recently hit
  // The counter is full and no key is idle, so one has to be evicted. b and c were last hit in the
  // same second, yet b is the one to go, so the choice follows the order of the hits and not just
  // their second.
  wc.AddAndCount("d", kT0 + 1, w);
  EXPECT_EQ(wc.Size(), 3u);
  EXPECT_EQ(wc.Evicted(), 1u);
  EXPECT_TRUE(wc.Count("b", kT0 + 1, w).empty());
  EXPECT_EQ(wc.Count("a", kT0 + 1, w).Get(10), 2);

  // A flood of new keys leaves a busy key its count.
  for (int i = 0; i < 100; ++i) {
    // Every flood key pushes out the least recently hit key. Because a is hit again after each of
    // them, it is never the oldest, and its count grows from 2 to 102.
    wc.AddAndCount("flood" + std::to_string(i), kT0 + 2, w);
    wc.AddAndCount("a", kT0 + 2, w);
  }
  EXPECT_EQ(wc.Size(), 3u);
  EXPECT_EQ(wc.Count("a", kT0 + 2, w).Get(10), 102);

  // Idle keys make room without counting as evictions, even between the sweeps of the once-a-second rule.
  windowCounter idle({.maxKeys = 2, .sweepSpacingSeconds = 1000});
  idle.AddAndCount("old", kT0, w);
  idle.AddAndCount("young", kT0 + 50, w);
  // At this point old has been idle for 50 s, over the limit of 10 + 30, so it makes room as an
  // idle key and young stays. The spacing of 1000 s means that no regular sweep could have removed
  // it earlier.
  idle.AddAndCount("new", kT0 + 50, w);
  EXPECT_EQ(idle.Size(), 2u);
  EXPECT_EQ(idle.Evicted(), 0u);
  EXPECT_TRUE(idle.Count("old", kT0 + 50, w).empty());
}

TEST(WindowCounter, LongKeysStayDistinct) {
  const std::vector<int64_t> w{10};
  windowCounter wc;
  const std::string base(1000, 'p');
  // The two keys share their first 1000 bytes and differ in the last one, so a counter that merely
  // cut long keys short would mix their counts.
  EXPECT_EQ(wc.AddAndCount(base + "1", kT0, w).Get(10), 1);
  EXPECT_EQ(wc.AddAndCount(base + "2", kT0, w).Get(10), 1);
  EXPECT_EQ(wc.AddAndCount(base + "1", kT0, w).Get(10), 2);
  EXPECT_EQ(wc.Count(base + "2", kT0, w).Get(10), 1);
  // Cut at the limit and one byte past it.
  const std::string atLimit(windowCounter::kMaxKeyBytes, 'q');
  EXPECT_EQ(wc.AddAndCount(atLimit, kT0, w).Get(10), 1);
  EXPECT_EQ(wc.AddAndCount(atLimit + "q", kT0, w).Get(10), 1);
  // Two keys on the long base, one at the limit and one a byte longer make four entries.
  EXPECT_EQ(wc.Size(), 4u);
}

// ---- scoring

pressureSignals Signals(std::initializer_list<pressureSignal> items) {
  pressureSignals s;
  for (const pressureSignal& i : items) s.Set(i.name, i.count);
  return s;
}

// The first row sits exactly on every limit and scores 0, so a signal adds points only above its
// limit. It adds them once, however far above it is: ip_10s adds 2 at 81 and still 2 at 200. All
// seven together give 2 + 2 + 2 + 1 + 1 + 2 + 1 = 11. In these rows, scores of 3 and 5 challenge,
// 6 throttles, and 7 or more blocks.
TEST(PressureScore, Table) {
  struct Case {
    pressureSignals signals;
    int score;
    const char* action;
    const char* reason;
  } cases[] = {
      {Signals({{"ip_10s", 80}, {"ip_60s", 400}, {"ip_path_10s", 40}, {"path_10s", 250}, {"subnet_10s", 180},
                {"ua_path_10s", 120}, {"no_cookie_path_10s", 80}}),
       0, "allow", ""},
      {Signals({{"ip_10s", 81}}), 2, "allow", "ip burst 81/10s"},
      {Signals({{"ip_60s", 401}}), 2, "allow", "ip sustained 401/60s"},
      {Signals({{"ip_path_10s", 41}}), 2, "allow", "same ip/path 41/10s"},
      {Signals({{"path_10s", 251}}), 1, "allow", "path concentration 251/10s"},
      {Signals({{"subnet_10s", 181}}), 1, "allow", "subnet burst 181/10s"},
      {Signals({{"ua_path_10s", 121}}), 2, "allow", "same ua/path 121/10s"},
      {Signals({{"no_cookie_path_10s", 81}}), 1, "allow", "no-cookie path burst 81/10s"},
      {Signals({{"ip_path_10s", 41}, {"path_10s", 251}}), 3, "challenge",
       "same ip/path 41/10s, path concentration 251/10s"},
      {Signals({{"ip_10s", 81}, {"ip_path_10s", 41}, {"subnet_10s", 181}}), 5, "challenge",
       "ip burst 81/10s, same ip/path 41/10s, subnet burst 181/10s"},
      {Signals({{"ip_10s", 81}, {"ip_60s", 401}, {"ip_path_10s", 41}}), 6, "throttle",
       "ip burst 81/10s, ip sustained 401/60s, same ip/path 41/10s"},
      {Signals({{"ip_10s", 81}, {"ip_60s", 401}, {"ip_path_10s", 41}, {"path_10s", 251}}), 7, "block",
       "ip burst 81/10s, ip sustained 401/60s, same ip/path 41/10s, path concentration 251/10s"},
      {Signals({{"ip_10s", 200}, {"ip_60s", 500}, {"ip_path_10s", 50}, {"path_10s", 300}, {"subnet_10s", 200},
                {"ua_path_10s", 130}, {"no_cookie_path_10s", 90}}),
       11, "block",
       "ip burst 200/10s, ip sustained 500/60s, same ip/path 50/10s, path concentration 300/10s, "
       "subnet burst 200/10s, same ua/path 130/10s, no-cookie path burst 90/10s"},
      // A burst of more than 160 from one address blocks on its own.
      {Signals({{"ip_10s", 160}}), 2, "allow", "ip burst 160/10s"},
      {Signals({{"ip_10s", 161}}), 2, "block", "ip burst 161/10s"},
      // The auth signals add nothing.
      {Signals({{"auth_failure_300s", 1000}, {"auth_concurrent_900s", 1000}}), 0, "allow", ""},
  };
  for (const Case& c : cases) {
    const pressureResult res = scorePressure(c.signals);
    EXPECT_EQ(res.Score, c.score) << c.reason;
    EXPECT_EQ(res.Action, c.action) << c.reason;
    EXPECT_EQ(res.Reason, c.reason);
    // The result keeps every signal it was given, including the auth signals that add no points.
    EXPECT_EQ(res.Signals.size(), c.signals.size());
  }
}

TEST(PressureHelpers, ActionStatus) {
  // The match is exact and case-sensitive; an unknown or empty action falls back to 200.
  const std::pair<const char*, int> cases[] = {
      {"block", 403}, {"throttle", 429}, {"challenge", 401}, {"allow", 200}, {"Block", 200}, {"", 200}};
  for (const auto& [action, status] : cases) EXPECT_EQ(pressureActionStatus(action), status) << action;
}

TEST(PressureHelpers, Normalisation) {
  // Outer blanks go, ASCII letters become lower case and an empty result becomes "/". The two
  // bytes of the non-ASCII letter pass through unchanged.
  const std::pair<const char*, const char*> paths[] = {
      {" /V1/Auth/LOGIN ", "/v1/auth/login"}, {"", "/"}, {" \t", "/"}, {"/\xC3\x84", "/\xC3\x84"}};
  for (const auto& [in, want] : paths) EXPECT_EQ(normalizePressurePath(in), want) << in;

  // This agent is 12 + 188 = 200 bytes long and is cut to 96, which leaves the 12-byte prefix and
  // 84 of the x's.
  const std::string longUA = "Mozilla/5.0 " + std::string(188, 'X');
  const std::pair<std::string, std::string> agents[] = {
      {" Curl/8.0 ", "curl/8.0"},
      {"", "unknown"},
      {"  ", "unknown"},
      {longUA, "mozilla/5.0 " + std::string(84, 'x')},
  };
  for (const auto& [in, want] : agents) EXPECT_EQ(normalizePressureUserAgent(in), want) << in;

  // Space, tab, CR and LF are trimmed, while a vertical tab and a UTF-8 no-break space are kept.
  // The literals are split before "A" and "a" because a hex escape would otherwise take that
  // letter as another digit.
  const std::pair<const char*, const char*> trims[] = {
      {" \t\r\nAbC \n", "abc"}, {"\vX", "\vx"}, {"\xC2\xA0" "A", "\xC2\xA0" "a"}, {"  ", ""}};
  for (const auto& [in, want] : trims) EXPECT_EQ(trimSpaceLower(in), want) << in;

  const std::pair<const char*, bool> loopback[] = {
      {"127.0.0.1", true}, {" 127.9.9.9 ", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false}, {"::2", false},        {"localhost", false}, {"", false}};
  for (const auto& [in, want] : loopback) EXPECT_EQ(isLoopbackIP(in), want) << in;
}

// ---- the detector

class PressureDetectorTest : public ::testing::Test {
 protected:
  // The defaults describe a plain request with a cookie, so a test names just the fields it cares
  // about and the no-cookie signal stays out unless asked for.
  struct Req {
    std::string ip = "192.0.2.10";
    std::string path = "/";
    std::string cookie = "session=1";  // "" for none
    std::string userAgent = "test-agent/1";
    std::string method = "GET";
  };

  // An IPv6 address needs brackets before the port. The path is put on the URL afterwards, not
  // passed to MakeRequest, so that blanks and capitals reach the detector as written. An empty
  // cookie or user agent leaves the header out, which differs from sending it blank.
  static http::Request Build(const Req& q) {
    const bool v6 = q.ip.find(':') != std::string::npos;
    http::Request r = kavren::testing::MakeRequest(q.method, "/", v6 ? "[" + q.ip + "]:4000" : q.ip + ":4000");
    r.url.path = q.path;
    if (!q.cookie.empty()) r.header.Set("Cookie", q.cookie);
    if (!q.userAgent.empty()) r.header.Set("User-Agent", q.userAgent);
    return r;
  }

  pressureResult Hit(const Req& q) {
    http::Request r = Build(q);
    return det_.Evaluate(&r, q.ip, trusted_);
  }

  // Must stay declared before det_, whose initialiser calls clock_.Func(): members are initialised
  // in order of declaration.
  waf::testing::FakeClock clock_;
  pressureDetector det_{clock_.Func()};
  std::vector<base::Prefix> trusted_;
};

TEST_F(PressureDetectorTest, TrustedInternalAndNullRequestsCountNothing) {
  http::Request internal = Build({.ip = "127.0.0.1", .path = "/shared", .cookie = ""});
  http::Request verified = Build({.ip = "203.0.113.5", .path = "/shared"});
  verified.tls = http::TLSInfo{.peerVerified = true, .peerChainDER = {"leaf"}};
  for (http::Request* r : {&internal, &verified}) {
    // 200 hits in one second are above the limit of 160 at which an address is blocked, so
    // counting them would change the action.
    for (int i = 0; i < 200; ++i) {
      const pressureResult res = det_.Evaluate(r, "127.0.0.1", trusted_);
      ASSERT_EQ(res.Action, "allow");
      ASSERT_EQ(res.Score, 0);
      ASSERT_TRUE(res.Reason.empty());
      ASSERT_TRUE(res.Signals.empty());
    }
  }
  EXPECT_EQ(det_.Evaluate(nullptr, "192.0.2.1", trusted_).Action, "allow");
  EXPECT_TRUE(det_.RecentEvents().empty());
  EXPECT_EQ(det_.Totals().blocks, 0u);
  const pressureResult pub = Hit({.ip = "192.0.2.1", .path = "/shared", .cookie = ""});
  // The 400 exempt requests went to this same path, so a count of 1 shows that they left nothing
  // in the shared path counters either.
  EXPECT_EQ(pub.Signals.Get("path_10s"), 1);
  EXPECT_EQ(pub.Signals.Get("no_cookie_path_10s"), 1);
}

TEST_F(PressureDetectorTest, BurstFromOneAddressOnDifferentPaths) {
  pressureResult res;
  // A new path for each hit keeps the counts that include the path at 1, and the clock stands
  // still, so the score comes from the address alone.
  for (int i = 1; i <= 80; ++i) {
    res = Hit({.path = "/p" + std::to_string(i)});
    ASSERT_EQ(res.Score, 0) << i;
  }
  res = Hit({.path = "/p81"});
  EXPECT_EQ(res.Score, 2);
  EXPECT_EQ(res.Reason, "ip burst 81/10s");
  EXPECT_EQ(res.Action, "allow");
  for (int i = 82; i <= 160; ++i) {
    res = Hit({.path = "/p" + std::to_string(i)});
    ASSERT_EQ(res.Action, "allow") << i;
  }
  res = Hit({.path = "/p161"});
  EXPECT_EQ(res.Action, "block");
  EXPECT_EQ(res.Score, 2);
  EXPECT_EQ(res.Reason, "ip burst 161/10s");
  EXPECT_EQ(det_.Totals().blocks, 1u);
  ASSERT_EQ(det_.RecentEvents().size(), 1u);
  EXPECT_EQ(det_.RecentEvents()[0].Status, 403);
  // The subnet count grows along with the address, but 161 is still within its limit of 180, which
  // is why the score stays at 2.
  EXPECT_EQ(res.Signals.Get("subnet_10s"), 161);
}

TEST_F(PressureDetectorTest, SamePathFromOneAddress) {
  pressureResult res;
  for (int i = 0; i < 41; ++i) res = Hit({.path = "/api/items"});
  EXPECT_EQ(res.Score, 2);
  EXPECT_EQ(res.Reason, "same ip/path 41/10s");
  // At 81 hits the address burst joins the same-path signal, 2 + 2 = 4, which is a challenge. Hits
  // 41 to 80 score 2 and are allowed, so the total of challenges is 1.
  for (int i = 41; i < 81; ++i) res = Hit({.path = "/api/items"});
  EXPECT_EQ(res.Score, 4);
  EXPECT_EQ(res.Reason, "ip burst 81/10s, same ip/path 81/10s");
  EXPECT_EQ(res.Action, "challenge");
  EXPECT_EQ(det_.Totals().challenges, 1u);
}

// Twelve requests a second to one path for 40 s: the address is over 80 in 10 s and 400 in 60 s and over 40
// on the path, which throttles; one more puts the user agent on the path over 120 and blocks.
TEST_F(PressureDetectorTest, SustainedTrafficThrottlesThenBlocks) {
  pressureResult res;
  for (int s = 0; s < 40; ++s) {
    // The clock moves between batches but not after the last one, so the reads below see ten full
    // seconds, 10 * 12 = 120, and all 40 in the longer window, 40 * 12 = 480.
    if (s > 0) clock_.Advance(base::kSecond);
    for (int i = 0; i < 12; ++i) res = Hit({.path = "/feed"});
  }
  EXPECT_EQ(res.Signals.Get("ip_10s"), 120);
  EXPECT_EQ(res.Signals.Get("ip_60s"), 480);
  EXPECT_EQ(res.Action, "throttle");
  EXPECT_EQ(res.Reason, "ip burst 120/10s, ip sustained 480/60s, same ip/path 120/10s");
  // At 120 the user agent on this path sat exactly on its limit. This hit makes it 121 and adds 2
  // to the score of 6.
  res = Hit({.path = "/feed"});
  EXPECT_EQ(res.Score, 8);
  EXPECT_EQ(res.Action, "block");
  // A lower bound, as throttling begins with the 401st hit and goes on for the rest of the loop.
  EXPECT_GE(det_.Totals().throttles, 1u);
}

TEST_F(PressureDetectorTest, WindowsMoveInWholeSeconds) {
  for (int i = 0; i < 10; ++i) Hit({});
  clock_.Advance(9 * base::kSecond);
  // The ten first hits are 9 s old and still inside the window, so this one is the eleventh. One
  // second later they are 10 s old and drop out, leaving the two latest hits, while the 60 s
  // window holds all 12.
  EXPECT_EQ(Hit({}).Signals.Get("ip_10s"), 11);
  clock_.Advance(base::kSecond);
  const pressureResult res = Hit({});
  EXPECT_EQ(res.Signals.Get("ip_10s"), 2);
  EXPECT_EQ(res.Signals.Get("ip_60s"), 12);
}

TEST_F(PressureDetectorTest, CookieDecidesTheNoCookieSignal) {
  struct Case {
    std::string cookie;
    bool signal;
  } cases[] = {{"", true}, {" \t ", true}, {"a=b", false}};
  for (const Case& c : cases) {
    http::Request r = Build({.path = "/nc", .cookie = ""});
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    const pressureResult res = det_.Evaluate(&r, "192.0.2.10", trusted_);
    // Uses Has because the signal must be missing altogether when there is a cookie, and Get would
    // not show the difference from a count of 0. A header holding just blanks is treated as no
    // cookie.
    EXPECT_EQ(res.Signals.Has("no_cookie_path_10s"), c.signal) << '"' << c.cookie << '"';
  }
  // Only the two requests without cookies fed the counter.
  EXPECT_EQ(Hit({.path = "/nc", .cookie = ""}).Signals.Get("no_cookie_path_10s"), 3);
}

TEST_F(PressureDetectorTest, LoginPathInCapitalsCarriesTheAuthSignals) {
  // The capitals and the trailing space must be normalised away before the path is compared with
  // the login path. The four auth signals are then present even at 0.
  const pressureResult first = Hit({.path = "/V1/AUTH/LOGIN "});
  for (const char* name : {"auth_concurrent_300s", "auth_concurrent_900s", "auth_failure_300s", "auth_failure_900s"}) {
    EXPECT_TRUE(first.Signals.Has(name)) << name;
    EXPECT_EQ(first.Signals.Get(name), 0) << name;
  }
  // Six request counters plus the four auth signals; the no-cookie signal is absent because the
  // default request has a cookie.
  EXPECT_EQ(first.Signals.size(), 10u);
  const pressureResult second = Hit({.path = "/v1/auth/login"});
  EXPECT_EQ(second.Signals.Get("path_10s"), 2);
  EXPECT_EQ(second.Signals.Get("ip_path_10s"), 2);
  // The login path has to match as a whole, so a longer path below it carries no auth signals.
  EXPECT_FALSE(Hit({.path = "/v1/auth/login/x"}).Signals.Has("auth_failure_300s"));
}

TEST_F(PressureDetectorTest, UserAgentsShareAKeyAsNormalised) {
  // Both agents agree in the first 96 characters once lower-cased and differ after that. The
  // leading space of the second must be trimmed before the cut, or its key would hold one letter
  // fewer.
  const std::string head = std::string(96, 'A');
  Hit({.path = "/ua", .userAgent = head + "first"});
  EXPECT_EQ(Hit({.path = "/ua", .userAgent = " " + std::string(96, 'a') + "second"}).Signals.Get("ua_path_10s"),
            2);
  // A missing agent is stored as "unknown" and so shares a key with a client that sends that word.
  Hit({.path = "/none", .userAgent = ""});
  EXPECT_EQ(Hit({.path = "/none", .userAgent = "Unknown"}).Signals.Get("ua_path_10s"), 2);
}

TEST_F(PressureDetectorTest, SubnetKeysAsTheDetectorCountsThem) {
  struct Case {
    std::vector<std::string> addresses;  // all in one subnet
    std::string subnet;
  } cases[] = {
      {{"198.51.100.77", "198.51.100.78", "::ffff:198.51.100.79"}, "198.51.100.0/24"},
      {{"fd00:db8:a:b:c:d:e:f", "fd00:db8:a:b::1"}, "fd00:db8:a:b::/64"},
      {{"not-an-address", "also not one"}, "unknown"},
  };
  // Every case gets its own detector, so counts start from zero. The subnet count equals the
  // number of addresses while each address stands at 1, which shows the two are keyed apart.
  // Addresses that cannot be parsed share the subnet "unknown" but keep separate address counts.
  for (const Case& c : cases) {
    pressureDetector det(clock_.Func());
    pressureResult res;
    for (const std::string& ip : c.addresses) {
      http::Request r = Build({.ip = ip});
      res = det.Evaluate(&r, ip, trusted_);
    }
    EXPECT_EQ(res.Signals.Get("subnet_10s"), static_cast<int64_t>(c.addresses.size())) << c.subnet;
    EXPECT_EQ(res.Signals.Get("ip_10s"), 1) << c.subnet;
    http::Request r = Build({.ip = c.addresses[0]});
    // The signals give the subnet's count but not its key, so the key is read from an event built
    // directly.
    EXPECT_EQ(newPressureEvent(res, r, c.addresses[0], clock_.Now()).Subnet, c.subnet);
  }
  // A neighbouring /24 is another subnet.
  pressureDetector det(clock_.Func());
  Req near{.ip = "198.51.100.1"};
  Req far{.ip = "198.51.101.1"};
  http::Request a = Build(near), b = Build(far);
  det.Evaluate(&a, near.ip, trusted_);
  EXPECT_EQ(det.Evaluate(&b, far.ip, trusted_).Signals.Get("subnet_10s"), 1);
}

TEST_F(PressureDetectorTest, EventsOfNonAllowDecisions) {
  for (int i = 0; i < 160; ++i) Hit({.path = "/e" + std::to_string(i)});
  EXPECT_TRUE(det_.RecentEvents().empty());
  // Half a second makes the timestamp check finer than the whole seconds the counters work in.
  clock_.Advance(500 * base::kMillisecond);
  const pressureResult res = Hit({.path = " /Target ", .cookie = "", .userAgent = "Bot/2", .method = "POST"});
  ASSERT_EQ(res.Action, "block");
  const std::vector<PressureEvent> events = det_.RecentEvents();
  ASSERT_EQ(events.size(), 1u);
  const PressureEvent& ev = events[0];
  EXPECT_EQ(ev.Timestamp, clock_.Now());
  EXPECT_EQ(ev.Action, "block");
  EXPECT_EQ(ev.Status, 403);
  EXPECT_EQ(ev.ClientIP, "192.0.2.10");
  EXPECT_EQ(ev.Subnet, "192.0.2.0/24");
  EXPECT_EQ(ev.Path, "/target");
  EXPECT_EQ(ev.Method, "POST");
  EXPECT_EQ(ev.UserAgent, "bot/2");
  EXPECT_EQ(ev.Score, res.Score);
  EXPECT_EQ(ev.Reason, res.Reason);
  ASSERT_TRUE(ev.Signals.has_value());
  // All seven request signals are stored, also those that did not add to the score.
  EXPECT_EQ(ev.Signals->size(), 7u);
  EXPECT_EQ(ev.Signals->at("ip_10s"), 161);
  EXPECT_EQ(ev.Signals->at("no_cookie_path_10s"), 1);

  // The list keeps the newest 200.
  for (int i = 0; i < 250; ++i) Hit({.path = "/more"});
  const std::vector<PressureEvent> kept = det_.RecentEvents();
  ASSERT_EQ(kept.size(), pressureDetector::kRecentEvents);
  // The newest event comes first. The 161 earlier hits and these 250 make 411, and the 200th event
  // back is 411 - 199 = 212.
  EXPECT_EQ(kept.front().Signals->at("ip_10s"), 411);
  EXPECT_EQ(kept.back().Signals->at("ip_10s"), 212);
  // The total is not bound by the length of the list: one earlier block plus 250.
  EXPECT_EQ(det_.Totals().blocks, 251u);
}

TEST_F(PressureDetectorTest, ConcurrentEvaluationsAllCount) {
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use different addresses in one /24 and one path, so they contend for the shared
    // path and subnet counts while each address has its own.
    threads.emplace_back([this, t] {
      const std::string ip = "203.0.113." + std::to_string(t + 1);
      for (int i = 0; i < kPerThread; ++i) Hit({.ip = ip, .path = "/shared"});
    });
  }
  for (std::thread& t : threads) t.join();
  // The clock has not moved, so no hit has aged out and a lost update would show as a lower count.
  // The extra 1 is this request itself.
  EXPECT_EQ(Hit({.ip = "203.0.113.1", .path = "/shared"}).Signals.Get("ip_10s"), kPerThread + 1);
  const pressureResult last = Hit({.ip = "203.0.113.2", .path = "/shared"});
  // 4 * 300 hits from the threads plus the two sent after the join give 1202 for the path and for
  // the subnet.
  EXPECT_EQ(last.Signals.Get("path_10s"), kThreads * kPerThread + 2);
  EXPECT_EQ(last.Signals.Get("subnet_10s"), kThreads * kPerThread + 2);
}

}  // namespace
}  // namespace kavren::waf
