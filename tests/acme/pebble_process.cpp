#include "pebble_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ingress/frontdoor/peek.h"
#include "net/tls/server_context.h"

extern char** environ;

namespace kavren::acme::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PebbleProcess::PebbleProcess(int tlsPort, PebbleOptions o) {
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/support/pebble.py";
  std::vector<std::string> args = {"python3", script, "--tls-port", std::to_string(tlsPort), "--nonce-reject",
                                   std::to_string(o.nonceReject), "--authz-reuse", std::to_string(o.authzReuse)};
  if (o.acmePort) args.insert(args.end(), {"--acme-port", std::to_string(o.acmePort)});
  if (o.validitySeconds) args.insert(args.end(), {"--validity", std::to_string(o.validitySeconds)});
  if (!o.dir.empty()) args.insert(args.end(), {"--dir", o.dir});
  for (const auto& e : o.eab) args.insert(args.end(), {"--eab", e});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    error_ = "cannot run python3";
    return;
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (!line.starts_with("PEBBLE ")) {
    error_ = "pebble.py did not start (is the Debian package pebble installed?): " + line;
    return;
  }
  auto info = nlohmann::json::parse(line.substr(7));
  directory_ = info["directory"];
  ca_ = info["ca"];
  root_ = info["root"];
  acmePort_ = info["acme_port"];
  dir_ = info["dir"];
}

void PebbleProcess::Stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

PebbleProcess::~PebbleProcess() { Stop(); }

namespace {

asio::awaitable<void> ServeOne(tcp::socket socket, std::shared_ptr<Manager> manager,
                               std::shared_ptr<net::tls::ServerContext> ctx) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto hello = co_await ingress::frontdoor::PeekClientHello(socket, deadline);
  if (hello.err || !manager) co_return;
  HelloInfo info{hello.serverName.value_or(""), hello.alpn};
  auto wait = base::Context::WithTimeout(base::Context::Background(), 10 * base::kSecond);
  auto served = co_await manager->GetCertificate(info, wait);
  if (!served) co_return;
  auto accepted = co_await net::tls::Handshake(ctx, std::move(socket), 10 * base::kSecond, served->Cert);
  if (accepted) accepted->stream->Close();
}

}  // namespace

Responder::Responder() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  auto ctx = *net::tls::ServerContext::WithoutCertificate({"h2", "http/1.1", "acme-tls/1"});
  asio::co_spawn(ioc_, [this, ctx]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::shared_ptr<Manager> m;
      {
        std::lock_guard lock(mu_);
        m = manager_;
      }
      asio::co_spawn(ioc_, ServeOne(std::move(sock), m, ctx), asio::detached);
    }
  }, asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

void Responder::SetManager(std::shared_ptr<Manager> m) {
  std::lock_guard lock(mu_);
  manager_ = std::move(m);
}

Responder::~Responder() {
  ioc_.stop();
  thread_.join();
}

}  // namespace kavren::acme::testing
