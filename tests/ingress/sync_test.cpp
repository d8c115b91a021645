/*
 * Exercises the configuration sync from the decoder up to the running loop. The decoding,
 * validation and back-off tests call their functions directly. The rest use SyncTest, where a fake
 * coordinator process serves scripted configurations, an EdgeSync pulls them and applies them to
 * an Edge, and the result is read back from the routing table, the policy store, the L4 registry,
 * the log and the status reports the fake received. The fixture's clock is a plain member, so the
 * age of a status is set rather than waited for. Answers must be scripted before the sync that is
 * meant to pull them.
 */
#include "ingress/sync.h"

#include <re2/re2.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "support/fake_coordinator_process.h"
#include "waf/vhost.h"

namespace kavren::ingress {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::RunAwait;
using testing::FakeCoordinatorProcess;

// ---- Strict decoding ----

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  // An empty text is found in every message, so such a case checks only that the answer is
  // refused.
  const char* errorPart;  // for failures
};

// One bad service spoils the whole answer: services() puts it behind a valid one, and decoding
// must fail rather than hand back the valid half, since a partial table would drop the routes of
// the services left out. Where a field is at fault, the message has to name it.
TEST(SyncDecode, ValueThatDoesNotFitFailsTheWholeAnswer) {
  const std::string ok = R"({"id":"ok","public_host":"a.example.com","target_ip":"10.0.0.1","target_port":80})";
  auto services = [&ok](const std::string& bad) { return R"({"services":[)" + ok + "," + bad + "]}"; };
  // 4294967376 is 2^32 + 80, so a decoder that cut it to 32 bits would see a plausible port 80;
  // 2147483648 is one more than a signed 32-bit value holds. The accepted 8589934592 is 2^33 and
  // shows that max_request_body_size is wider than 32 bits.
  const std::vector<DecodeCase> cases = {
      {"string for int", services(R"({"id":"x","target_port":"80"})"), false,
       "cannot unmarshal string into field \"target_port\""},
      {"80.0 for int", services(R"({"id":"x","target_port":80.0})"), false, "target_port"},
      {"fraction for int", services(R"({"id":"x","dial_timeout":1.5})"), false, "dial_timeout"},
      {"int beyond 32 bits", services(R"({"id":"x","target_port":4294967376})"), false, "target_port"},
      {"backend port beyond 32 bits", services(R"({"id":"x","backends":[{"ip":"a","port":2147483648}]})"), false,
       "port"},
      {"bool as string", services(R"({"id":"x","pass_host_header":"true"})"), false, "pass_host_header"},
      {"list of non-strings", services(R"({"id":"x","allowed_methods":[1]})"), false, "allowed_methods"},
      {"bad time", services(R"({"id":"x","updated_at":"yesterday"})"), false, "updated_at"},
      {"time as number", R"({"updated_at":5,"services":[]})", false, "updated_at"},
      {"services not a list", R"({"services":{"id":"x"}})", false, "services"},
      {"malformed JSON", R"({"services":[)", false, "invalid JSON"},
      {"top level list", R"([])", false, ""},
      {"null as zero", services(R"({"id":"x","target_port":null,"backends":null,"name":null,"updated_at":null})"),
       true, ""},
      {"int64 body size", services(R"({"id":"x","max_request_body_size":8589934592})"), true, ""},
      {"null document", "null", true, ""},
      {"absent services", R"({"updated_at":"2026-01-02T03:04:05.5Z"})", true, ""},
      {"unknown keys", services(R"({"id":"x","future_field":{"a":[1,2]}})"), true, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeIngressConfig(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_NE(r.error().Message().find(c.errorPart), std::string::npos) << c.name << ": " << r.error().Message();
    }
  }
}

// Checks the decoded values rather than mere acceptance. Text is taken over with its blanks,
// trimming being left to the code that applies the table. Fractions of a second are kept as
// nanoseconds, so .5 becomes 500000000.
TEST(SyncDecode, FieldsAndNulls) {
  auto r = DecodeIngressConfig(R"({"updated_at":"2026-01-02T03:04:05.5Z","services":[
    {"id":"s","name":" N ","public_host":"A.example.com","target_port":null,"max_request_body_size":8589934592,
     "backends":[{"ip":"10.0.0.1","port":81,"weight":5,"healthy":true},null],
     "set_request_headers":{"X-A":"1"},"allowed_user_ids":["u1"],"updated_at":"2026-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->UpdatedAt, base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 500000000));
  ASSERT_EQ(r->Services.size(), 1u);
  const auto& s = r->Services[0];
  EXPECT_EQ(s.Name, " N ");
  EXPECT_EQ(s.TargetPort, 0);
  EXPECT_EQ(s.MaxRequestBodySize, 8589934592);
  ASSERT_EQ(s.Backends.size(), 2u);
  EXPECT_EQ(s.Backends[0].Weight, 5);
  EXPECT_EQ(s.Backends[1].Port, 0);  // a null element is the zero backend
  EXPECT_EQ(s.SetRequestHeaders.at("X-A"), "1");
  EXPECT_EQ(s.UpdatedAt, base::Time::FromCivil(2026, 1, 1));
}

// ---- Validation ----

ingressResource Valid() {
  ingressResource r;
  r.ID = "svc";
  r.PublicHost = "app.example.com";
  r.TargetIP = "10.0.0.1";
  r.TargetPort = 80;
  // The record would pass without this backend, since the address and port above are a target
  // already. It lets the backend cases spoil one field of an existing entry.
  r.Backends = {{"10.0.0.1", 80, 1, true}};
  return r;
}

// Takes the rules of validateService one at a time with the exact message of each. Where two are
// broken the earlier check gives the reason: weight -1 together with dial time-out -1 reports the
// weight. Values are quoted with escapes, so a quote inside an id comes out with a backslash
// before it.
TEST(ValidateService, EachRuleInOrder) {
  struct Case {
    const char* name;
    std::function<void(ingressResource&)> edit;
    std::string reason;
  };
  // The mode is trimmed and lower-cased before it is judged, so " QUIC " is reported as quic,
  // while match type and load balance are compared as written and Prefix fails. A peer id needs a
  // port to count as a target: with port 0 the service has none.
  const std::vector<Case> cases = {
      {"valid", [](ingressResource&) {}, ""},
      {"empty id", [](ingressResource& r) { r.ID = ""; }, "service ID is empty"},
      {"blank id passes", [](ingressResource& r) { r.ID = " "; }, ""},
      {"bad mode", [](ingressResource& r) { r.Type = " QUIC "; }, R"(service "svc" has invalid mode "quic")"},
      {"mode from protocol", [](ingressResource& r) { r.Protocol = "grpc"; }, R"(service "svc" has invalid mode "grpc")"},
      {"type wins over protocol", [](ingressResource& r) { r.Type = "TCP"; r.Protocol = "grpc"; }, ""},
      {"blank host", [](ingressResource& r) { r.PublicHost = "  "; }, "public host is empty or invalid"},
      {"port negative", [](ingressResource& r) { r.TargetPort = -1; }, "target_port -1 is out of range (0-65535)"},
      {"port too big", [](ingressResource& r) { r.TargetPort = 65536; }, "target_port 65536 is out of range (0-65535)"},
      {"udp 53", [](ingressResource& r) { r.Type = "udp"; r.TargetPort = 53; },
       R"(service "svc": udp target_port 53 is reserved for MeshDNS (53) / local DoH stub (8853))"},
      {"udp 8853", [](ingressResource& r) { r.Type = "udp"; r.TargetPort = 8853; },
       R"(service "svc": udp target_port 8853 is reserved for MeshDNS (53) / local DoH stub (8853))"},
      {"tcp 53 is fine", [](ingressResource& r) { r.Type = "tcp"; r.TargetPort = 53; }, ""},
      {"bad local forward", [](ingressResource& r) { r.LocalForward = "127.0.0.1:0"; },
       R"(service "svc" has invalid local_forward target "127.0.0.1:0")"},
      {"no target", [](ingressResource& r) { r.TargetIP = ""; r.Backends.clear(); r.TargetPeerID = "peer"; r.TargetPort = 0; },
       R"(service "svc" has no valid target (peer_id="peer", target_ip="", target_port=0, local_forward="", backends=0))"},
      {"peer target", [](ingressResource& r) { r.TargetIP = ""; r.Backends.clear(); r.TargetPeerID = "p"; }, ""},
      {"backend empty ip", [](ingressResource& r) { r.Backends.push_back({"", 80, 1, true}); },
       R"(service "svc" backend[1] has empty IP)"},
      {"backend port 0", [](ingressResource& r) { r.Backends[0].Port = 0; },
       R"(service "svc" backend[0] port 0 is out of range (1-65535))"},
      {"backend weight", [](ingressResource& r) { r.Backends[0].Weight = 101; },
       R"(service "svc" backend[0] weight 101 is out of range (0-100))"},
      {"backends before timeouts", [](ingressResource& r) { r.Backends[0].Weight = -1; r.DialTimeout = -1; },
       R"(service "svc" backend[0] weight -1 is out of range (0-100))"},
      {"dial timeout", [](ingressResource& r) { r.DialTimeout = -2; }, R"(service "svc" dial_timeout cannot be negative (-2))"},
      {"header timeout", [](ingressResource& r) { r.ResponseHeaderTimeout = -3; },
       R"(service "svc" response_header_timeout cannot be negative (-3))"},
      {"idle timeout", [](ingressResource& r) { r.IdleConnTimeout = -4; },
       R"(service "svc" idle_conn_timeout cannot be negative (-4))"},
      {"body size -1 ok", [](ingressResource& r) { r.MaxRequestBodySize = -1; }, ""},
      {"body size -2", [](ingressResource& r) { r.MaxRequestBodySize = -2; },
       R"(service "svc" max_request_body_size cannot be less than -1 (-2))"},
      {"match type case counts", [](ingressResource& r) { r.PathMatchType = "Prefix"; },
       R"(service "svc" has invalid path_match_type "Prefix")"},
      {"load balance blanks count", [](ingressResource& r) { r.LoadBalance = "weighted "; },
       R"(service "svc" has invalid load_balance mode "weighted ")"},
      {"quoting escapes", [](ingressResource& r) { r.ID = "a\"b"; r.PathMatchType = "x"; },
       R"(service "a\"b" has invalid path_match_type "x")"},
  };
  for (const auto& c : cases) {
    ingressResource r = Valid();
    c.edit(r);
    auto [ok, reason] = validateService(r);
    EXPECT_EQ(ok, c.reason.empty()) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// ---- Back-off ----

TEST(SyncBackoffTest, SequenceAfterASuccessAndCapAtStart) {
  using std::chrono::steady_clock;
  steady_clock::time_point t0{};
  SyncBackoff b(10 * base::kSecond);
  EXPECT_TRUE(b.ShouldSync(t0));
  // The first failure after start grows the sync interval itself and hits the cap.
  b.Record(false, t0);
  // 10 s times 1.7 would be 17 s, which the cap cuts back to 10 s. The wait ends exactly there: 9
  // s after the failure is too early, 10 s is due.
  EXPECT_EQ(b.Backoff(), 10 * base::kSecond);
  EXPECT_FALSE(b.ShouldSync(t0 + 9 * base::kSecond));
  EXPECT_TRUE(b.ShouldSync(t0 + 10 * base::kSecond));
  b.Record(true, t0 + 10 * base::kSecond);
  // A success does not return to the sync interval but sets the delay to 800 ms, the value the
  // next failure grows from.
  EXPECT_EQ(b.Backoff(), 800 * base::kMillisecond);
  std::vector<base::Duration> seen;
  for (int i = 0; i < 6; ++i) {
    b.Record(false, t0);
    seen.push_back(b.Backoff());
  }
  // Each failure multiplies the delay by 1.7: 800 ms gives 1360, 2312, 3930.4 and 6681.68 ms,
  // written here in nanoseconds. The next step would be 11358.856 ms and is cut to 10 s, where the
  // delay stays.
  EXPECT_EQ(seen, (std::vector<base::Duration>{base::Duration(1360000000), base::Duration(2312000000),
                                               base::Duration(3930400000), base::Duration(6681680000),
                                               10 * base::kSecond, 10 * base::kSecond}));
}

// ---- Sync against the fake coordinator ----

json Service(const std::string& id, const std::string& host, json extra = json::object()) {
  // A plain HTTP service in the form the coordinator sends. Keys in extra are written over the
  // defaults, so a case names only what it changes and can blank target_ip by passing an empty
  // text.
  json s = {{"id", id}, {"name", id}, {"public_host", host}, {"target_ip", "127.0.0.1"}, {"target_port", 8080}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Fixture for syncs against the fake coordinator. A test may call Make again to replace the Edge
// and the EdgeSync with other options, while fake, log, store and now stay the same. Members are
// destroyed in reverse order, so sync and edge go before the store, the logger and the process
// they work with.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("api-token"); }
  // Overwrites now and loadConfig whatever the caller passed, so these two cannot be changed
  // through opts. A vhostStore given by the caller is kept.
  void Make(const std::string& token, SyncOptions opts = {}) {
    edge = std::make_shared<Edge>(fake.URL(), token, log.logger, nullptr);
    opts.now = [this] { return now; };
    opts.loadConfig = [] { return IngressConfig{}; };
    if (!opts.vhostStore) opts.vhostStore = store;
    sync = std::make_unique<EdgeSync>(edge, std::move(opts));
  }
  // Runs one sync to its end and returns its verdict. On an unexpected failure the logged sync
  // errors are added to the test output, which would otherwise show only a false. Tests that
  // expect failures set quietFailures first.
  bool Sync() {
    bool ok = RunAwait(sync->syncOnce(base::Context::Background()));
    if (!ok && !quietFailures) {
      for (const auto& l : log.Find("ingress_sync_error")) ADD_FAILURE() << l.dump();
    }
    return ok;
  }
  bool quietFailures = false;
  // id -> {status, message} of the last report.
  std::map<std::string, std::pair<std::string, std::string>> LastReport() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // Unchanged statuses are left out of later reports, so the last one is the full picture only
    // after the first sync of a new EdgeSync.
    auto reports = fake.StatusReports();
    // Indexing the empty map in a test yields a pair of empty texts, which fails the comparison
    // with a readable message.
    if (reports.empty()) return out;
    for (const auto& item : reports.back()) out[item["id"]] = {item["status"], item["status_message"]};
    return out;
  }

  FakeCoordinatorProcess fake;
  CapturedLog log;
  base::Time now = base::Time::FromCivil(2026, 1, 2, 3, 4, 5);
  std::shared_ptr<waf::SimpleMapVHostStore> store = waf::NewSimpleMapVHostStore(normalizeHost);
  std::shared_ptr<Edge> edge;
  std::unique_ptr<EdgeSync> sync;
};

// One host with four path rules and one wildcard host, pulled with a token the fake is told to
// expect. The more specific rule must win over the root prefix; a path that no other rule matches
// falls back to root, and an unknown host gets no route.
TEST_F(SyncTest, PullsTheTableAndRoutesByHostAndPath) {
  fake.ExpectToken("/v1/ingress/config", "api-token");
  fake.ExpectToken("/v1/ingress/status", "api-token");
  // The first host is sent with capitals and a port, and the path api/ lacks its leading slash and
  // has a trailing one. The lookups below use app.example.com and /api, the normalised forms.
  fake.SetServices({Service("root", "App.Example.com:443"), Service("api", "app.example.com", {{"path", "api/"}}),
                    Service("exact", "app.example.com", {{"path", "/login"}, {"path_match_type", "exact"}}),
                    Service("rx", "app.example.com", {{"path", "/v[0-9]+/x"}, {"path_match_type", "regex"}}),
                    Service("wild", "*.example.org")});
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(fake.Violations().empty());
  auto id = [this](std::string_view host, std::string_view path) {
    auto t = edge->routeFor(host, path);
    return t ? t->ID : std::string("<none>");
  };
  EXPECT_EQ(id("app.example.com", "/"), "root");
  EXPECT_EQ(id("app.example.com", "/api/v1"), "api");
  EXPECT_EQ(id("app.example.com", "/login"), "exact");
  EXPECT_EQ(id("app.example.com", "/login/x"), "root");
  EXPECT_EQ(id("app.example.com", "/v12/x"), "rx");
  // The wildcard spans several labels, here a.b, but does not cover the bare example.org.
  EXPECT_EQ(id("a.b.example.org", "/z"), "wild");
  EXPECT_EQ(id("example.org", "/"), "<none>");
  EXPECT_EQ(id("other.example.com", "/"), "<none>");
  EXPECT_EQ(edge->lastSync(), base::Time::FromCivil(2026, 1, 2, 3, 4, 5));

  auto root = edge->routeFor("app.example.com", "/");
  EXPECT_EQ(root->Path, "/");
  EXPECT_EQ(root->PathMatchType, "prefix");
  ASSERT_EQ(root->Backends.size(), 1u);  // synthesised from target_ip/target_port
  EXPECT_EQ(root->Backends[0].Weight, 1);
  EXPECT_TRUE(root->Backends[0].Healthy);
  // The service sent no time-outs; in their place the route gets 30, 60 and 90 s.
  EXPECT_EQ(root->DialTimeout, 30 * base::kSecond);
  EXPECT_EQ(root->ResponseHeaderTimeout, 60 * base::kSecond);
  EXPECT_EQ(root->IdleConnTimeout, 90 * base::kSecond);
  EXPECT_EQ(root->selector, nullptr);
  EXPECT_EQ(edge->routeFor("app.example.com", "/api/x")->Path, "/api");
  EXPECT_EQ(log.Find("resource_public_no_acl").size(), 5u);
}

// Response headers that describe the connection rather than the resource would break every answer of the
// route (a set Content-Length resets HTTP/2 streams and empties HTTP/1.1 bodies): refused and logged, like
// names and values that could not go on the wire; the rest is kept.
TEST_F(SyncTest, FramingAndHopByHopResponseHeadersAreRefused) {
  // Nine of the eleven headers must be refused: seven belong to the connection, one has a blank in
  // its name, and one carries CR LF in its value, which would start a second header on the wire.
  // Lower-case transfer-encoding shows that the names are compared without regard to case.
  fake.SetServices({Service("a", "a.example.com",
                            {{"set_response_headers", {{"Content-Length", "5"},
                                                       {"transfer-encoding", "chunked"},
                                                       {"Connection", "close"},
                                                       {"Keep-Alive", "timeout=5"},
                                                       {"Upgrade", "h2c"},
                                                       {"Trailer", "X-T"},
                                                       {"TE", "trailers"},
                                                       {"Bad Name", "x"},
                                                       {"X-Split", "a\r\nSet-Cookie: x=1"},
                                                       {"X-Frame-Options", "DENY"},
                                                       {"Cache-Control", "no-store"}}}})});
  ASSERT_TRUE(Sync());
  auto route = edge->routeFor("a.example.com", "/");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->SetResponseHeaders,
            (std::map<std::string, std::string>{{"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}}));
  std::map<std::string, std::string> refused;
  for (const auto& l : log.Find("set_response_header_refused")) {
    EXPECT_EQ(l["level"], "warn");
    EXPECT_EQ(l["id"], "a");
    refused[l["header"]] = l["reason"];
  }
  const std::string framing = "framing or hop-by-hop field", invalid = "invalid header field";
  EXPECT_EQ(refused, (std::map<std::string, std::string>{{"Content-Length", framing},
                                                         {"transfer-encoding", framing},
                                                         {"Connection", framing},
                                                         {"Keep-Alive", framing},
                                                         {"Upgrade", framing},
                                                         {"Trailer", framing},
                                                         {"TE", framing},
                                                         {"Bad Name", invalid},
                                                         {"X-Split", invalid}}));
}

// Takes one service for each outcome through a full pull and reads the statuses the coordinator
// was sent. A degraded route is still mounted. A service in error has no route or, as with the bad
// regex, one that matches nothing. Such a service costs its own route and not the pull, so Sync
// still returns true.
TEST_F(SyncTest, StatusesWithTheirMessages) {
  // Lists of one object are written with json::array because nlohmann::json does not reliably read
  // nested braces around a single object as a list.
  fake.SetServices({
      Service("ok", "ok.example.com"),
      Service("partial", "p.example.com",
              {{"backends", {{{"ip", "10.0.0.1"}, {"port", 80}, {"healthy", true}},
                             {{"ip", "10.0.0.2"}, {"port", 80}, {"healthy", false}},
                             {{"ip", "10.0.0.3"}, {"port", 80}, {"healthy", false}}}}}),
      Service("down", "d.example.com", {{"backends", json::array({{{"ip", "10.0.0.1"}, {"port", 80}, {"healthy", false}}})}}),
      Service("mesh", "m.example.com", {{"target_peer_id", "peer-1"}, {"target_ip", "100.64.0.7"}}),
      Service("meshwait", "mw.example.com", {{"target_peer_id", "peer-1"}, {"target_ip", ""}, {"local_forward", ""}}),
      Service("meshbad", "mb.example.com", {{"target_peer_id", "peer-1"}, {"target_ip", "10.1.1.1"}}),
      Service("badport", "b.example.com", {{"target_port", 70000}}),
      Service("nohost", "  "),
      Service("rx", "rx.example.com", {{"path", "["}, {"path_match_type", "regex"}}),
      Service("rxroot", "rx2.example.com", {{"path", ""}, {"path_match_type", "regex"}}),
      Service("lf", "lf.example.com", {{"target_ip", ""}, {"target_port", 0}, {"local_forward", "127.0.0.1:80"}}),
      Service("upper", "tcp.example.com", {{"type", "TCP"}}),
  });
  ASSERT_TRUE(Sync());
  auto got = LastReport();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got["ok"], P("active", "Route mounted on ingress edge; awaiting health probe"));
  EXPECT_EQ(got["partial"], P("degraded", "Route mounted with 1/3 healthy backends"));
  EXPECT_EQ(got["down"], P("degraded", "Route mounted, but all configured backends are marked unhealthy"));
  EXPECT_EQ(got["mesh"], P("degraded", "Mesh route mounted, but mesh transport is unavailable on this ingress edge"));
  EXPECT_EQ(got["meshwait"], P("error", "mesh route is waiting for target mesh IP resolution"));
  EXPECT_EQ(got["meshbad"], P("error", "mesh route target is not a mesh IP"));
  EXPECT_EQ(got["badport"], P("error", "target_port 70000 is out of range (0-65535)"));
  EXPECT_EQ(got["nohost"], P("error", "public host is empty or invalid"));
  EXPECT_EQ(got["rx"], P("error", "invalid regex path matcher"));
  // An empty path becomes / before it is compiled, so this regex is valid where the one above is
  // not.
  EXPECT_EQ(got["rxroot"].first, "active");
  EXPECT_EQ(got["lf"].first, "active");
  // Validation ignores the case of the mode, but TCP in capitals is not taken as an L4 type, so
  // the service ends up in the HTTP table and GetL4Routes stays empty.
  EXPECT_EQ(got["upper"].first, "active");

  EXPECT_EQ(log.Find("service_skipped").size(), 1u);  // badport (nohost is skipped before validation)
  auto rx = log.Find("invalid_regex");
  ASSERT_EQ(rx.size(), 1u);
  // The leading slash is added before compiling, so the log shows /[ for the configured path [.
  EXPECT_EQ(rx[0]["pattern"], "/[");
  // Mounted without an expression (so it never matches a request).
  TargetPtr rxTarget;
  // routeFor cannot find a route that matches nothing, so the record is looked up in the snapshot.
  for (const TargetPtr& t : edge->snapshotRoutes()) {
    if (t->ID == "rx") rxTarget = t;
  }
  ASSERT_NE(rxTarget, nullptr);
  EXPECT_EQ(rxTarget->compiledRegex, nullptr);
  EXPECT_EQ(edge->routeFor("rx.example.com", "/["), nullptr);
  EXPECT_EQ(edge->routeFor("mw.example.com", "/"), nullptr);
  auto lf = edge->routeFor("lf.example.com", "/");
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->TargetIP, "127.0.0.1");
  EXPECT_EQ(lf->TargetPort, 80);
  EXPECT_NE(edge->routeFor("m.example.com", "/"), nullptr);  // degraded, but mounted
  EXPECT_NE(edge->routeFor("tcp.example.com", "/"), nullptr);  // "TCP" is an HTTP route
  EXPECT_TRUE(sync->GetL4Routes().empty());
  EXPECT_EQ(edge->routeFor("mb.example.com", "/"), nullptr);
}

// Counterpart of the degraded mesh case above: the same service becomes active once the options
// report a transport. Make is called again because the options are handed over when the EdgeSync
// is built.
TEST_F(SyncTest, MeshTransportPresentMakesMeshRoutesActive) {
  SyncOptions opts;
  opts.hasMeshTransport = [] { return true; };
  Make("", opts);
  fake.SetServices({Service("mesh", "m.example.com", {{"target_peer_id", "peer-1"}, {"target_ip", "100.64.0.7"}})});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(LastReport()["mesh"].first, "active");
}

// An unchanged status is sent again only 20 s after its last report, counted for each id. With the
// first sync at 0 s, nothing is due at 10 s; at 15 s b has turned to error and goes alone; at 20 s
// a is due, while b, reported 5 s before, is not.
TEST_F(SyncTest, UnchangedStatusesAreDeduplicatedForTwentySeconds) {
  fake.SetServices({Service("a", "a.example.com"), Service("b", "b.example.com")});
  ASSERT_TRUE(Sync());
  ASSERT_EQ(fake.StatusReports().size(), 1u);
  now = now.Add(10 * base::kSecond);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(fake.StatusReports().size(), 1u);  // nothing changed: no report at all
  fake.SetServices({Service("a", "a.example.com"), Service("b", "b.example.com", {{"target_port", 70000}})});
  now = now.Add(5 * base::kSecond);
  ASSERT_TRUE(Sync());
  auto reports = fake.StatusReports();
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[1].size(), 1u);  // only the change
  EXPECT_EQ(reports[1][0]["id"], "b");
  now = now.Add(5 * base::kSecond);  // 20 s after a's first report
  ASSERT_TRUE(Sync());
  reports = fake.StatusReports();
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_EQ(reports[2].size(), 1u);
  EXPECT_EQ(reports[2][0]["id"], "a");
  EXPECT_EQ(reports[2][0]["status_checked"], "2026-01-02T03:04:25Z");
}

// The second table changes a, adds c and drops b and w2. A request that holds the old record of a
// must go on undisturbed, so the swap puts new records in place and does not edit the old ones.
TEST_F(SyncTest, ChangedTableIsSwappedAndRemovedRoutesLogged) {
  fake.SetServices({Service("a", "a.example.com"), Service("b", "b.example.com"), Service("w", "*.w.example.com"),
                    Service("w2", "*.w2.example.com")});
  ASSERT_TRUE(Sync());
  auto oldA = edge->routeFor("a.example.com", "/");
  fake.SetServices({Service("a", "a.example.com", {{"target_port", 9090}}), Service("c", "c.example.com"),
                    Service("w", "*.w.example.com")});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(edge->routeFor("a.example.com", "/")->TargetPort, 9090);
  EXPECT_EQ(oldA->TargetPort, 8080);  // a request that looked up the old record keeps it
  EXPECT_EQ(edge->routeFor("b.example.com", "/"), nullptr);
  EXPECT_NE(edge->routeFor("c.example.com", "/"), nullptr);
  EXPECT_EQ(edge->routeFor("x.w2.example.com", "/"), nullptr);
  auto removed = log.Find("routes_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["exact_routes_removed"], 1);
  EXPECT_EQ(removed[0]["wildcard_routes_removed"], 1);
  // Only the exact host is listed by name; the wildcard shows up in the count alone.
  EXPECT_EQ(removed[0]["routes"], json::array({"b.example.com"}));

  // An empty configuration removes everything.
  fake.SetAnswer({{"path", "/v1/ingress/config"}, {"body", json::object()}});
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(edge->snapshotRoutes().empty());
  removed = log.Find("routes_removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1]["exact_routes_removed"], 2);
  EXPECT_EQ(removed[1]["wildcard_routes_removed"], 1);
}

// A failed pull must leave routing as it was. Each case scripts another kind of bad answer after
// one good sync and checks that the route is still there, that lastSync has not moved and that the
// cause is logged. A 201 with a usable body is refused as well.
TEST_F(SyncTest, OldTableKeptWhenTheAnswerIsRefused) {
  fake.SetServices({Service("a", "a.example.com")});
  ASSERT_TRUE(Sync());
  const base::Time synced = edge->lastSync();
  quietFailures = true;
  struct Case {
    const char* name;
    json answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"status 500", {{"status", 500}, {"body", "oops"}}, "status 500"},
      {"status 201", {{"status", 201}, {"body", {{"services", json::array()}}}}, "status 201"},
      {"malformed JSON", {{"status", 200}, {"body", "{\"services\": [ {\"id\":"}}, "invalid JSON"},
      {"field that does not fit", {{"status", 200}, {"body", {{"services", json::array({{{"id", "a"}, {"target_port", "80"}}})}}}},
       "target_port"},
      {"connection cut", {{"close", true}}, "/v1/ingress/config"},
  };
  for (const auto& c : cases) {
    json answer = c.answer;
    answer["path"] = "/v1/ingress/config";
    fake.SetAnswer(answer);
    EXPECT_FALSE(Sync()) << c.name;
    ASSERT_NE(edge->routeFor("a.example.com", "/"), nullptr) << c.name;
    EXPECT_EQ(edge->lastSync(), synced) << c.name;
    auto errors = log.Find("ingress_sync_error");
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_NE(errors.back()["error"].get<std::string>().find(c.error), std::string::npos)
        << c.name << ": " << errors.back().dump();
  }
  // One line for each failed pull, and none from the good sync before them.
  EXPECT_EQ(log.Find("ingress_sync_error").size(), cases.size());
}

// Without a coordinator URL a sync returns false and logs nothing, so an edge that runs alone does
// not fill its log with errors. Edge and EdgeSync are built here because Make passes the URL of
// the fake.
TEST_F(SyncTest, NoCoordinatorURL) {
  edge = std::make_shared<Edge>("", "", log.logger, nullptr);
  EdgeSync s(edge);
  EXPECT_FALSE(RunAwait(s.syncOnce(base::Context::Background())));
  EXPECT_TRUE(log.Lines().empty());
}

// Regression: the per-host policies of a new table used to be written after the swap, so a new host served
// requests for a moment without its policy. The store's host normaliser sees each write; at that moment the
// route of the host must not be routable yet.
TEST_F(SyncTest, PolicyOfANewHostIsStoredBeforeTheTableIsSwapped) {
  std::vector<std::string> routableAtWrite;
  // Stays null until Make has built the Edge, as the normaliser could be called before there is a
  // table to ask.
  Edge* e = nullptr;
  auto observing = waf::NewSimpleMapVHostStore([&](std::string_view host) {
    std::string key = normalizeHost(host);
    // A hit means that the route was already live while its policy was still being written.
    if (e != nullptr && e->routeFor(key, "/") != nullptr) routableAtWrite.push_back(key);
    return key;
  });
  SyncOptions opts;
  opts.vhostStore = observing;
  Make("", opts);
  e = edge.get();
  fake.SetServices({Service("a", "new.example.com", {{"allowed_methods", {"GET"}}})});
  ASSERT_TRUE(Sync());
  // Checked before the lookups below, which may run the normaliser again with the route already
  // live. The message operand is evaluated only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(routableAtWrite.empty()) << routableAtWrite.front();
  ASSERT_NE(observing->Lookup("new.example.com"), nullptr);
  EXPECT_EQ(observing->Lookup("new.example.com")->AllowedMethods, std::vector<std::string>{"GET"});
}

// Policies are kept per host and not per route, so two services of one host compete. The later one
// replaces the record: POST instead of GET, and the rate limit 5 of the first service falls back
// to 0. The IP allow-list of the stored record is carried over, while its DELETE is not.
TEST_F(SyncTest, PerHostPolicyLastRouteWinsAndAllowListIsKept) {
  auto seeded = std::make_shared<waf::VHostConfig>();
  seeded->Host = "app.example.com";
  seeded->IPAllowlist = {"10.0.0.0/8"};
  seeded->AllowedMethods = {"DELETE"};
  store->Set(seeded);
  fake.SetServices({Service("a", "app.example.com", {{"allowed_methods", {"GET"}}, {"rate_limit_per_second", 5}}),
                    Service("b", "app.example.com", {{"path", "/b"}, {"allowed_methods", {"POST"}},
                                                     {"country_denylist", {"XX"}}, {"anomaly_enabled", true}}),
                    Service("w", "*.example.net", {{"suppressed_rules", {"r1"}}}),
                    Service("l4", "l4.example.com", {{"type", "tcp"}, {"allowed_methods", {"GET"}}})});
  ASSERT_TRUE(Sync());
  auto p = store->Lookup("app.example.com");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->AllowedMethods, std::vector<std::string>{"POST"});
  EXPECT_EQ(p->RateLimitPerSecond, 0);
  EXPECT_TRUE(p->AnomalyEnabled);
  EXPECT_EQ(p->CountryDenylist, std::vector<std::string>{"XX"});
  EXPECT_EQ(p->IPAllowlist, std::vector<std::string>{"10.0.0.0/8"});
  // A wildcard host keeps its policy under the pattern itself.
  ASSERT_NE(store->Lookup("*.example.net"), nullptr);
  EXPECT_EQ(store->Lookup("*.example.net")->SuppressedRules, std::vector<std::string>{"r1"});
  EXPECT_EQ(store->Lookup("l4.example.com"), nullptr);  // L4 services give no policy
  // A host that goes away keeps its policy.
  fake.SetServices({});
  ASSERT_TRUE(Sync());
  EXPECT_NE(store->Lookup("app.example.com"), nullptr);
}

// Follows the L4 registry through four syncs by way of the callback, which gets the hosts added
// and the hosts removed. Of the first six services three are registered, p among them although it
// is degraded; um, pm and pw are refused with an error.
TEST_F(SyncTest, L4RoutesAndTheirCallback) {
  std::vector<std::pair<L4RouteTable, L4RouteTable>> calls;
  std::vector<L4RouteTable> seenInside;
  sync->SetL4RouteCallback([&](const L4RouteTable& added, const L4RouteTable& removed) {
    calls.emplace_back(added, removed);
    // The registry is replaced before the callback runs, so this read sees the new table: in the
    // second round it finds port 9999 for t.
    seenInside.push_back(sync->GetL4Routes());  // no lock is held during the call
  });
  fake.SetServices({Service("t", "t.example.com", {{"type", "tcp"}, {"protocol", "x"}}),
                    Service("u", "u.example.com", {{"type", "udp"}, {"target_port", 5000}}),
                    Service("p", "p.example.com", {{"type", "tls-passthrough"}, {"target_peer_id", "peer"},
                                                    {"target_ip", "100.64.0.9"}, {"target_port", 443}}),
                    Service("um", "um.example.com", {{"type", "udp"}, {"target_peer_id", "peer"},
                                                      {"target_ip", "100.64.0.9"}, {"target_port", 5000}}),
                    Service("pm", "pm.example.com", {{"type", "tcp"}, {"target_peer_id", "peer"}, {"target_ip", "10.0.0.1"}}),
                    Service("pw", "pw.example.com", {{"type", "tcp"}, {"target_peer_id", "peer"}, {"target_ip", ""},
                                                      {"backends", json::array({{{"ip", "100.64.0.9"}, {"port", 1}}})}})});
  ASSERT_TRUE(Sync());
  auto got = LastReport();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got["t"], P("active", "L4 route registered on ingress edge"));
  EXPECT_EQ(got["u"].first, "active");
  EXPECT_EQ(got["p"], P("degraded", "L4 mesh route registered, but mesh transport is unavailable on this ingress edge"));
  EXPECT_EQ(got["um"], P("error", "UDP mesh L4 routes are not supported by the ingress mesh service bridge"));
  EXPECT_EQ(got["pm"], P("error", "mesh L4 route target is not a mesh IP"));
  // pw has a mesh address among its backends, but an L4 route goes by its target, which is still
  // empty.
  EXPECT_EQ(got["pw"], P("error", "mesh L4 route is waiting for target mesh IP resolution"));
  EXPECT_EQ(edge->routeFor("t.example.com", "/"), nullptr);  // never an HTTP route
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first.size(), 3u);
  EXPECT_TRUE(calls[0].second.empty());
  const L4Route& t = calls[0].first.at("t.example.com");
  EXPECT_EQ(t.Type, "tcp");
  EXPECT_EQ(t.TargetIP, "127.0.0.1");
  EXPECT_EQ(t.TargetPort, 8080);
  EXPECT_EQ(t.Protocol, "x");
  EXPECT_EQ(t.ServiceID, "t");
  EXPECT_EQ(seenInside[0].size(), 3u);

  // A port change on a kept host: neither added nor removed, the registry holds the new record.
  fake.SetServices({Service("t", "t.example.com", {{"type", "tcp"}, {"target_port", 9999}}),
                    Service("u", "u.example.com", {{"type", "udp"}, {"target_port", 5000}})});
  ASSERT_TRUE(Sync());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].first.empty());
  ASSERT_EQ(calls[1].second.size(), 1u);
  EXPECT_EQ(calls[1].second.begin()->first, "p.example.com");
  EXPECT_EQ(seenInside[1].at("t.example.com").TargetPort, 9999);

  // An empty configuration removes every L4 route.
  fake.SetServices({});
  ASSERT_TRUE(Sync());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].first.empty());
  EXPECT_EQ(calls[2].second.size(), 2u);
  EXPECT_TRUE(sync->GetL4Routes().empty());
  // Nothing new and nothing removed: no call.
  ASSERT_TRUE(Sync());
  EXPECT_EQ(calls.size(), 3u);
}

// The L4 callback is installed by the front door while the sync loop already runs. Wherever the install
// falls (before the first sync, while it waits for the coordinator, after its L4 diff while it reports the
// statuses, or after it), that sync's route reaches the callback as added exactly once, by the sync or by
// the install's replay of the registry, and the next sync with the same route adds it no more. Regression:
// a route the sync had registered before the install reached the callback only at the next sync, and never
// as added.
TEST_F(SyncTest, L4CallbackInstalledAnywhereAroundASyncGetsEachRouteAddedOnce) {
  // The two middle points are reached by delaying one answer by a second and waiting until the
  // fake has seen the request. During that second the sync is suspended at a known place.
  enum When { kBefore, kAwaitingConfig, kAwaitingStatusReport, kAfter };
  struct Case {
    const char* name;
    When when;
  } cases[] = {
      {"before the sync", kBefore},
      {"while the sync awaits the configuration", kAwaitingConfig},
      {"after the L4 diff, while the statuses are reported", kAwaitingStatusReport},
      {"after the sync", kAfter},
  };
  const std::string configPath = "/v1/ingress/config", statusPath = "/v1/ingress/status";
  const json services = json::array({Service("t", "t.example.com", {{"type", "tcp"}})});
  // The sync's executor: one thread, joined at the end of the test whichever way it ends.
  struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    // Declared last, so that io and the work guard exist before the thread runs. The guard keeps
    // run() from returning while nothing is queued, which is why the destructor resets it before
    // the join; otherwise the join would hang.
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
      work.reset();
      thread.join();
    }
  } loop;
  boost::asio::io_context& io = loop.io;
  // Everything posted to the loop so far has run once this returns (one thread: handlers run in order).
  auto drain = [&io] {
    auto f = boost::asio::post(io, boost::asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  };
  auto runSync = [&] {
    // syncOnce runs on the loop's thread while the test thread goes on, which is what lets an
    // install fall in the middle of it.
    return boost::asio::co_spawn(io, sync->syncOnce(base::Context::Background()), boost::asio::use_future);
  };
  auto await = [](std::future<bool>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncOptions opts;
    opts.executor = io.get_executor();
    // A new EdgeSync for each case, so the registry starts out empty and nothing from the case
    // before counts as known.
    Make("api-token", std::move(opts));
    // The first answer of the path the case waits on comes a second late; later ones at once.
    const json body = {{"services", services}};
    // This answer serves once. The one queued next with replace false takes the later pulls, so
    // only the first sync is held up.
    fake.SetAnswer({{"path", configPath}, {"status", 200}, {"body", body},
                    {"delay", c.when == kAwaitingConfig ? 1.0 : 0.0}, {"times", 1}});
    fake.SetAnswer({{"path", configPath}, {"status", 200}, {"body", body}, {"replace", false}});
    fake.SetAnswer({{"path", statusPath}, {"status", 200}, {"body", json::object()},
                    {"delay", c.when == kAwaitingStatusReport ? 1.0 : 0.0}, {"times", 1}});
    // The cases share one fake and its request list, so the waits below ask for one more than the
    // count so far.
    const std::size_t configsBefore = fake.Requests(configPath).size();
    const std::size_t reportsBefore = fake.Requests(statusPath).size();
    // Written and read on the loop's thread only, read here after a drain.
    std::vector<std::pair<L4RouteTable, L4RouteTable>> calls;
    auto install = [&] {
      sync->SetL4RouteCallback([&calls](const L4RouteTable& added, const L4RouteTable& removed) {
        calls.emplace_back(added, removed);
      });
    };
    if (c.when == kBefore) {
      install();
      drain();
    }
    auto first = runSync();
    if (c.when == kAwaitingConfig) {
      // The request has arrived but its answer is a second away: the sync has no configuration yet
      // and the registry is still empty at the install.
      ASSERT_EQ(fake.WaitForRequests(configPath, configsBefore + 1, std::chrono::seconds(20)).size(), configsBefore + 1);
      install();
    } else if (c.when == kAwaitingStatusReport) {
      // A status request means that the L4 diff is over, so the route is registered already and
      // can reach the callback as added only through the replay at the install.
      ASSERT_EQ(fake.WaitForRequests(statusPath, reportsBefore + 1, std::chrono::seconds(20)).size(), reportsBefore + 1);
      install();
    }
    await(first);
    if (c.when == kAfter) install();
    // Lets a replay caused by a late install run before the second sync starts.
    drain();
    auto second = runSync();
    await(second);
    drain();

    int addedTimes = 0;
    for (const auto& [added, removed] : calls) {
      // Counted over both syncs and the replay: 0 would mean a lost route, 2 a route announced
      // twice.
      addedTimes += static_cast<int>(added.count("t.example.com"));
      EXPECT_FALSE(removed.contains("t.example.com"));
    }
    EXPECT_EQ(addedTimes, 1);
    EXPECT_EQ(sync->GetL4Routes().size(), 1u);
    if (calls.empty()) continue;
    auto route = calls.front().first.find("t.example.com");
    EXPECT_TRUE(route != calls.front().first.end()) << "the first call adds the route";
    if (route != calls.front().first.end()) {
      EXPECT_EQ(route->second.ServiceID, "t");
    }
    // The second sync still calls (it has an L4 route), with nothing added: the route counts as updated.
    EXPECT_TRUE(calls.back().first.empty());
  }
}

// A mesh address without a peer id is reached over the mesh only: a TCP route waits for the mesh transport,
// a UDP route is refused (its datagrams would otherwise leave on the default route in clear text).
TEST_F(SyncTest, L4RouteToAMeshAddressWithoutPeerGoesByTheMesh) {
  std::vector<L4RouteTable> added;
  sync->SetL4RouteCallback([&](const L4RouteTable& a, const L4RouteTable&) { added.push_back(a); });
  fake.SetServices({Service("pn", "pn.example.com", {{"type", "tcp"}, {"target_ip", "100.64.0.9"}, {"target_port", 443}}),
                    Service("un", "un.example.com", {{"type", "udp"}, {"target_ip", "100.64.0.9"}, {"target_port", 5001}})});
  ASSERT_TRUE(Sync());
  auto got = LastReport();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got["pn"], P("degraded", "L4 mesh route registered, but mesh transport is unavailable on this ingress edge"));
  EXPECT_EQ(got["un"], P("error", "UDP mesh L4 routes are not supported by the ingress mesh service bridge"));
  // pn is degraded and still announced to the callback; un is refused and is not.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].size(), 1u);
  EXPECT_TRUE(added[0].contains("pn.example.com"));
}

// Regression: an L4 service that names its upstreams only in "backends" was registered and reported
// "active", but a relay dials the route's target, so it could never carry a connection.
TEST_F(SyncTest, L4RouteWithOnlyBackendsIsAnError) {
  // The empty target_ip and port 0 undo the defaults of Service, which would otherwise give the
  // route a target.
  fake.SetServices({Service("l4", "l4.example.com", {{"type", "tcp"}, {"target_ip", ""}, {"target_port", 0},
                                                     {"backends", json::array({{{"ip", "10.0.0.1"}, {"port", 22}, {"healthy", true}}})}})});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(LastReport()["l4"], (std::pair<std::string, std::string>("error", "L4 route has no target")));
  EXPECT_TRUE(sync->GetL4Routes().empty());
}

// Regression: an L4 route for host "*" replaced the SNI router's HTTPS fallback (and its removal closed every
// HTTPS connection without a route); a second "udp" route on a taken target port was registered although no
// proxy could ever bind it. Both are refused with an error status and a log line; the others stay.
TEST_F(SyncTest, L4RoutesThatCannotBeServedAreRefused) {
  // u1 comes before u2, and the first to claim UDP port 5000 keeps it.
  fake.SetServices({Service("star", "*", {{"type", "tcp"}, {"target_port", 22}}),
                    Service("u1", "u1.example.com", {{"type", "udp"}, {"target_port", 5000}}),
                    Service("u2", "u2.example.com", {{"type", "udp"}, {"target_port", 5000}}),
                    Service("t", "t.example.com", {{"type", "tcp"}, {"target_port", 5000}})});
  ASSERT_TRUE(Sync());
  auto got = LastReport();
  EXPECT_EQ(got["star"], (std::pair<std::string, std::string>(
                             "error", "L4 route host \"*\" is reserved for the HTTPS fallback")));
  EXPECT_EQ(got["u1"].first, "active");
  EXPECT_EQ(got["u2"], (std::pair<std::string, std::string>(
                           "error", "UDP port 5000 is already used by the L4 route of u1.example.com")));
  EXPECT_EQ(got["t"].first, "active");  // a TCP route on the same number is another port
  auto routes = sync->GetL4Routes();
  EXPECT_EQ(routes.size(), 2u);
  EXPECT_TRUE(routes.contains("u1.example.com"));
  EXPECT_TRUE(routes.contains("t.example.com"));
  EXPECT_EQ(log.Find("l4_route_refused").size(), 2u);
}

// Checks what the applied table makes of load_balance and of the edge's own settings. Two backends
// get a selector of the named kind, with none falling back to round robin; a service with a single
// target gets no selector. The protection mode is trimmed and lower-cased on the way.
TEST_F(SyncTest, SelectorsAndSettings) {
  Make("");
  // Built by hand because Make would overwrite loadConfig, and HTTP2Enabled false has to reach the
  // routes as UseHTTP2OverMesh.
  sync = std::make_unique<EdgeSync>(edge, [this] {
    SyncOptions o;
    o.now = [this] { return now; };
    o.loadConfig = [] {
      IngressConfig c;
      c.HTTP2Enabled = false;
      return c;
    };
    return o;
  }());
  json two = {{{"ip", "10.0.0.1"}, {"port", 80}, {"healthy", true}}, {{"ip", "10.0.0.2"}, {"port", 80}, {"healthy", true}}};
  fake.SetServices({Service("w", "w.example.com", {{"load_balance", "weighted"}, {"backends", two}}),
                    Service("l", "l.example.com", {{"load_balance", "least-connections"}, {"backends", two}}),
                    Service("n", "n.example.com", {{"load_balance", "none"}, {"backends", two}}),
                    Service("one", "one.example.com", {{"dial_timeout", 5}, {"protection_mode", " PIN "}})});
  ASSERT_TRUE(Sync());
  EXPECT_NE(dynamic_cast<WeightedSelector*>(edge->routeFor("w.example.com", "/")->selector.get()), nullptr);
  EXPECT_NE(dynamic_cast<LeastConnectionsSelector*>(edge->routeFor("l.example.com", "/")->selector.get()), nullptr);
  EXPECT_NE(dynamic_cast<RoundRobinSelector*>(edge->routeFor("n.example.com", "/")->selector.get()), nullptr);
  auto one = edge->routeFor("one.example.com", "/");
  EXPECT_EQ(one->selector, nullptr);
  EXPECT_EQ(one->DialTimeout, 5 * base::kSecond);
  EXPECT_EQ(one->ProtectionMode, "pin");
  EXPECT_FALSE(one->UseHTTP2OverMesh);
  // Every sync starts balancing afresh.
  auto before = edge->routeFor("w.example.com", "/")->selector;
  ASSERT_TRUE(Sync());
  EXPECT_NE(edge->routeFor("w.example.com", "/")->selector, before);
}

// ---- Run ----

TEST_F(SyncTest, RunBacksOffAfterFailuresAndRunsHealthTicks) {
  // The initial sync and the first tick succeed, then every answer is 500. The back-off clock advances 11 s
  // per reading, so no tick is skipped and each failure shows its computed back-off.
  fake.SetAnswer({{"path", "/v1/ingress/config"}, {"status", 200}, {"body", {{"services", json::array()}}}, {"times", 2}});
  fake.SetAnswer({{"path", "/v1/ingress/config"}, {"status", 500}, {"replace", false}});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<std::pair<bool, base::Duration>> seen;
  std::atomic<int> peerSyncs{0}, healthCycles{0}, background{0};
  auto fakeMono = std::make_shared<std::chrono::steady_clock::time_point>();
  SyncOptions opts;
  opts.healthInterval = 5 * base::kMillisecond;
  // 11 s is more than the 10 s cap, so even the longest back-off has passed at the next reading.
  opts.monoNow = [fakeMono] { return *fakeMono += 11 * base::kSecond; };
  opts.onConfigSync = [&](bool ok, base::Duration b) {
    seen.emplace_back(ok, b);
    // The callback is not run for the initial sync, so the seventh call belongs to the eighth
    // pull. Cancelling here is what ends Run.
    if (seen.size() == 7) ctx->Cancel();
  };
  opts.peerSync = [&](base::ContextPtr) -> boost::asio::awaitable<void> {
    ++peerSyncs;
    co_return;
  };
  opts.checkTargets = [&](base::ContextPtr) -> boost::asio::awaitable<void> {
    ++healthCycles;
    co_return;
  };
  // Waits on the context it is given, so it ends only with the cancel. It has to be started once
  // and not on each tick.
  opts.backgroundTasks.push_back([&](base::ContextPtr c) -> boost::asio::awaitable<void> {
    ++background;
    co_await c->Wait();
  });
  Make("", opts);
  RunAwait(sync->Run(ctx, 20 * base::kMillisecond));
  using D = base::Duration;
  // The initial sync leaves no entry: the list opens with the 800 ms of the good first tick, grows
  // by 1.7 from there and ends twice at the 10 s cap.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, D>>{{true, D(800000000)}, {false, D(1360000000)},
                                                    {false, D(2312000000)}, {false, D(3930400000)},
                                                    {false, D(6681680000)}, {false, 10 * base::kSecond},
                                                    {false, 10 * base::kSecond}}));
  // Initial sync + 7 ticks.
  EXPECT_EQ(fake.Requests("/v1/ingress/config").size(), 8u);
  EXPECT_GE(peerSyncs.load(), 2);  // the start, then health ticks
  // The start and each health tick run both the peer sync and the health cycle, so the two counts
  // must agree.
  EXPECT_EQ(peerSyncs.load(), healthCycles.load());
  EXPECT_EQ(background.load(), 1);
}

// With the clock stopped a back-off never runs out, so after one failed tick there must be no
// further pull, however many ticks go by. The io_context is driven by hand in short slices, so the
// test can watch the request count between them and cancel from outside.
TEST_F(SyncTest, RunSkipsTicksDuringTheBackoff) {
  fake.SetAnswer({{"path", "/v1/ingress/config"}, {"status", 500}});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto fakeMono = std::make_shared<std::chrono::steady_clock::time_point>();
  std::vector<base::Duration> seen;
  SyncOptions opts;
  opts.monoNow = [fakeMono] { return *fakeMono; };  // time stands still: after a failure every tick is skipped
  opts.onConfigSync = [&](bool, base::Duration b) { seen.push_back(b); };
  Make("", opts);
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, sync->Run(ctx, 10 * base::kMillisecond), boost::asio::detached);
  // Bounded: run until the initial sync and a few ticks have passed, then stop.
  for (int i = 0; i < 200 && fake.Requests("/v1/ingress/config").size() < 2; ++i) {
    // At most 200 slices of 20 ms, about 4 s, so a loop that makes no second pull fails the checks
    // below and does not hang the test.
    ioc.run_for(std::chrono::milliseconds(20));
  }
  // Room for about ten more intervals of 10 ms, in which a tick that ignored the back-off would
  // show up as a third request.
  ioc.run_for(std::chrono::milliseconds(100));
  ctx->Cancel();
  // Gives Run up to 2 s to see the cancel and finish before ioc and the captured locals are gone.
  ioc.run_for(std::chrono::seconds(2));
  // The initial sync plus one failing tick (the interval grown by 1.7); later ticks wait for the back-off.
  EXPECT_EQ(fake.Requests("/v1/ingress/config").size(), 2u);
  // 10 ms times 1.7 is 17 ms. The failed initial sync does not count towards the back-off: if it
  // did, the first tick would have been skipped as well and the list would be empty.
  EXPECT_EQ(seen, std::vector<base::Duration>{17 * base::kMillisecond});
}

}  // namespace
}  // namespace kavren::ingress
