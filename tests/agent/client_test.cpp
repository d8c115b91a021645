#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/client.h"
#include "agent/http_client.h"
#include "agent/url_check.h"
#include "base/strings.h"
#include "support/fake_coordinator_process.h"

namespace kavren::agent {
namespace {

using nlohmann::json;
using testing::FakeCoordinatorProcess;
using testing::RunAwait;

constexpr const char* kToken = "tok-3b1f9a7c5e";

// ---- URL checks ----

struct URLCase {
  std::string url;
  std::string error;  // empty: accepted
  std::string base;   // the CoordinatorURL when accepted
};

class URLCheck : public ::testing::TestWithParam<URLCase> {};

TEST_P(URLCheck, ErrorTexts) {
  const URLCase& c = GetParam();
  auto client = NewClient(c.url, kToken);
  if (c.error.empty()) {
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->CoordinatorURL, c.base);
    EXPECT_EQ((*client)->Token, kToken);
  } else {
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, URLCheck,
    ::testing::Values(
        URLCase{"", "coordinator URL is required"}, URLCase{" \t\n", "coordinator URL is required"},
        URLCase{"  https://coord.example.com//  ", "", "https://coord.example.com"},
        URLCase{"http://127.0.0.1:8080/api/", "", "http://127.0.0.1:8080/api"},
        URLCase{"HTTPS://Coord.Example.com", "", "HTTPS://Coord.Example.com"},
        URLCase{"https://[::1]:8443", "", "https://[::1]:8443"},
        URLCase{"ftp://coord.example.com", "coordinator URL must use http:// or https:// scheme, got: ftp"},
        URLCase{"coord.example.com:8443",
                "coordinator URL must use http:// or https:// scheme, got: coord.example.com"},
        URLCase{"/v1/only-a-path", "coordinator URL must use http:// or https:// scheme, got: "},
        URLCase{"https://", "coordinator URL must have a host"},
        URLCase{"http:///v1", "coordinator URL must have a host"},
        URLCase{"http:coord.example.com", "coordinator URL must have a host"},
        URLCase{"http://:8080", "coordinator URL must have a host"},
        URLCase{"127.0.0.1:8443",
                "invalid coordinator URL: parse \"127.0.0.1:8443\": first path segment in URL cannot contain colon"},
        URLCase{"://coord", "invalid coordinator URL: parse \"://coord\": missing protocol scheme"},
        URLCase{"http://[::1", "invalid coordinator URL: parse \"http://[::1\": missing ']' in host"},
        URLCase{"http://coord:abc", "invalid coordinator URL: parse \"http://coord:abc\": invalid port \":abc\" after host"},
        URLCase{"http://co ord", "invalid coordinator URL: parse \"http://co ord\": invalid character \" \" in host name"},
        URLCase{"http://coord/%zz", "invalid coordinator URL: parse \"http://coord/%zz\": invalid URL escape \"%zz\""},
        URLCase{"http://coord/\x7f", "invalid coordinator URL: parse \"http://coord/\\x7f\": net/url: invalid control character in URL"}));

// Regression: a password in the coordinator URL reached log lines through transport and parse errors.
TEST(URLWithoutUserinfo, DropsUserAndPasswordOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:s3cret@coord.example.com/v1/peers", "https://coord.example.com/v1/peers"},
      {"https://user@coord.example.com/v1", "https://coord.example.com/v1"},
      {"https://coord.example.com/a@b:c", "https://coord.example.com/a@b:c"},
      {"https://a:b@c@coord.example.com:8443?x=@", "https://coord.example.com:8443?x=@"},
      {"user:s3cret@coord:abc", "coord:abc"},  // no scheme: still stripped
      {"https://coord.example.com", "https://coord.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::URLWithoutUserinfo(c.in), c.out) << c.in;
}

TEST(AgentStartTime, IsTakenAtProcessStart) {
  EXPECT_FALSE(AgentStartTime().Wall.IsZero());
  EXPECT_LE(AgentStartTime().Monotonic, std::chrono::steady_clock::now());
}

TEST(NewClientWithOptions, UnusableCAFileNamesThePinnerError) {
  ClientOptions opts;
  opts.MeshCACertPath = "/nonexistent/kavren-ca.pem";
  auto client = NewClientWithOptions("https://coord.example.com", kToken, opts);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "create certificate pinner: read CA certificate: open /nonexistent/kavren-ca.pem: no such file or directory");
}

TEST(NewClientWithOptions, DefaultsToFifteenSecondsAndSystemRoots) {
  auto client = NewClient("https://coord.example.com", kToken);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->HTTP().Config().Timeout, 15 * base::kSecond);
  EXPECT_TRUE((*client)->HTTP().Config().RootCAsPEM.empty());
  EXPECT_EQ((*client)->Breaker().State(), "closed");
}

// ---- exchanges against the fake coordinator (plain HTTP) ----

class ClientExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeCoordinatorProcess(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  static std::shared_ptr<Client> MakeClient(std::string token = kToken, ClientOptions opts = {}) {
    auto c = NewClientWithOptions(fake_->URL() + "/", std::move(token), opts);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  static FakeCoordinatorProcess* fake_;
};

FakeCoordinatorProcess* ClientExchange::fake_ = nullptr;

struct StatusCase {
  std::string name;
  std::string method;  // "GET" or "POST"
  int status;
  json headers;
  std::string body;
  bool withResult;
  std::string error;  // empty: success; "EXPIRED": ErrNodeTokenExpired
};

class StatusTable : public ClientExchange, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, ErrorsAndBreakerAccounting) {
  const StatusCase& c = GetParam();
  const std::string path = "/v1/test/" + c.name;
  fake_->SetAnswer({{"path", path}, {"status", c.status}, {"headers", c.headers}, {"body", c.body}});
  auto client = MakeClient();

  std::optional<json> decoded;
  Client::ResultDecoder decoder = nullptr;
  if (c.withResult) {
    decoder = [&](std::string_view body) -> base::Status {
      auto v = json::parse(body, nullptr, false);
      if (v.is_discarded()) return base::Fail("unexpected end of JSON input or bad JSON");
      decoded = v;
      return base::Ok();
    };
  }
  base::Status st = RunAwait(client->callWithCB([&]() -> asio::awaitable<base::Status> {
    if (c.method == "POST") co_return co_await client->doPost(base::Context::Background(), path, std::string("{\"a\":1}"), decoder);
    co_return co_await client->doGet(base::Context::Background(), path, decoder);
  }));

  if (c.error.empty()) {
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(client->Breaker().Failures(), 0);
    if (c.withResult) {
      EXPECT_TRUE(decoded.has_value());
    }
  } else {
    ASSERT_FALSE(st);
    if (c.error == "EXPIRED") {
      EXPECT_TRUE(base::Is(st.error(), ErrNodeTokenExpired));
      EXPECT_EQ(st.error().Message(), "node token expired");
    } else {
      EXPECT_FALSE(base::Is(st.error(), ErrNodeTokenExpired));
      EXPECT_EQ(st.error().Message(), c.error);
    }
    const int failures = c.error == "EXPIRED" ? 0 : 1;
    EXPECT_EQ(client->Breaker().Failures(), failures) << "every failed exchange counts, but a token-expired answer";
    EXPECT_EQ(st.error().Message().find(kToken), std::string::npos) << "no token in error texts";
  }
  auto reqs = fake_->Requests(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], c.method);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusTable,
    ::testing::Values(
        StatusCase{"post200", "POST", 200, json::object(), "{\"ok\":true}", true, ""},
        StatusCase{"post201NoResult", "POST", 201, json::object(), "", false, ""},
        StatusCase{"post201NotJSON", "POST", 201, json::object(), "not json", true,
                   "unexpected end of JSON input or bad JSON"},
        StatusCase{"post201EmptyWithResult", "POST", 201, json::object(), "", true,
                   "unexpected end of JSON input or bad JSON"},
        StatusCase{"get200", "GET", 200, json::object(), "[1]", true, ""},
        StatusCase{"get201", "GET", 201, json::object(), "created\n", true, "/v1/test/get201: created"},
        StatusCase{"post401Expired", "POST", 401, {{"X-Node-Token-Expired", "1"}}, "expired", false, "EXPIRED"},
        StatusCase{"post401ExpiredBlanks", "POST", 401, {{"X-Node-Token-Expired", " 1 "}}, "expired", true, "EXPIRED"},
        StatusCase{"post401OtherValue", "POST", 401, {{"X-Node-Token-Expired", "true"}}, " unauthorized\n", false,
                   "/v1/test/post401OtherValue: unauthorized"},
        StatusCase{"post401NoHeader", "POST", 401, json::object(), "unauthorized", false,
                   "/v1/test/post401NoHeader: unauthorized"},
        StatusCase{"get401Expired", "GET", 401, {{"X-Node-Token-Expired", "1"}}, "unauthorized", true,
                   "/v1/test/get401Expired: unauthorized"},
        StatusCase{"post409", "POST", 409, json::object(), "  conflict: node exists \r\n", false,
                   "/v1/test/post409: conflict: node exists"},
        StatusCase{"get500Empty", "GET", 500, json::object(), "", true, "/v1/test/get500Empty: "},
        StatusCase{"post302", "POST", 302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, "moved", false,
                   "/v1/test/post302: moved"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientExchange, HeadersOfGetAndPost) {
  auto client = MakeClient();
  types::CertificateRequest report;
  report.Domain = "app.example.com";
  report.ManagedBy = "acme";
  report.Status = "issued";
  ASSERT_TRUE(RunAwait(client->ReportIngressCertificate(base::Context::Background(), report)));
  ASSERT_TRUE(RunAwait(client->FetchPeers(base::Context::Background())));

  auto post = fake_->Requests("/v1/ingress/certificates/report");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0]["method"], "POST");
  EXPECT_EQ(post[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(post[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(post[0]["body"], report.ToJson());
  auto get = fake_->Requests("/v1/peers");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  for (const auto& r : {post[0], get[0]}) {
    EXPECT_FALSE(r["headers"].contains("user-agent"));
    EXPECT_FALSE(r["headers"].contains("accept"));
    EXPECT_FALSE(r["headers"].contains("expect"));
  }
  EXPECT_FALSE(get[0]["headers"].contains("content-type"));
}

TEST_F(ClientExchange, EmptyTokenSendsNoAuthorization) {
  fake_->ExpectToken("/v1/peers", nullptr);
  auto client = MakeClient("");
  ASSERT_TRUE(RunAwait(client->FetchPeers(base::Context::Background())));
  auto reqs = fake_->Requests("/v1/peers");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  EXPECT_TRUE(fake_->Violations().empty());
}

TEST_F(ClientExchange, WrongTokenIsCaughtByTheFake) {
  fake_->ExpectToken("/v1/peers", "node-token");
  auto client = MakeClient("api-token");
  auto peers = RunAwait(client->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().Message(), "/v1/peers: {\"error\":\"unexpected token\"}");
  EXPECT_EQ(fake_->Violations().size(), 1u);
}

TEST_F(ClientExchange, FetchPeersDecodesTheList) {
  fake_->SetAnswer({{"path", "/v1/peers"},
                    {"body", json::array({{{"id", "p1"},
                                           {"name", "one"},
                                           {"mesh_ip", "100.64.0.2"},
                                           {"mesh_ipv6", "fd6b:6176:7265::2"},
                                           {"dns_name", "one.mesh"},
                                           {"last_seen", "2026-03-01T12:00:00.5Z"},
                                           {"status", "online"},
                                           {"endpoints", {"198.51.100.7:41641"}},
                                           {"e2e_public_key", "a2V5"},
                                           {"router_lan_exit_node_ids", {"x", "y"}},
                                           {"unknown_key", 1}},
                                          {{"id", "p2"}, {"endpoints", nullptr}, {"last_seen", nullptr}}})}});
  auto client = MakeClient();
  auto peers = RunAwait(client->FetchPeers(base::Context::Background()));
  ASSERT_TRUE(peers) << peers.error().Message();
  ASSERT_EQ(peers->size(), 2u);
  const PeerStatus& p = (*peers)[0];
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.MeshIP, "100.64.0.2");
  EXPECT_EQ(p.MeshIPv6, "fd6b:6176:7265::2");
  EXPECT_EQ(p.DNSName, "one.mesh");
  EXPECT_EQ(p.LastSeen, base::Time::FromCivil(2026, 3, 1, 12, 0, 0, 500'000'000));
  EXPECT_EQ(p.Endpoints, std::vector<std::string>{"198.51.100.7:41641"});
  EXPECT_EQ(p.E2EPublicKey, "a2V5");
  EXPECT_EQ(p.RouterLANExitNodeIDs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*peers)[1].ID, "p2");
  EXPECT_TRUE((*peers)[1].LastSeen.IsZero());
}

TEST_F(ClientExchange, FetchPeersNullAndMalformedAnswers) {
  auto client = MakeClient();
  fake_->SetAnswer({{"path", "/v1/peers"}, {"body", "null"}});
  auto none = RunAwait(client->FetchPeers(base::Context::Background()));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  for (const char* bad : {"{}", "[{\"id\": 5}]", "[{\"last_seen\": \"yesterday\"}]", ""}) {
    SCOPED_TRACE(bad);
    fake_->SetAnswer({{"path", "/v1/peers"}, {"body", bad}});
    auto r = RunAwait(client->FetchPeers(base::Context::Background()));
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(client->Breaker().Failures(), 4) << "undecodable answers count as failures";
}

TEST_F(ClientExchange, BreakerOpensAfterFiveFailuresAndSendsNothing) {
  CircuitBreaker::Clock::time_point now = CircuitBreaker::Clock::now();
  ClientOptions opts;
  opts.BreakerClock = [&now] { return now; };
  auto client = MakeClient(kToken, opts);
  fake_->SetAnswer({{"path", "/v1/peers"}, {"status", 503}, {"body", "down"}});
  auto fetch = [&] { return RunAwait(client->FetchPeers(base::Context::Background())); };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch().error().Message(), "/v1/peers: down");
  EXPECT_EQ(fetch().error().Message(), "circuit breaker is open, coordinator unavailable");
  now += kBreakerTimeout;
  EXPECT_EQ(fetch().error().Message(), "circuit breaker is open, coordinator unavailable");
  EXPECT_EQ(fake_->Requests("/v1/peers").size(), 5u) << "refused calls send nothing";

  now += base::kNanosecond;
  EXPECT_EQ(fetch().error().Message(), "/v1/peers: down") << "half-open lets the call through";
  EXPECT_EQ(fetch().error().Message(), "circuit breaker is open, coordinator unavailable");
  EXPECT_EQ(fake_->Requests("/v1/peers").size(), 6u);

  now += kBreakerTimeout + base::kNanosecond;
  fake_->SetAnswer({{"path", "/v1/peers"}, {"body", json::array()}});
  EXPECT_TRUE(fetch());
  EXPECT_EQ(client->Breaker().State(), "closed");
  EXPECT_EQ(client->Breaker().Failures(), 0);

  // A reset lets the next call through at once.
  fake_->SetAnswer({{"path", "/v1/peers"}, {"status", 500}});
  for (int i = 0; i < 5; ++i) (void)fetch();
  EXPECT_EQ(client->Breaker().State(), "open");
  client->ResetCircuitBreaker();
  (void)fetch();
  EXPECT_EQ(fake_->Requests("/v1/peers").size(), 13u);
}

TEST_F(ClientExchange, ErrorBodyIsCappedAndAnswersHaveALimit) {
  auto client = MakeClient();
  // A 1 MiB error text: the error keeps its first 64 KiB.
  fake_->SetAnswer({{"path", "/v1/peers"}, {"status", 500}, {"body_repeat", {"e", 1 << 20}}});
  auto r = RunAwait(client->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "/v1/peers: " + std::string(kMaxErrorBodyBytes, 'e'));

  // An answer above 16 MiB fails instead of being held in memory.
  fake_->SetAnswer({{"path", "/v1/peers"}, {"status", 200}, {"body_repeat", {" ", kMaxAnswerBodyBytes + 1}}});
  r = RunAwait(client->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "/v1/peers: response body exceeds 16777216 bytes");

  // Just at the limit is read whole (white space around "[]").
  fake_->SetAnswer({{"path", "/v1/peers"}, {"status", 200},
                    {"body", "[" + std::string(kMaxAnswerBodyBytes - 2, ' ') + "]"}});
  r = RunAwait(client->FetchPeers(base::Context::Background()));
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(ClientExchange, ErrorBodyThatBreaksOffIsAReadError) {
  auto client = MakeClient();
  fake_->SetAnswer({{"path", "/v1/ingress/certificates/report"}, {"status", 500}, {"body", "partial"}, {"cut_body", true}});
  auto st = RunAwait(client->ReportIngressCertificate(base::Context::Background(), {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "/v1/ingress/certificates/report: response read error");
  EXPECT_EQ(client->Breaker().Failures(), 1);

  // A success answer that is not read succeeds even when its body would break off.
  fake_->SetAnswer({{"path", "/v1/ingress/certificates/report"}, {"status", 201}, {"body", "partial"}, {"cut_body", true}});
  st = RunAwait(client->ReportIngressCertificate(base::Context::Background(), {}));
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(ClientExchange, StalledCoordinatorHitsTheTimeout) {
  ClientOptions opts;
  opts.Timeout = base::kSecond;
  auto client = MakeClient(kToken, opts);
  fake_->SetAnswer({{"path", "/v1/peers"}, {"delay", 16}, {"body", "[]"}});
  auto start = std::chrono::steady_clock::now();
  auto r = RunAwait(client->FetchPeers(base::Context::Background()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("client timeout of 1s exceeded"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("Get \"" + fake_->URL() + "/v1/peers\": ", 0), 0u) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(10)) << "ended by the client's time-out, not by the stall";
  EXPECT_EQ(client->Breaker().Failures(), 1);
}

TEST_F(ClientExchange, StalledCoordinatorHitsTheRealFifteenSecondTimeout) {
  auto client = MakeClient();
  fake_->SetAnswer({{"path", "/v1/ingress/certificates/report"}, {"delay", 16}});
  auto start = std::chrono::steady_clock::now();
  auto r = RunAwait(client->ReportIngressCertificate(base::Context::Background(), types::CertificateRequest{}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("client timeout of 15s exceeded"), std::string::npos) << r.error().Message();
  EXPECT_GE(took, std::chrono::seconds(14)) << "not before the 15 s time-out";
}

TEST_F(ClientExchange, CancelledContextEndsTheExchange) {
  auto client = MakeClient();
  fake_->SetAnswer({{"path", "/v1/peers"}, {"delay", 10}, {"body", "[]"}});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunAwait(client->FetchPeers(ctx));
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(client->Breaker().Failures(), 1);

  // An already-cancelled context sends nothing, and still counts.
  fake_->Reset();
  r = RunAwait(client->FetchPeers(ctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_TRUE(fake_->Requests("/v1/peers").empty());
}

TEST_F(ClientExchange, TransportFailuresAreReturnedUnwrapped) {
  auto client = MakeClient();
  fake_->SetAnswer({{"path", "/v1/peers"}, {"close", true}});
  auto r = RunAwait(client->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Get \"" + fake_->URL() + "/v1/peers\": ", 0), 0u) << r.error().Message();

  // Nothing listens on the port of a stopped fake.
  int port;
  {
    FakeCoordinatorProcess gone;
    port = gone.Port();
  }
  auto refused = NewClient("http://127.0.0.1:" + std::to_string(port), kToken);
  ASSERT_TRUE(refused);
  auto st = RunAwait((*refused)->ReportIngressCertificate(base::Context::Background(), {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("Post \"http://127.0.0.1:" + std::to_string(port) +
                                           "/v1/ingress/certificates/report\": ",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_EQ((*refused)->Breaker().Failures(), 1);
}

TEST_F(ClientExchange, TransportErrorsNameTheURLWithoutUserinfo) {
  const std::string url = fake_->URL();
  auto client = NewClient("http://user:s3cret@" + url.substr(std::string("http://").size()), kToken);
  ASSERT_TRUE(client);
  fake_->SetAnswer({{"path", "/v1/peers"}, {"close", true}});
  auto r = RunAwait((*client)->FetchPeers(base::Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Get \"" + url + "/v1/peers\": ", 0), 0u) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("user"), std::string::npos);

  auto bad = NewClient("http://user:s3cret@coord:abc", kToken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid coordinator URL: parse \"http://coord:abc\": invalid port \":abc\" after host");
}

// Regression: a GET whose kept-alive connection died before the answer was sent again by the HTTP library on a
// new connection, within the same call and unlogged; now no method is sent twice within one call.
TEST_F(ClientExchange, NoRequestIsSentTwiceWithinOneCall) {
  const struct {
    std::string method, path;
  } cases[] = {{"GET", "/v1/peers"}, {"POST", "/v1/auth/node-token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fake_->Reset();
    auto client = MakeClient();
    auto call = [&]() -> base::Status {
      if (c.method == "GET") {
        auto r = RunAwait(client->FetchPeers(base::Context::Background()));
        return r ? base::Ok() : base::Status(base::Fail(r.error()));
      }
      // A call that reads its answer: its connection is kept for the next one.
      auto r = RunAwait(client->RequestNodeToken(base::Context::Background(), "node-1"));
      return r ? base::Ok() : base::Status(base::Fail(r.error()));
    };
    ASSERT_TRUE(call());  // its connection is kept alive
    fake_->DropKeptAlive(c.path, c.method);
    base::Status st = call();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("(not sent again)"), std::string::npos) << st.error().Message();
    EXPECT_EQ(fake_->Requests(c.path).size(), 2u) << "the request the coordinator took is not repeated";
    EXPECT_TRUE(call()) << "the next call goes out on a new connection";
  }
}

TEST_F(ClientExchange, ConcurrentCallsShareOneClient) {
  auto client = MakeClient();
  fake_->SetAnswer({{"path", "/v1/peers"}, {"delay", 0.3}, {"body", "[]"}});
  asio::io_context ioc;
  int ok = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(ioc, client->FetchPeers(base::Context::Background()), [&ok](std::exception_ptr, auto r) {
      if (r) {
        ++ok;
      } else {
        ADD_FAILURE() << r.error().Message();
      }
    });
  }
  ioc.run();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(fake_->Requests("/v1/peers").size(), 8u);
}

// The shutdown's order: contexts stop, every exchange still in flight is ended, then the contexts go. A
// context run again sees its exchange ended; one destroyed meanwhile is never reached by the exchange's own
// later time-out (under the sanitizer such a completion would be a use of freed memory).
TEST_F(ClientExchange, CancelAllEndsExchangesBeforeTheirContextsGo) {
  ClientOptions opts;
  opts.Timeout = base::kSecond;
  auto client = MakeClient(kToken, opts);
  fake_->SetAnswer({{"path", "/v1/peers"}, {"delay", 5}, {"body", "[]"}});
  auto startOne = [&](asio::io_context& ioc, std::optional<base::Error>* err) {
    const std::size_t before = fake_->Requests("/v1/peers").size();
    asio::co_spawn(ioc, client->FetchPeers(base::Context::Background()), [err](std::exception_ptr, auto r) {
      if (err != nullptr) *err = r ? base::Error("no error") : r.error();
    });
    for (int i = 0; i < 200 && fake_->Requests("/v1/peers").size() == before; ++i) {
      ioc.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(fake_->Requests("/v1/peers").size(), before + 1) << "the exchange never reached the fake";
    ioc.stop();
  };

  asio::io_context again;
  std::optional<base::Error> err;
  startOne(again, &err);
  auto start = std::chrono::steady_clock::now();
  CancelAllHTTPExchanges();
  again.restart();
  again.run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled)) << err->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "ended, not timed out";

  auto gone = std::make_unique<asio::io_context>();
  startOne(*gone, nullptr);
  CancelAllHTTPExchanges();
  gone.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the 1 s time-out

  // The driver serves new exchanges afterwards.
  fake_->SetAnswer({{"path", "/v1/peers"}, {"body", "[]"}});
  auto r = RunAwait(client->FetchPeers(base::Context::Background()));
  EXPECT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace kavren::agent
