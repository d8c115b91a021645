/*
 * Checks how requests to the coordinator are put together and how one exchange ends. The Build
 * tests need no network: they inspect the finished request, or the refusal of a base URL. The
 * Exchange tests go through a fake coordinator process: SetAnswer fixes the reply for a path
 * before the call, and the fake's request log then shows how often the call arrived.
 */
#include "agent/coord_calls.h"

#include <gtest/gtest.h>

#include "support/fake_coordinator_process.h"

namespace kavren::agent {
namespace {

using testing::RunAwait;
using testing::FakeCoordinatorProcess;

// Names are matched exactly, case included. The marker text keeps a missing header distinct from
// one with an empty value.
std::string header(const HTTPRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(CoordinatorCallsBuild, URLTokenAndHeaders) {
  CoordinatorCalls withToken("http://coord.example:8080/", "api-token", base::kSecond);
  auto get = withToken.Build({"GET", "/v1/ingress/config"});
  ASSERT_TRUE(get) << get.error().Message();
  // The base URL's trailing slash and the path's leading one must join into a single slash.
  EXPECT_EQ(get->URL, "http://coord.example:8080/v1/ingress/config");
  EXPECT_EQ(header(*get, "Authorization"), "Bearer api-token");
  EXPECT_EQ(header(*get, "Content-Type"), "<absent>");

  CoordinatorCalls noToken("https://coord.example", "", base::kSecond);
  auto post = noToken.Build({"POST", "/v1/ingress/status", "{}"});
  ASSERT_TRUE(post);
  EXPECT_EQ(header(*post, "Authorization"), "<absent>");
  EXPECT_EQ(header(*post, "Content-Type"), "application/json");
  EXPECT_EQ(post->Body, "{}");
}

TEST(CoordinatorCallsBuild, UnbuildableURLs) {
  EXPECT_FALSE(CoordinatorCalls("", "t", base::kSecond).Enabled());
  // In turn: nothing at all, another scheme, no host, a port that is no number, no scheme.
  for (const char* url : {"", "ftp://coord.example", "http://", "http://coord:abc", "coord.example"}) {
    CoordinatorCalls c(url, "secret-token", base::kSecond);
    auto r = c.Build({"GET", "/v1/ingress/config"});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Message().find("secret-token"), std::string::npos);
  }
}

TEST(CoordinatorCallsExchange, BearerTokenAndNoRetry) {
  FakeCoordinatorProcess fake;
  CoordinatorCalls calls(fake.URL(), "api-token", 10 * base::kSecond);
  // A connection cut without an answer is one failed call: no second attempt. (This is the first call to
  // this fake, so no pooled connection exists that the transport could find dead and replay on.)
  fake.SetAnswer({{"path", "/v1/ingress/status"}, {"close", true}});
  auto cut = RunAwait(calls.Do(base::Context::Background(), {"POST", "/v1/ingress/status", "{}"}));
  EXPECT_FALSE(cut);
  EXPECT_EQ(fake.Requests("/v1/ingress/status").size(), 1u);
  // A 500 is an answer, returned as it is, once.
  fake.SetAnswer({{"path", "/v1/ingress/status"}, {"status", 500}});
  auto failed = RunAwait(calls.Do(base::Context::Background(), {"POST", "/v1/ingress/status", "{}"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, 500);
  // The log adds up over the test: one request from the cut call, one from this.
  EXPECT_EQ(fake.Requests("/v1/ingress/status").size(), 2u);

  fake.ExpectToken("/v1/ingress/config", "api-token");
  auto resp = RunAwait(calls.Do(base::Context::Background(), {"GET", "/v1/ingress/config"}));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_TRUE(fake.Violations().empty());
}

TEST(CoordinatorCallsExchange, TimeOutEndsTheCall) {
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", "/v1/ingress/config"}, {"delay", 3}});
  CoordinatorCalls calls(fake.URL(), "", 200 * base::kMillisecond);
  auto resp = RunAwait(calls.Do(base::Context::Background(), {"GET", "/v1/ingress/config"}));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("timeout"), std::string::npos) << resp.error().Message();
  // The request did arrive, so the time ran out waiting for the answer, and no second attempt
  // followed.
  EXPECT_EQ(fake.Requests("/v1/ingress/config").size(), 1u);
}

}  // namespace
}  // namespace kavren::agent
