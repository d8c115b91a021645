// Throw-away mesh certificates for tests and benches, minted per run with the openssl tool: a CA and leaves it
// signs (ECDSA P-256, usable as server and client), in a scratch directory removed with the object.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace kavren::testing {

struct MeshLeaf {
  std::string certFile, keyFile;  // paths of the PEM files
  std::string certPEM, keyPEM;    // their text
};

class MeshCerts {
 public:
  // A fresh CA named `caName`. Throws std::runtime_error when openssl is missing or fails.
  explicit MeshCerts(const std::string& caName = "mesh-ca");
  MeshCerts(const MeshCerts&) = delete;
  MeshCerts& operator=(const MeshCerts&) = delete;

  // A leaf signed by this CA whose subjectAltName is `san`, e.g. "IP:127.0.0.1,DNS:KAVREN". Throws like the
  // constructor.
  MeshLeaf Leaf(const std::string& name, const std::string& san) const;
  const std::string& CAFile() const { return caFile_; }
  const std::string& CAPEM() const { return caPEM_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string caName_, caFile_, caPEM_;
};

}  // namespace kavren::testing
