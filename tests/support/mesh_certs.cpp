/*
 * Mints a CA and leaf certificates by running the openssl command line and reading the PEM files
 * back. The constructor writes the CA key and its self-signed certificate into the object's
 * scratch directory. Each later leaf request signs with those two files, so they must stay in
 * place as long as leaves are wanted. A step that fails throws std::runtime_error, and the steps
 * after it are not run.
 */
#include "support/mesh_certs.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/file.h"
#include "base/process.h"

namespace kavren::testing {

namespace {

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = base::RunCommand(args, "", std::chrono::seconds(30));
  if (!r) throw std::runtime_error("openssl: " + r.error().Message());
  if (r->exitCode != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r->stderrText);
}

std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) throw std::runtime_error(text.error().Message());
  return std::move(*text);
}

}  // namespace

MeshCerts::MeshCerts(const std::string& caName) : caName_(caName) {
  caFile_ = dir_.File(caName + ".pem");
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir_.File(caName + ".key"), "-out", caFile_, "-days", "2", "-subj", "/CN=" + caName, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  caPEM_ = Slurp(caFile_);
}

MeshLeaf MeshCerts::Leaf(const std::string& name, const std::string& san) const {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it through -extfile below.
  std::ofstream(dir_.File(name + ".ext")) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth,clientAuth\n";
  MeshLeaf leaf{dir_.File(name + ".pem"), dir_.File(name + ".key"), "", ""};
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           leaf.keyFile, "-out", dir_.File(name + ".csr"), "-subj", "/CN=" + name});
  Openssl({"x509", "-req", "-in", dir_.File(name + ".csr"), "-CA", caFile_, "-CAkey", dir_.File(caName_ + ".key"),
           "-CAcreateserial", "-out", leaf.certFile, "-days", "2", "-extfile", dir_.File(name + ".ext")});
  leaf.certPEM = Slurp(leaf.certFile);
  leaf.keyPEM = Slurp(leaf.keyFile);
  return leaf;
}

}  // namespace kavren::testing
