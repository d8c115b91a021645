#include "agent/enroll.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/client.h"
#include "agent/http_client.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "server/logger.h"
#include "types/mesh.h"

namespace kavren::agent {

namespace {

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

HTTPRequest enrollmentRequest(std::string url, std::string body, std::vector<long> successStatuses) {
  HTTPRequest req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Body = std::move(body);
  req.Headers.emplace_back("Content-Type", "application/json");
  req.Headers.emplace_back("User-Agent", "kavren-agent/" + std::string(base::TrimSpace(buildinfo::Version)));
  req.Headers.emplace_back("X-Kavren-Control-Plane", "enrollment");
  req.SuccessStatuses = std::move(successStatuses);
  req.SuccessBodyLimit = kMaxAnswerBodyBytes;
  req.ErrorBodyLimit = kMaxErrorBodyBytes;
  return req;
}

// The body as read, or why it could not be read whole within the caps.
base::Result<std::string> answerBody(const HTTPResponse& resp) {
  if (resp.BodyTooLarge) return base::Fail(base::Errorf("body exceeds {} bytes", kMaxAnswerBodyBytes));
  if (resp.BodyReadFailed) return base::Fail("body broke off");
  return resp.Body;
}

struct DeviceAuthResponse {
  std::string DeviceCode, UserCode, VerificationURI, VerificationURIComplete;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
};

base::Result<DeviceAuthResponse> decodeDeviceAuth(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  DeviceAuthResponse d;
  base::json::ObjectReader r(*doc);
  r.Str("device_code", d.DeviceCode)
      .Str("user_code", d.UserCode)
      .Str("verification_uri", d.VerificationURI)
      .Str("verification_uri_complete", d.VerificationURIComplete)
      .Int64("expires_in", d.ExpiresIn)
      .Int64("interval", d.Interval);
  if (auto st = r.Done(); !st) return base::Fail(st.error());
  return d;
}

// "authorization_pending" as the answer's error, read strictly.
bool isPending(const base::json::Value& doc) {
  std::string error;
  base::json::ObjectReader r(doc);
  r.Str("error", error);
  return r.Done() && error == "authorization_pending";
}

std::optional<Enrollment> decodeApproval(const base::json::Value& doc) {
  Enrollment e;
  base::json::ObjectReader r(doc);
  r.Str("id", e.ID)
      .Str("name", e.Name)
      .Str("mesh_ip", e.MeshIP)
      .Str("mesh_ipv6", e.MeshIPv6)
      .Str("dns_name", e.DNSName)
      .Str("token", e.Token)
      .Str("mesh_ca_cert", e.MeshCACert)
      .Str("mesh_cert", e.MeshCert)
      .Str("mesh_key", e.MeshKey);
  if (!r.Done() || e.ID.empty()) return std::nullopt;
  return e;
}

// The keys both enrollment roads' bodies begin with, in their order.
void beginEnrollBody(base::json::Writer& w, const config::Config& cfg, const std::string& e2ePublicKey) {
  w.BeginObject();
  w.Key("name").String(cfg.NodeName);
  w.Key("e2e_public_key").String(e2ePublicKey);
  w.Key("os").String("linux");
  w.Key("env").String(HostEnvKind());
}

// The HTTP client of the enrollment requests: the node's trust, else the setting's CA file as the pinned
// client cache reads it.
std::shared_ptr<const HTTPClient> enrollmentHTTP(const config::Config& cfg, const CoordinatorTrustPtr& trust) {
  if (trust) return std::make_shared<const HTTPClient>(trust->ClientConfig(kEnrollRequestTimeout));
  return createPinnedHTTPClient(cfg.MeshCACert, kEnrollRequestTimeout);
}

void print(server::Logger* logger, std::string_view text) {
  if (logger) {
    logger->WriteText(text);
  } else {
    server::WriteStdoutText(text);
  }
}

}  // namespace

std::string StripControlChars(std::string_view text) {
  std::string valid = base::SanitizeUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t rune = 0;
    std::size_t n = base::DecodeUTF8(valid, i, rune);
    if (n == 0) n = 1;
    const bool control = rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune <= 0x9f);
    if (!control) out.append(valid, i, n);
    i += n;
  }
  return out;
}

std::string DeviceFlowInstructions(const std::string& base, const std::string& verificationURIComplete,
                                   const std::string& verificationURI, const std::string& userCode) {
  return fmt::format(
      "\n  To authenticate this device, open the following URL in your browser:\n  {}{}\n\n"
      "  Or visit {}{} and enter code: {}\n\n  Waiting for approval...\n",
      base, StripControlChars(verificationURIComplete), base, StripControlChars(verificationURI),
      StripControlChars(userCode));
}

BackfilledIdentity BackfillMeshIPv6Identity(Enrollment e) {
  if (!base::TrimSpace(e.MeshIPv6).empty()) return {std::move(e), false};
  std::string twin = types::MeshIPv6FromMeshIP(e.MeshIP);
  if (twin.empty()) return {std::move(e), false};
  e.MeshIPv6 = std::move(twin);
  return {std::move(e), true};
}

asio::awaitable<base::Result<Enrollment>> enrollWithToken(base::ContextPtr ctx, const config::Config& cfg,
                                                          std::string e2ePublicKey, std::string token,
                                                          CoordinatorTrustPtr trust) {
  base::json::Writer w;
  beginEnrollBody(w, cfg, e2ePublicKey);
  const std::string kind = types::NormalizeNodeKind(cfg.NodeKind);
  if (!kind.empty()) w.Key("kind").String(kind);
  if (cfg.ExitNodeIntent) w.Key("exit_node").Bool(true);
  if (!cfg.AuthKey.empty()) w.Key("auth_key").String(cfg.AuthKey);
  w.EndObject();

  const std::vector<long> created{201};
  HTTPRequest req = enrollmentRequest(trimTrailingSlashes(cfg.CoordinatorURL) + "/v1/enroll", w.Take(), created);
  req.Headers.emplace_back("Authorization", "Bearer " + token);
  auto http = enrollmentHTTP(cfg, trust);
  auto resp = co_await http->Do(std::move(ctx), std::move(req));
  if (!resp) co_return base::Fail(resp.error().Wrap("post enroll: "));
  auto body = answerBody(*resp);
  if (!body) co_return base::Fail(body.error().Wrap("read response body: "));
  if (resp->Status != 201) co_return base::Fail(base::Errorf("enroll failed: {}", base::TrimSpace(*body)));
  auto e = DecodeEnrollment(*body);
  if (!e) co_return base::Fail(e.error().Wrap("decode response: "));
  // Saved without an id, the identity would be refused at the next start ("identity missing id").
  if (e->ID.empty()) co_return base::Fail("decode response: enrollment answer has no id");
  co_return std::move(*e);
}

asio::awaitable<base::Result<Enrollment>> enrollWithDeviceAuth(base::ContextPtr ctx, const config::Config& cfg,
                                                               std::string e2ePublicKey, server::Logger* logger,
                                                               CoordinatorTrustPtr trust) {
  const std::string base = trimTrailingSlashes(cfg.CoordinatorURL);
  base::json::Writer w;
  beginEnrollBody(w, cfg, e2ePublicKey);
  w.EndObject();

  auto http = enrollmentHTTP(cfg, trust);
  // Named, not braced into the calls: g++ 12 mishandles braced temporaries inside coroutines.
  const std::vector<long> deviceOK{200}, pollOK{200, 201};
  auto resp = co_await http->Do(ctx, enrollmentRequest(base + "/v1/auth/device", w.Take(), deviceOK));
  if (!resp) co_return base::Fail(resp.error().Wrap("device auth request: "));
  auto body = answerBody(*resp);
  if (resp->Status != 200) {
    if (!body) co_return base::Fail(body.error().Wrap("device auth failed and read error: "));
    co_return base::Fail(base::Errorf("device auth failed: {}", base::TrimSpace(*body)));
  }
  if (!body) co_return base::Fail(body.error().Wrap("decode device auth response: "));
  auto device = decodeDeviceAuth(*body);
  if (!device) co_return base::Fail(device.error().Wrap("decode device auth response: "));
  const long deviceStatus = resp->Status;

  // The instructions go to the log's stream: a password in the coordinator URL stays out of them, and the
  // browser asks for its own login.
  print(logger, DeviceFlowInstructions(base::URLWithoutUserinfo(base), device->VerificationURIComplete,
                                       device->VerificationURI, device->UserCode));

  // Clamped before it becomes a duration: a huge coordinator value must not overflow the nanosecond count.
  const base::Duration asked = std::clamp<int64_t>(device->Interval, 0, 24 * 3600) * base::kSecond;
  const base::Duration interval = asked < kDevicePollMinInterval ? kDevicePollDefaultInterval : asked;
  // Bounded so that a huge expires_in cannot overflow the clock.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(std::clamp<int64_t>(device->ExpiresIn, -1, 7 * 24 * 3600));
  base::json::Writer pw;
  pw.BeginObject().Key("device_code").String(device->DeviceCode).EndObject();
  const std::string pollBody = pw.Take();

  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return base::Fail(base::Errorf("device authentication failed: status {}", deviceStatus));
    }
    auto wait = base::Context::WithTimeout(ctx, interval);
    co_await wait->Wait();
    if (ctx->Done()) co_return base::Fail(*ctx->Err());

    auto poll = co_await http->Do(ctx, enrollmentRequest(base + "/v1/auth/device/poll", pollBody, pollOK));
    if (!poll) continue;
    auto pollText = answerBody(*poll);
    if (!pollText) continue;
    if (poll->Status == 400) co_return base::Fail("device authorization expired, please try again");
    auto doc = base::json::Parse(*pollText);
    if (!doc) continue;
    if (isPending(*doc)) continue;
    if (auto approved = decodeApproval(*doc)) {
      print(logger, "  Device approved!\n");
      co_return std::move(*approved);
    }
  }
}

asio::awaitable<base::Result<Enrollment>> Enroll(base::ContextPtr ctx, const config::Config& cfg,
                                                 std::string e2ePublicKey, server::Logger* logger,
                                                 CoordinatorTrustPtr trust) {
  if (cfg.CoordinatorURL.empty()) co_return base::Fail("coordinator url is empty");
  std::string token = !cfg.APIToken.empty()          ? cfg.APIToken
                      : !cfg.EnrollmentToken.empty() ? cfg.EnrollmentToken
                                                     : cfg.AuthKey;
  if (!token.empty()) {
    co_return co_await enrollWithToken(std::move(ctx), cfg, std::move(e2ePublicKey), std::move(token),
                                       std::move(trust));
  }
  co_return co_await enrollWithDeviceAuth(std::move(ctx), cfg, std::move(e2ePublicKey), logger, std::move(trust));
}

namespace {

void logSaveError(server::Logger* logger, const base::Error& err, const Enrollment& e, const std::string& path) {
  if (logger) logger->Error("identity_save_error", {{"error", err}, {"node_id", e.ID}, {"identity", path}});
}

// The identity file is read and written off the awaiting context: start-up's context delivers the stop
// signal, and a file system that hangs must not make the node deaf to SIGTERM.
// (The work is a named local, not a lambda temporary in the call: g++ 12 may destroy those twice.)
asio::awaitable<base::Result<LoadedEnrollment>> loadOffContext(base::BlockingPool& pool, std::string path) {
  auto load = [path = std::move(path)] { return LoadEnrollment(path); };
  co_return co_await base::RunBlocking(pool, std::move(load));
}

asio::awaitable<base::Status> saveOffContext(base::BlockingPool& pool, std::string path, Enrollment e) {
  auto save = [path = std::move(path), e = std::move(e)] { return SaveEnrollment(path, e); };
  co_return co_await base::RunBlocking(pool, std::move(save));
}

// A loaded identity without token: one node-token request with the API token (else the enrollment token).
asio::awaitable<bool> fetchNodeToken(base::ContextPtr ctx, const config::Config& cfg, server::Logger* logger,
                                     const CoordinatorTrustPtr& trust, Enrollment& e) {
  const std::string& path = cfg.IdentityPath;
  if (logger) logger->Info("requesting_node_token", {{"node_id", e.ID}, {"identity", path}});
  // The trust of enrollment: a coordinator on a private CA answers this request too.
  ClientOptions options;
  options.Trust = trust;
  options.MeshCACertPath = cfg.MeshCACert;
  auto client = NewClientWithOptions(cfg.CoordinatorURL, !cfg.APIToken.empty() ? cfg.APIToken : cfg.EnrollmentToken,
                                     options);
  if (!client) {
    if (logger) logger->Error("coordinator_client_init_failed", {{"error", client.error()}});
    co_return false;
  }
  auto token = co_await (*client)->RequestNodeToken(std::move(ctx), e.ID);
  if (!token || token->Token.empty()) {
    if (logger) {
      logger->Error("node_token_request_failed",
                    {{"error", token ? std::optional<base::Error>() : std::optional<base::Error>(token.error())},
                     {"node_id", e.ID}});
    }
    co_return false;
  }
  // Saved once with the rest of the completed record below: a second write of the same file adds nothing.
  e.Token = std::move(token->Token);
  co_return true;
}

// The file holds the node token and both private keys: anyone but its owner reading it is worth a line.
void warnLooseMode(server::Logger* logger, const std::string& path, unsigned mode) {
  if (logger == nullptr || (mode & 077) == 0) return;
  logger->Warn("insecure_file_mode", {{"path", path},
                                      {"mode", fmt::format("{:04o}", mode)},
                                      {"expected", "0600"},
                                      {"hint", "the identity file holds the node token and private keys"}});
}

}  // namespace

asio::awaitable<base::Result<LoadedIdentity>> LoadOrEnrollIdentity(base::ContextPtr ctx, const config::Config& cfg,
                                                                   server::Logger* logger, CoordinatorTrustPtr trust) {
  const std::string& path = cfg.IdentityPath;
  if (path.empty() && logger) {
    logger->Warn("identity_not_persisted",
                 {{"hint", "identity path is empty: the node enrolls anew at every start and keeps neither its node "
                           "token nor its keys"}});
  }
  base::BlockingPool& files = base::DefaultBlockingPool();
  auto loaded = co_await loadOffContext(files, path);
  if (!loaded) co_return base::Fail(loaded.error());

  if (loaded->Found) {
    warnLooseMode(logger, path, loaded->Mode);
    Enrollment e = std::move(loaded->Record);
    bool changed = false;
    if (e.Token.empty() && (!cfg.APIToken.empty() || !cfg.EnrollmentToken.empty())) {
      changed = co_await fetchNodeToken(ctx, cfg, logger, trust, e);
    }
    auto keys = EnsureE2EKeys(std::move(e));
    if (!keys) co_return base::Fail(keys.error());
    changed = changed || keys->Changed;
    if (!keys->Changed && logger) {
      // Peers encrypt to the published public key; one that is not the private key's half goes unnoticed
      // until every end-to-end session fails.
      if (auto st = CheckE2EKeyPair(keys->Record); !st) {
        logger->Error("identity_e2e_key_mismatch",
                      {{"error", st.error()}, {"node_id", keys->Record.ID}, {"identity", path}});
      }
    }
    auto filled = BackfillMeshIPv6Identity(std::move(keys->Record));
    e = std::move(filled.Record);
    if (filled.Changed) {
      changed = true;
      if (logger) {
        logger->Info("identity_mesh_ipv6_backfilled",
                     {{"node_id", e.ID}, {"mesh_ip", e.MeshIP}, {"mesh_ipv6", e.MeshIPv6}, {"identity", path}});
      }
    }
    bool unsaved = false;
    if (changed) {
      if (auto st = co_await saveOffContext(files, path, e); !st) {
        logSaveError(logger, st.error(), e, path);
        unsaved = true;
      }
    }
    if (logger) logger->Info("identity_loaded", {{"node_id", e.ID}, {"mesh_ip", e.MeshIP}, {"identity", path}});
    co_return LoadedIdentity{std::move(e), unsaved};
  }

  auto pair = GenerateE2EKeypair();
  if (!pair) co_return base::Fail(pair.error());
  auto enrolled = co_await Enroll(ctx, cfg, pair->PublicKey, logger, trust);
  if (!enrolled) co_return base::Fail(enrolled.error());
  enrolled->E2EPublicKey = pair->PublicKey;
  enrolled->E2EPrivateKey = pair->PrivateKey;
  Enrollment e = BackfillMeshIPv6Identity(std::move(*enrolled)).Record;
  // The coordinator has spent its one-time credentials on this identity: the node runs on with it, and the
  // heartbeat task keeps trying to write it (Unsaved) rather than the process ending with it.
  auto st = co_await saveOffContext(files, path, e);
  if (!st) logSaveError(logger, st.error(), e, path);
  co_return LoadedIdentity{std::move(e), !st};
}

asio::awaitable<base::Result<Enrollment>> LoadOrEnroll(base::ContextPtr ctx, const config::Config& cfg,
                                                       server::Logger* logger, CoordinatorTrustPtr trust) {
  auto loaded = co_await LoadOrEnrollIdentity(std::move(ctx), cfg, logger, std::move(trust));
  if (!loaded) co_return base::Fail(loaded.error());
  co_return std::move(loaded->Record);
}

}  // namespace kavren::agent
