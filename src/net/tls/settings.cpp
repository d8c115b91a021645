#include "net/tls/settings.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/strings.h"

namespace kavren::net::tls {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

template <typename T>
T UintFromEnv(const char* name, T def) {
  auto v = Env(name);
  if (v.empty()) return def;
  auto n = base::ParseUint(v, 32);
  if (!n || *n == 0) return def;
  return static_cast<T>(*n);
}

int64_t NonNegativeFromEnv(const char* name, int64_t def) {
  auto v = Env(name);
  if (v.empty()) return def;
  auto n = base::ParseInt(v, 64);
  if (!n || *n < 0) return def;
  return *n;
}

struct SuiteTables {
  std::map<std::string, uint16_t> byName;
  std::map<uint16_t, std::string> opensslName;
  // Implemented (TLS 1.2 and earlier), but never negotiated by a server context as the front door makes one:
  // refused at the library's configured security level (NULL encryption, anonymous key exchange, too few
  // bits) or needing what such a server lacks (a pre-shared key, SRP). A list of only these serves no TLS 1.2
  // client.
  std::set<uint16_t> refused;
};

// The TLS 1.2 suites a handshake of a server context with these settings can pick, by code point.
std::set<uint16_t> NegotiableTLS12(SSL_CTX* ctx) {
  std::set<uint16_t> out;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return out;
  // The same test the handshake makes before it offers or picks a suite.
  if (STACK_OF(SSL_CIPHER)* list = SSL_get1_supported_ciphers(ssl)) {
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
      if (id >> 8 != 0x13) out.insert(id);
    }
    sk_SSL_CIPHER_free(list);
  }
  SSL_free(ssl);
  return out;
}

// Built from what the linked library implements, so the map never names a suite we cannot offer.
const SuiteTables& Suites() {
  static const SuiteTables tables = [] {
    SuiteTables t;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return t;
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    // A server context as the front door makes one: its security level is the library's configured one.
    std::set<uint16_t> negotiable;
    if (SSL_CTX* server = SSL_CTX_new(TLS_server_method())) {
      SSL_CTX_set_cipher_list(server, "ALL:COMPLEMENTOFALL");
      negotiable = NegotiableTLS12(server);
      SSL_CTX_free(server);
    }
    if (SSL* ssl = SSL_new(ctx)) {
      STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
      for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        const char* std = SSL_CIPHER_standard_name(c);
        if (!std) continue;
        auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
        t.byName.emplace(std, id);
        t.opensslName.emplace(id, SSL_CIPHER_get_name(c));
        if (id >> 8 != 0x13 && !negotiable.contains(id)) t.refused.insert(id);
      }
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    return t;
  }();
  return tables;
}

// The suites as the library's cipher string (TLS 1.3 suites are not configured through it); "" for none.
std::string CipherString(const std::vector<uint16_t>& suites) {
  std::string list;
  const auto& names = Suites().opensslName;
  for (auto id : suites) {
    if (id >> 8 == 0x13) continue;
    auto it = names.find(id);
    if (it == names.end()) continue;
    if (!list.empty()) list += ':';
    list += it->second;
  }
  return list;
}

}  // namespace

const std::vector<uint16_t> defaultTLSCipherSuites = {0xC02C, 0xC030, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8};

uint16_t TLSMinVersionFromEnv() {
  static const std::map<std::string, uint16_t> kTexts = {
      {"1.0", kTLS10}, {"1.0.0", kTLS10}, {"TLS1.0", kTLS10}, {"tls1.0", kTLS10},
      {"1.1", kTLS11}, {"1.1.0", kTLS11}, {"TLS1.1", kTLS11}, {"tls1.1", kTLS11},
      {"1.2", kTLS12}, {"1.2.0", kTLS12}, {"TLS1.2", kTLS12}, {"tls1.2", kTLS12},
      {"1.3", kTLS13}, {"1.3.0", kTLS13}, {"TLS1.3", kTLS13}, {"tls1.3", kTLS13},
  };
  auto it = kTexts.find(Env("KAVREN_TLS_MIN_VERSION"));
  return it == kTexts.end() ? defaultTLSMinVersion : it->second;
}

const std::map<std::string, uint16_t>& cipherSuiteNameMap() { return Suites().byName; }

std::vector<uint16_t> TLSCipherSuitesFromEnv() {
  auto v = Env("KAVREN_TLS_CIPHER_SUITES");
  if (v.empty()) return defaultTLSCipherSuites;
  if (base::EqualFoldASCII(v, "default")) return {};
  std::vector<uint16_t> out;
  const auto& tables = Suites();
  for (const auto& item : base::ParseList(v)) {
    auto it = tables.byName.find(item);
    if (it == tables.byName.end()) {
      std::fprintf(stderr, "warning: unknown TLS cipher suite: %s\n", item.c_str());
      continue;
    }
    if (tables.refused.contains(it->second)) {
      std::fprintf(stderr, "warning: TLS cipher suite refused by the TLS library: %s\n", item.c_str());
      continue;
    }
    out.push_back(it->second);
  }
  // Nothing usable named: the default list rather than a server no TLS 1.2 client can reach.
  if (out.empty()) return defaultTLSCipherSuites;
  return out;
}

TLSServerSettings TLSConfigFromEnv() {
  TLSServerSettings s;
  s.minVersion = TLSMinVersionFromEnv();
  s.cipherSuites = TLSCipherSuitesFromEnv();
  return s;
}

bool ApplyTLSSettings(ssl_ctx_st* ctx, const TLSServerSettings& s) {
  SSL_CTX_set_min_proto_version(ctx, s.minVersion);
  if (s.preferServerCipherSuites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (s.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  if (s.cipherSuites.empty()) return true;
  const std::string list = CipherString(s.cipherSuites);
  if (list.empty()) return true;
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1 && !NegotiableTLS12(ctx).empty()) return true;
  // A list the library refuses, or one no TLS 1.2 handshake could use: the default list serves instead of
  // a front door that stops or answers no TLS 1.2 client.
  std::fprintf(stderr, "warning: no usable TLS cipher suite in the configured list, using the default list\n");
  return SSL_CTX_set_cipher_list(ctx, CipherString(defaultTLSCipherSuites).c_str()) == 1;
}

uint32_t H2MaxConcurrentStreamsFromEnv() { return UintFromEnv<uint32_t>("KAVREN_H2_MAX_STREAMS", 250); }
uint32_t H2MaxReadFrameSizeFromEnv() {
  constexpr uint32_t kDefault = 1048576;
  const uint32_t n = UintFromEnv<uint32_t>("KAVREN_H2_MAX_FRAME_SIZE", kDefault);
  // RFC 9113 section 6.5.2: any other value makes the whole SETTINGS frame invalid.
  if (n < kH2MinMaxFrameSize || n > kH2MaxMaxFrameSize) {
    std::fprintf(stderr, "warning: KAVREN_H2_MAX_FRAME_SIZE %u is outside %u-%u, using %u\n", n, kH2MinMaxFrameSize,
                 kH2MaxMaxFrameSize, kDefault);
    return kDefault;
  }
  return n;
}
int64_t MaxBodyBytesFromEnv() { return NonNegativeFromEnv("KAVREN_MAX_BODY_BYTES", 104857600); }
int64_t H2IdleTimeoutFromEnv() { return NonNegativeFromEnv("KAVREN_H2_IDLE_TIMEOUT", 120); }
int64_t H2ReadIdleTimeoutFromEnv() { return NonNegativeFromEnv("KAVREN_H2_READ_IDLE_TIMEOUT", 30); }

H2ServerSettings H2ServerConfigFromEnv() {
  H2ServerSettings s;
  s.MaxConcurrentStreams = H2MaxConcurrentStreamsFromEnv();
  s.MaxReadFrameSize = H2MaxReadFrameSizeFromEnv();
  s.MaxUploadSizePerStream = MaxBodyBytesFromEnv();
  s.IdleTimeout = H2IdleTimeoutFromEnv();
  s.ReadIdleTimeout = H2ReadIdleTimeoutFromEnv();
  s.PermitProhibitedCipherSuites = false;
  return s;
}

base::Duration SecondsToDuration(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return base::Duration(seconds * 1'000'000'000);
}

std::vector<std::string> ingressTLSNextProtos(bool http2Enabled, bool acme) {
  std::vector<std::string> out;
  if (http2Enabled) out.push_back("h2");
  out.push_back("http/1.1");
  if (acme) out.push_back("acme-tls/1");
  return out;
}

}  // namespace kavren::net::tls
