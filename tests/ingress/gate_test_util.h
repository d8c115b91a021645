// Shared pieces of the access-gate and protection tests: a recording response writer, a scripted
// coordinator, a fake clock, a runner for one coroutine, and bcrypt hashes made at test time.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/time.h"
#include "ingress/access_gate.h"
#include "net/http/http.h"
#include "server/logger.h"

namespace kavren::ingress::gatetest {

namespace asio = boost::asio;
namespace http = net::http;

// Keeps the ResponseRecord as the server's writers do; cannot hijack (an HTTP/2 stream, say).
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    NoteWriteHeader(status);
    // The first status wins, as on a real connection: WriteHeader(404) and then WriteHeader(500)
    // leaves 404. NoteWriteHeader still hears of both calls.
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<base::Status> Write(std::string_view data) override {
    NoteWriteOrFlush();
    // A body written before any WriteHeader counts as a 200, so a test can tell "answered without
    // a status" from 0, "nothing answered".
    if (status_ == 0) status_ = 200;
    body_ += data;
    NoteWritten(data.size());
    co_return base::Ok();
  }
  asio::awaitable<base::Status> Flush() override {
    // Unlike Write, a bare Flush leaves status_ at 0, so check the record rather than status_
    // after a flush with no body.
    NoteWriteOrFlush();
    co_return base::Ok();
  }
  void Abort() override { NoteAborted(); }

  int status_ = 0;
  std::string body_;
  http::Header header_;
};

// A clock tests move by hand.
struct FakeClock {
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(base::Time::FromCivil(2026, 3, 1, 12));
  base::NowFunc Func() const {
    // The function holds the shared time itself and not this, so it follows later Advance calls
    // and may outlive the FakeClock.
    auto p = now;
    return [p] { return *p; };
  }
  void Advance(base::Duration d) { *now = now->Add(d); }
};

// Answers by path (the part before "?"); records every call.
class FakeCoordinator : public CoordinatorCaller {
 public:
  struct Script {
    // The defaults answer 200 with an empty body. When fail is set, status and body are ignored.
    long status = 200;
    std::string body;
    bool fail = false;
  };
  asio::awaitable<base::Result<CoordinatorAnswer>> Call(base::ContextPtr, CoordinatorRequest request) const override {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so calls that end in a failure are counted too. The lock is held
    // to the end, which is fine only because the coroutine has no co_await under it.
    calls_.push_back(request);
    std::string path = request.Path.substr(0, request.Path.find('?'));
    auto it = scripts_.find(path);
    // A path without a script fails like an unreachable coordinator, so a test must call Set for
    // each path it expects to be answered.
    if (it == scripts_.end() || it->second.fail) co_return base::Fail("dial tcp: connection refused");
    co_return CoordinatorAnswer{it->second.status, it->second.body};
  }
  void Set(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    // Replaces the whole earlier script. The key must come without a query, because Call looks up
    // "/a?x=1" as "/a".
    scripts_[path] = std::move(s);
  }
  std::vector<CoordinatorRequest> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t CountCalls(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.Path.substr(0, c.Path.find('?')) == path;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  // Mutable, as mu_ is, because Call is const in the interface and still has to record.
  mutable std::vector<CoordinatorRequest> calls_;
};

// Log lines written through a sink.
struct LogCapture {
  // Held by shared pointer so that the sink made in Logger() can keep writing after this struct is
  // gone.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<server::Logger> Logger() const {
    auto l = lines;
    auto m = mu;
    return std::make_shared<server::Logger>("ingress", [l, m](std::string_view line) {
      std::lock_guard lock(*m);
      l->emplace_back(line);
    });
  }
  std::size_t Count(std::string_view needle) const {
    std::lock_guard lock(*mu);
    std::size_t n = 0;
    // Adds one per matching line, however often the needle occurs in it.
    for (const auto& line : *lines) n += line.find(needle) != std::string::npos;
    return n;
  }
};

template <typename T>
T RunCo(asio::awaitable<T> a) {
  asio::io_context io;
  // An optional, so T needs no default constructor; the coroutine fills it before run() returns.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  // Returns once the context has no work left, so this also waits for whatever else the coroutine
  // started on it.
  io.run();
  return std::move(*out);
}

inline void RunCoVoid(asio::awaitable<void> a) {
  asio::io_context io;
  asio::co_spawn(io, std::move(a), asio::detached);
  io.run();
}

// The first line a shell command prints, "" when it fails.
inline std::string CommandLine(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  char buf[512];
  std::string out;
  if (std::fgets(buf, sizeof buf, f) != nullptr) out = buf;
  int rc = ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A command that printed a line and then exited with an error still gives "".
  return rc == 0 ? out : std::string();
}

// "$2y$" hash of secret made by htpasswd (cost 4); "" when htpasswd is missing.
inline std::string HtpasswdHash(const std::string& secret) {
  // The output has the form "u:hash", and the part after the colon is kept. The secret stands in
  // single quotes for the shell, so it must not contain one.
  std::string line = CommandLine("htpasswd -nbB -C 4 u '" + secret + "' 2>/dev/null");
  auto colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// Hash with the given prefix ("$2a$" or "$2b$") made by Python's crypt; "" when it is not available.
inline std::string PythonHash(const std::string& secret, const std::string& prefix) {
  // mksalt returns a salt with its own four-character prefix; s[4:] cuts that off and the wanted
  // prefix takes its place. 16 rounds is 2 to the power 4, thus cost 4. The script uses single
  // quotes only, since the shell gets it in double quotes.
  std::string script =
      "import warnings,sys\nwarnings.simplefilter('ignore')\nimport crypt\n"
      "s=crypt.mksalt(crypt.METHOD_BLOWFISH,rounds=16)\nprint(crypt.crypt(sys.argv[1],sys.argv[2]+s[4:]))";
  // The prefix is single-quoted because the shell would otherwise expand its dollar signs.
  return CommandLine("/usr/bin/python3 -c \"" + script + "\" '" + secret + "' '" + prefix + "' 2>/dev/null");
}

inline http::Request MakeRequest(std::string method, std::string path, std::string rawQuery = "",
                                 std::string remote = "198.51.100.7:40000") {
  http::Request r;
  r.method = std::move(method);
  r.url.path = std::move(path);
  r.url.rawQuery = std::move(rawQuery);
  r.host = "app.example.com";
  r.remoteAddr = std::move(remote);
  // The background context is not cancelled by anything, so a test of cancellation has to put its
  // own in place.
  r.ctx = base::Context::Background();
  return r;
}

inline ingressTarget SecretTarget(std::string mode, std::string hash) {
  ingressTarget t;
  t.ID = "svc-1";
  t.PublicHost = "app.example.com";
  t.Path = "/";
  // Copied and not moved, because mode is compared on the next line.
  t.ProtectionMode = mode;
  if (mode == "pin") {
    t.PINHash = std::move(hash);
  } else {
    // Any mode other than "pin" lands here, so a misspelt mode gives a target with a password hash
    // and no PIN hash.
    t.PasswordHash = std::move(hash);
  }
  return t;
}

}  // namespace kavren::ingress::gatetest
