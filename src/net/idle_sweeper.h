// Connections that wait for their peer, as the event loop they run on lists them (oldest wait first), for
// whoever wants to know once one has been quiet for a while: a TLS stream gives its buffers back, an
// HTTP/1.1 connection ends its serving coroutines until the next byte.
//
// One sweeper per io_context: one timer that runs only while something is listed. Each tick tells the waits
// listed for kQuietAfter and drops them from the list, so a tick costs only the waits it tells; a wait costs
// a list link and a clock read. Once a tick has told the last listed wait, what they freed goes back to the
// system (with mimalloc, whose freed pages otherwise stay resident until that thread allocates again). Used
// from its io_context's thread only; it lives as long as the io_context, longer than every socket of it.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavren::net {

namespace asio = boost::asio;

// A wait listed with a sweeper.
struct IdleWait {
  IdleWait* prev = nullptr;
  IdleWait* next = nullptr;
  bool listed = false;
  std::chrono::steady_clock::time_point since;
  // Runs on the sweeper's thread once the wait has been listed for kQuietAfter (and is no longer listed).
  virtual void OnIdle() = 0;

 protected:
  ~IdleWait() = default;
};

class IdleSweeper final : public asio::execution_context::service {
 public:
  using key_type = IdleSweeper;
  static inline asio::execution_context::id id;
  // A wait this long marks its connection idle: long enough that a busy keep-alive connection, whose next
  // request comes within milliseconds, never gives its buffers back only to take them again.
  static constexpr auto kQuietAfter = std::chrono::milliseconds(500);

  explicit IdleSweeper(asio::io_context& io);

  // The sweeper of the event loop `ex` runs on; null for executors that are not an io_context's.
  static IdleSweeper* Of(const asio::any_io_executor& ex);

  // Lists w from now on; a listed wait moves to the end.
  void Add(IdleWait* w);
  void Remove(IdleWait* w);

 private:
  // The timer's service drops a pending wait with the rest of the loop's operations.
  void shutdown() override { stopped_ = true; }
  void Arm();

  asio::steady_timer timer_;
  IdleWait* head_ = nullptr;
  IdleWait* tail_ = nullptr;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace kavren::net
