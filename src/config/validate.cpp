/*
 * Checks a loaded configuration for one named service and separately judges a coordinator URL
 * against a transport policy. Config::Validate runs its rules in sequence and collects their
 * messages, so an operator sees the failures together instead of one per start. Small predicates
 * answer yes or no for addresses, DNS upstreams, loopback hosts and URLs, and Validate turns a no
 * into text. ValidateCoordinatorURL stands apart: it stops at its first failure and decides
 * whether plain http is acceptable, which Validate does not.
 */
#include <fmt/core.h>

#include "base/netip.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/url.h"

namespace kavren::config {

namespace {

// An empty string passes, so callers test for an empty port themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Splits at every colon but looks only at the first and last pieces, so a bracketed IPv6 address
// works: "[::1]:8080" has "[" in front and "8080" at the back. ":8080" fails because its first
// piece is empty.
bool isValidAddr(std::string_view addr) {
  auto parts = base::Split(addr, ":");
  if (parts.size() < 2) return false;
  if (parts.front().empty() || parts.back().empty()) return false;
  return AllDigits(parts.back());
}

bool isValidDNSUpstream(std::string_view s) {
  auto hp = base::SplitHostPort(base::TrimSpace(s));
  if (!hp) return false;
  std::string_view port = base::TrimSpace(hp->second);
  return !base::TrimSpace(hp->first).empty() && !port.empty() && AllDigits(port);
}

bool isLoopbackDNSHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  if (base::EqualFoldASCII(h, "localhost")) return true;
  auto ip = base::ParseAddr(h);
  return ip && ip->Unmap().IsLoopback();
}

bool isLoopbackAddr(std::string_view addr) {
  std::string host;
  if (auto hp = base::SplitHostPort(addr)) {
    host = hp->first;
  } else {
    // Text that SplitHostPort refuses is cut at its last colon, so an unbracketed "::1:8080"
    // yields "::1". Without a colon there is no host to judge.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
  }
  return isLoopbackDNSHost(host);
}

// The scheme comparison can be exact because ParseURL lower-cases it. A missing port is accepted.
bool isValidURL(std::string_view s) {
  if (s.empty()) return false;
  auto u = ParseURL(s);
  if (!u) return false;
  if (u->Scheme != "http" && u->Scheme != "https") return false;
  if (base::TrimSpace(u->Hostname()).empty()) return false;
  std::string port = u->Port();
  if (!port.empty()) {
    // The length test must precede stoi, which throws when a value does not fit an int. Five
    // digits reach 99999 at most, so "70000" gets as far as the range test and fails there, while
    // "000080" is refused for its length.
    if (port.size() > 5) return false;
    int n = std::stoi(port);
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

// An empty result list means success; otherwise one error carries the messages in the order of the
// checks. A service name outside the five compared here gets only the rules that are not tied to a
// service.
base::Status Config::Validate(std::string_view service) const {
  std::vector<std::string> errs;
  auto add = [&errs](std::string m) { errs.push_back(std::move(m)); };
  const bool agent = service == "agent", ingress = service == "ingress", dashboard = service == "dashboard";
  const bool coordinator = service == "coordinator", relay = service == "relay";

  if (ListenAddr.empty()) {
    add("listen address is required");
  } else if (!isValidAddr(ListenAddr)) {
    add(fmt::format("invalid listen address: {}", ListenAddr));
  }
  if ((agent || ingress || dashboard) && CoordinatorURL.empty()) {
    add(fmt::format("{} requires coordinator URL (set via --coordinator-url or KAVREN_{}_COORDINATOR_URL)", service,
                    base::ToUpperASCII(service)));
  }
  // An empty URL is left to the check above, so it is not reported twice. The coordinator's own
  // value is not examined. The message shows the URL without its userinfo, which keeps a password
  // out of the error text.
  if (!coordinator && !CoordinatorURL.empty() && !isValidURL(CoordinatorURL)) {
    add(fmt::format("invalid coordinator URL format: {} (must be http:// or https:// with valid host)",
                    base::URLWithoutUserinfo(CoordinatorURL)));
  }
  if (MTU < minConfiguredMTU || MTU > maxConfiguredMTU) {
    add(fmt::format("MTU must be between {} and {}, got {}", minConfiguredMTU, maxConfiguredMTU, MTU));
  }
  if (!QUICListenAddr.empty() && !isValidAddr(QUICListenAddr)) {
    add(fmt::format("invalid QUIC listen address: {}", QUICListenAddr));
  }
  if (!QUICPublicAddr.empty() && !isValidAddr(QUICPublicAddr)) {
    add(fmt::format("invalid QUIC public address: {}", QUICPublicAddr));
  }
  // The two differ in emptiness exactly when one is set without the other; both or neither is
  // fine.
  if (TLSCert.empty() != TLSKey.empty()) add("both tls-cert and tls-key must be provided together");
  if (coordinator && !MeshCACert.empty() && MeshCAKey.empty()) {
    add("mesh-ca-key is required when mesh-ca-cert is provided");
  }
  if (coordinator && !MeshCAKey.empty() && MeshCACert.empty()) {
    add("mesh-ca-cert is required when mesh-ca-key is provided");
  }
  if (!FirewallMode.empty() && FirewallMode != "off" && FirewallMode != "iptables" && FirewallMode != "nftables") {
    add(fmt::format("invalid firewall mode: {} (must be off, iptables, or nftables)", FirewallMode));
  }
  // Zero is the dividing value: a relay needs at least 1 for each of these limits, while the
  // coordinator below accepts 0 and refuses only negatives.
  if (relay) {
    if (RelayRateLimit < 1) add("relay rate limit must be positive");
    if (RelayRateBurst < 1) add("relay rate burst must be positive");
    if (RelayMaxConns < 1) add("relay max connections must be at least 1");
  }
  if (coordinator) {
    if (RelayRateLimit < 0) add("rate limit cannot be negative");
    if (RelayRateBurst < 0) add("rate burst cannot be negative");
    if (RelayMaxConns < 0) add("max connections cannot be negative");
  }
  if (BootstrapTokenTTL < base::Duration{0}) add("bootstrap token TTL cannot be negative");
  if (FirewallPoll < base::Duration{0}) add("firewall poll interval cannot be negative");
  if (!QUICPeerAddr.empty() && !isValidAddr(QUICPeerAddr)) {
    add(fmt::format("invalid QUIC peer address: {}", QUICPeerAddr));
  }
  // A peer ID of nothing but whitespace counts as missing.
  if (!QUICPeerAddr.empty() && base::TrimSpace(QUICPeerID).empty()) {
    add("QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the expected peer node ID "
        "(Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery.");
  }
  if (!MeshDNSAddr.empty() && !isValidAddr(MeshDNSAddr)) {
    add(fmt::format("invalid MeshDNS address: {}", MeshDNSAddr));
  }
  // A blank value means unset. Otherwise the host has to be loopback, whatever the port.
  if (std::string_view doh = base::TrimSpace(MeshDNSDoHAddr); !doh.empty()) {
    auto hp = base::SplitHostPort(doh);
    if (!hp || base::TrimSpace(hp->second).empty() || !isLoopbackDNSHost(hp->first)) {
      add(fmt::format("invalid MeshDNS DoH address: {} (must be loopback host:port, e.g. 127.0.0.1:8853)",
                      MeshDNSDoHAddr));
    }
  }
  // Empty items are skipped, so "a:53,,b:53" and a trailing comma pass. Each bad item adds its own
  // message.
  if (!base::TrimSpace(MeshDNSUpstreams).empty()) {
    for (const auto& raw : base::Split(MeshDNSUpstreams, ",")) {
      std::string_view item = base::TrimSpace(raw);
      if (!item.empty() && !isValidDNSUpstream(item)) {
        add(fmt::format("invalid MeshDNS upstream: {} (must be host:port)", item));
      }
    }
  }
  if (!ACMEHTTPAddr.empty() && !isValidAddr(ACMEHTTPAddr)) {
    add(fmt::format("invalid ACME HTTP address: {}", ACMEHTTPAddr));
  }
  if (!ManagementHTTPSListen.empty() && !isValidAddr(ManagementHTTPSListen)) {
    add(fmt::format("invalid management HTTPS address: {}", ManagementHTTPSListen));
  }
  if (!ManagementHTTPRedirectListen.empty() && !isValidAddr(ManagementHTTPRedirectListen)) {
    add(fmt::format("invalid management HTTP address: {}", ManagementHTTPRedirectListen));
  }
  if (RateLimitRPM < 0) add(fmt::format("rate limit RPM cannot be negative: {}", RateLimitRPM));
  if (RateLimitBurst < 0) add(fmt::format("rate limit burst cannot be negative: {}", RateLimitBurst));
  if (RateLimitAuthRPM < 0) add(fmt::format("auth rate limit RPM cannot be negative: {}", RateLimitAuthRPM));
  if (RateLimitAuthBurst < 0) add(fmt::format("auth rate limit burst cannot be negative: {}", RateLimitAuthBurst));
  if (!ACMEDomains.empty() && ACMEEmail.empty()) add("ACME email is required when ACME domains are specified");
  if (dashboard) {
    // An empty ListenAddr also fails here, so a dashboard without one reports both this and the
    // missing address. So does ":8080", whose empty host is not loopback.
    if (!isLoopbackAddr(ListenAddr)) {
      add("dashboard must bind to a loopback address; publish it through kavren-ingress");
    }
    if (!ManagementHTTPSListen.empty() || !ManagementHTTPRedirectListen.empty() || !ManagementPublicHost.empty()) {
      add("dashboard native management gateway has been removed; publish dashboard through kavren-ingress");
    }
    if (!ACMEDomains.empty() || !ACMEEmail.empty()) {
      add("dashboard ACME is not supported; TLS must terminate at kavren-ingress");
    }
  }
  // Exactly 168h still passes. Together with the check for negatives this bounds the TTL to 0
  // through 168h for every service.
  if (BootstrapTokenTTL > 168 * base::kHour) add("bootstrap token TTL should not exceed 7 days (168h)");
  if (agent && EnrollmentToken.empty() && IdentityPath.empty()) {
    add("agent requires either enrollment token or existing identity");
  }
  // An unset mode passes; trimming and lower-casing also let " Host " through.
  if (agent && !AgentRuntimeMode.empty() && base::ToLowerASCII(base::TrimSpace(AgentRuntimeMode)) != "host") {
    add("agent runtime mode must be host");
  }

  if (errs.empty()) return base::Ok();
  std::string text = "configuration validation failed:";
  for (const auto& e : errs) text += "\n  - " + e;
  return base::Fail(std::move(text));
}

// A blank URL passes, so a caller that needs one must check for it separately, as Validate does
// for agent, ingress and dashboard. allowInsecureHTTP admits http only; any other scheme besides
// https is refused either way.
base::Status ValidateCoordinatorURL(std::string_view url, bool allowInsecureHTTP) {
  std::string_view trimmed = base::TrimSpace(url);
  if (trimmed.empty()) return base::Ok();
  auto u = ParseURL(trimmed);
  // Wrap puts the context in front of ParseURL's own reason, which stays in the message.
  if (!u) return base::Fail(u.error().Wrap("invalid coordinator url: "));
  if (u->Scheme.empty() || u->Host.empty()) return base::Fail("coordinator url must include scheme and host");
  if (u->Scheme == "https") return base::Ok();
  if (u->Scheme == "http" && allowInsecureHTTP) return base::Ok();
  return base::Fail("coordinator url must use https");
}

}  // namespace kavren::config
