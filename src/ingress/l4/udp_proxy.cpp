#include "ingress/l4/udp_proxy.h"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/netip.h"
#include "base/strings.h"
#include "ingress/ingress_metrics.h"
#include "ingress/l4/l4_protector.h"
#include "ingress/mesh_addr.h"
#include "net/http/errors.h"

namespace kavren::ingress::l4 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long Stop waits for the proxy's executor to close the socket (an executor that no longer runs).
constexpr auto kStopWait = std::chrono::seconds(2);

std::string EndpointText(const udp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

base::Error UDPError(std::string_view op, const boost::system::error_code& ec) {
  return net::http::FromErrorCode(op, ec);
}

// "host:port" to an endpoint; names go through the resolver.
asio::awaitable<base::Result<udp::endpoint>> ResolveUDP(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) co_return base::Fail(hp.error());
  uint16_t port = 0;
  try {
    int p = std::stoi(hp->second);
    if (p < 0 || p > 65535) throw std::out_of_range("port");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    co_return base::Fail(base::Errorf("address {}: invalid port", addr));
  }
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return udp::endpoint(ip, port);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, hp->second, kTuple);
  if (rec) co_return base::Fail(UDPError("lookup " + host, rec));
  for (const auto& r : results) co_return r.endpoint();
  co_return base::Fail(base::Errorf("lookup {}: no such host", host));
}

std::string ListenAddrFor(const L4Route& route) { return "0.0.0.0:" + std::to_string(route.TargetPort); }

}  // namespace

UDPSessionLimits UDPSessionLimitsFromEnv() {
  UDPSessionLimits l;
  int m = envInt("KAVREN_L4_UDP_MAX_SESSIONS", 0);
  int s = envInt("KAVREN_L4_UDP_MAX_SESSIONS_PER_SOURCE", 0);
  if (m > 0) l.maxSessions = m;
  if (s > 0) l.maxSessionsPerSource = s;
  return l;
}

std::string l4TargetAddr(const L4Route& route) {
  return base::JoinHostPort(route.TargetIP, std::to_string(route.TargetPort));
}

struct UDPProxy::Session {
  Session(asio::any_io_executor ex) : backend(ex) {}
  std::string key;       // client ip:port
  std::string sourceIP;  // client ip, for the per-source cap
  udp::endpoint clientAddr;
  udp::socket backend;
  Clock::time_point lastActive;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  bool live = true;
};

UDPProxy::UDPProxy(UDPRelayConfig cfg, asio::any_io_executor ex)
    : cfg_([&] {
        if (cfg.IdleTimeout <= base::Duration::zero()) cfg.IdleTimeout = kDefaultUDPIdleTimeout;
        if (cfg.StartTime == Clock::time_point{}) cfg.StartTime = Clock::now();
        return std::move(cfg);
      }()),
      ex_(ex),
      listen_(ex),
      reapTimer_(ex),
      buf_(kUDPBufferSize) {}

UDPProxy::~UDPProxy() = default;

bool UDPProxy::Matches(std::string_view backendAddr, std::string_view listenAddr, std::string_view serviceID,
                       std::string_view mode) const {
  return cfg_.BackendAddr == backendAddr && cfg_.ListenAddr == listenAddr && cfg_.ServiceID == serviceID &&
         cfg_.Mode == mode;
}

std::optional<udp::endpoint> UDPProxy::LocalAddr() const {
  std::lock_guard lock(addrMu_);
  return bound_;
}

void UDPProxy::closeListen() {
  boost::system::error_code ec;
  listen_.close(ec);
  reapTimer_.cancel();
  std::lock_guard lock(addrMu_);
  bound_.reset();
}

void UDPProxy::Stop() {
  if (stopped_.exchange(true)) return;
  if (ex_.target<asio::io_context::executor_type>() &&
      ex_.target<asio::io_context::executor_type>()->running_in_this_thread()) {
    closeListen();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(ex_, [self = shared_from_this(), done] {
    self->closeListen();
    done->set_value();
  });
  fut.wait_for(kStopWait);
}

asio::awaitable<base::Status> UDPProxy::Start() {
  auto self = shared_from_this();
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended.store(true); }
  } endMark{ended_};
  auto listenAddr = co_await ResolveUDP(cfg_.ListenAddr);
  if (!listenAddr) co_return base::Fail(listenAddr.error());
  if (stopped_) co_return base::Ok();
  boost::system::error_code ec;
  listen_.open(listenAddr->protocol(), ec);
  if (!ec) listen_.bind(*listenAddr, ec);
  if (ec) {
    boost::system::error_code ignored;
    listen_.close(ignored);
    auto err = UDPError("listen udp " + cfg_.ListenAddr, ec);
    if (cfg_.CircuitBreaker) cfg_.CircuitBreaker->RecordFailureMsg(cfg_.BackendAddrKey, err.Message());
    recordUDPRelayDialError(cfg_.ServiceID, cfg_.Host, cfg_.Mode);
    co_return base::Fail(err);
  }
  if (stopped_) {
    closeListen();
    co_return base::Ok();
  }
  listen_.non_blocking(true, ec);
  auto local = listen_.local_endpoint(ec);
  {
    std::lock_guard lock(addrMu_);
    bound_ = local;
  }
  recordUDPRelayStarted(cfg_.ServiceID, cfg_.Host, cfg_.Mode);
  if (cfg_.Logger) {
    cfg_.Logger->Info("udp_proxy_started", {{"listen", EndpointText(local)}, {"backend", cfg_.BackendAddr}});
  }
  base::Status result = base::Ok();
  auto target = co_await ResolveUDP(cfg_.BackendAddr);
  if (!target) {
    result = base::Fail(target.error());
  } else {
    auto r = co_await (run(*target) || reapLoop());
    if (r.index() == 0) result = std::get<0>(r);
  }
  finish();
  co_return result;
}

asio::awaitable<base::Status> UDPProxy::run(udp::endpoint target) {
  udp::endpoint from;
  for (;;) {
    if (stopped_) co_return base::Ok();
    auto [ec] = co_await listen_.async_wait(udp::socket::wait_read, kTuple);
    if (stopped_ || ec == asio::error::operation_aborted) co_return base::Ok();
    if (ec) co_return base::Fail(UDPError("read udp", ec));
    // Drain what is queued before waiting again.
    for (;;) {
      boost::system::error_code rec;
      std::size_t n = listen_.receive_from(asio::buffer(buf_), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::connection_refused) continue;  // a stale ICMP error on the shared socket
      if (rec) {
        if (stopped_) co_return base::Ok();
        co_return base::Fail(UDPError("read udp", rec));
      }
      forwardPacket(from, n, target);
    }
  }
}

void UDPProxy::forwardPacket(const udp::endpoint& from, std::size_t n, const udp::endpoint& target) {
  std::string key = EndpointText(from);
  auto it = sessions_.find(key);
  std::shared_ptr<Session> s;
  if (it != sessions_.end()) {
    s = it->second;
  } else {
    std::string source = from.address().to_string();
    const bool overTotal = static_cast<int>(sessions_.size()) >= cfg_.Limits.maxSessions;
    const bool overSource = perSource_[source] >= cfg_.Limits.maxSessionsPerSource;
    if (overTotal || overSource) {
      if (perSource_[source] == 0) perSource_.erase(source);
      std::string_view reason = overTotal ? "session_cap" : "source_session_cap";
      recordUDPRelayDropped(cfg_.ServiceID, cfg_.Host, cfg_.Mode, reason);
      if (!capLogged_ && cfg_.Logger) {
        // Once per reaping period: a flood of new sources must not become a flood of lines.
        capLogged_ = true;
        cfg_.Logger->Error("udp_session_limit",
                           {{"backend", cfg_.BackendAddr}, {"client", key}, {"reason", reason}});
      }
      return;
    }
    const std::string circuitKey = relayCircuitKey(cfg_.BackendAddrKey, cfg_.BackendAddr);
    if (cfg_.CircuitBreaker && !cfg_.CircuitBreaker->AllowRequest(circuitKey)) {
      if (perSource_[source] == 0) perSource_.erase(source);
      return;
    }
    s = std::make_shared<Session>(ex_);
    boost::system::error_code ec;
    s->backend.open(target.protocol(), ec);
    if (!ec) s->backend.connect(target, ec);
    if (!ec) s->backend.non_blocking(true, ec);
    if (ec) {
      boost::system::error_code ignored;
      s->backend.close(ignored);
      if (perSource_[source] == 0) perSource_.erase(source);
      auto err = UDPError("dial udp " + cfg_.BackendAddr, ec);
      if (cfg_.CircuitBreaker) cfg_.CircuitBreaker->RecordFailureMsg(circuitKey, err.Message());
      recordUDPRelayDialError(cfg_.ServiceID, cfg_.Host, cfg_.Mode);
      if (cfg_.Logger) cfg_.Logger->Error("udp_relay_dial_error", {{"error", err}, {"backend", cfg_.BackendAddr}});
      return;
    }
    if (cfg_.CircuitBreaker) cfg_.CircuitBreaker->RecordSuccess(circuitKey);
    s->key = key;
    s->sourceIP = source;
    s->clientAddr = from;
    ++perSource_[source];
    sessions_.emplace(key, s);
    sessionCount_.store(sessions_.size());
    asio::co_spawn(ex_, sessionReadLoop(s), asio::detached);
  }
  s->lastActive = Clock::now();
  s->bytesIn += n;
  boost::system::error_code ec;
  s->backend.send(asio::buffer(buf_.data(), n), 0, ec);
  // A full send queue drops the datagram, as the network would; a refusal (the target's port closed, seen
  // from an earlier ICMP error) is reported and the session kept, so a restarted target is reached again.
  if (ec && ec != asio::error::would_block && cfg_.Logger) {
    cfg_.Logger->Error("udp_relay_send_error", {{"error", UDPError("write udp", ec)},
                                                {"backend", cfg_.BackendAddr},
                                                {"client", key}});
  }
}

asio::awaitable<void> UDPProxy::sessionReadLoop(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (s->live) {
    auto [ec] = co_await s->backend.async_wait(udp::socket::wait_read, kTuple);
    if (!s->live) co_return;
    if (ec && ec != asio::error::connection_refused) co_return;
    for (;;) {
      boost::system::error_code rec;
      std::size_t n = s->backend.receive(asio::buffer(buf_), 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      // The target's port was closed when a datagram arrived; it may open again, so keep listening.
      if (rec == asio::error::connection_refused) continue;
      if (rec) co_return;
      boost::system::error_code sec;
      listen_.send_to(asio::buffer(buf_.data(), n), s->clientAddr, 0, sec);
      if (sec && sec != asio::error::would_block) {
        if (!listen_.is_open()) co_return;
        if (cfg_.Logger) {
          cfg_.Logger->Error("udp_relay_response_error",
                             {{"error", UDPError("write udp", sec)}, {"client", s->key}});
        }
        continue;
      }
      s->bytesOut += n;
      s->lastActive = Clock::now();
    }
  }
}

asio::awaitable<void> UDPProxy::reapLoop() {
  auto self = shared_from_this();
  for (;;) {
    reapTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(cfg_.ReapInterval));
    auto [ec] = co_await reapTimer_.async_wait(kTuple);
    if (ec || stopped_) co_return;
    reapSessions();
  }
}

void UDPProxy::endSession(Session& s) {
  s.live = false;
  boost::system::error_code ec;
  s.backend.close(ec);
  if (auto it = perSource_.find(s.sourceIP); it != perSource_.end() && --it->second <= 0) perSource_.erase(it);
  recordUDPRelayBytes(cfg_.ServiceID, cfg_.Host, cfg_.Mode, s.bytesIn, s.bytesOut);
  if (cfg_.OnBytes) cfg_.OnBytes(s.bytesIn, s.bytesOut);
}

void UDPProxy::reapSessions() {
  capLogged_ = false;
  const auto now = Clock::now();
  const auto idle = std::chrono::duration_cast<Clock::duration>(cfg_.IdleTimeout);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    if (now - s.lastActive > idle) {
      endSession(s);
      if (cfg_.Logger) {
        cfg_.Logger->Info("udp_session_reaped",
                          {{"client", s.key}, {"bytes_in", s.bytesIn}, {"bytes_out", s.bytesOut}});
      }
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  sessionCount_.store(sessions_.size());
}

void UDPProxy::finish() {
  for (auto& [key, s] : sessions_) endSession(*s);
  sessions_.clear();
  perSource_.clear();
  sessionCount_.store(0);
  // A run that ended on its own frees the port too.
  closeListen();
  recordUDPRelayEnded(cfg_.ServiceID, cfg_.Host, cfg_.Mode,
                      std::chrono::duration_cast<base::Duration>(Clock::now() - cfg_.StartTime));
}

// ---- the set of proxies ----

UDPProxies::UDPProxies(std::shared_ptr<RelayLogger> logger, std::shared_ptr<ingress::CircuitBreaker> breaker,
                       ExecutorFn nextExecutor, UDPSessionLimits limits)
    : logger_(std::move(logger)),
      breaker_(std::move(breaker)),
      nextExecutor_(std::move(nextExecutor)),
      limits_(limits) {}

void UDPProxies::AddUDPRoute(const L4Route& route) {
  std::lock_guard lock(mu_);
  if (!base::TrimSpace(route.TargetPeerID).empty() && isMeshAddress(route.TargetIP)) {
    if (auto it = proxies_.find(route.Host); it != proxies_.end()) {
      it->second->Stop();
      proxies_.erase(it);
    }
    if (logger_) {
      logger_->Error("udp_mesh_route_unsupported",
                     {{"host", route.Host}, {"target", route.TargetIP}, {"service_id", route.ServiceID}});
    }
    return;
  }
  const std::string target = l4TargetAddr(route);
  const std::string listenAddr = ListenAddrFor(route);
  if (auto it = proxies_.find(route.Host); it != proxies_.end()) {
    if (it->second->Matches(target, listenAddr, route.ServiceID, route.Type) && !it->second->Ended()) return;
    it->second->Stop();
    proxies_.erase(it);
  }
  UDPRelayConfig cfg;
  cfg.BackendAddr = target;
  cfg.ListenAddr = listenAddr;
  cfg.IdleTimeout = idle_;
  cfg.Logger = logger_;
  cfg.CircuitBreaker = breaker_;
  cfg.BackendAddrKey = target;
  cfg.ServiceID = route.ServiceID;
  cfg.Host = route.Host;
  cfg.Mode = route.Type;
  cfg.StartTime = Clock::now();
  cfg.Limits = limits_;
  auto proxy = std::make_shared<UDPProxy>(std::move(cfg), nextExecutor_());
  auto logger = logger_;
  std::string host = route.Host;
  asio::co_spawn(
      proxy->Executor(),
      [proxy, logger, host]() -> asio::awaitable<void> {
        auto st = co_await proxy->Start();
        if (!st && logger) logger->Error("udp_proxy_error", {{"host", host}, {"error", st.error()}});
      },
      asio::detached);
  proxies_.emplace(route.Host, proxy);
  if (logger_) {
    logger_->Info("udp_route_added", {{"host", route.Host},
                                      {"target", target},
                                      {"listen_addr", listenAddr},
                                      {"service_id", route.ServiceID}});
  }
}

void UDPProxies::StopChanged(const L4Route& route) {
  std::lock_guard lock(mu_);
  auto it = proxies_.find(route.Host);
  if (it == proxies_.end()) return;
  if (route.Type == "udp" && it->second->Matches(l4TargetAddr(route), ListenAddrFor(route), route.ServiceID, route.Type)) {
    return;
  }
  it->second->Stop();
  proxies_.erase(it);
  if (logger_) logger_->Info("udp_route_removed", {{"host", route.Host}});
}

void UDPProxies::RemoveUDPRoute(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = proxies_.find(std::string(host));
  if (it == proxies_.end()) return;
  it->second->Stop();
  proxies_.erase(it);
  if (logger_) logger_->Info("udp_route_removed", {{"host", host}});
}

void UDPProxies::StopAllUDPProxies() {
  std::lock_guard lock(mu_);
  for (auto& [host, proxy] : proxies_) {
    proxy->Stop();
    if (logger_) logger_->Info("udp_proxy_stopped", {{"host", host}});
  }
  proxies_.clear();
}

std::shared_ptr<UDPProxy> UDPProxies::Find(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto it = proxies_.find(std::string(host));
  return it == proxies_.end() ? nullptr : it->second;
}

std::size_t UDPProxies::Count() const {
  std::lock_guard lock(mu_);
  return proxies_.size();
}

}  // namespace kavren::ingress::l4
