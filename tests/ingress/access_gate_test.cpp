/*
 * Runs AccessGate::authorizeRequest against hand-built requests and compares the AccessDecision,
 * the lockout counts, the log lines and the coordinator calls with what a route should give. The
 * two fixtures differ in where the answer comes from: SecretGate compares a Basic secret with a
 * bcrypt hash, with failures counted locally or at a coordinator, while SessionGate looks up a
 * bearer session at a scripted coordinator. Both inject a fake clock and a captured log, so time
 * and log counts are exact and add up over the steps of one test. The later tests cover denial
 * answers, the rules engine, client address resolution and the real coordinator client against a
 * fake process. A status of 0 in a decision means the request is allowed.
 */
#include "ingress/access_gate.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"

#include "base/base64.h"
#include "ingress/client_addr.h"
#include "ingress/coord_calls.h"
#include "support/fake_coordinator_process.h"
#include "ingress/gate_test_util.h"
#include "server/logger.h"
#include "support/line_clock.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

using gatetest::FakeClock;
using gatetest::FakeCoordinator;
using gatetest::LogCapture;
using gatetest::MakeRequest;
using gatetest::RecordingWriter;
using gatetest::RunCo;
using gatetest::SecretTarget;

// Encodes the whole argument as it stands, so callers can leave out the colon, leave the user name
// empty or embed a NUL to build odd credentials that are still valid base64.
std::string basic(std::string_view userColonSecret) { return "Basic " + base::Base64StdEncode(userColonSecret); }

// ---- bcrypt ----

struct HashSource {
  // Also test data: the expected hash prefix is cut out of it, so it has to contain the variant
  // from its first '$' on.
  const char* name;
  // Returns an empty string when the hash could not be made, and the test then skips this source.
  std::function<std::string(const std::string&)> make;
};

// Hashes the same secret with up to three tools and checks that the right secret matches and that
// a change of case, an empty secret, a tail behind a NUL or a changed hash does not.
TEST(Bcrypt, MatchesHashesOfEveryVariantAndRefusesNUL) {
  std::vector<HashSource> sources = {
      {"htpasswd $2y$", [](const std::string& s) { return gatetest::HtpasswdHash(s); }},
      {"python $2b$", [](const std::string& s) { return gatetest::PythonHash(s, "$2b$"); }},
      {"python $2a$", [](const std::string& s) { return gatetest::PythonHash(s, "$2a$"); }},
  };
  int made = 0;
  for (const HashSource& src : sources) {
    std::string hash = src.make("s3cret");
    if (hash.empty()) continue;  // that tool is not installed here
    ++made;
    // Takes the four characters from the first '$' in the name: in "htpasswd $2y$" that is index
    // 9, giving "$2y$". Without this check a tool that wrote another variant would leave the named
    // one untested.
    EXPECT_EQ(hash.substr(0, 4), std::string(src.name).substr(std::string(src.name).find('$'), 4)) << src.name;
    EXPECT_TRUE(bcryptMatches("s3cret", hash)) << src.name;
    EXPECT_FALSE(bcryptMatches("s3creT", hash)) << src.name;
    EXPECT_FALSE(bcryptMatches("", hash)) << src.name;
    // crypt_r would stop at the NUL and accept this as "s3cret".
    EXPECT_FALSE(bcryptMatches(std::string("s3cret\0tail", 11), hash)) << src.name;
    EXPECT_FALSE(bcryptMatches("s3cret", hash + " ")) << src.name;  // the hash as stored
  }
  // Sources that cannot make a hash are skipped one by one, so without this bound the loop could
  // skip them all and the test would pass having compared nothing.
  ASSERT_GE(made, 1) << "htpasswd (apache2-utils) is needed to make bcrypt hashes";
  // Strings that are not bcrypt hashes, one of them with the $1$ prefix of MD5 crypt, must come
  // back as no match.
  EXPECT_FALSE(bcryptMatches("x", "$1$saltsalt$notbcrypt"));
  EXPECT_FALSE(bcryptMatches("x", "plain"));
}

// ---- Shared-secret routes ----

class SecretGate : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a machine that lacks the tool
  // reports one clear failure instead of a series of wrong statuses.
  void SetUp() override {
    hash_ = gatetest::HtpasswdHash("s3cret");
    colonHash_ = gatetest::HtpasswdHash("pa:ss");
    ASSERT_FALSE(hash_.empty()) << "htpasswd (apache2-utils) is needed";
  }
  // With the default arguments the gate has no coordinator and counts failures in its own lockout;
  // passing a coordinator and a URL moves the counts there. The options hold callbacks into the
  // fixture, so the gate must not outlive it.
  std::unique_ptr<AccessGate> gate(std::shared_ptr<const CoordinatorCaller> coord = nullptr,
                                   std::string url = "") {
    AccessGateOptions o;
    o.coordinatorURL = std::move(url);
    o.apiToken = "node-token";
    o.coordinator = std::move(coord);
    o.logger = logs_.Logger();
    o.now = clock_.Func();
    // Counts before it runs the real comparison. That lets a test tell a request refused up front
    // from one whose secret was compared and found wrong, even where both get the same status.
    o.verifier = [this](std::string_view secret, std::string_view hash) {
      compares_++;
      return bcryptMatches(secret, hash);
    };
    return std::make_unique<AccessGate>(std::move(o));
  }
  // Runs one request to its decision. An empty auth sends no Authorization header at all, and the
  // default remote address is the one that failures() looks up.
  AccessDecision attempt(AccessGate& g, const ingressTarget& t, const std::string& auth,
                         std::string remote = "198.51.100.7:40000") {
    http::Request r = MakeRequest("GET", "/", "", std::move(remote));
    if (!auth.empty()) r.header.Set("Authorization", auth);
    return RunCo(g.authorizeRequest(r, t));
  }
  int64_t failures(AccessGate& g, const ingressTarget& t) {
    auto e = g.Lockout().Get(basicAuthKey("198.51.100.7", t.ID));
    return e ? e->Failures : 0;
  }

  std::string hash_, colonHash_;
  FakeClock clock_;
  LogCapture logs_;
  // Atomic because the verifier can run on a pool thread while the test thread reads the count.
  std::atomic<int> compares_{0};
};

// Separates headers that hold no usable secret, which get 401 and leave the lockout alone, from
// well-formed credentials with a wrong secret, which get 401 and count as one failure.
TEST_F(SecretGate, BasicHeaderTable) {
  struct Case {
    const char* name;
    std::string header;
    // Picks the hash of "pa:ss" instead of "s3cret", to show that the credential is split at its
    // first colon: "user:pa:ss" yields the secret "pa:ss".
    bool colonRoute;
    int status;  // 0: allowed
    int64_t failuresAfter;
  };
  std::string b64 = base::Base64StdEncode("user:s3cret");
  // Ten bytes are one more than a multiple of three, so the base64 text ends in "==". The row with
  // missing padding cuts those two characters off, which needs an input that really has them.
  std::string tenBytes = base::Base64StdEncode("ab:s3cret!");
  ASSERT_EQ(tenBytes.substr(tenBytes.size() - 2), "==");
  // The NUL row passes the length 13 (5 for "user:", 6 for "s3cret", then the NUL and 'x'),
  // because a plain literal would end at the NUL and become the correct secret.
  std::vector<Case> cases = {
      {"correct", "Basic " + b64, false, 0, 0},
      {"outer blanks and inner blanks trimmed", "  Basic    " + b64 + "  ", false, 0, 0},
      {"any user name", basic("someone-else:s3cret"), false, 0, 0},
      {"empty user name", basic(":s3cret"), false, 0, 0},
      {"scheme lower case", "basic " + b64, false, 401, 0},
      {"scheme upper case", "BASIC " + b64, false, 401, 0},
      {"other scheme", "Bearer " + b64, false, 401, 0},
      {"no blank after scheme", "Basic" + b64, false, 401, 0},
      {"padding missing", "Basic " + tenBytes.substr(0, tenBytes.size() - 2), false, 401, 0},
      {"not base64", "Basic %%%", false, 401, 0},
      {"no colon", basic("users3cret"), false, 401, 0},
      {"nothing after the colon", basic("user:"), false, 401, 0},
      {"no header", "", false, 401, 0},
      {"wrong secret counts", basic("user:wrong"), false, 401, 1},
      {"secret with a NUL counts and fails", basic(std::string("user:s3cret\0x", 13)), false, 401, 1},
      {"secret after the first colon", basic("user:pa:ss"), true, 0, 0},
      {"colon in the user part is not possible", basic("user:pa:ss"), false, 401, 1},
  };
  for (const Case& c : cases) {
    // A new gate for each row starts the lockout at zero; with a shared one the wrong-secret rows
    // would add up and failuresAfter would depend on the order of the table.
    auto g = gate();
    ingressTarget t = SecretTarget("password", c.colonRoute ? colonHash_ : hash_);
    AccessDecision d = attempt(*g, t, c.header);
    EXPECT_EQ(d.allowed, c.status == 0) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(failures(*g, t), c.failuresAfter) << c.name;
  }
}

TEST_F(SecretGate, PinRouteUsesThePinHashAndBlankHashForbids) {
  auto g = gate();
  ingressTarget pin = SecretTarget("pin", hash_);
  // Text that is no hash, so the attempt can pass only if the gate compares against the pin's own
  // hash.
  pin.PasswordHash = "unused";
  EXPECT_TRUE(attempt(*g, pin, basic("x:s3cret")).allowed);
  ingressTarget blank = SecretTarget("password", "   ");
  AccessDecision d = attempt(*g, blank, basic("x:s3cret"));
  EXPECT_EQ(d.status, 403);
  // The one comparison is the pin's. The route with a blank hash was refused with 403 before the
  // verifier ran, even though the request carried a secret.
  EXPECT_EQ(compares_, 1);
  // "Password" is not the mode "password": the route is open.
  ingressTarget other = SecretTarget("Password", hash_);
  EXPECT_TRUE(attempt(*g, other, "").allowed);
}

TEST_F(SecretGate, FifthWrongSecretLocksOutAndLaterOnesAreNotCompared) {
  auto g = gate();
  ingressTarget t = SecretTarget("password", hash_);
  // Failures one to four get 401. The fifth, below, is still compared but already answered with
  // 429, because it is the one that sets the lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(*g, t, basic("u:bad")).status, 401) << i;
  EXPECT_EQ(attempt(*g, t, basic("u:bad")).status, 429);
  EXPECT_EQ(compares_, 5);
  EXPECT_EQ(attempt(*g, t, basic("u:s3cret")).status, 429);  // even the right secret
  EXPECT_EQ(compares_, 5);
  // The first failure's line; the next three are held back by the line bound.
  EXPECT_EQ(logs_.Count("\"msg\":\"ingress_basic_auth_failure\""), 1u);
  EXPECT_EQ(logs_.Count("\"msg\":\"ingress_basic_auth_blocked\""), 1u);
  // Another client is not affected.
  EXPECT_TRUE(attempt(*g, t, basic("u:s3cret"), "203.0.113.9:1").allowed);
  // 300 seconds on the fake clock are enough for the lock to lapse. The right secret then passes
  // and clears the count, so the client starts again from zero.
  clock_.Advance(300 * base::kSecond);
  EXPECT_TRUE(attempt(*g, t, basic("u:s3cret")).allowed);
  EXPECT_EQ(failures(*g, t), 0);
}

// The lockout holds one address to a few failures, but any number of addresses can send wrong secrets:
// of a flood one line of each id goes out, and the next past the interval carries the count held back.
TEST_F(SecretGate, FailureLinesOfAFloodFromManyAddressesAreBounded) {
  testsupport::LineClock lineClock;
  auto g = gate();
  ingressTarget t = SecretTarget("password", hash_);
  constexpr int kAddresses = 12;
  // Gives each index its own client address and so its own lockout entry. Index kAddresses is not
  // used in the first loop and serves later as a fresh client.
  auto source = [](int i) { return "203.0.113." + std::to_string(i) + ":40000"; };
  // Each address makes four failures answered 401 and a fifth answered 429. Over 12 addresses that
  // comes to 48 failure events and 12 blocked events, of which one line each is written.
  for (int i = 0; i < kAddresses; ++i) {
    for (int k = 0; k < 4; ++k) ASSERT_EQ(attempt(*g, t, basic("u:bad"), source(i)).status, 401) << i;
    ASSERT_EQ(attempt(*g, t, basic("u:bad"), source(i)).status, 429) << i;
  }
  const std::string failure = "\"msg\":\"ingress_basic_auth_failure\"";
  const std::string blocked = "\"msg\":\"ingress_basic_auth_blocked\"";
  EXPECT_EQ(logs_.Count(failure), 1u);
  EXPECT_EQ(logs_.Count(blocked), 1u);
  // The number held back is carried by the next line that gets out, so nothing mentions it while
  // the interval is still running.
  EXPECT_EQ(logs_.Count("\"suppressed\""), 0u);

  lineClock.PassInterval();
  for (int k = 0; k < 4; ++k) ASSERT_EQ(attempt(*g, t, basic("u:bad"), source(kAddresses)).status, 401);
  ASSERT_EQ(attempt(*g, t, basic("u:bad"), source(kAddresses)).status, 429);
  ASSERT_EQ(logs_.Count(failure), 2u);
  ASSERT_EQ(logs_.Count(blocked), 2u);
  std::vector<nlohmann::json> next;
  {
    // The captured lines are read under the capture's own mutex, as they may be written from
    // another thread.
    std::lock_guard lock(*logs_.mu);
    for (const auto& line : *logs_.lines) {
      if (line.find("\"suppressed\"") != std::string::npos) next.push_back(nlohmann::json::parse(line));
    }
  }
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["msg"], "ingress_basic_auth_failure");
  EXPECT_EQ(next[0]["client_ip"], "203.0.113.12");
  // 12 * 4 - 1 = 47: of the 48 failures in the flood the first was written and the rest held back.
  // The fifth attempt of each address is not among them, since it logs as blocked.
  EXPECT_EQ(next[0]["suppressed"], kAddresses * 4 - 1);
  EXPECT_EQ(next[1]["msg"], "ingress_basic_auth_blocked");
  // 12 - 1 = 11: the two message ids are bounded and counted apart, so the 47 held-back failures
  // do not show up here.
  EXPECT_EQ(next[1]["suppressed"], kAddresses - 1);
}

// Regression: the lockout was checked, then bcrypt ran, then the failure was counted, so parallel guesses
// all passed the check before any was counted and an attacker got as many guesses as requests in flight.
TEST_F(SecretGate, ParallelWrongGuessesAreCountedBeforeTheirComparison) {
  auto g = gate();
  ingressTarget t = SecretTarget("password", hash_);
  asio::io_context io;
  std::vector<int> statuses;
  std::vector<http::Request> requests;
  requests.reserve(20);
  for (int i = 0; i < 20; ++i) {
    requests.push_back(MakeRequest("GET", "/"));
    requests.back().header.Set("Authorization", basic("u:guess" + std::to_string(i)));
  }
  // Spawned in a second loop, once the vector is complete, because the coroutines refer to its
  // elements. The index is captured by value, since the loop variable is gone by the time io.run()
  // starts them.
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          AccessDecision d = co_await g->authorizeRequest(requests[i], t);
          statuses.push_back(d.status);
        },
        asio::detached);
  }
  // A single thread runs the context and resumes all the coroutines, so they can append to
  // statuses without a lock.
  io.run();
  ASSERT_EQ(statuses.size(), 20u);
  // Of the 20 guesses four are counted and get 401, the fifth sets the lock and gets 429, and the
  // other 15 get 429 without a comparison: 4 + 16.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 4);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 16);
  EXPECT_EQ(compares_, 5);  // every one of the 20 went through the lockout; only 5 reached bcrypt
  // Guesses refused by the lock are not added to the count, which stays at 5 and not 20.
  EXPECT_EQ(failures(*g, t), 5);
}

// The coordinator's lockout as a model: 5 failures block, a success clears.
class CountingCoordinator : public CoordinatorCaller {
 public:
  // Updates the count first and then answers with the resulting state, so the report of the fifth
  // failure itself comes back as blocked. The action is found as raw text, which relies on the
  // gate writing its JSON without blanks. The lock is held to the end, which is fine as nothing
  // here suspends.
  asio::awaitable<base::Result<CoordinatorAnswer>> Call(base::ContextPtr, CoordinatorRequest req) const override {
    std::lock_guard lock(mu_);
    if (req.Method == "POST" && req.Body.find(R"("action":"failure")") != std::string::npos) ++failures_;
    if (req.Method == "POST" && req.Body.find(R"("action":"success")") != std::string::npos) failures_ = 0;
    bool blocked = failures_ >= 5;
    co_return CoordinatorAnswer{200, blocked ? R"({"blocked":true,"retry_after_seconds":300})" : "{}"};
  }
  mutable int failures_ = 0;  // read after the run
  mutable std::mutex mu_;
};

// Regression: with the counts at the coordinator, its lookup and the failure report are separate calls with
// bcrypt between them, so every parallel guess passed the lookup before the first failure was reported.
TEST_F(SecretGate, ParallelGuessesAtTheCoordinatorAreComparedOneAtATime) {
  auto coord = std::make_shared<CountingCoordinator>();
  // One below the limit. If a wrong guess were reported before the success of the first request,
  // that guess would set the lock and the right secret would be refused.
  coord->failures_ = 4;
  auto g = gate(coord, "https://coord.example");
  ingressTarget t = SecretTarget("password", hash_);
  asio::io_context io;
  std::vector<http::Request> requests;
  std::vector<int> statuses;
  for (int i = 0; i < 12; ++i) {
    requests.push_back(MakeRequest("GET", "/"));
    requests.back().header.Set("Authorization", basic(i == 0 ? "u:s3cret" : "u:guess" + std::to_string(i)));
  }
  // Starts after the vector has its final size, because push_back could move the elements that the
  // coroutines refer to. Here r is itself a reference, so capturing it binds to the element and
  // not to something that ends with the loop pass.
  for (auto& r : requests) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { statuses.push_back((co_await g->authorizeRequest(r, t)).status); },
        asio::detached);
  }
  io.run();
  // The first in line is the right secret: it clears the count, four wrong guesses follow, the fifth locks
  // the client out and the rest are refused before their comparison.
  ASSERT_EQ(statuses.size(), 12u);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 4);
  // The fifth wrong guess is told "blocked" by its own failure report, and the six behind it by
  // their lookup: 1 + 6 = 7. With one allowed and four answered 401 that makes the 12.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 7);
  // One right secret and five wrong ones were compared; the remaining six were turned away at the
  // lookup.
  EXPECT_EQ(compares_, 6);
  EXPECT_EQ(coord->failures_, 5);
  // A client's place in the queue is dropped once its last request is done; an entry left behind
  // would make the table grow with the number of clients seen.
  EXPECT_EQ(g->Turns().Size(), 0u);
}

// A flood of comparisons fills the bcrypt pool, not the blocking pool that flushes and file writes share.
TEST_F(SecretGate, ComparisonsDoNotOccupyTheBlockingPool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  AccessGateOptions o;
  o.apiToken = "node-token";
  // Holds its thread until the test releases it, so whichever pool runs the comparisons stays
  // occupied for as long as the test needs.
  o.verifier = [&](std::string_view, std::string_view) {
    ++started;
    released.wait();
    return false;
  };
  AccessGate g(std::move(o));
  ingressTarget t = SecretTarget("password", hash_);
  // Meant to exceed the number of threads a pool would have: with 8 hardware threads it is 40.
  // hardware_concurrency() may return 0, and the added 8 still leaves some guesses then.
  const int guesses = int(std::thread::hardware_concurrency()) * 4 + 8;  // from distinct clients: no queueing
  std::vector<http::Request> requests;
  for (int i = 0; i < guesses; ++i) {
    std::string remote = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1";
    requests.push_back(MakeRequest("GET", "/", "", remote));
    requests.back().header.Set("Authorization", basic("u:guess"));
  }
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do yet, since the runner thread starts
  // before the first coroutine is spawned.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (auto& r : requests) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await g.authorizeRequest(r, t); }, asio::detached);
  }
  // Each guess runs up to its comparison before the next one starts: past this point all are queued.
  std::promise<void> spawned;
  asio::post(io, [&] { spawned.set_value(); });
  spawned.get_future().wait();
  // Runs on a thread of its own because RunCo blocks until the job is done; on the test thread a
  // full pool would hang the test instead of failing it.
  auto flush = std::async(std::launch::async, [] {
    return RunCo(base::RunBlocking(base::DefaultBlockingPool(), [] { return 7; }));
  });
  // The result is only stored here and asserted after the join. A fatal assertion at this point
  // would leave the verifiers waiting and destroy a thread that is still joinable, which ends the
  // process.
  bool flushed = flush.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Shows that at least one comparison had begun; otherwise the flush could have got through
  // merely because nothing was held up yet.
  EXPECT_GT(started, 0);
  // The order matters: the comparisons must return before their coroutines can finish, and the
  // work guard must go before io.run() can end, so joining any earlier would wait forever.
  release.set_value();
  work.reset();
  runner.join();
  ASSERT_TRUE(flushed) << "a blocking-pool job waited behind the comparisons";
  EXPECT_EQ(flush.get(), 7);
}

TEST_F(SecretGate, ProtectionSessionPassesWhileLockedOut) {
  auto g = gate();
  ingressTarget t = SecretTarget("password", hash_);
  for (int i = 0; i < 5; ++i) (void)attempt(*g, t, basic("u:bad"));
  auto cookie = g->Signer().protectionSessionCookie(t);
  ASSERT_TRUE(cookie);
  http::Request r = MakeRequest("GET", "/");
  // Keeps the name=value pair in front of the first ';', as a browser sends back only that and not
  // the attributes. The request carries no Authorization header, so the cookie alone has to get it
  // past the lock.
  r.header.Set("Cookie", cookie->substr(0, cookie->find(';')));
  EXPECT_TRUE(RunCo(g->authorizeRequest(r, t)).allowed);
}

TEST_F(SecretGate, CoordinatorHoldsTheLockout) {
  auto coord = std::make_shared<FakeCoordinator>();
  auto g = gate(coord, "https://coord.example/");
  ingressTarget t = SecretTarget("password", hash_);
  std::string state(kProtectionStatePath);

  // The script answers both the lookup and the report, as they share a path and differ in their
  // method.
  coord->Set(state, {200, R"({"blocked":false})"});
  EXPECT_TRUE(attempt(*g, t, basic("u:s3cret")).allowed);
  auto calls = coord->Calls();
  // One request with the right secret costs two calls: a lookup before the comparison and a
  // success report after it, which lets the coordinator clear its count.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Method, "GET");
  EXPECT_EQ(calls[0].Path, state + "?target_id=svc-1&client_ip=198.51.100.7");
  EXPECT_FALSE(calls[0].Authorization);  // the node's own token
  EXPECT_EQ(calls[1].Method, "POST");
  EXPECT_EQ(calls[1].Body, R"({"target_id":"svc-1","client_ip":"198.51.100.7","action":"success"})");
  EXPECT_EQ(g->Lockout().Size(), 0u);  // nothing kept locally

  coord->Set(state, {200, R"({"blocked":true,"retry_after_seconds":42,"failures":5})"});
  AccessDecision blocked = attempt(*g, t, basic("u:s3cret"));
  EXPECT_EQ(blocked.status, 429);

  // When the state cannot be read the gate refuses with 503 although the secret is right.
  // Admitting here would switch the lockout off whenever the coordinator has trouble.
  coord->Set(state, {500, "oops"});
  EXPECT_EQ(attempt(*g, t, basic("u:s3cret")).status, 503);
  EXPECT_EQ(logs_.Count("\"msg\":\"ingress_protection_state_unavailable\""), 1u);
  coord->Set(state, {200, "not json"});
  EXPECT_EQ(attempt(*g, t, basic("u:s3cret")).status, 503);
}

TEST_F(SecretGate, CoordinatorFailureReportDecides) {
  // The lookup answers "not blocked"; the failure report answers "blocked" (or fails).
  class Split : public CoordinatorCaller {
   public:
    asio::awaitable<base::Result<CoordinatorAnswer>> Call(base::ContextPtr, CoordinatorRequest req) const override {
      if (req.Method == "GET") co_return CoordinatorAnswer{200, "{}"};
      if (failReport) co_return CoordinatorAnswer{502, ""};
      co_return CoordinatorAnswer{200, R"({"blocked":true,"failures":5})"};
    }
    // Changed through the shared pointer after the gate was built; the gate sees it because both
    // hold the same object.
    bool failReport = false;
  };
  auto coord = std::make_shared<Split>();
  auto g = gate(coord, "https://coord.example");
  ingressTarget t = SecretTarget("password", hash_);
  AccessDecision d = attempt(*g, t, basic("u:bad"));
  // The lookup had let the request through, so this 429 can come only from the answer to the
  // failure report.
  EXPECT_EQ(d.status, 429);
  EXPECT_TRUE(d.credentialRejected);
  EXPECT_EQ(logs_.Count("\"msg\":\"ingress_basic_auth_blocked\""), 1u);
  coord->failReport = true;
  // The secret is wrong here too, but a failure that could not be recorded must not turn into a
  // plain 401, which would allow uncounted guesses.
  EXPECT_EQ(attempt(*g, t, basic("u:bad")).status, 503);
}

// ---- User and team routes ----

class SessionGate : public ::testing::Test {
 protected:
  // An empty url makes the gate act as standalone even though a coordinator object is still set.
  // The gate copies coord_ when it is built, so a test that replaces coord_ has to build a new
  // gate afterwards.
  std::unique_ptr<AccessGate> gate(std::string url = "https://coord.example") {
    AccessGateOptions o;
    o.coordinatorURL = std::move(url);
    o.apiToken = "node-token";
    o.coordinator = coord_;
    o.logger = logs_.Logger();
    o.now = clock_.Func();
    return std::make_unique<AccessGate>(std::move(o));
  }
  // Either list is enough for entry: user "alice", or anyone in "team-ops". No protection mode is
  // set, so the session decides.
  ingressTarget userRoute() {
    ingressTarget t;
    t.ID = "svc-u";
    t.PublicHost = "app.example.com";
    t.Path = "/";
    t.AllowedUserIDs = {"alice"};
    t.AllowedTeamIDs = {"team-ops"};
    return t;
  }
  // Builds the session JSON by joining strings without escaping, so ids must not contain quotes.
  // Teams {"x", "team-ops"} become ["x","team-ops"], and an empty list becomes []. A version of 0
  // stands for a session that has none.
  void answerSession(std::string user, std::vector<std::string> teams, int64_t version,
                     std::string expires = "2026-03-01T13:00:00Z") {
    std::string teamJSON;
    for (const auto& tm : teams) teamJSON += (teamJSON.empty() ? "\"" : ",\"") + tm + "\"";
    coord_->Set(std::string(kAuthSessionPath),
                {200, R"({"expires_at":")" + expires + R"(","user":{"id":")" + user + R"(","team_ids":[)" +
                          teamJSON + R"(]},"session_version":)" + std::to_string(version) + "}"});
  }
  AccessDecision ask(AccessGate& g, const std::string& auth) {
    http::Request r = MakeRequest("GET", "/");
    if (!auth.empty()) r.header.Set("Authorization", auth);
    return RunCo(g.authorizeRequest(r, userRoute()));
  }
  std::shared_ptr<FakeCoordinator> coord_ = std::make_shared<FakeCoordinator>();
  FakeClock clock_;
  LogCapture logs_;
};

TEST_F(SessionGate, AnswersByUserTeamAndCoordinatorStatus) {
  struct Case {
    const char* name;
    std::optional<FakeCoordinator::Script> script;  // nullopt: the session answer below
    std::string user;
    std::vector<std::string> teams;
    int status;
    bool credentialRejected;
  };
  // A 401 or 403 from the coordinator is a verdict on the credential and becomes 401 with
  // credentialRejected set. A 500, an unreachable coordinator or an undecodable body says nothing
  // about the credential and becomes 502 with the flag clear.
  std::vector<Case> cases = {
      {"allowed user", std::nullopt, "alice", {}, 0, false},
      {"allowed team", std::nullopt, "bob", {"x", "team-ops"}, 0, false},
      {"user names are case-sensitive", std::nullopt, "Alice", {"Team-Ops"}, 403, false},
      {"coordinator refuses with 401", FakeCoordinator::Script{401, ""}, "", {}, 401, true},
      {"coordinator refuses with 403", FakeCoordinator::Script{403, ""}, "", {}, 401, true},
      {"coordinator errs", FakeCoordinator::Script{500, ""}, "", {}, 502, false},
      {"coordinator unreachable", FakeCoordinator::Script{0, "", true}, "", {}, 502, false},
      {"undecodable session", FakeCoordinator::Script{200, R"({"user":"alice"})"}, "", {}, 502, false},
  };
  for (const Case& c : cases) {
    // Replaced before gate() is called, because the gate takes its copy of the pointer there; a
    // fresh fake also drops the previous row's script.
    coord_ = std::make_shared<FakeCoordinator>();
    auto g = gate();
    if (c.script) {
      coord_->Set(std::string(kAuthSessionPath), *c.script);
    } else {
      answerSession(c.user, c.teams, 0);
    }
    AccessDecision d = ask(*g, "Bearer user-token");
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.credentialRejected, c.credentialRejected) << c.name;
    // A decoded session is cached whatever the route then decides, so the 403 for "Alice" still
    // leaves one entry. Refused, failed and undecodable answers leave none, so the next request
    // asks again.
    EXPECT_EQ(g->SessionCacheSize(), c.script && c.script->status != 200 ? 0u : (d.status == 502 ? 0u : 1u))
        << c.name;
  }
}

TEST_F(SessionGate, SessionCallCarriesTheClientsCredentialAndIsCached) {
  auto g = gate();
  answerSession("alice", {}, 0);
  EXPECT_TRUE(ask(*g, "Bearer user-token").allowed);
  EXPECT_TRUE(ask(*g, "Bearer user-token").allowed);
  auto calls = coord_->Calls();
  // The second request was answered from the cache, so the coordinator saw one call for two
  // admissions.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Path, kAuthSessionPath);
  EXPECT_EQ(calls[0].Authorization, "Bearer user-token");
  // No header: refused without asking anyone.
  AccessDecision none = ask(*g, "");
  EXPECT_EQ(none.status, 401);
  EXPECT_FALSE(none.credentialRejected);
  EXPECT_EQ(coord_->Calls().size(), 1u);
}

TEST_F(SessionGate, ExpiredOrRevokedSessionsAreFetchedAgain) {
  auto g = gate();
  answerSession("alice", {}, 3, "2026-03-01T12:01:00Z");
  EXPECT_TRUE(ask(*g, "Bearer a").allowed);
  // Moves the fake clock beyond the 12:01 expiry of the cached session. The same header then has
  // to cause a second fetch.
  clock_.Advance(2 * base::kMinute);
  answerSession("alice", {}, 3, "2026-03-01T14:00:00Z");
  EXPECT_TRUE(ask(*g, "Bearer a").allowed);
  EXPECT_EQ(coord_->CountCalls(std::string(kAuthSessionPath)), 2u);

  // The cached session has version 3, so learning of version 4 revokes it well before it expires.
  // The next request fetches again and gets bob, whose 403 proves that the cached alice was not
  // used.
  g->updateSessionVersion("alice", 4);
  answerSession("bob", {}, 4);  // the fresh session no longer qualifies
  EXPECT_EQ(ask(*g, "Bearer a").status, 403);
  EXPECT_EQ(coord_->CountCalls(std::string(kAuthSessionPath)), 3u);

  // A session without a version is never treated as revoked.
  answerSession("carol", {"team-ops"}, 0);
  EXPECT_TRUE(ask(*g, "Bearer c").allowed);
  g->updateSessionVersion("carol", 9);
  EXPECT_TRUE(ask(*g, "Bearer c").allowed);
  EXPECT_EQ(coord_->CountCalls(std::string(kAuthSessionPath)), 4u);
}

TEST_F(SessionGate, StandaloneNodeForbidsAndSaysWhy) {
  auto g = gate("");
  AccessDecision d = ask(*g, "Bearer t");
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(logs_.Count("\"msg\":\"auth_unavailable_standalone\""), 1u);
  EXPECT_TRUE(coord_->Calls().empty());
}

TEST_F(SessionGate, VersionPollUpdatesAndLogsBadAnswers) {
  auto g = gate();
  std::string path(kAuthSessionVersionsPath);
  coord_->Set(path, {503, R"({"alice":4,"bob":2})"});  // decoded whatever the status
  gatetest::RunCoVoid(g->pollSessionVersionsOnce(base::Context::Background()));
  // A session is revoked when its version is below the known one: 3 is below 4, while bob's 2
  // equals the known 2 and stays valid.
  EXPECT_TRUE(g->isSessionRevoked("alice", 3));
  EXPECT_FALSE(g->isSessionRevoked("bob", 2));
  coord_->Set(path, {200, R"({"alice":"five"})"});
  gatetest::RunCoVoid(g->pollSessionVersionsOnce(base::Context::Background()));
  EXPECT_EQ(logs_.Count("\"msg\":\"session_version_decode_error\""), 1u);
  // An answer that cannot be decoded leaves the versions learned earlier in place, so a revoked
  // session does not become valid again.
  EXPECT_TRUE(g->isSessionRevoked("alice", 3));
  coord_->Set(path, {0, "", true});
  gatetest::RunCoVoid(g->pollSessionVersionsOnce(base::Context::Background()));
  EXPECT_EQ(logs_.Count("\"msg\":\"session_version_poll_error\""), 1u);
  // Without a coordinator the poll returns at once.
  auto standalone = gate("");
  // Nothing is expected of the result: the check is that the call comes back at all.
  gatetest::RunCoVoid(standalone->pollSessionVersions(base::Context::Background()));
}

// ---- Denial answers ----

// Regression: a browser that merely opened a user-restricted route (no credential) was logged as an
// "auth_failure", and the ban jail reading those lines banned ordinary visitors.
TEST_F(SessionGate, AuthFailureEventOnlyForARefusedCredential) {
  auto g = gate();
  coord_->Set(std::string(kAuthSessionPath), {401, ""});
  ingressTarget t = userRoute();
  struct Case {
    const char* name;
    std::string auth;
    // The number of event lines this row adds. The log is shared by both rows, so the loop
    // compares against a running total.
    std::size_t events;
  } cases[] = {{"no credential", "", 0}, {"refused credential", "Bearer stale", 1}};
  std::size_t total = 0;
  for (const Case& c : cases) {
    http::Request r = MakeRequest("GET", "/");
    if (!c.auth.empty()) r.header.Set("Authorization", c.auth);
    AccessDecision d = RunCo(g->authorizeRequest(r, t));
    RecordingWriter w;
    gatetest::RunCoVoid(g->answerDenial(w, r, t, d));
    EXPECT_EQ(w.status_, 401) << c.name;
    EXPECT_TRUE(w.body_.empty()) << c.name;
    total += c.events;
    EXPECT_EQ(logs_.Count("\"msg\":\"security_event event=auth_failure ip=198.51.100.7"), total) << c.name;
  }
}

TEST_F(SessionGate, DenialTableForOpenAndSecretRoutes) {
  auto g = gate();
  std::string state(kProtectionStatePath);
  coord_->Set(state, {200, R"({"blocked":true,"retry_after_seconds":17})"});
  struct Case {
    const char* mode;
    // The status placed in the decision, 0 included, which answerDenial turns into 401 on a
    // password route; wantStatus is what the client then sees.
    int status;
    int wantStatus;
    bool page;
    const char* reportReason;  // nullptr: no report
    const char* event;         // nullptr: no security event
    const char* retryAfter;
  } cases[] = {
      {"password", 0, 401, true, "Unauthorized", nullptr, ""},
      {"pin", 403, 403, true, "Forbidden", nullptr, ""},
      {"password", 429, 429, true, "Too Many Requests", nullptr, "17"},
      {"password", 503, 503, true, nullptr, nullptr, ""},
      {"", 403, 403, false, "forbidden", "auth_denied", ""},
      {"", 502, 502, false, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    coord_->Set(state, {200, R"({"blocked":true,"retry_after_seconds":17})"});
    // The fake and the log keep what earlier rows left, so each row is judged by the difference
    // from these two counts.
    std::size_t postsBefore = 0;
    for (const auto& call : coord_->Calls()) postsBefore += call.Method == "POST";
    std::size_t deniedBefore = logs_.Count("security_event event=auth_denied");
    ingressTarget t = userRoute();
    t.ProtectionMode = c.mode;
    http::Request r = MakeRequest("GET", "/");
    RecordingWriter w;
    // The decision is built by hand instead of by authorizeRequest, so statuses can be paired with
    // modes directly and the POSTs counted below come from the denial alone.
    gatetest::RunCoVoid(g->answerDenial(w, r, t, AccessDecision{false, c.status, false}));
    EXPECT_EQ(w.status_, c.wantStatus) << c.mode << c.status;
    // A route with a protection mode answers with a page holding a form for the secret; an open
    // route answers without one, as there is nothing to enter.
    EXPECT_EQ(w.body_.find("<form") != std::string::npos, c.page) << c.mode << c.status;
    EXPECT_EQ(w.header_.Get("Retry-After"), c.retryAfter) << c.mode << c.status;
    std::vector<CoordinatorRequest> posts;
    for (const auto& call : coord_->Calls()) {
      if (call.Method == "POST") posts.push_back(call);
    }
    ASSERT_EQ(posts.size() - postsBefore, c.reportReason ? 1u : 0u) << c.mode << c.status;
    if (c.reportReason) {
      EXPECT_NE(posts.back().Body.find(std::string("\"action\":\"denied\",\"reason\":\"") + c.reportReason + "\""),
                std::string::npos)
          << posts.back().Body;
    }
    EXPECT_EQ(logs_.Count("security_event event=auth_denied") - deniedBefore, c.event ? 1u : 0u);
  }
}

// ---- Rules engine ----

TEST(RulesEngine, FirstMatchingRuleDecides) {
  auto engine = NewRulesEngine({
      {"drop", {"not-a-cidr", "10.0.0.0/33"}, {}, {}, {}, {}},  // matches no address
      {"drop", {}, {"/"}, {"RU"}, {}, {}},                      // countries: never matches
      {"drop", {}, {"/"}, {}, {"AS1"}, {}},                     // ASNs: never matches
      {"accept", {"192.0.2.0/24"}, {"/admin"}, {}, {}, {}},
      {"drop", {"192.0.2.0/24", "2001:db8::/32"}, {}, {}, {}, {}},
      {"accept", {}, {"/public"}, {}, {}, {}},
  });
  struct Case {
    const char* ip;
    const char* path;
    const char* want;
  } cases[] = {
      {"192.0.2.5", "/admin/x", "accept"},
      {"::ffff:192.0.2.5", "/admin", "accept"},  // unmapped before matching
      {"192.0.2.5", "/other", "drop"},
      {"2001:db8::1", "/public", "drop"},
      {"203.0.113.1", "/publicity", "accept"},  // plain byte prefix
      {"203.0.113.1", "/x", "pass"},
      {"unknown", "/public", "drop"},
  };
  // An address that does not parse is dropped with these rules, even on /public, where the last
  // rule names no network and would otherwise accept it.
  for (const Case& c : cases) EXPECT_EQ(engine->Evaluate(c.ip, c.path), c.want) << c.ip << " " << c.path;
  // With no rules there is nothing to decide, so even the unreadable address passes.
  EXPECT_EQ(NewRulesEngine({})->Evaluate("unknown", "/"), "pass");
}

TEST(RulesEngine, GateAppliesDropAndAcceptBeforeTheSecret) {
  AccessGateOptions o;
  o.apiToken = "t";
  AccessGate g(std::move(o));
  g.SetRulesEngine(NewRulesEngine({{"accept", {"198.51.100.0/24"}, {"/ok"}, {}, {}, {}},
                                   {"drop", {"198.51.100.0/24"}, {}, {}, {}, {}}}));
  // The hash need not be real: no request in this test carries a secret, so it is never compared.
  ingressTarget t = SecretTarget("password", "$2y$04$whatever");
  http::Request ok = MakeRequest("GET", "/ok");
  EXPECT_TRUE(RunCo(g.authorizeRequest(ok, t)).allowed);
  http::Request no = MakeRequest("GET", "/no");
  EXPECT_EQ(RunCo(g.authorizeRequest(no, t)).status, 403);
  // Without an engine the path that was just dropped with 403 falls through to the route's own
  // secret check, which answers 401 for the missing header.
  g.SetRulesEngine(nullptr);
  EXPECT_EQ(RunCo(g.authorizeRequest(no, t)).status, 401);
}

// ---- Client address ----

TEST(ClientAddress, ResolveTable) {
  std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8"), *base::ParsePrefix("fd00::/8")};
  struct Case {
    const char* remote;
    const char* xff;
    bool useTrust;
    const char* want;
  } cases[] = {
      {"[::ffff:192.0.2.1]:443", "", false, "192.0.2.1"},
      {" 192.0.2.1:80 ", "", false, "192.0.2.1"},
      {"[2001:DB8::0:1]:80", "", false, "2001:db8::1"},
      {"[fe80::1%eth0]:80", "", false, "fe80::1%eth0"},
      {"192.0.2.1", "", false, "192.0.2.1"},
      {"[2001:db8::1]", "", false, "2001:db8::1"},
      {"  not an address  ", "", false, "not an address"},
      {"192.0.2.1:80", "203.0.113.5", false, "192.0.2.1"},        // no trust list
      {"192.0.2.1:80", "203.0.113.5", true, "192.0.2.1"},         // untrusted peer
      {"10.1.1.1:80", "203.0.113.5, junk, 10.2.2.2", true, "203.0.113.5"},
      {"10.1.1.1:80", "198.51.100.1, 203.0.113.5", true, "203.0.113.5"},  // nearest untrusted hop
      {"10.1.1.1:80", "::ffff:10.9.9.9, 10.2.2.2", true, "10.1.1.1"},      // every hop trusted
      {"[fd00::1]:80", " [2001:db8::7] ", true, "2001:db8::7"},
      {"10.1.1.1:80", "", true, "10.1.1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveClientIP(c.remote, c.xff, c.useTrust ? trusted : std::vector<base::Prefix>{}), c.want)
        << c.remote << " / " << c.xff;
  }
  EXPECT_EQ(canonicalRemoteAddrIP("[::ffff:1.2.3.4]:5"), "1.2.3.4");
  // Text that is no address is kept, trimmed, as the client's key; only a blank one becomes
  // "unknown".
  EXPECT_EQ(canonicalRemoteAddrIP(" junk "), "junk");
  EXPECT_EQ(canonicalRemoteAddrIP("  "), "unknown");
  EXPECT_TRUE(IsTrusted(trusted, "::ffff:10.0.0.1"));
  EXPECT_FALSE(IsTrusted(trusted, "11.0.0.1"));
  EXPECT_FALSE(IsTrusted(trusted, "junk"));
  EXPECT_EQ(clientIP(nullptr, trusted), "unknown");
  http::Request r = MakeRequest("GET", "/", "", " ");
  EXPECT_EQ(clientIP(&r, trusted), "unknown");
}

// A trusted proxy that adds its own X-Forwarded-For line behind the client's: the walk reads every line, so
// the client's invented first line cannot name the client.
TEST(ClientAddress, EveryForwardedForLineCounts) {
  std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8")};
  http::Request r = MakeRequest("GET", "/", "", "10.0.0.2:5000");
  r.header.Add("X-Forwarded-For", "198.51.100.66");
  r.header.Add("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(clientIP(&r, trusted), "203.0.113.9");
  // Set replaces both earlier lines. Now the last line names a trusted hop, so the walk has to go
  // on into the line before it; reading the last line alone would miss the client.
  r.header.Set("X-Forwarded-For", "198.51.100.66");
  r.header.Add("X-Forwarded-For", "10.0.0.7");
  EXPECT_EQ(clientIP(&r, trusted), "198.51.100.66");
}

// ---- Binding to the edge's coordinator client ----

TEST(CoordinatorBinding, SessionLookupSendsOnlyTheClientsCredential) {
  testing::FakeCoordinatorProcess fake;
  auto calls = std::make_shared<CoordinatorCalls>(fake.URL(), "node-token", 10 * base::kSecond);
  AccessGateOptions o;
  o.coordinatorURL = fake.URL();
  o.apiToken = "node-token";
  o.coordinator = std::make_shared<CoordinatorCallsCaller>(calls);
  AccessGate g(std::move(o));
  // The gate here runs without the fake clock, so the expiry lies far in the future. The answer
  // leaves out team_ids and session_version, which must not make the session undecodable.
  fake.SetAnswer({{"path", "/v1/auth/session"},
                  {"body", {{"expires_at", "2999-01-01T00:00:00Z"}, {"user", {{"id", "alice"}}}}}});
  fake.SetAnswer({{"path", "/v1/ingress/protection/state"}, {"body", {{"blocked", true}, {"retry_after_seconds", 9}}}});

  AccessGate::SessionFetch f = RunCo(g.fetchSession(base::Context::Background(), "Bearer user-token"));
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.session.UserID, "alice");
  auto state = RunCo(g.fetchProtectionState(base::Context::Background(), "svc 1", "2001:db8::1"));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_TRUE(state->Blocked);
  EXPECT_EQ(state->RetryAfterSeconds, 9);

  auto sessionCalls = fake.Requests("/v1/auth/session");
  ASSERT_EQ(sessionCalls.size(), 1u);
  // The two calls share one client but not one credential: the session lookup carries the caller's
  // own header, while the protection state is asked for with the node's token.
  EXPECT_EQ(sessionCalls[0]["headers"]["authorization"], "Bearer user-token");
  auto stateCalls = fake.Requests("/v1/ingress/protection/state");
  ASSERT_EQ(stateCalls.size(), 1u);
  EXPECT_EQ(stateCalls[0]["headers"]["authorization"], "Bearer node-token");
  // The target id contains a blank that has to be encoded in the query; the check looks for "svc"
  // alone and so does not depend on how that is done.
  EXPECT_NE(stateCalls[0].dump().find("svc"), std::string::npos);
}

}  // namespace
}  // namespace kavren::ingress
