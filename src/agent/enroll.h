// Enrollment: the node's identity at start-up, loaded from the identity file and completed, or obtained from
// the coordinator with a token (one POST /v1/enroll) or, without any token, with the device-code flow (the
// node prints a URL and a code, then polls until an operator approves it).
//
// Threading: runs on the start-up task, which it blocks until it returns (the device flow until approval,
// expiry or the stop signal, whose end is ctx's). The identity file is read and written on the blocking pool,
// never on the awaiting context (start-up's is the one that delivers the stop signal). Enrollment requests
// and the node-token fetch use the node's coordinator trust (coordinator_trust.h; without one,
// createPinnedHTTPClient of MeshCACert) with a 15 s time-out each, no circuit breaker, and the answer size
// caps of the coordinator client.
//
// Errors end start-up (fatal "enroll_error"). Nothing logged or returned here carries a token or a key.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/coordinator_trust.h"
#include "agent/identity.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"

namespace kavren::server {
class Logger;
}

namespace kavren::agent {

namespace asio = boost::asio;

inline constexpr base::Duration kEnrollRequestTimeout = 15 * base::kSecond;
// Device flow: a coordinator interval below the floor polls at the default instead.
inline constexpr base::Duration kDevicePollMinInterval = 3 * base::kSecond;
inline constexpr base::Duration kDevicePollDefaultInterval = 5 * base::kSecond;

// The identity of this node: the file's (a node token fetched when it has none and a token is configured,
// missing E2E keys generated, the mesh IPv6 address filled in, then saved), or a new enrollment saved to the
// file. A save that fails is logged ("identity_save_error") and not returned: the node runs with the record,
// and Unsaved tells start-up to hand the save on to the heartbeat task, which retries it with back-off (a
// fresh enrollment's credentials are spent and must not be lost with the process).
// Also logged: warn "identity_not_persisted" for an empty identity path (the node enrolls at every start),
// warn "insecure_file_mode" for an identity file that others may read, error "identity_e2e_key_mismatch"
// when the stored E2E public key is not the private key's.
// logger may be null (nothing is logged; the device flow's instructions still reach standard output).
struct LoadedIdentity {
  Enrollment Record;
  bool Unsaved = false;  // the identity file does not hold Record
};
asio::awaitable<base::Result<LoadedIdentity>> LoadOrEnrollIdentity(base::ContextPtr ctx, const config::Config& cfg,
                                                                   server::Logger* logger,
                                                                   CoordinatorTrustPtr trust = nullptr);
// The same, the record only.
asio::awaitable<base::Result<Enrollment>> LoadOrEnroll(base::ContextPtr ctx, const config::Config& cfg,
                                                       server::Logger* logger, CoordinatorTrustPtr trust = nullptr);

// Token road when the API token, enrollment token or auth key (first non-empty) is set, else the device flow.
// Error: "coordinator url is empty".
asio::awaitable<base::Result<Enrollment>> Enroll(base::ContextPtr ctx, const config::Config& cfg,
                                                 std::string e2ePublicKey, server::Logger* logger = nullptr,
                                                 CoordinatorTrustPtr trust = nullptr);

// POST /v1/enroll; only 201 is success. Errors: "marshal request: ", "create request: ", "post enroll: ",
// "read response body: ", "decode response: " (each with its cause), "enroll failed: <trimmed body>".
asio::awaitable<base::Result<Enrollment>> enrollWithToken(base::ContextPtr ctx, const config::Config& cfg,
                                                          std::string e2ePublicKey, std::string token,
                                                          CoordinatorTrustPtr trust = nullptr);

// POST /v1/auth/device, print the instructions, poll /v1/auth/device/poll every interval until approval, a
// 400 answer ("device authorization expired, please try again"), the deadline ("device authentication failed:
// status 200") or the end of ctx (its error). The instructions are written whole through the logger's lock,
// with the coordinator's texts stripped of control characters.
asio::awaitable<base::Result<Enrollment>> enrollWithDeviceAuth(base::ContextPtr ctx, const config::Config& cfg,
                                                               std::string e2ePublicKey,
                                                               server::Logger* logger = nullptr,
                                                               CoordinatorTrustPtr trust = nullptr);

// Fills MeshIPv6 from MeshIP when it is blank and the address has a twin.
struct BackfilledIdentity {
  Enrollment Record;
  bool Changed = false;
};
BackfilledIdentity BackfillMeshIPv6Identity(Enrollment e);

// The instructions of the device flow, each line ending in a newline (exposed for tests).
std::string DeviceFlowInstructions(const std::string& base, const std::string& verificationURIComplete,
                                   const std::string& verificationURI, const std::string& userCode);
// Text from the coordinator made safe for a terminal: control characters (C0, DEL, C1) removed and invalid
// UTF-8 replaced.
std::string StripControlChars(std::string_view text);

}  // namespace kavren::agent
