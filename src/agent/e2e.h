// End-to-end envelopes: single packets between two mesh nodes sealed with AES-256-GCM under a key that only
// the pair can derive (X25519 of one's private and the other's public key, then HKDF-SHA256).
//
// Envelope (integers big-endian): version 1 (1 byte), sender key length 32 (2), the sender's raw X25519
// public key (32), nonce = the sending session's 4-byte random prefix + 8-byte counter from 1 (12), then the
// AES-GCM sealing of the packet with no additional data (packet + 16). 63 bytes more than the packet.
//
// Ownership and threading: one manager per enrollment, shared by whoever seals or opens; any thread may call
// it. The manager's lock guards its session map and closed flag and is never held while a key is derived;
// each session's lock guards its nonce state, so different peers proceed in parallel. After Close every
// operation fails with "e2e manager is closed".
//
// The wire format is shared with the other node kinds, so its weaknesses stay: a receiver accepts any new
// prefix from a known sender at once (restarting its window), and prefixes are random, not negotiated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/peer_registry.h"
#include "base/error.h"
#include "base/strings.h"
#include "crypto/aead.h"

namespace kavren::agent {

// The HKDF info label of the session key: one value for every node of the system.
inline constexpr std::string_view kE2EKeyInfo = "kavren-e2e-v1";
static_assert(kE2EKeyInfo.size() == 13);

inline constexpr uint8_t kE2EVersion = 1;
inline constexpr std::size_t kE2EPublicKeySize = 32;
inline constexpr std::size_t kE2ENonceSize = 12;
inline constexpr std::size_t kE2EHeaderSize = 1 + 2 + kE2EPublicKeySize + kE2ENonceSize;  // 47
inline constexpr std::size_t kE2EOverhead = kE2EHeaderSize + crypto::kAESGCMTagSize;      // 63
inline constexpr int kE2EReplayWindow = 64;

// n bytes of secure randomness (crypto::RandomBytes unless a test replaces it).
using RandomSource = std::function<base::Result<std::string>(std::size_t n)>;

class E2ESession {
 public:
  E2ESession(crypto::AESGCM aead, RandomSource random);

  // The next nonce to send: the session's prefix (drawn at the first send) and the counter, 1 first.
  // Errors: the random source's (the counter then stays 0), "e2e nonce counter exhausted".
  base::Result<std::string> NextNonce();
  // Whether a received nonce is fresh (and records it): a new prefix restarts the window at its counter; under
  // the same prefix a higher counter moves the window, a lower one is taken once if less than 64 behind.
  bool AcceptNonce(std::string_view nonce);

  const crypto::AESGCM& Aead() const { return aead_; }

 private:
  std::mutex mu_;
  const crypto::AESGCM aead_;  // used without the lock
  RandomSource random_;
  std::array<uint8_t, 4> sendPrefix_{};
  uint64_t sendCounter_ = 0;
  std::array<uint8_t, 4> recvPrefix_{};
  uint64_t recvCounter_ = 0;
  uint64_t recvWindow_ = 0;  // bit i: recvCounter_ - i was accepted
  bool recvInit_ = false;
};

struct DecryptedEnvelope {
  std::string Plaintext;
  std::string SenderPublicKey;  // standard base64 of the sender's key
  std::string SenderMeshIP;
  std::string SenderMeshIPv6;
  // The non-empty ones of SenderMeshIP, SenderMeshIPv6, in that order.
  std::vector<std::string> SenderMeshAddresses() const;
};

class E2EManager {
 public:
  E2EManager(std::string privateKey, std::string publicKey, std::shared_ptr<PeerRegistry> registry,
             RandomSource random);

  // The session of a peer key text (standard base64, kept exactly as given). Errors: "e2e manager is
  // closed", "e2e public key is empty", base64 and key-length errors, the all-zero secret of a low-order key.
  base::Result<std::shared_ptr<E2ESession>> SessionForPublicKey(std::string_view peerPublicKey);
  // Seals packet for the peer at a mesh address. Errors: "e2e registry unavailable", "e2e key not found for
  // <destination>", the session's and the nonce's.
  base::Result<std::string> EncryptPacket(std::string_view packet, std::string_view destination);
  // Opens an envelope from a registered peer; the checks and their texts, in order: "e2e registry
  // unavailable", "e2e envelope too small", "e2e version <n> not supported", "invalid e2e public key length",
  // "e2e envelope truncated", "e2e sender key not allowed", "e2e sender mesh address not found", the
  // session's error, the cipher's "cipher: message authentication failed", "e2e replay rejected". A forged
  // envelope never moves the replay window.
  base::Result<DecryptedEnvelope> DecryptEnvelopeWithSender(std::string_view envelope);
  base::Result<std::string> DecryptEnvelope(std::string_view envelope);
  // Drops every session; always succeeds.
  base::Status Close();

 private:
  const std::string privateKey_;  // raw 32 bytes
  const std::string publicKey_;   // raw 32 bytes, written into every envelope
  const std::shared_ptr<PeerRegistry> registry_;
  const RandomSource random_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<E2ESession>, base::StringHash, std::equal_to<>> sessions_;
  bool closed_ = false;
};

// A manager for the node's raw X25519 key pair. registry may be null (then nothing opens or seals). random
// empty: the operating system's source. Errors: "e2e private key must be 32 bytes", "e2e public key must be
// 32 bytes", "e2e public key does not match the private key" (envelopes would name a key no peer can use).
base::Result<std::shared_ptr<E2EManager>> NewE2EManager(std::string_view privateKey, std::string_view publicKey,
                                                        std::shared_ptr<PeerRegistry> registry,
                                                        RandomSource random = {});

// For a manager that may be absent: "e2e disabled" without one.
base::Result<std::string> EncryptPacket(E2EManager* manager, std::string_view packet, std::string_view destination);
base::Result<DecryptedEnvelope> DecryptEnvelopeWithSender(E2EManager* manager, std::string_view envelope);

}  // namespace kavren::agent
