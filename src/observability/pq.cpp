/*
 * Drives libpq's non-blocking calls and polls the socket together with the cancel descriptor, so a
 * statement ends at its result, at the deadline or at cancellation. Pool::Acquire hands out a
 * Lease on an idle connection or on one made by Conn::Open, and the lease's destructor passes it
 * to Release, which keeps or closes it. Exec and Pipeline both queue their messages, push them out
 * with FlushOut and then alternate AwaitResult with PQgetResult. A wait given up halfway sets
 * broken_, because unread results would be taken for those of the next statement. Usable reads
 * that flag, and the pool drops such a connection.
 */
#include "observability/pq.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libpq-fe.h>

#include "base/context.h"

namespace kavren::observability::pq {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Granularity of the pool's wait for a free connection (it cannot poll the cancel descriptor and a condition
// variable at once).
constexpr auto kPoolWaitSlice = std::chrono::milliseconds(100);

// An empty search text, such as the password of a connection string that has none, would match at
// every position and never finish. The search resumes behind the inserted text, so a replacement
// that contains the search text is not replaced again.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// Polls with a zero timeout and does not read the descriptor, so it stays readable for the other
// waits that share it.
bool Cancelled(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Waits until sock is ready for events, within the bound.
base::Status WaitSocket(int sock, short events, const Bound& bound) {
  for (;;) {
    int timeoutMs = -1;
    if (bound.deadline) {
      // Rounded up so that 0.4 ms left polls for 1 ms; rounding down would give 0 and report the
      // deadline too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*bound.deadline - Clock::now()).count();
      if (left <= 0) return base::Fail(base::ErrDeadlineExceeded);
      // Capped to fit poll's int. A longer wait wakes after about 12 days, sees n == 0 and goes
      // round again.
      timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2] = {{sock, events, 0}, {bound.cancelFd, POLLIN, 0}};
    int n = ::poll(fds, bound.cancelFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("poll: {}", std::strerror(errno)));
    }
    // Checked before the socket, so cancellation wins when both are ready.
    if (bound.cancelFd >= 0 && (fds[1].revents & POLLIN)) return base::Fail(base::ErrCanceled);
    if (n == 0) continue;  // the deadline check above ends the loop
    // Error and hang-up events count as ready too: the libpq call that follows meets the failure
    // and supplies its text.
    if (fds[0].revents != 0) return base::Ok();
  }
}

}  // namespace

Bound Bound::Within(base::Duration d) const {
  Bound b = *this;
  auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  // A bound can only get tighter: with 3 s left, Within(5 s) keeps the 3 s, and Within(1 s) cuts
  // it to 1 s.
  if (!b.deadline || at < *b.deadline) b.deadline = at;
  return b;
}

base::Status Sleep(base::Duration d, const Bound& bound) {
  Bound b = bound.Within(d);
  // Within took the earlier time, so this tells whether the caller's budget or the sleep itself
  // ends first. Sleeping 2 s with 1 s of budget left returns ErrDeadlineExceeded after 1 s.
  bool budgetFirst = bound.deadline && *bound.deadline <= *b.deadline;
  for (;;) {
    int timeoutMs = static_cast<int>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*b.deadline - Clock::now()).count()));
    pollfd p{bound.cancelFd, POLLIN, 0};
    // With no cancel descriptor poll gets zero entries and serves as a plain timer.
    int n = ::poll(&p, bound.cancelFd >= 0 ? 1 : 0, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return base::Fail(base::ErrCanceled);
    if (Clock::now() < *b.deadline) continue;
    if (budgetFirst) return base::Fail(base::ErrDeadlineExceeded);
    return base::Ok();
  }
}

base::Result<ConnInfo> ConnInfo::Parse(std::string dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return base::Fail("invalid connection string");
  ConnInfo info;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // Kept apart from the string because a message may quote the password alone; Redact looks for
    // both.
    if (std::strcmp(o->keyword, "password") == 0 && o->val) info.password_ = o->val;
  }
  PQconninfoFree(opts);
  info.dsn_ = std::move(dsn);
  return info;
}

std::string ConnInfo::Redact(std::string_view text) const {
  std::string s(text);
  // The whole string goes first: replacing the password inside it would leave a text that no
  // longer matches dsn_.
  ReplaceAll(s, dsn_, kRedacted);
  ReplaceAll(s, password_, kRedacted);
  for (char& ch : s) {
    if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Collapse the runs of spaces the folded line breaks leave ("failed:\n\tIs the server running").
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(ch);
  }
  return out;
}

void ResultDeleter::operator()(PGresult* r) const { PQclear(r); }

base::Result<std::unique_ptr<Conn>> Conn::Open(const ConnInfo& info, const std::string& timeZone,
                                               const Bound& bound) {
  // Later keywords override what the expanded connection string sets: the storage writes UTF-8 text.
  const char* keywords[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {info.Dsn().c_str(), "UTF8", nullptr};
  // The last argument, 1, makes libpq expand "dbname" as a full connection string.
  PGconn* c = PQconnectStartParams(keywords, values, 1);
  if (!c) return base::Fail("out of memory");
  // Takes ownership at once, so each return below closes the connection through ~Conn. The object
  // keeps a pointer to info, which must outlive it.
  std::unique_ptr<Conn> conn(new Conn(c, info));
  // Server notices ("relation already exists, skipping") would go to stderr, which is not the log.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (PQstatus(c) == CONNECTION_BAD) return base::Fail(conn->LastError("connection failed"));
  // libpq requires the first wait to be for writing, before PQconnectPoll has been called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return base::Fail(conn->LastError("connection failed"));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket is asked for anew in each round, since libpq may switch to another one while
    // connecting, for example for the next host.
    if (auto w = WaitSocket(PQsocket(c), events, bound); !w) return base::Fail(w.error());
    st = PQconnectPoll(c);
  }
  // From here PQflush returns 1 instead of blocking when the socket is full, which FlushOut and
  // AwaitResult rely on.
  if (PQsetnonblocking(c, 1) != 0) return base::Fail(conn->LastError("set non-blocking mode"));
  if (!timeZone.empty()) {
    // set_config takes the zone as a parameter, which SET cannot; false makes it last for the
    // session, not just the transaction.
    auto r = conn->Exec("SELECT set_config('TimeZone', $1, false)", {timeZone}, bound);
    if (!r) return base::Fail(base::Wrapf(r.error(), "set session time zone {}: ", timeZone));
  }
  return conn;
}

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

bool Conn::Usable() const {
  // An open transaction or a pipeline left on also rules out reuse, as the next borrower would
  // inherit it.
  return !broken_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE &&
         PQpipelineStatus(c_) == PQ_PIPELINE_OFF;
}

bool Conn::InTransaction() const {
  auto s = PQtransactionStatus(c_);
  // A failed transaction block counts as well: it stays open until it is rolled back.
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

base::Error Conn::LastError(std::string_view fallback) const {
  std::string msg = info_->Redact(PQerrorMessage(c_));
  // Redact trims trailing blanks, so a message of line breaks alone also ends up here.
  if (msg.empty()) msg = fallback.empty() ? "connection error" : std::string(fallback);
  return base::Error(std::move(msg));
}

base::Error Conn::ResultError(PGresult* r) const {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  // Without a primary message the connection's own text is used, and the status name only if that
  // is empty too. Otherwise the result reads like: ERROR: relation "x" does not exist (SQLSTATE
  // 42P01).
  if (!primary) return LastError(PQresStatus(PQresultStatus(r)));
  std::string msg = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (state) msg += fmt::format(" (SQLSTATE {})", state);
  return base::Error(info_->Redact(msg));
}

// Returns once libpq's output buffer is empty. Each failure marks the connection broken, since the
// server may have received half a message.
base::Status Conn::FlushOut(const Bound& bound) {
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) return base::Ok();
    if (f < 0) {
      broken_ = true;
      return base::Fail(LastError("write failed"));
    }
    if (auto w = WaitSocket(PQsocket(c_), POLLIN | POLLOUT, bound); !w) {
      broken_ = true;
      return w;
    }
    // Reading while writing keeps the server from stalling on a full output buffer.
    if (!PQconsumeInput(c_)) {
      broken_ = true;
      return base::Fail(LastError("read failed"));
    }
  }
}

base::Status Conn::AwaitResult(const Bound& bound) {
  for (;;) {
    int f = PQflush(c_);
    if (f < 0) {
      broken_ = true;
      return base::Fail(LastError("write failed"));
    }
    if (!PQconsumeInput(c_)) {
      broken_ = true;
      return base::Fail(LastError("read failed"));
    }
    if (!PQisBusy(c_)) return base::Ok();
    // Waits for writability only while output is pending; an idle socket is nearly always writable
    // and would turn this loop into a spin.
    short events = POLLIN | (f == 1 ? POLLOUT : 0);
    if (auto w = WaitSocket(PQsocket(c_), events, bound); !w) {
      broken_ = true;
      return w;
    }
  }
}

base::Result<Rows> Conn::Exec(std::string_view sql, const std::vector<std::string>& params, const Bound& bound) {
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  if (!PQsendQueryParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    broken_ = true;
    return base::Fail(LastError("send failed"));
  }
  if (auto f = FlushOut(bound); !f) return base::Fail(f.error());
  Rows rows;
  std::optional<base::Error> err;
  for (;;) {
    if (auto w = AwaitResult(bound); !w) return base::Fail(w.error());
    // A null result ends the statement. The loop must reach it even after an error, or libpq
    // refuses the next command.
    ResultPtr r(PQgetResult(c_));
    if (!r) break;
    auto st = PQresultStatus(r.get());
    if (st == PGRES_TUPLES_OK) {
      int n = PQntuples(r.get()), m = PQnfields(r.get());
      for (int i = 0; i < n; ++i) {
        auto& row = rows.values.emplace_back();
        auto& nulls = rows.isNull.emplace_back();
        for (int j = 0; j < m; ++j) {
          row.emplace_back(PQgetvalue(r.get(), i, j), static_cast<std::size_t>(PQgetlength(r.get(), i, j)));
          nulls.push_back(PQgetisnull(r.get(), i, j) != 0);
        }
      }
    } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !err) {
      // Only the first error is kept. broken_ stays false, so a statement the server rejected does
      // not by itself cost the connection.
      err = ResultError(r.get());
    }
  }
  if (err) return base::Fail(*err);
  return rows;
}

std::optional<std::pair<std::size_t, base::Error>> Conn::Pipeline(const std::vector<Statement>& statements,
                                                                  const Bound& bound) {
  if (!PQenterPipelineMode(c_)) return std::pair{std::size_t{0}, LastError("enter pipeline mode")};
  std::vector<const char*> values;
  std::string sql;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& s = statements[i];
    // libpq has copied the texts by the time a send call returns, so this vector and sql can be
    // reused for the next statement.
    values.clear();
    if (s.params) {
      for (const auto& p : *s.params) values.push_back(p.c_str());
    }
    sql.assign(s.sql);
    int ok;
    // Three forms: prepare the unnamed statement, run sql once, or execute the unnamed statement.
    // Running sql once also parses into the unnamed statement, so it must not stand between a
    // prepare and its executions.
    if (s.prepare) {
      ok = PQsendPrepare(c_, "", sql.c_str(), s.paramCount, nullptr);
    } else if (!s.sql.empty()) {
      ok = PQsendQueryParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
    } else {
      ok = PQsendQueryPrepared(c_, "", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    }
    if (!ok) {
      broken_ = true;
      return std::pair{i, LastError("send failed")};
    }
  }
  if (!PQpipelineSync(c_)) {
    broken_ = true;
    return std::pair{std::size_t{0}, LastError("pipeline sync failed")};
  }
  std::optional<std::pair<std::size_t, base::Error>> first;
  if (auto f = FlushOut(bound); !f) return std::pair{std::size_t{0}, f.error()};
  // Each statement yields its result, then a null; the sync yields PGRES_PIPELINE_SYNC.
  std::size_t index = 0;
  for (;;) {
    if (auto w = AwaitResult(bound); !w) {
      // The index is that of the statement being waited for. It is capped because, once all
      // results are in, only the sync is outstanding and index equals the number of statements.
      if (!first) first = std::pair{std::min(index, statements.size() - 1), w.error()};
      return first;
    }
    ResultPtr r(PQgetResult(c_));
    if (!r) {
      // With three statements of which the second fails, the first null moves index to 1, the
      // error is stored as {1, error}, and the third yields PGRES_PIPELINE_ABORTED, which is
      // passed over.
      ++index;
      continue;
    }
    auto st = PQresultStatus(r.get());
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_FATAL_ERROR && !first) first = std::pair{std::min(index, statements.size() - 1), ResultError(r.get())};
  }
  if (!PQexitPipelineMode(c_)) broken_ = true;
  return first;
}

Pool::Pool(ConnInfo info, std::string timeZone, std::size_t maxOpen, std::size_t maxIdle, base::Duration maxLifetime)
    : info_(std::move(info)),
      timeZone_(std::move(timeZone)),
      maxOpen_(maxOpen),
      maxIdle_(maxIdle),
      maxLifetime_(maxLifetime) {}

Pool::Lease::~Lease() {
  // A lease that was moved from holds no connection and returns nothing. The pool must outlive its
  // leases.
  if (c_ && pool_) pool_->Release(std::move(c_));
}

base::Result<Pool::Lease> Pool::Acquire(const Bound& bound) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail("database is closed");
    while (!idle_.empty()) {
      // Taken from the back, so the connection returned last is reused first.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Usable() && Clock::now() - c->Opened() < maxLifetime_) return Lease(this, std::move(c));
      --open_;
      // Closing may touch the network, so it happens without the lock.
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (open_ < maxOpen_) {
      // open_ counts idle, leased and still connecting ones. The slot is claimed before unlocking,
      // so parallel callers cannot pass maxOpen_ during the slow connect, and is given back if
      // that fails.
      ++open_;
      lock.unlock();
      auto c = Conn::Open(info_, timeZone_, bound);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return base::Fail(c.error());
      }
      return Lease(this, std::move(*c));
    }
    // The bound matters only when the caller has to wait; an idle connection is handed out without
    // looking at it.
    if (Cancelled(bound.cancelFd)) return base::Fail(base::ErrCanceled);
    if (bound.deadline && Clock::now() >= *bound.deadline) return base::Fail(base::ErrDeadlineExceeded);
    cv_.wait_for(lock, kPoolWaitSlice);
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lock(mu_);
  if (!closed_ && c->Usable() && idle_.size() < maxIdle_ && Clock::now() - c->Opened() < maxLifetime_) {
    idle_.push_back(std::move(c));
    // An idle connection and a freed slot each serve one waiter, hence notify_one here and below.
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lock.unlock();
  c.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    // Release now closes leases as they come back, and callers waiting in Acquire see the flag
    // after their current slice. A second call, such as the destructor's, finds nothing left to
    // close.
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  idle.clear();
}

}  // namespace kavren::observability::pq
