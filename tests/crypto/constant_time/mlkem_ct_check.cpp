// Secret-independence check of ML-KEM-768 under valgrind's memcheck: the secret inputs (the encapsulation
// message; the decapsulation key's s and z) are marked undefined, so any branch or memory index the code takes
// on them, or on anything computed from them, is reported as a use of an uninitialised value. Results that
// are public by construction (the ciphertext) are marked defined again before they are used.
//
// Key generation is not covered directly: its seed d also yields the public rho, whose rejection sampling
// branches by design; its secret half runs through the same sampling, NTT and encoding code as encapsulation.
//
// Built without sanitizers (they cannot run under valgrind); exits 0 when every call succeeded.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>

#include "crypto/mlkem.h"

using namespace kavren::crypto;

namespace {

void Secret(std::string& s, std::size_t at, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(s.data() + at, n); }
void Public(std::string& s) { VALGRIND_MAKE_MEM_DEFINED(s.data(), s.size()); }

}  // namespace

int main() {
  constexpr std::size_t kSecretVector = 1152;  // dk starts with the 12-bit encoding of s
  for (int key = 0; key < 3; ++key) {
    auto kp = MLKEM768KeyGen();
    if (!kp) {
      std::fprintf(stderr, "keygen: %s\n", kp.error().What().c_str());
      return 1;
    }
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
  std::puts("mlkem constant-time check: 3 keys, 6 encapsulations, 12 decapsulations");
  return 0;
}
