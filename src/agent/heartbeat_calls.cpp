// The heartbeat forms of Client: one body builder, one exchange.
#include <memory>

#include "agent/client.h"
#include "agent/hostfp.h"
#include "agent/identity.h"
#include "agent/node_stats.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace kavren::agent {

namespace {

// Builds the body shared by all eight public forms, which differ only in kind, results and renew.
// The caller's values are moved in, while system, environment, version, trust health and
// fingerprint are gathered here, so no form can leave them out or set them differently.
HeartbeatRequest newHeartbeatRequest(std::string_view kind, std::string id, Client::Endpoints endpoints,
                                     std::string e2ePublicKey, Client::OptStats stats, Client::OptInventory inventory,
                                     Client::CommandResults results, bool renew) {
  HeartbeatRequest r;
  r.ID = std::move(id);
  r.Endpoints = std::move(endpoints);
  r.E2EPublicKey = std::move(e2ePublicKey);
  r.RenewCert = renew;
  // The kind is copied because the caller's string is only viewed here. Trimming turns " relay "
  // into "relay", and a kind of blanks becomes empty, which makes the encoder drop the "kind" key.
  // The id gets no such treatment.
  r.Kind = std::string(base::TrimSpace(kind));
  r.OS = "linux";
  r.Env = HostEnvKind();
  r.AgentVersion = buildinfo::Version;
  r.Stats = std::move(stats);
  r.Inventory = std::move(inventory);
  r.CommandResults = std::move(results);
  // Without a report the optional stays unset and the encoder leaves "trust_health" out.
  if (auto report = CurrentTrustHealthReport()) r.TrustHealth = *report;
  // A few small sysfs reads: cheap enough for the control context, and a hardware change shows at once.
  r.HostFingerprint = CurrentEnrollmentHostFingerprint();
  return r;
}

}  // namespace

// Runs one exchange: encode, post through callWithCB, decode inside the post's body callback, then
// publish the auto-update record. Failures at any stage come back as the error of the Result, and
// only a fully decoded answer reaches SetAutoUpdateConfig.
asio::awaitable<base::Result<HeartbeatResponse>> Client::heartbeat(base::ContextPtr ctx, HeartbeatRequest req) {
  // Checked before anything is encoded or sent. Only the empty string is caught: an id of one
  // blank passes, since nothing trims it.
  if (req.ID.empty()) co_return base::Fail("node id is empty");
  // Encoded once outside the lambda, so the lambda posts the same bytes each time it is run.
  const std::string payload = EncodeHeartbeatRequest(req);
  HeartbeatResponse out;
  // Both lambdas capture by reference. That holds because ctx, payload and out live in this
  // coroutine's frame, which stays suspended until the awaited call ends; running the call
  // detached would leave the references dangling.
  base::Status st = co_await callWithCB([&]() -> asio::awaitable<base::Status> {
    co_return co_await doPost(ctx, "/v1/heartbeat", payload, [&](std::string_view body) -> base::Status {
      auto decoded = DecodeHeartbeatResponse(body);
      // A body that does not decode is returned as the callback's failure, so it is reported on
      // the same path as a failed post.
      if (!decoded) return base::Fail(decoded.error());
      out = std::move(*decoded);
      return base::Ok();
    });
  });
  // Returning here skips the update below, so a failed exchange leaves the stored auto-update
  // configuration as it was.
  if (!st) co_return base::Fail(st.error());
  // An answer without the record passes null instead of skipping the call. The shared object is a
  // const copy, because out goes to the caller, who may change or drop its own record.
  SetAutoUpdateConfig(out.AutoUpdate ? std::make_shared<const AutoUpdateConfig>(*out.AutoUpdate) : nullptr);
  co_return out;
}

// The plain form: the empty kind, empty results and false renew make the encoder omit "kind",
// "command_results" and "renew_cert".
asio::awaitable<base::Result<HeartbeatResponse>> Client::Heartbeat(base::ContextPtr ctx, std::string id,
                                                                   Endpoints endpoints, std::string e2ePublicKey,
                                                                   OptStats stats, OptInventory inventory) {
  auto req = newHeartbeatRequest("", std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), {}, false);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

// Carries command results without a kind. An empty list is allowed and gives the same body as
// Heartbeat.
asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithCommandResults(
    base::ContextPtr ctx, std::string id, Endpoints endpoints, std::string e2ePublicKey, OptStats stats,
    OptInventory inventory, CommandResults results) {
  auto req = newHeartbeatRequest("", std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), std::move(results), false);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

// Passes kind as a view of this coroutine's own parameter, which outlives the builder call. A
// blank kind gives the same body as Heartbeat.
asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithKind(base::ContextPtr ctx, std::string kind,
                                                                           std::string id, Endpoints endpoints,
                                                                           std::string e2ePublicKey, OptStats stats,
                                                                           OptInventory inventory) {
  auto req = newHeartbeatRequest(kind, std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), {}, false);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithKindAndCommandResults(
    base::ContextPtr ctx, std::string kind, std::string id, Endpoints endpoints, std::string e2ePublicKey,
    OptStats stats, OptInventory inventory, CommandResults results) {
  auto req = newHeartbeatRequest(kind, std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), std::move(results), false);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

// Sets renew, which adds "renew_cert": true to the body. The answer's certificate fields and
// RenewRefusedReason are handed back unexamined, so an answer with a refusal reason is still a
// successful Result and the caller has to look at it.
asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithRenewal(base::ContextPtr ctx, std::string id,
                                                                              Endpoints endpoints,
                                                                              std::string e2ePublicKey, OptStats stats,
                                                                              OptInventory inventory) {
  auto req = newHeartbeatRequest("", std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), {}, true);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithRenewalAndCommandResults(
    base::ContextPtr ctx, std::string id, Endpoints endpoints, std::string e2ePublicKey, OptStats stats,
    OptInventory inventory, CommandResults results) {
  auto req = newHeartbeatRequest("", std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), std::move(results), true);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

// Asks for renewal under a kind; the results list is empty, so "command_results" is not written.
asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithRenewalAndKind(
    base::ContextPtr ctx, std::string kind, std::string id, Endpoints endpoints, std::string e2ePublicKey,
    OptStats stats, OptInventory inventory) {
  auto req = newHeartbeatRequest(kind, std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), {}, true);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

// The fullest form: kind, results and renewal together. A blank kind or an empty list still drops
// its key.
asio::awaitable<base::Result<HeartbeatResponse>> Client::HeartbeatWithRenewalAndKindAndCommandResults(
    base::ContextPtr ctx, std::string kind, std::string id, Endpoints endpoints, std::string e2ePublicKey,
    OptStats stats, OptInventory inventory, CommandResults results) {
  auto req = newHeartbeatRequest(kind, std::move(id), std::move(endpoints), std::move(e2ePublicKey), std::move(stats),
                                 std::move(inventory), std::move(results), true);
  co_return co_await heartbeat(std::move(ctx), std::move(req));
}

}  // namespace kavren::agent
