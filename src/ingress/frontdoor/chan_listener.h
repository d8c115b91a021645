// The hand-off listener: TLS connections the SNI router terminated wait here for the HTTP server's accept
// loop, or, once ServeInPlace is set, go straight to the server on the thread that handed them off (no queue
// and no hop to another thread). Thread-safe: producers run on the workers, the consumer anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/http/http.h"
#include "net/stream.h"

namespace kavren::ingress::frontdoor {

namespace asio = boost::asio;

// Returned by Accept once the listener is closed.
extern const base::Error ErrListenerClosed;  // "use of closed network connection"

struct HandedOff {
  net::StreamPtr stream;
  net::http::TLSInfo tls;
  std::string remoteAddr;  // the client's, after any PROXY header
};

class ChanListener {
 public:
  explicit ChanListener(std::size_t capacity = 4096) : capacity_(capacity) {}
  ~ChanListener();

  // The next queued connection, waiting while the queue is empty; ErrListenerClosed once closed.
  asio::awaitable<base::Result<HandedOff>> Accept();
  // Queues c, waiting while the queue is full (or passes it to the in-place server); once closed, closes c
  // and returns false.
  asio::awaitable<bool> SendConn(HandedOff c);
  // Serves every later connection with `serve`, called inside SendConn on the handing-off thread, instead of
  // queueing it for Accept. Set once, before the first SendConn.
  void ServeInPlace(std::function<void(HandedOff)> serve) { inPlace_ = std::move(serve); }
  // Marks the listener closed and wakes every waiter; later calls do nothing.
  void Close();
  // Closes the listener, then closes every queued connection; returns how many.
  std::size_t Drain();
  std::string Addr() const { return "127.0.0.1:0"; }
  std::size_t Queued() const;

 private:
  enum class Put { kQueued, kClosed, kFull };
  bool takeOrQueue(std::optional<HandedOff>& got, base::ContextPtr& ev);
  Put putOrQueue(HandedOff& c, base::ContextPtr& ev);
  void wakeOne(std::list<base::ContextPtr>& waiters);
  mutable std::mutex mu_;
  std::deque<HandedOff> queue_;
  std::list<base::ContextPtr> consumers_, producers_;
  bool closed_ = false;
  std::atomic<bool> closedNow_{false};  // closed_, readable without the lock (the in-place path)
  std::size_t capacity_;
  std::function<void(HandedOff)> inPlace_;
};

// Closes a stream on the executor that owns it (safe from any thread).
void CloseOnOwner(net::StreamPtr stream);

}  // namespace kavren::ingress::frontdoor
