// Front-door TLS and HTTP/2 settings read from the environment (KAVREN_TLS_*, KAVREN_H2_*,
// KAVREN_MAX_BODY_BYTES). Every reader looks at its variable when called and falls back to its default on an
// empty or invalid value; nothing is cached.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"

struct ssl_ctx_st;

namespace kavren::net::tls {

constexpr uint16_t kTLS10 = 0x0301, kTLS11 = 0x0302, kTLS12 = 0x0303, kTLS13 = 0x0304;
constexpr uint16_t defaultTLSMinVersion = kTLS12;
extern const std::vector<uint16_t> defaultTLSCipherSuites;

struct TLSServerSettings {
  uint16_t minVersion = defaultTLSMinVersion;
  // TLS 1.2 and earlier suites by IANA code point; empty means the TLS library's own default.
  std::vector<uint16_t> cipherSuites;
  bool preferServerCipherSuites = true;
  bool sessionTicketsDisabled = true;
};

TLSServerSettings TLSConfigFromEnv();
uint16_t TLSMinVersionFromEnv();
// Suite names the library does not implement, or implements but refuses to negotiate at its security level,
// are reported on standard error and skipped; a list left empty gives defaultTLSCipherSuites.
std::vector<uint16_t> TLSCipherSuitesFromEnv();
// IANA suite name -> code point, for every suite the TLS library implements (secure or not).
const std::map<std::string, uint16_t>& cipherSuiteNameMap();

// Applies the settings to a server context: minimum version, suite list (TLS 1.2 and below) in server
// order, session tickets off (no stateless tickets, none issued on TLS 1.3). A suite list the library
// refuses, or one that leaves no TLS 1.2 suite a handshake can pick, is reported on standard error and
// replaced by defaultTLSCipherSuites. Returns false only when the library refuses that list too.
bool ApplyTLSSettings(ssl_ctx_st* ctx, const TLSServerSettings& s);

struct H2ServerSettings {
  uint32_t MaxConcurrentStreams = 250;
  uint32_t MaxReadFrameSize = 1048576;
  int64_t MaxUploadSizePerStream = 104857600;
  int64_t IdleTimeout = 120;     // seconds
  int64_t ReadIdleTimeout = 30;  // seconds
  bool PermitProhibitedCipherSuites = false;
};

// The SETTINGS_MAX_FRAME_SIZE values HTTP/2 permits; the reader warns on standard error about any other.
constexpr uint32_t kH2MinMaxFrameSize = 16384, kH2MaxMaxFrameSize = 16777215;

H2ServerSettings H2ServerConfigFromEnv();
uint32_t H2MaxConcurrentStreamsFromEnv();
uint32_t H2MaxReadFrameSizeFromEnv();
int64_t MaxBodyBytesFromEnv();
int64_t H2IdleTimeoutFromEnv();
int64_t H2ReadIdleTimeoutFromEnv();

// Seconds to a duration, clamped to what a nanosecond count can hold.
base::Duration SecondsToDuration(int64_t seconds);

// "h2" (when HTTP/2 is enabled), "http/1.1", then "acme-tls/1" in ACME mode.
std::vector<std::string> ingressTLSNextProtos(bool http2Enabled, bool acme);

}  // namespace kavren::net::tls
