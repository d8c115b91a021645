/*
 * Checks the password and PIN protection of routes from the signed values up to the whole form
 * submission. A ProtectionSigner issues two kinds of value: a challenge token placed in the
 * rendered page and a session cookie set after a correct secret. A submission passes through the
 * marker check, form parsing, token check, lockout and secret comparison, and ends in the page
 * again or in a redirect. Tests that depend on time share a FakeClock with the signer or gate, so
 * a value has to be made before the clock is advanced past its lifetime.
 */
#include "ingress/protection.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "ingress/access_gate.h"
#include "ingress/gate_test_util.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

using gatetest::FakeClock;
using gatetest::MakeRequest;
using gatetest::RecordingWriter;
using gatetest::RunCo;
using gatetest::SecretTarget;

// ---- Language and labels ----

struct LangCase {
  const char* header;
  const char* want;
};
class Language : public ::testing::TestWithParam<LangCase> {};
// A later entry replaces the current choice if its weight is strictly higher, so "ru, en" stays ru
// and "en, ru" stays en.
TEST_P(Language, PicksTheHighestWeightFirstAmongEquals) {
  EXPECT_EQ(protectionLanguageFromHeader(GetParam().header), GetParam().want) << GetParam().header;
}
// Languages without labels take no part: in "de-DE, ru;q=0.5" the German entry has weight 1, yet
// ru wins. Tags match by their whole primary part, so RU-ru counts as ru but "russian" does not.
// With "en;q=0.5;q=0.1, ru;q=0.2" en ends at 0.1 and loses to 0.2.
INSTANTIATE_TEST_SUITE_P(Table, Language,
                         ::testing::ValuesIn(std::vector<LangCase>{
                             {"", "en"},
                             {"de-DE, ru;q=0.5", "ru"},
                             {"fr", "en"},
                             {"ru, en", "ru"},
                             {"en, ru", "en"},
                             {"ru;q=0.8, en;q=0.8", "ru"},
                             {"en;q=0.3, RU-ru;q=0.9", "ru"},
                             {"ru;q=0", "ru"},  // weight 0 still beats the start
                             {"ru;q=0.2, *;q=0.5", "en"},
                             {"ru;q=abc", "ru"},        // an unparsable weight is ignored (1)
                             {"en;q=0.5;q=0.1, ru;q=0.2", "ru"},  // the last weight of an item wins
                             {"russian, english", "en"},
                             {" , ,ru-RU ", "ru"},
                         }));

TEST(Labels, FollowTheLanguageAndThePinMode) {
  http::Request ru = MakeRequest("GET", "/");
  ru.header.Set("Accept-Language", "ru-RU,ru;q=0.9");
  struct Case {
    const http::Request* r;
    const char* mode;
    protectionChallengeLabels want;
  } cases[] = {
      {nullptr, "password", {"Protected", "Password", "Continue", "en"}},
      {nullptr, " PIN ", {"Protected", "PIN", "Continue", "en"}},
      {&ru, "password", {"Защищено", "Пароль", "Продолжить", "ru"}},
      {&ru, "pin", {"Защищено", "ПИН-код", "Продолжить", "ru"}},
  };
  // A null request falls back to English, and the mode is compared after trimming and without
  // regard to case, as " PIN " shows.
  for (const Case& c : cases) {
    protectionChallengeLabels got = protectionChallengeLabelsFor(c.r, c.mode);
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.Secret, c.want.Secret);
    EXPECT_EQ(got.Continue, c.want.Continue);
    EXPECT_EQ(got.HTMLLang, c.want.HTMLLang);
  }
}

// ---- Signed values ----

class Signed : public ::testing::Test {
 protected:
  // Must stay above signer, whose initializer takes the clock's function.
  FakeClock clock;
  ProtectionSigner signer{"node-token", clock.Func()};
  // No test of this fixture compares a secret with this hash; it matters as an input to the signed
  // context.
  ingressTarget route = SecretTarget("password", "$2y$04$abcdefghijklmnopqrstuuPASSWORDHASHxxxxxxxxxxxxxxxxxxxx");

  http::Header cookieHeader(const std::string& setCookie) {
    // "name=value; Path=/; ..." -> the Cookie header a browser would send back.
    http::Header h;
    // Keeps the part before the first ';' and puts an unrelated cookie in front, so the signer has
    // to find its own by name.
    h.Set("Cookie", "other=1; " + setCookie.substr(0, setCookie.find(';')));
    return h;
  }
};

TEST_F(Signed, SessionCookieCarriesTheAttributesAndPassesItsRoute) {
  auto cookie = signer.protectionSessionCookie(route);
  ASSERT_TRUE(cookie) << cookie.error().Message();
  EXPECT_TRUE(cookie->starts_with("kavren_ingress_protection="));
  EXPECT_NE(cookie->find("; Path=/; Expires=Mon, 02 Mar 2026 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax"),
            std::string::npos)
      << *cookie;
  // Without a Domain attribute a browser returns the cookie to the host that set it and not to its
  // subdomains.
  EXPECT_EQ(cookie->find("Domain"), std::string::npos);
  EXPECT_EQ(cookie->find("Max-Age"), std::string::npos);
  EXPECT_TRUE(signer.hasProtectionSession(cookieHeader(*cookie), route));
}

TEST_F(Signed, TamperedForeignOrExpiredSessionsFail) {
  auto cookie = signer.protectionSessionCookie(route);
  ASSERT_TRUE(cookie);
  // The cookie value is payload, dot, signature; this cuts out what lies between the first '=' and
  // the first ';'.
  std::string value = cookie->substr(cookie->find('=') + 1, cookie->find(';') - cookie->find('=') - 1);
  std::string payload = value.substr(0, value.find('.'));
  std::string sig = value.substr(value.find('.') + 1);

  // A payload re-signed by nobody: the hash of another route under the same signature.
  auto raw = base::Base64RawURLDecode(payload);
  ASSERT_TRUE(raw);
  std::string changed = *raw;
  // The searched text is 16 characters long, so this flips the lowest bit of the hash's first
  // character and leaves the payload's length and JSON form intact.
  changed[changed.find("\"context_hash\":\"") + 16] ^= 1;
  std::string sigFlipped = sig;
  // Picks a digit that differs from the present one, so the signature really changes.
  sigFlipped.back() = sigFlipped.back() == '0' ? '1' : '0';

  // The signature has 64 characters and must match exactly: the same digits in upper case, or the
  // first 63 of them, are refused.
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"payload changed", base::Base64RawURLEncode(changed) + "." + sig},
      {"signature changed", payload + "." + sigFlipped},
      {"signature upper-case", payload + "." + base::ToUpperASCII(sig)},
      {"signature cut", payload + "." + sig.substr(0, 63)},
      {"no dot", payload + sig},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    http::Header h;
    h.Set("Cookie", std::string(kProtectionCookieName) + "=" + c.value);
    EXPECT_FALSE(signer.hasProtectionSession(h, route)) << c.name;
  }

  // Signed with another API token.
  ProtectionSigner other("another-token", clock.Func());
  EXPECT_FALSE(other.hasProtectionSession(cookieHeader(*cookie), route));

  // Another protected route on the same host, and this route after its password changed.
  ingressTarget sibling = route;
  // The session is tied to the route and not just to the host, so opening one route does not open
  // its neighbour.
  sibling.ID = "svc-2";
  sibling.Path = "/admin";
  EXPECT_FALSE(signer.hasProtectionSession(cookieHeader(*cookie), sibling));
  ingressTarget rehashed = route;
  // The secret's hash is part of the signed context, so changing a password ends the sessions
  // opened with the old one.
  rehashed.PasswordHash = "$2y$04$anotherhashanotherhashanotherhashanotherhashanotherhas";
  EXPECT_FALSE(signer.hasProtectionSession(cookieHeader(*cookie), rehashed));

  // Valid through its expiry instant, not a nanosecond after.
  clock.Advance(protectionCookieTTL);
  EXPECT_TRUE(signer.hasProtectionSession(cookieHeader(*cookie), route));
  clock.Advance(base::Duration(1));
  EXPECT_FALSE(signer.hasProtectionSession(cookieHeader(*cookie), route));
}

TEST_F(Signed, PayloadWithoutExpiryIsRefusedEvenWhenSigned) {
  // A signed payload whose expiry is unset must not live for ever.
  auto v = signer.protectionSessionValue({signer.protectionContextHash(route, ""), base::Time()});
  ASSERT_TRUE(v);
  EXPECT_FALSE(signer.parseProtectionSession(*v));
}

TEST_F(Signed, ChallengeTokenIsBoundToTheClientAndLapsesAfterTenMinutes) {
  auto token = signer.newProtectionChallengeToken(route, "198.51.100.7");
  ASSERT_TRUE(token);
  EXPECT_TRUE(signer.validateProtectionChallengeToken(route, "198.51.100.7", *token));
  // The client address is part of what the token covers: a form fetched from one address cannot be
  // submitted from another.
  EXPECT_FALSE(signer.validateProtectionChallengeToken(route, "198.51.100.8", *token));
  // A session value is no challenge token for a client, nor the other way round.
  EXPECT_FALSE(signer.validateProtectionChallengeToken(route, "", "x"));
  http::Header h;
  h.Set("Cookie", std::string(kProtectionCookieName) + "=" + *token);
  EXPECT_FALSE(signer.hasProtectionSession(h, route));
  // One tick beyond the lifetime, counted from the moment the token was made above.
  clock.Advance(protectionChallengeTokenTTL + base::Duration(1));
  EXPECT_FALSE(signer.validateProtectionChallengeToken(route, "198.51.100.7", *token));
}

TEST(SignedNoKey, BlankTokenMeansNoSigning) {
  ProtectionSigner signer(" \t ");
  // A token made of blanks counts as no key. The hash then comes back empty and making a cookie is
  // an error, so no unsigned value can be handed out.
  EXPECT_FALSE(signer.Available());
  ingressTarget route = SecretTarget("password", "$2y$04$x");
  EXPECT_EQ(signer.protectionContextHash(route, ""), "");
  auto v = signer.protectionSessionCookie(route);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), kProtectionSigningUnavailable);
}

TEST(Fingerprint, FollowsTheModesHash) {
  // The mode selects which hash is fingerprinted: "password" takes h1 and " Pin " takes h2.
  // Another mode, or a blank hash for the chosen one, gives an empty fingerprint.
  ingressTarget t = SecretTarget("password", " h1 ");
  t.PINHash = "h2";
  std::string pw = protectionSecretFingerprint(t);
  EXPECT_EQ(pw.size(), 64u);
  t.PasswordHash = "h1";
  EXPECT_EQ(protectionSecretFingerprint(t), pw);  // trimmed
  t.ProtectionMode = " Pin ";
  EXPECT_NE(protectionSecretFingerprint(t), pw);
  t.ProtectionMode = "open";
  EXPECT_EQ(protectionSecretFingerprint(t), "");
  t.ProtectionMode = "pin";
  t.PINHash = "  ";
  EXPECT_EQ(protectionSecretFingerprint(t), "");
}

// ---- Page ----

TEST(Page, EscapesRequestTextAndLoadsNothingFromElsewhere) {
  ProtectionSigner signer("node-token");
  ingressTarget route = SecretTarget("pin", "$2y$04$x");
  // The query tries to break out of the form's action attribute. It must come back percent-encoded
  // inside the return parameter, with the joining & written as &amp;.
  http::Request r = MakeRequest("GET", "/", "a=\"><script>alert(1)</script>&b='x'");
  r.header.Set("Accept-Language", "ru");
  RecordingWriter w;
  // Status 401 with a wait of 7 yields the error styling and a Retry-After header; the plain page
  // below passes 200 and 0 and gets neither.
  gatetest::RunCoVoid(renderProtectionChallenge(w, &r, route, signer, "198.51.100.7", 401, "", 7));
  EXPECT_EQ(w.status_, 401);
  EXPECT_EQ(w.header_.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header_.Get("Retry-After"), "7");
  const std::string& page = w.body_;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("alert(1)"), std::string::npos);
  EXPECT_NE(page.find("action=\"?__kavren_protection=1&amp;return=a%3D%22%3E%3Cscript%3E"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Защищено</title>"), std::string::npos);
  EXPECT_NE(page.find("class=\"card is-error\""), std::string::npos);
  EXPECT_NE(page.find("inputmode=\"numeric\" autocomplete=\"one-time-code\""), std::string::npos);
  EXPECT_NE(page.find("aria-label=\"ПИН-код\""), std::string::npos);
  EXPECT_NE(page.find("aria-label=\"Продолжить\""), std::string::npos);
  EXPECT_NE(page.find("name=\"challenge_token\" value=\""), std::string::npos);
  EXPECT_NE(page.find("method=\"POST\""), std::string::npos);
  // None of these may occur, so the page renders without a further request to the protected site
  // or another host.
  for (const char* external : {"http:", "https:", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  }
  // The token in the form is valid for this route and client.
  std::size_t at = page.find("name=\"challenge_token\" value=\"") + 30;
  std::string token = page.substr(at, page.find('"', at) - at);
  EXPECT_TRUE(signer.validateProtectionChallengeToken(route, "198.51.100.7", token));
}

TEST(Page, PasswordRouteWithoutQueryOrMessageIsPlain) {
  ProtectionSigner signer("node-token");
  http::Request r = MakeRequest("GET", "/");
  RecordingWriter w;
  gatetest::RunCoVoid(renderProtectionChallenge(w, &r, SecretTarget("password", "h"), signer, "ip", 200, "", 0));
  // A wait of 0 leaves the header out, and a request without a query gives a form address without
  // a return parameter.
  EXPECT_FALSE(w.header_.Has("Retry-After"));
  EXPECT_NE(w.body_.find("action=\"?__kavren_protection=1\""), std::string::npos);
  EXPECT_NE(w.body_.find("class=\"card\""), std::string::npos);
  EXPECT_NE(w.body_.find("autocomplete=\"current-password\""), std::string::npos);
  EXPECT_EQ(w.body_.find("inputmode"), std::string::npos);
}

TEST(Page, NoSigningKeyAnswersPlain503) {
  ProtectionSigner signer("");
  http::Request r = MakeRequest("GET", "/");
  RecordingWriter w;
  gatetest::RunCoVoid(renderProtectionChallenge(w, &r, SecretTarget("password", "h"), signer, "ip", 401, "", 0));
  // Without a key no challenge token can be made, so the 401 asked for gives way to a plain 503
  // instead of a form that could not be submitted.
  EXPECT_EQ(w.status_, 503);
  EXPECT_EQ(w.body_, std::string(kProtectionSigningUnavailable) + "\n");
}

// ---- Redirect after a correct secret ----

TEST(RedirectLocation, StaysOnTheSite) {
  // path is the decoded path and is escaped again here, while ret is query text whose existing
  // escapes stay: %2F is kept, but a blank becomes %20 and # becomes %23. Leading slashes shrink
  // to one, since browsers read "//name" as a host. A blank ret adds no question mark.
  struct Case {
    const char* path;
    const char* ret;
    const char* want;
  } cases[] = {
      {"/", "", "/"},
      {"", "", "/"},
      {"/app/page", "  ", "/app/page"},
      {"/app/page", "x=1&y=2", "/app/page?x=1&y=2"},
      // Regression: built from the decoded path, "/%5Cevil.example" became "/\evil.example", which browsers
      // follow to another host.
      {"/\\evil.example", "", "/%5Cevil.example"},
      {"//evil.example/x", "", "/evil.example/x"},
      {"///\\evil.example", "", "/%5Cevil.example"},
      {"/a b", "q=a b#frag", "/a%20b?q=a%20b%23frag"},
      {"/p", "r=%2F%2Fx", "/p?r=%2F%2Fx"},
  };
  for (const Case& c : cases) EXPECT_EQ(protectionRedirectLocation(c.path, c.ret), c.want) << c.path;
}

// ---- Form text ----

TEST(URLEncoded, ParsesPairsAndReportsBadInput) {
  // Covers a repeated name, where the first value wins, an empty piece between two &, a name
  // without '=' and a name with nothing after it.
  URLValues v = parseURLEncoded("a=1&b=x+y%21&a=2&&flag&e=");
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_TRUE(v.Has("e"));
  for (const char* bad : {"a=%zz", "a=%4", "a=1;b=2"}) {
    // A bad pair sets err but does not stop the parse: the pair after it is still read. A bare
    // semicolon makes its pair bad rather than splitting it.
    URLValues w = parseURLEncoded(std::string(bad) + "&ok=1");
    EXPECT_TRUE(w.err) << bad;
    EXPECT_EQ(w.Get("ok"), "1") << bad;
  }
  // Escaping works on UTF-8 bytes, so é becomes %C3%A9, and a blank becomes + as in form data.
  EXPECT_EQ(QueryEscape("a b&c=/é"), "a+b%26c%3D%2F%C3%A9");
  EXPECT_EQ(HTMLEscape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;");
}

// ---- Form submission ----

class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = gatetest::HtpasswdHash("s3cret");
    // A fatal failure in SetUp keeps the test body from running, so a missing tool shows up as
    // this message rather than as failed logins.
    ASSERT_FALSE(hash_.empty()) << "htpasswd (apache2-utils) is needed";
    route_ = SecretTarget("password", hash_);
  }
  std::unique_ptr<AccessGate> gate(std::string token = "node-token") {
    AccessGateOptions o;
    o.apiToken = std::move(token);
    o.now = clock_.Func();
    // Wraps the real bcrypt check to count calls, which lets tests prove that a refusal came
    // before the comparison. It captures the fixture, so the gate must not outlive the test.
    o.verifier = [this](std::string_view secret, std::string_view hash) {
      compares_++;
      return bcryptMatches(secret, hash);
    };
    return std::make_unique<AccessGate>(std::move(o));
  }
  http::Request post(std::string path, std::string query, std::string body,
                     std::string remote = "198.51.100.7:40000") {
    http::Request r = MakeRequest("POST", std::move(path), std::move(query), std::move(remote));
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The size has to be read before the next line moves the body away.
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = http::StringBody(std::move(body));
    return r;
  }
  // Builds a body the gate accepts: the token comes from the gate's own signer at the current fake
  // time. The client must equal the request's remote address without its port, as the defaults
  // here and in post() do.
  std::string form(AccessGate& g, const std::string& secret, const std::string& client = "198.51.100.7") {
    auto token = g.Signer().newProtectionChallengeToken(route_, client);
    EXPECT_TRUE(token);
    return "challenge_token=" + QueryEscape(*token) + "&secret=" + QueryEscape(secret);
  }
  struct Answer {
    bool handled;
    RecordingWriter w;
  };
  // Runs one submission to its end. A status_ still at 0 afterwards means that nothing was
  // written.
  Answer submit(AccessGate& g, http::Request r, const ingressTarget* t = nullptr) {
    Answer a;
    a.handled = RunCo(g.handleProtectionChallengeSubmission(a.w, r, t ? *t : route_));
    return a;
  }

  std::string hash_;
  ingressTarget route_;
  FakeClock clock_;
  std::atomic<int> compares_{0};
};

TEST_F(Submission, OnlyAMarkedPostToASecretRouteIsHandled) {
  auto g = gate();
  ingressTarget open = route_;
  // The handler wants the mode spelled exactly, unlike the fingerprint, which accepts " Pin ".
  open.ProtectionMode = "Password";  // not exactly "password"
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    const ingressTarget* target;
  } cases[] = {
      {"open route", "POST", "__kavren_protection=1", &open},
      {"GET", "GET", "__kavren_protection=1", nullptr},
      {"no marker", "POST", "", nullptr},
      {"marker 11", "POST", "__kavren_protection=11", nullptr},
      {"first marker value counts", "POST", "__kavren_protection=2&__kavren_protection=1", nullptr},
  };
  for (const Case& c : cases) {
    // The body holds a valid token and the right secret, so the method, marker or route alone must
    // be the reason for passing the request on.
    http::Request r = post("/", c.query, form(*g, "s3cret"));
    r.method = c.method;
    Answer a = submit(*g, std::move(r), c.target);
    EXPECT_FALSE(a.handled) << c.name;
    EXPECT_EQ(a.w.status_, 0) << c.name;
  }
  EXPECT_EQ(compares_, 0);
}

TEST_F(Submission, WithoutAnAPITokenEveryRequestGetsPlain503) {
  auto g = gate("  ");
  // With a key, an unmarked GET would be left to the caller; without one it is answered here, so a
  // protected route does not fall through.
  http::Request r = MakeRequest("GET", "/page");
  Answer a = submit(*g, std::move(r));
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.w.status_, 503);
  EXPECT_EQ(a.w.body_, std::string(kProtectionSigningUnavailable) + "\n");
}

TEST_F(Submission, BadFormsAndTokensAnswerThePageWith400) {
  auto g = gate();
  // Made before the clock moves, while the forms in the table are made after it. That makes this
  // the one token that is too old.
  std::string stale = form(*g, "s3cret");
  clock_.Advance(protectionChallengeTokenTTL + base::kSecond);
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    std::string remote;
  } cases[] = {
      {"bad escape in the body", "__kavren_protection=1", "secret=%zz", "198.51.100.7:1"},
      {"bad escape in the query", "__kavren_protection=1&x=%zz", form(*g, "s3cret"), "198.51.100.7:1"},
      {"no token", "__kavren_protection=1", "secret=s3cret", "198.51.100.7:1"},
      {"token of another client", "__kavren_protection=1", form(*g, "s3cret"), "203.0.113.50:1"},
      {"token older than ten minutes", "__kavren_protection=1", stale, "198.51.100.7:1"},
  };
  for (const Case& c : cases) {
    Answer a = submit(*g, post("/", c.query, c.body, c.remote));
    EXPECT_TRUE(a.handled) << c.name;
    EXPECT_EQ(a.w.status_, 400) << c.name;
    EXPECT_NE(a.w.body_.find("card is-error"), std::string::npos) << c.name;
    EXPECT_NE(a.w.body_.find("name=\"challenge_token\""), std::string::npos) << c.name;  // a fresh token
  }
  // These requests fail before the secret is looked at, so they neither cost a comparison nor
  // count toward a lockout.
  EXPECT_EQ(compares_, 0);
  EXPECT_EQ(g->Lockout().Size(), 0u);
}

TEST_F(Submission, CorrectSecretSetsTheCookieAndRedirectsOnTheSite) {
  auto g = gate();
  // The return value is decoded once and becomes the query: tab%3D2%26x%3D1 turns into tab=2&x=1.
  // The marker itself is dropped from the address.
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/app", "__kavren_protection=1", "/app"},
      {"/app", "__kavren_protection=1&return=tab%3D2%26x%3D1", "/app?tab=2&x=1"},
      // Regression: the decoded path of "/%5Cevil.example" is "/\evil.example", which browsers follow to
      // another host when it is sent back unescaped.
      {"/\\evil.example", "__kavren_protection=1", "/%5Cevil.example"},
      {"//evil.example", "__kavren_protection=1&return=a%3D1", "/evil.example?a=1"},
  };
  for (const Case& c : cases) {
    // The blanks around the secret are trimmed before the comparison, so this matches the hash of
    // "s3cret".
    Answer a = submit(*g, post(c.path, c.query, form(*g, " s3cret ")));
    ASSERT_TRUE(a.handled) << c.path;
    // 303 makes the browser fetch the Location with GET, so reloading the target does not send the
    // secret again.
    EXPECT_EQ(a.w.status_, 303) << c.path;
    EXPECT_EQ(a.w.header_.Get("Location"), c.location) << c.path;
    std::string cookie = a.w.header_.Get("Set-Cookie");
    http::Header back;
    back.Set("Cookie", cookie.substr(0, cookie.find(';')));
    EXPECT_TRUE(g->Signer().hasProtectionSession(back, route_)) << c.path;
  }
}

TEST_F(Submission, WrongSecretsCountAndTheLockoutRefusesWithoutComparing) {
  auto g = gate();
  // Four wrong secrets are still answered with 401; the fifth failure, the blank one below,
  // reaches the limit and gets 429.
  for (int i = 0; i < 4; ++i) {
    Answer a = submit(*g, post("/", "__kavren_protection=1", form(*g, "wrong")));
    EXPECT_EQ(a.w.status_, 401) << i;
    EXPECT_FALSE(a.w.header_.Has("Retry-After"));
  }
  // An empty secret counts too, without a comparison.
  Answer empty = submit(*g, post("/", "__kavren_protection=1", form(*g, "   ")));
  EXPECT_EQ(empty.w.status_, 429);
  EXPECT_EQ(compares_, 4);
  // The lock lasts 300 s from the fifth failure, so 10.6 s later 289.4 s remain.
  clock_.Advance(10 * base::kSecond + 600 * base::kMillisecond);
  // Even the right secret is refused while the lock holds, and the unchanged count shows it was
  // not compared.
  Answer locked = submit(*g, post("/", "__kavren_protection=1", form(*g, "s3cret")));
  EXPECT_EQ(locked.w.status_, 429);
  EXPECT_EQ(locked.w.header_.Get("Retry-After"), "289");  // 289.4 s left, fractions dropped
  EXPECT_EQ(compares_, 4);
  // A failed page nests the failed request's query into the next form address.
  Answer nested = submit(*g, post("/", "__kavren_protection=1&return=a%3D1", form(*g, "s3cret")));
  // The old query is escaped as a whole: its = becomes %3D, its & becomes %26, and the % already
  // in a%3D1 becomes %25, which gives a%253D1.
  EXPECT_NE(nested.w.body_.find("action=\"?__kavren_protection=1&amp;return=__kavren_protection%3D1%26return%3Da%253D1\""),
            std::string::npos);
}

}  // namespace
}  // namespace kavren::ingress
