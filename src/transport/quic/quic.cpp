// QUIC on ngtcp2 0.12 with GnuTLS: the connection core (packets in and out, the expiry timer, streams), the
// client dial and the server listener. Everything of one connection runs on its executor, so no locks.
#include "transport/quic/quic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/netip.h"

namespace kavren::transport::quic {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using asio::ip::udp;

const Error ErrTimeout = Error::Sentinel("quic: timeout");
const Error ErrConnectionClosed = Error::Sentinel("quic: connection closed");
const Error ErrStreamReset = Error::Sentinel("quic: stream reset");

namespace {

constexpr std::size_t kCIDLen = 18;
constexpr std::size_t kMaxPacket = 1452;          // ngtcp2's default largest UDP payload it sends
constexpr std::size_t kPacketsPerFlush = 64;      // then yield to reads and timers before writing more
constexpr std::size_t kChunk = 64 * 1024;         // send-queue chunk: written data is kept until acknowledged
constexpr std::size_t kMaxIov = 16;
constexpr uint64_t kMaxDatagramFrame = 65535;
constexpr int kSocketBuffer = 4 << 20;
// TLS 1.3 only (QUIC needs it); the compatibility-mode dummy ChangeCipherSpec is not allowed in QUIC.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point FromTstamp(ngtcp2_tstamp t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}

uint64_t ToNgDuration(base::Duration d) { return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()); }

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string_view CutUTF8(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string EndpointText(const udp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::string GnutlsText(int rv) { return gnutls_strerror(rv); }

// Waiters of one condition. Each waiting call has its own timer (its deadline), so that one waiter arming its
// timer never cancels another's wait; waking cancels them all and each re-checks its condition. The list
// holds its timers weakly: a wait whose coroutine is destroyed without resuming (its event loop torn down)
// never takes itself off, and its timer is gone by the time the connection, ending, wakes the list.
class WaitList {
 public:
  void Add(const std::shared_ptr<asio::steady_timer>& t) { timers_.push_back(t); }
  void Remove(const std::shared_ptr<asio::steady_timer>& t) {
    std::erase_if(timers_, [&](const std::weak_ptr<asio::steady_timer>& w) {
      auto p = w.lock();
      return p == nullptr || p == t;
    });
  }
  void WakeAll() {
    for (auto& w : timers_) {
      if (auto t = w.lock()) t->cancel();
    }
  }

 private:
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

// Suspends until woken, the deadline passes (true) or ctx ends (false; the caller checks ctx). The context's
// callback may run on any thread: it only posts the wake to this executor.
asio::awaitable<bool> WaitOn(WaitList& list, Clock::time_point deadline, base::ContextPtr ctx = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx && ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  base::CancelRegistration reg;
  if (ctx) {
    std::weak_ptr<asio::steady_timer> weak = timer;
    reg = ctx->OnCancel([ex, weak] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  list.Add(timer);
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  list.Remove(timer);
  co_return !ec && !(ctx && ctx->Done());
}

Error CtxError(const base::ContextPtr& ctx, std::string_view what) {
  Error cause = ctx->Err().value_or(base::ErrCanceled);
  if (cause.Is(base::ErrDeadlineExceeded)) {
    return cause.WithMessage(fmt::format("quic: {} timeout: {}", what, cause.Message()));
  }
  return cause.Wrap(fmt::format("quic: {}: ", what));
}

// Parsed TLS credentials shared by the connections of one listener (or one dial).
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<std::shared_ptr<Credentials>> LoadCredentials(const TLSConfig& tls) {
  auto c = std::make_shared<Credentials>();
  int rv = gnutls_certificate_allocate_credentials(&c->cred);
  if (rv != 0) return Fail("quic: tls credentials: " + GnutlsText(rv));
  if (tls.certPEM.empty() || tls.keyPEM.empty()) return Fail(std::string("quic: tls: certificate and key required"));
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.certPEM.data())),
                      static_cast<unsigned>(tls.certPEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.keyPEM.data())),
                     static_cast<unsigned>(tls.keyPEM.size())};
  rv = gnutls_certificate_set_x509_key_mem2(c->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return Fail("quic: load key pair: " + GnutlsText(rv));
  // Each certificate block of the bundle on its own, so that one that does not parse is skipped.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string_view rest = tls.caPEM;
  for (;;) {
    auto b = rest.find(kBegin);
    if (b == std::string_view::npos) break;
    auto e = rest.find(kEnd, b);
    if (e == std::string_view::npos) break;
    std::string block(rest.substr(b, e + kEnd.size() - b));
    block += '\n';
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(block.data()), static_cast<unsigned>(block.size())};
    (void)gnutls_certificate_set_x509_trust_mem(c->cred, &d, GNUTLS_X509_FMT_PEM);
    rest = rest.substr(e + kEnd.size());
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Stream state, owned by the connection's stream map until ngtcp2 closes the stream, and by its Stream handle.

struct Stream::State {
  int64_t id = -1;
  // Receiving: bytes ngtcp2 delivered that the reader has not taken yet.
  std::string recv;
  std::size_t recvPos = 0;
  bool recvFin = false;
  std::optional<uint64_t> peerReset;        // RESET_STREAM from the peer
  // Sending: chunks kept until acknowledged; offsets are stream offsets.
  std::deque<std::string> sendq;
  uint64_t sendBase = 0;   // offset of sendq.front()[0]
  uint64_t sendNext = 0;   // next offset to hand to ngtcp2
  uint64_t sendEnd = 0;    // offset after the last queued byte
  bool finQueued = false;
  bool finSent = false;
  bool localReset = false;
  bool readAborted = false;
  std::optional<uint64_t> peerStopSending;  // STOP_SENDING from the peer
  bool closed = false;                      // ngtcp2 has forgotten the stream
  bool handleGone = false;
  WaitList readers, writers;
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();

  bool HasUnsent() const { return !localReset && (sendNext < sendEnd || (finQueued && !finSent)); }
};

// ---------------------------------------------------------------------------------------------------------

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  asio::any_io_executor ex;
  bool server = false;
  Config cfg;
  std::shared_ptr<udp::socket> sock;
  bool ownSocket = false;  // client: a connected socket of its own
  udp::endpoint local, remote;
  std::weak_ptr<Listener::Impl> listener;

  std::shared_ptr<Credentials> creds;
  gnutls_session_t tls = nullptr;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::string verifyName;                 // storage of the typed verification data
  std::array<unsigned char, 16> verifyIP{};
  std::vector<gnutls_typed_vdata_st> verifyData;

  asio::steady_timer expiry;
  ngtcp2_tstamp armedAt = UINT64_MAX;
  bool flushPosted = false;

  std::map<int64_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> incoming;
  WaitList acceptors, openers, handshakeWaiters;
  bool handshakeDone = false;
  bool announced = false;  // server: handed to the listener's accept queue
  std::optional<CloseInfo> closed;
  Error closeErr;
  std::size_t rr = 0;  // round-robin start among sending streams
  std::vector<uint8_t> pkt = std::vector<uint8_t>(kMaxPacket);
  bool keepAliveOn = false;
  // Streams we may still open at the peer's limit, for readers on any thread (Connection::StreamsLeft).
  std::atomic<uint64_t> streamsLeft{0};

  explicit Impl(asio::any_io_executor e) : ex(e), expiry(e) {}
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  static Impl* From(void* userData) { return static_cast<Impl*>(userData); }

  // --- set-up ---------------------------------------------------------------------------------------------

  Status SetupTLS(const TLSConfig& tlsCfg) {
    int rv = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    if (rv != 0) return Fail("quic: tls init: " + GnutlsText(rv));
    if ((rv = gnutls_priority_set_direct(tls, kPriority, nullptr)) != 0) {
      return Fail("quic: tls priority: " + GnutlsText(rv));
    }
    if (server) {
      if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) return Fail(std::string("quic: tls configure"));
    } else if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) {
      return Fail(std::string("quic: tls configure"));
    }
    if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, creds->cred)) != 0) {
      return Fail("quic: tls credentials: " + GnutlsText(rv));
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN.data())),
                        static_cast<unsigned>(kALPN.size())};
    if ((rv = gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
      return Fail("quic: tls alpn: " + GnutlsText(rv));
    }
    // The peer is always verified: the chain against the mesh CAs, the purpose of its certificate, and on
    // the client the server's name (IP address entry for an address, DNS entry otherwise).
    verifyData.reserve(2);
    if (server) {
      gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
      verifyData.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                            reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0});
    } else {
      if (tlsCfg.serverName.empty()) return Fail(std::string("quic: tls: server name required"));
      auto ip = base::ParseAddr(tlsCfg.serverName);
      if (ip && ip->Zone().empty()) {
        if (ip->Is4()) {
          auto b = ip->As4();
          std::copy(b.begin(), b.end(), verifyIP.begin());
          verifyData.push_back({GNUTLS_DT_IP_ADDRESS, verifyIP.data(), 4});
        } else {
          verifyIP = ip->As16();
          verifyData.push_back({GNUTLS_DT_IP_ADDRESS, verifyIP.data(), 16});
        }
      } else {
        verifyName = tlsCfg.serverName;
        verifyData.push_back({GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(verifyName.data()), 0});
        (void)gnutls_server_name_set(tls, GNUTLS_NAME_DNS, verifyName.data(), verifyName.size());
      }
      verifyData.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                            reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0});
    }
    gnutls_session_set_verify_cert2(tls, verifyData.data(), static_cast<unsigned>(verifyData.size()), 0);
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Impl*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    return base::Ok();
  }

  void FillCallbacks(ngtcp2_callbacks& cb) {
    std::memset(&cb, 0, sizeof cb);
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
      if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      cid->datalen = cidlen;
      if (gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      From(ud)->RegisterCID(*cid);
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      From(ud)->UnregisterCID(*cid);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      From(ud)->handshakeDone = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                             size_t len, void* ud, void*) {
      return From(ud)->OnStreamData(id, flags, data, len);
    };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
      From(ud)->OnRemoteStream(id);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
      From(ud)->OnStreamClose(id);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
      if (auto* s = From(ud)->Find(id)) {
        s->peerReset = code;
        s->readers.WakeAll();
      }
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
      if (auto* s = From(ud)->Find(id)) {
        s->peerStopSending = code;
        s->writers.WakeAll();
      }
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
      if (auto* s = From(ud)->Find(id)) From(ud)->OnAcked(*s, offset + len);
      return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn* conn, uint64_t, void* ud) {
      From(ud)->streamsLeft.store(ngtcp2_conn_get_streams_bidi_left(conn), std::memory_order_relaxed);
      From(ud)->openers.WakeAll();
      return 0;
    };
  }

  void FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = Now();
    s.handshake_timeout = cfg.handshakeTimeout.count() > 0 ? ToNgDuration(cfg.handshakeTimeout) : UINT64_MAX;
    s.max_tx_udp_payload_size = kMaxPacket;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = cfg.maxIncomingStreams;
    p.initial_max_streams_uni = 0;
    p.initial_max_stream_data_bidi_local = cfg.streamWindow;
    p.initial_max_stream_data_bidi_remote = cfg.streamWindow;
    p.initial_max_data = cfg.connectionWindow;
    p.max_idle_timeout = ToNgDuration(cfg.idleTimeout);
    p.max_datagram_frame_size = cfg.datagrams ? kMaxDatagramFrame : 0;
  }

  void Path(ngtcp2_path& path, udp::endpoint& l, udp::endpoint& r) {
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(l.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(l.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(r.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(r.size());
    path.user_data = nullptr;
  }

  // The client passes no header; the server passes the client's first Initial (its connection ids and version).
  Status Init(const TLSConfig& tlsCfg, const ngtcp2_pkt_hd* hd) {
    if (auto st = SetupTLS(tlsCfg); !st) return st;
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCIDLen;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, kCIDLen);
    (void)gnutls_rnd(GNUTLS_RND_NONCE, scid.data, kCIDLen);
    ngtcp2_callbacks cb;
    FillCallbacks(cb);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    FillSettings(s, p);
    ngtcp2_path path;
    Path(path, local, remote);
    int rv;
    if (hd) {
      p.original_dcid = hd->dcid;
      rv = ngtcp2_conn_server_new(&conn, &hd->scid, &scid, &path, hd->version, &cb, &s, &p, nullptr, this);
    } else {
      rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
    }
    if (rv != 0) return Fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    if (hd) {
      RegisterCID(scid);
      RegisterCID(hd->dcid);
    }
    return base::Ok();
  }

  // --- connection ids (server: the listener routes packets by them) -----------------------------------------

  void RegisterCID(const ngtcp2_cid& cid);
  void UnregisterCID(const ngtcp2_cid& cid);
  void UnregisterAll();

  // --- streams ---------------------------------------------------------------------------------------------

  Stream::State* Find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<Stream::State> NewStream(int64_t id) {
    auto st = std::make_shared<Stream::State>();
    st->id = id;
    streams[id] = st;
    SyncStreams();
    return st;
  }

  // Keep-alive PINGs run only while a stream is open: a session that is quiet for longer than the idle
  // time-out (an SSH login, a WebSocket) keeps its connection, while one without streams still ends by the
  // idle time-out. Also publishes the room left at the peer's stream limit.
  void SyncStreams() {
    if (closed || !conn) {
      streamsLeft.store(0, std::memory_order_relaxed);
      return;
    }
    streamsLeft.store(ngtcp2_conn_get_streams_bidi_left(conn), std::memory_order_relaxed);
    const bool want = cfg.keepAlive.count() > 0 && !streams.empty();
    if (want == keepAliveOn) return;
    keepAliveOn = want;
    ngtcp2_conn_set_keep_alive_timeout(conn, want ? ToNgDuration(cfg.keepAlive) : 0);
    ArmTimer();
  }

  int OnStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t len) {
    auto* s = Find(id);
    if (!s) return 0;
    if (s->handleGone) {
      // Nobody will read: give the credit straight back so the connection window does not shrink.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else {
      if (s->recvPos > 0 && s->recvPos == s->recv.size()) {
        s->recv.clear();
        s->recvPos = 0;
      }
      s->recv.append(reinterpret_cast<const char*>(data), len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recvFin = true;
    s->readers.WakeAll();
    return 0;
  }

  void OnRemoteStream(int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return;
    incoming.push_back(NewStream(id));
    acceptors.WakeAll();
  }

  void OnStreamClose(int64_t id) {
    auto it = streams.find(id);
    if (it != streams.end()) {
      it->second->closed = true;
      it->second->sendq.clear();
      it->second->readers.WakeAll();
      it->second->writers.WakeAll();
      streams.erase(it);
    }
    // A stream the peer opened gives its credit back once it is fully closed.
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    SyncStreams();
  }

  void OnAcked(Stream::State& s, uint64_t ackedTo) {
    while (!s.sendq.empty() && s.sendBase + s.sendq.front().size() <= ackedTo) {
      s.sendBase += s.sendq.front().size();
      s.sendq.pop_front();
    }
    // A writer waits for room in the send buffer; waking it for every acknowledgement cost more than the
    // copy it then makes, so it is woken once half the buffer is free (or the stream is done).
    if (s.sendEnd - s.sendBase <= cfg.sendBuffer / 2 || s.sendq.empty()) s.writers.WakeAll();
  }

  // --- packets out -----------------------------------------------------------------------------------------

  void SendPacket(const uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    if (ownSocket) {
      sock->send(asio::buffer(data, len), 0, ec);
    } else {
      sock->send_to(asio::buffer(data, len), remote, 0, ec);
    }
    // A lost datagram is QUIC's to repair; an unreachable peer shows as silence, then the idle time-out.
  }

  std::shared_ptr<Stream::State> NextSendable(const std::set<int64_t>& skip) {
    if (streams.empty()) return nullptr;
    std::size_t n = streams.size();
    auto it = streams.begin();
    std::advance(it, rr % n);
    for (std::size_t i = 0; i < n; ++i, ++it) {
      if (it == streams.end()) it = streams.begin();
      const auto& s = it->second;
      if (s->HasUnsent() && !skip.contains(s->id)) {
        rr = (rr + i) % n;
        return s;
      }
    }
    return nullptr;
  }

  void Flush() {
    if (closed || !conn) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto ts = Now();
    std::set<int64_t> skip;
    std::size_t packets = 0;
    bool more = false;
    for (;;) {
      if (packets >= kPacketsPerFlush) {
        more = true;
        break;
      }
      auto s = NextSendable(skip);  // held: a callback may drop the stream from the map
      std::array<ngtcp2_vec, kMaxIov> iov;
      std::size_t niov = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      int64_t sid = -1;
      bool allGiven = false;
      if (s) {
        sid = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t off = s->sendBase;
        for (auto& chunk : s->sendq) {
          uint64_t end = off + chunk.size();
          if (end > s->sendNext && niov < kMaxIov) {
            std::size_t skipBytes = static_cast<std::size_t>(s->sendNext > off ? s->sendNext - off : 0);
            iov[niov].base = reinterpret_cast<uint8_t*>(chunk.data()) + skipBytes;
            iov[niov].len = chunk.size() - skipBytes;
            ++niov;
          }
          off = end;
        }
        allGiven = niov < kMaxIov || off == s->sendEnd;
        // FIN rides on the last data, or alone as an empty STREAM frame: never RESET_STREAM for a close.
        if (s->finQueued && allGiven) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ndatalen, flags,
                                              sid, iov.data(), niov, ts);
      if (s && ndatalen >= 0) Account(*s, static_cast<uint64_t>(ndatalen), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          skip.insert(sid);
          continue;
        }
        Fatal(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) break;
      SendPacket(pkt.data(), static_cast<std::size_t>(nwrite));
      ++packets;
    }
    // No pacing before the handshake completes: without an RTT sample the rate comes from the 333 ms initial
    // RTT (RFC 9002 section 6.2.2), so the padded first Initial held the client's last flight (certificate and
    // Finished) for about 30 ms, past its own PTO, and every dial paid that before the server had a connection.
    if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    ArmTimer();
    if (more) PostFlush();
  }

  // Sends what a posted flush would, now: whatever ends or resets a stream or the connection keeps the order
  // of the bytes written before it.
  void FlushPending() {
    if (flushPosted) Flush();
  }

  void Account(Stream::State& s, uint64_t n, bool finAsked) {
    s.sendNext += n;
    if (finAsked && s.sendNext == s.sendEnd) s.finSent = true;
  }

  // Writes smaller than a packet and FIN only queue and post this: what one turn of the executor wrote (a
  // length and its bytes, a message and its FIN) then leaves in one packet instead of one per call, each of
  // which cost the peer a wake-up and an acknowledgement.
  void PostFlush() {
    if (flushPosted) return;
    flushPosted = true;
    asio::post(ex, [self = shared_from_this()] {
      self->flushPosted = false;
      self->Flush();
    });
  }

  // Re-arming on every flush cost a timerfd update per packet; a pending wake-up that comes earlier than
  // needed is kept instead (an early expiry handling is a no-op that re-arms), only an earlier one re-arms.
  void ArmTimer() {
    if (closed) return;
    auto at = ngtcp2_conn_get_expiry(conn);
    if (at == UINT64_MAX || at >= armedAt) return;
    armedAt = at;
    if (at <= Now()) {
      // Already due (pacing, a pending acknowledgement): run it from the queue, not through the timer.
      asio::post(ex, [self = shared_from_this(), at] {
        if (self->closed || self->armedAt != at) return;
        self->armedAt = UINT64_MAX;
        self->OnExpiry();
      });
      return;
    }
    expiry.expires_at(FromTstamp(at));
    expiry.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
      if (ec || self->closed || self->armedAt != at) return;
      self->armedAt = UINT64_MAX;
      self->OnExpiry();
    });
  }

  void OnExpiry() {
    int rv = ngtcp2_conn_handle_expiry(conn, Now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      SetClosed(CloseInfo{false, false, 0, "idle timeout"},
                ErrTimeout.WithMessage("quic: idle timeout: no recent network activity"));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      SetClosed(CloseInfo{false, false, 0, "handshake timeout"}, ErrTimeout.WithMessage("quic: handshake timeout"));
      return;
    }
    if (rv != 0) {
      Fatal(rv);
      return;
    }
    Flush();
  }

  // --- packets in ------------------------------------------------------------------------------------------

  void OnPacket(const uint8_t* data, std::size_t len, const udp::endpoint& from);

  std::string TLSFailureText() {
    std::string text = "quic: tls handshake failed";
    unsigned status = gnutls_session_get_verify_cert_status(tls);
    if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += ": certificate verification: ";
        text.append(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
      return text;
    }
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert != 0) {
      const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
      text += fmt::format(": alert {}", name ? name : std::to_string(alert));
    }
    return text;
  }

  // A fatal library error: tell the peer (transport close) and end.
  void Fatal(int rv) {
    if (closed) return;
    ngtcp2_connection_close_error ccerr;
    std::string text;
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      text = TLSFailureText();
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      text = fmt::format("quic: {}", ngtcp2_strerror(rv));
    }
    if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_DRAINING) WriteClose(ccerr);
    SetClosed(CloseInfo{false, false, ccerr.error_code, text}, ErrConnectionClosed.WithMessage(text));
  }

  void WriteClose(const ngtcp2_connection_close_error& ccerr) {
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, Now());
    if (n > 0) SendPacket(pkt.data(), static_cast<std::size_t>(n));
  }

  void PeerClosed() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    CloseInfo info;
    info.byPeer = true;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    std::string text = fmt::format("quic: connection closed by peer ({} error {}): {}",
                                   info.application ? "application" : "transport", info.code, info.reason);
    SetClosed(std::move(info), ErrConnectionClosed.WithMessage(text));
  }

  void Close(uint64_t code, std::string_view reason) {
    if (closed || !conn) return;
    FlushPending();
    if (closed) return;
    auto cut = CutUTF8(reason, kMaxCloseReason);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
    WriteClose(ccerr);
    std::string text = fmt::format("quic: connection closed (application error {}): {}", code, cut);
    SetClosed(CloseInfo{false, true, code, std::string(cut)}, ErrConnectionClosed.WithMessage(text));
  }

  void SetClosed(CloseInfo info, Error err) {
    if (closed) return;
    closed = std::move(info);
    closeErr = std::move(err);
    streamsLeft.store(0, std::memory_order_relaxed);
    expiry.cancel();
    acceptors.WakeAll();
    openers.WakeAll();
    handshakeWaiters.WakeAll();
    for (auto& [id, s] : streams) {
      s->readers.WakeAll();
      s->writers.WakeAll();
    }
    for (auto& s : incoming) {
      s->readers.WakeAll();
      s->writers.WakeAll();
    }
    if (ownSocket) {
      boost::system::error_code ec;
      sock->close(ec);
    } else {
      UnregisterAll();
    }
  }
};

namespace {

asio::awaitable<void> ClientReadLoop(std::shared_ptr<Connection::Impl> self) {
  std::vector<uint8_t> buf(64 * 1024);
  auto sock = self->sock;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (self->closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // ICMP unreachable on the connected socket: before the handshake nobody answers, so fail fast.
      if (ec == asio::error::connection_refused && !self->handshakeDone) {
        self->SetClosed(CloseInfo{false, false, 0, "connection refused"},
                        ErrConnectionClosed.WithMessage("quic: dial: connection refused"));
        break;
      }
      continue;
    }
    self->OnPacket(buf.data(), n, self->remote);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  asio::any_io_executor ex;
  std::shared_ptr<udp::socket> sock;
  udp::endpoint local;
  TLSConfig tls;
  Config cfg;
  std::shared_ptr<Credentials> creds;
  std::map<std::string, std::shared_ptr<Connection::Impl>> byCID;
  std::deque<std::shared_ptr<Connection::Impl>> ready;
  WaitList acceptors;
  bool closed = false;

  explicit Impl(asio::any_io_executor e) : ex(e) {}

  static std::string Key(const uint8_t* d, std::size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

  void OnDatagram(const uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCIDLen);
    if (rv != 0) return;  // unparsable, or a version we do not speak: dropped
    auto it = byCID.find(Key(vc.dcid, vc.dcidlen));
    if (it != byCID.end()) {
      auto c = it->second;
      c->OnPacket(data, len, from);
      return;
    }
    if (closed) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto c = std::make_shared<Connection::Impl>(ex);
    c->server = true;
    c->cfg = cfg;
    c->sock = sock;
    c->local = local;
    c->remote = from;
    c->creds = creds;
    c->listener = weak_from_this();
    if (!c->Init(tls, &hd)) return;
    c->OnPacket(data, len, from);
  }

  void Announce(const std::shared_ptr<Connection::Impl>& c) {
    if (closed) {
      c->Close(0, "listener closed");
      return;
    }
    ready.push_back(c);
    acceptors.WakeAll();
  }

  void Shutdown() {
    closed = true;
    acceptors.WakeAll();
    std::vector<std::shared_ptr<Connection::Impl>> all;
    for (auto& [k, c] : byCID) all.push_back(c);
    for (auto& c : ready) all.push_back(c);
    ready.clear();
    for (auto& c : all) c->Close(0, "listener closed");
    byCID.clear();
    boost::system::error_code ec;
    sock->close(ec);
  }
};

void Connection::Impl::RegisterCID(const ngtcp2_cid& cid) {
  if (auto l = listener.lock()) l->byCID[Listener::Impl::Key(cid.data, cid.datalen)] = shared_from_this();
}

void Connection::Impl::UnregisterCID(const ngtcp2_cid& cid) {
  if (auto l = listener.lock()) {
    auto it = l->byCID.find(Listener::Impl::Key(cid.data, cid.datalen));
    if (it != l->byCID.end() && it->second.get() == this) l->byCID.erase(it);
  }
}

void Connection::Impl::UnregisterAll() {
  if (auto l = listener.lock()) std::erase_if(l->byCID, [this](const auto& kv) { return kv.second.get() == this; });
}

void Connection::Impl::OnPacket(const uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (closed) return;
  auto keep = shared_from_this();  // the listener may drop its entry while we run
  udp::endpoint l = local, r = from;
  ngtcp2_path path;
  Path(path, l, r);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, Now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      PeerClosed();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      SetClosed(CloseInfo{false, false, 0, "dropped"}, ErrConnectionClosed.WithMessage("quic: connection dropped"));
    } else if (rv != NGTCP2_ERR_DISCARD_PKT) {
      Fatal(rv);
    }
    return;
  }
  streamsLeft.store(ngtcp2_conn_get_streams_bidi_left(conn), std::memory_order_relaxed);
  if (handshakeDone) {
    handshakeWaiters.WakeAll();
    // The name was already checked by the verifier; the protocol is checked here because a server may ignore
    // ALPN altogether.
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kALPN) {
      Close(NGTCP2_APPLICATION_ERROR, "no application protocol");
      closeErr = ErrConnectionClosed.WithMessage("quic: tls: peer did not select ALPN \"KAVREN\"");
      return;
    }
    if (server && !announced) {
      announced = true;
      if (auto lst = listener.lock()) lst->Announce(keep);
    }
  }
  Flush();
}

// ---------------------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_) impl_->Close(0, "");
}

asio::awaitable<Result<StreamPtr>> Connection::OpenStream(base::ContextPtr ctx) {
  auto& c = *impl_;
  for (;;) {
    if (c.closed) co_return Fail(c.closeErr);
    if (ctx->Done()) co_return Fail(CtxError(ctx, "open stream"));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      auto st = c.NewStream(id);
      co_return std::make_shared<Stream>(shared_from_this(), st);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv)));
    // At the peer's limit: wait for MAX_STREAMS.
    co_await WaitOn(c.openers, Clock::time_point::max(), ctx);
  }
}

asio::awaitable<Result<StreamPtr>> Connection::AcceptStream(base::ContextPtr ctx) {
  auto& c = *impl_;
  for (;;) {
    if (!c.incoming.empty()) {
      auto st = c.incoming.front();
      c.incoming.pop_front();
      co_return std::make_shared<Stream>(shared_from_this(), st);
    }
    if (c.closed) co_return Fail(c.closeErr);
    if (ctx->Done()) co_return Fail(CtxError(ctx, "accept stream"));
    co_await WaitOn(c.acceptors, Clock::time_point::max(), ctx);
  }
}

void Connection::CloseWithError(uint64_t code, std::string_view reason) { impl_->Close(code, reason); }

bool Connection::HasEnded() const { return impl_->closed.has_value(); }

uint64_t Connection::StreamsLeft() const { return impl_->streamsLeft.load(std::memory_order_relaxed); }

std::optional<CloseInfo> Connection::CloseReason() const { return impl_->closed; }

Result<std::string> Connection::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                     std::size_t length) const {
  if (!impl_->handshakeDone) return Fail(std::string("quic: export keying material: handshake not complete"));
  std::string out(length, '\0');
  int rv = gnutls_prf_rfc5705(impl_->tls, label.size(), label.data(), context.size(), context.data(), length,
                              out.data());
  if (rv != 0) return Fail("quic: export keying material: " + GnutlsText(rv));
  return out;
}

std::string Connection::LocalAddr() const { return EndpointText(impl_->local); }
std::string Connection::RemoteAddr() const { return EndpointText(impl_->remote); }
asio::any_io_executor Connection::Executor() const { return impl_->ex; }

// ---------------------------------------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

Stream::~Stream() {
  auto& c = conn_->impl();
  st_->handleGone = true;
  if (c.closed || st_->closed) return;
  c.FlushPending();
  if (c.closed || st_->closed) return;
  // Dropped without finishing: abort what is still open, so the stream ends and its credit returns.
  if (!st_->finQueued && !st_->localReset) {
    st_->localReset = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, st_->id, 0);
  }
  if (!st_->recvFin && !st_->peerReset) ngtcp2_conn_shutdown_stream_read(c.conn, st_->id, 0);
  // Bytes received but never read still hold flow-control credit: return it.
  std::size_t unread = st_->recv.size() - st_->recvPos;
  if (unread > 0) {
    ngtcp2_conn_extend_max_offset(c.conn, unread);
    st_->recv.clear();
    st_->recvPos = 0;
  }
  c.PostFlush();
}

asio::awaitable<Result<std::size_t>> Stream::ReadSome(std::span<char> buf) {
  auto& c = conn_->impl();
  auto& s = *st_;
  for (;;) {
    std::size_t avail = s.recv.size() - s.recvPos;
    if (avail > 0 && !buf.empty()) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), s.recv.data() + s.recvPos, n);
      s.recvPos += n;
      if (s.recvPos == s.recv.size()) {
        s.recv.clear();
        s.recvPos = 0;
      }
      // Consumed: grant the peer the same amount again (stream and connection windows).
      if (!c.closed && !s.closed) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
        c.PostFlush();
      }
      co_return n;
    }
    if (s.peerReset) co_return Fail(ErrStreamReset.WithMessage(fmt::format("quic: stream reset by peer (code {})", *s.peerReset)));
    if (s.recvFin) co_return Fail(net::ErrEOF);
    if (s.readAborted) co_return Fail(ErrStreamReset.WithMessage("quic: read on a reset stream"));
    if (c.closed) co_return Fail(c.closeErr);
    if (s.closed) co_return Fail(net::ErrEOF);
    if (Clock::now() >= s.readDeadline) co_return Fail(ErrTimeout.WithMessage("quic: stream read timeout"));
    co_await WaitOn(s.readers, s.readDeadline);
  }
}

asio::awaitable<Status> Stream::WriteAll(std::string_view data) {
  auto& c = conn_->impl();
  auto& s = *st_;
  while (true) {
    if (c.closed) co_return Fail(c.closeErr);
    if (s.localReset || s.closed) co_return Fail(ErrStreamReset.WithMessage("quic: write on a reset stream"));
    if (s.peerStopSending) {
      co_return Fail(ErrStreamReset.WithMessage(fmt::format("quic: peer stopped reading (code {})", *s.peerStopSending)));
    }
    if (s.finQueued) co_return Fail(std::string("quic: write after close"));
    if (data.empty()) co_return base::Ok();
    // Queue what fits in the send buffer; the rest waits for acknowledgements to free room.
    std::size_t queued = static_cast<std::size_t>(s.sendEnd - s.sendBase);
    if (queued < c.cfg.sendBuffer) {
      std::size_t n = std::min(data.size(), c.cfg.sendBuffer - queued);
      std::size_t done = 0;
      while (done < n) {
        // Chunks handed to ngtcp2 must not move until acknowledged: append only within reserved capacity.
        if (s.sendq.empty() || s.sendq.back().size() >= s.sendq.back().capacity()) {
          s.sendq.emplace_back();
          s.sendq.back().reserve(std::clamp<std::size_t>(n - done, 4096, kChunk));
        }
        auto& chunk = s.sendq.back();
        std::size_t take = std::min(chunk.capacity() - chunk.size(), n - done);
        chunk.append(data.data() + done, take);
        done += take;
        s.sendEnd += take;
      }
      data.remove_prefix(n);
      // A packet's worth gains nothing by waiting (see PostFlush): bulk data leaves at once, as posting its
      // flushes too cost a 1 GiB stream a fifth more timer updates.
      if (s.sendEnd - s.sendNext >= ngtcp2_conn_get_max_tx_udp_payload_size(c.conn)) {
        c.Flush();
      } else {
        c.PostFlush();
      }
      continue;
    }
    if (Clock::now() >= s.writeDeadline) co_return Fail(ErrTimeout.WithMessage("quic: stream write timeout"));
    co_await WaitOn(s.writers, s.writeDeadline);
  }
}

asio::awaitable<Status> Stream::CloseWrite() {
  auto& c = conn_->impl();
  auto& s = *st_;
  if (s.finQueued) co_return base::Ok();
  if (c.closed) co_return Fail(c.closeErr);
  if (s.localReset) co_return Fail(ErrStreamReset.WithMessage("quic: close on a reset stream"));
  s.finQueued = true;
  c.PostFlush();
  co_return base::Ok();
}

void Stream::Close() { Reset(0); }

void Stream::Reset(uint64_t code) {
  auto& c = conn_->impl();
  auto& s = *st_;
  if (c.closed || s.closed) return;
  c.FlushPending();
  if (c.closed || s.closed) return;
  if (!s.finSent && !s.localReset) {
    s.localReset = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  }
  if (!s.recvFin && !s.peerReset) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  s.readAborted = true;
  s.readers.WakeAll();
  s.writers.WakeAll();
  c.PostFlush();
}

asio::any_io_executor Stream::GetExecutor() { return conn_->Executor(); }
std::string Stream::RemoteAddr() const { return conn_->RemoteAddr(); }
std::string Stream::LocalAddr() const { return conn_->LocalAddr(); }
int64_t Stream::ID() const { return st_->id; }

void Stream::SetReadDeadline(Clock::time_point t) {
  st_->readDeadline = t;
  st_->readers.WakeAll();
}
void Stream::SetWriteDeadline(Clock::time_point t) {
  st_->writeDeadline = t;
  st_->writers.WakeAll();
}
void Stream::SetDeadline(Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

// ---------------------------------------------------------------------------------------------------------
// Dial

asio::awaitable<Result<ConnectionPtr>> Dial(asio::any_io_executor ex, base::ContextPtr ctx, std::string_view hostPort,
                                            const TLSConfig& tls, const Config& cfg) {
  auto hp = base::SplitHostPort(hostPort);
  if (!hp) co_return Fail(hp.error().Wrap("quic: dial: "));
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) {
    co_return Fail(fmt::format("quic: dial: resolve {}: {}", hp->first, rec ? rec.message() : "no address"));
  }
  if (ctx->Done()) co_return Fail(CtxError(ctx, "dial"));
  auto creds = LoadCredentials(tls);
  if (!creds) co_return Fail(creds.error());

  auto c = std::make_shared<Connection::Impl>(ex);
  c->cfg = cfg;
  c->creds = *creds;
  c->remote = results.begin()->endpoint();
  c->sock = std::make_shared<udp::socket>(ex);
  c->ownSocket = true;
  boost::system::error_code ec;
  c->sock->open(c->remote.protocol(), ec);
  if (!ec) c->sock->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  if (!ec) c->sock->connect(c->remote, ec);
  if (!ec) c->local = c->sock->local_endpoint(ec);
  if (ec) co_return Fail(fmt::format("quic: dial {}: {}", hostPort, ec.message()));
  if (auto st = c->Init(tls, nullptr); !st) co_return Fail(st.error());

  asio::co_spawn(ex, ClientReadLoop(c), asio::detached);
  c->Flush();
  while (!c->handshakeDone && !c->closed) {
    if (ctx->Done()) {
      Error err = CtxError(ctx, "dial");
      c->Close(0, "");
      co_return Fail(err);
    }
    co_await WaitOn(c->handshakeWaiters, Clock::time_point::max(), ctx);
  }
  if (c->closed) co_return Fail(c->closeErr);
  co_return std::make_shared<Connection>(c);
}

// ---------------------------------------------------------------------------------------------------------
// Listener

namespace {

asio::awaitable<void> ListenerReadLoop(std::shared_ptr<Listener::Impl> self) {
  std::vector<uint8_t> buf(64 * 1024);
  auto sock = self->sock;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !sock->is_open()) break;
      continue;
    }
    self->OnDatagram(buf.data(), n, from);
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { impl_->Shutdown(); }

Result<std::unique_ptr<Listener>> Listener::Listen(asio::any_io_executor ex, std::string_view hostPort,
                                                   const TLSConfig& tls, const Config& cfg) {
  auto hp = base::SplitHostPort(hostPort);
  if (!hp) return Fail(hp.error().Wrap("quic: listen: "));
  auto ip = base::ParseAddr(hp->first.empty() ? "0.0.0.0" : hp->first);
  if (!ip) return Fail(ip.error().Wrap("quic: listen: "));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip->String(), ec);
  if (ec) return Fail(fmt::format("quic: listen {}: {}", hostPort, ec.message()));
  int port = 0;
  try {
    port = std::stoi(hp->second);
  } catch (...) {
    return Fail(fmt::format("quic: listen {}: bad port", hostPort));
  }
  if (port < 0 || port > 65535) return Fail(fmt::format("quic: listen {}: bad port", hostPort));
  auto creds = LoadCredentials(tls);
  if (!creds) return Fail(creds.error());
  auto impl = std::make_shared<Impl>(ex);
  impl->tls = tls;
  impl->cfg = cfg;
  impl->creds = *creds;
  impl->sock = std::make_shared<udp::socket>(ex);
  udp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl->sock->open(ep.protocol(), ec);
  if (!ec) impl->sock->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  if (!ec) impl->sock->bind(ep, ec);
  if (!ec) impl->local = impl->sock->local_endpoint(ec);
  if (ec) return Fail(fmt::format("quic: listen {}: {}", hostPort, ec.message()));
  asio::co_spawn(ex, ListenerReadLoop(impl), asio::detached);
  return std::unique_ptr<Listener>(new Listener(impl));
}

asio::awaitable<Result<ConnectionPtr>> Listener::Accept(base::ContextPtr ctx) {
  auto& l = *impl_;
  for (;;) {
    while (!l.ready.empty()) {
      auto c = l.ready.front();
      l.ready.pop_front();
      if (!c->closed) co_return std::make_shared<Connection>(c);
    }
    if (l.closed) co_return Fail(std::string("quic: listener closed"));
    if (ctx->Done()) co_return Fail(CtxError(ctx, "accept"));
    co_await WaitOn(l.acceptors, Clock::time_point::max(), ctx);
  }
}

std::string Listener::LocalAddr() const { return EndpointText(impl_->local); }

void Listener::Close() {
  impl_->closed = true;
  impl_->acceptors.WakeAll();
}

}  // namespace kavren::transport::quic
