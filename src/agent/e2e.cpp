/*
 * Encrypts packets to mesh peers and opens the envelopes they send, with one AES-GCM session per
 * peer key. Outbound, the destination address gives the peer's key through the registry, the key
 * gives the session, and the session numbers the nonce. Inbound, the key in the envelope must be
 * allowed by the registry before a session is derived, and the replay window is consulted after
 * decryption. The manager's mutex guards the session map and the closed flag; each session's own
 * mutex guards its counters, so peers don't wait on each other.
 */
#include "agent/e2e.h"

#include <utility>

#include "base/base64.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/x25519.h"

namespace kavren::agent {

namespace {

// Big-endian, matching the order NextNonce writes: bytes ending in 1, 2 read as 258. The cast to
// uint8_t stops a negative char from spreading its sign bits over the value.
uint64_t readCounter(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// X25519 gives both ends the same secret, so each derives the same AES key without exchanging it.
// kE2EKeyInfo goes into the derivation: two nodes with different values could not read each
// other's envelopes.
base::Result<crypto::AESGCM> deriveSessionCipher(std::string_view privateKey, std::string_view peerKeyText) {
  if (peerKeyText.empty()) return base::Fail("e2e public key is empty");
  auto peerKey = base::Base64StdDecode(peerKeyText);
  if (!peerKey) return base::Fail(peerKey.error());
  auto secret = crypto::X25519SharedSecret(privateKey, *peerKey);
  if (!secret) return base::Fail(secret.error());
  auto key = crypto::HKDFSHA256(*secret, {}, kE2EKeyInfo, crypto::kAESGCMKeySize);
  if (!key) return base::Fail(key.error());
  return crypto::AESGCM::New(*key);
}

}  // namespace

E2ESession::E2ESession(crypto::AESGCM aead, RandomSource random) : aead_(std::move(aead)), random_(std::move(random)) {}

// A nonce is 4 random prefix bytes followed by an 8-byte counter. Both directions share one key,
// so the prefix is what sets the two ends' nonces apart. It is drawn while the counter is 0; if
// the draw fails the counter stays 0 and the next call draws again. The first nonce sent carries
// counter 1.
base::Result<std::string> E2ESession::NextNonce() {
  std::lock_guard lock(mu_);
  if (sendCounter_ == 0) {
    auto prefix = random_(sendPrefix_.size());
    if (!prefix) return base::Fail(prefix.error());
    if (prefix->size() != sendPrefix_.size()) return base::Fail("e2e random source gave a short read");
    for (std::size_t i = 0; i < sendPrefix_.size(); ++i) sendPrefix_[i] = static_cast<uint8_t>((*prefix)[i]);
  }
  // A wrapped counter would repeat a nonce under the same key.
  if (sendCounter_ == UINT64_MAX) return base::Fail("e2e nonce counter exhausted");
  ++sendCounter_;
  std::string nonce(kE2ENonceSize, '\0');
  for (std::size_t i = 0; i < 4; ++i) nonce[i] = static_cast<char>(sendPrefix_[i]);
  for (int i = 0; i < 8; ++i) nonce[4 + static_cast<std::size_t>(i)] = static_cast<char>(sendCounter_ >> (56 - 8 * i));
  return nonce;
}

// Bit d of recvWindow_ records that counter recvCounter_ - d was seen, so bit 0 is the newest.
// Late envelopes inside the window pass once.
bool E2ESession::AcceptNonce(std::string_view nonce) {
  if (nonce.size() < kE2ENonceSize) return false;
  std::array<uint8_t, 4> prefix{};
  for (std::size_t i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>(nonce[i]);
  const uint64_t counter = readCounter(nonce.substr(4, 8));
  std::lock_guard lock(mu_);
  if (!recvInit_ || prefix != recvPrefix_) {
    recvPrefix_ = prefix;
    recvCounter_ = counter;
    recvWindow_ = 1;
    recvInit_ = true;
    return true;
  }
  if (counter > recvCounter_) {
    const uint64_t shift = counter - recvCounter_;
    // With newest 10 and window 0b1, counter 13 shifts by 3 and gives 0b1001: 13 and 10 seen, 12
    // and 11 still open. A large jump is caught first because C++ leaves a shift by the full word
    // width or more undefined.
    recvWindow_ = shift >= static_cast<uint64_t>(kE2EReplayWindow) ? 0 : recvWindow_ << shift;
    recvWindow_ |= 1;
    recvCounter_ = counter;
    return true;
  }
  // Cannot underflow, as larger counters returned above. With newest 13 and window 0b1001, counter
  // 12 has d = 1 and is accepted, leaving 0b1011; a second 12 is refused, and so is a second 13,
  // whose bit 0 is already set.
  const uint64_t d = recvCounter_ - counter;
  if (d >= static_cast<uint64_t>(kE2EReplayWindow)) return false;
  const uint64_t bit = uint64_t{1} << d;
  if (recvWindow_ & bit) return false;
  recvWindow_ |= bit;
  return true;
}

// May be empty for a record filled elsewhere, but DecryptEnvelopeWithSender returns only envelopes
// with at least one address.
std::vector<std::string> DecryptedEnvelope::SenderMeshAddresses() const {
  std::vector<std::string> out;
  if (!SenderMeshIP.empty()) out.push_back(SenderMeshIP);
  if (!SenderMeshIPv6.empty()) out.push_back(SenderMeshIPv6);
  return out;
}

E2EManager::E2EManager(std::string privateKey, std::string publicKey, std::shared_ptr<PeerRegistry> registry,
                       RandomSource random)
    : privateKey_(std::move(privateKey)),
      publicKey_(std::move(publicKey)),
      registry_(std::move(registry)),
      random_(std::move(random)) {}

base::Result<std::shared_ptr<E2EManager>> NewE2EManager(std::string_view privateKey, std::string_view publicKey,
                                                        std::shared_ptr<PeerRegistry> registry,
                                                        RandomSource random) {
  if (privateKey.size() != crypto::kX25519KeySize) return base::Fail("e2e private key must be 32 bytes");
  if (publicKey.size() != kE2EPublicKeySize) return base::Fail("e2e public key must be 32 bytes");
  auto derived = crypto::X25519PublicKey(privateKey);
  if (!derived) return base::Fail(derived.error());
  // The public key travels in each envelope and the receiver derives the session from it, so a
  // mismatched pair would produce envelopes no peer could open. It is caught here instead.
  if (!crypto::ConstantTimeEqual(*derived, publicKey)) return base::Fail("e2e public key does not match the private key");
  if (!random) random = [](std::size_t n) { return crypto::RandomBytes(n); };
  return std::make_shared<E2EManager>(std::string(privateKey), std::string(publicKey), std::move(registry),
                                      std::move(random));
}

base::Result<std::shared_ptr<E2ESession>> E2EManager::SessionForPublicKey(std::string_view peerPublicKey) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("e2e manager is closed");
    if (auto it = sessions_.find(peerPublicKey); it != sessions_.end()) return it->second;
  }
  // Derived outside the lock so that a slow key agreement doesn't hold up other peers. Two tasks
  // may both derive for one peer; they must still end up sharing one session, since its send
  // counter and replay window work only when there is a single copy.
  auto cipher = deriveSessionCipher(privateKey_, peerPublicKey);
  if (!cipher) return base::Fail(cipher.error());
  auto session = std::make_shared<E2ESession>(std::move(*cipher), random_);
  std::lock_guard lock(mu_);
  // A Close while the key was derived: the session must not outlive it in the map.
  if (closed_) return base::Fail("e2e manager is closed");
  // The first stored wins: emplace keeps a session another task stored meanwhile.
  return sessions_.emplace(std::string(peerPublicKey), std::move(session)).first->second;
}

base::Result<std::string> E2EManager::EncryptPacket(std::string_view packet, std::string_view destination) {
  if (!registry_) return base::Fail("e2e registry unavailable");
  const std::string key = registry_->PublicKeyForIP(destination);
  if (key.empty()) return base::Fail(fmt::format("e2e key not found for {}", destination));
  auto session = SessionForPublicKey(key);
  if (!session) return base::Fail(session.error());
  auto nonce = (*session)->NextNonce();
  if (!nonce) return base::Fail(nonce.error());
  auto sealed = (*session)->Aead().Seal(*nonce, packet);
  if (!sealed) return base::Fail(sealed.error());
  // Layout: version (1 byte), key length (2 bytes, big-endian: 0, 32), sender's public key, nonce,
  // then the sealed packet. DecryptEnvelopeWithSender cuts at these same offsets, so change both
  // together.
  std::string envelope;
  envelope.reserve(kE2EHeaderSize + sealed->size());
  envelope.push_back(static_cast<char>(kE2EVersion));
  envelope.push_back(static_cast<char>(publicKey_.size() >> 8));
  envelope.push_back(static_cast<char>(publicKey_.size() & 0xff));
  envelope += publicKey_;
  envelope += *nonce;
  envelope += *sealed;
  return envelope;
}

base::Result<DecryptedEnvelope> E2EManager::DecryptEnvelopeWithSender(std::string_view envelope) {
  if (!registry_) return base::Fail("e2e registry unavailable");
  if (envelope.size() < 31) return base::Fail("e2e envelope too small");
  const auto version = static_cast<uint8_t>(envelope[0]);
  if (version != kE2EVersion) return base::Fail(fmt::format("e2e version {} not supported", version));
  if (envelope[1] != 0 || static_cast<uint8_t>(envelope[2]) != kE2EPublicKeySize) {
    return base::Fail("invalid e2e public key length");
  }
  // Settled before the key and nonce are cut out below, because substr throws when its start lies
  // past the end.
  if (envelope.size() < kE2EOverhead) return base::Fail("e2e envelope truncated");
  DecryptedEnvelope out;
  // The registry and the session map are keyed by base64 text, while the envelope holds raw bytes.
  // Asking the registry first means an unknown key costs no key agreement and adds no session.
  out.SenderPublicKey = base::Base64StdEncode(envelope.substr(3, kE2EPublicKeySize));
  if (!registry_->IsAllowedPublicKey(out.SenderPublicKey)) return base::Fail("e2e sender key not allowed");
  out.SenderMeshIP = registry_->MeshIPForPublicKey(out.SenderPublicKey);
  out.SenderMeshIPv6 = registry_->MeshIPv6ForPublicKey(out.SenderPublicKey);
  if (out.SenderMeshIP.empty() && out.SenderMeshIPv6.empty()) return base::Fail("e2e sender mesh address not found");
  auto session = SessionForPublicKey(out.SenderPublicKey);
  if (!session) return base::Fail(session.error());
  const std::string_view nonce = envelope.substr(3 + kE2EPublicKeySize, kE2ENonceSize);
  auto plain = (*session)->Aead().Open(nonce, envelope.substr(kE2EHeaderSize));
  if (!plain) return base::Fail(plain.error());
  // Only an authentic envelope may move the window.
  if (!(*session)->AcceptNonce(nonce)) return base::Fail("e2e replay rejected");
  out.Plaintext = std::move(*plain);
  return out;
}

// The sender is checked in full here too; only its key and addresses are dropped from the result.
base::Result<std::string> E2EManager::DecryptEnvelope(std::string_view envelope) {
  auto d = DecryptEnvelopeWithSender(envelope);
  if (!d) return base::Fail(d.error());
  return std::move(d->Plaintext);
}

// The sessions are swapped into a local declared outside the locked block, so they are destroyed
// after the mutex is released. A task still holding a session's shared_ptr can finish with it.
// Closing again is harmless.
base::Status E2EManager::Close() {
  std::unordered_map<std::string, std::shared_ptr<E2ESession>, base::StringHash, std::equal_to<>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(sessions_);
  }
  return base::Ok();
}

// A null manager stands for encryption being turned off, and callers get an error rather than the
// packet in plain form.
base::Result<std::string> EncryptPacket(E2EManager* manager, std::string_view packet, std::string_view destination) {
  if (manager == nullptr) return base::Fail("e2e disabled");
  return manager->EncryptPacket(packet, destination);
}

base::Result<DecryptedEnvelope> DecryptEnvelopeWithSender(E2EManager* manager, std::string_view envelope) {
  if (manager == nullptr) return base::Fail("e2e disabled");
  return manager->DecryptEnvelopeWithSender(envelope);
}

}  // namespace kavren::agent
