// The UDP relay of the "udp" routes. A UDPProxy binds "0.0.0.0:<target port>", gives each client address
// (ip:port) and local address it sends to a session with a UDP socket of its own connected to the target,
// forwards the client's datagrams on it and sends the target's replies back from the bound socket, from the
// address the client sent to (IP_PKTINFO): a connected client, a NAT or a stateful firewall drops a reply
// from any other address of the host. Sessions idle (no datagram either way)
// for the idle time are reaped every 30 s, and so are sessions whose target never answered after
// kUDPUnansweredTimeout. Sessions are capped per proxy and per source (an IPv4 address or an IPv6 /64,
// base::SourceKey), so spoofed sources cannot exhaust the process's descriptors; a full proxy ends its oldest
// unanswered session for a new client before it refuses one; datagrams refused by a cap are counted, not
// relayed.
// A refused datagram (ICMP port unreachable, seen as ECONNREFUSED) does not end a session's replies: a
// backend that comes back is heard again.
//
// Threading: a proxy has one shard per executor it was given (a worker each): one socket bound to the
// listen address with SO_REUSEPORT, so the kernel hashes each client address to one shard, always the same
// while the set of sockets stands. A shard's receive loop, session reply loops, session table and reaper
// run on its executor without a lock; only the session caps are shared, under a mutex taken when a session
// is opened or ends. Before those binds a plain bind of the address checks that nobody holds the port (the
// shards would otherwise join another SO_REUSEPORT group of the same user); for port 0 it picks the port.
// Start runs on the first shard's executor and returns when every shard has ended; a receive failure in one
// shard ends them all. Stop and Matches may be called from any thread; Stop ends each shard on its executor
// (sessions ended, socket closed and released) and waits, bounded, until all have ended, so the port is free
// when Stop returns (a shard on the calling thread only has its socket closed then). A proxy must be stopped
// before its executors' contexts are destroyed. UDPProxies, the set of running proxies keyed by public
// host, is guarded by one mutex held for each whole operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "ingress/edge.h"
#include "ingress/l4/tcp_relay.h"
#include "ingress/upstream.h"

namespace kavren::ingress::l4 {

inline constexpr base::Duration kDefaultUDPIdleTimeout = 120 * base::kSecond;
inline constexpr base::Duration kUDPRouteIdleTimeout = 5 * base::kMinute;
inline constexpr base::Duration kUDPReapInterval = 30 * base::kSecond;
// A session whose target has sent nothing back this long after it opened is ended at the next reaping pass
// (so within kUDPUnansweredTimeout + kUDPReapInterval), and while a route's table is full the oldest session
// not yet answered is ended to make room for a new client. One-way datagrams from spoofed sources thus cannot
// hold the table for the idle time; a client of a target that never answers (syslog, say) opens a new
// session at its next datagram.
inline constexpr base::Duration kUDPUnansweredTimeout = 30 * base::kSecond;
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
  base::Duration UnansweredTimeout = kUDPUnansweredTimeout;
};

class UDPProxy : public std::enable_shared_from_this<UDPProxy> {
 public:
  // One shard per executor; at least one.
  UDPProxy(UDPRelayConfig cfg, std::vector<boost::asio::any_io_executor> executors);
  ~UDPProxy();

  // Binds and serves until Stop or a receive failure; the error of a failed bind or resolution. Run it on
  // Executor().
  boost::asio::awaitable<base::Status> Start();
  // Only the first call acts.
  void Stop();
  bool Matches(std::string_view backendAddr, std::string_view listenAddr, std::string_view serviceID,
               std::string_view mode) const;
  // The bound address, none before the bind or after the run.
  std::optional<boost::asio::ip::udp::endpoint> LocalAddr() const;
  // True once a run has ended (bind failure, receive failure, Stop) or a Start failed.
  bool Ended() const { return ended_.load(); }
  // Sessions now, summed over the shards (tests).
  std::size_t SessionCount() const;
  const UDPRelayConfig& Config() const { return cfg_; }
  // The first shard's executor.
  const boost::asio::any_io_executor& Executor() const;

 private:
  struct Shard;
  struct Session;
  struct SessionKey;
  struct SessionKeyHash;

 public:
  struct Arrival;  // a datagram's sender and the local address it came to (udp_proxy.cpp)

 private:
  base::Result<std::optional<boost::asio::ip::udp::endpoint>> bindShards(boost::asio::ip::udp::endpoint at);
  boost::asio::awaitable<void> runShards(std::optional<boost::asio::ip::udp::endpoint> target);
  boost::asio::awaitable<void> runShard(Shard& sh, std::optional<boost::asio::ip::udp::endpoint> target);
  boost::asio::awaitable<base::Status> serve(Shard& sh, boost::asio::ip::udp::endpoint target);
  boost::asio::awaitable<void> reapLoop(Shard& sh);
  boost::asio::awaitable<void> sessionReadLoop(std::shared_ptr<Session> s);
  void forwardPacket(Shard& sh, const Arrival& arrival, std::size_t n, const boost::asio::ip::udp::endpoint& target);
  Session* openSession(Shard& sh, const Arrival& arrival, const boost::asio::ip::udp::endpoint& target);
  struct Refusal {
    std::string_view reason;  // the drop metric's reason
    bool logIt;               // the first refusal of the reaping period
  };
  std::optional<Refusal> admit(const std::string& source, std::shared_ptr<Session>& victim);
  void release(const std::string& source);
  void track(const std::shared_ptr<Session>& s);
  void uncount(Session& s);
  void leaveUnanswered(Session& s);
  void giveBack(const std::string& source);
  void dropSession(Session& s);
  void reapSessions(Shard& sh);
  void endSession(Session& s);
  void endShard(Shard& sh);
  void stopShard(Shard& sh, std::shared_ptr<std::promise<void>> waiter);
  void stopShards(bool wait);
  void finish();

  const UDPRelayConfig cfg_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<bool> stopped_{false};  // Stop was called
  std::atomic<bool> ending_{false};   // the run ends: Stop, or a shard's receive failure
  std::atomic<bool> ended_{false};
  std::mutex bindMu_;  // orders Stop against the binds: no shard binds once Stop has begun ending them
  mutable std::mutex addrMu_;
  std::optional<boost::asio::ip::udp::endpoint> bound_;

  // The caps of all shards, touched only when a session opens or ends (or a new client is refused).
  std::mutex capsMu_;
  int sessions_ = 0;
  std::unordered_map<std::string, int> perSource_;  // by base::SourceKey
  // The open sessions whose target has not answered yet, oldest first, of every shard.
  std::list<std::shared_ptr<Session>> unanswered_;
  uint64_t evicted_ = 0;    // since the last "udp_sessions_unanswered_ended" line
  bool capLogged_ = false;  // one "udp_session_limit" line per reaping period

  // The lines a client drives per datagram or new session, each under its own bound.
  server::LineBound sendErrorLines_;      // "udp_relay_send_error"
  server::LineBound dialErrorLines_;      // "udp_relay_dial_error"
  server::LineBound responseErrorLines_;  // "udp_relay_response_error"
};

// The running UDP proxies of the node, one per public host.
class UDPProxies {
 public:
  // The executors of a new proxy's shards (every worker's).
  using ExecutorsFn = std::function<std::vector<boost::asio::any_io_executor>()>;
  UDPProxies(std::shared_ptr<RelayLogger> logger, std::shared_ptr<ingress::CircuitBreaker> breaker,
             ExecutorsFn executors, UDPSessionLimits limits = UDPSessionLimitsFromEnv());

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
  ExecutorsFn executors_;
  UDPSessionLimits limits_;
  base::Duration idle_ = kUDPRouteIdleTimeout;
};

// host:port of a route's target, an IPv6 address in brackets.
std::string l4TargetAddr(const L4Route& route);

}  // namespace kavren::ingress::l4
