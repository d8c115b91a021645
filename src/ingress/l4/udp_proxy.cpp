#include "ingress/l4/udp_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
// How long Stop waits for the shards to end on their executors (one that no longer runs).
constexpr auto kStopWait = std::chrono::seconds(2);
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

bool OnThisThread(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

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

// The listen socket bound to every address is told, per datagram, which address the datagram came to
// (IP_PKTINFO; IPV6_RECVPKTINFO, and IP_PKTINFO for IPv4-mapped clients of a dual-stack socket), so that the
// replies can leave from it.
boost::system::error_code AskForArrivalAddress(udp::socket& sock, bool v6) {
  const int one = 1;
  const int fd = sock.native_handle();
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 && !v6) {
    return {errno, boost::system::system_category()};
  }
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

// Room for one IP_PKTINFO and one IPV6_PKTINFO message.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

}  // namespace

// Where a datagram came from and the local address it came to: the preferred source of its replies and, for
// IPv6, the interface (a link-local address needs it). local is unspecified when the kernel did not say.
struct UDPProxy::Arrival {
  udp::endpoint from;
  asio::ip::address local;
  unsigned ifindex = 0;
};

// The sessions of a shard, one per client address and local address it sends to: a client that asks two
// addresses of the node from one port (a resolver, say) hears each answer from the address it asked.
struct UDPProxy::SessionKey {
  udp::endpoint client;
  asio::ip::address local;
  bool operator==(const SessionKey&) const = default;
};
struct UDPProxy::SessionKeyHash {
  std::size_t operator()(const SessionKey& k) const {
    return std::hash<udp::endpoint>{}(k.client) * 31 + std::hash<asio::ip::address>{}(k.local);
  }
};

namespace {

// One datagram from a non-blocking socket, with where it came to; ec as receive_from's.
std::size_t ReceiveArrival(udp::socket& sock, std::vector<char>& buf, UDPProxy::Arrival& out,
                           boost::system::error_code& ec) {
  alignas(cmsghdr) char control[kControlBytes];
  sockaddr_storage peer{};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
  ec.clear();
  out.from = udp::endpoint();
  std::memcpy(out.from.data(), &peer, std::min<std::size_t>(msg.msg_namelen, sizeof peer));
  out.from.resize(msg.msg_namelen);
  out.local = asio::ip::address();
  out.ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The preferred source for replies: the destination itself, or for a broadcast the address the route
      // to the sender picks.
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &info.ipi_spec_dst, b.size());
      out.local = asio::ip::address_v4(b);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &info.ipi6_addr, b.size());
      const asio::ip::address_v6 a(b);
      if (a.is_v4_mapped()) {
        // An IPv4 client of a dual-stack socket: IP_PKTINFO, where there is one, gives the better source.
        if (out.local.is_unspecified()) out.local = asio::ip::make_address_v4(asio::ip::v4_mapped, a);
      } else if (!a.is_multicast()) {  // a multicast group is no source: the kernel picks one
        out.local = a;
        out.ifindex = info.ipi6_ifindex;
      }
    }
  }
  return static_cast<std::size_t>(n);
}

// msg's control buffer (room for kControlBytes) holding the one message info of level and type.
template <typename Info>
void PutControl(msghdr& msg, char* control, int level, int type, const Info& info) {
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(Info));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// One datagram to a client from the local address it sent to (none: the kernel picks, as send_to would).
void SendFrom(udp::socket& sock, const char* data, std::size_t n, const udp::endpoint& to,
              const asio::ip::address& local, unsigned ifindex, boost::system::error_code& ec) {
  alignas(cmsghdr) char control[kControlBytes] = {};
  iovec iov{const_cast<char*>(data), n};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (local.is_v4() && !local.is_unspecified()) {
    in_pktinfo info{};  // ipi_ifindex 0: an index would replace the source by the interface's primary address
    const auto b = local.to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, b.data(), b.size());
    PutControl(msg, control, IPPROTO_IP, IP_PKTINFO, info);
  } else if (local.is_v6() && !local.is_unspecified()) {
    in6_pktinfo info{};
    const auto b = local.to_v6().to_bytes();
    std::memcpy(&info.ipi6_addr, b.data(), b.size());
    info.ipi6_ifindex = ifindex;
    PutControl(msg, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  if (::sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  } else {
    ec.clear();
  }
}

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

// Everything but sessionCount is touched on ex only (and by the binds, before the shard runs).
struct UDPProxy::Shard {
  explicit Shard(asio::any_io_executor e)
      : ex(e), sock(std::in_place, e), reapTimer(std::in_place, e), buf(kUDPBufferSize) {}
  asio::any_io_executor ex;
  // Released when the shard ends, on ex: a proxy whose shards have ended holds nothing of any worker's
  // context, so it may be destroyed anywhere, even after a context that one of its shards ran on.
  std::optional<udp::socket> sock;
  std::optional<asio::steady_timer> reapTimer;
  std::unordered_map<SessionKey, std::shared_ptr<Session>, SessionKeyHash> sessions;
  std::vector<char> buf;  // one datagram at a time: every hand-off completes before the next suspension
  std::atomic<std::size_t> sessionCount{0};
  std::atomic<uint64_t> unansweredEnded{0};  // by the short bound since the last line
  bool running = false;  // its run has begun
  bool ended = false;
  std::shared_ptr<std::promise<void>> stopWaiter;  // Stop's, told when the run ends
  base::Status result = base::Ok();  // how its run ended; read by Start once every shard has ended
};

struct UDPProxy::Session {
  explicit Session(Shard& sh) : shard(sh), backend(sh.ex) {}
  Shard& shard;
  std::string client;  // ip:port, for the log lines
  udp::endpoint clientAddr;
  asio::ip::address local;  // where the client sends to, where its replies leave from
  unsigned ifindex = 0;
  std::string sourceKey;  // what the per-source cap counts it under
  udp::socket backend;
  Clock::time_point lastActive;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  Clock::time_point opened;
  bool answered = false;  // the target has sent something back
  bool live = true;
  // Set by any shard, under capsMu_, when the session is ended to make room: its own shard ends it.
  std::atomic<bool> evicted{false};
  // Under capsMu_: whether the session counts against the caps, and its place among the unanswered ones.
  bool counted = false;
  std::optional<std::list<std::shared_ptr<Session>>::iterator> unansweredAt;
};

UDPProxy::UDPProxy(UDPRelayConfig cfg, std::vector<asio::any_io_executor> executors)
    : cfg_([&] {
        if (cfg.IdleTimeout <= base::Duration::zero()) cfg.IdleTimeout = kDefaultUDPIdleTimeout;
        if (cfg.StartTime == Clock::time_point{}) cfg.StartTime = Clock::now();
        return std::move(cfg);
      }()) {
  assert(!executors.empty());
  shards_.reserve(executors.size());
  for (auto& ex : executors) shards_.push_back(std::make_unique<Shard>(std::move(ex)));
}

UDPProxy::~UDPProxy() = default;

const asio::any_io_executor& UDPProxy::Executor() const { return shards_.front()->ex; }

std::size_t UDPProxy::SessionCount() const {
  std::size_t n = 0;
  for (const auto& sh : shards_) n += sh->sessionCount.load();
  return n;
}

bool UDPProxy::Matches(std::string_view backendAddr, std::string_view listenAddr, std::string_view serviceID,
                       std::string_view mode) const {
  return cfg_.BackendAddr == backendAddr && cfg_.ListenAddr == listenAddr && cfg_.ServiceID == serviceID &&
         cfg_.Mode == mode;
}

std::optional<udp::endpoint> UDPProxy::LocalAddr() const {
  std::lock_guard lock(addrMu_);
  return bound_;
}

// On the shard's executor: a running shard has its socket closed and ends its run (telling waiter then);
// one not running ends at once.
void UDPProxy::stopShard(Shard& sh, std::shared_ptr<std::promise<void>> waiter) {
  if (sh.running && !sh.ended) {
    boost::system::error_code ec;
    sh.sock->close(ec);
    sh.reapTimer->cancel();
    if (waiter) sh.stopWaiter = std::move(waiter);
    return;
  }
  endShard(sh);
  if (waiter) waiter->set_value();
}

// Stops every shard on its executor; with wait, returns once all have ended (or kStopWait passed), except
// one on this thread, which cannot end under this call: its socket is closed, though.
void UDPProxy::stopShards(bool wait) {
  std::vector<std::future<void>> ended;
  for (auto& shp : shards_) {
    Shard& sh = *shp;
    if (OnThisThread(sh.ex)) {
      stopShard(sh, nullptr);
      continue;
    }
    std::shared_ptr<std::promise<void>> waiter;
    if (wait) {
      waiter = std::make_shared<std::promise<void>>();
      ended.push_back(waiter->get_future());
    }
    asio::post(sh.ex, [self = shared_from_this(), &sh, waiter] { self->stopShard(sh, waiter); });
  }
  const auto deadline = Clock::now() + kStopWait;
  for (auto& f : ended) f.wait_until(deadline);
}

void UDPProxy::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(bindMu_);
    ending_ = true;
  }
  stopShards(true);
}

asio::awaitable<base::Status> UDPProxy::Start() {
  auto self = shared_from_this();
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended.store(true); }
  } endMark{ended_};
  base::Status result = base::Ok();
  bool started = false;
  std::optional<udp::endpoint> target;
  auto listenAddr = co_await ResolveUDP(cfg_.ListenAddr);
  if (!listenAddr) {
    result = base::Fail(listenAddr.error());
  } else if (auto local = bindShards(*listenAddr); !local) {
    if (cfg_.CircuitBreaker) cfg_.CircuitBreaker->RecordFailureMsg(cfg_.BackendAddrKey, local.error().Message());
    recordUDPRelayDialError(cfg_.ServiceID, cfg_.Host, cfg_.Mode);
    result = base::Fail(local.error());
  } else if (*local) {  // none: stopped before the bind
    started = true;
    recordUDPRelayStarted(cfg_.ServiceID, cfg_.Host, cfg_.Mode);
    if (cfg_.Logger) {
      cfg_.Logger->Info("udp_proxy_started", {{"listen", EndpointText(**local)}, {"backend", cfg_.BackendAddr}});
    }
    auto resolved = co_await ResolveUDP(cfg_.BackendAddr);
    if (resolved) {
      target = *resolved;
    } else {
      result = base::Fail(resolved.error());
    }
  }
  // Every shard ends on its executor, after serving when there is a target.
  co_await runShards(target);
  if (started) {
    for (auto& sh : shards_) {
      if (result && !sh->result) result = std::move(sh->result);
    }
    finish();
  }
  co_return result;
}

// A plain bind first (no SO_REUSEADDR, no SO_REUSEPORT) finds the port held by anyone, as a single socket
// always did; then every shard binds with SO_REUSEPORT to the port it got. For port 0 the plain bind picks
// the port: a port-0 bind with SO_REUSEPORT may be given a port whose group another socket of this user
// already holds. Under bindMu_: either no shard binds or Stop's closing comes after all of them.
base::Result<std::optional<udp::endpoint>> UDPProxy::bindShards(udp::endpoint at) {
  std::lock_guard lock(bindMu_);
  if (ending_) return std::optional<udp::endpoint>();
  boost::system::error_code ec;
  // The shards' sockets bound so far are released when the shards end.
  auto fail = [&](const boost::system::error_code& e) {
    return base::Fail(UDPError("listen udp " + cfg_.ListenAddr, e));
  };
  {
    udp::socket probe(shards_.front()->ex);
    probe.open(at.protocol(), ec);
    if (!ec) probe.bind(at, ec);
    if (!ec) at = probe.local_endpoint(ec);
    if (ec) return fail(ec);
  }
  for (auto& sh : shards_) {
    udp::socket& sock = *sh->sock;
    sock.open(at.protocol(), ec);
    if (!ec) sock.set_option(ReusePort(true), ec);
    if (!ec) sock.bind(at, ec);
    if (!ec) sock.non_blocking(true, ec);
    if (!ec) ec = AskForArrivalAddress(sock, at.address().is_v6());
    if (ec) return fail(ec);
  }
  std::lock_guard addrLock(addrMu_);
  bound_ = at;
  return std::optional<udp::endpoint>(at);
}

// Runs every shard on its executor and resumes when all have ended.
asio::awaitable<void> UDPProxy::runShards(std::optional<udp::endpoint> target) {
  auto home = co_await asio::this_coro::executor;
  auto allEnded = std::make_shared<asio::steady_timer>(home, Clock::time_point::max());
  auto left = std::make_shared<std::atomic<std::size_t>>(shards_.size());
  // The shards' completions hold the timer weakly: one that is dropped with its context never destroys an
  // object of this one.
  std::weak_ptr<asio::steady_timer> wake = allEnded;
  for (auto& sh : shards_) {
    asio::co_spawn(sh->ex, runShard(*sh, target), [left, wake](std::exception_ptr) {
      if (--*left != 0) return;
      if (auto t = wake.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    });
  }
  while (left->load() != 0) co_await allEnded->async_wait(kTuple);
}

asio::awaitable<void> UDPProxy::runShard(Shard& sh, std::optional<udp::endpoint> target) {
  auto self = shared_from_this();
  if (sh.ended) co_return;  // stopped before it ran
  sh.running = true;
  if (target && !ending_) {
    auto r = co_await (serve(sh, *target) || reapLoop(sh));
    if (r.index() == 0) sh.result = std::move(std::get<0>(r));
    if (!sh.result) {
      // One shard's failure ends the proxy's run, as the one socket's failure did.
      ending_ = true;
      stopShards(false);
    }
  }
  endShard(sh);
}

asio::awaitable<base::Status> UDPProxy::serve(Shard& sh, udp::endpoint target) {
  udp::socket& sock = *sh.sock;  // held until this returns
  Arrival arrival;
  for (;;) {
    if (ending_) co_return base::Ok();
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, kTuple);
    if (ending_ || ec == asio::error::operation_aborted) co_return base::Ok();
    if (ec) co_return base::Fail(UDPError("read udp", ec));
    // Drain what is queued before waiting again.
    for (;;) {
      boost::system::error_code rec;
      std::size_t n = ReceiveArrival(sock, sh.buf, arrival, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::connection_refused) continue;  // a stale ICMP error on the shared socket
      if (rec) {
        if (ending_) co_return base::Ok();
        co_return base::Fail(UDPError("read udp", rec));
      }
      forwardPacket(sh, arrival, n, target);
    }
  }
}

// Under capsMu_: s no longer counts against the caps.
void UDPProxy::uncount(Session& s) {
  leaveUnanswered(s);
  if (std::exchange(s.counted, false)) giveBack(s.sourceKey);
}

// Under capsMu_: s is no longer one that a full table may evict, nor one the short bound ends.
void UDPProxy::leaveUnanswered(Session& s) {
  if (!s.unansweredAt) return;
  unanswered_.erase(*s.unansweredAt);
  s.unansweredAt.reset();
}

// Under capsMu_: one session fewer from source.
void UDPProxy::giveBack(const std::string& source) {
  --sessions_;
  if (auto it = perSource_.find(source); it != perSource_.end() && --it->second <= 0) perSource_.erase(it);
}

// Counts a new session from source (its base::SourceKey), or says why it is refused. A full table first
// makes room by evicting its oldest session whose target never answered (handed back in victim, for its
// shard to end): sessions that one-way datagrams from spoofed sources open must not keep real clients out.
std::optional<UDPProxy::Refusal> UDPProxy::admit(const std::string& source, std::shared_ptr<Session>& victim) {
  std::lock_guard lock(capsMu_);
  auto it = perSource_.find(source);
  const bool overTotal = sessions_ >= cfg_.Limits.maxSessions;
  const bool overSource = it != perSource_.end() && it->second >= cfg_.Limits.maxSessionsPerSource;
  // Once per reaping period: a flood of new sources must not become a flood of lines.
  if (overTotal && (overSource || unanswered_.empty())) return Refusal{"session_cap", !std::exchange(capLogged_, true)};
  if (overSource) return Refusal{"source_session_cap", !std::exchange(capLogged_, true)};
  if (overTotal) {
    victim = unanswered_.front();
    uncount(*victim);
    victim->evicted.store(true);
    ++evicted_;
    it = perSource_.find(source);  // the victim's source may have been this one, and gone from the map
  }
  ++sessions_;
  if (it == perSource_.end()) {
    perSource_.emplace(source, 1);
  } else {
    ++it->second;
  }
  return std::nullopt;
}

// A session not opened after all gives its count back.
void UDPProxy::release(const std::string& source) {
  std::lock_guard lock(capsMu_);
  giveBack(source);
}

// The counted session s, now open, joins the unanswered ones (newest last).
void UDPProxy::track(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(capsMu_);
  s->counted = true;
  s->unansweredAt = unanswered_.insert(unanswered_.end(), s);
}

// On s's shard: s leaves its shard's table and ends, unless it has ended already.
void UDPProxy::dropSession(Session& s) {
  if (!s.live) return;
  Shard& sh = s.shard;
  endSession(s);
  if (auto it = sh.sessions.find(SessionKey{s.clientAddr, s.local}); it != sh.sessions.end() && it->second.get() == &s) {
    sh.sessions.erase(it);
  }
  sh.sessionCount.store(sh.sessions.size());
}

void UDPProxy::forwardPacket(Shard& sh, const Arrival& arrival, std::size_t n, const udp::endpoint& target) {
  Session* s = nullptr;
  if (auto it = sh.sessions.find(SessionKey{arrival.from, arrival.local}); it != sh.sessions.end()) {
    s = it->second.get();
    // Evicted by another shard, which left the ending to this one: the client starts a new session.
    if (s->evicted.load()) {
      dropSession(*s);
      s = nullptr;
    }
  }
  if (s == nullptr) {
    s = openSession(sh, arrival, target);
    if (s == nullptr) return;
  }
  s->lastActive = Clock::now();
  s->bytesIn += n;
  boost::system::error_code ec;
  s->backend.send(asio::buffer(sh.buf.data(), n), 0, ec);
  // A full send queue drops the datagram, as the network would; a refusal (the target's port closed, seen
  // from an earlier ICMP error) is reported and the session kept, so a restarted target is reached again.
  if (ec && ec != asio::error::would_block && cfg_.Logger) {
    cfg_.Logger->Error(sendErrorLines_, "udp_relay_send_error", {{"error", UDPError("write udp", ec)},
                                                {"backend", cfg_.BackendAddr},
                                                {"client", s->client}});
  }
}

// A session for a new client address, or none when a cap, the circuit or the dial refuses it.
UDPProxy::Session* UDPProxy::openSession(Shard& sh, const Arrival& arrival, const udp::endpoint& target) {
  const udp::endpoint& from = arrival.from;
  std::string source = base::SourceKey(from.address().to_string());
  std::shared_ptr<Session> victim;
  auto refused = admit(source, victim);
  if (victim) {
    // Ended on its own shard; until then its shard sees the mark and ends it at its next datagram.
    asio::post(victim->shard.ex, [self = shared_from_this(), victim] { self->dropSession(*victim); });
  }
  if (refused) {
    recordUDPRelayDropped(cfg_.ServiceID, cfg_.Host, cfg_.Mode, refused->reason);
    if (refused->logIt && cfg_.Logger) {
      cfg_.Logger->Error("udp_session_limit",
                         {{"backend", cfg_.BackendAddr}, {"client", EndpointText(from)}, {"reason", refused->reason}});
    }
    return nullptr;
  }
  const std::string circuitKey = relayCircuitKey(cfg_.BackendAddrKey, cfg_.BackendAddr);
  if (cfg_.CircuitBreaker && !cfg_.CircuitBreaker->AllowRequest(circuitKey)) {
    release(source);
    return nullptr;
  }
  auto s = std::make_shared<Session>(sh);
  boost::system::error_code ec;
  s->backend.open(target.protocol(), ec);
  if (!ec) s->backend.connect(target, ec);
  if (!ec) s->backend.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    s->backend.close(ignored);
    release(source);
    auto err = UDPError("dial udp " + cfg_.BackendAddr, ec);
    if (cfg_.CircuitBreaker) cfg_.CircuitBreaker->RecordFailureMsg(circuitKey, err.Message());
    recordUDPRelayDialError(cfg_.ServiceID, cfg_.Host, cfg_.Mode);
    if (cfg_.Logger) {
      cfg_.Logger->Error(dialErrorLines_, "udp_relay_dial_error", {{"error", err}, {"backend", cfg_.BackendAddr}});
    }
    return nullptr;
  }
  if (cfg_.CircuitBreaker) cfg_.CircuitBreaker->RecordSuccess(circuitKey);
  s->client = EndpointText(from);
  s->clientAddr = from;
  s->local = arrival.local;
  s->ifindex = arrival.ifindex;
  s->sourceKey = std::move(source);
  s->opened = Clock::now();
  track(s);
  sh.sessions.emplace(SessionKey{from, arrival.local}, s);
  sh.sessionCount.store(sh.sessions.size());
  asio::co_spawn(sh.ex, sessionReadLoop(s), asio::detached);
  return s.get();
}

asio::awaitable<void> UDPProxy::sessionReadLoop(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  Shard& sh = s->shard;
  while (s->live) {
    auto [ec] = co_await s->backend.async_wait(udp::socket::wait_read, kTuple);
    if (!s->live) co_return;  // ended (before its shard released the socket)
    if (ec && ec != asio::error::connection_refused) co_return;
    for (;;) {
      boost::system::error_code rec;
      std::size_t n = s->backend.receive(asio::buffer(sh.buf), 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      // The target's port was closed when a datagram arrived; it may open again, so keep listening.
      if (rec == asio::error::connection_refused) continue;
      if (rec) co_return;
      if (!std::exchange(s->answered, true)) {
        std::lock_guard lock(capsMu_);
        leaveUnanswered(*s);
      }
      boost::system::error_code sec;
      SendFrom(*sh.sock, sh.buf.data(), n, s->clientAddr, s->local, s->ifindex, sec);
      if (sec && sec != asio::error::would_block) {
        if (!sh.sock->is_open()) co_return;
        if (cfg_.Logger) {
          cfg_.Logger->Error(responseErrorLines_, "udp_relay_response_error",
                             {{"error", UDPError("write udp", sec)}, {"client", s->client}});
        }
        continue;
      }
      s->bytesOut += n;
      s->lastActive = Clock::now();
    }
  }
}

asio::awaitable<void> UDPProxy::reapLoop(Shard& sh) {
  auto self = shared_from_this();
  asio::steady_timer& timer = *sh.reapTimer;  // held until this returns
  for (;;) {
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(cfg_.ReapInterval));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || ending_) co_return;
    reapSessions(sh);
  }
}

void UDPProxy::endSession(Session& s) {
  s.live = false;
  boost::system::error_code ec;
  s.backend.close(ec);
  {
    std::lock_guard lock(capsMu_);
    uncount(s);
  }
  recordUDPRelayBytes(cfg_.ServiceID, cfg_.Host, cfg_.Mode, s.bytesIn, s.bytesOut);
  if (cfg_.OnBytes) cfg_.OnBytes(s.bytesIn, s.bytesOut);
}

void UDPProxy::reapSessions(Shard& sh) {
  const bool first = &sh == shards_.front().get();
  uint64_t evicted = 0;
  if (first) {
    // The first shard's reaper opens the proxy's next reaping period.
    std::lock_guard lock(capsMu_);
    capLogged_ = false;
    evicted = std::exchange(evicted_, 0);
  }
  const auto now = Clock::now();
  const auto idle = std::chrono::duration_cast<Clock::duration>(cfg_.IdleTimeout);
  const auto unanswered = std::chrono::duration_cast<Clock::duration>(cfg_.UnansweredTimeout);
  for (auto it = sh.sessions.begin(); it != sh.sessions.end();) {
    Session& s = *it->second;
    if (now - s.lastActive > idle) {
      endSession(s);
      if (cfg_.Logger) {
        cfg_.Logger->Info("udp_session_reaped",
                          {{"client", s.client}, {"bytes_in", s.bytesIn}, {"bytes_out", s.bytesOut}});
      }
      it = sh.sessions.erase(it);
    } else if ((!s.answered && now - s.opened > unanswered) || s.evicted.load()) {
      // Counted, not logged one by one: spoofed sources open these at the rate they send.
      if (!s.evicted.load()) sh.unansweredEnded.fetch_add(1);
      endSession(s);
      it = sh.sessions.erase(it);
    } else {
      ++it;
    }
  }
  sh.sessionCount.store(sh.sessions.size());
  if (!first) return;
  uint64_t expired = 0;
  for (auto& other : shards_) expired += other->unansweredEnded.exchange(0);
  if ((expired > 0 || evicted > 0) && cfg_.Logger) {
    cfg_.Logger->Info("udp_sessions_unanswered_ended", {{"backend", cfg_.BackendAddr},
                                                        {"expired", expired},
                                                        {"evicted", evicted}});
  }
}

// On the shard's executor, once: its sessions end and its socket and timer are released, so a run that
// ended on its own frees the port too.
void UDPProxy::endShard(Shard& sh) {
  if (sh.ended) return;
  sh.ended = true;
  for (auto& [from, s] : sh.sessions) endSession(*s);
  sh.sessions.clear();
  sh.sessionCount.store(0);
  sh.sock.reset();
  sh.reapTimer.reset();
  {
    std::lock_guard lock(addrMu_);
    bound_.reset();
  }
  if (sh.stopWaiter) std::exchange(sh.stopWaiter, nullptr)->set_value();
}

// Once, after every shard has ended.
void UDPProxy::finish() {
  {
    std::lock_guard lock(addrMu_);
    bound_.reset();
  }
  recordUDPRelayEnded(cfg_.ServiceID, cfg_.Host, cfg_.Mode,
                      std::chrono::duration_cast<base::Duration>(Clock::now() - cfg_.StartTime));
}

// ---- the set of proxies ----

UDPProxies::UDPProxies(std::shared_ptr<RelayLogger> logger, std::shared_ptr<ingress::CircuitBreaker> breaker,
                       ExecutorsFn executors, UDPSessionLimits limits)
    : logger_(std::move(logger)),
      breaker_(std::move(breaker)),
      executors_(std::move(executors)),
      limits_(limits) {}

// Under mu_ the methods below only change the table: stopping a proxy waits for its shards on their
// executors, and starting one may run inline, so both happen after mu_ is released (the replaced proxy
// stopped before the new one starts, so its port is free).
void UDPProxies::AddUDPRoute(const L4Route& route) {
  std::shared_ptr<UDPProxy> replaced;
  if (!base::TrimSpace(route.TargetPeerID).empty() && isMeshAddress(route.TargetIP)) {
    {
      std::lock_guard lock(mu_);
      if (auto it = proxies_.find(route.Host); it != proxies_.end()) {
        replaced = std::move(it->second);
        proxies_.erase(it);
      }
    }
    if (replaced) replaced->Stop();
    if (logger_) {
      logger_->Error("udp_mesh_route_unsupported",
                     {{"host", route.Host}, {"target", route.TargetIP}, {"service_id", route.ServiceID}});
    }
    return;
  }
  const std::string target = l4TargetAddr(route);
  const std::string listenAddr = ListenAddrFor(route);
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
  cfg.Limits = limits_;
  std::vector<asio::any_io_executor> executors = executors_();
  std::shared_ptr<UDPProxy> proxy;
  {
    std::lock_guard lock(mu_);
    if (auto it = proxies_.find(route.Host); it != proxies_.end()) {
      if (it->second->Matches(target, listenAddr, route.ServiceID, route.Type) && !it->second->Ended()) return;
      replaced = std::move(it->second);
      proxies_.erase(it);
    }
    cfg.StartTime = Clock::now();
    proxy = std::make_shared<UDPProxy>(std::move(cfg), std::move(executors));
    proxies_.emplace(route.Host, proxy);
  }
  if (replaced) replaced->Stop();
  auto logger = logger_;
  std::string host = route.Host;
  asio::co_spawn(
      proxy->Executor(),
      [proxy, logger, host]() -> asio::awaitable<void> {
        auto st = co_await proxy->Start();
        if (!st && logger) logger->Error("udp_proxy_error", {{"host", host}, {"error", st.error()}});
      },
      asio::detached);
  if (logger_) {
    logger_->Info("udp_route_added", {{"host", route.Host},
                                      {"target", target},
                                      {"listen_addr", listenAddr},
                                      {"service_id", route.ServiceID}});
  }
}

void UDPProxies::StopChanged(const L4Route& route) {
  std::shared_ptr<UDPProxy> stopped;
  {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(route.Host);
    if (it == proxies_.end()) return;
    if (route.Type == "udp" &&
        it->second->Matches(l4TargetAddr(route), ListenAddrFor(route), route.ServiceID, route.Type)) {
      return;
    }
    stopped = std::move(it->second);
    proxies_.erase(it);
  }
  stopped->Stop();
  if (logger_) logger_->Info("udp_route_removed", {{"host", route.Host}});
}

void UDPProxies::RemoveUDPRoute(std::string_view host) {
  std::shared_ptr<UDPProxy> stopped;
  {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(std::string(host));
    if (it == proxies_.end()) return;
    stopped = std::move(it->second);
    proxies_.erase(it);
  }
  stopped->Stop();
  if (logger_) logger_->Info("udp_route_removed", {{"host", host}});
}

void UDPProxies::StopAllUDPProxies() {
  std::unordered_map<std::string, std::shared_ptr<UDPProxy>> stopped;
  {
    std::lock_guard lock(mu_);
    stopped.swap(proxies_);
  }
  for (auto& [host, proxy] : stopped) {
    proxy->Stop();
    if (logger_) logger_->Info("udp_proxy_stopped", {{"host", host}});
  }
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
