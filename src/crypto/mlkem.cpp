#include "crypto/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "crypto/hmac.h"
#include "crypto/openssl_error.h"

namespace kavren::crypto {
namespace {

// Parameter set ML-KEM-768 (FIPS 203 table 2).
constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
// eta1 = eta2 = 2 for this set: one sampler serves both noises.
constexpr std::size_t kCBDBytes = 64 * 2;

constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr std::size_t kVecBytes = kPolyBytes * kK;
constexpr std::size_t kEKSize = kVecBytes + 32;
constexpr std::size_t kDKSize = kVecBytes + kEKSize + 32 + 32;
constexpr std::size_t kCtUBytes = 32 * kDu * kK;
constexpr std::size_t kCtVBytes = 32 * kDv;
constexpr std::size_t kCtSize = kCtUBytes + kCtVBytes;
static_assert(kEKSize == kMLKEM768EncapsulationKeySize);
static_assert(kDKSize == kMLKEM768DecapsulationKeySize);
static_assert(kCtSize == kMLKEM768CiphertextSize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;  // Matrix[i][j] is row i, column j of A-hat
using Bytes32 = std::array<uint8_t, 32>;

// Keeps the optimiser from turning a mask computation back into a branch.
inline uint32_t ValueBarrier(uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// a mod q for a < 2q, by a masked subtraction.
inline uint16_t CondSubQ(uint32_t a) {
  uint32_t r = a - kQ;
  const uint32_t mask = ValueBarrier(0u - (r >> 31));  // all ones when a < q
  r += mask & kQ;
  return static_cast<uint16_t>(r);
}

// floor(2^32 / q): Barrett's constant. For a < 2^32 the estimate below is floor(a/q) or one less.
constexpr uint64_t kBarrett = (uint64_t{1} << 32) / kQ;

inline uint16_t Reduce(uint32_t a) {
  const uint32_t est = static_cast<uint32_t>((uint64_t{a} * kBarrett) >> 32);
  return CondSubQ(a - est * kQ);
}

// floor(a / q) without a division instruction, whose timing may depend on its operands.
inline uint32_t DivQ(uint32_t a) {
  uint32_t est = static_cast<uint32_t>((uint64_t{a} * kBarrett) >> 32);
  const uint32_t r = a - est * kQ;  // in [0, 2q)
  est += 1u - ((r - kQ) >> 31);
  return est;
}

inline uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint32_t PowModQ(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// zeta = 17, the primitive 256th root of unity mod q (FIPS 203 section 4.3).
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowModQ(17, BitRev7(i)));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowModQ(17, 2 * BitRev7(i) + 1));
  return g;
}();
constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q
static_assert(128u * kInv128 % kQ == 1);

void NTT(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNTT(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, kInv128);
}

// acc += f * g in the NTT domain (pairs of degree-one products mod X^2 - gamma).
void MulAccNTT(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const uint16_t c0 =
        Reduce(a0 * b0 + uint32_t{Mul(static_cast<uint16_t>(a1), static_cast<uint16_t>(b1))} * kGammas[i]);
    const uint16_t c1 = Reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = Add(a[i], b[i]);
}

// Packs d-bit values little-endian, first coefficient in the lowest bits (ByteEncode_d).
void ByteEncode(const Poly& f, int d, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// The inverse packing: raw d-bit values (for d = 12 possibly up to 4095; the caller reduces or checks).
void ByteDecode(const uint8_t* in, int d, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint64_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// round(2^d / q * x) mod 2^d; q is odd, so no value lies exactly halfway.
inline uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>(DivQ((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}

inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void EncodeCompressed(const Poly& f, int d, uint8_t* out) {
  Poly c;
  for (int i = 0; i < kN; ++i) c[i] = Compress(f[i], d);
  ByteEncode(c, d, out);
  OPENSSL_cleanse(c.data(), sizeof c);
}

void DecodeDecompressed(const uint8_t* in, int d, Poly& f) {
  ByteDecode(in, d, f);
  for (auto& c : f) c = Decompress(c, d);
}

// A 12-bit encoded vector reduced mod q without looking at the values (for dk's secret s).
void DecodeVecReduced(const uint8_t* in, PolyVec& v) {
  for (int i = 0; i < kK; ++i) {
    ByteDecode(in + i * kPolyBytes, 12, v[i]);
    for (auto& c : v[i]) c = CondSubQ(c);
  }
}

void EncodeVec(const PolyVec& v, uint8_t* out) {
  for (int i = 0; i < kK; ++i) ByteEncode(v[i], 12, out + i * kPolyBytes);
}

// Wipes a stack object holding secrets when it goes out of scope.
template <typename T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

struct MDCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MDCtx() = default;
  MDCtx(const MDCtx&) = delete;
  MDCtx& operator=(const MDCtx&) = delete;
  ~MDCtx() { EVP_MD_CTX_free(ctx); }
};

// Fetched once: the implicit fetch of EVP_sha3_256() and friends costs a lock and a lookup per call.
const EVP_MD* Algorithm(int which) {
  static const EVP_MD* const kMDs[4] = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
  return kMDs[which];
}
enum : int { kSHA3_256 = 0, kSHA3_512 = 1, kSHAKE128 = 2, kSHAKE256 = 3 };

using Part = std::span<const uint8_t>;

// One hash over the concatenation of parts; outLen bytes (fixed by the digest unless it is an XOF).
bool Hash(int which, std::initializer_list<Part> parts, uint8_t* out, std::size_t outLen) {
  const EVP_MD* md = Algorithm(which);
  MDCtx c;
  if (md == nullptr || c.ctx == nullptr || EVP_DigestInit_ex(c.ctx, md, nullptr) != 1) return false;
  for (const Part& p : parts) {
    if (!p.empty() && EVP_DigestUpdate(c.ctx, p.data(), p.size()) != 1) return false;
  }
  if (which == kSHAKE128 || which == kSHAKE256) return EVP_DigestFinalXOF(c.ctx, out, outLen) == 1;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(c.ctx, out, &len) == 1 && len == outLen;
}

Part AsPart(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A-hat[i][j] from SHAKE128(rho || j || i) by rejection sampling (SampleNTT). Public data: the branches on
// the sampled values leak nothing secret. OpenSSL 3.0 squeezes an XOF only once, so when the first output
// runs out the stream is recomputed twice as long and read on from where it stopped (an XOF's shorter
// output is a prefix of its longer one).
bool SampleNTT(const uint8_t* rho, uint8_t j, uint8_t i, Poly& f) {
  const uint8_t suffix[2] = {j, i};
  std::vector<uint8_t> stream(3 * 168);  // three SHAKE128 blocks cover 256 values in most draws
  if (!Hash(kSHAKE128, {Part(rho, 32), Part(suffix, 2)}, stream.data(), stream.size())) return false;
  std::size_t pos = 0;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > stream.size()) {
      stream.resize(stream.size() * 2);
      if (!Hash(kSHAKE128, {Part(rho, 32), Part(suffix, 2)}, stream.data(), stream.size())) return false;
    }
    const uint32_t b0 = stream[pos], b1 = stream[pos + 1], b2 = stream[pos + 2];
    pos += 3;
    const uint32_t d1 = b0 | ((b1 & 0x0f) << 8);
    const uint32_t d2 = (b1 >> 4) | (b2 << 4);
    if (d1 < kQ) f[n++] = static_cast<uint16_t>(d1);
    if (d2 < kQ && n < kN) f[n++] = static_cast<uint16_t>(d2);
  }
  return true;
}

bool GenerateMatrix(const uint8_t* rho, Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      if (!SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j])) return false;
    }
  }
  return true;
}

// SamplePolyCBD_2 over PRF(s, n) = SHAKE256(s || n, 128 bytes): each coefficient is the difference of two
// sums of two bits, computed without branches.
bool SampleCBD(const uint8_t* seed, uint8_t n, Poly& f) {
  Wiped<std::array<uint8_t, kCBDBytes>> buf;
  if (!Hash(kSHAKE256, {Part(seed, 32), Part(&n, 1)}, buf.v.data(), buf.v.size())) return false;
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t byte = buf.v[i];
    for (int h = 0; h < 2; ++h) {
      const uint32_t nib = byte >> (4 * h);
      const uint32_t x = (nib & 1) + ((nib >> 1) & 1);
      const uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
      f[2 * i + h] = CondSubQ(x + kQ - y);
    }
  }
  return true;
}

// K-PKE.KeyGen: ek = ByteEncode12(t-hat) || rho and the 12-bit encoding of s-hat.
bool PKEKeyGen(const uint8_t* d, uint8_t* ek, uint8_t* dkPKE) {
  Wiped<std::array<uint8_t, 64>> rhoSigma;
  const uint8_t k = kK;  // domain separation of the parameter set
  if (!Hash(kSHA3_512, {Part(d, 32), Part(&k, 1)}, rhoSigma.v.data(), 64)) return false;
  const uint8_t* rho = rhoSigma.v.data();
  const uint8_t* sigma = rhoSigma.v.data() + 32;

  Matrix a;
  if (!GenerateMatrix(rho, a)) return false;
  Wiped<PolyVec> s, e;
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) {
    if (!SampleCBD(sigma, n++, s.v[i])) return false;
  }
  for (int i = 0; i < kK; ++i) {
    if (!SampleCBD(sigma, n++, e.v[i])) return false;
  }
  for (int i = 0; i < kK; ++i) {
    NTT(s.v[i]);
    NTT(e.v[i]);
  }
  PolyVec t{};
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) MulAccNTT(t[i], a[i][j], s.v[j]);
    AddTo(t[i], e.v[i]);
  }
  EncodeVec(t, ek);
  std::memcpy(ek + kVecBytes, rho, 32);
  EncodeVec(s.v, dkPKE);
  return true;
}

// K-PKE.Encrypt of message m under ek with randomness r; ek's t-hat must already have passed the modulus check.
bool PKEEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* ct) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) ByteDecode(ek + i * kPolyBytes, 12, t[i]);
  Matrix a;
  if (!GenerateMatrix(ek + kVecBytes, a)) return false;

  Wiped<PolyVec> y, e1, u;
  Wiped<Poly> e2, v, mu;
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) {
    if (!SampleCBD(r, n++, y.v[i])) return false;
  }
  for (int i = 0; i < kK; ++i) {
    if (!SampleCBD(r, n++, e1.v[i])) return false;
  }
  if (!SampleCBD(r, n++, e2.v)) return false;
  for (int i = 0; i < kK; ++i) NTT(y.v[i]);

  // u = NTT^-1(A-hat^T * y-hat) + e1
  for (int i = 0; i < kK; ++i) {
    u.v[i].fill(0);
    for (int j = 0; j < kK; ++j) MulAccNTT(u.v[i], a[j][i], y.v[j]);
    InvNTT(u.v[i]);
    AddTo(u.v[i], e1.v[i]);
  }
  // v = NTT^-1(t-hat^T * y-hat) + e2 + Decompress_1(m): each message bit becomes 0 or round(q/2) by a mask.
  v.v.fill(0);
  for (int j = 0; j < kK; ++j) MulAccNTT(v.v, t[j], y.v[j]);
  InvNTT(v.v);
  AddTo(v.v, e2.v);
  for (int i = 0; i < kN; ++i) {
    const uint32_t bit = (m[i / 8] >> (i % 8)) & 1u;
    mu.v[i] = static_cast<uint16_t>(ValueBarrier(0u - bit) & ((kQ + 1) / 2));
  }
  AddTo(v.v, mu.v);

  for (int i = 0; i < kK; ++i) EncodeCompressed(u.v[i], kDu, ct + i * 32 * kDu);
  EncodeCompressed(v.v, kDv, ct + kCtUBytes);
  return true;
}

// K-PKE.Decrypt: m = ByteEncode1(Compress1(v - NTT^-1(s-hat^T * NTT(u)))).
void PKEDecrypt(const uint8_t* dkPKE, const uint8_t* ct, uint8_t* m) {
  PolyVec u;
  Poly v;
  for (int i = 0; i < kK; ++i) DecodeDecompressed(ct + i * 32 * kDu, kDu, u[i]);
  DecodeDecompressed(ct + kCtUBytes, kDv, v);
  Wiped<PolyVec> s;
  DecodeVecReduced(dkPKE, s.v);
  Wiped<Poly> w;
  for (int i = 0; i < kK; ++i) {
    NTT(u[i]);
    MulAccNTT(w.v, s.v[i], u[i]);
  }
  InvNTT(w.v);
  for (int i = 0; i < kN; ++i) w.v[i] = Compress(Sub(v[i], w.v[i]), 1);
  ByteEncode(w.v, 1, m);
}

std::string ToString(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

base::Error HashFailure() { return base::Error("mlkem: hash failed: " + OpenSSLError()); }

// The modulus check of encapsulation: every 12-bit value of ek's vector below q (FIPS 203 section 7.2).
bool EncapsulationKeyReduced(const uint8_t* ek) {
  Poly f;
  for (int i = 0; i < kK; ++i) {
    ByteDecode(ek + i * kPolyBytes, 12, f);
    for (const uint16_t c : f) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

base::Result<MLKEM768KeyPair> MLKEM768KeyGenFromSeed(std::string_view d, std::string_view z) {
  if (d.size() != kMLKEMSeedSize || z.size() != kMLKEMSeedSize) return base::Fail("mlkem: invalid seed size");
  std::string ek(kEKSize, '\0');
  std::string dk(kDKSize, '\0');
  auto* ekp = reinterpret_cast<uint8_t*>(ek.data());
  auto* dkp = reinterpret_cast<uint8_t*>(dk.data());
  if (!PKEKeyGen(reinterpret_cast<const uint8_t*>(d.data()), ekp, dkp)) {
    OPENSSL_cleanse(dk.data(), dk.size());
    return base::Fail(HashFailure());
  }
  // dk = dk_PKE || ek || H(ek) || z
  std::memcpy(dkp + kVecBytes, ekp, kEKSize);
  if (!Hash(kSHA3_256, {Part(ekp, kEKSize)}, dkp + kVecBytes + kEKSize, 32)) {
    OPENSSL_cleanse(dk.data(), dk.size());
    return base::Fail(HashFailure());
  }
  std::memcpy(dkp + kVecBytes + kEKSize + 32, z.data(), 32);
  return MLKEM768KeyPair{std::move(ek), std::move(dk)};
}

base::Result<MLKEM768KeyPair> MLKEM768KeyGen() {
  auto seed = RandomBytes(2 * kMLKEMSeedSize);
  if (!seed) return base::Fail(seed.error());
  std::string_view s = *seed;
  auto kp = MLKEM768KeyGenFromSeed(s.substr(0, kMLKEMSeedSize), s.substr(kMLKEMSeedSize));
  OPENSSL_cleanse(seed->data(), seed->size());
  return kp;
}

base::Result<MLKEM768Encapsulation> MLKEM768EncapsWithMessage(std::string_view encapsulationKey, std::string_view m) {
  if (encapsulationKey.size() != kEKSize) return base::Fail("mlkem: invalid encapsulation key size");
  if (m.size() != kMLKEMSeedSize) return base::Fail("mlkem: invalid message size");
  const auto* ek = reinterpret_cast<const uint8_t*>(encapsulationKey.data());
  if (!EncapsulationKeyReduced(ek)) {
    return base::Fail("mlkem: invalid encapsulation key: coefficient not reduced modulo q");
  }
  // (K, r) = G(m || H(ek))
  Bytes32 h;
  Wiped<std::array<uint8_t, 64>> kr;
  if (!Hash(kSHA3_256, {Part(ek, kEKSize)}, h.data(), 32) ||
      !Hash(kSHA3_512, {AsPart(m), Part(h.data(), 32)}, kr.v.data(), 64)) {
    return base::Fail(HashFailure());
  }
  MLKEM768Encapsulation out;
  out.ciphertext.assign(kCtSize, '\0');
  if (!PKEEncrypt(ek, reinterpret_cast<const uint8_t*>(m.data()), kr.v.data() + 32,
                  reinterpret_cast<uint8_t*>(out.ciphertext.data()))) {
    return base::Fail(HashFailure());
  }
  out.sharedSecret = ToString(kr.v.data(), 32);
  return out;
}

base::Result<MLKEM768Encapsulation> MLKEM768Encaps(std::string_view encapsulationKey) {
  auto m = RandomBytes(kMLKEMSeedSize);
  if (!m) return base::Fail(m.error());
  auto out = MLKEM768EncapsWithMessage(encapsulationKey, *m);
  OPENSSL_cleanse(m->data(), m->size());
  return out;
}

base::Result<std::string> MLKEM768Decaps(std::string_view decapsulationKey, std::string_view ciphertext) {
  if (decapsulationKey.size() != kDKSize) return base::Fail("mlkem: invalid decapsulation key size");
  if (ciphertext.size() != kCtSize) return base::Fail("mlkem: invalid ciphertext size");
  const auto* dk = reinterpret_cast<const uint8_t*>(decapsulationKey.data());
  const auto* ct = reinterpret_cast<const uint8_t*>(ciphertext.data());
  const uint8_t* dkPKE = dk;
  const uint8_t* ekPKE = dk + kVecBytes;
  const uint8_t* h = ekPKE + kEKSize;
  const uint8_t* z = h + 32;

  // The hash check (FIPS 203 section 7.3): a dk whose stored H(ek) does not match its ek is refused.
  Bytes32 hCheck;
  if (!Hash(kSHA3_256, {Part(ekPKE, kEKSize)}, hCheck.data(), 32)) return base::Fail(HashFailure());
  if (CRYPTO_memcmp(hCheck.data(), h, 32) != 0) {
    return base::Fail("mlkem: invalid decapsulation key: hash check failed");
  }

  Wiped<Bytes32> m;
  PKEDecrypt(dkPKE, ct, m.v.data());
  Wiped<std::array<uint8_t, 64>> kr;  // (K', r') = G(m' || h)
  Wiped<Bytes32> rejection;           // K-bar = J(z || c)
  if (!Hash(kSHA3_512, {Part(m.v.data(), 32), Part(h, 32)}, kr.v.data(), 64) ||
      !Hash(kSHAKE256, {Part(z, 32), Part(ct, kCtSize)}, rejection.v.data(), 32)) {
    return base::Fail(HashFailure());
  }
  std::array<uint8_t, kCtSize> reencrypted;
  if (!PKEEncrypt(ekPKE, m.v.data(), kr.v.data() + 32, reencrypted.data())) return base::Fail(HashFailure());

  // Constant-time compare of c with c', then a masked choice between K' and K-bar: which one came out must
  // not show in the timing, or the rejection would become an oracle.
  uint32_t diff = 0;
  for (std::size_t i = 0; i < kCtSize; ++i) diff |= uint32_t{static_cast<uint8_t>(ct[i] ^ reencrypted[i])};
  const uint8_t keepMask = static_cast<uint8_t>(ValueBarrier(0u - ((diff - 1u) >> 31)));  // ff when equal
  std::string secret(kMLKEMSharedSecretSize, '\0');
  for (std::size_t i = 0; i < kMLKEMSharedSecretSize; ++i) {
    secret[i] = static_cast<char>((kr.v[i] & keepMask) | (rejection.v[i] & static_cast<uint8_t>(~keepMask)));
  }
  OPENSSL_cleanse(reencrypted.data(), reencrypted.size());
  return secret;
}

}  // namespace kavren::crypto
