/*
 * Exercises the agent's stored identity: its JSON form, loading and saving it, the X25519 key pair
 * it carries, and separately the probe for a desktop environment. A fully filled record feeds both
 * the layout test and the save tests. The file tests work in a temporary directory and look at
 * mode, bytes and directory entries afterwards, because a returned status alone would not show a
 * leftover file or a loosened mode. The key tests derive the public half again through OpenSSL and
 * compare it with the generated text.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "agent/file_size_limit.h"
#include "agent/identity.h"
#include "base/base64.h"
#include "support/temp_dir.h"

namespace kavren::agent {
namespace {

// A file that cannot be opened reads as an empty string, without a test failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set after writing because the stream creates files subject to the umask and keeps
// the mode of an existing one. ASSERT_EQ needs a void function and returns from this helper only,
// so the calling test carries on after a failure.
void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The mask drops the file type bits that stat reports and keeps the permission bits with setuid,
// setgid and sticky. If stat fails, the zeroed structure makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A directory that cannot be opened gives an empty list. readdir promises no order, which is
// enough here because the callers expect a single entry; a longer expectation would need sorting.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

Enrollment fullRecord() {
  Enrollment e;
  e.ID = "node-1";
  e.Name = "edge-a";
  e.MeshIP = "100.64.0.1";
  e.MeshIPv6 = "fd6b:6176:7265::1";
  e.DNSName = "edge-a.mesh";
  e.Kind = "platform";
  e.E2EPublicKey = "pub";
  e.E2EPrivateKey = "priv";
  e.Token = "tok";
  e.TokenExpiresAt = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 120000000);
  e.MeshCACert = "CA<&>";
  e.MeshCert = "CERT";
  e.MeshKey = "KEY";
  e.SSHCAPubkey = "ssh-ed25519 AAAA";
  e.SSHCARotationID = 9007199254740993LL;  // above 2^53: kept exactly
  return e;
}

TEST(IdentityRecord, LayoutOfFullAndMinimalRecords) {
  EXPECT_EQ(EncodeEnrollment(fullRecord()),
            R"({"id":"node-1","name":"edge-a","mesh_ip":"100.64.0.1","mesh_ipv6":"fd6b:6176:7265::1",)"
            R"("dns_name":"edge-a.mesh","kind":"platform","e2e_public_key":"pub","e2e_private_key":"priv",)"
            R"("token":"tok","token_expires_at":"2026-03-04T05:06:07.12Z","mesh_ca_cert":"CA\u003c\u0026\u003e",)"
            R"("mesh_cert":"CERT","mesh_key":"KEY","sshca_pubkey":"ssh-ed25519 AAAA",)"
            R"("sshca_rotation_id":9007199254740993})");
  Enrollment minimal;
  minimal.ID = "n";
  // Unset fields fall into two groups: name, mesh_ip, dns_name, both e2e keys and the expiry are
  // still written, the unset time as year 1, while the remaining keys are left out.
  EXPECT_EQ(EncodeEnrollment(minimal),
            R"({"id":"n","name":"","mesh_ip":"","dns_name":"","e2e_public_key":"","e2e_private_key":"",)"
            R"("token_expires_at":"0001-01-01T00:00:00Z"})");
  // The minimal record shows that keys left out while encoding decode back to the defaults.
  for (const Enrollment& e : {fullRecord(), minimal}) {
    auto back = DecodeEnrollment(EncodeEnrollment(e));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, e);
  }
}

// One load attempt. The error text is matched as a part of the message, and found is looked at
// only in rows that expect no error.
struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  bool emptyPath;
  std::string error;  // empty: no error
  bool found;
};

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTable, Results) {
  const LoadCase& c = GetParam();
  testing::TempDir dir;
  std::string path = dir.Path() + "/identity.json";
  if (c.content) writeFile(path, *c.content, 0600);
  // An empty path and an absent file both succeed with Found false, which keeps them apart from a
  // damaged file, reported as an error.
  auto r = LoadEnrollment(c.emptyPath ? std::string() : path);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    if (c.content) {
      EXPECT_EQ(readAll(path), *c.content) << "a refused file is left as it is";
    }
    return;
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Found, c.found);
  if (c.found) {
    // The id is fixed here, so a row that sets found must store "n1".
    EXPECT_EQ(r->Record.ID, "n1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadTable,
    ::testing::Values(LoadCase{"EmptyPath", std::nullopt, true, "", false},
                      LoadCase{"Missing", std::nullopt, false, "", false},
                      LoadCase{"EmptyObject", "{}", false, "identity missing id", false},
                      LoadCase{"Truncated", R"({"id":"n1","name":"x)", false, "invalid JSON", false},
                      LoadCase{"WrongType", R"({"id":"n1","sshca_rotation_id":"7"})", false, "sshca_rotation_id",
                               false},
                      LoadCase{"BadTime", R"({"id":"n1","token_expires_at":"yesterday"})", false, "parsing time",
                               false},
                      LoadCase{"UnknownKeysIgnored", R"({"id":"n1","future":[1,2]})", false, "", true}),
    [](const auto& info) { return info.param.name; });

// Regression: an identity path naming a FIFO blocked start-up for good in the open, waiting for a writer.
// Anything but a regular file is refused at once; the mode of a regular one is reported for the warning.
TEST(IdentityFile, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  const std::string fifo = dir.File("identity.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [&] { return LoadEnrollment(fifo); });
  // The 20 seconds are an upper limit, as wait_for returns once the load is done. A future from
  // std::async also waits in its destructor, so leaving the test with the loader still stuck would
  // hang it.
  if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Unblock the reader so that the test ends (and fails) instead of hanging.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ::close(w);
    load.wait();
    FAIL() << "loading a FIFO blocked";
  }
  auto r = load.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + fifo + ": not a regular file");

  // A directory can be opened for reading and fails only at the read, so this exact message
  // requires a test of the file type.
  auto directory = LoadEnrollment(dir.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path() + ": not a regular file");
  // A read of /dev/null succeeds and yields nothing, so without the type test this would look like
  // an empty identity file.
  auto device = LoadEnrollment("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Message(), "read /dev/null: not a regular file");
}

TEST(IdentityFile, LoadReportsTheFileMode) {
  testing::TempDir dir;
  const std::string file = dir.File("identity.json");
  // 0400 comes last because an ordinary user could not reopen such a file for writing in the next
  // round.
  for (mode_t mode : {0600, 0644, 0400}) {
    writeFile(file, R"({"id":"n1"})", mode);
    auto loaded = LoadEnrollment(file);
    ASSERT_TRUE(loaded && loaded->Found);
    EXPECT_EQ(loaded->Mode, static_cast<unsigned>(mode));
  }
}

TEST(IdentityFile, SaveCreatesParentsAndWritesMode0600Always) {
  testing::TempDir dir;
  const std::string parent = dir.Path() + "/a/b";
  const std::string path = parent + "/identity.json";
  ASSERT_TRUE(SaveEnrollment(path, fullRecord()));
  EXPECT_EQ(modeOf(dir.Path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(parent), 0755u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readAll(path), EncodeEnrollment(fullRecord()));

  // Regression: a file left readable by others (0644) is 0600 after every writer, not only the atomic one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Enrollment changed = fullRecord();
  changed.Token = "rotated";
  ASSERT_TRUE(SaveEnrollment(path, changed));
  EXPECT_EQ(modeOf(path), 0600u);
  // The mode is loosened again because the 0600 left by SaveEnrollment would otherwise satisfy the
  // check after SaveEnrollmentAtomic.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveEnrollmentAtomic(path, changed));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(parent), std::vector<std::string>{"identity.json"}) << "no temporary file is left";
  EXPECT_TRUE(SaveEnrollment("", changed)) << "an empty path saves nothing";
}

// Regression: a write that fails half-way (here the file-size limit, as a full disk would) leaves the old
// identity whole instead of a truncated file without token and keys.
TEST(IdentityFile, FailedWriteKeepsTheOldFileWhole) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/identity.json";
  ASSERT_TRUE(SaveEnrollment(path, fullRecord()));
  const std::string before = readAll(path);

  Enrollment big = fullRecord();
  // 65536 bytes of certificate against a limit of 4096, while the record saved before is only a
  // few hundred bytes. The write therefore starts and then breaks off.
  big.MeshCACert.assign(64 << 10, 'A');
  // Declared outside the block so that the result outlives the limit, and the checks below run
  // after the limit object is gone.
  base::Status st;
  {
    testing::FileSizeLimit full(4096);
    ASSERT_TRUE(full.Ok());
    st = SaveEnrollment(path, big);
  }

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("write"), std::string::npos) << st.error().Message();
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"identity.json"});
}

TEST(IdentityFile, SaveBelowARegularFileFails) {
  testing::TempDir dir;
  writeFile(dir.Path() + "/plain", "x", 0600);
  // A regular file stands where a directory is needed, so the parent can be neither created nor
  // entered, and the save has to report that.
  EXPECT_FALSE(SaveEnrollment(dir.Path() + "/plain/identity.json", fullRecord()));
}

// Computes the public key that belongs to a raw private key and returns it in the Base64 form the
// record uses, ready for direct comparison. The length n goes in as the buffer size and comes back
// as the number of bytes written.
std::string derivePublic(const X25519Key& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  unsigned char pub[32];
  size_t n = sizeof pub;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &n), 1);
  EVP_PKEY_free(k);
  return base::Base64StdEncode(std::string_view(reinterpret_cast<char*>(pub), n));
}

TEST(E2EKeys, GeneratedPairsAreMatchedAndStrict) {
  auto a = GenerateE2EKeypair();
  auto b = GenerateE2EKeypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  // 32 bytes make ten groups of three and a rest of two, so 11 groups of four characters, the last
  // one padded with a single =.
  EXPECT_EQ(a->PublicKey.size(), 44u);
  EXPECT_EQ(a->PrivateKey.size(), 44u);
  auto priv = ParseE2EPrivateKey(a->PrivateKey);
  auto pub = ParseE2EPublicKey(a->PublicKey);
  ASSERT_TRUE(priv && pub);
  EXPECT_EQ(derivePublic(*priv), a->PublicKey);
}

TEST(E2EKeys, ParseRefusals) {
  const std::string k31 = base::Base64StdEncode(std::string(31, 'k'));
  const std::string k33 = base::Base64StdEncode(std::string(33, 'k'));
  // The last two of the 32 bytes fill 16 of the 18 bits in their three characters, leaving two
  // bits that must be zero. B stands for the value 1, so putting it in the 43rd place sets one of
  // them. The 31 and 33 byte texts are valid Base64 and get as far as the length check.
  const std::string k32 = base::Base64StdEncode(std::string(32, 'k'));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "e2e private key is empty"},
      {k31, "bad private key length: 31"},
      {k33, "bad private key length: 33"},
      {k32.substr(0, 43), "illegal base64"},           // padding missing
      {k32.substr(0, 42) + "B=", "illegal base64"},    // non-zero trailing bits
      {" " + k32, "illegal base64"},
  };
  for (const auto& c : cases) {
    auto r = ParseE2EPrivateKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.text << ": " << r.error().Message();
  }
  EXPECT_EQ(ParseE2EPublicKey("").error().Message(), "e2e public key is empty");
  // The unaltered text is accepted, so the refusals above come from the alterations and not from
  // the key bytes.
  EXPECT_TRUE(ParseE2EPrivateKey(k32));
}

TEST(E2EKeys, CheckPairTellsAForeignPublicKey) {
  auto a = GenerateE2EKeypair();
  auto b = GenerateE2EKeypair();
  ASSERT_TRUE(a && b);
  Enrollment e;
  e.E2EPrivateKey = a->PrivateKey;
  e.E2EPublicKey = a->PublicKey;
  EXPECT_TRUE(CheckE2EKeyPair(e));
  const struct {
    std::string priv, pub, error;
  } cases[] = {
      {a->PrivateKey, b->PublicKey, "e2e public key does not belong to the private key"},
      {a->PrivateKey, "", "e2e public key is empty"},
      {"", a->PublicKey, "e2e private key is empty"},
      {a->PrivateKey, base::Base64StdEncode(std::string(31, 'k')), "bad public key length: 31"},
  };
  // The same record is reused, so both halves are set in each round and nothing carries over from
  // the row before.
  for (const auto& c : cases) {
    e.E2EPrivateKey = c.priv;
    e.E2EPublicKey = c.pub;
    auto st = CheckE2EKeyPair(e);
    ASSERT_FALSE(st) << c.error;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
  }
}

TEST(E2EKeys, EnsureReplacesBothWhenEitherIsMissing) {
  Enrollment onlyPublic;
  // A public key without its private half cannot decrypt anything, so it is not kept: a new pair
  // replaces it and Changed is set.
  onlyPublic.E2EPublicKey = "old-public";
  auto r = EnsureE2EKeys(onlyPublic);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Changed);
  EXPECT_NE(r->Record.E2EPublicKey, "old-public");
  ASSERT_TRUE(ParseE2EPrivateKey(r->Record.E2EPrivateKey));
  EXPECT_EQ(derivePublic(*ParseE2EPrivateKey(r->Record.E2EPrivateKey)), r->Record.E2EPublicKey);

  // A complete pair must pass through untouched, as a second call that made new keys would cut the
  // node off from its published public key.
  auto again = EnsureE2EKeys(r->Record);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->Record, r->Record);
}

TEST(DesktopProbe, OrderOfTests) {
  testing::TempDir root;
  std::map<std::string, std::string> env;
  // Looks up the map by reference, so later edits of env are seen by the probe without touching
  // the real process environment.
  auto getenv = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  env["DISPLAY"] = "  \t";
  EXPECT_FALSE(hasDesktopEnvironmentAt(getenv, root.Path())) << "a blank variable does not count";
  env["DESKTOP_SESSION"] = "plasma";
  EXPECT_TRUE(hasDesktopEnvironmentAt(getenv, root.Path()));
  // From here on only the blank DISPLAY is left, which does not count, so the files under the root
  // decide the result.
  env.erase("DESKTOP_SESSION");

  ASSERT_EQ(::system(("mkdir -p " + root.Path() + "/etc/systemd/system " + root.Path() + "/usr/bin").c_str()), 0);
  const std::string link = root.Path() + "/etc/systemd/system/default.target";
  ASSERT_EQ(::symlink("/lib/systemd/system/multi-user.target", link.c_str()), 0);
  EXPECT_FALSE(hasDesktopEnvironmentAt(getenv, root.Path()));
  ASSERT_EQ(::unlink(link.c_str()), 0);
  // This path is absolute and leads outside the temporary root, so the answer may not depend on
  // whether the target exists.
  ASSERT_EQ(::symlink("/lib/systemd/system/graphical.target", link.c_str()), 0);
  EXPECT_TRUE(hasDesktopEnvironmentAt(getenv, root.Path())) << "the link's target text is tested, not the file";
  ASSERT_EQ(::unlink(link.c_str()), 0);

  // The link was removed just before, so the session program alone has to produce the positive
  // answer.
  writeFile(root.Path() + "/usr/bin/xfce4-session", "", 0755);
  EXPECT_TRUE(hasDesktopEnvironmentAt(getenv, root.Path()));
}

}  // namespace
}  // namespace kavren::agent
