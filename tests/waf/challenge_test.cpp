// The proof-of-work challenge: token and cookie wire format, claim sets, expiry, difficulty, the verify
// endpoint's answers, the return path, eligibility, the page and the secret file.
#include "waf/challenge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "net/http/cookie.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "support/fake_http.h"
#include "waf/fake_clock.h"

namespace kavren::waf {
namespace {

namespace http = net::http;
namespace kt = kavren::testing;
namespace fs = std::filesystem;

// Follows a challenge from issue to clearance: a manager signs a token, a nonce is found by brute
// force, both are posted to the verify endpoint, and the cookie it sets is presented again. The
// helpers rebuild hashes, signatures and nonces on their own, so the expected values do not come
// from the manager. Address and user agent must be the same at every step, because both are hashed
// into the claims. One fixture runs a fixed secret on a fake clock; the other works in a directory
// of its own and tests how the secret is loaded, created and saved.
constexpr std::string_view kSecret = "unit-test-challenge-secret-0123456789";
constexpr std::string_view kUA = "Mozilla/5.0 (X11; Linux x86_64) TestBrowser/1.0";
constexpr std::string_view kIP = "203.0.113.7";

// Gives the hashes in the claims and the digest whose leading zeros measure the work. Each zero is
// one hex digit, so a difficulty of 3 takes 16 * 16 * 16 = 4096 tries on average.
std::string hexSHA256(std::string_view s) { return base::HexEncode(crypto::SHA256(s)); }

// The token text built here from its definition, independently of the code under test.
std::string forge(std::string_view secret, std::string_view json) {
  std::string encoded = base::Base64RawURLEncode(json);
  // The MAC covers the encoded text, not the JSON. Neither half can contain a '.', as the
  // base64url alphabet has none, so the separator is unambiguous.
  return encoded + "." + base::Base64RawURLEncode(crypto::HMACSHA256(secret, encoded));
}

// Reads the claims without checking the signature. Text that does not decode gives a marker that
// can equal no JSON, so a comparison fails with a readable message.
std::string payloadOf(std::string_view token) {
  auto raw = base::Base64RawURLDecode(token.substr(0, token.find('.')));
  return raw ? *raw : std::string("<undecodable>");
}

// The smallest decimal nonce whose digest with salt begins with diff zeros.
std::string smallestNonce(std::string_view salt, int diff) {
  std::string prefix(static_cast<std::size_t>(diff), '0');
  // The search has no upper bound and its cost grows sixteenfold per zero, so the tests here ask
  // for 3 zeros at most.
  for (uint64_t n = 0;; ++n) {
    std::string nonce = std::to_string(n);
    if (hexSHA256(std::string(salt) + nonce).starts_with(prefix)) return nonce;
  }
}

// A nonce whose digest begins with exactly `zeros` zeros (not more).
std::string nonceWithExactZeros(std::string_view salt, int zeros) {
  std::string prefix(static_cast<std::size_t>(zeros), '0');
  for (uint64_t n = 0;; ++n) {
    std::string nonce = std::to_string(n);
    std::string d = hexSHA256(std::string(salt) + nonce);
    // The digit after the prefix must not be zero. For 2 zeros "00a..." is taken and "000..." is
    // passed over, so the nonce is sure to fail at difficulty 3. For 0 zeros the prefix is empty
    // and just the first digit counts.
    if (d.starts_with(prefix) && d[static_cast<std::size_t>(zeros)] != '0') return nonce;
  }
}

// The defaults match those of verifyPost, so a token issued for this request can be redeemed by a
// default post.
http::Request browserGet(std::string target, std::string_view ip = kIP, std::string_view ua = kUA) {
  http::Request r = kt::MakeRequest("GET", std::move(target), std::string(ip) + ":40000");
  r.header.Set("User-Agent", ua);
  r.header.Set("Accept", "text/html,application/xhtml+xml");
  return r;
}

http::Request verifyPost(std::string_view body, std::string_view ip = kIP, std::string_view ua = kUA,
                         std::string target = std::string(kChallengeVerifyPath)) {
  http::Request r = kt::MakeRequest("POST", std::move(target), std::string(ip) + ":40000");
  r.header.Set("User-Agent", ua);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The declared length follows the actual body, which matters for the row that goes over the form
  // limit.
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = http::StringBody(std::string(body));
  return r;
}

// Escaping both values lets a nonce padded with blanks, or a token altered by a test, arrive
// exactly as the test wrote it.
std::string form(std::string_view token, std::string_view nonce) {
  return "token=" + http::QueryEscape(token) + "&nonce=" + http::QueryEscape(nonce);
}

class ChallengeTest : public ::testing::Test {
 protected:
  // Each test gets a new manager, so no spent token carries over from one test to the next.
  void SetUp() override { mgr_ = make(std::string(kSecret)); }

  // Without a difficulty the manager falls back to its default. The secret file is only a name
  // here: with a secret in the settings it is not read or created.
  std::unique_ptr<challengeManager> make(std::optional<std::string> secret, std::optional<std::string> diff = {}) {
    challengeManagerOptions o;
    o.settings.secret = std::move(secret);
    o.settings.difficulty = std::move(diff);
    o.settings.secretFile = (dir_ / "unused.secret").string();
    o.now = clock_.Func();
    return newChallengeManager(std::move(o));
  }

  // The client address is passed separately from the request, as the handler expects it. The
  // response is returned by value for the test to inspect.
  kt::FakeResponseWriter verify(http::Request& r, std::string_view ip = kIP) {
    kt::FakeResponseWriter w;
    bool answered = false;
    // The lambda is a temporary that lives until the end of this statement. The coroutine has to
    // finish inside RunCoro, or its captured references would be used after they are gone.
    kt::RunCoro([&]() -> boost::asio::awaitable<void> { answered = co_await mgr_->HandleVerify(w, r, ip); }());
    // Requests sent through this helper go to the verify path, and the handler must claim them
    // even when it refuses them.
    EXPECT_TRUE(answered);
    w.Finish();
    return w;
  }
  kt::FakeResponseWriter post(std::string_view body, std::string_view ip = kIP, std::string_view ua = kUA) {
    http::Request r = verifyPost(body, ip, ua);
    return verify(r, ip);
  }

  // Two zeros keep the nonce search at about 256 hashes while still leaving room for a nonce that
  // falls short.
  challengeManager::issuedChallenge issue(std::string target = "/page?x=1", int diff = 2) {
    http::Request r = browserGet(std::move(target));
    return mgr_->issueChallengeTokenWithDifficulty(r, kIP, diff);
  }

  // The clearance cookie's value from a successful verification.
  std::string clearance() {
    auto c = issue();
    auto w = post(form(c.token, smallestNonce(c.salt, c.difficulty)));
    EXPECT_EQ(w.status, 303);
    std::string cookie = w.sentHeader.Get("Set-Cookie");
    // The header reads "name=value; Path=/...". Cutting at the first ';' and then after the first
    // '=' leaves the bare value.
    std::string value = cookie.substr(0, cookie.find(';'));
    return value.substr(value.find('=') + 1);
  }

  bool cleared(std::string_view cookieValue, std::string_view ip = kIP, std::string_view ua = kUA) {
    http::Request r = browserGet("/", ip, ua);
    // The unrelated cookie in front shows that the clearance is looked up by name and not taken
    // from the start of the header.
    r.header.Set("Cookie", "other=1; " + std::string(kClearanceCookieName) + "=" + std::string(cookieValue));
    return mgr_->HasClearance(r, ip);
  }

  // Declared before mgr_ and so destroyed after it, because the manager reads the time through a
  // function obtained from this clock.
  waf::testing::FakeClock clock_;
  // The process id keeps test processes that run at the same time out of each other's directories.
  fs::path dir_ = fs::path(::testing::TempDir()) / ("challenge-" + std::to_string(::getpid()));
  std::unique_ptr<challengeManager> mgr_;
};

TEST_F(ChallengeTest, TokenIsTheSignedClaimsInOrder) {
  http::Request r = browserGet("/shop/cart?item=1&q=a%20b");
  // The agent is trimmed and lower-cased before it is hashed, so the claim below must hold the
  // hash of "mozilla/5.0 mixed".
  r.header.Set("User-Agent", "  Mozilla/5.0 MiXeD  ");
  auto c = mgr_->issueChallengeTokenWithDifficulty(r, kIP, 3);
  ASSERT_FALSE(c.token.empty());
  EXPECT_EQ(c.returnTo, "/shop/cart?item=1&q=a%20b");
  EXPECT_EQ(c.difficulty, 3);
  ASSERT_EQ(c.salt.size(), 32u);
  EXPECT_EQ(c.salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string want = fmt::format(
      R"({{"exp":{},"return_to":"/shop/cart?item=1\u0026q=a%20b","ip_hash":"{}","ua_hash":"{}","salt":"{}","diff":3}})",
      clock_.Now().Unix() + 180, hexSHA256(kIP), hexSHA256("mozilla/5.0 mixed"), c.salt);
  EXPECT_EQ(payloadOf(c.token), want);
  // Comparing the whole token fixes the order and spelling of the claims as well as their values,
  // since another order would give another MAC.
  EXPECT_EQ(c.token, forge(kSecret, want));
}

TEST_F(ChallengeTest, VerifyAnswers) {
  struct Case {
    const char* name;
    // Each row receives the challenge just issued, so it can alter that token or solve its salt.
    std::function<http::Request(const challengeManager::issuedChallenge&)> request;
    int status;
    std::string body;
  };
  // The rows keep a reference to this helper, so it has to outlive the loop that calls them.
  auto good = [](const challengeManager::issuedChallenge& c) { return smallestNonce(c.salt, c.difficulty); };
  // In this table a missing or malformed field gives 400, and a wrong token, client or nonce gives
  // 403. Faults of the token or client share one message that does not say which check failed; too
  // little work has its own.
  std::vector<Case> cases = {
      {"GET", [](auto&) { return kt::MakeRequest("GET", std::string(kChallengeVerifyPath)); }, 405,
       "Method not allowed\n"},
      {"no token", [](auto&) { return verifyPost("nonce=1"); }, 400, "Missing challenge token\n"},
      {"blank nonce", [](auto& c) { return verifyPost(form(c.token, "  ")); }, 400,
       "Missing proof of work nonce\n"},
      {"bad escape in the query",
       [](auto& c) { return verifyPost(form(c.token, "1"), kIP, kUA, std::string(kChallengeVerifyPath) + "?a=%zz"); },
       400, "Invalid challenge payload\n"},
      {"bad escape in the body", [](auto&) { return verifyPost("token=%zz&nonce=1"); }, 400,
       "Invalid challenge payload\n"},
      {"body over the limit",
       [](auto& c) { return verifyPost(form(c.token, "1") + "&pad=" + std::string(kMaxChallengeFormBytes, 'a')); },
       400, "Invalid challenge payload\n"},
      {"fields in the query",
       [&](auto& c) {
         // The body is empty and the content type is removed, so the fields can come from the
         // query alone.
         http::Request r = verifyPost("", kIP, kUA, std::string(kChallengeVerifyPath) + "?" + form(c.token, good(c)));
         r.header.Del("Content-Type");
         return r;
       },
       303, ""},
      {"other client address", [&](auto& c) { return verifyPost(form(c.token, good(c)), "203.0.113.8"); }, 403,
       "Challenge verification failed\n"},
      {"other user agent", [&](auto& c) { return verifyPost(form(c.token, good(c)), kIP, "curl/8.0"); }, 403,
       "Challenge verification failed\n"},
      {"changed character",
       [&](auto& c) {
         std::string t = c.token;
         // Position 5 lies in the signed payload. Choosing between 'A' and 'B' guarantees a real
         // change even if the token already has an 'A' there.
         t[5] = t[5] == 'A' ? 'B' : 'A';
         return verifyPost(form(t, good(c)));
       },
       403, "Challenge verification failed\n"},
      {"another secret", [&](auto& c) { return verifyPost(form(forge("other", payloadOf(c.token)), good(c))); },
       403, "Challenge verification failed\n"},
      {"three parts", [&](auto& c) { return verifyPost(form(c.token + ".x", good(c))); }, 403,
       "Challenge verification failed\n"},
      {"too little work",
       [](auto& c) { return verifyPost(form(c.token, nonceWithExactZeros(c.salt, c.difficulty - 1))); }, 403,
       "Challenge verification failed - invalid proof of work\n"},
      {"right work, nonce padded with blanks", [&](auto& c) { return verifyPost(form(c.token, " " + good(c) + " ")); },
       303, ""},
  };
  for (const Case& tc : cases) {
    // Each row needs a token of its own because an attempt spends it. Difficulty 3 leaves two
    // exact zeros for the row with too little work.
    auto c = issue("/page?x=1", 3);
    http::Request r = tc.request(c);
    // The address is taken from the request without its port, so the row with another client is
    // really seen as 203.0.113.8.
    auto w = verify(r, r.remoteAddr.substr(0, r.remoteAddr.find(':')));
    EXPECT_EQ(w.status, tc.status) << tc.name;
    if (tc.status == 303) {
      EXPECT_EQ(w.sentHeader.Get("Location"), "/page?x=1") << tc.name;
    } else {
      EXPECT_EQ(w.body, tc.body) << tc.name;
      // A refusal must not set a clearance cookie, whatever its status.
      EXPECT_EQ(w.sentHeader.Get("Set-Cookie"), "") << tc.name;
    }
  }
}

TEST_F(ChallengeTest, OtherPathsAreNotAnswered) {
  // The trailing slash makes this a different path, as the match is exact.
  http::Request r = verifyPost("token=x&nonce=1", kIP, kUA, "/__kavren/challenge/verify/");
  kt::FakeResponseWriter w;
  // Starts as true so that the false below can only come from the handler.
  bool answered = true;
  kt::RunCoro([&]() -> boost::asio::awaitable<void> { answered = co_await mgr_->HandleVerify(w, r, kIP); }());
  EXPECT_FALSE(answered);
  // Zero means that no status was written, which leaves the response to whoever handles the
  // request next.
  EXPECT_EQ(w.status, 0);
}

TEST_F(ChallengeTest, ExpiryIsInclusiveOfTheExpirySecond) {
  auto c = issue();
  std::string nonce = smallestNonce(c.salt, c.difficulty);
  // The token is valid up to and including second 180, so 181 is the first second at which it is
  // refused.
  clock_.Advance(181 * base::kSecond);
  EXPECT_EQ(post(form(c.token, nonce)).status, 403);

  // The clock has passed the first token's expiry, so a new one is needed to test the boundary
  // from the valid side.
  c = issue();
  nonce = smallestNonce(c.salt, c.difficulty);
  clock_.Advance(180 * base::kSecond);
  EXPECT_EQ(post(form(c.token, nonce)).status, 303);
}

// Every token allows one attempt, including within the second it expires (a sweep of entries "at or before
// now" would forget the token while it is still valid and let it be replayed).
TEST_F(ChallengeTest, SpentTokensAreRefused) {
  struct Case {
    const char* name;
    base::Duration wait;  // before the first post
    bool firstRight;
  } cases[] = {{"replayed right away", base::Duration(0), true},
               {"replayed in its expiry second", 180 * base::kSecond, true},
               {"a wrong first attempt spends it", base::Duration(0), false}};
  for (const Case& tc : cases) {
    auto c = issue();
    std::string right = smallestNonce(c.salt, c.difficulty);
    clock_.Advance(tc.wait);
    // With exactly 0 zeros the digest starts with a nonzero digit, so this nonce is certain to
    // fail at difficulty 2 and the attempt is a wrong one.
    auto first = post(form(c.token, tc.firstRight ? right : nonceWithExactZeros(c.salt, 0)));
    EXPECT_EQ(first.status, tc.firstRight ? 303 : 403) << tc.name;
    auto second = post(form(c.token, right));
    EXPECT_EQ(second.status, 403) << tc.name;
    // The message tells a spent token from an expired one or from a wrong nonce, so the refusal is
    // known to come from the spent table.
    EXPECT_EQ(second.body, "Challenge verification failed - challenge already used\n") << tc.name;
  }
}

// Regression: the spent table grew with every token a client fetched and spent. It now holds at most
// kMaxSpentChallengeTokens; what leaves it is still refused, and so is anything expiring no later.
TEST_F(ChallengeTest, SpentTableIsBoundedAndFailsSafe) {
  const int64_t now = clock_.Now().Unix();
  const int64_t base = now + 10;
  const auto token = [](std::size_t i) { return "token-" + std::to_string(i); };
  // Expiries ascending: token i expires at base + i / 1000.
  const std::size_t total = kMaxSpentChallengeTokens + 2500;
  for (std::size_t i = 0; i < total; ++i) {
    // Expiries that never decrease keep each new token at or above those already dropped. In
    // descending order, later marks could fall under that line and be refused.
    ASSERT_TRUE(mgr_->markChallengeSpent(token(i), base + static_cast<int64_t>(i / 1000))) << i;
  }
  EXPECT_LE(mgr_->spentTokenCount(), kMaxSpentChallengeTokens);
  // The first tokens left the table; their replays still fail, as does an unspent token as old as them.
  EXPECT_FALSE(mgr_->markChallengeSpent(token(0), base));
  // Token 1999 was marked with base + 1999 / 1000 = base + 1. The table cannot tell a dropped
  // token from one it never saw, so it refuses both; the price is that a client may have to solve
  // a new challenge.
  EXPECT_FALSE(mgr_->markChallengeSpent(token(1999), base + 1));
  EXPECT_FALSE(mgr_->markChallengeSpent("never spent", base));
  // Recent ones are still remembered, and a newer token is taken once.
  EXPECT_FALSE(mgr_->markChallengeSpent(token(total - 1), base + static_cast<int64_t>((total - 1) / 1000)));
  // This expiry lies beyond that of anything dropped, so the token is judged by the table itself:
  // accepted once, then refused.
  EXPECT_TRUE(mgr_->markChallengeSpent("fresh", now + 180));
  EXPECT_FALSE(mgr_->markChallengeSpent("fresh", now + 180));
  EXPECT_LE(mgr_->spentTokenCount(), kMaxSpentChallengeTokens);
  // Once they expire, the entries leave on the next mark.
  clock_.Advance(200 * base::kSecond);
  // Marking a token is what removes expired ones. After 200 seconds even "fresh", valid for 180,
  // is gone, and only the token marked here remains.
  EXPECT_TRUE(mgr_->markChallengeSpent("later", clock_.Now().Unix() + 180));
  EXPECT_EQ(mgr_->spentTokenCount(), 1u);
}

// Regression: a value signed under the key passes only as its own kind, and a challenge token must carry a
// salt and a difficulty of 1 to 8. Each forged value below would otherwise skip the work or the challenge.
TEST_F(ChallengeTest, OnlyTheExactClaimSetOfEachKindIsAccepted) {
  // An expiry in the future rules out time as the reason for the refusals below.
  int64_t exp = clock_.Now().Unix() + 100;
  std::string ip = hexSHA256(kIP), ua = hexSHA256(base::ToLowerASCII(kUA));
  std::string salt(32, 'a');
  // The tail goes in after ua_hash and so has to start with a comma. An empty tail leaves a token
  // without salt and difficulty.
  auto claims = [&](std::string_view tail) {
    return fmt::format(R"({{"exp":{},"return_to":"/","ip_hash":"{}","ua_hash":"{}"{}}})", exp, ip, ua, tail);
  };
  struct Case {
    const char* name;
    std::string json;
  } tokens[] = {
      {"a clearance's claims", fmt::format(R"({{"exp":{},"ip_hash":"{}","ua_hash":"{}"}})", exp, ip, ua)},
      {"no salt, no difficulty", claims("")},
      {"no difficulty (nothing to find)", claims(R"(,"salt":")" + salt + "\"")},
      {"no salt", claims(R"(,"diff":1)")},
      {"difficulty 0", claims(R"(,"salt":")" + salt + R"(","diff":0)")},
      {"difficulty 9", claims(R"(,"salt":")" + salt + R"(","diff":9)")},
      {"negative difficulty", claims(R"(,"salt":")" + salt + R"(","diff":-1)")},
      {"salt not hex", claims(R"(,"salt":")" + std::string(32, 'z') + R"(","diff":1)")},
      {"an extra claim", claims(R"(,"salt":")" + salt + R"(","diff":1,"admin":true)")},
      {"exp as text",
       fmt::format(R"({{"exp":"{}","return_to":"/","ip_hash":"{}","ua_hash":"{}","salt":"{}","diff":1}})", exp, ip,
                   ua, salt)},
  };
  for (const Case& tc : tokens) {
    // The nonce is right for the fixed salt at difficulty 1, so a row that differs only in its
    // other claims cannot fail for lack of work.
    auto w = post(form(forge(kSecret, tc.json), smallestNonce(salt, 1)));
    EXPECT_EQ(w.status, 403) << tc.name;
    // The general message, not the one about proof of work, shows that the claims were rejected
    // before the nonce mattered.
    EXPECT_EQ(w.body, "Challenge verification failed\n") << tc.name;
  }
  // The well-formed forged token is accepted, so the refusals above are about the claims alone.
  EXPECT_EQ(post(form(forge(kSecret, claims(R"(,"salt":")" + salt + R"(","diff":1)")), smallestNonce(salt, 1)))
                .status,
            303);

  // A real clearance posted as a token, and a real page token presented as the cookie.
  std::string cookie = clearance();
  EXPECT_TRUE(cleared(cookie));
  // A clearance is signed with the same key, so only its differing claim set keeps it from passing
  // as a challenge token.
  EXPECT_EQ(post(form(cookie, "0")).body, "Challenge verification failed\n");
  // If a page token were accepted as a cookie, merely loading the page would give clearance
  // without any work.
  EXPECT_FALSE(cleared(issue().token));
  std::string extra = fmt::format(R"({{"exp":{},"ip_hash":"{}","ua_hash":"{}","x":1}})", exp, ip, ua);
  EXPECT_FALSE(cleared(forge(kSecret, extra)));
}

TEST_F(ChallengeTest, ClearanceIsBoundToClientAndTime) {
  std::string cookie = clearance();
  std::string tampered = cookie;
  // The last character of a 32-byte MAC in base64url carries four used bits and two spare ones.
  // Turning 'A' into 'B' changes only a spare bit, so the cookie must be refused even when a
  // lenient decoder would yield the same bytes.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(cleared(cookie));
  EXPECT_FALSE(cleared(cookie, "203.0.113.8"));
  EXPECT_FALSE(cleared(cookie, kIP, "Mozilla/5.0 Other"));
  EXPECT_TRUE(cleared(cookie, kIP, "  MOZILLA/5.0 (X11; LINUX X86_64) TESTBROWSER/1.0 "));  // trimmed, case folded
  EXPECT_FALSE(cleared(tampered));
  EXPECT_FALSE(cleared(""));
  // As with the token, the expiry second still counts: 1200 seconds pass and 1201 do not.
  clock_.Advance(1200 * base::kSecond);
  EXPECT_TRUE(cleared(cookie));
  clock_.Advance(base::kSecond);
  EXPECT_FALSE(cleared(cookie));
}

TEST_F(ChallengeTest, CookieAttributes) {
  struct Case {
    const char* name;
    bool tls;
    const char* forwardedProto;
    bool secure;
  } cases[] = {{"plain", false, nullptr, false},
               {"over TLS", true, nullptr, true},
               {"forwarded https", false, " HTTPS ", true},
               {"forwarded http", false, "http", false}};
  for (const Case& tc : cases) {
    auto c = issue();
    http::Request r = verifyPost(form(c.token, smallestNonce(c.salt, c.difficulty)));
    // An engaged tls member marks the connection as encrypted; its contents stay at their
    // defaults.
    if (tc.tls) r.tls.emplace();
    if (tc.forwardedProto) r.header.Set("X-Forwarded-Proto", tc.forwardedProto);
    auto w = verify(r);
    ASSERT_EQ(w.status, 303) << tc.name;
    const http::HeaderValues* cookies = w.sentHeader.Values("Set-Cookie");
    ASSERT_TRUE(cookies != nullptr && cookies->size() == 1) << tc.name;
    std::string v = (*cookies)[0];
    std::string value = v.substr(0, v.find(';'));
    // Expires and Max-Age state the same 1200 seconds, once as a date from the fake clock and once
    // as a count. The Secure attribute appears only for TLS or a forwarded protocol of https.
    std::string want = value + "; Path=/; Expires=" + http::HTTPDate(clock_.Now().Add(1200 * base::kSecond)) +
                       "; Max-Age=1200; HttpOnly" + (tc.secure ? "; Secure" : "") + "; SameSite=Lax";
    EXPECT_EQ(v, want) << tc.name;
    EXPECT_TRUE(value.starts_with("kavren_clearance=")) << tc.name;
    // 17 is the length of "kavren_clearance=", so the rest is the signed value. Its exp claim must
    // agree with the lifetime the cookie announces.
    EXPECT_EQ(payloadOf(value.substr(17)),
              fmt::format(R"({{"exp":{},"ip_hash":"{}","ua_hash":"{}"}})", clock_.Now().Unix() + 1200,
                          hexSHA256(kIP), hexSHA256(base::ToLowerASCII(kUA))))
        << tc.name;
  }
}

TEST_F(ChallengeTest, Difficulty) {
  struct Setting {
    std::optional<std::string> value;
    // Numbers are trimmed and clamped to 1 through 8, so "20" gives 8 and "-3" gives 1. Unset,
    // empty or unreadable text gives 4 and is not treated as zero.
    int base;
  } settings[] = {{std::nullopt, 4}, {"0", 1}, {"20", 8}, {"abc", 4}, {" 6 ", 6}, {"-3", 1}, {"", 4}};
  for (const Setting& s : settings) {
    EXPECT_EQ(challengeDifficultySetting(s.value), s.base) << s.value.value_or("<unset>");
  }
  auto m = make(std::string(kSecret), "5");
  struct Requested {
    // Zero or less asks for the manager's own setting, here 5. A positive request wins even when
    // it is lower than that, and is capped at 8.
    int requested, effective;
  } requested[] = {{0, 5}, {-2, 5}, {1, 1}, {2, 2}, {8, 8}, {12, 8}};
  for (const Requested& q : requested) {
    EXPECT_EQ(m->effectiveDifficulty(q.requested), q.effective) << q.requested;
    http::Request r = browserGet("/");
    auto c = m->issueChallengeTokenWithDifficulty(r, kIP, q.requested);
    // The closing brace is part of the search text, so a difficulty of 1 cannot be mistaken for
    // the start of a longer number. It works because diff is the last claim.
    EXPECT_NE(payloadOf(c.token).find(fmt::format("\"diff\":{}}}", q.effective)), std::string::npos) << q.requested;
  }
}

// The input is trimmed and parsed as a URL, and a scheme, a host, a control character or a bad
// escape in the path or fragment gives "/". A bad escape in the query is kept. The verify path is
// recognized after decoding, so "/%2F__kavren/challenge/verify" is caught too; returning there
// with GET would just answer 405.
TEST(SanitizeChallengeReturn, Cases) {
  struct Case {
    const char* in;
    // Each expected value starts with a single '/', with no second slash or raw backslash after
    // it. Browsers read "//name" and "/\name" as another host, so this form keeps the redirect on
    // the same site.
    const char* want;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"/a/b?x=1&y=2", "/a/b?x=1&y=2"},
      {"  /a  ", "/a"},
      {"/a#frag", "/a"},
      {"/a?x=1#frag", "/a?x=1"},
      {"https://evil.test/x", "/"},
      {"javascript:alert(1)", "/"},
      {"//evil.test/x", "/"},
      {"///evil.test", "/"},
      {"\\evil.test", "/%5Cevil.test"},
      {"/\\evil.test", "/%5Cevil.test"},
      {"/%2F/evil.test", "/evil.test"},          // a decoded "//" keeps one slash
      {"/%5C%5Cevil.test", "/%5C%5Cevil.test"},
      {"a/b", "/a/b"},
      {"1a:b", "/"},                             // a colon in a relative first segment
      {"/x:y", "/x:y"},
      {"/__kavren/challenge/verify", "/"},
      {"/__kavren/challenge/verify?x=1", "/"},
      {"/%2F__kavren/challenge/verify", "/"},
      {"/a%zz", "/"},
      {"/a#%zz", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/caf%C3%A9 b", "/caf%C3%A9%20b"},
      {"/p?q=<script>\"'", "/p?q=%3Cscript%3E%22'"},
      {"/p?q=%zz", "/p?q=%zz"},
      {"/p?", "/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeChallengeReturn(c.in), c.want) << c.in;
}

// A request needs GET or HEAD and at least one browser signal: an Accept header with text/html, a
// document destination or a Mozilla agent. An API path or XMLHttpRequest overrides such a signal,
// which is why those rows still send text/html. The method is case sensitive; paths and header
// values are not.
TEST(ChallengeEligibleRequest, Cases) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<const char*, const char*>> headers;
    bool want;
  } cases[] = {
      {"browser navigation", "GET", "/", {{"Accept", "text/html"}}, true},
      {"HEAD", "HEAD", "/x", {{"Accept", "TEXT/HTML"}}, true},
      {"fetch destination document", "GET", "/x", {{"Sec-Fetch-Dest", " document "}}, true},
      {"browser-like agent", "GET", "/x", {{"User-Agent", "MOZILLA/5.0"}}, true},
      {"POST", "POST", "/x", {{"Accept", "text/html"}}, false},
      {"lower-case get", "get", "/x", {{"Accept", "text/html"}}, false},
      {"under /api/", "GET", "/API/items", {{"Accept", "text/html"}}, false},
      {"under /v1/", "GET", "/v1/x", {{"Accept", "text/html"}}, false},
      {"XMLHttpRequest", "GET", "/x", {{"Accept", "text/html"}, {"X-Requested-With", " xmlhttprequest "}}, false},
      {"no browser signal", "GET", "/x", {{"Accept", "application/json"}, {"User-Agent", "curl/8.0"}}, false},
      {"fetch destination image", "GET", "/x", {{"Sec-Fetch-Dest", "image"}}, false},
  };
  for (const Case& c : cases) {
    http::Request r = kt::MakeRequest(c.method, c.target);
    for (auto [k, v] : c.headers) r.header.Set(k, v);
    EXPECT_EQ(challengeEligibleRequest(r), c.want) << c.name;
  }
}

TEST_F(ChallengeTest, PageEscapesEveryRequestText) {
  http::Request r = browserGet("/p?q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E");
  r.url.rawQuery = "q=\"><script>alert(1)</script>'";  // as a client that does not escape would send it
  kt::FakeResponseWriter w;
  // The reason carries markup and quotes of its own, so it is tested as untrusted text alongside
  // the return path.
  kt::RunCoro(mgr_->ServeChallengeWithDifficulty(w, r, kIP, "<b>reason</b> & \"more\"", 3));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.sentHeader.Get("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<title>Client verification</title>"), std::string::npos);
  EXPECT_NE(w.body.find("<p class=\"reason\">&lt;b&gt;reason&lt;/b&gt; &amp; &#34;more&#34;</p>"), std::string::npos);
  // The return path is escaped twice: percent-encoding handles the quotation mark and angle
  // brackets, and HTML escaping turns the remaining apostrophe into &#39;.
  EXPECT_NE(w.body.find("returns to <code>/p?q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E&#39;</code>."),
            std::string::npos);
  EXPECT_NE(w.body.find("action=\"/__kavren/challenge/verify\""), std::string::npos);
  EXPECT_NE(w.body.find("data-difficulty=\"3\""), std::string::npos);
  // The page has a script of its own, so the check looks for the closing tag right after the
  // injected call.
  EXPECT_EQ(w.body.find("alert(1)</script>"), std::string::npos);
  // One script element, the page's own.
  EXPECT_EQ(w.body.find("<script>"), w.body.rfind("<script>"));

  kt::FakeResponseWriter plain;
  http::Request home = browserGet("/");
  // An empty reason is replaced by the default sentence, and this variant takes its difficulty
  // from the manager, which is 4 when none is set.
  kt::RunCoro(mgr_->ServeChallenge(plain, home, kIP, ""));
  EXPECT_NE(plain.body.find("Additional client verification is required."), std::string::npos);
  EXPECT_NE(plain.body.find("data-difficulty=\"4\""), std::string::npos);
}

// ---- The secret ----

class ChallengeSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ids get reused, so an earlier run may have left a directory of the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A test may have taken away write permission, and without restoring it the removal below
    // would fail.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    fs::remove_all(dir_);
  }
  // An empty function leaves the manager its own random source. The blanks around the path check
  // that the setting is trimmed.
  challengeManagerOptions opts(RandomFunc random = {}) {
    challengeManagerOptions o;
    o.settings.secretFile = "  " + path_.string() + " ";
    o.random = std::move(random);
    return o;
  }
  // A file that cannot be opened reads as an empty string, so a missing secret shows up as a wrong
  // size.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  static unsigned mode(const fs::path& p) {
    // Only the nine permission bits are kept. A path that cannot be examined gives 0, which equals
    // none of the expected modes.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Whether a page token of one manager checks under another (the same key).
  static bool sameKey(challengeManager& a, challengeManager& b) {
    http::Request r = browserGet("/");
    auto c = a.issueChallengeTokenWithDifficulty(r, kIP, 1);
    // Both managers see the same request and address, so only the key can make the check fail. The
    // test for an empty token keeps a manager without a key from counting as a match.
    return !c.token.empty() && b.parseChallengeToken(c.token, r, kIP).has_value();
  }

  fs::path dir_ = fs::path(::testing::TempDir()) / ("challenge-secret-" + std::to_string(::getpid()));
  // Two directory levels are missing at first, so saving the secret has to create them.
  fs::path path_ = dir_ / "nested" / "deeper" / "challenge.secret";
};

TEST_F(ChallengeSecretTest, NewSecretIsSavedPrivately) {
  auto m = newChallengeManager(opts());
  ASSERT_TRUE(m->Available());
  EXPECT_FALSE(m->SecretError().has_value());
  std::string saved = read(path_);
  EXPECT_EQ(saved.size(), 32u);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(mode(path_.parent_path()), 0700u);
  // The outer directory is checked as well, because each level created on the way must be private,
  // not just the one holding the file.
  EXPECT_EQ(mode(path_.parent_path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  auto again = newChallengeManager(opts());  // a restart keeps the key
  EXPECT_EQ(read(path_), saved);
  EXPECT_TRUE(sameKey(*m, *again));
}

TEST_F(ChallengeSecretTest, FileContents) {
  // 2 + 28 + 2 bytes make exactly 32. Trimmed, only 28 would be left and the key would be
  // rejected, so the length has to be tested before trimming.
  std::string raw32 = " \n" + std::string(28, '\x9c') + "\t\r";  // random bytes may begin or end with blanks
  std::string text40 = std::string(40, 'k');
  struct Case {
    const char* name;
    std::string content;
    bool kept;  // the file is used (and left as it is)
  } cases[] = {{"exactly 32 raw bytes, blanks at both ends", raw32, true},
               {"40 characters with a line feed", text40 + "\n", true},
               {"20 bytes", std::string(20, 'x'), false},
               {"33 bytes, 31 after trimming", " " + std::string(31, 'y') + "\n", false}};
  // The second and fourth rows are both longer than 32 bytes as stored; what decides is the length
  // after trimming, 40 against 31.
  for (const Case& tc : cases) {
    fs::create_directories(path_.parent_path());
    write(path_, tc.content);
    auto m = newChallengeManager(opts());
    ASSERT_TRUE(m->Available()) << tc.name;
    if (tc.kept) {
      EXPECT_EQ(read(path_), tc.content) << tc.name;
      // The key is what the file holds, trimmed only when it is not exactly 32 bytes.
      std::string key = tc.content.size() == 32 ? tc.content : std::string(base::TrimSpace(tc.content));
      http::Request r = browserGet("/");
      auto c = m->issueChallengeTokenWithDifficulty(r, kIP, 1);
      // A token signed with the expected key must match exactly, which proves the bytes in use and
      // not merely that the file was left alone.
      EXPECT_EQ(c.token, forge(key, payloadOf(c.token))) << tc.name;
    } else {
      // A secret that is too short is replaced on disk by a new one of 32 bytes, so the next start
      // finds a usable file.
      EXPECT_EQ(read(path_).size(), 32u) << tc.name;
      EXPECT_NE(read(path_), tc.content) << tc.name;
    }
  }
}

TEST_F(ChallengeSecretTest, EnvironmentSecretTouchesNoFile) {
  challengeManagerOptions o = opts();
  // Fifteen characters after trimming are enough here, although a file with so few would be
  // replaced: the minimum length applies to stored secrets.
  o.settings.secret = "  operator-secret  ";
  auto m = newChallengeManager(o);
  EXPECT_FALSE(fs::exists(path_));
  http::Request r = browserGet("/");
  auto c = m->issueChallengeTokenWithDifficulty(r, kIP, 1);
  EXPECT_EQ(c.token, forge("operator-secret", payloadOf(c.token)));
}

// Regression: a failed random source gives no key at all (a clock-derived one could be guessed and used to
// mint clearances); nothing is saved and the page answers 503.
TEST_F(ChallengeSecretTest, RandomFailureFailsClosed) {
  // Stands in for the system's random source and fails on each call, whatever number of bytes is
  // asked for.
  auto failing = [](std::size_t) -> base::Result<std::string> { return base::Fail("no entropy"); };
  auto m = newChallengeManager(opts(failing));
  EXPECT_FALSE(m->Available());
  ASSERT_TRUE(m->SecretError().has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  kt::FakeResponseWriter w;
  http::Request r = browserGet("/");
  kt::RunCoro(m->ServeChallenge(w, r, kIP, ""));
  EXPECT_EQ(w.status, 503);
  // The visitor learns only that the challenge is unavailable; the cause stays in SecretError.
  EXPECT_EQ(w.body, "Challenge unavailable\n");

  // The same for a salt: a key from the environment, but no random bytes for the page.
  challengeManagerOptions o = opts(failing);
  o.settings.secret = "operator-secret";
  auto withKey = newChallengeManager(o);
  kt::FakeResponseWriter w2;
  kt::RunCoro(withKey->ServeChallenge(w2, r, kIP, ""));
  // Without a salt there can be no token, so the page must not be served even though the key
  // itself is present.
  EXPECT_EQ(w2.status, 503);
}

TEST_F(ChallengeSecretTest, UnwritableDirectoryKeepsTheNewKeyForThisRun) {
  if (::geteuid() == 0) {
    // root writes anywhere: a path below a regular file fails for everyone.
    write(dir_ / "file", "x");
    path_ = dir_ / "file" / "challenge.secret";
  } else {
    // Read and execute still allow the directory to be searched, but nothing can be created in it.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  }
  auto m = newChallengeManager(opts());
  EXPECT_TRUE(m->Available());
  // An available manager can still report an error. Here the error concerns saving: the key works
  // in memory, but the next start will not find it.
  ASSERT_TRUE(m->SecretError().has_value());
  EXPECT_TRUE(m->SecretError()->Message().starts_with("mkdir secret dir: ")) << m->SecretError()->Message();
}

// Regression: the key went through the fixed name path + ".tmp" opened with O_TRUNC. A hard link planted
// there had its target truncated, overwritten with the key and made 0600; a symlink there made every save
// fail; two nodes saving at once wrote into one file. Each write now uses a fresh name of its own.
TEST_F(ChallengeSecretTest, WriteIgnoresWhatLiesAtTheOldTemporaryName) {
  fs::create_directories(path_.parent_path());
  const fs::path fixedTmp = path_.string() + ".tmp";
  fs::path victim = dir_ / "victim";
  write(victim, "keep");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);

  // A hard link shares the victim's data and mode, so a write or a mode change through the fixed
  // name would show up in the victim.
  fs::create_hard_link(victim, fixedTmp);
  ASSERT_TRUE(writeChallengeSecretFile(path_.string(), std::string(32, 's')));
  EXPECT_EQ(read(path_), std::string(32, 's'));
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(read(victim), "keep");
  // 0640 is the mode set above. A 0600 here would mean that the key file's permissions had been
  // applied to the victim.
  EXPECT_EQ(mode(victim), 0640u);

  fs::remove(fixedTmp);
  // A symlink is the second case: opening it for writing would follow it to the victim.
  fs::create_symlink(victim, fixedTmp);
  ASSERT_TRUE(writeChallengeSecretFile(path_.string(), std::string(32, 't')));
  EXPECT_EQ(read(path_), std::string(32, 't'));
  EXPECT_EQ(read(victim), "keep");

  // Nothing of the writes is left beside the key.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The planted link is still there and was neither used nor removed. The names are sorted because
  // directory iteration has no fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{path_.filename().string(), fixedTmp.filename().string()}));
}

TEST_F(ChallengeSecretTest, WriteErrorsNameTheirPhase) {
  // The key's path is a directory: the temporary file is written, the rename over it fails.
  fs::create_directories(path_);
  // A regular file cannot be renamed over a directory, so the failure comes in the last phase,
  // after the temporary file has been written.
  auto st = writeChallengeSecretFile(path_.string(), std::string(32, 'r'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rename secret: ")) << st.error().Message();
  // The message names the phase but must not contain the key, as errors tend to end up where
  // secrets should not.
  EXPECT_EQ(st.error().Message().find(std::string(32, 'r')), std::string::npos);
}

}  // namespace
}  // namespace kavren::waf
