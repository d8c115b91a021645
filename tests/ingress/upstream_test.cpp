#include "ingress/upstream.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/hmac.h"
#include "ingress/edge.h"
#include "net/http/http.h"

namespace kavren::ingress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Backend kA{"10.0.0.1", 80, 1, true};
const Backend kB{"10.0.0.2", 80, 1, true};
const Backend kC{"10.0.0.3", 80, 1, true};

std::vector<const Backend*> ptrs(const std::vector<Backend>& v) {
  std::vector<const Backend*> out;
  for (const auto& b : v) out.push_back(&b);
  return out;
}

std::string pickIPs(BackendSelector& s, const std::vector<Backend>& candidates, int n) {
  std::string out;
  auto c = ptrs(candidates);
  for (int i = 0; i < n; ++i) {
    const Backend* b = s.Select(c);
    out += b ? b->IP.substr(b->IP.size() - 1) : "-";
  }
  return out;
}

TEST(BackendAddress, BracketsIPv6Only) {
  EXPECT_EQ(backendAddress("10.0.0.1", 8080), "10.0.0.1:8080");
  EXPECT_EQ(backendAddress("fd00::1", 443), "[fd00::1]:443");
  EXPECT_EQ(backendKeyStatic("fd00::1", 443), "fd00::1:443");
}

TEST(Selectors, EmptyCandidatesGiveNull) {
  RoundRobinSelector rr;
  LeastConnectionsSelector lc;
  WeightedSelector w;
  for (BackendSelector* s : std::initializer_list<BackendSelector*>{&rr, &lc, &w}) EXPECT_EQ(s->Select({}), nullptr);
}

TEST(RoundRobinSelector, AlternatesFromTheFirst) {
  RoundRobinSelector rr;
  EXPECT_EQ(pickIPs(rr, {kA, kB}, 4), "1212");
  // The counter survives a change of the candidate list.
  EXPECT_EQ(pickIPs(rr, {kA, kB, kC}, 3), "231");
}

TEST(LeastConnectionsSelector, PicksFewestAndCountsNeverGoNegative) {
  LeastConnectionsSelector lc;
  std::vector<Backend> all = {kA, kB, kC};
  auto c = ptrs(all);
  for (int i = 0; i < 2; ++i) lc.Increment(kA.IP, kA.Port), lc.Increment(kB.IP, kB.Port);
  lc.Increment(kC.IP, kC.Port);
  EXPECT_EQ(lc.Select(c)->IP, kC.IP);  // 2, 2, 1
  lc.Increment(kC.IP, kC.Port);
  lc.Increment(kC.IP, kC.Port);
  EXPECT_EQ(lc.Select(c)->IP, kA.IP);  // 2, 2, 3: the earlier of the equal counts
  lc.Decrement(kB.IP, kB.Port);
  EXPECT_EQ(lc.Select(c)->IP, kB.IP);  // 2, 1, 3
  for (int i = 0; i < 5; ++i) lc.Decrement(kB.IP, kB.Port);
  EXPECT_EQ(lc.Count(kB.IP, kB.Port), 0);
  lc.Increment(kB.IP, kB.Port);
  EXPECT_EQ(lc.Count(kB.IP, kB.Port), 1);
  // No healthy candidate: the first.
  std::vector<Backend> sick = {{"10.0.0.8", 80, 1, false}, {"10.0.0.9", 80, 1, false}};
  EXPECT_EQ(lc.Select(ptrs(sick))->IP, "10.0.0.8");
}

TEST(WeightedSelector, FollowsTheRunningSumFromPositionOne) {
  struct Case {
    std::vector<Backend> backends;
    const char* want;
  } cases[] = {
      {{{"10.0.0.1", 80, 3, true}, {"10.0.0.2", 80, 1, true}}, "11211121"},
      {{{"10.0.0.1", 80, 1, true}, {"10.0.0.2", 80, 1, true}}, "2121"},
      {{{"10.0.0.1", 80, 0, true}, {"10.0.0.2", 80, 0, true}}, "2121"},  // weight 0 counts as 1
      {{{"10.0.0.1", 80, 5, false}, {"10.0.0.2", 80, 1, true}}, "2222"},
      {{{"10.0.0.1", 80, 1, false}, {"10.0.0.2", 80, 1, false}}, "1111"},
  };
  for (const auto& c : cases) {
    WeightedSelector w;
    EXPECT_EQ(pickIPs(w, c.backends, static_cast<int>(std::string(c.want).size())), c.want);
  }
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{seconds(1000)};
  MonoClock fn() {
    return [this] { return now; };
  }
};

TEST(CircuitBreaker, OpensAfterThresholdAndRecoversThroughOneProbe) {
  FakeClock clock;
  CircuitBreaker cb(5, seconds(15), clock.fn());
  cb.SetProbeTimeout(seconds(15));
  const std::string a = "10.0.0.1:80";
  EXPECT_TRUE(cb.AllowTraffic(a));
  EXPECT_TRUE(cb.AllowRequest(a));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(cb.RecordFailureMsg(a, "dial tcp: refused")) << i;
  EXPECT_EQ(cb.State(a), CircuitState::CircuitClosed);
  EXPECT_TRUE(cb.RecordFailureMsg(a, "boom"));  // the fifth opens
  EXPECT_FALSE(cb.RecordFailureMsg(a, ""));     // the sixth does not re-open
  EXPECT_EQ(cb.State(a), CircuitState::CircuitOpen);
  EXPECT_EQ(cb.FailureCount(a), 6);
  EXPECT_EQ(cb.LastError(a), "boom");  // an empty message keeps the last text
  EXPECT_FALSE(cb.AllowTraffic(a));

  clock.now += milliseconds(14900);
  EXPECT_FALSE(cb.AllowRequest(a));
  clock.now += milliseconds(100);  // 15 s after opening
  EXPECT_TRUE(cb.AllowRequest(a));
  EXPECT_EQ(cb.State(a), CircuitState::CircuitHalfOpen);
  EXPECT_FALSE(cb.AllowTraffic(a));  // passive admission refuses half-open
  clock.now += seconds(10);
  EXPECT_FALSE(cb.AllowRequest(a));  // the probe is still live
  clock.now += seconds(5);
  EXPECT_TRUE(cb.AllowRequest(a));  // the probe expired: a new one

  // A failure while half-open re-opens with a fresh cool-down.
  EXPECT_TRUE(cb.RecordFailureMsg(a, "probe failed"));
  EXPECT_EQ(cb.State(a), CircuitState::CircuitOpen);
  clock.now += milliseconds(14900);
  EXPECT_FALSE(cb.AllowRequest(a));
  clock.now += milliseconds(100);
  EXPECT_TRUE(cb.AllowRequest(a));

  cb.RecordSuccess(a);
  EXPECT_EQ(cb.State(a), CircuitState::CircuitClosed);
  EXPECT_EQ(cb.FailureCount(a), 0);
  EXPECT_EQ(cb.LastError(a), "");
  EXPECT_TRUE(cb.AllowTraffic(a));
  // The count starts again from zero.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(cb.RecordFailure(a));
  EXPECT_TRUE(cb.RecordFailure(a));
}

// Successes on clean circuits skip the lock; what they skip must never be a change someone can see.
TEST(CircuitBreaker, SuccessesThatChangeNothingStillLeaveEveryAnswerRight) {
  FakeClock clock;
  CircuitBreaker cb(2, seconds(15), clock.fn());
  const std::string a = "10.0.0.1:80", b = "10.0.0.2:80";
  cb.RecordSuccess(a);
  cb.RecordSuccess(a);  // clean already: nothing to write
  EXPECT_EQ(cb.Snapshot(), (std::map<std::string, std::string>{{a, "closed"}}));
  // A failure on a dirties only a: one success still clears it.
  EXPECT_FALSE(cb.RecordFailureMsg(a, "refused"));
  cb.RecordSuccess(a);
  EXPECT_EQ(cb.FailureCount(a), 0);
  EXPECT_EQ(cb.LastError(a), "");
  // Another address open: a stays admitted, b does not, until b's own success.
  cb.RecordFailure(b);
  EXPECT_TRUE(cb.RecordFailure(b));
  EXPECT_TRUE(cb.AllowTraffic(a));
  EXPECT_EQ(cb.State(a), CircuitState::CircuitClosed);
  EXPECT_FALSE(cb.AllowTraffic(b));
  cb.RecordSuccess(a);
  EXPECT_EQ(cb.State(b), CircuitState::CircuitOpen);
  cb.RecordSuccess(b);
  EXPECT_TRUE(cb.AllowTraffic(b));
  // A reset entry comes back with the next success, though this thread saw it clean before.
  cb.Reset(a);
  EXPECT_EQ(cb.Snapshot(), (std::map<std::string, std::string>{{b, "closed"}}));
  cb.RecordSuccess(a);
  EXPECT_EQ(cb.Snapshot(), (std::map<std::string, std::string>{{a, "closed"}, {b, "closed"}}));
  // A reset of an open entry leaves no open circuit behind in the lock-free count.
  cb.RecordFailure(b);
  EXPECT_TRUE(cb.RecordFailure(b));
  cb.Reset(b);
  EXPECT_TRUE(cb.AllowTraffic(b));
  EXPECT_EQ(cb.State(b), CircuitState::CircuitClosed);
}

TEST(CircuitBreaker, SuccessClosesAnOpenCircuitAtOnce) {
  FakeClock clock;
  CircuitBreaker cb(5, seconds(15), clock.fn());
  for (int i = 0; i < 5; ++i) cb.RecordFailure("x");
  cb.RecordSuccess("x");
  EXPECT_TRUE(cb.AllowTraffic("x"));
}

TEST(CircuitBreaker, ProbeWithoutTimeoutNeverExpires) {
  FakeClock clock;
  CircuitBreaker cb(1, seconds(15), clock.fn());
  cb.SetProbeTimeout(base::Duration::zero());
  EXPECT_TRUE(cb.RecordFailure("x"));
  clock.now += seconds(15);
  EXPECT_TRUE(cb.AllowRequest("x"));
  clock.now += std::chrono::hours(24);
  EXPECT_FALSE(cb.AllowRequest("x"));
}

TEST(CircuitBreaker, SnapshotAndReset) {
  FakeClock clock;
  CircuitBreaker cb(1, seconds(15), clock.fn());
  cb.RecordFailure("open");
  cb.RecordFailure("half");
  clock.now += seconds(15);
  cb.AllowRequest("half");
  cb.RecordSuccess("closed");
  cb.RecordFailure("never-stated-before");  // opens at threshold 1
  auto snap = cb.Snapshot();
  EXPECT_EQ(snap["open"], "open");
  EXPECT_EQ(snap["half"], "half-open");
  EXPECT_EQ(snap["closed"], "closed");
  cb.Reset("open");
  EXPECT_FALSE(cb.Snapshot().contains("open"));
  EXPECT_EQ(cb.State("open"), CircuitState::CircuitClosed);
  EXPECT_EQ(cb.FailureCount("open"), 0);
  EXPECT_EQ(cb.State("unknown"), CircuitState::CircuitClosed);
}

TEST(StickySigner, RoundTripIncludingIPv6) {
  stickySigner s(std::string(32, 'k'));
  for (auto [ip, port] : {std::pair<std::string, int>{"10.0.0.1", 8080}, {"fd00::1:2", 443}}) {
    auto got = s.validateBackendCookie(s.backendCookie(ip, port));
    ASSERT_TRUE(got) << ip;
    EXPECT_EQ(got->ip, ip);
    EXPECT_EQ(got->port, port);
  }
  // Wire form: base64url without padding of the payload, ".", base64url of the HMAC.
  std::string v = s.backendCookie("10.0.0.1", 8080);
  EXPECT_EQ(v, base::Base64RawURLEncode("10.0.0.1:8080") + "." +
                   base::Base64RawURLEncode(crypto::HMACSHA256(std::string(32, 'k'), "10.0.0.1:8080")));
}

TEST(StickySigner, RejectsTamperedAndMalformedValues) {
  const std::string key(32, 'k');
  stickySigner s(key);
  auto sign = [&](std::string payload) {
    return base::Base64RawURLEncode(payload) + "." + base::Base64RawURLEncode(crypto::HMACSHA256(key, payload));
  };
  std::string good = s.backendCookie("10.0.0.1", 8080);
  std::string tampered = base::Base64RawURLEncode("10.0.0.2:8080") + good.substr(good.find('.'));
  const std::string bad[] = {
      tampered,
      good + ".x",                 // a second "."
      good.substr(0, good.find('.')),  // no mac
      good + "=",                  // padding is not accepted
      sign("10.0.0.1:0"),          // port 0
      sign("10.0.0.1:"),           // empty port
      sign("10.0.0.1:+80"),        // sign in the port
      sign("10.0.0.1:-80"),
      sign("10.0.0.1"),            // no ":"
      stickySigner(std::string(32, 'x')).backendCookie("10.0.0.1", 8080),  // minted before a restart
      "",
      "!!.!!",
  };
  for (const auto& v : bad) EXPECT_FALSE(s.validateBackendCookie(v).has_value()) << v;
}

TEST(StickyCookie, HeaderAttributes) {
  stickySigner s(std::string(32, 'k'));
  EXPECT_EQ(stickyCookieHeader(s, "kv_sticky", "10.0.0.1", 80),
            "kv_sticky=" + s.backendCookie("10.0.0.1", 80) + "; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  // A name that is no cookie token sets nothing (it would otherwise inject attributes).
  EXPECT_EQ(stickyCookieHeader(s, "bad name", "10.0.0.1", 80), "");
  EXPECT_EQ(stickyCookieHeader(s, "a;Domain=x", "10.0.0.1", 80), "");
}

TEST(StickyCookie, FindsTheFirstCookieOfThatName) {
  net::http::Header h;
  h.Add("Cookie", "other=1; sticky=\"first\"");
  h.Add("Cookie", "sticky=second");
  EXPECT_EQ(findRequestCookie(h, "sticky"), "first");
  EXPECT_EQ(findRequestCookie(h, "other"), "1");
  EXPECT_EQ(findRequestCookie(h, "missing"), std::nullopt);
  net::http::Header bad;
  bad.Add("Cookie", "sticky=a\\b; sticky=ok");
  EXPECT_EQ(findRequestCookie(bad, "sticky"), "ok");
}

// selectBackend through the Edge's breaker and the process signer.
class SelectBackendTest : public ::testing::Test {
 protected:
  SelectBackendTest() : edge_(std::make_shared<Edge>("", "", nullptr, nullptr, clock_.fn())) {}

  ingressTarget route(std::shared_ptr<BackendSelector> sel, std::vector<Backend> backends) {
    ingressTarget t;
    t.ID = "r";
    t.Backends = std::move(backends);
    t.selector = std::move(sel);
    return t;
  }
  std::string pick(const ingressTarget& t, const net::http::Header& h = {}) {
    Backend b = edge_->selectBackend(t, h);
    return b.IP.empty() ? "-" : b.IP.substr(b.IP.size() - 1);
  }
  // n picks in order.
  std::string picks(const ingressTarget& t, int n, const net::http::Header& h = {}) {
    std::string out;
    for (int i = 0; i < n; ++i) out += pick(t, h);
    return out;
  }
  FakeClock clock_;
  std::shared_ptr<Edge> edge_;
};

TEST_F(SelectBackendTest, NoBackendsUsesTheTargetAddress) {
  ingressTarget t;
  t.TargetIP = "10.9.9.9";
  t.TargetPort = 81;
  Backend b = edge_->selectBackend(t, net::http::Header{});
  EXPECT_EQ(b.IP, "10.9.9.9");
  EXPECT_EQ(b.Port, 81);
  EXPECT_TRUE(b.Healthy);
  EXPECT_EQ(b.Weight, 0);
}

TEST_F(SelectBackendTest, RoundRobinSkipsUnhealthyAndOpenAndFallsBackToFirst) {
  auto t = route(std::make_shared<RoundRobinSelector>(), {kA, kB});
  EXPECT_EQ(picks(t, 4), "1212");

  auto sickB = route(std::make_shared<RoundRobinSelector>(), {kA, {kB.IP, kB.Port, 1, false}});
  EXPECT_EQ(picks(sickB, 3), "111");

  auto allSick = route(std::make_shared<RoundRobinSelector>(),
                       {{kA.IP, kA.Port, 1, false}, {kB.IP, kB.Port, 1, false}});
  EXPECT_EQ(picks(allSick, 2), "11");

  // An open circuit removes A from the candidates; a half-open one does not.
  auto cb = edge_->GetCircuitBreaker();
  for (int i = 0; i < 5; ++i) cb->RecordFailure(backendAddress(kA.IP, kA.Port));
  auto t2 = route(std::make_shared<RoundRobinSelector>(), {kA, kB});
  EXPECT_EQ(picks(t2, 2), "22");
  // Without a selector the first backend is returned whatever its state.
  auto plain = route(nullptr, {kA, kB});
  EXPECT_EQ(pick(plain), "1");
}

TEST_F(SelectBackendTest, StickyCookiePinsAndTamperedCookieIsIgnored) {
  auto t = route(std::make_shared<RoundRobinSelector>(), {kA, kB});
  t.StickyCookieName = "kv";
  net::http::Header pinned;
  pinned.Add("Cookie", "kv=" + processStickySigner().backendCookie(kB.IP, kB.Port));
  EXPECT_EQ(picks(t, 3, pinned), "222");

  std::string value = processStickySigner().backendCookie(kB.IP, kB.Port);
  value[value.size() - 1] = value.back() == 'A' ? 'B' : 'A';
  net::http::Header tampered;
  tampered.Add("Cookie", "kv=" + value);
  EXPECT_EQ(picks(t, 2, tampered), "12");  // normal rotation continues from the start

  // A cookie for a backend that is unhealthy, gone or behind an open circuit is ignored.
  auto sick = route(nullptr, {kA, {kB.IP, kB.Port, 1, false}});
  sick.StickyCookieName = "kv";
  EXPECT_EQ(pick(sick, pinned), "1");
  auto cb = edge_->GetCircuitBreaker();
  for (int i = 0; i < 5; ++i) cb->RecordFailure(backendAddress(kB.IP, kB.Port));
  auto open = route(nullptr, {kA, kB});
  open.StickyCookieName = "kv";
  EXPECT_EQ(pick(open, pinned), "1");
  // Half-open (a probe was admitted after the cool-down) does not prevent pinning.
  clock_.now += seconds(15);
  ASSERT_TRUE(cb->AllowRequest(backendAddress(kB.IP, kB.Port)));
  EXPECT_EQ(pick(open, pinned), "2");
}

}  // namespace
}  // namespace kavren::ingress
