// A throw-away ACME CA (tests/support/pebble.py: pebble with pebble-challtestsrv as its DNS) as a child
// process, and a TLS-ALPN-01 responder on loopback that answers its validations through a Manager, the way
// the front door does. A missing pebble fails the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "acme/manager.h"

namespace kavren::acme::testing {

struct PebbleOptions {
  std::vector<std::string> eab;  // "kid=base64url key"
  int nonceReject = 0;
  int authzReuse = 0;
  int acmePort = 0;  // 0: a free one
  int validitySeconds = 0;
  std::string dir;  // work directory; the same one keeps the CA's HTTPS certificate across restarts
};

class PebbleProcess {
 public:
  PebbleProcess(int tlsPort, PebbleOptions options = {});
  ~PebbleProcess();
  PebbleProcess(const PebbleProcess&) = delete;
  PebbleProcess& operator=(const PebbleProcess&) = delete;

  bool Ok() const { return pid_ > 0 && !directory_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Directory() const { return directory_; }
  const std::string& CAFile() const { return ca_; }   // trusts pebble's HTTPS
  const std::string& RootFile() const { return root_; }  // verifies issued chains
  int ACMEPort() const { return acmePort_; }
  const std::string& Dir() const { return dir_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string directory_, ca_, root_, error_, dir_;
  int acmePort_ = 0;
};

std::string ReadFileText(const std::string& path);

// Serves TLS on 127.0.0.1 (a free port) with certificates from the manager set by SetManager.
class Responder {
 public:
  Responder();
  ~Responder();
  int Port() const { return port_; }
  void SetManager(std::shared_ptr<Manager> m);
  boost::asio::io_context& Context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Manager> manager_;
  std::mutex mu_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kavren::acme::testing
