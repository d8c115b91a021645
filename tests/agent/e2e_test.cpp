/*
 * Checks the end-to-end encryption of packets between two mesh peers: envelope layout, nonces,
 * replay window, error texts and manager states. The fixture gives each side a manager and a
 * registry that lists the other, so a packet sealed by one can be opened by the other. Our manager
 * draws its nonce prefix from a fixed source, which makes every nonce it issues predictable.
 * Sessions keep their nonce counter and replay window between calls, so the order of calls within
 * a test matters. The last test trades envelopes with a Python implementation, so that an error
 * shared by both of our ends can't hide.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/e2e.h"
#include "base/base64.h"
#include "base/process.h"
#include "base/strings.h"
#include "crypto/x25519.h"

namespace kavren::agent {
namespace {

using nlohmann::json;

// One party's identity in both forms the tests need: raw keys for building a manager, and the
// base64 public key that registries list and opened envelopes report.
struct Node {
  crypto::X25519KeyPair keys;
  std::string pub64;
  std::string mesh4, mesh6;
};

Node makeNode(std::string mesh4, std::string mesh6) {
  auto keys = crypto::X25519GenerateKey();
  EXPECT_TRUE(keys);
  return {*keys, base::Base64StdEncode(keys->publicKey), std::move(mesh4), std::move(mesh6)};
}

PeerStatus statusOf(const Node& n, std::string id) {
  PeerStatus p;
  p.ID = std::move(id);
  p.MeshIP = n.mesh4;
  p.MeshIPv6 = n.mesh6;
  p.E2EPublicKey = n.pub64;
  return p;
}

// Builds the 12-byte nonce: a 4-byte prefix, then the counter as 8 bytes with the highest first.
// Counter 3 gives seven zero bytes and then 03.
std::string nonceOf(std::string prefix, uint64_t counter) {
  for (int i = 7; i >= 0; --i) prefix.push_back(static_cast<char>(counter >> (8 * i)));
  return prefix;
}

// A fixed random source: the prefix bytes "\x0a\x0b\x0c\x0d", or a failure while fail is set.
struct FakeRandom {
  bool fail = false;
  int calls = 0;
  // The returned function keeps a pointer to this object, so the object must stay in place and
  // outlive any manager that holds the function.
  RandomSource source() {
    return [this](std::size_t n) -> base::Result<std::string> {
      // Counted before the failure check, so failed draws count too.
      ++calls;
      if (fail) return base::Fail("random source down");
      return std::string("\x0a\x0b\x0c\x0d").substr(0, n);
    };
  }
};

// Us and one peer, each with a manager whose registry names the other.
class E2EPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each registry names only the other side. An envelope from a key that ours doesn't list is
    // refused.
    ourRegistry->Update({statusOf(peer, "peer-1")});
    peerRegistry->Update({statusOf(us, "us")});
    ours = *NewE2EManager(us.keys.privateKey, us.keys.publicKey, ourRegistry, random.source());
    theirs = *NewE2EManager(peer.keys.privateKey, peer.keys.publicKey, peerRegistry);
  }
  base::Result<std::string> sealFromPeer(std::string_view packet) { return theirs->EncryptPacket(packet, us.mesh4); }

  Node us = makeNode("100.64.0.1", "fd6b:6176:7265::1");
  Node peer = makeNode("100.64.0.2", "fd6b:6176:7265::2");
  std::shared_ptr<PeerRegistry> ourRegistry = NewPeerRegistry();
  std::shared_ptr<PeerRegistry> peerRegistry = NewPeerRegistry();
  // Declared before the managers because members are destroyed in reverse order: the manager that
  // draws from it goes first.
  FakeRandom random;
  std::shared_ptr<E2EManager> ours, theirs;
};

TEST_F(E2EPair, RoundTripAndEnvelopeLayout) {
  for (std::string packet : {std::string(), std::string("x"), std::string(1400, '\xa5')}) {
    auto env = ours->EncryptPacket(packet, peer.mesh6);  // either mesh address names the peer
    ASSERT_TRUE(env) << env.error().Message();
    // The 63 extra bytes are 1 for the version, 2 for the key length, 32 for the sender's key, 12
    // for the nonce and 16 for the authentication tag. An empty packet therefore still makes a
    // 63-byte envelope.
    ASSERT_EQ(env->size(), packet.size() + 63);
    // Version 1, then the key length 0x0020 = 32 with the high byte first. The explicit length 3
    // is needed because the text holds a zero byte.
    EXPECT_EQ(env->substr(0, 3), std::string("\x01\x00\x20", 3));
    EXPECT_EQ(env->substr(3, 32), us.keys.publicKey);
    auto opened = theirs->DecryptEnvelopeWithSender(*env);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->Plaintext, packet);
    EXPECT_EQ(opened->SenderPublicKey, us.pub64);
    // The envelope carries the sender's key but no address; these come from the registry entry for
    // that key, IPv4 first.
    EXPECT_EQ(opened->SenderMeshAddresses(), (std::vector<std::string>{us.mesh4, us.mesh6}));
  }
  auto plain = ours->DecryptEnvelope(*sealFromPeer("pong"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "pong");
}

TEST_F(E2EPair, NoncesCountFromOneUnderOnePrefix) {
  auto session = ours->SessionForPublicKey(peer.pub64);
  ASSERT_TRUE(session);
  // A failed first draw must leave the session usable: the next call draws the prefix again and
  // still starts at 1.
  random.fail = true;
  auto failed = (*session)->NextNonce();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "random source down");
  random.fail = false;
  EXPECT_EQ(*(*session)->NextNonce(), nonceOf("\x0a\x0b\x0c\x0d", 1));  // the counter stayed 0
  EXPECT_EQ(*(*session)->NextNonce(), nonceOf("\x0a\x0b\x0c\x0d", 2));
  // One failed draw and one good one make 2; the second nonce needed no draw.
  EXPECT_EQ(random.calls, 2);  // the prefix is drawn once
  // Envelopes carry the same session's nonces.
  auto env = ours->EncryptPacket("p", peer.mesh4);
  // The nonce starts at 35, after 3 header bytes and the 32-byte key. Its counter is 3 because the
  // two direct calls above used 1 and 2.
  EXPECT_EQ(env->substr(35, 12), nonceOf("\x0a\x0b\x0c\x0d", 3));
}

struct WindowStep {
  std::string prefix;
  uint64_t counter;
  bool accepted;
};

// A counter is accepted if it is above the highest seen, or less than 64 behind it and not yet
// used. After 100, 37 is 63 behind and passes, while 36 is 64 behind and fails. Only the current
// prefix is remembered, so going back to an earlier one also starts afresh.
TEST_F(E2EPair, ReplayWindow) {
  auto session = *ours->SessionForPublicKey(peer.pub64);
  const std::string a = "AAAA", b = "BBBB";
  const std::vector<WindowStep> steps = {
      {a, 10, true},  {a, 12, true},  {a, 11, true},  {a, 11, false},  // out of order, then a replay
      {a, 12, false}, {a, 100, true}, {a, 36, false},                  // 64 behind: too old
      {a, 37, true},  {a, 37, false}, {a, 99, true},  {a, 100, false},
      {b, 5, true},   {b, 6, true},   {b, 5, false},                   // a new prefix restarts the window
      {a, 1, true},                                                    // ... whatever its counter
      {a, 2, true},   {a, 200, true},                                  // a jump past 64 clears the window
      {a, 2, false},  {a, 137, true}, {a, 136, false}, {a, 200, false},
  };
  // All steps share one session, and accepting a nonce records it. The expected results hold only
  // in this order, with one call per step.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(session->AcceptNonce(nonceOf(steps[i].prefix, steps[i].counter)), steps[i].accepted)
        << "step " << i << ": " << steps[i].prefix << " " << steps[i].counter;
  }
  EXPECT_FALSE(session->AcceptNonce("short"));
}

TEST_F(E2EPair, CheckTextsInOrder) {
  auto env = *sealFromPeer("payload");
  std::string v2 = env;
  v2[0] = 2;
  std::string longKey = env;
  longKey[2] = 33;
  std::string hugeKey = env;
  // Sets the high byte of the key length: 0x0120 = 288. A reader that looked only at the low byte
  // would still see 32.
  hugeKey[1] = 1;
  std::string corrupted = env;
  // The last byte belongs to the authentication tag, so the header and sender checks still pass
  // and only the cipher can object.
  corrupted.back() ^= 1;
  Node stranger = makeNode("100.64.0.9", "");
  // The stranger borrows the peer's registry in order to find our key, but our own registry
  // doesn't list the stranger.
  auto strangerMgr = *NewE2EManager(stranger.keys.privateKey, stranger.keys.publicKey, peerRegistry);
  auto foreign = strangerMgr->EncryptPacket("hi", us.mesh4);
  ASSERT_TRUE(foreign);

  struct Case {
    std::string name, envelope, error;
  };
  // The cases follow the order of the checks: minimum size, version, key length, full length,
  // sender, cipher. 30 bytes fail on size, while 31 get as far as the version. 62 bytes are one
  // short of the smallest whole envelope. A faulty envelope reports the first check it fails, so
  // "version 2, short" names the version.
  const std::vector<Case> cases = {
      {"empty", "", "e2e envelope too small"},
      {"30 bytes", env.substr(0, 30), "e2e envelope too small"},
      {"version 2", v2, "e2e version 2 not supported"},
      {"version 2, short", v2.substr(0, 31), "e2e version 2 not supported"},
      {"key length 33", longKey, "invalid e2e public key length"},
      {"key length 288", hugeKey, "invalid e2e public key length"},
      {"40 bytes", env.substr(0, 40), "e2e envelope truncated"},
      {"62 bytes", env.substr(0, 62), "e2e envelope truncated"},
      {"foreign sender", *foreign, "e2e sender key not allowed"},
      {"corrupted", corrupted, "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    auto r = ours->DecryptEnvelopeWithSender(c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // The forged copy did not move the window: the genuine envelope opens once, then is a replay.
  ASSERT_TRUE(ours->DecryptEnvelopeWithSender(env));
  auto again = ours->DecryptEnvelopeWithSender(env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "e2e replay rejected");
}

TEST_F(E2EPair, ManagerStates) {
  auto unknown = ours->EncryptPacket("x", "100.64.0.99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "e2e key not found for 100.64.0.99");

  // The free functions accept a null manager and report it as encryption being switched off.
  EXPECT_EQ(EncryptPacket(nullptr, "x", peer.mesh4).error().Message(), "e2e disabled");
  EXPECT_EQ(DecryptEnvelopeWithSender(nullptr, "x").error().Message(), "e2e disabled");
  auto noRegistry = *NewE2EManager(us.keys.privateKey, us.keys.publicKey, nullptr);
  // Zero bytes don't form a version 1 envelope, so this text shows that the registry is checked
  // before the envelope is parsed.
  EXPECT_EQ(noRegistry->DecryptEnvelopeWithSender(std::string(100, '\0')).error().Message(),
            "e2e registry unavailable");
  EXPECT_EQ(noRegistry->EncryptPacket("x", peer.mesh4).error().Message(), "e2e registry unavailable");

  // Sealed before the close and never opened, so only the closed state can be the reason for its
  // refusal.
  auto env = *sealFromPeer("before close");
  ASSERT_TRUE(ours->Close());
  EXPECT_EQ(ours->SessionForPublicKey(peer.pub64).error().Message(), "e2e manager is closed");
  EXPECT_EQ(ours->EncryptPacket("x", peer.mesh4).error().Message(), "e2e manager is closed");
  EXPECT_EQ(ours->DecryptEnvelopeWithSender(env).error().Message(), "e2e manager is closed");
  // Closing again succeeds and changes nothing.
  EXPECT_TRUE(ours->Close());
}

TEST_F(E2EPair, PeerKeysThatAreRefused) {
  struct Case {
    std::string key, error;
  };
  // Length is judged after decoding, with 31 and 33 bytes on either side of the required 32. In
  // "not base64!" the space at offset 3 is the first illegal byte.
  const std::vector<Case> cases = {
      {"", "e2e public key is empty"},
      {base::Base64StdEncode(std::string(32, '\0')), "x25519: all-zero shared secret (low-order public key)"},
      {base::Base64StdEncode(std::string(31, 'k')), "x25519: public key must be 32 bytes"},
      {base::Base64StdEncode(std::string(33, 'k')), "x25519: public key must be 32 bytes"},
      {"not base64!", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto s = ours->SessionForPublicKey(c.key);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().Message(), c.error) << c.key;
  }
  // The low-order key is refused even when the registry lists it.
  PeerStatus low = statusOf(peer, "low");
  low.MeshIP = "100.64.0.50";
  low.MeshIPv6 = "";
  low.E2EPublicKey = base::Base64StdEncode(std::string(32, '\0'));
  // The manager shares this registry, so an entry added after the manager was built takes effect
  // on the next packet.
  ourRegistry->Update({low});
  EXPECT_EQ(ours->EncryptPacket("x", "100.64.0.50").error().Message(),
            "x25519: all-zero shared secret (low-order public key)");
}

TEST_F(E2EPair, ConcurrentFirstRequestsShareOneSession) {
  // Sized beforehand so that each thread writes only its own element and no lock is needed.
  std::vector<std::shared_ptr<E2ESession>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *ours->SessionForPublicKey(peer.pub64); });
  }
  for (auto& t : threads) t.join();
  // Compares pointers: the peer must have one session object, and with it one nonce counter and
  // one replay window.
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
}

TEST(E2EManager, RefusesInconsistentOwnKeys) {
  auto a = *crypto::X25519GenerateKey();
  auto b = *crypto::X25519GenerateKey();
  struct Case {
    std::string priv, pub, error;
  };
  // Each pair breaks a single rule: a 31-byte private key, a 33-byte public key, then two sound
  // keys from different pairs.
  for (const Case& c : std::vector<Case>{{a.privateKey.substr(1), a.publicKey, "e2e private key must be 32 bytes"},
                                         {a.privateKey, a.publicKey + "x", "e2e public key must be 32 bytes"},
                                         {a.privateKey, b.publicKey, "e2e public key does not match the private key"}}) {
    auto m = NewE2EManager(c.priv, c.pub, NewPeerRegistry());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

// ---- Against an independent implementation (python3-cryptography, tests/support/e2e_envelope.py) ----

json runPython(const json& ops) {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "KAVREN_SOURCE_DIR is not set (run through ctest)";
  // ASSERT macros work only in functions returning void, so failures here are recorded with EXPECT
  // and an empty array is returned, which the caller's size check then stops on.
  if (src == nullptr) return json::array();
  auto r = base::RunCommand({"python3", std::string(src) + "/tests/support/e2e_envelope.py"}, ops.dump(),
                            60 * base::kSecond);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return json::array();
  EXPECT_EQ(r->exitCode, 0) << r->stderrText;
  // With exceptions off, unreadable output becomes a discarded value, and the caller's size check
  // fails instead of the parser throwing.
  return json::parse(r->stdoutText, nullptr, false);
}

TEST_F(E2EPair, InteroperatesWithAnIndependentImplementation) {
  // The Python side plays the peer: its key pair is the one our registry lists.
  const std::string peerPriv = base::Base64StdEncode(peer.keys.privateKey);
  const std::vector<std::string> packets = {"", "a", std::string(1400, '\x5a'), std::string("\x00\xff\x10", 3)};

  json ops = json::array();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Each envelope needs its own counter, or our replay window would refuse it. Packets travel as
    // hex because JSON strings can't hold arbitrary bytes.
    ops.push_back({{"op", "seal"}, {"private", peerPriv}, {"peer", us.pub64}, {"prefix", "0badcafe"},
                   {"counter", i + 1}, {"packet", base::HexEncode(packets[i])}});
  }
  std::vector<std::string> ourEnvelopes;
  // Sealed in packet order by an unused session, so packet i carries counter i + 1, which the
  // nonce check below relies on.
  for (const std::string& p : packets) ourEnvelopes.push_back(*ours->EncryptPacket(p, peer.mesh4));
  for (const std::string& e : ourEnvelopes) {
    ops.push_back({{"op", "open"}, {"private", peerPriv}, {"envelope", base::HexEncode(e)}});
  }
  json out = runPython(ops);
  // One answer per request, in the same order: the first 4 are sealed envelopes, the next 4 are
  // opened packets.
  ASSERT_EQ(out.size(), 2 * packets.size()) << out.dump();

  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto env = base::HexDecode(out[i]["envelope"].get<std::string>());
    ASSERT_TRUE(env);
    auto opened = ours->DecryptEnvelopeWithSender(*env);
    ASSERT_TRUE(opened) << i << ": " << opened.error().Message();
    EXPECT_EQ(opened->Plaintext, packets[i]);
    EXPECT_EQ(opened->SenderPublicKey, peer.pub64);
    EXPECT_EQ(opened->SenderMeshIP, peer.mesh4);
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Skips the seal answers: with 4 packets, the result for packet 0 is at index 4.
    const json& r = out[packets.size() + i];
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["packet"], base::HexEncode(packets[i]));
    EXPECT_EQ(r["sender"], us.pub64);
    EXPECT_EQ(r["nonce"], base::HexEncode(nonceOf("\x0a\x0b\x0c\x0d", i + 1)));
  }
  // A Python envelope replayed to us is refused.
  EXPECT_EQ(ours->DecryptEnvelopeWithSender(*base::HexDecode(out[0]["envelope"].get<std::string>()))
                .error()
                .Message(),
            "e2e replay rejected");
}

}  // namespace
}  // namespace kavren::agent
