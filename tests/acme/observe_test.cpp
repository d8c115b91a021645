// The ACME mode's host handling, reporting, warm-up status and cache admin, with fake certificate sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "acme/admin.h"
#include "acme/budget.h"
#include "acme/observe.h"
#include "acme/warmup.h"
#include "base/base64.h"
#include "support/line_clock.h"

namespace kavren::acme {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to completion on the test's own thread. co_spawn merely queues it; ioc.run()
// then does the work and returns once nothing is left, so other work queued on ioc, such as report
// sends, finishes here too. fut.get() yields the value or rethrows what the coroutine threw.
template <typename T>
T Await(asio::io_context& ioc, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  // An io_context that ran out of work stays stopped, and a further run() would return at once
  // without the new coroutine; fut.get() would then block for ever. Hence the restart before each
  // run.
  ioc.restart();
  ioc.run();
  return fut.get();
}

// Shifts the builder's clock so that the fixed week ends at the wanted moment: for 60 days left,
// "now" is put 53 days ahead and the week ends on day 60. The expiry counts from the real clock,
// not from a test's fake one.
net::tls::CertificatePtr CertExpiringIn(base::Duration left) {
  // The challenge certificate builder gives a week of validity from its "now".
  return *MakeChallengeCertificate("a.example.test", "k", base::Time::Now().Add(left - 7 * 24 * base::kHour));
}

// Stands in for the coordinator and keeps each accepted request in arrival order. The functions
// made by Fn() point back at this object, so it has to outlive whatever holds them and must not be
// moved.
struct Recorder {
  std::vector<types::CertificateRequest> sent;
  bool fail = false;
  ReportFn Fn() {
    return [this](base::ContextPtr, types::CertificateRequest r) -> asio::awaitable<base::Status> {
      // Read at call time through the captured pointer, so a test can set it after handing out
      // Fn(). A refused request is not recorded.
      if (fail) co_return base::Fail("coordinator down");
      sent.push_back(std::move(r));
      co_return base::Ok();
    };
  }
  std::vector<std::string> Statuses(const std::string& host) const {
    std::vector<std::string> out;
    for (const auto& r : sent) {
      if (r.Domain == host) out.push_back(r.Status);
    }
    return out;
  }
};

TEST(ACMESettings, EABKeyAlphabetsAndPairing) {
  // The first three bytes split into the 6-bit values 62, 63, 63, 62, which are "+//+" in the
  // standard alphabet and "-__-" in the URL one, so a decoder knowing one alphabet fails. The
  // seven bytes also need "==" padding, which makes the raw and padded forms differ.
  std::string key = "\xfb\xff\xfe-key";
  for (const auto& text : {base::Base64RawURLEncode(key), base::Base64URLEncode(key), base::Base64RawStdEncode(key),
                           base::Base64StdEncode(key), "  " + base::Base64RawURLEncode(key) + "\n"}) {
    auto got = decodeACMEEABKey(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, key) << text;
  }
  // Whitespace is stripped before decoding, so a blank value is reported as empty and not as bad
  // base64.
  EXPECT_EQ(decodeACMEEABKey("  ").error().Message(), "empty ACME EAB HMAC key");
  EXPECT_EQ(decodeACMEEABKey("not*base64!").error().Message(), "ACME EAB HMAC key must be base64 or base64url encoded");

  asio::io_context ioc;
  ACMESettings s;
  s.CacheDir = "/nonexistent";
  // Sets one half of the pair only. The expected message shows that the pairing is checked
  // although the cache directory named above is unusable too.
  s.EABKeyID = "kid";
  auto m = buildACMEManager(nullptr, s, nullptr, ioc.get_executor());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            "both KAVREN_INGRESS_ACME_EAB_KEY_ID and KAVREN_INGRESS_ACME_EAB_HMAC_KEY are required together");
  // Now both halves are present, so the pairing check passes and the key's decoding error comes
  // through unchanged.
  s.EABHMACKey = "%%%";
  EXPECT_EQ(buildACMEManager(nullptr, s, nullptr, ioc.get_executor()).error().Message(),
            "ACME EAB HMAC key must be base64 or base64url encoded");
  // Of the four items, the wildcard and the empty one give no static host; the other two are
  // trimmed, lowercased and stripped of the port.
  EXPECT_EQ(buildStaticHosts(parseDomains(" Shop.Example.test:443 , *.wild.test,,b.test ")),
            (StaticHosts{"b.test", "shop.example.test"}));
}

// Hostile server names are refused as invalid before the policy looks at the cache directory.
TEST(ACMEHostPolicy, OrderAndNameCheck) {
  // The process id keeps test processes running side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("acme-policy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cached.example.test") << "x";
  // Lies one level above the cache directory, just where "../outside.test" would lead if joined to
  // it. The file exists, so a refusal below cannot be due to a missing file.
  std::ofstream(dir.parent_path() / "outside.test") << "x";
  int routeCalls = 0;
  auto policy = acmeHostPolicy(std::make_shared<const StaticHosts>(StaticHosts{"static.example.test"}), dir.string(),
                               [&](const std::string& h) -> std::optional<std::string> {
                                 ++routeCalls;
                                 if (h == "routed.example.test") return h;
                                 // Returns the route's pattern instead of the host. The policy
                                 // passes such a pattern on as Wildcard, while a route equal to
                                 // the host leaves Wildcard empty.
                                 if (h.ends_with(".wild.example.test")) return "*.wild.example.test";
                                 return std::nullopt;
                               });
  // Allowed by name (no order budget spent), or by a wildcard route (its budget spent).
  struct Case {
    // "CACHED.example.test" has to match the lowercase file name written above, so the policy must
    // fold case before it looks in the cache.
    std::string host, wildcard;
  } cases[] = {{"static.example.test", ""}, {"CACHED.example.test", ""}, {"routed.example.test", ""},
               {"a.wild.example.test", "*.wild.example.test"}};
  for (const auto& c : cases) {
    auto got = policy(nullptr, c.host);
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(got->Wildcard, c.wildcard) << c.host;
  }
  EXPECT_EQ(policy(nullptr, "other.example.test").error().Message(), "acme host is not allowed");
  // Taken before the malformed names so that the check after the loop proves none of them reached
  // the route lookup.
  int before = routeCalls;
  // The length of 7 is needed for the name with a NUL inside; built from the bare literal, the
  // string would end after "a". The "+" case matters because cache files use that character for
  // suffixes such as "+rsa".
  for (std::string bad : std::vector<std::string>{"../outside.test", "a/b.test", "", "*.x.test", std::string("a\0.test", 7), "h+rsa.test"}) {
    EXPECT_EQ(policy(nullptr, bad).error().Message(), "acme host is invalid") << bad;
  }
  EXPECT_EQ(routeCalls, before);
  std::filesystem::remove(dir.parent_path() / "outside.test");
  std::filesystem::remove_all(dir);
}

// Unchanged reports are thinned to one per 30 s; a change goes out at once; the per-host state stays within
// its bound whatever the number of names.
TEST(ACMERuntimeReporter, DedupAndBound) {
  asio::io_context ioc;
  Recorder rec;
  base::Time now = base::Time::FromCivil(2026, 3, 1);
  auto reporter = std::make_shared<acmeRuntimeReporter>(rec.Fn(), nullptr, ioc.get_executor(), [&] { return now; },
                                                        /*bound=*/100);
  auto cert = CertExpiringIn(60 * 24 * base::kHour);
  reporter->Report("a.example.test", "issued", "", cert->Leaf());
  // Ten seconds after the first send, so the identical report that follows is dropped.
  now = now.Add(10 * base::kSecond);
  reporter->Report("a.example.test", "issued", "", cert->Leaf());
  ioc.run();
  EXPECT_EQ(rec.sent.size(), 1u);
  // Makes 31 s since the report that was sent but 21 s since the dropped one. The report goes out,
  // so the window counts from the last send and a dropped report does not extend it.
  now = now.Add(21 * base::kSecond);
  reporter->Report("a.example.test", "issued", "", cert->Leaf());
  // No time has passed since the line above, yet the changed status is not held back. The null
  // leaf gives an empty ExpiresAt.
  reporter->Report("a.example.test", "failed", "boom", nullptr);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(rec.Statuses("a.example.test"), (std::vector<std::string>{"issued", "issued", "failed"}));
  EXPECT_EQ(rec.sent.back().LastError, "boom");
  EXPECT_EQ(rec.sent.back().ExpiresAt, "");
  // A thousand distinct names against a bound of 100: old state has to give way, or a client
  // inventing names could grow the map without limit.
  for (int i = 0; i < 1000; ++i) reporter->Report("h" + std::to_string(i) + ".example.test", "failed", "x", nullptr);
  EXPECT_LE(reporter->Tracked(), 100u);
  ioc.restart();
  ioc.run();
}

// Validation handshakes (acme-tls/1 only) are neither reported nor logged; a permanent denial is reported
// once per host.
TEST(ObservingCallback, ValidationHandshakesAndDenials) {
  asio::io_context ioc;
  Recorder rec;
  auto reporter = std::make_shared<acmeRuntimeReporter>(rec.Fn(), nullptr, ioc.get_executor());
  auto cert = CertExpiringIn(60 * 24 * base::kHour);
  CertificateFn inner = [cert](HelloInfo h, base::ContextPtr) -> asio::awaitable<base::Result<Served>> {
    if (h.ServerName == "denied.example.test") co_return base::Fail("acme host is not allowed");
    // The second field marks the answer as a challenge certificate, decided from the hello in the
    // same way as the code under test sees it.
    co_return Served{cert, IsChallengeHello(h)};
  };
  auto cb = observingACMEGetCertificate(inner, reporter, "tls-alpn-01", nullptr);
  for (auto alpn : {std::vector<std::string>{"acme-tls/1"}, std::vector<std::string>{"acme-tls/1"}}) {
    HelloInfo hello{"solve.example.test", alpn};
    EXPECT_TRUE(Await(ioc, cb(hello, nullptr)).has_value());
  }
  // Await has drained ioc, so a report queued by either handshake would already be here.
  EXPECT_TRUE(rec.sent.empty());
  for (int i = 0; i < 3; ++i) {
    HelloInfo hello{"denied.example.test", {"h2"}};
    EXPECT_FALSE(Await(ioc, cb(hello, nullptr)).has_value());
  }
  ioc.restart();
  ioc.run();
  EXPECT_EQ(rec.Statuses("denied.example.test"), std::vector<std::string>{"failed"});
  EXPECT_TRUE(acmeDenyCache().Contains("denied.example.test"));
  // The deny cache is shared by the whole process; an entry left behind would change how later
  // tests treat this host.
  acmeDenyCache().Erase("denied.example.test");
}

// Failures cost a report and a warn line each only within the bucket; the next line that goes out says how
// many were held back. The fallback certificate of a name over the order budget is neither reported nor
// logged.
TEST(ObservingCallback, DenialsPassATokenBucketAndFallbacksAreSilent) {
  asio::io_context ioc;
  Recorder rec;
  std::vector<std::string> lines;
  server::Logger logger("ingress", [&](std::string_view l) { lines.emplace_back(l); });
  base::Time now = base::Time::FromCivil(2026, 3, 1);
  // Allows a burst of three. Since the clock is a variable that stands still during the flood, no
  // allowance comes back until the test moves it.
  auto denials = std::make_shared<SuppressingGate>(3, base::kSecond, [&] { return now; });
  auto reporter = std::make_shared<acmeRuntimeReporter>(rec.Fn(), nullptr, ioc.get_executor());
  auto fallback = *MakeFallbackCertificate(now);
  CertificateFn inner = [fallback](HelloInfo h, base::ContextPtr) -> asio::awaitable<base::Result<Served>> {
    if (h.ServerName.starts_with("busy.")) co_return base::Fail("acme: order for busy failed");
    // The third field marks the fallback certificate; the callback has to pass it through to the
    // caller while staying silent.
    if (h.ServerName.ends_with(".wild.example.test")) co_return Served{fallback, false, true};
    co_return base::Fail("acme host is not allowed");
  };
  auto cb = observingACMEGetCertificate(inner, reporter, "tls-alpn-01", &logger, denials);
  auto ask = [&](std::string host) {
    HelloInfo hello{std::move(host), {"h2"}};
    return Await(ioc, cb(hello, nullptr));
  };
  // Each host name is new, so per-host de-duplication cannot be what limits the output; the shared
  // bucket must do it.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ask("u" + std::to_string(i) + ".flood.example.test").has_value());
  EXPECT_FALSE(ask("busy.example.test").has_value());  // not a permanent denial: the same bucket
  EXPECT_TRUE(ask("x.wild.example.test")->Fallback);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(rec.sent.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.find("\"suppressed\""), std::string::npos) << l;
  // One second gives back enough for one more report and line.
  now = now.Add(base::kSecond);
  EXPECT_FALSE(ask("late.flood.example.test").has_value());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines.back().find("\"host\":\"late.flood.example.test\""), std::string::npos) << lines.back();
  // Ten denials and one failed order make 11 failures; 3 passed, so 8 were held back. The fallback
  // answer does not count, or this would be 9.
  EXPECT_NE(lines.back().find("\"suppressed\":8"), std::string::npos) << lines.back();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(rec.sent.size(), 4u);
  EXPECT_TRUE(rec.Statuses("x.wild.example.test").empty());
  // Clears the permanently denied names from the shared cache. The busy host is left out because
  // its failure is not a permanent denial.
  for (int i = 0; i < 10; ++i) acmeDenyCache().Erase("u" + std::to_string(i) + ".flood.example.test");
  acmeDenyCache().Erase("late.flood.example.test");
}

// Every visitor's handshake succeeds and solves: of a flood for one host one "acme_challenge_solved" line
// goes out, another host's first line is not held back by it, and the next line past the interval carries
// the count held back. The reports keep their own de-duplication.
TEST(ObservingCallback, SolvedLinesOfAHandshakeFloodAreBoundedPerHost) {
  testsupport::LineClock clock;
  asio::io_context ioc;
  std::vector<nlohmann::json> lines;
  // Parsing throws on malformed text, so each log line must be one complete JSON value.
  server::Logger logger("ingress", [&](std::string_view l) { lines.push_back(nlohmann::json::parse(l)); });
  auto cert = CertExpiringIn(60 * 24 * base::kHour);
  CertificateFn inner = [cert](HelloInfo, base::ContextPtr) -> asio::awaitable<base::Result<Served>> {
    co_return Served{cert, false};
  };
  // Without a reporter, the log lines are the sole output under test.
  auto cb = observingACMEGetCertificate(inner, nullptr, "tls-alpn-01", &logger);
  auto handshake = [&](std::string host) {
    HelloInfo hello{std::move(host), {"h2"}};
    EXPECT_TRUE(Await(ioc, cb(hello, nullptr)).has_value());
  };
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) handshake("a.example.test");
  handshake("b.example.test");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "acme_challenge_solved");
  EXPECT_EQ(lines[0]["host"], "a.example.test");
  EXPECT_FALSE(lines[0].contains("suppressed"));
  EXPECT_EQ(lines[1]["host"], "b.example.test");
  EXPECT_FALSE(lines[1].contains("suppressed"));
  clock.PassInterval();
  handshake("a.example.test");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["host"], "a.example.test");
  EXPECT_EQ(lines[2]["challenge_type"], "tls-alpn-01");
  EXPECT_EQ(lines[2]["serial"], lines[0]["serial"]);
  // Of 40 handshakes for this host one was logged and 39 were held back; the handshake of the
  // other host is not in the count.
  EXPECT_EQ(lines[2]["suppressed"], kFlood - 1);
}

// Drives Warmup one pass at a time with scripted answers and clocks. The callbacks capture this,
// so the fixture must stay in place, and w is declared last so that it is destroyed before the
// members its callbacks use.
struct WarmFixture {
  asio::io_context ioc;
  Recorder rec;
  // Starts at the real time because CertExpiringIn counts from the real clock; a fixed date would
  // distort the remaining lifetimes.
  base::Time now = base::Time::Now();
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::string> routes;
  std::map<std::string, base::Result<net::tls::CertificatePtr>> answers;
  int calls = 0;
  std::unique_ptr<Warmup> w;

  explicit WarmFixture(StaticHosts configured = {}) {
    CertificateFn get = [this](HelloInfo h, base::ContextPtr) -> asio::awaitable<base::Result<Served>> {
      ++calls;
      auto it = answers.find(h.ServerName);
      // A host with no entry is refused with the permanent denial, whereas an entry holding an
      // error plays a temporary failure. Tests choose between the two by leaving the entry out or
      // filling it.
      if (it == answers.end()) co_return base::Fail("acme host is not allowed");
      if (!it->second) co_return base::Fail(it->second.error());
      co_return Served{*it->second, false};
    };
    WarmupOptions o;
    o.Now = [this] { return now; };
    o.Mono = [this] { return mono; };
    // Routes are handed over as a callback, so a test can change them between passes.
    w = std::make_unique<Warmup>(get, [this] { return routes; },
                                 std::make_shared<const StaticHosts>(std::move(configured)), rec.Fn(), nullptr,
                                 base::Context::Background(), o);
  }
  void Pass() { Await(ioc, w->Pass()); }
  // Moves the wall clock and the monotonic clock by the same step, so expiry and waiting times
  // stay consistent.
  void After(base::Duration d) {
    now = now.Add(d);
    mono += d;
  }
};

TEST(Warmup, FirstPassAsksEachHostOnce) {
  WarmFixture f(StaticHosts{"a.example.test", "b.example.test"});
  f.routes = {"b.example.test", "c.example.test", "d.example.test", "*.wild.example.test"};
  for (auto h : {"a.example.test", "b.example.test", "c.example.test", "d.example.test"}) {
    f.answers.emplace(h, CertExpiringIn(60 * 24 * base::kHour));
  }
  f.Pass();
  // Two configured and three exact routed names share one host, which leaves four. The wildcard
  // names no single host to ask for and is skipped.
  EXPECT_EQ(f.calls, 4);
  EXPECT_EQ(f.rec.Statuses("c.example.test"), (std::vector<std::string>{"pending", "issued"}));
  f.After(30 * base::kSecond);
  f.Pass();
  EXPECT_EQ(f.calls, 4);  // the 10-minute gap
}

// A 29-day certificate: "issued" at first sight, "renewing" when seen unchanged again, a new one "issued".
// Failed renewals while the old certificate is valid stay "renewing" (decided from the last known expiry).
TEST(Warmup, RenewalStatusFromLastNotAfter) {
  WarmFixture f;
  f.routes = {"r.example.test"};
  auto old = CertExpiringIn(29 * 24 * base::kHour);
  f.answers.emplace("r.example.test", old);
  f.Pass();
  // Eleven minutes is just over the 10-minute gap between asks, so the gap does not hold back the
  // next pass.
  f.After(11 * base::kMinute);
  f.Pass();
  // The host already has an entry, which emplace would leave untouched; insert_or_assign replaces
  // it.
  f.answers.insert_or_assign("r.example.test", base::Result<net::tls::CertificatePtr>(base::Fail("ca down")));
  for (int i = 0; i < 3; ++i) {
    f.After(11 * base::kMinute);
    f.Pass();
  }
  auto fresh = CertExpiringIn(90 * 24 * base::kHour);
  f.answers.insert_or_assign("r.example.test", base::Result<net::tls::CertificatePtr>(fresh));
  f.After(11 * base::kMinute);
  f.Pass();
  EXPECT_EQ(f.rec.Statuses("r.example.test"),
            (std::vector<std::string>{"pending", "issued", "renewing", "renewing", "pending", "renewing", "pending",
                                      "renewing", "pending", "issued"}));
  // Expired meanwhile: a failure is "failed".
  f.answers.insert_or_assign("r.example.test", base::Result<net::tls::CertificatePtr>(base::Fail("ca down")));
  // Goes past the 90 days of the new certificate, so no valid one is left to fall back on and the
  // failure is no longer a renewal in progress.
  f.After(91 * 24 * base::kHour);
  f.Pass();
  EXPECT_EQ(f.rec.Statuses("r.example.test").back(), "failed");
}

// A host refused before it had a route is warmed once the route table lists it.
TEST(Warmup, RefusedHostRetriedOnceRouted) {
  WarmFixture f(StaticHosts{"late.example.test"});
  f.Pass();
  EXPECT_TRUE(acmeDenyCache().Contains("late.example.test"));
  // The gap has passed, so the unchanged call count below is due to the deny cache and not to the
  // waiting time.
  f.After(11 * base::kMinute);
  f.Pass();
  EXPECT_EQ(f.calls, 1);  // denied: not asked again while unrouted
  f.routes = {"late.example.test"};
  f.answers.emplace("late.example.test", CertExpiringIn(60 * 24 * base::kHour));
  f.After(11 * base::kMinute);
  f.Pass();
  EXPECT_EQ(f.calls, 2);
  EXPECT_EQ(f.rec.Statuses("late.example.test").back(), "issued");
  // The warm-up drops the entry itself once the host is served, so this test needs no clean-up of
  // the shared cache.
  EXPECT_FALSE(acmeDenyCache().Contains("late.example.test"));
}

TEST(Warmup, WithoutReporterStateMovesOn) {
  WarmFixture f;
  f.rec.fail = true;
  f.routes = {"x.example.test"};
  f.answers.emplace("x.example.test", CertExpiringIn(60 * 24 * base::kHour));
  f.Pass();
  // The host is tracked, or at() would throw, but its status stays empty: a status counts as
  // reported only after the send succeeded.
  EXPECT_EQ(f.w->Observed().at("x.example.test").LastStatus, "");  // failed sends are not recorded
}

TEST(CacheAdmin, StatusEvictAndList) {
  auto dir = std::filesystem::temp_directory_path() / ("acme-admin-" + std::to_string(::getpid()));
  // Clears leftovers of an earlier run with the same process id, which would upset the empty
  // listing expected below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cert = CertExpiringIn(60 * 24 * base::kHour);
  auto key = ECKey::Generate();
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next call reads it. A key without a certificate counts as existing but carries a decoding
  // error.
  std::ofstream(dir / "keyonly.example.test") << (*key)->PEM();
  std::ofstream(dir / "acme_account+key") << (*key)->PEM();
  auto st = GetCertStatus(dir.string(), "keyonly.example.test");
  EXPECT_TRUE(st.Exists);
  EXPECT_EQ(st.Error, "decode pem: no certificate block found");
  EXPECT_EQ(GetCertStatus(dir.string(), "none.example.test").Error, "cert not found in cache");
  auto list = ListCerts(dir.string());
  ASSERT_TRUE(list.has_value());
  // Neither the key-only entry nor the account key is listed, and neither makes the listing fail.
  EXPECT_TRUE(list->empty());
  std::ofstream(dir / "gone.example.test") << "x";
  std::ofstream(dir / "gone.example.test+rsa") << "x";
  // Removes the host's plain entry and its "+rsa" variant together; a variant left behind could
  // still be served. The second call finds nothing and returns false, which is not an error.
  EXPECT_EQ(ForceRenewCacheEntry(dir.string(), "gone.example.test"), true);
  EXPECT_EQ(ForceRenewCacheEntry(dir.string(), "gone.example.test"), false);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.example.test+rsa"));
  EXPECT_EQ(ListCerts("").error().Message(), "cache dir is empty");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavren::acme
