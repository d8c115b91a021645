/*
 * Turns one bidirectional stream of a mesh connection into a Session whose key both ends have
 * proved they share. Handshake exports the TLS binding, obtains the stream, sets its deadline and
 * runs clientHandshake or serverHandshake on it. Both roles use the same steps in mirrored order:
 * swap key shares as blobs, compute the two shared secrets, hash the transcript, derive keys in
 * newSession, then exchange tags, the server's first. The transcript must come out identical on
 * both sides, since it enters both derived keys and both tags. Intermediate secrets sit in local
 * holders that wipe themselves, and the only state outliving a call is the per-thread OpenSSL
 * contexts and the fetched HKDF method.
 */
#include "transport/hybrid/handshake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <utility>

#include "crypto/hmac.h"
#include "crypto/mlkem.h"
#include "crypto/openssl_error.h"

namespace kavren::transport::hybrid {

namespace {

// The bytes are overwritten before clear(), which by itself only resets the length and leaves the
// secret in the buffer. OPENSSL_cleanse is used because a compiler may drop a plain memset of
// memory that is not read again.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Secrets that live only for one handshake, wiped on every way out.
struct Wiped {
  std::string value;
  Wiped() = default;
  explicit Wiped(std::string v) : value(std::move(v)) {}
  // Deleting the copies also suppresses the implicit moves, so a secret stays with one holder. In
  // a coroutine that holder is part of the frame, so it is wiped at co_return and also when a
  // suspended handshake is destroyed.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { Wipe(value); }
};

EVP_PKEY* AsKey(void* p) { return static_cast<EVP_PKEY*>(p); }

// The thread's X25519 contexts for generating keys and for importing a peer's public key. Making a context
// fetches the algorithm by name, a locked lookup that cost several microseconds per key; a context is not
// thread-safe, so each thread keeps its own, made on first use and freed when the thread ends.
struct X25519Contexts {
  EVP_PKEY_CTX* keygen = nullptr;
  EVP_PKEY_CTX* fromData = nullptr;
  X25519Contexts() {
    keygen = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    // A context that cannot be initialised is freed and left null. Generate and SharedSecret test
    // for null and return an error instead of handing OpenSSL a half-prepared context.
    if (keygen != nullptr && EVP_PKEY_keygen_init(keygen) != 1) {
      EVP_PKEY_CTX_free(keygen);
      keygen = nullptr;
    }
    fromData = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    if (fromData != nullptr && EVP_PKEY_fromdata_init(fromData) != 1) {
      EVP_PKEY_CTX_free(fromData);
      fromData = nullptr;
    }
  }
  X25519Contexts(const X25519Contexts&) = delete;
  X25519Contexts& operator=(const X25519Contexts&) = delete;
  ~X25519Contexts() {
    EVP_PKEY_CTX_free(keygen);
    EVP_PKEY_CTX_free(fromData);
  }
};

// The reference belongs to the calling thread. Its two users, Generate and SharedSecret, are plain
// functions that never suspend, so the context cannot end up on another thread in mid-use; do not
// hold it across a co_await.
X25519Contexts& ThreadX25519() {
  thread_local X25519Contexts contexts;
  return contexts;
}

std::string Cat(std::string_view a, std::string_view b) {
  std::string out;
  // Reserving the full size first means the appends never reallocate, which matters because
  // newSession joins the two shared secrets here: a reallocation would leave an unwiped partial
  // copy in freed memory.
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

}  // namespace

Session::Session(std::string aeadKey, std::array<std::uint8_t, kNoncePrefixSize> noncePrefix)
    : aead_(std::move(aeadKey)), noncePrefix_(noncePrefix) {}

Session::~Session() { Wipe(aead_); }

base::Result<X25519KeyPair> X25519KeyPair::Generate() {
  EVP_PKEY_CTX* gen = ThreadX25519().keygen;
  EVP_PKEY* key = nullptr;
  if (gen == nullptr || crypto::OpenSSLCall(EVP_PKEY_keygen, gen, &key) != 1) {
    return base::Fail("x25519: generate key: " + crypto::OpenSSLError());
  }
  std::string pub(kX25519KeySize, '\0');
  // In and out value: OpenSSL reads it as the buffer's capacity and writes back the length of the
  // key, hence the second check against 32.
  std::size_t len = pub.size();
  if (crypto::OpenSSLCall(EVP_PKEY_get_raw_public_key, key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kX25519KeySize) {
    // No X25519KeyPair owns the key yet, so this path has to free it. After the return below, the
    // pair's destructor does.
    EVP_PKEY_free(key);
    return base::Fail("x25519: public key: " + crypto::OpenSSLError());
  }
  return X25519KeyPair(key, std::move(pub));
}

// The source's pointer becomes null so that the key is freed once; EVP_PKEY_free accepts null when
// the moved-from pair is destroyed.
X25519KeyPair::X25519KeyPair(X25519KeyPair&& o) noexcept
    : pkey_(std::exchange(o.pkey_, nullptr)), public_(std::move(o.public_)) {}

// EVP_PKEY_free cleanses the private key material.
X25519KeyPair::~X25519KeyPair() { EVP_PKEY_free(AsKey(pkey_)); }

base::Result<std::string> X25519KeyPair::SharedSecret(std::string_view peerPublic) const {
  if (peerPublic.size() != kX25519KeySize) return base::Fail("x25519: invalid public key size");
  EVP_PKEY* peer = nullptr;
  char* raw = const_cast<char*>(peerPublic.data());  // OpenSSL's parameter type; it only reads the bytes
  // The parameter points at the caller's bytes rather than copying them, so peerPublic must stay
  // valid until EVP_PKEY_fromdata has returned.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw, peerPublic.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* fromData = ThreadX25519().fromData;
  if (fromData == nullptr || crypto::OpenSSLCall(EVP_PKEY_fromdata, fromData, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return base::Fail("x25519: peer key: " + crypto::OpenSSLError());
  }
  // Unlike the two per-thread contexts, this one is bound to this pair's private key, so it is
  // made for each call. If it is null, the && chain below stops before using it.
  EVP_PKEY_CTX* ctx = crypto::OpenSSLCall(EVP_PKEY_CTX_new, AsKey(pkey_), nullptr);
  std::string secret(kX25519KeySize, '\0');
  std::size_t len = secret.size();
  // OpenSSL refuses the all-zero result of a low-order point (RFC 7748 section 6.1) in the derive itself.
  bool ok = ctx != nullptr && crypto::OpenSSLCall(EVP_PKEY_derive_init, ctx) == 1 &&
            crypto::OpenSSLCall(EVP_PKEY_derive_set_peer, ctx, peer) == 1 &&
            crypto::OpenSSLCall(EVP_PKEY_derive, ctx, reinterpret_cast<unsigned char*>(secret.data()), &len) == 1 &&
            len == kX25519KeySize;
  // Both are released before the outcome is examined, so success and failure share one clean-up;
  // freeing a null context is allowed.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) {
    Wipe(secret);
    return base::Fail("x25519: shared secret: " + crypto::OpenSSLError());
  }
  return secret;
}

base::Result<std::string> hkdfExpand(std::string_view prk, std::string_view info, std::size_t length) {
  if (length < 1 || length > kMaxExpandSize) return base::Fail("invalid length");
  // Fetched once: the method object is immutable and shared by every thread.
  static EVP_KDF* const kdf = crypto::OpenSSLCall(EVP_KDF_fetch, nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return base::Fail("hkdf: " + crypto::OpenSSLError());
  EVP_KDF_CTX* ctx = crypto::OpenSSLCall(EVP_KDF_CTX_new, kdf);
  if (ctx == nullptr) return base::Fail("hkdf: " + crypto::OpenSSLError());
  // Expand only, because newSession has already done the extract step with HMAC. HKDF's default
  // mode would run extract again and give keys the peer does not derive.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  // Room for digest, mode, key, the optional info and the terminator: 3 + 1 + 1 = 5. Adding a
  // parameter means enlarging the array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // A size of 0 makes OpenSSL measure the string itself, so the array must stay null-terminated.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(prk.data()), prk.size());
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int rc = crypto::OpenSSLCall(EVP_KDF_derive, ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    Wipe(out);
    return base::Fail("hkdf: " + crypto::OpenSSLError());
  }
  return out;
}

// The parts are joined without lengths or separators, so their order is part of the protocol. With
// ML-KEM-768 sizes the input is 32 + 32 + 1184 + 1088 + 32 = 2368 bytes. Arguments go by role,
// client first, whichever side is calling.
std::string transcriptHash(std::string_view clientX25519, std::string_view serverX25519,
                           std::string_view encapsulationKey, std::string_view ciphertext,
                           std::string_view binding) {
  std::string all;
  all.reserve(clientX25519.size() + serverX25519.size() + encapsulationKey.size() + ciphertext.size() +
              binding.size());
  all.append(clientX25519).append(serverX25519).append(encapsulationKey).append(ciphertext).append(binding);
  return crypto::SHA256(all);
}

std::string confirmTag(std::string_view confirmKey, std::string_view transcript, std::string_view label) {
  return crypto::HMACSHA256(confirmKey, Cat(transcript, label));
}

// Joins the secrets into 64 bytes of input, X25519 first, and extracts one PRK from them. The two
// expansions differ only in the info suffix: 32 + 4 bytes for the AEAD key and 32 + 7 for the
// confirmation key. That keeps the keys independent, so tags sent on the wire use a key other than
// the session's.
base::Result<NewSession> newSession(std::string_view x25519Secret, std::string_view pqSecret,
                                    std::string_view transcript) {
  Wiped ikm(Cat(x25519Secret, pqSecret));
  // HKDF-Extract without salt: RFC 5869 pads a missing salt to HashLen zeros, the same HMAC key as none.
  Wiped prk(crypto::HMACSHA256("", ikm.value));
  auto aead = hkdfExpand(prk.value, Cat(transcript, kAEADKeyLabel), kKeySize);
  if (!aead) return base::Fail(aead.error());
  auto confirm = hkdfExpand(prk.value, Cat(transcript, kConfirmKeyLabel), kKeySize);
  if (!confirm) {
    // The derived keys are plain strings until they are handed over, so each later failure has to
    // wipe the ones already made.
    Wipe(*aead);
    return base::Fail(confirm.error());
  }
  auto prefix = crypto::RandomBytes(kNoncePrefixSize);
  if (!prefix) {
    Wipe(*aead);
    Wipe(*confirm);
    return base::Fail(prefix.error().Wrap("session nonce prefix: "));
  }
  std::array<std::uint8_t, kNoncePrefixSize> np{};
  std::memcpy(np.data(), prefix->data(), np.size());
  NewSession out;
  out.session = std::make_unique<Session>(std::move(*aead), np);
  out.confirmKey = std::move(*confirm);
  return out;
}

base::Result<PQKeyPair> pqKeypair() {
  auto kp = crypto::MLKEM768KeyGen();
  if (!kp) return base::Fail(kp.error());
  return PQKeyPair{std::move(kp->encapsulationKey), std::move(kp->decapsulationKey)};
}

base::Result<PQEncapsulation> pqEncaps(std::string_view encapsulationKey) {
  auto enc = crypto::MLKEM768Encaps(encapsulationKey);
  if (!enc) return base::Fail(enc.error());
  return PQEncapsulation{std::move(enc->ciphertext), std::move(enc->sharedSecret)};
}

// The arguments change places here: this function takes the ciphertext first, the crypto call the
// decapsulation key. Both are string views, so the compiler would not notice a mix-up.
base::Result<std::string> pqDecaps(std::string_view ciphertext, std::string_view decapsulationKey) {
  return crypto::MLKEM768Decaps(decapsulationKey, ciphertext);
}

// The high byte comes first: 0x04, 0xA0 gives 4 * 256 + 160 = 1184, the size of an ML-KEM-768
// encapsulation key. 0x08, 0x00 gives 2048 and is still accepted; 0x08, 0x01 is refused.
base::Result<std::size_t> blobLength(std::uint8_t hi, std::uint8_t lo) {
  std::size_t n = (std::size_t{hi} << 8) | lo;
  if (n == 0) return base::Fail("empty blob");
  if (n > kMaxBlobSize) return base::Fail("blob too large");
  return n;
}

asio::awaitable<base::Result<std::string>> readBlob(net::Stream& s) {
  char hdr[2];
  auto st = co_await net::ReadFull(s, hdr);
  if (!st) co_return base::Fail(st.error());
  auto n = blobLength(static_cast<std::uint8_t>(hdr[0]), static_cast<std::uint8_t>(hdr[1]));
  if (!n) co_return base::Fail(n.error());
  // Allocated only after blobLength has accepted the header, so a peer's announced length can
  // claim at most 2048 bytes.
  std::string data(*n, '\0');
  st = co_await net::ReadFull(s, data);
  if (!st) co_return base::Fail(st.error());
  co_return data;
}

// Both limits are checked before the first write, so a refused blob puts nothing on the stream and
// the peer never sees a header without its data.
asio::awaitable<base::Status> writeBlob(net::Stream& s, std::string_view data) {
  if (data.empty()) co_return base::Fail("empty data");
  if (data.size() > kMaxBlobSize) co_return base::Fail("blob too large");
  const char hdr[2] = {static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xff)};
  auto st = co_await s.WriteAll(std::string_view(hdr, 2));
  if (!st) co_return st;
  co_return co_await s.WriteAll(data);
}

asio::awaitable<base::Result<KeyShare>> readKeyShare(net::Stream& s) {
  auto x = co_await readBlob(s);
  if (!x) co_return base::Fail(x.error());
  if (x->size() != kX25519KeySize) co_return base::Fail("invalid key share size");
  auto pq = co_await readBlob(s);
  if (!pq) co_return base::Fail(pq.error());
  co_return KeyShare{std::move(*x), std::move(*pq)};
}

asio::awaitable<base::Status> writeKeyShare(net::Stream& s, std::string_view x25519, std::string_view pq) {
  if (x25519.size() != kX25519KeySize) co_return base::Fail("invalid key share size");
  auto st = co_await writeBlob(s, x25519);
  if (!st) co_return st;
  co_return co_await writeBlob(s, pq);
}

asio::awaitable<base::Result<std::string>> readConfirm(net::Stream& s) {
  auto tag = co_await readBlob(s);
  if (!tag) co_return base::Fail(tag.error());
  if (tag->size() != kTagSize) co_return base::Fail("invalid confirm size");
  co_return std::move(*tag);
}

asio::awaitable<base::Result<SessionPtr>> clientHandshake(net::Stream& s, std::string_view binding) {
  auto x = X25519KeyPair::Generate();
  if (!x) co_return base::Fail(x.error());
  auto pq = pqKeypair();
  if (!pq) co_return base::Fail(pq.error());
  // Only the decapsulation key is moved out; the encapsulation key stays in pq, as it is sent next
  // and hashed into the transcript later.
  Wiped dk(std::move(pq->decapsulationKey));
  auto st = co_await writeKeyShare(s, x->PublicKey(), pq->encapsulationKey);
  if (!st) co_return base::Fail(st.error());
  auto share = co_await readKeyShare(s);
  if (!share) co_return base::Fail(share.error());
  auto xSecret = x->SharedSecret(share->x25519);
  if (!xSecret) co_return base::Fail(xSecret.error());
  Wiped xs(std::move(*xSecret));
  // ML-KEM rejects implicitly: an altered ciphertext of the right size yields a different secret,
  // not an error. Such a mismatch surfaces only when the server's tag is compared.
  auto pqSecret = pqDecaps(share->pq, dk.value);
  if (!pqSecret) co_return base::Fail(pqSecret.error());
  Wiped ps(std::move(*pqSecret));
  std::string t = transcriptHash(x->PublicKey(), share->x25519, pq->encapsulationKey, share->pq, binding);
  auto ns = newSession(xs.value, ps.value, t);
  if (!ns) co_return base::Fail(ns.error());
  Wiped confirmKey(std::move(ns->confirmKey));
  auto serverTag = co_await readConfirm(s);
  if (!serverTag) co_return base::Fail(serverTag.error());
  // The server's tag is checked before the client's own is sent, so a server that fails here gets
  // no client tag. The comparison takes constant time so that its duration does not reveal how
  // many leading bytes matched.
  if (!crypto::ConstantTimeEqual(*serverTag, confirmTag(confirmKey.value, t, kServerTagLabel))) {
    co_return base::Fail("server confirmation failed");
  }
  st = co_await writeBlob(s, confirmTag(confirmKey.value, t, kClientTagLabel));
  if (!st) co_return base::Fail(st.error());
  co_return std::move(ns->session);
}

asio::awaitable<base::Result<SessionPtr>> serverHandshake(net::Stream& s, std::string_view binding) {
  auto share = co_await readKeyShare(s);
  if (!share) co_return base::Fail(share.error());
  auto x = X25519KeyPair::Generate();
  if (!x) co_return base::Fail(x.error());
  auto xSecret = x->SharedSecret(share->x25519);
  if (!xSecret) co_return base::Fail(xSecret.error());
  Wiped xs(std::move(*xSecret));
  // For the server, share->pq is the client's encapsulation key. Encapsulating to it yields the
  // ciphertext to send back and the secret to keep.
  auto enc = pqEncaps(share->pq);
  if (!enc) co_return base::Fail(enc.error());
  Wiped ps(std::move(enc->sharedSecret));
  auto st = co_await writeKeyShare(s, x->PublicKey(), enc->ciphertext);
  if (!st) co_return base::Fail(st.error());
  // The peer's values come first here because the peer is the client; putting the local key first
  // would give a different T and make both tag checks fail.
  std::string t = transcriptHash(share->x25519, x->PublicKey(), share->pq, enc->ciphertext, binding);
  auto ns = newSession(xs.value, ps.value, t);
  if (!ns) co_return base::Fail(ns.error());
  Wiped confirmKey(std::move(ns->confirmKey));
  st = co_await writeBlob(s, confirmTag(confirmKey.value, t, kServerTagLabel));
  if (!st) co_return base::Fail(st.error());
  // The session is handed out only after the client's tag has matched, since until then nothing
  // shows that the client derived the same keys.
  auto clientTag = co_await readConfirm(s);
  if (!clientTag) co_return base::Fail(clientTag.error());
  if (!crypto::ConstantTimeEqual(*clientTag, confirmTag(confirmKey.value, t, kClientTagLabel))) {
    co_return base::Fail("client confirmation failed");
  }
  co_return std::move(ns->session);
}

asio::awaitable<base::Result<SessionPtr>> Handshake(const base::ContextPtr& ctx, Connection* conn, bool isServer) {
  if (conn == nullptr) co_return base::Fail("connection is nil");
  // Exported before any stream is requested, so an exporter failure returns without a stream to
  // close.
  auto binding = conn->ExportKeyingMaterial(kExporterLabel, kExporterContext, kBindingSize);
  if (!binding) co_return base::Fail(binding.error().Wrap("connection binding: "));
  // A short export would weaken the binding silently; treat it as the exporter failing.
  if (binding->size() != kBindingSize) {
    co_return base::Fail(base::Errorf("connection binding: exporter returned {} bytes", binding->size()));
  }
  // Two statements rather than ?: around co_await, which g++ 12 miscompiles with class temporaries.
  base::Result<HandshakeStreamPtr> stream;
  if (isServer) {
    stream = co_await conn->AcceptStream(ctx);
  } else {
    stream = co_await conn->OpenStreamSync(ctx);
  }
  if (!stream) co_return base::Fail(stream.error());
  HandshakeStreamPtr s = std::move(*stream);
  if (!s) co_return base::Fail("stream is nil");
  // From here on outcomes are stored rather than returned, so that a failed deadline and either
  // role's result all pass through the CloseWrite below.
  base::Result<SessionPtr> result;
  auto st = s->SetDeadline(HandshakeStream::Clock::now() + kStreamDeadline);
  if (!st) {
    result = base::Fail(st.error());
  } else if (isServer) {
    result = co_await serverHandshake(*s, *binding);
  } else {
    result = co_await clientHandshake(*s, *binding);
  }
  // FIN on every way out, so the peer's read ends at once instead of at its own deadline. The outcome is
  // already decided: a failing FIN does not change it.
  (void)co_await s->CloseWrite();
  co_return result;
}

asio::awaitable<base::Status> ConfirmDialedConnection(const base::ContextPtr& ctx, Connection& conn) {
  auto limited = base::Context::WithTimeout(ctx, kDialConfirmTimeout);
  auto session = co_await Handshake(limited, &conn, false);
  limited->Cancel();
  if (session) co_return base::Ok();
  // An unconfirmed connection is closed as a whole, not just its stream, so the caller must not go
  // on using conn after an error.
  conn.CloseWithError(kCloseCode, kCloseReason);
  co_return base::Fail(session.error().Wrap("hybrid handshake: "));
}

}  // namespace kavren::transport::hybrid
