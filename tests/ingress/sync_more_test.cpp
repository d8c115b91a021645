// Further cases of the configuration sync: rule order and boundaries of validateService, decoder cases the
// main table leaves out, the merge of several statuses of one id, and the L4 statuses. Configurations are
// applied directly (no coordinator): the recorded statuses are read back from the status record.
#include <climits>

#include <gtest/gtest.h>

#include "ingress/sync.h"
#include "captured_log.h"
#include "support/fake_coordinator_process.h"
#include "waf/vhost.h"

namespace kavren::ingress {
namespace {

using testing::CapturedLog;
using testing::RunAwait;

// The base record for the tests below: valid with a target address alone and no backends, so a
// case that clears TargetIP or TargetPort leaves nothing to route to unless it adds another
// target.
ingressResource Direct() {
  ingressResource r;
  r.ID = "svc";
  r.PublicHost = "app.example.com";
  r.TargetIP = "10.0.0.1";
  r.TargetPort = 80;
  return r;
}

// Each case edits a fresh valid record and names the exact reason expected; an empty reason means
// the record must pass. The order cases break two rules at once and expect the message of the
// earlier one: mode quic with an empty host reports the mode. Reordering the checks in
// validateService therefore fails here even if every single rule still holds.
TEST(ValidateServiceMore, OrderAndBoundaries) {
  struct Case {
    const char* name;
    std::function<void(ingressResource&)> edit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Order: the id before the mode, the mode before the host, the host before the port.
      {"empty id before bad mode", [](ingressResource& r) { r.ID = ""; r.Type = "quic"; }, "service ID is empty"},
      {"bad mode before blank host", [](ingressResource& r) { r.Type = "quic"; r.PublicHost = ""; },
       R"(service "svc" has invalid mode "quic")"},
      {"blank host before bad port", [](ingressResource& r) { r.PublicHost = "\t"; r.TargetPort = -5; },
       "public host is empty or invalid"},
      // Every listed mode passes, in any case and with blanks.
      {"tls-passthrough", [](ingressResource& r) { r.Type = "tls-passthrough"; }, ""},
      {"https upper", [](ingressResource& r) { r.Type = " HTTPS "; }, ""},
      {"tls from protocol", [](ingressResource& r) { r.Protocol = "TLS"; }, ""},
      {"udp from protocol", [](ingressResource& r) { r.Protocol = "udp"; r.TargetPort = 5000; }, ""},
      // The MeshDNS ports are refused for a udp mode however it was given.
      {"udp 53 from protocol", [](ingressResource& r) { r.Protocol = " udp"; r.TargetPort = 53; },
       R"(service "svc": udp target_port 53 is reserved for MeshDNS (53) / local DoH stub (8853))"},
      {"udp upper 8853", [](ingressResource& r) { r.Type = "UDP"; r.TargetPort = 8853; },
       R"(service "svc": udp target_port 8853 is reserved for MeshDNS (53) / local DoH stub (8853))"},
      {"udp 54", [](ingressResource& r) { r.Type = "udp"; r.TargetPort = 54; }, ""},
      {"port 65535", [](ingressResource& r) { r.TargetPort = 65535; }, ""},
      // Targets: what counts as one.
      {"ip without port", [](ingressResource& r) { r.TargetPort = 0; },
       R"(service "svc" has no valid target (peer_id="", target_ip="10.0.0.1", target_port=0, local_forward="", backends=0))"},
      {"blank ip", [](ingressResource& r) { r.TargetIP = "  "; },
       R"(service "svc" has no valid target (peer_id="", target_ip="  ", target_port=80, local_forward="", backends=0))"},
      {"blank local forward is no target",
       [](ingressResource& r) { r.TargetIP = ""; r.TargetPort = 0; r.LocalForward = "  "; },
       R"(service "svc" has no valid target (peer_id="", target_ip="", target_port=0, local_forward="  ", backends=0))"},
      {"local forward alone", [](ingressResource& r) { r.TargetIP = ""; r.TargetPort = 0; r.LocalForward = " localhost:8080 "; },
       ""},
      {"local forward without host", [](ingressResource& r) { r.LocalForward = ":8080"; },
       R"(service "svc" has invalid local_forward target ":8080")"},
      {"local forward port too big", [](ingressResource& r) { r.LocalForward = "127.0.0.1:65536"; },
       R"(service "svc" has invalid local_forward target "127.0.0.1:65536")"},
      {"backends alone", [](ingressResource& r) { r.TargetIP = ""; r.TargetPort = 0; r.Backends = {{"10.0.0.2", 8080, 0, false}}; },
       ""},
      // Backends: boundaries, and the checks of one backend in their order.
      {"backend port 65536", [](ingressResource& r) { r.Backends = {{"10.0.0.2", 65536, 1, true}}; },
       R"(service "svc" backend[0] port 65536 is out of range (1-65535))"},
      {"backend weight 0 and 100", [](ingressResource& r) { r.Backends = {{"a", 1, 0, true}, {"b", 65535, 100, true}}; }, ""},
      {"backend weight -1", [](ingressResource& r) { r.Backends = {{"a", 1, 100, true}, {"b", 2, -1, true}}; },
       R"(service "svc" backend[1] weight -1 is out of range (0-100))"},
      {"empty ip before port", [](ingressResource& r) { r.Backends = {{"", 0, 500, true}}; },
       R"(service "svc" backend[0] has empty IP)"},
      {"port before weight", [](ingressResource& r) { r.Backends = {{"a", 0, 500, true}}; },
       R"(service "svc" backend[0] port 0 is out of range (1-65535))"},
      // Time-outs and body size: the first negative one in the rule order.
      {"header before idle", [](ingressResource& r) { r.ResponseHeaderTimeout = -1; r.IdleConnTimeout = -1; },
       R"(service "svc" response_header_timeout cannot be negative (-1))"},
      {"idle before body size", [](ingressResource& r) { r.IdleConnTimeout = -7; r.MaxRequestBodySize = -9; },
       R"(service "svc" idle_conn_timeout cannot be negative (-7))"},
      {"body size int64 min", [](ingressResource& r) { r.MaxRequestBodySize = INT64_MIN; },
       R"(service "svc" max_request_body_size cannot be less than -1 (-9223372036854775808))"},
      {"body size 0", [](ingressResource& r) { r.MaxRequestBodySize = 0; }, ""},
      // Match type and load balance: exactly the listed words.
      {"exact", [](ingressResource& r) { r.PathMatchType = "exact"; }, ""},
      {"regex", [](ingressResource& r) { r.PathMatchType = "regex"; }, ""},
      {"match type blanks count", [](ingressResource& r) { r.PathMatchType = " exact"; },
       R"(service "svc" has invalid path_match_type " exact")"},
      {"match type before load balance", [](ingressResource& r) { r.PathMatchType = "glob"; r.LoadBalance = "x"; },
       R"(service "svc" has invalid path_match_type "glob")"},
      {"round-robin", [](ingressResource& r) { r.LoadBalance = "round-robin"; }, ""},
      {"least-connections", [](ingressResource& r) { r.LoadBalance = "least-connections"; }, ""},
      {"none", [](ingressResource& r) { r.LoadBalance = "none"; }, ""},
      {"load balance case counts", [](ingressResource& r) { r.LoadBalance = "Weighted"; },
       R"(service "svc" has invalid load_balance mode "Weighted")"},
  };
  for (const auto& c : cases) {
    ingressResource r = Direct();
    c.edit(r);
    auto [ok, reason] = validateService(r);
    EXPECT_EQ(ok, c.reason.empty()) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// Probes the edges of the strict decoder: an integer must be written as one and fit its width, a
// wrong JSON kind fails the whole answer, and null stands for the zero value at each level tried
// here. 8e1 equals 80 and is still refused.
TEST(SyncDecodeMore, NumbersListsAndObjects) {
  // Wraps the fields into a single service with id x. They follow the id directly, so the text
  // handed in must begin with a comma.
  auto one = [](const std::string& fields) { return R"({"services":[{"id":"x")" + fields + "}]}"; };
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The bounds are tried one step apart: -2147483648 fits and -2147483649 does not,
  // 9223372036854775807 fits and 9223372036854775808 does not.
  const std::vector<Case> cases = {
      {"int32 max", one(R"(,"target_port":2147483647)"), true},
      {"int32 min", one(R"(,"rate_limit_burst":-2147483648)"), true},
      {"below int32", one(R"(,"target_port":-2147483649)"), false},
      {"exponent for int", one(R"(,"target_port":8e1)"), false},
      {"true for int", one(R"(,"target_port":true)"), false},
      {"int64 max body size", one(R"(,"max_request_body_size":9223372036854775807)"), true},
      {"int64 min body size", one(R"(,"max_request_body_size":-9223372036854775808)"), true},
      {"beyond int64", one(R"(,"max_request_body_size":9223372036854775808)"), false},
      {"fraction for int64", one(R"(,"max_request_body_size":1.5)"), false},
      {"string weight", one(R"(,"backends":[{"ip":"a","port":1,"weight":"5"}])"), false},
      {"number for bool", one(R"(,"backends":[{"ip":"a","port":1,"healthy":1}])"), false},
      {"backend not an object", one(R"(,"backends":[5])"), false},
      {"backends an object", one(R"(,"backends":{"ip":"a"})"), false},
      {"string for list", one(R"(,"allowed_methods":"GET")"), false},
      {"null in a list of text", one(R"(,"allowed_methods":["GET",null])"), true},
      {"number in header map", one(R"(,"set_request_headers":{"X-A":1})"), false},
      {"list for header map", one(R"(,"set_response_headers":["X-A"])"), false},
      {"null header map", one(R"(,"set_response_headers":null)"), true},
      {"object for text", one(R"(,"name":{})"), false},
      {"service not an object", R"({"services":["x"]})", false},
      {"services null", R"({"services":null})", true},
      {"null top-level time", R"({"updated_at":null})", true},
      {"time without zone", one(R"(,"updated_at":"2026-01-02T03:04:05")"), false},
  };
  for (const auto& c : cases) {
    auto r = DecodeIngressConfig(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
  }
  // A null service is the zero service; a null list entry of text is the empty text.
  auto r = DecodeIngressConfig(R"({"services":[null,{"id":"b","allowed_methods":["GET",null]}]})");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Services.size(), 2u);
  EXPECT_EQ(r->Services[0].ID, "");
  EXPECT_EQ(r->Services[0].TargetPort, 0);
  EXPECT_EQ(r->Services[1].AllowedMethods, (std::vector<std::string>{"GET", ""}));
  // The table only shows that the lower bound is accepted; this checks that it arrives as
  // INT64_MIN and is not clipped on the way.
  auto big = DecodeIngressConfig(one(R"(,"max_request_body_size":-9223372036854775808)"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Services[0].MaxRequestBodySize, INT64_MIN);
}

// Fixture that feeds configurations straight into applyConfig and reads the outcome from the
// status record, the routing table and the log. The Edge gets an empty coordinator URL and token,
// so nothing is pulled. log is declared before edge and sync and is therefore destroyed after
// them, as they may still hold its logger.
class SyncApplyTest : public ::testing::Test {
 protected:
  // The transport flag is a constructor argument because hasMeshTransport is handed over with the
  // options when the EdgeSync is built. The default keeps the fixture usable by plain TEST_F
  // cases.
  explicit SyncApplyTest(bool meshTransport = false) {
    edge = std::make_shared<Edge>("", "", log.logger, nullptr);
    SyncOptions opts;
    // Reads the member at each call, so a test moves the clock by assigning now.
    opts.now = [this] { return now; };
    opts.loadConfig = [] { return IngressConfig{}; };
    opts.vhostStore = waf::NewSimpleMapVHostStore(normalizeHost);
    opts.hasMeshTransport = [meshTransport] { return meshTransport; };
    sync = std::make_unique<EdgeSync>(edge, std::move(opts));
  }
  void Apply(std::vector<ingressResource> services) {
    ingressConfigResponse config;
    config.Services = std::move(services);
    // RunAwait runs the coroutine to its end on a private io_context, so statuses and routes are
    // in place when Apply returns.
    RunAwait(sync->applyConfig(base::Context::Background(), config));
  }
  // Looks up the recorded status and message of one id. An id without a record gives a marker text
  // in place of the status, so a missing entry shows up as a readable mismatch.
  std::pair<std::string, std::string> Status(const std::string& id) {
    auto last = sync->LastStatus();
    auto it = last.find(id);
    if (it == last.end()) return {"<none>", ""};
    return {it->second.status, it->second.message};
  }
  static ingressResource Svc(const std::string& id, const std::string& host) {
    ingressResource r = Direct();
    r.ID = id;
    r.Name = id;
    r.PublicHost = host;
    return r;
  }

  CapturedLog log;
  base::Time now = base::Time::FromCivil(2026, 1, 2, 3, 4, 5);
  std::shared_ptr<Edge> edge;
  std::unique_ptr<EdgeSync> sync;
};

using P = std::pair<std::string, std::string>;

// Several services of one id give one status: the highest priority wins, and among equals the first one
// with a message stays.
TEST_F(SyncApplyTest, StatusesOfOneIdMergeByPriority) {
  // The ids tell the order in which the two services of a pair are applied. Both directions are
  // needed: err-then-ok and down-then-ok show that a later, lower status does not replace the
  // stored one, ok-then-down shows that a higher one does.
  ingressResource invalid = Svc("err-then-ok", "a.example.com");
  invalid.TargetPort = 70000;
  ingressResource down = Svc("ok-then-down", "b.example.com");
  down.Backends = {{"10.0.0.1", 80, 1, false}};
  ingressResource down2 = Svc("down-then-ok", "c.example.com");
  down2.Backends = {{"10.0.0.1", 80, 1, false}};
  ingressResource down3 = Svc("down-then-partial", "d.example.com");
  down3.Backends = {{"10.0.0.1", 80, 1, false}};
  ingressResource partial = Svc("down-then-partial", "d2.example.com");
  // One of two backends is healthy, so alone this service would report 1/2 healthy backends. It is
  // degraded like down3 before it and must not replace that message.
  partial.Backends = {{"10.0.0.1", 80, 1, true}, {"10.0.0.2", 80, 1, false}};
  ingressResource blank = Svc("   ", "blank.example.com");
  // The id is trimmed before it becomes the status key, hence the lookup of padded without blanks
  // below.
  ingressResource padded = Svc(" padded ", "padded.example.com");
  Apply({invalid, Svc("err-then-ok", "a2.example.com"), Svc("ok-then-down", "b2.example.com"), down, down2,
         Svc("down-then-ok", "c2.example.com"), down3, partial, blank, padded});
  EXPECT_EQ(Status("err-then-ok"), P("error", "target_port 70000 is out of range (0-65535)"));
  EXPECT_EQ(Status("ok-then-down"), P("degraded", "Route mounted, but all configured backends are marked unhealthy"));
  EXPECT_EQ(Status("down-then-ok"), P("degraded", "Route mounted, but all configured backends are marked unhealthy"));
  // Equal priority with a message already stored: the first stays.
  EXPECT_EQ(Status("down-then-partial"), P("degraded", "Route mounted, but all configured backends are marked unhealthy"));
  EXPECT_EQ(Status("padded"), P("active", "Route mounted on ingress edge; awaiting health probe"));
  // Nine services with a usable id share five entries, since four of the ids occur twice.
  EXPECT_EQ(sync->LastStatus().size(), 5u);  // the blank id gets no status
  // Every valid service is mounted, also those whose id shares a status or has none.
  for (const char* host : {"a2.example.com", "b.example.com", "b2.example.com", "c.example.com", "c2.example.com",
                           "d.example.com", "d2.example.com", "blank.example.com", "padded.example.com"}) {
    EXPECT_NE(edge->routeFor(host, "/"), nullptr) << host;
  }
  // The service with port 70000 fails validation, so its host has no route although the other
  // service of the same id is mounted on a2.
  EXPECT_EQ(edge->routeFor("a.example.com", "/"), nullptr);
}

// The sync and the health cycle share one status record: a health verdict is not overwritten by the sync's
// placeholder, while an error of the sync is.
TEST_F(SyncApplyTest, SyncPlaceholderDoesNotHideAHealthVerdict) {
  // Plays the part of the health cycle: shouldUpdateStatus stores the verdict as well as answering
  // whether to report it, so the sync below meets an existing healthy entry.
  ASSERT_TRUE(sync->StatusReporter()->shouldUpdateStatus("a", "healthy", "", now).first);
  // 30 s is past the 20 s during which an unchanged status is not repeated, so the verdict has to
  // survive on its own account and not merely through that window.
  now = now.Add(30 * base::kSecond);
  Apply({Svc("a", "a.example.com")});
  EXPECT_EQ(Status("a").first, "healthy");
  ingressResource bad = Svc("a", "a.example.com");
  // A negative dial time-out fails validation. Such an error may replace the healthy verdict, and
  // once the service is valid again the placeholder may replace the error.
  bad.DialTimeout = -1;
  Apply({bad});
  EXPECT_EQ(Status("a"), P("error", R"(service "a" dial_timeout cannot be negative (-1))"));
  now = now.Add(1 * base::kSecond);
  Apply({Svc("a", "a.example.com")});
  EXPECT_EQ(Status("a"), P("active", "Route mounted on ingress edge; awaiting health probe"));
}

// Unhealthy backends degrade an L4 route but do not keep it out of the registry: all four services
// must be in GetL4Routes afterwards.
TEST_F(SyncApplyTest, L4StatusesCountTheirBackends) {
  // TargetIP stays set from Svc. The backends only decide the health count, since an L4 route
  // needs a target of its own.
  auto l4 = [](const std::string& id, std::vector<Backend> backends) {
    ingressResource r = Svc(id, id + ".example.com");
    r.Type = "tcp";
    r.TargetPort = 22;
    r.Backends = std::move(backends);
    return r;
  };
  ingressResource fromLocal = Svc("lf", "lf.example.com");
  fromLocal.Type = "udp";
  fromLocal.TargetIP = "";
  fromLocal.TargetPort = 0;
  fromLocal.LocalForward = "127.0.0.1:5353";
  Apply({l4("part", {{"10.0.0.1", 22, 1, true}, {"10.0.0.2", 22, 1, false}}),
         l4("down", {{"10.0.0.1", 22, 1, false}}), l4("all", {{"10.0.0.1", 22, 1, true}}), fromLocal});
  EXPECT_EQ(Status("part"), P("degraded", "L4 route registered with 1/2 healthy backends"));
  EXPECT_EQ(Status("down"), P("degraded", "L4 route registered, but all configured backends are marked unhealthy"));
  EXPECT_EQ(Status("all"), P("active", "L4 route registered on ingress edge"));
  EXPECT_EQ(Status("lf"), P("active", "L4 route registered on ingress edge"));
  auto routes = sync->GetL4Routes();
  ASSERT_EQ(routes.size(), 4u);
  // A local forward that filled the backend list is the L4 target.
  EXPECT_EQ(routes.at("lf.example.com").TargetIP, "127.0.0.1");
  EXPECT_EQ(routes.at("lf.example.com").TargetPort, 5353);
  EXPECT_EQ(routes.at("lf.example.com").Type, "udp");
  // Services without allowed users or teams are logged every sync, L4 ones included.
  EXPECT_EQ(log.Find("resource_public_no_acl").size(), 4u);
}

// A service counts as public only when both the user and the team list are empty; either list
// alone keeps it out of the log. A service that fails validation is logged as skipped and gets no
// such line.
TEST_F(SyncApplyTest, OnlyServicesWithoutAnyAclAreLoggedPublic) {
  ingressResource users = Svc("users", "u.example.com");
  users.AllowedUserIDs = {"u1"};
  ingressResource teams = Svc("teams", "t.example.com");
  teams.AllowedTeamIDs = {"t1"};
  ingressResource skipped = Svc("skipped", "s.example.com");
  // The blanks show that the log entry carries the name trimmed.
  skipped.Name = "  Shop  ";
  skipped.LoadBalance = "random";
  Apply({users, teams, Svc("open", "o.example.com"), skipped});
  auto open = log.Find("resource_public_no_acl");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["id"], "open");
  EXPECT_EQ(open[0]["host"], "o.example.com");
  auto skip = log.Find("service_skipped");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0]["id"], "skipped");
  EXPECT_EQ(skip[0]["name"], "Shop");
  EXPECT_EQ(skip[0]["reason"], R"(service "skipped" has invalid load_balance mode "random")");
}

// The same fixture with a mesh transport reported as present, to tell a mesh route that is
// degraded for lack of a transport from one that can work.
class SyncApplyWithMeshTest : public SyncApplyTest {
 protected:
  SyncApplyWithMeshTest() : SyncApplyTest(true) {}
};

// Covers two ways into the mesh: an L4 route with a peer id and a mesh target, and an HTTP route
// with a mesh address among its backends and no peer id. Neither may carry the degraded message
// that such routes get without a transport.
TEST_F(SyncApplyWithMeshTest, MeshRoutesAreActiveWithATransport) {
  ingressResource l4 = Svc("l4", "l4.example.com");
  l4.Type = "tls-passthrough";
  l4.TargetPeerID = "peer-1";
  l4.TargetIP = "100.64.0.9";
  l4.TargetPort = 443;
  ingressResource viaBackend = Svc("mb", "mb.example.com");
  viaBackend.Backends = {{"fd6b:6176:7265::9", 80, 1, true}};
  Apply({l4, viaBackend});
  EXPECT_EQ(Status("l4"), P("active", "L4 route registered on ingress edge"));
  EXPECT_EQ(Status("mb"), P("active", "Route mounted on ingress edge; awaiting health probe"));
}

TEST_F(SyncApplyTest, MeshBackendWithoutTransportIsDegraded) {
  // A mesh address among the backends makes a mesh route, without a peer id.
  ingressResource viaBackend = Svc("mb", "mb.example.com");
  // Both backends are marked healthy, so the health count gives no reason to degrade; the missing
  // transport alone does, and the ordinary backend next to the mesh one does not lift it.
  viaBackend.Backends = {{"10.0.0.1", 80, 1, true}, {"100.64.0.9", 80, 1, true}};
  Apply({viaBackend});
  EXPECT_EQ(Status("mb"), P("degraded", "Mesh route mounted, but mesh transport is unavailable on this ingress edge"));
  EXPECT_NE(edge->routeFor("mb.example.com", "/"), nullptr);
}

}  // namespace
}  // namespace kavren::ingress
