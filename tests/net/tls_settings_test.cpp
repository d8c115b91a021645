/*
 * Checks how TLS and HTTP/2 server settings are read from environment variables and how they land
 * in an OpenSSL context. The reader tests set a variable for one case, call the reader, and
 * compare the result and, where warnings matter, the exact stderr text. The context tests pass
 * settings to ApplyTLSSettings and read the effect back from the SSL_CTX through OpenSSL's
 * getters. The environment and stderr are shared by the whole process, so each case must set its
 * variable and start capturing before the reader runs.
 */
#include "net/tls/settings.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

namespace kavren::net::tls {
namespace {

// Sets one variable for the scope of a test case and restores it afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, so a case can tell "absent" from "set to empty".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Not copied: the caller's string must outlive this object, which the literals used here do.
  const char* name_;
  // Empty when the variable was not set before; the destructor then unsets it rather than leaving
  // an empty string.
  std::optional<std::string> old_;
};

TEST(TLSSettings, MinVersionTexts) {
  // Surrounding blanks are dropped (" 1.0 " gives 1.0), but the prefix must be exactly "tls" or
  // "TLS" with no space after it: "TLS 1.3" and "Tls1.3" fall back to 1.2, as does the unknown
  // 1.4.
  struct Case {
    const char* value;
    uint16_t want;
  } cases[] = {{nullptr, kTLS12}, {"", kTLS12},       {"1.3", kTLS13},    {"1.3.0", kTLS13}, {"tls1.3", kTLS13},
               {"TLS1.3", kTLS13}, {"TLS 1.3", kTLS12}, {"Tls1.3", kTLS12}, {"1.4", kTLS12},   {" 1.0 ", kTLS10},
               {"TLS1.1", kTLS11}};
  for (const auto& c : cases) {
    ScopedEnv env("KAVREN_TLS_MIN_VERSION", c.value);
    EXPECT_EQ(TLSMinVersionFromEnv(), c.want) << (c.value ? c.value : "<unset>");
  }
}

TEST(TLSSettings, CipherSuites) {
  // Unset yields the default list, while "DEFAULT" yields an empty one. An empty item between
  // commas is skipped without a warning, and a repeated suite is kept twice.
  struct Case {
    const char* value;
    std::vector<uint16_t> want;
    const char* stderrText;
  } cases[] = {
      {nullptr, defaultTLSCipherSuites, ""},
      {"DEFAULT", {}, ""},
      {"NOT_A_SUITE, ALSO_NOT", defaultTLSCipherSuites,
       "warning: unknown TLS cipher suite: NOT_A_SUITE\n"
       "warning: unknown TLS cipher suite: ALSO_NOT\n"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {0xC02F, 0xC02F}, ""},
      // Implemented but refused at the library's security level (no encryption, no authentication): a list of
      // only these would fail every TLS 1.2 handshake, so the default list serves instead.
      {"TLS_RSA_WITH_NULL_SHA256, TLS_DH_anon_WITH_AES_128_GCM_SHA256", defaultTLSCipherSuites,
       "warning: TLS cipher suite refused by the TLS library: TLS_RSA_WITH_NULL_SHA256\n"
       "warning: TLS cipher suite refused by the TLS library: TLS_DH_anon_WITH_AES_128_GCM_SHA256\n"},
      {"TLS_ECDHE_RSA_WITH_NULL_SHA,TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", {0xC02B},
       "warning: TLS cipher suite refused by the TLS library: TLS_ECDHE_RSA_WITH_NULL_SHA\n"},
      // Pre-shared-key suites: a server without a key never picks them.
      {"TLS_PSK_WITH_AES_128_GCM_SHA256,TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA256", defaultTLSCipherSuites,
       "warning: TLS cipher suite refused by the TLS library: TLS_PSK_WITH_AES_128_GCM_SHA256\n"
       "warning: TLS cipher suite refused by the TLS library: TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA256\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("KAVREN_TLS_CIPHER_SUITES", c.value);
    ::testing::internal::CaptureStderr();
    auto got = TLSCipherSuitesFromEnv();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(got, c.want);
  }
}

// The TLS 1.2 suites a handshake on ctx can pick, in server order.
std::vector<uint16_t> OfferedTLS12(SSL_CTX* ctx) {
  // The list is asked of a connection object, not the context, since OpenSSL then leaves out
  // suites that its security level, protocol range or a missing pre-shared key rule out.
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return {};
  STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl);
  std::vector<uint16_t> tls12;
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(offered, i)));
    // TLS 1.3 suites have 0x13 as their high byte: 0x1301 >> 8 is 0x13 and is skipped, 0xC02F >> 8
    // is 0xC0 and is kept.
    if (id >> 8 != 0x13) tls12.push_back(id);
  }
  // A get1 call hands the list to the caller; only the list is freed, as the ciphers in it belong
  // to the library.
  sk_SSL_CIPHER_free(offered);
  SSL_free(ssl);
  return tls12;
}

TEST(TLSSettings, RefusedSuitesLeaveAContextThatServes) {
  ScopedEnv env("KAVREN_TLS_CIPHER_SUITES", "TLS_RSA_WITH_NULL_SHA256");
  ::testing::internal::CaptureStderr();
  auto s = TLSConfigFromEnv();
  ::testing::internal::GetCapturedStderr();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(ApplyTLSSettings(ctx, s));
  // What a TLS 1.2 handshake can pick from: the default suites, none of them without encryption.
  EXPECT_EQ(OfferedTLS12(ctx), defaultTLSCipherSuites);
  SSL_CTX_free(ctx);
}

// Settings made by hand (not by the reader) with a list no server handshake can use: applied, the context
// still serves TLS 1.2 clients with the default suites instead of failing start-up or every handshake.
TEST(TLSSettings, UnusableListAppliesTheDefault) {
  TLSServerSettings s;
  s.cipherSuites = {0x00A8, 0xC037};  // TLS_PSK_WITH_AES_128_GCM_SHA256, TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA256
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ApplyTLSSettings(ctx, s));
  // One warning covers the whole list here, unlike the reader, which names each refused suite.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: no usable TLS cipher suite in the configured list, using the default list\n");
  EXPECT_EQ(OfferedTLS12(ctx), defaultTLSCipherSuites);
  SSL_CTX_free(ctx);
}

TEST(TLSSettings, NameMapHasTheDefaultSuites) {
  const auto& m = cipherSuiteNameMap();
  EXPECT_EQ(m.at("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"), 0xC02C);
  EXPECT_EQ(m.at("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"), 0xCCA8);
  EXPECT_EQ(m.at("TLS_AES_128_GCM_SHA256"), 0x1301);
}

TEST(TLSSettings, ApplyTurnsTicketsOffAndSetsTheFloor) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  TLSServerSettings s;
  // Only the suites are set, so the TLS 1.2 floor checked below holds without the caller asking
  // for it.
  s.cipherSuites = defaultTLSCipherSuites;
  EXPECT_TRUE(ApplyTLSSettings(ctx, s));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET);
  EXPECT_TRUE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE);
  // SSL_OP_NO_TICKET alone does not stop TLS 1.3 from sending stateful tickets; a count of zero
  // does.
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx), 0u);
  SSL_CTX_free(ctx);
}

TEST(TLSSettings, H2Readers) {
  struct Case {
    const char* value;
    // 4294967296 is 2^32, one more than uint32_t holds; a plain cast would make it 0, so it must
    // fall back to 250 like zero and negatives.
    uint32_t want;
  } streams[] = {{nullptr, 250}, {"0", 250}, {"-1", 250}, {"4294967296", 250}, {"100", 100}, {" 7 ", 7}};
  for (const auto& c : streams) {
    ScopedEnv env("KAVREN_H2_MAX_STREAMS", c.value);
    EXPECT_EQ(H2MaxConcurrentStreamsFromEnv(), c.want) << (c.value ? c.value : "<unset>");
  }
  // Frame sizes HTTP/2 does not permit would make the library refuse the whole SETTINGS frame.
  struct FrameCase {
    const char* value;
    uint32_t want;
    const char* stderrText;
  } frames[] = {
      {nullptr, 1048576, ""},
      {"0", 1048576, ""},
      {"16384", 16384, ""},
      {"16777215", 16777215, ""},
      {"16383", 1048576, "warning: KAVREN_H2_MAX_FRAME_SIZE 16383 is outside 16384-16777215, using 1048576\n"},
      {"16777216", 1048576, "warning: KAVREN_H2_MAX_FRAME_SIZE 16777216 is outside 16384-16777215, using 1048576\n"},
  };
  for (const auto& c : frames) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("KAVREN_H2_MAX_FRAME_SIZE", c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(H2MaxReadFrameSizeFromEnv(), c.want);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
  }
  {
    // Zero is a value in its own right here and is kept, where the stream and frame limits replace
    // it with their default.
    ScopedEnv env("KAVREN_H2_IDLE_TIMEOUT", "0");
    auto s = H2ServerConfigFromEnv();
    EXPECT_EQ(s.IdleTimeout, 0);
    EXPECT_EQ(SecondsToDuration(s.IdleTimeout), base::Duration(0));
  }
  {
    ScopedEnv env("KAVREN_H2_READ_IDLE_TIMEOUT", "-3");
    EXPECT_EQ(H2ReadIdleTimeoutFromEnv(), 30);
  }
  {
    ScopedEnv env("KAVREN_MAX_BODY_BYTES", "abc");
    // Text that is not a number gives the default, 100 * 1024 * 1024 bytes.
    EXPECT_EQ(MaxBodyBytesFromEnv(), 104857600);
  }
  // No variable is overridden at this point, so the expected frame size relies on the test process
  // running without KAVREN_H2_MAX_FRAME_SIZE set.
  auto s = H2ServerConfigFromEnv();
  EXPECT_EQ(s.MaxReadFrameSize, 1048576u);
  EXPECT_FALSE(s.PermitProhibitedCipherSuites);
  EXPECT_GT(SecondsToDuration(INT64_MAX).count(), 0);  // clamped, not wrapped
}

TEST(TLSSettings, NextProtos) {
  // The comparison is ordered, so h2 must come ahead of http/1.1; http/1.1 is offered even with
  // both flags off.
  EXPECT_EQ(ingressTLSNextProtos(true, true), (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));
  EXPECT_EQ(ingressTLSNextProtos(false, false), (std::vector<std::string>{"http/1.1"}));
}

}  // namespace
}  // namespace kavren::net::tls
