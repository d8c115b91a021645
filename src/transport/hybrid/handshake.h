// The hybrid key confirmation on a mesh connection: an X25519 agreement and an ML-KEM-768 encapsulation on
// the connection's first bidirectional stream, both bound to the TLS session by a keying-material export
// and confirmed by HMAC-SHA256 tags in both directions. The client dials and speaks first.
//
// Wire: every message is a blob, a 2-byte big-endian length (1 to 2048) and that many bytes. Client: blob(X25519
// public key), blob(ML-KEM encapsulation key); server: blob(X25519 public key), blob(ML-KEM ciphertext),
// blob(server tag); client: blob(client tag); then both ends send FIN. With B the 32-byte export and
// T = SHA-256(client x25519 || server x25519 || encapsulation key || ciphertext || B):
//   PRK = HKDF-Extract(no salt, x25519 secret || ML-KEM secret)
//   AEAD key = HKDF-Expand(PRK, T || kAEADKeyLabel, 32), confirmation key = HKDF-Expand(PRK, T || kConfirmKeyLabel, 32)
//   tag = HMAC-SHA256(confirmation key, T || role label)
//
// One call runs on one stream on the caller's coroutine; nothing is shared, so handshakes of several
// connections may run at once. Errors are values and are never logged here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"
#include "transport/hybrid/connection.h"
#include "transport/hybrid/constants.h"

namespace kavren::transport::hybrid {

// The handshake's result: the AES-256-GCM key (12-byte nonces, 16-byte tags) for message protection and the
// send and replay state laid out for it. Message protection itself is not part of this node, which discards
// the session. The key is wiped when the session is destroyed.
class Session {
 public:
  Session(std::string aeadKey, std::array<std::uint8_t, kNoncePrefixSize> noncePrefix);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Secret; for the peer of the same exchange it is the same 32 bytes.
  const std::string& AEADKey() const { return aead_; }
  const std::array<std::uint8_t, kNoncePrefixSize>& NoncePrefix() const { return noncePrefix_; }

 private:
  std::string aead_;
  std::array<std::uint8_t, kNoncePrefixSize> noncePrefix_;
  std::uint64_t sendCounter_ = 0;
  std::mutex recvMu_;
  std::array<std::uint8_t, kNoncePrefixSize> recvPrefix_{};
  bool recvPrefixSet_ = false;
  std::uint64_t recvMax_ = 0;
  std::uint64_t recvWindow_ = 0;
};

using SessionPtr = std::unique_ptr<Session>;

// Runs the exchange on conn in the server role (accepts the next stream) or the client role (opens one).
// ctx bounds only getting the stream; from then on the stream's deadline (kStreamDeadline, both directions)
// bounds every read and write. The stream's sending side is closed (FIN) on every way out once it exists.
// Errors: "connection is nil", "connection binding: <cause>", the stream's accept/open error unchanged,
// "stream is nil", the blob errors below, "server confirmation failed" (client), "client confirmation failed"
// (server), and the cause unchanged of any stream, ML-KEM or X25519 failure.
asio::awaitable<base::Result<SessionPtr>> Handshake(const base::ContextPtr& ctx, Connection* conn, bool isServer);

// The dialer's step after a direct QUIC dial: the client role under a 10 s limit derived from ctx; the
// session is discarded. On failure the connection is closed with kCloseCode and kCloseReason, and the error
// is "hybrid handshake: <cause>".
asio::awaitable<base::Status> ConfirmDialedConnection(const base::ContextPtr& ctx, Connection& conn);

// The steps, exposed for tests and the test peers.

// Both roles on a stream that already has its deadline, with binding B.
asio::awaitable<base::Result<SessionPtr>> clientHandshake(net::Stream& s, std::string_view binding);
asio::awaitable<base::Result<SessionPtr>> serverHandshake(net::Stream& s, std::string_view binding);

// The length a blob header announces: "empty blob" for 0, "blob too large" above kMaxBlobSize.
base::Result<std::size_t> blobLength(std::uint8_t hi, std::uint8_t lo);
asio::awaitable<base::Result<std::string>> readBlob(net::Stream& s);
// "empty data" for nothing, "blob too large" above kMaxBlobSize; the length and the bytes in two writes.
asio::awaitable<base::Status> writeBlob(net::Stream& s, std::string_view data);

struct KeyShare {
  std::string x25519;  // 32 bytes
  std::string pq;      // encapsulation key (client) or ciphertext (server); only the blob limits are checked
};
// The first blob must be kX25519KeySize bytes, else "invalid key share size" (the second is not read).
asio::awaitable<base::Result<KeyShare>> readKeyShare(net::Stream& s);
asio::awaitable<base::Status> writeKeyShare(net::Stream& s, std::string_view x25519, std::string_view pq);
// One blob of kTagSize bytes, else "invalid confirm size".
asio::awaitable<base::Result<std::string>> readConfirm(net::Stream& s);

// HKDF-Expand with SHA-256 (RFC 5869 section 2.3): the first `length` bytes; "invalid length" outside
// 1 to kMaxExpandSize.
base::Result<std::string> hkdfExpand(std::string_view prk, std::string_view info, std::size_t length);

std::string transcriptHash(std::string_view clientX25519, std::string_view serverX25519,
                           std::string_view encapsulationKey, std::string_view ciphertext,
                           std::string_view binding);
std::string confirmTag(std::string_view confirmKey, std::string_view transcript, std::string_view label);

struct NewSession {
  SessionPtr session;
  std::string confirmKey;  // secret
};
// PRK, the AEAD key and the confirmation key from the two shared secrets and T, and a session with a fresh
// nonce prefix. Errors: only the secure random source failing (a session without a fresh prefix would reuse
// nonces across sessions).
base::Result<NewSession> newSession(std::string_view x25519Secret, std::string_view pqSecret,
                                    std::string_view transcript);

// ML-KEM-768 steps, errors unchanged from src/crypto/mlkem.h.
struct PQKeyPair {
  std::string encapsulationKey, decapsulationKey;
};
base::Result<PQKeyPair> pqKeypair();
struct PQEncapsulation {
  std::string ciphertext, sharedSecret;
};
base::Result<PQEncapsulation> pqEncaps(std::string_view encapsulationKey);
base::Result<std::string> pqDecaps(std::string_view ciphertext, std::string_view decapsulationKey);

// X25519 (RFC 7748) through OpenSSL. The key pair's private half is wiped with it.
class X25519KeyPair {
 public:
  static base::Result<X25519KeyPair> Generate();
  X25519KeyPair(X25519KeyPair&& o) noexcept;
  X25519KeyPair& operator=(X25519KeyPair&&) = delete;
  ~X25519KeyPair();
  const std::string& PublicKey() const { return public_; }
  // The shared secret with peerPublic; fails ("x25519: ...") on a key of the wrong size or one that gives the
  // all-zero secret (a low-order point).
  base::Result<std::string> SharedSecret(std::string_view peerPublic) const;

 private:
  explicit X25519KeyPair(void* pkey, std::string pub) : pkey_(pkey), public_(std::move(pub)) {}
  void* pkey_;  // EVP_PKEY, kept out of this header
  std::string public_;
};

}  // namespace kavren::transport::hybrid
