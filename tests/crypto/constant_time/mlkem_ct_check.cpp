// Secret-independence check of ML-KEM-768 under valgrind's memcheck: the secret inputs (the key-generation
// seeds d and z, the encapsulation message, the decapsulation key's s and z) are marked undefined, so any
// branch or memory index the code takes on them, or on anything computed from them, is reported as a use of
// an uninitialised value. Results that are public by construction (ek, the ciphertext, the rest of dk) are
// marked defined again before they are used.
//
// One exception, named in mlkem_ct.supp: the matrix sampling branches on rho by design. rho is public, but in
// key generation memcheck sees it derived from the secret d; encapsulation and decapsulation take rho from the
// (defined) ek, so there the sampling is still checked.
//
// Built without sanitizers (they cannot run under valgrind); exits 0 when every call succeeded.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>

#include "crypto/hmac.h"
#include "crypto/mlkem.h"

using namespace kavren::crypto;

namespace {

void Secret(std::string& s, std::size_t at, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(s.data() + at, n); }
void Public(std::string& s) { VALGRIND_MAKE_MEM_DEFINED(s.data(), s.size()); }

}  // namespace

int main() {
  constexpr std::size_t kSecretVector = 1152;  // dk starts with the 12-bit encoding of s
  for (int key = 0; key < 3; ++key) {
    auto seed = RandomBytes(2 * kMLKEMSeedSize);
    if (!seed) return 1;
    Secret(*seed, 0, seed->size());
    auto kp = MLKEM768KeyGenFromSeed(std::string_view(*seed).substr(0, kMLKEMSeedSize),
                                     std::string_view(*seed).substr(kMLKEMSeedSize));
    if (!kp) {
      std::fprintf(stderr, "keygen: %s\n", kp.error().What().c_str());
      return 1;
    }
    Public(kp->encapsulationKey);
    for (int msg = 0; msg < 2; ++msg) {
      std::string m(kMLKEMSeedSize, static_cast<char>(0x11 * (key + 1) + msg));
      Secret(m, 0, m.size());
      auto enc = MLKEM768EncapsWithMessage(kp->encapsulationKey, m);
      if (!enc) {
        std::fprintf(stderr, "encaps: %s\n", enc.error().What().c_str());
        return 1;
      }
      Public(enc->ciphertext);
      for (int tamper = 0; tamper < 2; ++tamper) {
        std::string ct = enc->ciphertext;
        if (tamper == 1) ct[ct.size() / 2] = static_cast<char>(ct[ct.size() / 2] ^ 0x10);
        std::string dk = kp->decapsulationKey;
        Public(dk);
        Secret(dk, 0, kSecretVector);
        Secret(dk, dk.size() - 32, 32);
        auto ss = MLKEM768Decaps(dk, ct);
        if (!ss) {
          std::fprintf(stderr, "decaps: %s\n", ss.error().What().c_str());
          return 1;
        }
      }
    }
  }
  std::puts("mlkem constant-time check: 3 key pairs, 6 encapsulations, 12 decapsulations");
  return 0;
}
