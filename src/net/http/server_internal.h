// Pieces shared by the HTTP/1.1 and HTTP/2 connections of the server. Included by the server's .cpp files only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/context.h"
#include "net/http/server.h"

namespace kavren::net::http {

namespace detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Response bytes handed to the stream in one write at most, so that a long write shows its progress to the
// stalled-write clock (ServerOptions::writeStallTimeout) piece by piece. Larger than the usual write of
// either protocol, which thus stays one write.
inline constexpr std::size_t kWriteStep = 128 * 1024;
// Closing with unread input makes the kernel reset the connection, which can take our last answer (an error
// response, a GOAWAY) with it: after the write side is shut, what the client still sends is discarded up to
// these bounds before the connection is closed.
inline constexpr std::size_t kLingerBytes = 4 << 20;
inline constexpr auto kLingerTimeout = std::chrono::seconds(2);

class EventRegistry;

// Wakes every coroutine waiting on it. Waiters re-check their condition after waking; all users run on one
// executor, so no wake-up is lost between the check and the wait. A waiter is resumed by a plain post of its
// continuation: no timer (and no timer-queue lock) per wait. Events with waiters are listed with their
// execution context, which drops the waiters when it shuts down, as it would drop a pending timer's.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : ex_(ex) {}
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  asio::awaitable<void> Wait();
  void Notify();

 private:
  friend class EventRegistry;
  struct Park;
  void Add(asio::any_completion_handler<void()> h);

  asio::any_io_executor ex_;
  EventRegistry* registry_ = nullptr;  // found on the first wait
  Event* prev_ = nullptr;
  Event* next_ = nullptr;
  bool listed_ = false;
  boost::container::small_vector<asio::any_completion_handler<void()>, 1> waiters_;
};

// A connection as the server's registry sees it. The virtual calls run on the connection's executor.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Stop taking new requests; close once the active ones finished.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

enum class Outcome { kOk, kAbort, kError };
struct HandlerResult {
  Outcome outcome = Outcome::kOk;
  std::string what;
};
// Runs the handler; exceptions become the outcome (AbortHandler: abort without an answer).
asio::awaitable<HandlerResult> InvokeHandler(Handler& handler, ResponseWriter& w, Request& r);

// Parent of the request contexts made on this thread: never cancelled, and per thread so that workers do
// not contend on one root's lock when they register and drop children.
const base::ContextPtr& WorkerRootContext();
// The current "Date" header value (RFC 9110 section 5.6.7, HTTPDate of cookie.h), cached per thread for one
// second.
const std::string& DateHeader();
// Header names must be tokens (IsToken); values never carry CR, LF or NUL onto the wire (replaced by a space).
std::string SanitizeHeaderValue(std::string_view value);
// Appends the value sanitised as above.
void AppendSanitizedValue(std::string& out, std::string_view value);
// Appends "name: value\r\n" with the value sanitised as above, in place (no temporary).
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);
// The Content-Length a handler set (digits only), -1 when absent or not a length.
int64_t DeclaredLength(const Header& h);

// The coroutine serving one connection (it owns the connection; nothing around it needs to wait).
asio::awaitable<void> RunH1(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> stream,
                            std::optional<TLSInfo> tls, std::string remote);
asio::awaitable<void> RunH2(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> stream,
                            std::optional<TLSInfo> tls, std::string remote);

}  // namespace detail

struct Server::State {
  ServerOptions opts;
  HandlerPtr handler;
  ServerLogFn log;

  struct ConnEntry {
    std::weak_ptr<detail::ConnBase> conn;
    asio::any_io_executor ex;
  };
  struct AcceptorEntry {
    asio::ip::tcp::acceptor* acceptor;
    asio::any_io_executor ex;
  };

  mutable std::mutex mu;
  std::unordered_map<uint64_t, ConnEntry> conns;
  std::unordered_map<uint64_t, AcceptorEntry> acceptors;
  uint64_t nextId = 1;
  bool shuttingDown = false;
  bool closed = false;
  std::atomic<std::size_t> parked{0};  // ParkedConnections

  // Registers a connection; returns its id and whether the server is already shutting down.
  std::pair<uint64_t, bool> Register(const std::shared_ptr<detail::ConnBase>& conn, asio::any_io_executor ex);
  void Unregister(uint64_t id);
  void Log(std::string_view event, const base::Error& err) const {
    if (log) log(event, err);
  }
};

}  // namespace kavren::net::http
