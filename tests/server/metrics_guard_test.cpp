/*
 * Checks who may read the metrics endpoint and how the text of a remote address leads to that
 * decision. Each row of the guard table wraps a counting handler in a fresh guard, sends one
 * request and compares the status, the body and how often the handler ran. Together the rows fix
 * the order of the checks: the public flag beats a token, a token beats the address list, and the
 * list replaces the loopback default. Two plain tables then cover the address helpers on their
 * own.
 */
#include "server/metrics_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace kavren::server {
namespace {

namespace asio = boost::asio;
using testing::MakeRequest;
using testing::Serve;

struct GuardCase {
  std::string name;
  std::string token;
  bool isPublic;
  std::vector<std::string> allowed;
  // Normally host:port, with IPv6 in brackets. It may also be empty or unreadable, which ends in
  // 403 when the address decides.
  std::string remote;
  std::string authorization;  // "" sends no header
  int status;                 // 200: served
};

class MetricsGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(MetricsGuardTest, Decides) {
  const GuardCase& c = GetParam();
  int served = 0;
  auto inner = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    ++served;
    (void)co_await w.Write("# metrics\n");
  });
  auto guard = ProtectMetricsWithIPAllowlist(inner, c.token, c.isPublic, c.allowed);
  auto r = MakeRequest("GET", "/metrics", c.remote);
  if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
  auto w = Serve(*guard, r);
  EXPECT_EQ(w.status, c.status);
  if (c.status == 200) {
    EXPECT_EQ(served, 1);
    EXPECT_EQ(w.body, "# metrics\n");
  } else {
    // Catches a guard that answers with a refusal but still runs the handler behind it.
    EXPECT_EQ(served, 0);
    EXPECT_EQ(w.body, "");  // refusals carry no body
  }
}

const std::vector<std::string> kList = {"10.0.0.0/8", " 192.0.2.7 ", "junk", "", "2001:db8::/32"};

INSTANTIATE_TEST_SUITE_P(
    Table, MetricsGuardTest,
    ::testing::ValuesIn(std::vector<GuardCase>{
        {"public_any_address", "", true, {}, "203.0.113.9:1", "", 200},
        {"public_beats_token", "s3cret", true, {}, "203.0.113.9:1", "", 200},
        {"token_loopback_without_header", "s3cret", false, {}, "127.0.0.1:9000", "", 401},
        {"token_lowercase_bearer", "s3cret", false, {}, "127.0.0.1:9000", "bearer s3cret", 401},
        {"token_wrong", "s3cret", false, {}, "127.0.0.1:9000", "Bearer s3creT", 401},
        {"token_prefix_only", "s3cret", false, {}, "127.0.0.1:9000", "Bearer s3cre", 401},
        {"token_longer", "s3cret", false, {}, "127.0.0.1:9000", "Bearer s3cret ", 401},
        {"token_served_from_anywhere", "s3cret", false, {}, "203.0.113.9:1", "Bearer s3cret", 200},
        {"token_ignores_allowlist", "s3cret", false, kList, "10.1.2.3:1", "", 401},
        {"list_network_member", "", false, kList, "10.1.2.3:5000", "", 200},
        {"list_exact_address", "", false, kList, "192.0.2.7:5000", "", 200},
        {"list_mapped_address", "", false, kList, "[::ffff:10.9.9.9]:5000", "", 200},
        {"list_ipv6_network", "", false, kList, "[2001:db8::5]:443", "", 200},
        {"list_refuses_loopback", "", false, kList, "127.0.0.1:5000", "", 403},
        {"list_refuses_neighbour", "", false, kList, "192.0.2.8:5000", "", 403},
        {"list_refuses_unreadable", "", false, kList, "not-an-ip:5000", "", 403},
        {"list_refuses_empty", "", false, kList, "", "", 403},
        {"only_junk_falls_back_to_loopback", "", false, {"junk", " "}, "127.0.0.1:1", "", 200},
        {"only_junk_refuses_remote", "", false, {"junk"}, "192.0.2.7:1", "", 403},
        {"loopback_v6", "", false, {}, "[::1]:5000", "", 200},
        {"loopback_v4_range", "", false, {}, "127.8.9.10:5000", "", 200},
        {"loopback_refuses_remote", "", false, {}, "192.0.2.7:5000", "", 403},
        {"loopback_refuses_empty_address", "", false, {}, "", "", 403},
    }),
    [](const auto& info) { return info.param.name; });

// Port, brackets and outer spaces are optional. The name localhost matches in any case but only as
// a whole, so a longer name that starts with it is not local.
TEST(IsLoopbackRemoteTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:80", true},  {"127.255.0.1:1", true}, {"[::1]:5000", true},   {"::1", true},
      {"[::1]", true},         {" 127.0.0.1 ", true},   {"localhost:80", true}, {"LocalHost", true},
      {"[::ffff:127.0.0.1]:9", true},
      {"", false},  // an address that was lost is not local
      {"   ", false}, {"192.0.2.7:5000", false}, {"[2001:db8::1]:1", false}, {"example.com:80", false},
      {"localhost.evil:80", false}, {"[fe80::1%lo]:1", false},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(IsLoopbackRemote(remote), want) << "'" << remote << "'";
}

// An empty expectation means no address came back: host names are not looked up, and an IPv6
// address with a zone is rejected.
TEST(ClientIPFromRemoteTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.3:5000", "10.1.2.3"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"[::ffff:1.2.3.4]:1", "1.2.3.4"},
      {"1.2.3.4", "1.2.3.4"},        {" 1.2.3.4 ", "1.2.3.4"},            {"[1.2.3.4]", "1.2.3.4"},
      {"", ""},                      {"host:1", ""},                       {"[fe80::1%eth0]:1", ""},
  };
  for (const auto& [remote, want] : cases) {
    auto ip = ClientIPFromRemote(remote);
    EXPECT_EQ(ip ? ip->String() : "", want) << "'" << remote << "'";
  }
}

}  // namespace
}  // namespace kavren::server
