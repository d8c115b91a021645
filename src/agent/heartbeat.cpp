#include "agent/heartbeat.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "agent/node_stats.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "net/tls/certificate.h"
#include "pki/bundle.h"
#include "pki/trust.h"
#include "types/mesh.h"

namespace kavren::agent {

namespace asio = boost::asio;

bool certNeedsRenewal(const std::optional<pki::Certificate>& cert, base::Time now) {
  return !cert || cert->NotAfter.Sub(now) < kCertRenewalThreshold;
}

bool certNeedsRenewalFromPEM(std::string_view certPEM, base::Time now) {
  return certNeedsRenewal(pki::firstPEMCertificate(certPEM), now);
}

HeartbeatTask::HeartbeatTask(config::Config cfg, std::shared_ptr<Client> client, std::string nodeID,
                             std::string e2ePublicKey, Enrollment& record, EnrollmentSink setEnrollment,
                             server::Logger* logger, HeartbeatHooks hooks)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      nodeID_(std::move(nodeID)),
      e2ePublicKey_(std::move(e2ePublicKey)),
      kind_(types::NormalizeNodeKind(cfg_.NodeKind)),
      record_(record),
      setEnrollment_(std::move(setEnrollment)),
      logger_(logger),
      hooks_(std::move(hooks)) {
  if (!hooks_.Now) hooks_.Now = base::SystemNow();
  if (!hooks_.CollectStats) hooks_.CollectStats = [] { return CollectNodeStats(); };
  if (hooks_.SSHPinPath.empty()) hooks_.SSHPinPath = pki::kSSHCAPinPath;
}

void HeartbeatTask::info(std::string_view msg, const server::Fields& f) {
  if (logger_) logger_->Info(msg, f);
}
void HeartbeatTask::error(std::string_view msg, const server::Fields& f) {
  if (logger_) logger_->Error(msg, f);
}

asio::awaitable<void> HeartbeatTask::commit() {
  if (unsaved_.Any && !cfg_.IdentityPath.empty()) {
    // A copy, so the blocking pool never reads the record while this task changes it.
    auto write = [path = cfg_.IdentityPath, copy = record_]() -> base::Status { return SaveEnrollment(path, copy); };
    base::Status st = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(write));
    if (!st) {
      // The record keeps the change; it is written again (Run).
      if (unsaved_.Identity) {
        error("identity_save_error",
              {{"error", st.error()},
               {"node_id", record_.ID},
               {"identity", cfg_.IdentityPath},
               {"hint", "the identity lives in memory only; a restart now would lose it. Retrying"}});
      } else if (unsaved_.Token) {
        error("node_token_persist_failed", {{"node_id", nodeID_},
                                            {"error", st.error()},
                                            {"severity", "in_memory_only_next_restart_loses_token"}});
      } else {
        error("ingress_identity_save_error",
              {{"error", st.error()}, {"node_id", record_.ID}, {"identity", cfg_.IdentityPath}});
      }
    } else {
      if (unsaved_.Identity) info("identity_saved", {{"node_id", record_.ID}, {"identity", cfg_.IdentityPath}});
      if (unsaved_.CABundle) {
        info("mesh_ca_bundle_merged",
             {{"hint", "coordinator returned a mesh CA cert not in the identity bundle; merged into identity.json"},
              {"node_id", record_.ID}});
      }
    }
    if (st) unsaved_ = {};
  } else if (unsaved_.Any) {
    // No identity file: the change lives in memory only, and nothing claims it was written.
    if (unsaved_.CABundle) {
      info("mesh_ca_bundle_merged",
           {{"hint", "coordinator returned a mesh CA cert not in the identity bundle; merged in memory (no identity "
                     "file)"},
            {"node_id", record_.ID}});
    }
    unsaved_ = {};
  }
  if (changedThisTick_) {
    changedThisTick_ = false;
    if (setEnrollment_) setEnrollment_(record_);
  }
}

asio::awaitable<base::Result<HeartbeatResponse>> HeartbeatTask::send(base::ContextPtr stop, bool renew,
                                                                     std::optional<types::NodeStats> stats) {
  auto ctx = base::Context::WithTimeout(stop, kHeartbeatCallTimeout);
  // Named locals, not braced temporaries, into the coroutine calls (a g++ 12 double-destruction bug).
  Client::Endpoints noEndpoints;
  Client::OptInventory noInventory;
  if (renew) {
    co_return co_await client_->HeartbeatWithRenewalAndKind(ctx, kind_, nodeID_, std::move(noEndpoints), e2ePublicKey_,
                                                            std::move(stats), std::move(noInventory));
  }
  co_return co_await client_->HeartbeatWithKind(ctx, kind_, nodeID_, std::move(noEndpoints), e2ePublicKey_,
                                                std::move(stats), std::move(noInventory));
}

bool HeartbeatTask::applyIngressHeartbeatCAState(const HeartbeatResponse& resp) {
  using Action = pki::HeartbeatCABundle::Action;
  auto decision = pki::mergeHeartbeatCABundle(record_.MeshCACert, resp.MeshCACert);
  switch (decision.Decision) {
    case Action::Unchanged:
      return false;
    case Action::MergeError:
      error("ingress_identity_ca_merge_error", {{"error", decision.Error},
                                                {"node_id", record_.ID},
                                                {"hint", "leaving identity bundle unchanged; retry on a later tick"}});
      return false;
    case Action::Replaced:
      error("ingress_identity_ca_merge_error",
            {{"error", decision.Error},
             {"node_id", record_.ID},
             {"hint", "falling back to overwrite; this may drop grace-window CAs in the next renewal"}});
      break;
    case Action::Merged:
      break;
  }
  record_.MeshCACert = std::move(decision.Bundle);
  unsaved_.Any = unsaved_.CABundle = true;
  changedThisTick_ = true;
  return true;
}

base::Status HeartbeatTask::checkRenewedMeshCert(const HeartbeatResponse& resp) const {
  // The new pair replaces the only working material: a certificate that does not parse, or a key that is
  // not its own, would leave the node without a usable mesh identity.
  if (auto pair = net::tls::ParseX509KeyPair(resp.MeshCert, resp.MeshKey); !pair) return base::Fail(pair.error());
  auto leaf = pki::firstPEMCertificate(resp.MeshCert);
  if (!leaf) return base::Fail("renewed certificate does not parse");
  const base::Time now = hooks_.Now();
  if (now.Before(leaf->NotBefore)) {
    return base::Fail(base::Errorf("renewed certificate is not valid before {}", base::FormatRFC3339(leaf->NotBefore)));
  }
  if (now.After(leaf->NotAfter)) {
    return base::Fail(base::Errorf("renewed certificate expired at {}", base::FormatRFC3339(leaf->NotAfter)));
  }
  // A renewal never shortens the validity of a working pair (a certificate without its key is none).
  auto current = pki::firstPEMCertificate(record_.MeshCert);
  if (current && !base::TrimSpace(record_.MeshKey).empty() && !leaf->NotAfter.After(current->NotAfter)) {
    return base::Fail(base::Errorf("renewed certificate ends at {}, not after the current one ({})",
                                   base::FormatRFC3339(leaf->NotAfter), base::FormatRFC3339(current->NotAfter)));
  }
  // Peers verify it against the mesh CAs the node holds. The answer's own bundle was merged into them just
  // before; a bundle that merge refused vouches for nothing, not even its readable blocks.
  const std::vector<std::string_view> bundles{record_.MeshCACert};
  if (auto st = pki::VerifyCertificateChain(resp.MeshCert, bundles, now); !st) {
    return base::Fail(st.error().Wrap("renewed certificate does not verify against the mesh CA bundle: "));
  }
  return base::Ok();
}

bool HeartbeatTask::applyIngressRenewedMeshCert(const HeartbeatResponse& resp) {
  if (base::TrimSpace(resp.MeshCert).empty() || base::TrimSpace(resp.MeshKey).empty()) return false;
  if (auto st = checkRenewedMeshCert(resp); !st) {
    error("ingress_cert_renewal_rejected", {{"error", st.error()},
                                            {"node_id", record_.ID},
                                            {"hint", "renewed certificate and key unusable; keeping the current pair"}});
    return false;
  }
  record_.MeshCert = resp.MeshCert;
  record_.MeshKey = resp.MeshKey;
  unsaved_.Any = true;
  changedThisTick_ = true;
  return true;
}

asio::awaitable<bool> HeartbeatTask::tryRotateNodeToken(base::ContextPtr stop) {
  auto ctx = base::Context::WithTimeout(stop, kHeartbeatCallTimeout);
  auto rotated = co_await client_->RotateNodeToken(ctx, nodeID_);
  if (!rotated) {
    error("node_token_rotate_failed", {{"node_id", nodeID_}, {"error", rotated.error()}});
    co_return false;
  }
  if (rotated->Token.empty()) {
    error("node_token_rotate_empty_response", {{"node_id", nodeID_}});
    co_return false;
  }
  record_.Token = rotated->Token;
  unsaved_.Any = unsaved_.Token = true;
  changedThisTick_ = true;
  client_->Token = rotated->Token;
  client_->ResetCircuitBreaker();
  co_return true;
}

asio::awaitable<void> HeartbeatTask::Tick(base::ContextPtr stop) {
  // The report reads the SSH CA pin file, and the statistics read procfs and run the package queries: both on
  // the blocking pool, so a file that blocks never stalls the context that delivers the stop signal. The
  // record is copied for it; this task alone changes it.
  auto collect = [stats = hooks_.CollectStats, cert = record_.MeshCert, bundle = record_.MeshCACert,
                  pin = hooks_.SSHPinPath] {
    return std::make_pair(pki::collectIngressTrustReport(cert, bundle, pin), stats());
  };
  auto [report, stats] = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(collect));
  SetCurrentTrustHealthReport(report ? std::make_shared<const types::TrustHealthReport>(std::move(*report))
                                     : nullptr);

  // A missing or unreadable certificate, or one without its key, is renewed like an expiring one: asking at
  // once is the only way to usable material, and the stale-issuer test below only ever sees a certificate
  // that parses.
  const auto leaf = pki::firstPEMCertificate(record_.MeshCert);
  const bool renew = base::TrimSpace(record_.MeshKey).empty() || certNeedsRenewal(leaf, hooks_.Now());

  // Every beat of the tick carries the statistics just collected, the stale-issuer renewal's too.
  auto first = co_await send(stop, renew, stats);
  // The outcome lines follow the save, so whoever reads them finds the identity file already written.
  bool renewed = false, staleRenewed = false, rotated = false;
  if (first && renew) {
    applyIngressHeartbeatCAState(*first);
    renewed = applyIngressRenewedMeshCert(*first);
  } else if (first) {
    applyIngressHeartbeatCAState(*first);
    if (leaf && pki::ingressCertIssuerStale(*leaf, first->MeshCACert)) {
      info("cert_issuer_stale_detected",
           {{"hint", "identity cert was signed by a CA that is not the coordinator's current CA; renewing now"},
            {"node_id", nodeID_}});
      auto again = co_await send(stop, true, stats);
      if (again) {
        applyIngressHeartbeatCAState(*again);
        staleRenewed = applyIngressRenewedMeshCert(*again);
      } else {
        error("heartbeat_error", {{"error", again.error()}, {"renewal_mode", true}, {"trigger", "cert_issuer_stale"}});
      }
    }
  } else if (base::Is(first.error(), ErrNodeTokenExpired)) {
    rotated = co_await tryRotateNodeToken(stop);
  } else {
    error("heartbeat_error", {{"error", first.error()}, {"renewal_mode", renew}});
  }
  co_await commit();

  if (first && renew) {
    if (renewed) {
      info("ingress_cert_renewed");
    } else {
      info("ingress_cert_renewal_no_material", {{"node_id", nodeID_}});
    }
  }
  if (staleRenewed) info("ingress_cert_renewed", {{"trigger", "cert_issuer_stale"}});
  if (rotated) info("node_token_auto_rotated", {{"node_id", nodeID_}, {"trigger", "heartbeat_401_X-Node-Token-Expired"}});
}

void HeartbeatTask::MarkIdentityUnsaved() { unsaved_.Any = unsaved_.Identity = true; }

asio::awaitable<void> HeartbeatTask::Run(base::ContextPtr stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  base::Ticker ticker(co_await asio::this_coro::executor, hooks_.Period);
  // A change the identity file does not hold yet is written again after 1 s, 2 s, 4 s ... (each failure logged
  // by commit); once the wait reaches the period, every tick's commit is the next try.
  base::Duration backoff = hooks_.SaveRetryFirst;
  std::optional<Clock::time_point> retryAt;
  for (;;) {
    if (!unsaved_.Any || cfg_.IdentityPath.empty()) {
      backoff = hooks_.SaveRetryFirst;
      retryAt.reset();
    } else if (!retryAt) {
      retryAt = Clock::now() + backoff;
    }
    if (retryAt && backoff < hooks_.Period && hooks_.Period > base::Duration::zero()) {
      const Clock::time_point now = Clock::now();
      const Clock::time_point nextTick = start + ((now - start) / hooks_.Period + 1) * hooks_.Period;
      if (*retryAt < nextTick) {
        if (!co_await base::SleepFor(std::chrono::duration_cast<base::Duration>(*retryAt - now), stop)) break;
        co_await commit();
        backoff *= 2;
        retryAt.reset();
        continue;
      }
    }
    if (!co_await ticker.Next(stop)) break;
    co_await Tick(stop);
    retryAt.reset();  // the tick's own save was a try: the next one waits a whole back-off from now
  }
  ticker.Stop();
}

asio::awaitable<void> heartbeatLoop(base::ContextPtr stop, config::Config cfg, std::shared_ptr<Client> client,
                                    std::string nodeID, std::string e2ePublicKey, Enrollment& record,
                                    EnrollmentSink setEnrollment, server::Logger* logger, bool identityUnsaved) {
  HeartbeatTask task(std::move(cfg), std::move(client), std::move(nodeID), std::move(e2ePublicKey), record,
                     std::move(setEnrollment), logger);
  if (identityUnsaved) task.MarkIdentityUnsaved();
  co_await task.Run(std::move(stop));
}

}  // namespace kavren::agent
