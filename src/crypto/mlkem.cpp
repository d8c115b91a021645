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
constexpr int16_t kQ = 3329;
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

// Coefficients are signed 16-bit representatives of their class mod q. Inside the arithmetic they may lie
// anywhere in a bound each step states; the encoders take canonical values in [0, q) (Canonical).
using Poly = std::array<int16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;  // Matrix[i][j] is row i, column j of A-hat
using Bytes32 = std::array<uint8_t, 32>;

// Keeps the optimiser from turning a mask computation back into a branch.
inline uint32_t ValueBarrier(uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// The arithmetic works in 16-bit lanes with no data-dependent branch or index, so that g++ turns each loop over
// a polynomial into SSE2 code (pmullw, pmulhw) and the time depends on nothing secret.
//
// Montgomery multiplication with R = 2^16: MontMul(a, b) = a * b * R^-1 mod q, in (-q, q) whenever
// |a * b| < q * 2^15. The high halves of a*b and of t*q agree in their low 16 bits by the choice of t, so the
// reduction (a*b - t*q) / 2^16 is the difference of two high halves.
constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16
static_assert(static_cast<uint16_t>(kQ * kQInv) == 1);

inline int16_t MulHi(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t{a} * b) >> 16); }

inline int16_t MontMul(int16_t a, int16_t b) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a * b) * kQInv);
  return static_cast<int16_t>(MulHi(a, b) - MulHi(t, kQ));
}

// Barrett reduction of any 16-bit value to its representative in [-(q-1)/2, (q-1)/2]:
// t = round(a * 2^26/q / 2^26) with the rounding folded into the shifts; checked for every input below.
inline constexpr int16_t BarrettReduce(int16_t a) {
  constexpr int16_t kV = 20159;  // round(2^26 / q)
  const int16_t hi = static_cast<int16_t>((int32_t{a} * kV) >> 16);
  const int16_t t = static_cast<int16_t>((hi + 512) >> 10);
  return static_cast<int16_t>(a - t * kQ);
}

// The representative in [0, q) of any 16-bit value.
inline constexpr int16_t Canonical(int16_t a) {
  const int16_t r = BarrettReduce(a);
  return static_cast<int16_t>(r + ((r >> 15) & kQ));
}

constexpr bool BarrettExact() {
  for (int32_t a = -32768; a < 32768; ++a) {
    const int32_t r = BarrettReduce(static_cast<int16_t>(a));
    if ((a - r) % kQ != 0 || r < -(kQ - 1) / 2 || r > (kQ - 1) / 2) return false;
    const int32_t c = Canonical(static_cast<int16_t>(a));
    if ((a - c) % kQ != 0 || c < 0 || c >= kQ) return false;
  }
  return true;
}
static_assert(BarrettExact());

constexpr int32_t PowModQ(int32_t base, int32_t e) {
  int32_t r = 1;
  for (int32_t i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

constexpr int32_t BitRev7(int32_t i) {
  int32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// x mod q as the representative in [-(q-1)/2, (q-1)/2], for the tables.
constexpr int16_t Centered(int32_t x) {
  x %= kQ;
  if (x < 0) x += kQ;
  if (x > kQ / 2) x -= kQ;
  return static_cast<int16_t>(x);
}

constexpr int32_t kMont = (int32_t{1} << 16) % kQ;  // R mod q
// zeta = 17, the primitive 256th root of unity mod q (FIPS 203 section 4.3), times R so that MontMul by a table
// entry multiplies by the plain value.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int32_t i = 0; i < 128; ++i) z[i] = Centered(PowModQ(17, BitRev7(i)) * kMont);
  return z;
}();
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int32_t i = 0; i < 128; ++i) g[i] = Centered(PowModQ(17, 2 * BitRev7(i) + 1) * kMont);
  return g;
}();
constexpr int16_t kMont2 = Centered(kMont * kMont);  // MontMul by it multiplies by R
// The inverse NTT's factor 128^-1 (FIPS 203 algorithm 10, 3303), times R^2: MontMul by it scales by 128^-1 and
// takes back the R^-1 that the NTT-domain products (MulAccNTT) leave in their results.
constexpr int16_t kInvNTTScale = Centered(int32_t{kMont2} * 3303);
static_assert(128 * 3303 % kQ == 1);

// One layer of the NTT's butterflies (FIPS 203 algorithm 9): blocks of 2*Len coefficients, one zeta each.
// Every coefficient grows by less than q per layer (|t| < q), so seven layers from |f| < q stay below 8q.
template <int Len>
inline void NTTLayer(Poly& f) {
  constexpr int kFirst = 128 / Len;  // index of this layer's first zeta
  for (int b = 0; b < 128 / Len; ++b) {
    const int16_t zeta = kZetas[kFirst + b];
    int16_t* lo = f.data() + 2 * Len * b;
    int16_t* hi = lo + Len;
    for (int j = 0; j < Len; ++j) {
      const int16_t t = MontMul(zeta, hi[j]);
      hi[j] = static_cast<int16_t>(lo[j] - t);
      lo[j] = static_cast<int16_t>(lo[j] + t);
    }
  }
}

// One layer of the inverse (FIPS 203 algorithm 10), zetas taken from the end. The sums double their bound per
// layer; the differences come out of MontMul below q.
template <int Len>
inline void InvNTTLayer(Poly& f) {
  constexpr int kLast = 256 / Len - 1;
  for (int b = 0; b < 128 / Len; ++b) {
    const int16_t zeta = kZetas[kLast - b];
    int16_t* lo = f.data() + 2 * Len * b;
    int16_t* hi = lo + Len;
    for (int j = 0; j < Len; ++j) {
      const int16_t t = lo[j];
      lo[j] = static_cast<int16_t>(t + hi[j]);
      hi[j] = MontMul(zeta, static_cast<int16_t>(hi[j] - t));
    }
  }
}

void ReducePoly(Poly& f) {
  for (auto& c : f) c = BarrettReduce(c);
}

void CanonicalPoly(Poly& f) {
  for (auto& c : f) c = Canonical(c);
}

// Input |f| < q (decoded or sampled values, small noise); output |f| <= (q-1)/2.
void NTT(Poly& f) {
  NTTLayer<128>(f);
  NTTLayer<64>(f);
  NTTLayer<32>(f);
  NTTLayer<16>(f);
  NTTLayer<8>(f);
  NTTLayer<4>(f);
  NTTLayer<2>(f);
  ReducePoly(f);
}

// Input: any 16-bit values; output |f| < q. The sums are reduced before the fourth layer, where they would
// reach 16 * (q-1)/2 and leave 16 bits. Every input comes from MulAccNTT, so the final scaling also takes back
// its factor R^-1.
void InvNTT(Poly& f) {
  ReducePoly(f);
  InvNTTLayer<2>(f);
  InvNTTLayer<4>(f);
  InvNTTLayer<8>(f);
  ReducePoly(f);
  InvNTTLayer<16>(f);
  InvNTTLayer<32>(f);
  InvNTTLayer<64>(f);
  InvNTTLayer<128>(f);
  for (auto& c : f) c = MontMul(c, kInvNTTScale);
}

// acc += f * g * R^-1 in the NTT domain (pairs of degree-one products mod X^2 - gamma, FIPS 203 algorithm 12).
// With |f|, |g| < 2^12 every product stays far below q * 2^15, and each call adds less than 2q per coefficient
// (three calls stay in 16 bits).
// The pointers do not alias, which lets the loop be vectorised without a run-time overlap check.
void MulAccNTTLanes(int16_t* __restrict acc, const int16_t* __restrict f, const int16_t* __restrict g) {
  for (int i = 0; i < 128; ++i) {
    const int16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    acc[2 * i] = static_cast<int16_t>(acc[2 * i] + MontMul(MontMul(a1, b1), kGammas[i]) + MontMul(a0, b0));
    acc[2 * i + 1] = static_cast<int16_t>(acc[2 * i + 1] + MontMul(a0, b1) + MontMul(a1, b0));
  }
}

void MulAccNTT(Poly& acc, const Poly& f, const Poly& g) { MulAccNTTLanes(acc.data(), f.data(), g.data()); }

// Multiplies by R: takes back the R^-1 of MulAccNTT where no inverse NTT follows (t-hat of key generation).
void ToMont(Poly& f) {
  for (auto& c : f) c = MontMul(c, kMont2);
}

void AddTo(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = static_cast<int16_t>(a[i] + b[i]);
}

// ByteEncode_d of canonical values, little-endian with the first coefficient in the lowest bits; one loop per
// width so that each is a fixed pattern of shifts.
void Encode12(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t a = static_cast<uint16_t>(f[2 * i]), b = static_cast<uint16_t>(f[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

void Encode10(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint64_t v = uint64_t{static_cast<uint16_t>(f[4 * i])} | uint64_t{static_cast<uint16_t>(f[4 * i + 1])} << 10 |
                       uint64_t{static_cast<uint16_t>(f[4 * i + 2])} << 20 |
                       uint64_t{static_cast<uint16_t>(f[4 * i + 3])} << 30;
    for (int b = 0; b < 5; ++b) out[5 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

void Encode4(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) out[i] = static_cast<uint8_t>(f[2 * i] | (f[2 * i + 1] << 4));
}

void Encode1(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t byte = 0;
    for (int b = 0; b < 8; ++b) byte |= static_cast<uint32_t>(f[8 * i + b]) << b;
    out[i] = static_cast<uint8_t>(byte);
  }
}

// The inverse packings: raw values (for d = 12 up to 4095; the caller reduces or checks).
void Decode12(const uint8_t* in, Poly& f) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    f[2 * i] = static_cast<int16_t>(b0 | ((b1 & 0x0f) << 8));
    f[2 * i + 1] = static_cast<int16_t>((b1 >> 4) | (b2 << 4));
  }
}

void Decode10(const uint8_t* in, Poly& f) {
  for (int i = 0; i < kN / 4; ++i) {
    uint64_t v = 0;
    for (int b = 0; b < 5; ++b) v |= uint64_t{in[5 * i + b]} << (8 * b);
    for (int c = 0; c < 4; ++c) f[4 * i + c] = static_cast<int16_t>((v >> (10 * c)) & 0x3ff);
  }
}

void Decode4(const uint8_t* in, Poly& f) {
  for (int i = 0; i < kN / 2; ++i) {
    f[2 * i] = static_cast<int16_t>(in[i] & 0x0f);
    f[2 * i + 1] = static_cast<int16_t>(in[i] >> 4);
  }
}

// Compress_d(x) = round(2^d / q * x) mod 2^d for x in [0, q), as floor((x * 2^d + (q-1)/2) / q): q is odd, so
// no value lies exactly halfway. The division is a multiply and shift (a division instruction's time may
// depend on its operands); the constants are exact over the whole domain, as checked below.
template <int D>
inline constexpr uint16_t Compress(int16_t x) {
  const uint32_t a = (static_cast<uint32_t>(x) << D) + (kQ - 1) / 2;
  if constexpr (D <= 4) {
    return static_cast<uint16_t>(((a * 40318u) >> 27) & ((1u << D) - 1));  // 40318 = ceil(2^27 / q), a < 2^16
  } else {
    return static_cast<uint16_t>(((uint64_t{a} * 10321341u) >> 35) & ((1u << D) - 1));  // ceil(2^35 / q), a < 2^22
  }
}

template <int D>
constexpr bool CompressExact() {
  for (int32_t x = 0; x < kQ; ++x) {
    // The definition's rounding, in exact integer arithmetic: round(2^d x / q) = floor((2^(d+1) x + q) / 2q).
    const int32_t want = static_cast<int32_t>(((int64_t{x} << (D + 1)) + kQ) / (2 * kQ)) & ((1 << D) - 1);
    if (Compress<D>(static_cast<int16_t>(x)) != want) return false;
  }
  return true;
}
static_assert(CompressExact<1>() && CompressExact<4>() && CompressExact<10>());

// round(q / 2^d * y) for the public ciphertext's values.
template <int D>
inline int16_t Decompress(int16_t y) {
  return static_cast<int16_t>((static_cast<uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// Compresses coefficients in place (any 16-bit representatives) and packs them.
void EncodeU(Poly& f, uint8_t* out) {
  for (auto& c : f) c = static_cast<int16_t>(Compress<kDu>(Canonical(c)));
  Encode10(f, out);
}

void EncodeV(Poly& f, uint8_t* out) {
  for (auto& c : f) c = static_cast<int16_t>(Compress<kDv>(Canonical(c)));
  Encode4(f, out);
}

void DecodeU(const uint8_t* in, Poly& f) {
  Decode10(in, f);
  for (auto& c : f) c = Decompress<kDu>(c);
}

void DecodeV(const uint8_t* in, Poly& f) {
  Decode4(in, f);
  for (auto& c : f) c = Decompress<kDv>(c);
}

// A 12-bit encoded vector (t-hat of ek, s-hat of dk) as it stands: values up to 4095, which mean the same mod q
// as their reduction and which the products take as they are (MulAccNTT's bounds hold far beyond q).
void DecodeVec(const uint8_t* in, PolyVec& v) {
  for (int i = 0; i < kK; ++i) Decode12(in + i * kPolyBytes, v[i]);
}

void EncodeVec(PolyVec& v, uint8_t* out) {
  for (int i = 0; i < kK; ++i) {
    CanonicalPoly(v[i]);
    Encode12(v[i], out + i * kPolyBytes);
  }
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

// One hash over the concatenation of parts; outLen bytes (fixed by the digest unless it is an XOF). One
// OpenSSLCall for the whole hash, not one per digest call (a dozen hashes go into each key operation): the
// digest calls leave nothing queued when they succeed, and the hash stops at the first that fails.
bool Hash(int which, std::initializer_list<Part> parts, uint8_t* out, std::size_t outLen) {
  return OpenSSLCall([&] {
    const EVP_MD* md = Algorithm(which);
    MDCtx c;
    if (md == nullptr || c.ctx == nullptr || EVP_DigestInit_ex(c.ctx, md, nullptr) != 1) return false;
    for (const Part& p : parts) {
      if (!p.empty() && EVP_DigestUpdate(c.ctx, p.data(), p.size()) != 1) return false;
    }
    if (which == kSHAKE128 || which == kSHAKE256) return EVP_DigestFinalXOF(c.ctx, out, outLen) == 1;
    unsigned int len = 0;
    return EVP_DigestFinal_ex(c.ctx, out, &len) == 1 && len == outLen;
  });
}

Part AsPart(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A-hat[i][j] from SHAKE128(rho || j || i) by rejection sampling (SampleNTT). Public data, so the loop may
// depend on the values; it writes every candidate and advances only past accepted ones, which spares the
// processor a branch it would mispredict for one value in five. OpenSSL 3.0 squeezes an XOF only once, so
// when the first output runs out the stream is recomputed twice as long and read on from where it stopped
// (an XOF's shorter output is a prefix of its longer one).
bool SampleNTT(const uint8_t* rho, uint8_t j, uint8_t i, Poly& f) {
  const uint8_t suffix[2] = {j, i};
  std::array<uint8_t, 3 * 168> first;  // three SHAKE128 blocks cover 256 values in most draws
  std::vector<uint8_t> longer;
  const uint8_t* stream = first.data();
  std::size_t size = first.size();
  if (!Hash(kSHAKE128, {Part(rho, 32), Part(suffix, 2)}, first.data(), size)) return false;
  std::array<int16_t, kN + 2> out;  // room for the two candidates of the step that completes the polynomial
  std::size_t pos = 0;
  int n = 0;
  for (;;) {
    for (; n < kN && pos + 3 <= size; pos += 3) {
      const uint32_t b0 = stream[pos], b1 = stream[pos + 1], b2 = stream[pos + 2];
      const uint32_t d1 = b0 | ((b1 & 0x0f) << 8);
      const uint32_t d2 = (b1 >> 4) | (b2 << 4);
      out[n] = static_cast<int16_t>(d1);
      n += static_cast<int>(d1 < static_cast<uint32_t>(kQ));
      out[n] = static_cast<int16_t>(d2);
      n += static_cast<int>(d2 < static_cast<uint32_t>(kQ));
    }
    if (n >= kN) break;
    longer.resize(size * 2);
    size = longer.size();
    stream = longer.data();
    if (!Hash(kSHAKE128, {Part(rho, 32), Part(suffix, 2)}, longer.data(), size)) return false;
  }
  std::memcpy(f.data(), out.data(), sizeof f);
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
// sums of two bits, in [-2, 2], computed without branches.
bool SampleCBD(const uint8_t* seed, uint8_t n, Poly& f) {
  Wiped<std::array<uint8_t, kCBDBytes>> buf;
  if (!Hash(kSHAKE256, {Part(seed, 32), Part(&n, 1)}, buf.v.data(), buf.v.size())) return false;
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t byte = buf.v[i];
    for (int h = 0; h < 2; ++h) {
      const uint32_t nib = byte >> (4 * h);
      const int32_t x = static_cast<int32_t>((nib & 1) + ((nib >> 1) & 1));
      const int32_t y = static_cast<int32_t>(((nib >> 2) & 1) + ((nib >> 3) & 1));
      f[2 * i + h] = static_cast<int16_t>(x - y);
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
    ToMont(t[i]);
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
  DecodeVec(ek, t);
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
    mu.v[i] = static_cast<int16_t>(ValueBarrier(0u - bit) & ((kQ + 1) / 2));
  }
  AddTo(v.v, mu.v);

  for (int i = 0; i < kK; ++i) EncodeU(u.v[i], ct + i * 32 * kDu);
  EncodeV(v.v, ct + kCtUBytes);
  return true;
}

// K-PKE.Decrypt: m = ByteEncode1(Compress1(v - NTT^-1(s-hat^T * NTT(u)))).
void PKEDecrypt(const uint8_t* dkPKE, const uint8_t* ct, uint8_t* m) {
  PolyVec u;
  Poly v;
  for (int i = 0; i < kK; ++i) DecodeU(ct + i * 32 * kDu, u[i]);
  DecodeV(ct + kCtUBytes, v);
  Wiped<PolyVec> s;
  DecodeVec(dkPKE, s.v);
  Wiped<Poly> w;
  for (int i = 0; i < kK; ++i) {
    NTT(u[i]);
    MulAccNTT(w.v, s.v[i], u[i]);
  }
  InvNTT(w.v);
  for (int i = 0; i < kN; ++i) {
    w.v[i] = static_cast<int16_t>(Compress<1>(Canonical(static_cast<int16_t>(v[i] - w.v[i]))));
  }
  Encode1(w.v, m);
}

std::string ToString(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

base::Error HashFailure() { return base::Error("mlkem: hash failed: " + OpenSSLError()); }

// The modulus check of encapsulation: every 12-bit value of ek's vector below q (FIPS 203 section 7.2).
bool EncapsulationKeyReduced(const uint8_t* ek) {
  Poly f;
  for (int i = 0; i < kK; ++i) {
    Decode12(ek + i * kPolyBytes, f);
    for (const int16_t c : f) {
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
