// The node's identity: what the coordinator gave it at enrollment (id, addresses, node token, mesh CA bundle,
// mesh certificate and key) and its own X25519 end-to-end key pair, kept in one JSON file (the identity file).
//
// Ownership: start-up owns the one Enrollment of the process; the heartbeat task changes it in place and
// saves it; others take copies. No lock: the file never has two writers (start-up, then the heartbeat task).
//
// The file holds the node token and both private keys, so every write replaces it whole through
// base::WriteFileAtomic (temporary file, fsync, rename, directory fsync) with mode 0600: a reader or a crash
// sees the old file or the new one, never a truncated one, and a file that was readable by others before is
// not after. Errors are returned to the caller, which logs them; no text here carries a secret.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kavren::agent {

// The identity record; JSON keys in this order (see EncodeEnrollment).
struct Enrollment {
  std::string ID;             // "id"; non-empty in a loaded file
  std::string Name;           // "name"
  std::string MeshIP;         // "mesh_ip"
  std::string MeshIPv6;       // "mesh_ipv6", left out when empty
  std::string DNSName;        // "dns_name"
  std::string Kind;           // "kind", left out when empty
  std::string E2EPublicKey;   // "e2e_public_key": standard base64 of the raw 32-byte X25519 key
  std::string E2EPrivateKey;  // "e2e_private_key": the same for the private key
  std::string Token;          // "token", left out when empty: the node token
  base::Time TokenExpiresAt;  // "token_expires_at", always written (the zero time as year 1)
  std::string MeshCACert;     // "mesh_ca_cert", left out when empty: PEM bundle
  std::string MeshCert;       // "mesh_cert", left out when empty
  std::string MeshKey;        // "mesh_key", left out when empty
  std::string SSHCAPubkey;    // "sshca_pubkey", left out when empty
  int64_t SSHCARotationID = 0;  // "sshca_rotation_id", left out when 0

  bool operator==(const Enrollment&) const = default;
};

// Compact JSON, no trailing newline.
std::string EncodeEnrollment(const Enrollment& e);
// Strict typed read (a wrong JSON type fails the whole record; unknown keys are ignored).
base::Result<Enrollment> DecodeEnrollment(std::string_view json);

struct LoadedEnrollment {
  Enrollment Record;
  bool Found = false;
  unsigned Mode = 0;  // the file's permission bits when found
};

// Empty path or missing file: not found, no error. A path that is not a regular file ("read <path>: not a
// regular file", found without blocking on a FIFO), an unreadable file, text that does not decode, or a
// record without id ("identity missing id") is an error; the file is left as it is. Blocks on the file
// system: call it on the blocking pool.
base::Result<LoadedEnrollment> LoadEnrollment(const std::string& path);

// Replaces the file whole (parent directories created 0755, file mode 0600). An empty path does nothing. On
// failure the previous file is untouched and no temporary file is left.
base::Status SaveEnrollmentAtomic(const std::string& path, const Enrollment& e);
// Every writer of the identity file takes the atomic path: an in-place rewrite that dies half-way leaves a
// truncated file that stops the next start with the token and keys gone.
base::Status SaveEnrollment(const std::string& path, const Enrollment& e);

// When either key text is empty, a fresh pair replaces both (changed = true). Generation errors are returned.
struct EnsuredKeys {
  Enrollment Record;
  bool Changed = false;
};
base::Result<EnsuredKeys> EnsureE2EKeys(Enrollment e);

struct E2EKeypair {
  std::string PublicKey;   // 44 characters of standard base64
  std::string PrivateKey;  // 44 characters of standard base64
};
// A new X25519 pair from the system's secure random source.
base::Result<E2EKeypair> GenerateE2EKeypair();

using X25519Key = std::array<unsigned char, 32>;
// Whether the record's E2E public key is the one its private key derives. Errors: the parse errors below,
// "e2e public key does not belong to the private key".
base::Status CheckE2EKeyPair(const Enrollment& e);

// Strict base64 of exactly 32 bytes. Errors: "e2e private key is empty" / "e2e public key is empty", the
// base64 decoder's, "x25519: bad private key length: N" / "x25519: bad public key length: N".
base::Result<X25519Key> ParseE2EPrivateKey(std::string_view text);
base::Result<X25519Key> ParseE2EPublicKey(std::string_view text);

// Whether the host runs a desktop session: a non-blank DISPLAY, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP or
// DESKTOP_SESSION; else a default.target link naming graphical.target; else one of the desktop session
// programs present. Any probe that fails counts as false.
bool hasDesktopEnvironment();
// The same probe with the environment and the file-system root given (tests).
bool hasDesktopEnvironmentAt(const std::function<std::optional<std::string>(const char*)>& getenv,
                             const std::string& root);
// "desktop" or "server", as the enrollment and heartbeat bodies carry it in "env".
std::string HostEnvKind();

}  // namespace kavren::agent
