// The heartbeat task: every 30 s (first beat one period after the start) it publishes the trust-health
// report, decides whether the mesh certificate needs renewal, collects the node statistics and sends a
// heartbeat; from the answer it adopts new mesh CAs and renewed certificate material, and on a token-expired
// answer it rotates the node token. At the end of a tick that changed the identity, the identity is saved
// once to the identity file (atomically, mode 0600, on the blocking pool) and handed to the enrollment sink
// (the Edge's SetEnrollment); a failed save is tried again with back-off (1 s, 2 s, 4 s ..., then at every
// tick), each failure logged. Start-up hands over an identity whose own save failed the same way.
//
// Threading: one task on the control context. It alone changes the Enrollment record it is given and the
// Client's token after start-up; the sink receives copies. Every outbound call is bounded by kHeartbeatCallTimeout
// and by the stop signal; the loop returns when the stop signal fires. Nothing here throws or stops the node:
// failures are logged and the next tick tries afresh.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/client.h"
#include "agent/identity.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "config/config.h"
#include "pki/bundle.h"
#include "server/logger.h"
#include "types/node_stats.h"

namespace kavren::agent {

inline constexpr base::Duration kHeartbeatPeriod = 30 * base::kSecond;
// A certificate with less validity left than this is renewed.
inline constexpr base::Duration kCertRenewalThreshold = 6 * base::kHour;
// Each coordinator call of a tick: the client's own overall limit, also as a context deadline.
inline constexpr base::Duration kHeartbeatCallTimeout = kClientTimeout;
// The first retry of an identity save that failed; each further one waits twice as long, up to the period.
inline constexpr base::Duration kIdentitySaveRetryFirst = 1 * base::kSecond;

// Receives a copy of the identity after every change the task makes.
using EnrollmentSink = std::function<void(const Enrollment&)>;

// Seams for tests; the defaults are the node's.
struct HeartbeatHooks {
  base::Duration Period = kHeartbeatPeriod;
  base::NowFunc Now = base::SystemNow();
  // Runs on the blocking pool; default CollectNodeStats.
  std::function<types::NodeStats()> CollectStats;
  std::string SSHPinPath;  // "" : the system pin file
  base::Duration SaveRetryFirst = kIdentitySaveRetryFirst;
};

// True when the first PEM block (whatever its type) is missing or does not parse as X.509, or when the
// certificate's validity ends less than kCertRenewalThreshold after now (already expired included).
bool certNeedsRenewalFromPEM(std::string_view certPEM, base::Time now);
// The same for the result of pki::firstPEMCertificate.
bool certNeedsRenewal(const std::optional<pki::Certificate>& cert, base::Time now);

class HeartbeatTask {
 public:
  // record must outlive the task; logger may be null (nothing is logged then).
  HeartbeatTask(config::Config cfg, std::shared_ptr<Client> client, std::string nodeID, std::string e2ePublicKey,
                Enrollment& record, EnrollmentSink setEnrollment, server::Logger* logger, HeartbeatHooks hooks = {});

  // Ticks until stop is cancelled; the first tick one period after the call.
  boost::asio::awaitable<void> Run(base::ContextPtr stop);
  // One tick's work (trust report, renewal decision, statistics, heartbeat and its consequences).
  boost::asio::awaitable<void> Tick(base::ContextPtr stop);

  // Adopts the answer's mesh CAs into the record's bundle (pki::mergeHeartbeatCABundle decides); true when
  // the bundle changed. The change is saved and handed over at the end of the tick.
  bool applyIngressHeartbeatCAState(const HeartbeatResponse& resp);
  // Adopts the answer's renewed certificate and key when both are present, parse, belong together, are valid
  // now, end later than the current certificate and verify against the mesh CAs the record holds (the answer's
  // are merged into them first; a bundle the merge refuses counts for nothing); true when adopted. Otherwise
  // the current pair stays and error "ingress_cert_renewal_rejected" says why. The answer's CAs are
  // applyIngressHeartbeatCAState's business, not this one's.
  bool applyIngressRenewedMeshCert(const HeartbeatResponse& resp);
  // Rotates the node token; true when a new one was adopted (record, client, breaker reset; saved and handed
  // over at the end of the tick).
  boost::asio::awaitable<bool> tryRotateNodeToken(base::ContextPtr stop);
  // The record is not in the identity file (start-up could not save it): Run writes it, with back-off, and
  // error "identity_save_error" at every failed try, info "identity_saved" once it is written.
  void MarkIdentityUnsaved();

 private:
  base::Status checkRenewedMeshCert(const HeartbeatResponse& resp) const;
  boost::asio::awaitable<base::Result<HeartbeatResponse>> send(base::ContextPtr stop, bool renew,
                                                               std::optional<types::NodeStats> stats);
  // Saves what is not yet saved and hands a tick's changes to the sink.
  boost::asio::awaitable<void> commit();
  void info(std::string_view msg, const server::Fields& f = {});
  void error(std::string_view msg, const server::Fields& f = {});

  const config::Config cfg_;
  const std::shared_ptr<Client> client_;
  const std::string nodeID_;
  const std::string e2ePublicKey_;
  const std::string kind_;
  Enrollment& record_;
  EnrollmentSink setEnrollment_;
  server::Logger* logger_;
  HeartbeatHooks hooks_;
  // What the record holds that the identity file does not (kept until a save succeeds).
  struct Unsaved {
    bool Any = false;
    bool Identity = false;    // the whole record: start-up's save of a new enrollment failed
    bool Token = false;       // a rotated token: its loss would cost the node its login at the next start
    bool CABundle = false;    // a merged bundle: logged once it is on disk
  } unsaved_;
  bool changedThisTick_ = false;  // the sink has not seen this tick's change yet
};

// The node's heartbeat loop: a HeartbeatTask with the default hooks, run until stop fires.
boost::asio::awaitable<void> heartbeatLoop(base::ContextPtr stop, config::Config cfg, std::shared_ptr<Client> client,
                                           std::string nodeID, std::string e2ePublicKey, Enrollment& record,
                                           EnrollmentSink setEnrollment, server::Logger* logger,
                                           bool identityUnsaved = false);

}  // namespace kavren::agent
