// Internal libpq layer of the metric storage: connections driven with libpq's non-blocking API so that every
// wait is bounded by a deadline and ends early when the storage stops, and a small connection pool.
//
// Threading: everything here blocks the calling thread; callers run it on the blocking pool. A Conn is used
// by one thread at a time; the Pool is thread-safe.
//
// Secrets: libpq's own texts can echo parts of a connection string it failed to parse. Connection strings are
// therefore parsed once up front (a bad one gives a fixed text), and every libpq message that leaves this
// layer has the connection string and the password replaced by "[redacted]".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace kavren::observability::pq {

using Clock = std::chrono::steady_clock;

// How long a blocking step may take: until `deadline` (none: no limit) and until `cancelFd` (an eventfd,
// -1 for none) becomes readable. Timeouts give base::ErrDeadlineExceeded, cancellation base::ErrCanceled.
struct Bound {
  std::optional<Clock::time_point> deadline;
  int cancelFd = -1;

  // The earlier of this bound's deadline and now + d, same cancellation.
  Bound Within(base::Duration d) const;
};

// Sleeps for d within the bound: Ok when the whole time passed, else the bound's error.
base::Status Sleep(base::Duration d, const Bound& bound);

// A validated connection string with the texts to keep out of messages.
class ConnInfo {
 public:
  // Error "invalid connection string" (without libpq's text, which may quote the string) when libpq cannot
  // parse it.
  static base::Result<ConnInfo> Parse(std::string dsn);
  const std::string& Dsn() const { return dsn_; }
  // text with the connection string and the password replaced, line breaks folded, trailing space trimmed.
  std::string Redact(std::string_view text) const;

 private:
  std::string dsn_;
  std::string password_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const;
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One row set as text (a NULL reads as "" with isNull set).
struct Rows {
  std::vector<std::vector<std::string>> values;
  std::vector<std::vector<bool>> isNull;
};

class Conn {
 public:
  // Opens a connection within the bound (client_encoding forced to UTF8). When timeZone is non-empty the
  // session's TimeZone is set to it, so that dates in statements mean what the node computed.
  static base::Result<std::unique_ptr<Conn>> Open(const ConnInfo& info, const std::string& timeZone,
                                                  const Bound& bound);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with text parameters (no parameters: still the extended protocol, one statement).
  base::Result<Rows> Exec(std::string_view sql, const std::vector<std::string>& params, const Bound& bound);

  // One pipeline: sends every statement, then a sync, then reads the results in order. Returns the index of
  // the first statement that failed and its error, or nullopt when all succeeded. A lost connection or a
  // bound that ran out is reported against the first statement whose result had not arrived.
  struct Statement {
    std::string_view sql;  // empty: execute the unnamed prepared statement with params
    const std::vector<std::string>* params = nullptr;
    bool prepare = false;  // prepare sql as the unnamed statement (with params' count of parameters)
    int paramCount = 0;
  };
  std::optional<std::pair<std::size_t, base::Error>> Pipeline(const std::vector<Statement>& statements,
                                                              const Bound& bound);

  // False once the connection broke or a bounded wait was abandoned mid-protocol: it must not be reused.
  bool Usable() const;
  bool InTransaction() const;
  bool Broken() const { return broken_; }
  Clock::time_point Opened() const { return opened_; }

 private:
  Conn(PGconn* c, const ConnInfo& info) : c_(c), info_(&info), opened_(Clock::now()) {}
  base::Error LastError(std::string_view fallback = "") const;
  base::Error ResultError(PGresult* r) const;
  // Flushes pending output and waits until a result can be read without blocking.
  base::Status AwaitResult(const Bound& bound);
  base::Status FlushOut(const Bound& bound);

  PGconn* c_;
  const ConnInfo* info_;
  Clock::time_point opened_;
  bool broken_ = false;
};

// At most maxOpen connections (callers wait for one beyond that), at most maxIdle kept idle, each reused for
// at most maxLifetime.
class Pool {
 public:
  Pool(ConnInfo info, std::string timeZone, std::size_t maxOpen, std::size_t maxIdle, base::Duration maxLifetime);
  ~Pool() { Close(); }

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease();
    Conn* operator->() { return c_.get(); }
    Conn& operator*() { return *c_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> c_;
  };

  base::Result<Lease> Acquire(const Bound& bound);
  // Closes the idle connections; leases returned later are closed too.
  void Close();
  const ConnInfo& Info() const { return info_; }

 private:
  void Release(std::unique_ptr<Conn> c);

  ConnInfo info_;
  std::string timeZone_;
  std::size_t maxOpen_, maxIdle_;
  base::Duration maxLifetime_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace kavren::observability::pq
