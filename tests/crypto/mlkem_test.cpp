#include "crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "crypto/hmac.h"

namespace kavren::crypto {
namespace {

using base::HexDecode;
using base::HexEncode;

std::string Fill(unsigned char b) { return std::string(32, static_cast<char>(b)); }

std::string Seq(unsigned first, unsigned step) {
  std::string s(32, '\0');
  for (unsigned i = 0; i < 32; ++i) s[i] = static_cast<char>((first + i * step) & 0xff);
  return s;
}

// Digests computed here with OpenSSL directly, so that the checks do not lean on the code under test.
std::string Digest(const EVP_MD* md, std::string_view a, std::string_view b, std::size_t outLen) {
  std::string out(outLen, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  unsigned int len = 0;
  const int rc = (md == EVP_shake256()) ? EVP_DigestFinalXOF(ctx, p, outLen) : EVP_DigestFinal_ex(ctx, p, &len);
  EXPECT_EQ(rc, 1);
  EVP_MD_CTX_free(ctx);
  return out;
}
std::string SHA3Hex(std::string_view data) { return HexEncode(Digest(EVP_sha3_256(), data, {}, 32)); }
// The implicit-rejection secret J(z || c) = SHAKE256(z || c, 32 bytes); z is the last 32 bytes of dk.
std::string Rejection(std::string_view dk, std::string_view ct) {
  return Digest(EVP_shake256(), dk.substr(dk.size() - 32), ct, 32);
}

std::string Unhex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.has_value()) << h.substr(0, 32);
  return r.value_or("");
}

MLKEM768KeyPair KeyGenFromSeed(std::string_view d, std::string_view z) {
  auto kp = MLKEM768KeyGenFromSeed(d, z);
  EXPECT_TRUE(kp.has_value()) << kp.error().What();
  return kp.value_or(MLKEM768KeyPair{});
}

MLKEM768Encapsulation EncapsWithMessage(std::string_view ek, std::string_view m) {
  auto enc = MLKEM768EncapsWithMessage(ek, m);
  EXPECT_TRUE(enc.has_value()) << enc.error().What();
  return enc.value_or(MLKEM768Encapsulation{});
}

std::string Decaps(std::string_view dk, std::string_view ct) {
  auto ss = MLKEM768Decaps(dk, ct);
  EXPECT_TRUE(ss.has_value()) << ss.error().What();
  return ss.value_or("");
}

std::string FlipBit(std::string s, std::size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

// The other implementation (tests/support/mlkem/mlkem_peer.mjs on node): one batch of request lines in, the
// answer lines out, each split into words. Node or its package missing makes the calling test fail.
std::vector<std::vector<std::string>> Noble(const std::vector<std::string>& requests) {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  if (src == nullptr) {
    ADD_FAILURE() << "KAVREN_SOURCE_DIR is not set (run through ctest)";
    return {};
  }
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  auto res = base::RunCommand({"node", std::string(src) + "/tests/support/mlkem/mlkem_peer.mjs"}, input,
                              std::chrono::seconds(300));
  if (!res) {
    ADD_FAILURE() << "node: " << res.error().What();
    return {};
  }
  if (res->exitCode != 0) {
    ADD_FAILURE() << "node exited " << res->exitCode << ": " << res->stderrText;
    return {};
  }
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : base::Split(res->stdoutText, "\n")) {
    if (line.empty()) continue;
    out.push_back(base::Split(line, " "));
  }
  EXPECT_EQ(out.size(), requests.size()) << res->stderrText;
  return out;
}

// Fixed inputs and the SHA3-256 digests of what they give (ek, dk, ct), the shared secret, and the
// implicit-rejection secret of the ciphertext with its first bit flipped. The values are the other
// implementation's, so a regression shows here even where node is missing.
struct FixedVector {
  const char* name;
  std::string d, z, m;
  const char* ekDigest;
  const char* dkDigest;
  const char* ctDigest;
  const char* sharedSecret;
  const char* rejectedSecret;
};

const std::vector<FixedVector>& FixedVectors() {
  static const std::vector<FixedVector> v = {
      {"zeros", Fill(0), Fill(0), Fill(0), "07f81a8b0e266a3ee92d3a63cdae5cff921905544c9dd797a849e1d054180eca",
       "b476cca5af51be72dd16e096491931b4c7c2236772d3a091d6cff0287e83c70b",
       "458a9896b26a4cba613b45288e09d89f688d69f181d4f11e3c486057fb3066ac",
       "b4d29cd55bab43e16554b74b9098cdfce583996c968bcd2cfd1ad9455e351fbf",
       "48bd302115c9ec6fbf24885b7e3d1bbbd2c8f57072d1f0e2479828451742fd55"},
      {"ones", Fill(0xff), Fill(0xff), Fill(0xff), "60e00b9acb3bfb391eb3493e6547715bfee49debcb272ec3629254d1f574fb8d",
       "f9dec5faab2bf62212e6f3b4431576e562a8478f17717f735e3843a482b6b67a",
       "98b93f375ed28821f0a510571f4b54365b0e00e7ebba58f574f2132599e78a8a",
       "e8ee7d2cca02b283880f34d21c11224fc0460a04bfef571fa99df87ff4b104c8",
       "54c0ad3bed9627ba84a0a4cc4dca4f23f1b2cb61f0f9178cec3ebe53e64228a5"},
      {"counting", Seq(0, 1), Seq(32, 1), Seq(64, 1),
       "a24e16d8f8f9383a95b77050f4d9fd2f5733eec1d63ef3c23ebf9918173669a7",
       "1149f17c3c4ac6ab1e3e2d9d8bd0171355ac0fa31bb8855c48ceade874c0864b",
       "b4cfbd24cef67afd3764276c6980e0f88f8e9ca57f59b7f12fe1a9c1e72f4710",
       "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1",
       "dcfc80c6db46ff7028e3a4398651c063ae7a42c107a6dc8cb07141861698ab92"},
      {"stride", Seq(0x5a, 37), Seq(0xc3, 101), Seq(0x11, 73),
       "c70d991fce6bc7d559a6df205c7333e7cf11baebba35a9b507b846e4b06c0ecd",
       "0325c69fc947bf08f51b1abf51e96b6df277dfc57986ec9b2935cc9e99c591db",
       "af6074965de6a9a11aca567ed106fbb30115cff1a693a2ed60278319897a6bfa",
       "0ffcbb42c3b4176f8b4690f8d7ab5038d631778366263fd5ea31103add7b27ba",
       "9abb4a2390a37f9a2a9216ea8e764228d82e718bdcc2030dcf3f253b3d6b9152"},
  };
  return v;
}

TEST(MLKEM768, FixedVectorsGiveRecordedDigests) {
  for (const auto& v : FixedVectors()) {
    SCOPED_TRACE(v.name);
    const auto kp = KeyGenFromSeed(v.d, v.z);
    ASSERT_EQ(kp.encapsulationKey.size(), kMLKEM768EncapsulationKeySize);
    ASSERT_EQ(kp.decapsulationKey.size(), kMLKEM768DecapsulationKeySize);
    EXPECT_EQ(SHA3Hex(kp.encapsulationKey), v.ekDigest);
    EXPECT_EQ(SHA3Hex(kp.decapsulationKey), v.dkDigest);
    const auto enc = EncapsWithMessage(kp.encapsulationKey, v.m);
    ASSERT_EQ(enc.ciphertext.size(), kMLKEM768CiphertextSize);
    EXPECT_EQ(SHA3Hex(enc.ciphertext), v.ctDigest);
    EXPECT_EQ(HexEncode(enc.sharedSecret), v.sharedSecret);
    EXPECT_EQ(HexEncode(Decaps(kp.decapsulationKey, enc.ciphertext)), v.sharedSecret);
    const std::string tampered = FlipBit(enc.ciphertext, 0);
    EXPECT_EQ(HexEncode(Decaps(kp.decapsulationKey, tampered)), v.rejectedSecret);
  }
}

TEST(MLKEM768, FixedVectorsByteEqualTheOtherImplementation) {
  std::vector<std::string> req;
  for (const auto& v : FixedVectors()) {
    const auto kp = KeyGenFromSeed(v.d, v.z);
    req.push_back("keygen " + HexEncode(v.d + v.z));
    req.push_back("encaps " + HexEncode(kp.encapsulationKey) + " " + HexEncode(v.m));
  }
  const auto ans = Noble(req);
  ASSERT_EQ(ans.size(), req.size());
  for (std::size_t i = 0; i < FixedVectors().size(); ++i) {
    const auto& v = FixedVectors()[i];
    SCOPED_TRACE(v.name);
    const auto kp = KeyGenFromSeed(v.d, v.z);
    const auto enc = EncapsWithMessage(kp.encapsulationKey, v.m);
    ASSERT_EQ(ans[2 * i].size(), 3u);
    ASSERT_EQ(ans[2 * i + 1].size(), 3u);
    EXPECT_EQ(ans[2 * i][1], HexEncode(kp.encapsulationKey));
    EXPECT_EQ(ans[2 * i][2], HexEncode(kp.decapsulationKey));
    EXPECT_EQ(ans[2 * i + 1][1], HexEncode(enc.ciphertext));
    EXPECT_EQ(ans[2 * i + 1][2], HexEncode(enc.sharedSecret));
  }
}

// 1,000 key pairs of each side. Ours from random seeds are compared byte for byte with the other side's from
// the same seeds; ours encapsulates to its keys and it decapsulates, and the reverse; every tenth ciphertext
// of each direction also goes back with one bit flipped, where both sides must give J(z || c) of the
// flipped ciphertext, not the encapsulated secret.
TEST(MLKEM768, RandomRoundTripsAgreeWithTheOtherImplementationBothWays) {
  constexpr int kRounds = 1000;
  struct Round {
    std::string seed;                // d || z of the key pair both sides derive
    MLKEM768KeyPair theirs;          // ours from the seed, byte-equal to theirs
    MLKEM768KeyPair ours;            // our random key pair, which the other side encapsulates to
    MLKEM768Encapsulation toTheirs;  // ours to the seed's key pair
    std::string theirCt, theirSs;    // theirs to our key pair
    std::size_t flipBit = 0;
  };
  std::vector<Round> rounds(kRounds);
  std::vector<std::string> req;
  for (int i = 0; i < kRounds; ++i) {
    Round& r = rounds[i];
    r.seed = RandomBytes(64).value();
    auto ours = MLKEM768KeyGen();
    ASSERT_TRUE(ours.has_value()) << ours.error().What();
    r.ours = std::move(*ours);
    r.flipBit = static_cast<std::size_t>(static_cast<unsigned char>(r.seed[0])) * 31 % (kMLKEM768CiphertextSize * 8);
    req.push_back("keygen " + HexEncode(r.seed));
    req.push_back("encaps " + HexEncode(r.ours.encapsulationKey));
  }
  const auto first = Noble(req);
  ASSERT_EQ(first.size(), req.size());

  req.clear();
  for (int i = 0; i < kRounds; ++i) {
    Round& r = rounds[i];
    const auto& kg = first[2 * i];
    const auto& en = first[2 * i + 1];
    ASSERT_EQ(kg.size(), 3u) << kg[0];
    ASSERT_EQ(en.size(), 3u) << en[0];
    r.theirs = KeyGenFromSeed(std::string_view(r.seed).substr(0, 32), std::string_view(r.seed).substr(32));
    ASSERT_EQ(kg[1], HexEncode(r.theirs.encapsulationKey)) << "round " << i;
    ASSERT_EQ(kg[2], HexEncode(r.theirs.decapsulationKey)) << "round " << i;

    auto enc = MLKEM768Encaps(r.theirs.encapsulationKey);
    ASSERT_TRUE(enc.has_value()) << enc.error().What();
    r.toTheirs = std::move(*enc);
    r.theirCt = Unhex(en[1]);
    r.theirSs = Unhex(en[2]);
    EXPECT_EQ(Decaps(r.ours.decapsulationKey, r.theirCt), r.theirSs) << "round " << i;

    req.push_back("decaps " + kg[2] + " " + HexEncode(r.toTheirs.ciphertext));
    if (i % 10 == 0) {
      req.push_back("decaps " + kg[2] + " " + HexEncode(FlipBit(r.toTheirs.ciphertext, r.flipBit)));
      req.push_back("decaps " + HexEncode(r.ours.decapsulationKey) + " " + HexEncode(FlipBit(r.theirCt, r.flipBit)));
    }
  }
  const auto second = Noble(req);
  ASSERT_EQ(second.size(), req.size());

  std::size_t k = 0;
  int rejections = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Round& r = rounds[i];
    ASSERT_EQ(second[k].size(), 2u) << second[k][0];
    EXPECT_EQ(second[k++][1], HexEncode(r.toTheirs.sharedSecret)) << "round " << i;
    if (i % 10 != 0) continue;
    const std::string& theirDk = r.theirs.decapsulationKey;
    const std::string flippedToTheirs = FlipBit(r.toTheirs.ciphertext, r.flipBit);
    const std::string flippedToOurs = FlipBit(r.theirCt, r.flipBit);
    const std::string want1 = Rejection(theirDk, flippedToTheirs);
    const std::string want2 = Rejection(r.ours.decapsulationKey, flippedToOurs);
    ASSERT_EQ(second[k].size(), 2u);
    EXPECT_EQ(second[k++][1], HexEncode(want1)) << "round " << i;
    ASSERT_EQ(second[k].size(), 2u);
    EXPECT_EQ(second[k++][1], HexEncode(want2)) << "round " << i;
    EXPECT_EQ(Decaps(theirDk, flippedToTheirs), want1) << "round " << i;
    EXPECT_EQ(Decaps(r.ours.decapsulationKey, flippedToOurs), want2) << "round " << i;
    EXPECT_NE(want1, r.toTheirs.sharedSecret);
    ++rejections;
  }
  EXPECT_EQ(rejections, kRounds / 10);
}

// Coefficient `index` of polynomial `poly` in ek's 12-bit encoded vector set to `value` (two coefficients
// share three bytes, the first in the low 12 bits).
std::string WithCoefficient(std::string ek, int poly, int index, unsigned value) {
  const std::size_t at = static_cast<std::size_t>(poly) * 384 + static_cast<std::size_t>(index / 2) * 3;
  auto* b = reinterpret_cast<unsigned char*>(ek.data()) + at;
  if (index % 2 == 0) {
    b[0] = value & 0xff;
    b[1] = static_cast<unsigned char>((b[1] & 0xf0) | (value >> 8));
  } else {
    b[1] = static_cast<unsigned char>((b[1] & 0x0f) | ((value & 0x0f) << 4));
    b[2] = static_cast<unsigned char>(value >> 4);
  }
  return ek;
}

// The modulus check: an ek with any 12-bit value of q (3329) or above is refused by both implementations;
// q - 1 anywhere is a valid key.
TEST(MLKEM768, EncapsulationKeyWithUnreducedCoefficientIsRefused) {
  struct Case {
    int poly, index;
    unsigned value;
    bool valid;
  };
  const Case cases[] = {
      {0, 0, 3329, false},    {0, 1, 3329, false}, {1, 128, 4095, false}, {2, 255, 3330, false},
      {2, 254, 0xfff, false}, {0, 0, 3328, true},  {2, 255, 3328, true},
  };
  const auto kp = KeyGenFromSeed(Seq(7, 3), Seq(9, 5));
  std::vector<std::string> req;
  for (const auto& c : cases) {
    const std::string ek = WithCoefficient(kp.encapsulationKey, c.poly, c.index, c.value);
    SCOPED_TRACE(testing::Message() << "poly " << c.poly << " index " << c.index << " value " << c.value);
    auto enc = MLKEM768EncapsWithMessage(ek, Fill(1));
    auto randomEnc = MLKEM768Encaps(ek);
    if (c.valid) {
      EXPECT_TRUE(enc.has_value());
      EXPECT_TRUE(randomEnc.has_value());
    } else {
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error().What(), "mlkem: invalid encapsulation key: coefficient not reduced modulo q");
      ASSERT_FALSE(randomEnc.has_value());
      EXPECT_EQ(randomEnc.error().What(), enc.error().What());
    }
    req.push_back("encaps " + HexEncode(ek) + " " + HexEncode(Fill(1)));
  }
  const auto ans = Noble(req);
  ASSERT_EQ(ans.size(), std::size(cases));
  for (std::size_t i = 0; i < ans.size(); ++i) {
    EXPECT_EQ(ans[i][0], cases[i].valid ? "ok" : "error") << "case " << i;
  }
}

// A dk whose stored H(ek) disagrees with the ek stored in it is refused; a damaged secret s or z is not
// detectable and must fall back to the rejection secret rather than any other value.
TEST(MLKEM768, DecapsulationKeyChecks) {
  const auto kp = KeyGenFromSeed(Seq(1, 1), Seq(2, 2));
  const auto enc = EncapsWithMessage(kp.encapsulationKey, Seq(3, 3));
  const std::size_t ekAt = 1152, hAt = 1152 + 1184, zAt = hAt + 32;
  for (std::size_t bit : {ekAt * 8, (ekAt + 1183) * 8 + 7, hAt * 8 + 3, (zAt - 1) * 8 + 7}) {
    auto r = MLKEM768Decaps(FlipBit(kp.decapsulationKey, bit), enc.ciphertext);
    ASSERT_FALSE(r.has_value()) << "bit " << bit;
    EXPECT_EQ(r.error().What(), "mlkem: invalid decapsulation key: hash check failed");
  }
  const std::string badS = FlipBit(kp.decapsulationKey, 5);
  EXPECT_EQ(Decaps(badS, enc.ciphertext), Rejection(badS, enc.ciphertext));
  // z only enters through J: the genuine ciphertext still opens, a tampered one follows the new z.
  const std::string badZ = FlipBit(kp.decapsulationKey, zAt * 8);
  EXPECT_EQ(Decaps(badZ, enc.ciphertext), enc.sharedSecret);
  const std::string tampered = FlipBit(enc.ciphertext, kMLKEM768CiphertextSize * 8 - 1);
  EXPECT_EQ(Decaps(badZ, tampered), Rejection(badZ, tampered));
  EXPECT_NE(Decaps(badZ, tampered), Decaps(kp.decapsulationKey, tampered));
}

TEST(MLKEM768, WrongSizesAreRefused) {
  const auto kp = KeyGenFromSeed(Fill(4), Fill(5));
  const auto enc = EncapsWithMessage(kp.encapsulationKey, Fill(6));
  const std::string& ek = kp.encapsulationKey;
  const std::string& dk = kp.decapsulationKey;
  const std::string& ct = enc.ciphertext;
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    const char* want;
  };
  auto err = [](auto r) { return r.has_value() ? base::Error("accepted") : r.error(); };
  const std::string seed31(31, 'x'), seed33(33, 'x');
  const Case cases[] = {
      {"d short", [&] { return err(MLKEM768KeyGenFromSeed(seed31, Fill(0))); }, "mlkem: invalid seed size"},
      {"z long", [&] { return err(MLKEM768KeyGenFromSeed(Fill(0), seed33)); }, "mlkem: invalid seed size"},
      {"seed empty", [&] { return err(MLKEM768KeyGenFromSeed("", "")); }, "mlkem: invalid seed size"},
      {"ek short", [&] { return err(MLKEM768Encaps(ek.substr(1))); }, "mlkem: invalid encapsulation key size"},
      {"ek long", [&] { return err(MLKEM768EncapsWithMessage(ek + "x", Fill(0))); },
       "mlkem: invalid encapsulation key size"},
      {"ek empty", [&] { return err(MLKEM768Encaps("")); }, "mlkem: invalid encapsulation key size"},
      {"m short", [&] { return err(MLKEM768EncapsWithMessage(ek, seed31)); }, "mlkem: invalid message size"},
      {"m long", [&] { return err(MLKEM768EncapsWithMessage(ek, seed33)); }, "mlkem: invalid message size"},
      {"dk short", [&] { return err(MLKEM768Decaps(dk.substr(1), ct)); }, "mlkem: invalid decapsulation key size"},
      {"dk long", [&] { return err(MLKEM768Decaps(dk + "x", ct)); }, "mlkem: invalid decapsulation key size"},
      {"ek as dk", [&] { return err(MLKEM768Decaps(ek, ct)); }, "mlkem: invalid decapsulation key size"},
      {"ct short", [&] { return err(MLKEM768Decaps(dk, ct.substr(1))); }, "mlkem: invalid ciphertext size"},
      {"ct long", [&] { return err(MLKEM768Decaps(dk, ct + "x")); }, "mlkem: invalid ciphertext size"},
      {"ct empty", [&] { return err(MLKEM768Decaps(dk, "")); }, "mlkem: invalid ciphertext size"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().What(), c.want) << c.name;
}

// Fresh randomness each call: two key pairs and two encapsulations to one key differ, and each opens.
TEST(MLKEM768, RandomCallsDrawFreshRandomness) {
  auto a = MLKEM768KeyGen(), b = MLKEM768KeyGen();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->encapsulationKey, b->encapsulationKey);
  EXPECT_NE(a->decapsulationKey.substr(kMLKEM768DecapsulationKeySize - 32),
            b->decapsulationKey.substr(kMLKEM768DecapsulationKeySize - 32));
  auto e1 = MLKEM768Encaps(a->encapsulationKey), e2 = MLKEM768Encaps(a->encapsulationKey);
  ASSERT_TRUE(e1.has_value() && e2.has_value());
  EXPECT_NE(e1->ciphertext, e2->ciphertext);
  EXPECT_NE(e1->sharedSecret, e2->sharedSecret);
  EXPECT_EQ(Decaps(a->decapsulationKey, e1->ciphertext), e1->sharedSecret);
  EXPECT_EQ(Decaps(a->decapsulationKey, e2->ciphertext), e2->sharedSecret);
}

}  // namespace
}  // namespace kavren::crypto
