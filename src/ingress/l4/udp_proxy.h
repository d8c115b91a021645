// The UDP relay of the "udp" routes. A UDPProxy binds "0.0.0.0:<target port>", gives each client address
// (ip:port) a session with a UDP socket of its own connected to the target, forwards the client's datagrams
// on it and sends the target's replies back from the bound socket. Sessions idle (no datagram either way)
// for the idle time are reaped every 30 s. Sessions are capped per proxy and per source address, so spoofed
// sources cannot exhaust the process's descriptors; datagrams refused by a cap are counted, not relayed.
// A refused datagram (ICMP port unreachable, seen as ECONNREFUSED) does not end a session's replies: a
// backend that comes back is heard again.
//
// Threading: each proxy lives on one executor (a worker): its receive loop, session reply loops and reaper
// run there and share the session table without a lock. Stop and Matches may be called from any thread;
// Stop closes the bound socket on the proxy's executor and waits (bounded) until it is closed, so the port
// is free when Stop returns. UDPProxies, the set of running proxies keyed by public host, is guarded by one
// mutex held for each whole operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "ingress/edge.h"
#include "ingress/l4/tcp_relay.h"
#include "ingress/upstream.h"

namespace kavren::ingress::l4 {

inline constexpr base::Duration kDefaultUDPIdleTimeout = 120 * base::kSecond;
inline constexpr base::Duration kUDPRouteIdleTimeout = 5 * base::kMinute;
inline constexpr base::Duration kUDPReapInterval = 30 * base::kSecond;
inline constexpr std::size_t kUDPBufferSize = 65536;
inline constexpr int kDefaultUDPMaxSessions = 1024;
inline constexpr int kDefaultUDPMaxSessionsPerSource = 64;

// Session caps from KAVREN_L4_UDP_MAX_SESSIONS and KAVREN_L4_UDP_MAX_SESSIONS_PER_SOURCE (envInt; 0 or an
// invalid value gives the default).
struct UDPSessionLimits {
  int maxSessions = kDefaultUDPMaxSessions;
  int maxSessionsPerSource = kDefaultUDPMaxSessionsPerSource;
};
UDPSessionLimits UDPSessionLimitsFromEnv();

struct UDPRelayConfig {
  std::string BackendAddr;  // the target host:port, resolved once per run
  std::string ListenAddr;   // where the proxy binds
  base::Duration IdleTimeout{};  // a session without a datagram either way for longer is reaped; <= 0: 120 s
  std::shared_ptr<RelayLogger> Logger;
  std::function<void(uint64_t in, uint64_t out)> OnBytes;  // when a session ends
  std::shared_ptr<ingress::CircuitBreaker> CircuitBreaker;
  std::string BackendAddrKey;  // circuit key; empty: BackendAddr (a failed bind uses the field unchanged)
  std::string ServiceID, Host, Mode;
  std::chrono::steady_clock::time_point StartTime{};
  UDPSessionLimits Limits;
  base::Duration ReapInterval = kUDPReapInterval;
};

class UDPProxy : public std::enable_shared_from_this<UDPProxy> {
 public:
  UDPProxy(UDPRelayConfig cfg, boost::asio::any_io_executor ex);
  ~UDPProxy();

  // Binds and serves until Stop or a receive failure; the error of a failed bind or resolution. Run it on
  // the proxy's executor.
  boost::asio::awaitable<base::Status> Start();
  // Only the first call acts.
  void Stop();
  bool Matches(std::string_view backendAddr, std::string_view listenAddr, std::string_view serviceID,
               std::string_view mode) const;
  // The bound address, none before the bind or after the run.
  std::optional<boost::asio::ip::udp::endpoint> LocalAddr() const;
  // True once a run has ended (bind failure, receive failure, Stop) or a Start failed.
  bool Ended() const { return ended_.load(); }
  // Sessions now (read on the proxy's executor; tests).
  std::size_t SessionCount() const { return sessionCount_.load(); }
  const UDPRelayConfig& Config() const { return cfg_; }
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 private:
  struct Session;
  boost::asio::awaitable<base::Status> run(boost::asio::ip::udp::endpoint target);
  boost::asio::awaitable<void> reapLoop();
  boost::asio::awaitable<void> sessionReadLoop(std::shared_ptr<Session> s);
  void forwardPacket(const boost::asio::ip::udp::endpoint& from, std::size_t n,
                     const boost::asio::ip::udp::endpoint& target);
  void reapSessions();
  void endSession(Session& s);
  void finish();
  void closeListen();

  const UDPRelayConfig cfg_;
  boost::asio::any_io_executor ex_;
  boost::asio::ip::udp::socket listen_;
  boost::asio::steady_timer reapTimer_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::string, int> perSource_;
  std::vector<char> buf_;  // one datagram at a time: every hand-off completes before the next suspension
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> sessionCount_{0};
  bool capLogged_ = false;
  mutable std::mutex addrMu_;
  std::optional<boost::asio::ip::udp::endpoint> bound_;
};

// The running UDP proxies of the node, one per public host.
class UDPProxies {
 public:
  using ExecutorFn = std::function<boost::asio::any_io_executor()>;
  UDPProxies(std::shared_ptr<RelayLogger> logger, std::shared_ptr<ingress::CircuitBreaker> breaker,
             ExecutorFn nextExecutor, UDPSessionLimits limits = UDPSessionLimitsFromEnv());

  // Starts the host's proxy, or keeps a running one whose settings match. A proxy with other settings, or
  // one whose run ended (its port was in use, say), is replaced, so a later sync tries again.
  void AddUDPRoute(const L4Route& route);
  // Stops the host's proxy when it does not serve route as it stands now, freeing its port before other
  // routes are installed.
  void StopChanged(const L4Route& route);
  void RemoveUDPRoute(std::string_view host);
  void StopAllUDPProxies();
  std::shared_ptr<UDPProxy> Find(std::string_view host) const;
  std::size_t Count() const;
  // Session idle time of new proxies (5 min; tests shorten it).
  void SetIdleTimeout(base::Duration d) { idle_ = d; }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<UDPProxy>> proxies_;
  std::shared_ptr<RelayLogger> logger_;
  std::shared_ptr<ingress::CircuitBreaker> breaker_;
  ExecutorFn nextExecutor_;
  UDPSessionLimits limits_;
  base::Duration idle_ = kUDPRouteIdleTimeout;
};

// host:port of a route's target, an IPv6 address in brackets.
std::string l4TargetAddr(const L4Route& route);

}  // namespace kavren::ingress::l4
