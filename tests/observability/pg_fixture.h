// A private PostgreSQL 15 server for the storage tests: initdb in a temporary directory, its own free port on
// 127.0.0.1, the socket in that directory, run as an unprivileged user when the tests run as root. One server
// for the whole test binary; each test gets a database of its own. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/process.h"
#include "server/logger.h"
#include "support/deadlines.h"

namespace kavren::observability::testing {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
// Account that owns the server when the tests run as root, because initdb and the server refuse to
// run as root. SetupServer creates it if it is absent.
inline constexpr const char* kPgUser = "kavren-pg";
// A password the trust-authenticated server never asks for: it must never show in a log line or an error.
inline constexpr const char* kSecret = "s3cret-Pw-9f2";

// Polls pred about every 50 ms until it holds or the scaled limit has passed. The limit is checked
// between calls, so a pred that blocks can overrun it, and an exception from pred reaches the
// caller.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + kavren::testing::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Binds to port 0 on loopback, which makes the kernel choose an unused port, and reads the choice
// back. The socket is closed before returning, so the number is not reserved for the caller.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The order matters: getsockname overwrites the zero port in a with the one that bind was given.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

using Table = std::vector<std::vector<std::string>>;

// Owns the shared server: its directory, port and process. Setup records problems instead of
// throwing them, and the test fixture decides from Installed and Problem whether to skip or fail.
class PgServer {
 public:
  // Built on first use and shared by the whole process, so all tests see the same port and
  // database counter.
  static PgServer& Get() {
    static PgServer s;
    return s;
  }

  // "" when the server runs, else why not. Installed() false: the tests skip; otherwise a problem fails them.
  const std::string& Problem() const { return problem_; }
  bool Installed() const { return installed_; }
  int Port() const { return port_; }

  void Setup() {
    if (!std::filesystem::exists(std::string(kPgBin) + "/initdb")) {
      installed_ = false;
      problem_ = "PostgreSQL 15 server binaries not installed";
      return;
    }
    // An exception must not leave the global set-up; it is kept as text so that the tests
    // depending on the server can report it.
    try {
      RemoveStale();
      SetupServer();
    } catch (const std::exception& e) {
      problem_ = std::string("PostgreSQL test server: ") + e.what();
    }
  }

  // Prepares the account, directory, port and cluster in that order, since each later step uses
  // what the earlier ones stored.
  void SetupServer() {
    if (::geteuid() == 0) {
      if (!::getpwnam(kPgUser)) Run({"useradd", "-r", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", kPgUser});
      const passwd* pw = ::getpwnam(kPgUser);
      if (!pw) throw std::runtime_error("cannot create user kavren-pg");
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kavren-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // Marks the directory with this process, which is how RemoveStale in a later run tells an
    // abandoned server from one in use.
    std::ofstream(dir_ + "/owner.pid") << ::getpid();
    // mkdtemp gives access to the creator alone. Without the change of owner, initdb under the
    // other account could not create the data directory inside.
    if (::geteuid() == 0 && ::chown(dir_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown");
    port_ = FreePort();
    auto r = AsUser({std::string(kPgBin) + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E",
                     "UTF8", "--locale=C", "-N"});
    if (r.exitCode != 0) throw std::runtime_error("initdb failed: " + r.stderrText);
    if (!Start()) throw std::runtime_error("pg_ctl start failed: " + lastError_);
  }

  void Teardown() {
    // Empty when no directory was made or when it has already been removed, so there is nothing to
    // stop.
    if (dir_.empty()) return;
    StopImmediate();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  // Starts or restarts the server on the stored directory and port, so connection strings handed
  // out earlier stay valid after a restart. Waits up to 30 seconds for it to accept connections.
  bool Start() {
    // The server's own zone is UTC, so that a session that did not set the node's zone would read partition
    // bounds in UTC.
    std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c timezone=UTC";
    auto r = AsUser({std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t",
                     "30", "-o", opts, "start"});
    lastError_ = r.stderrText + r.stdoutText;
    return r.exitCode == 0;
  }

  // Ends the server without a clean shutdown, much like a crash. Committed rows come back through
  // recovery at the next Start, which the tests that stop the database rely on.
  bool StopImmediate() {
    auto r = AsUser({std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "30", "-m", "immediate",
                     "stop"});
    return r.exitCode == 0;
  }

  bool Running() {
    auto r = AsUser({std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "status"});
    return r.exitCode == 0;
  }

  // Puts the password in although the server ignores it, so that the storage under test really
  // holds a secret that could leak into its output.
  std::string Conninfo(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + db +
           " password=" + kSecret + " connect_timeout=5";
  }

  // A fresh database for one test.
  std::string NewDatabase() {
    std::string name = "t_" + std::to_string(++databases_);
    Exec("postgres", "CREATE DATABASE " + name);
    return name;
  }

  // Runs one statement (or several, without parameters) and returns the rows as text; throws on error.
  Table Exec(const std::string& db, const std::string& sql) {
    // Opens a connection per call, so a helper call after a server restart doesn't inherit a
    // broken session. The handle needs PQfinish even when connecting failed.
    PGconn* c = PQconnectdb(Conninfo(db).c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string e = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("connect: " + e);
    }
    // Makes timestamps and partition bounds read back as UTC text, independent of the zone the
    // storage's own sessions use.
    PQclear(PQexec(c, "SET TimeZone = 'UTC'"));
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::string e = PQresultErrorMessage(r);
      PQclear(r);
      PQfinish(c);
      throw std::runtime_error(sql + ": " + e);
    }
    Table t;
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = t.emplace_back();
      // The length is passed along so the cell is copied by size. A NULL comes out as an empty
      // string, which is why queries that care turn it into something else.
      for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
    }
    PQclear(r);
    PQfinish(c);
    return t;
  }

  std::string One(const std::string& db, const std::string& sql) {
    auto t = Exec(db, sql);
    if (t.empty() || t[0].empty()) throw std::runtime_error("no value: " + sql);
    return t[0][0];
  }

  // Counts through the partitioned parent table, so the rows of all its partitions are included.
  long Count(const std::string& db, const std::string& where = "true") {
    return std::stol(One(db, "SELECT count(*) FROM metrics WHERE " + where));
  }

 private:
  // Servers left by a test run that crashed (its owner process is gone) are stopped and removed.
  void RemoveStale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
      auto name = e.path().filename().string();
      if (name.rfind("kavren-pg-", 0) != 0) continue;
      std::ifstream f(e.path() / "owner.pid");
      long pid = 0;
      // Signal 0 delivers nothing and just tests whether the process exists. ESRCH alone proves it
      // gone: a permission error means it lives under another user. A missing or unreadable pid
      // also leaves the directory alone.
      if (!(f >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      // The postmaster's pid file suggests a server may still be running, so it is stopped before
      // its files are deleted.
      if (std::filesystem::exists(e.path() / "data" / "postmaster.pid")) {
        std::vector<std::string> argv = {std::string(kPgBin) + "/pg_ctl", "-D", (e.path() / "data").string(), "-w",
                                         "-t", "30", "-m", "immediate", "stop"};
        if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", kPgUser, "--"});
        (void)base::RunCommand(argv, "", 60 * base::kSecond);
      }
      std::filesystem::remove_all(e.path(), ec);
    }
  }

  // Throws when the command could not be run. The exit code is handed back for the caller to
  // judge: SetupServer, for example, treats a failing initdb as an error but judges useradd by
  // looking the account up again.
  static base::CommandResult Run(const std::vector<std::string>& argv) {
    auto r = base::RunCommand(argv, "", 60 * base::kSecond);
    if (!r) throw std::runtime_error(argv[0] + ": " + r.error().Message());
    return *r;
  }
  base::CommandResult AsUser(std::vector<std::string> argv) {
    if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", kPgUser, "--"});
    return Run(argv);
  }

  std::string problem_;
  bool installed_ = true;
  std::string dir_;
  std::string lastError_;
  int port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int databases_ = 0;
};

// GoogleTest calls SetUp before the first test and TearDown after the last, which gives the server
// the lifetime of the whole run.
class PgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { PgServer::Get().Setup(); }
  void TearDown() override { PgServer::Get().Teardown(); }
};

// Collects the logger's lines.
class LogCapture {
 public:
  // The logger may be called from the storage's background threads, so the sink takes the same
  // lock as the readers.
  LogCapture() : logger_("ingress", [this](std::string_view line) {
                   std::lock_guard lock(mu_);
                   lines_.emplace_back(line);
                 }) {}
  server::Logger* Logger() { return &logger_; }

  std::vector<nlohmann::json> With(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      // Parsing without exceptions turns a malformed line into a discarded value, which is then
      // skipped.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  bool WaitFor(std::string_view msg, std::size_t count, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return With(msg).size() >= count; }, limit);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last so that it is built after, and destroyed before, the mutex and lines its sink
  // uses.
  server::Logger logger_;
};

// Sets TZ for the scope (the partition months are computed in the node's local zone).
class ScopedTZ {
 public:
  // Changes TZ for the whole process; a null tz unsets it, whereas an empty string sets it to
  // empty.
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from an empty one, which old_ alone could not do on restore.
  bool had_ = false;
};

}  // namespace kavren::observability::testing
