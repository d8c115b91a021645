/*
 * Turns the node's identity record into JSON and back, loads and saves it as one file, and makes,
 * parses and checks its X25519 key pair. A load passes the file's text through the decoder and
 * then insists on an id; a save encodes the whole record before it touches the file system. Keys
 * travel as base64 text in the record and become raw bytes only inside the key functions. The
 * desktop probe at the end stands apart from the record and only yields the host's kind.
 */
#include "agent/identity.h"
#include "agent/wire_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/x25519.h"

namespace kavren::agent {

namespace {

constexpr std::size_t kX25519KeySize = crypto::kX25519KeySize;
// An identity file is a few KiB of PEM; anything far larger is not one.
constexpr std::size_t kMaxIdentityFileBytes = 4u << 20;

base::Result<X25519Key> parseKey(std::string_view text, bool isPrivate) {
  const char* what = isPrivate ? "private" : "public";
  if (text.empty()) return base::Fail(base::Errorf("e2e {} key is empty", what));
  auto raw = base::Base64StdDecode(text);
  if (!raw) return base::Fail(raw.error());
  // The length must be settled before the copy below, which takes 32 bytes whatever raw holds. 44
  // characters with one "=" decode to 44 / 4 * 3 - 1 = 32 bytes and pass; 40 characters without
  // padding give 30 and fail.
  if (raw->size() != kX25519KeySize) {
    return base::Fail(base::Errorf("x25519: bad {} key length: {}", what, raw->size()));
  }
  // Any 32 bytes are a public key; a private key must also yield its public half.
  if (isPrivate) {
    if (auto pub = crypto::X25519PublicKey(*raw); !pub) return base::Fail(pub.error());
  }
  X25519Key out;
  std::memcpy(out.data(), raw->data(), out.size());
  return out;
}

// An unset variable and one of white space alone count the same, so DISPLAY=" " is no sign of a
// desktop.
bool nonBlank(const std::optional<std::string>& v) { return v && !base::TrimSpace(*v).empty(); }

}  // namespace

// A field added here needs its read in DecodeEnrollment as well: unknown keys are ignored there,
// so a load followed by a save would silently drop it.
std::string EncodeEnrollment(const Enrollment& e) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("name").String(e.Name);
  w.Key("mesh_ip").String(e.MeshIP);
  if (!e.MeshIPv6.empty()) w.Key("mesh_ipv6").String(e.MeshIPv6);
  w.Key("dns_name").String(e.DNSName);
  if (!e.Kind.empty()) w.Key("kind").String(e.Kind);
  w.Key("e2e_public_key").String(e.E2EPublicKey);
  w.Key("e2e_private_key").String(e.E2EPrivateKey);
  if (!e.Token.empty()) w.Key("token").String(e.Token);
  // A time held by value is never "empty": the key is always written.
  w.Key("token_expires_at").String(base::FormatRFC3339Nano(e.TokenExpiresAt));
  if (!e.MeshCACert.empty()) w.Key("mesh_ca_cert").String(e.MeshCACert);
  if (!e.MeshCert.empty()) w.Key("mesh_cert").String(e.MeshCert);
  if (!e.MeshKey.empty()) w.Key("mesh_key").String(e.MeshKey);
  if (!e.SSHCAPubkey.empty()) w.Key("sshca_pubkey").String(e.SSHCAPubkey);
  if (e.SSHCARotationID != 0) w.Key("sshca_rotation_id").Int(e.SSHCARotationID);
  w.EndObject();
  return w.Take();
}

base::Result<Enrollment> DecodeEnrollment(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return base::Fail(doc.error());
  // The text null gets past this test like an object; an array, a string or a number stops here
  // with its JSON type named in the error.
  if (!doc->is_object() && !doc->is_null()) {
    return base::Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into Enrollment");
  }
  Enrollment e;
  base::json::ObjectReader r(*doc);
  r.Str("id", e.ID)
      .Str("name", e.Name)
      .Str("mesh_ip", e.MeshIP)
      .Str("mesh_ipv6", e.MeshIPv6)
      .Str("dns_name", e.DNSName)
      .Str("kind", e.Kind)
      .Str("e2e_public_key", e.E2EPublicKey)
      .Str("e2e_private_key", e.E2EPrivateKey)
      .Str("token", e.Token)
      .Str("mesh_ca_cert", e.MeshCACert)
      .Str("mesh_cert", e.MeshCert)
      .Str("mesh_key", e.MeshKey)
      .Str("sshca_pubkey", e.SSHCAPubkey)
      .Int64("sshca_rotation_id", e.SSHCARotationID);
  // The chained reads hand back the reader, not an error, so a wrong type in one of them comes to
  // light only here, before e is returned.
  if (auto done = r.Done(); !done) return base::Fail(done.error());
  if (auto t = ReadTimeKey(*doc, "token_expires_at", e.TokenExpiresAt); !t) return base::Fail(t.error());
  return e;
}

base::Result<LoadedEnrollment> LoadEnrollment(const std::string& path) {
  if (path.empty()) return LoadedEnrollment{};
  auto file = base::ReadRegularFile(path, kMaxIdentityFileBytes);
  if (!file) {
    // Only a missing file means "not enrolled". Another read failure must stay an error, or the
    // caller would take an unreadable identity for a new node.
    if (base::Is(file.error(), base::ErrNotExist)) return LoadedEnrollment{};
    return base::Fail(file.error());
  }
  auto e = DecodeEnrollment(file->Content);
  if (!e) return base::Fail(e.error());
  // Decoding does not ask for an id, so it is checked here; Found = true therefore implies a
  // non-empty Record.ID.
  if (e->ID.empty()) return base::Fail("identity missing id");
  return LoadedEnrollment{std::move(*e), true, file->Mode};
}

base::Status SaveEnrollmentAtomic(const std::string& path, const Enrollment& e) {
  if (path.empty()) return base::Ok();
  std::string data = EncodeEnrollment(e);
  // The atomic write needs the directory to exist. A failure here returns before the old file is
  // touched.
  if (auto st = base::MakeDirs(base::DirName(path), 0755); !st) return st;
  return base::WriteFileAtomic(path, data);
}

base::Status SaveEnrollment(const std::string& path, const Enrollment& e) { return SaveEnrollmentAtomic(path, e); }

// Half a pair is not repaired: with only the public text missing, the private key is replaced too.
// The texts are tested for emptiness alone; whether they parse and match is CheckE2EKeyPair's
// work. Nothing is saved here, so Changed = true tells the caller that the record now differs from
// the one passed in.
base::Result<EnsuredKeys> EnsureE2EKeys(Enrollment e) {
  if (!e.E2EPublicKey.empty() && !e.E2EPrivateKey.empty()) return EnsuredKeys{std::move(e), false};
  auto pair = GenerateE2EKeypair();
  if (!pair) return base::Fail(pair.error());
  e.E2EPublicKey = std::move(pair->PublicKey);
  e.E2EPrivateKey = std::move(pair->PrivateKey);
  return EnsuredKeys{std::move(e), true};
}

base::Result<E2EKeypair> GenerateE2EKeypair() {
  auto pair = crypto::X25519GenerateKey();
  if (!pair) return base::Fail(pair.error());
  E2EKeypair out{base::Base64StdEncode(pair->publicKey), base::Base64StdEncode(pair->privateKey)};
  // Must follow the encoding, which reads these bytes. OPENSSL_cleanse is used because a compiler
  // may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(pair->privateKey.data(), pair->privateKey.size());
  return out;
}

// Derives the public key afresh from the private one and compares raw bytes. The private key is
// parsed first, so when both texts are bad the error is about that one.
base::Status CheckE2EKeyPair(const Enrollment& e) {
  auto priv = ParseE2EPrivateKey(e.E2EPrivateKey);
  if (!priv) return base::Fail(priv.error());
  auto pub = ParseE2EPublicKey(e.E2EPublicKey);
  if (!pub) return base::Fail(pub.error());
  auto derived = crypto::X25519PublicKey(std::string_view(reinterpret_cast<const char*>(priv->data()), priv->size()));
  OPENSSL_cleanse(priv->data(), priv->size());
  if (!derived) return base::Fail(derived.error());
  if (std::string_view(*derived) != std::string_view(reinterpret_cast<const char*>(pub->data()), pub->size())) {
    return base::Fail("e2e public key does not belong to the private key");
  }
  return base::Ok();
}

base::Result<X25519Key> ParseE2EPrivateKey(std::string_view text) { return parseKey(text, true); }
base::Result<X25519Key> ParseE2EPublicKey(std::string_view text) { return parseKey(text, false); }

bool hasDesktopEnvironmentAt(const std::function<std::optional<std::string>(const char*)>& getenv,
                             const std::string& root) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    if (nonBlank(getenv(name))) return true;
  }
  const std::string target = root + "/etc/systemd/system/default.target";
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and S_ISLNK could never hold.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    // readlink adds no terminating NUL, so the view takes its length from n; a failure gives -1
    // and is skipped. A link to /lib/systemd/system/graphical.target matches, one to
    // multi-user.target does not.
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("graphical.target") != std::string_view::npos) {
      return true;
    }
  }
  for (const char* program : {"/usr/bin/gnome-shell", "/usr/bin/startplasma-x11", "/usr/bin/startplasma-wayland",
                              "/usr/bin/xfce4-session", "/usr/bin/mate-session", "/usr/bin/cinnamon-session"}) {
    if (::stat((root + program).c_str(), &st) == 0) return true;
  }
  return false;
}

bool hasDesktopEnvironment() {
  return hasDesktopEnvironmentAt(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // A null must become nullopt, since building a std::string from a null pointer is
        // undefined.
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      "");
}

// Nothing is cached: each call probes again, so the answer can change while the process runs.
std::string HostEnvKind() { return hasDesktopEnvironment() ? "desktop" : "server"; }

}  // namespace kavren::agent
