// The TLS branch of start-up: the public listener (one socket per worker on the one port), the PROXY wrapper,
// the certificate source, the SNI router with its "*" route to the handler chain, and the HTTP server fed by
// the router's hand-off listener on the accepting worker.
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/core.h>

#include "acme/admin.h"
#include "acme/observe.h"
#include "acme/warmup.h"
#include "agent/client.h"
#include "ingress/edge.h"
#include "base/duration.h"
#include "base/netip.h"
#include "base/strings.h"
#include "cmd/ingress/debug.h"
#include "cmd/ingress/startup.h"
#include "ingress/certwatch/certwatch.h"
#include "ingress/frontdoor/sni_router.h"
#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "net/tls/server_context.h"
#include "net/tls/settings.h"

namespace kavren::cmd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace frontdoor = ingress::frontdoor;

constexpr std::size_t kMaxRelayedConnections = 4096;

// The certificate in use for a handshake: installed on each connection from the TLS library's certificate
// callback, so a reloaded pair serves new connections at once.
using CertificateSource = std::function<base::Result<net::tls::CertificatePtr>()>;

int UseCurrentCertificate(SSL* ssl, void* arg) {
  auto* source = static_cast<CertificateSource*>(arg);
  auto cert = (*source)();
  if (!cert) return 0;
  return (*cert)->UseOn(ssl) ? 1 : 0;
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The public listener: one listening socket per worker, all bound to the listen address with SO_REUSEPORT,
// so that the kernel spreads new connections over the workers and each is accepted, handshaken and served on
// the worker that owns its socket, with no hop through another thread. The first bind decides the address
// (a port of 0 becomes the one the kernel chose) and reports a busy or invalid one as "listen_error".
std::vector<tcp::acceptor> OpenListeners(Process& p, const frontdoor::SNIRouterOptions& ro) {
  auto hp = base::SplitHostPort(p.cfg.ListenAddr);
  if (!hp) p.logger.Fatal("listen_error", {{"error", hp.error()}});
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  auto port = base::ParseUint(hp->second, 16);
  if (!port) {
    p.logger.Fatal("listen_error", {{"error", base::Errorf("listen tcp {}: invalid port", p.cfg.ListenAddr)}});
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    // A host name ("localhost"): the listener takes one of its addresses, an IPv4 one when it has one.
    tcp::resolver resolver(p.control.Context());
    auto found = resolver.resolve(host, hp->second, tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      p.logger.Fatal("listen_error", {{"error", base::Errorf("listen tcp {}: lookup {}: {}", p.cfg.ListenAddr, host,
                                                             ec ? ec.message() : "no address")}});
    }
    addr = found.begin()->endpoint().address();
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v4()) {
        addr = entry.endpoint().address();
        break;
      }
    }
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(*port));
  auto fail = [&](const boost::system::error_code& e) {
    p.logger.Fatal("listen_error", {{"error", base::Errorf("listen tcp {}: {}", p.cfg.ListenAddr, e.message())}});
  };
  if (ep.port() != 0) {
    // SO_REUSEPORT would let this node join a port that another one (of the same user) already listens on
    // and take half its connections: a plain bind first finds such a port taken, as it always did.
    tcp::acceptor probe(p.control.Context());
    probe.open(ep.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (ec) fail(ec);
    probe.close(ec);
  }
  std::vector<tcp::acceptor> listeners;
  listeners.reserve(p.workers.Size());
  for (std::size_t i = 0; i < p.workers.Size(); ++i) {
    tcp::acceptor& acceptor = listeners.emplace_back(p.workers.At(i));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) frontdoor::SNIRouter::PrepareListener(acceptor, ro.tcpKeepAlive);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && i == 0) ep = acceptor.local_endpoint(ec);
    if (ec) fail(ec);
  }
  return listeners;
}

std::optional<frontdoor::ProxyPolicy> ProxyPolicyFor(Process& p) {
  if (!p.ingressCfg.ProxyProtocolEnabled) return std::nullopt;
  if (p.ingressCfg.ProxyProtocolAllowedCIDRs.empty()) {
    p.logger.Warn("proxy_protocol_no_trusted_cidrs", {{"action", "headers_ignored"}});
  }
  frontdoor::ProxyPolicy policy;
  policy.trusted = p.ingressCfg.ProxyProtocolAllowedCIDRs;
  p.logger.Info("proxy_protocol_enabled", {{"allowed_cidrs", policy.trusted.size()}});
  return policy;
}

net::http::ServerOptions ServerOptionsFor(Process& p) {
  net::http::ServerOptions o;
  o.workers = &p.workers;
  o.enableHTTP2 = p.ingressCfg.HTTP2Enabled;
  if (o.enableHTTP2) {
    auto h2 = net::tls::H2ServerConfigFromEnv();
    o.http2.maxConcurrentStreams = h2.MaxConcurrentStreams;
    o.http2.maxReadFrameSize = h2.MaxReadFrameSize;
    o.http2.idleTimeout = net::tls::SecondsToDuration(h2.IdleTimeout);
    o.http2.readIdleTimeout = net::tls::SecondsToDuration(h2.ReadIdleTimeout);
  }
  return o;
}

// HTTP/2 stays on only when the HTTP/2 library takes the SETTINGS the server would open each connection
// with; otherwise error "http2_configure_error" and the front door speaks HTTP/1.1 only (ALPN offers no "h2",
// so no client waits for a preface that never comes).
void ConfigureHTTP2(Process& p) {
  if (!p.ingressCfg.HTTP2Enabled) return;
  if (auto st = net::http::CheckHTTP2Settings(ServerOptionsFor(p)); !st) {
    p.logger.Error("http2_configure_error", {{"error", st.error()}});
    p.ingressCfg.HTTP2Enabled = false;
  }
}

// The router's options, made once: the listeners are prepared with the same ones the router serves with.
frontdoor::SNIRouterOptions RouterOptionsFor() {
  frontdoor::SNIRouterOptions ro;
  ro.maxConcurrent = kMaxRelayedConnections;
  return ro;
}

// The SNI router with its "*" route to the handler chain, the HTTP server on its hand-off listener.
void ServeFrontDoor(Process& p, std::vector<tcp::acceptor> listeners, const frontdoor::SNIRouterOptions& ro,
                    frontdoor::Handshaker handshake) {
  p.router = std::make_shared<frontdoor::SNIRouter>(std::move(handshake), ro);
  p.router->AddRoute({"*", "http", p.chain.head, nullptr});
  InstallL4Routes(p);
  auto* logger = &p.logger;
  p.httpServer = std::make_shared<net::http::Server>(
      ServerOptionsFor(p), p.chain.head, [logger](std::string_view event, const base::Error& err) {
        // Handshake failures and client resets are routine on a public port; handler errors are not, nor
        // HTTP/2 settings refused (checked at start-up, so never expected here).
        if (event == "http_handler_error") logger->Error("http_server_error", {{"error", err}});
        if (event == "http2_configure_error") logger->Error("http2_configure_error", {{"error", err}});
      });
  p.listeners = std::move(listeners);
  // The server takes each handshaken connection on the worker that accepted it (it runs there already).
  auto server = p.httpServer;
  p.router->HTTPListener().ServeInPlace([server](frontdoor::HandedOff c) {
    server->ServeConn(std::move(c.stream), std::move(c.tls), std::move(c.remoteAddr));
  });
}

void StartRouter(Process& p) {
  auto router = p.router;
  asio::co_spawn(p.control.Context(), [&p, router]() -> asio::awaitable<void> {
    auto st = co_await router->Serve(p.stop.Ctx(), p.listeners);
    if (!st && !base::Is(st.error(), base::ErrCanceled)) {
      p.logger.Error("sni_router_error", {{"error", st.error()}});
    }
    // Nothing accepts any more (the stop signal ends the loops before the drain): open listeners would let
    // the kernel take new connections that then wait unanswered until the process ends. Closed, they are
    // refused at once, and those already queued are reset, so clients and health checks fail over.
    for (auto& listener : p.listeners) {
      asio::post(listener.get_executor(), [&listener] {
        boost::system::error_code ignored;
        listener.close(ignored);
      });
    }
  }, asio::detached);
}

void StartStatic(Process& p) {
  auto ro = RouterOptionsFor();
  auto listeners = OpenListeners(p, ro);
  ro.proxy = ProxyPolicyFor(p);

  std::string certFile = p.ingressCfg.CertFilePath.empty() ? p.cfg.TLSCert : p.ingressCfg.CertFilePath;
  std::string keyFile = p.ingressCfg.KeyFilePath.empty() ? p.cfg.TLSKey : p.ingressCfg.KeyFilePath;
  auto* logger = &p.logger;
  base::Duration interval = p.ingressCfg.CertWatchInterval;
  p.certWatcher = ingress::certwatch::Watcher::New(certFile, keyFile, interval, [logger, certFile, keyFile] {
    logger->Info("certificate_reloaded", {{"cert_file", certFile}, {"key_file", keyFile}});
  });
  if (auto st = p.certWatcher->Load(); !st) p.logger.Fatal("tls_cert_error", {{"error", st.error()}});

  auto alpn = net::tls::ingressTLSNextProtos(p.ingressCfg.HTTP2Enabled, false);
  auto tlsCtx = net::tls::ServerContext::FromFiles(certFile, keyFile, alpn);
  if (!tlsCtx) p.logger.Fatal("tls_cert_error", {{"error", tlsCtx.error()}});
  if (!net::tls::ApplyTLSSettings((*tlsCtx)->Native(), net::tls::TLSConfigFromEnv())) {
    p.logger.Fatal("tls_cert_error", {{"error", "tls: the TLS library refuses the default cipher suites"}});
  }
  // With a watch interval the watcher's current pair is served; without, the pair loaded once.
  auto watcher = p.certWatcher;
  static CertificateSource source;  // lives as long as the TLS context, i.e. the process
  source = [watcher] { return watcher->GetCertificate(); };
  SSL_CTX_set_cert_cb((*tlsCtx)->Native(), UseCurrentCertificate, &source);

  std::shared_ptr<net::tls::ServerContext> ctx = *tlsCtx;
  ServeFrontDoor(p, std::move(listeners), ro,
                 [ctx](tcp::socket socket, std::optional<tcp::endpoint> peer, std::optional<std::string>,
                       std::vector<std::string>,
                       base::Duration budget) -> asio::awaitable<base::Result<frontdoor::HandedOff>> {
                   auto accepted = co_await net::tls::Handshake(ctx, std::move(socket), budget, nullptr, peer);
                   if (!accepted) co_return base::Fail(accepted.error());
                   co_return frontdoor::HandedOff{std::move(accepted->stream), std::move(accepted->info), ""};
                 });
  if (interval > base::Duration(0)) {
    asio::co_spawn(p.control.Context(), [&p, watcher]() -> asio::awaitable<void> {
      auto st = co_await watcher->Start(p.stop.Ctx());
      if (!st) p.logger.Error("certwatch_error", {{"error", st.error()}});
    }, asio::detached);
  }
  if (p.certReporter) {
    auto reporter = p.certReporter;
    asio::co_spawn(p.control.Context(),
                   ingress::certwatch::observeStaticTLSCertificates(
                       p.stop.Ctx(), [watcher] { return watcher->GetCertificate(); },
                       [reporter](base::ContextPtr c, types::CertificateRequest r) {
                         return reporter->ReportIngressCertificate(std::move(c), std::move(r));
                       },
                       p.logger),
                   asio::detached);
  }

  p.logger.Info("sni_router_started", {{"listen_addr", p.cfg.ListenAddr}, {"acme", false}});
  StartDebugServer(p);
  StartRouter(p);
}

// The cache holds the account key and every certificate's private key, and keeps its directory 0700: one
// that others may enter was opened by hand, which is worth a warning (not a refusal, it is the operator's).
void WarnOpenACMECache(Process& p) {
  struct stat st {};
  if (p.cfg.ACMECacheDir.empty() || ::stat(p.cfg.ACMECacheDir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  p.logger.Warn("insecure_file_mode", {{"path", p.cfg.ACMECacheDir},
                                       {"mode", fmt::format("{:04o}", st.st_mode & 07777)},
                                       {"expected", "0700"},
                                       {"hint", "the ACME cache holds the account key and the certificates' keys"}});
}

// ACME mode: the host policy over the configured hosts, the cache and the Edge's routes; the manager
// (fatal "acme_manager_init_error"); the handshake reporter and wrapper; the warm-up; then the front door
// with the certificate chosen from the peeked ClientHello and "acme-tls/1" last in the ALPN list.
void StartACME(Process& p) {
  WarnOpenACMECache(p);
  auto staticHosts = std::make_shared<const acme::StaticHosts>(
      acme::buildStaticHosts(acme::parseDomains(p.cfg.ACMEDomains)));
  std::shared_ptr<ingress::Edge> edge = p.edge;
  auto policy = acme::acmeHostPolicy(staticHosts, p.cfg.ACMECacheDir, [edge](const std::string& h) {
    return edge ? edge->ACMERouteFor(h) : std::nullopt;
  });
  acme::ACMESettings settings;
  settings.CacheDir = p.cfg.ACMECacheDir;
  settings.Email = p.cfg.ACMEEmail;
  settings.EABKeyID = p.ingressCfg.ACMEEABKID;
  settings.EABHMACKey = p.ingressCfg.ACMEEABHMACKey;
  settings.Staging = p.ingressCfg.ACMEStaging;
  settings.DirectoryURL = p.ingressCfg.ACMEDirectoryURL;
  settings.CABundleFile = p.ingressCfg.ACMECABundle;
  auto manager = acme::buildACMEManager(policy, settings, p.stop.Ctx(), p.control.Executor(), &p.logger);
  if (!manager) p.logger.Fatal("acme_manager_init_error", {{"error", manager.error()}});
  p.acmeManager = *manager;

  acme::ReportFn report;
  if (p.certReporter) {
    auto client = p.certReporter;
    report = [client](base::ContextPtr c, types::CertificateRequest r) {
      return client->ReportIngressCertificate(std::move(c), std::move(r));
    };
  }
  auto reporter = acme::newACMERuntimeReporter(report, &p.logger, p.control.Executor());
  std::shared_ptr<acme::Manager> mgr = *manager;
  acme::CertificateFn inner = [mgr](acme::HelloInfo hello, base::ContextPtr ctx) {
    return mgr->GetCertificate(std::move(hello), std::move(ctx));
  };
  acme::CertificateFn callback =
      acme::observingACMEGetCertificate(inner, reporter, p.ingressCfg.ACMEChallengeType, &p.logger);
  auto routeHosts = [edge] { return edge ? edge->ACMEHosts() : std::vector<std::string>{}; };
  acme::WarmupOptions warmup;
  if (p.ingressCfg.ACMETestWarmupPeriod > base::Duration(0) || p.ingressCfg.ACMETestWarmupGap > base::Duration(0)) {
    if (p.ingressCfg.ACMETestWarmupPeriod > base::Duration(0)) warmup.Period = p.ingressCfg.ACMETestWarmupPeriod;
    if (p.ingressCfg.ACMETestWarmupGap > base::Duration(0)) warmup.Gap = p.ingressCfg.ACMETestWarmupGap;
    p.logger.Warn("acme_test_warmup_settings_in_use", {{"period", base::FormatDuration(warmup.Period)},
                                                       {"gap", base::FormatDuration(warmup.Gap)}});
  }
  asio::co_spawn(p.control.Context(),
                 acme::warmACMECerts(p.stop.Ctx(), inner, routeHosts, staticHosts, report, &p.logger, warmup),
                 asio::detached);

  auto ro = RouterOptionsFor();
  auto listeners = OpenListeners(p, ro);
  ro.proxy = ProxyPolicyFor(p);
  auto tlsCtx = net::tls::ServerContext::WithoutCertificate(
      net::tls::ingressTLSNextProtos(p.ingressCfg.HTTP2Enabled, true));
  if (!tlsCtx) p.logger.Fatal("acme_manager_init_error", {{"error", tlsCtx.error()}});
  if (!net::tls::ApplyTLSSettings((*tlsCtx)->Native(), net::tls::TLSConfigFromEnv())) {
    p.logger.Fatal("acme_manager_init_error", {{"error", "tls: the TLS library refuses the default cipher suites"}});
  }
  std::shared_ptr<net::tls::ServerContext> ctx = *tlsCtx;
  base::ContextPtr stopCtx = p.stop.Ctx();
  ServeFrontDoor(p, std::move(listeners), ro,
                 [ctx, callback, stopCtx](tcp::socket socket, std::optional<tcp::endpoint> peer,
                                          std::optional<std::string> serverName, std::vector<std::string> alpn,
                                 base::Duration budget) -> asio::awaitable<base::Result<frontdoor::HandedOff>> {
                   auto start = std::chrono::steady_clock::now();
                   acme::HelloInfo hello{serverName.value_or(""), std::move(alpn)};
                   // The wait for a first issuance counts against the ClientHello and handshake budget, and
                   // ends at once when the process stops.
                   auto wait = base::Context::WithTimeout(stopCtx, budget);
                   auto served = co_await callback(std::move(hello), wait);
                   auto left = budget - std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
                   if (!served || left <= base::Duration(0)) {
                     boost::system::error_code ec;
                     socket.close(ec);
                     co_return base::Fail(served ? base::Error("tls handshake: timeout") : served.error());
                   }
                   auto accepted = co_await net::tls::Handshake(ctx, std::move(socket), left, served->Cert, peer);
                   if (!accepted) co_return base::Fail(accepted.error());
                   if (served->Challenge) {
                     // RFC 8737 section 3: the validation ends with the handshake; nothing is served.
                     accepted->stream->Close();
                     co_return base::Fail("acme: validation handshake answered");
                   }
                   co_return frontdoor::HandedOff{std::move(accepted->stream), std::move(accepted->info), ""};
                 });

  const bool eab = !p.ingressCfg.ACMEEABKID.empty() && !p.ingressCfg.ACMEEABHMACKey.empty();
  p.logger.Info("sni_router_started", {{"listen_addr", p.cfg.ListenAddr},
                                       {"acme", true},
                                       {"acme_challenge_type", p.ingressCfg.ACMEChallengeType},
                                       {"acme_staging", p.ingressCfg.ACMEStaging},
                                       {"acme_eab", eab},
                                       {"acme_admin_enabled", !p.ingressCfg.ACMEForceRenewToken.empty()}});
  acme::ACMEAdminHandlers admin;
  admin.Token = p.ingressCfg.ACMEForceRenewToken;
  admin.CacheDir = p.cfg.ACMECacheDir;
  admin.Logger = &p.logger;
  admin.OnEvict = [mgr](const std::string& host) { mgr->Forget(host); };
  std::string path = p.chain.mux ? admin.Register(*p.chain.mux) : "";
  if (!path.empty()) {
    p.logger.Info("acme_admin_endpoints_enabled", {{"path", path}});
  } else {
    p.logger.Info("acme_admin_endpoints_disabled", {{"reason", "KAVREN_INGRESS_ACME_FORCE_RENEW_TOKEN is empty"}});
  }
  StartDebugServer(p);
  StartRouter(p);
}

}  // namespace

// Opens the public listener (fatal "listen_error") and serves through the SNI router in the chosen mode.
// Without a certificate source the process stops with fatal "tls_required".
void StartTLSFrontDoor(Process& p, TLSMode mode) {
  if (mode != TLSMode::kNone) ConfigureHTTP2(p);
  switch (mode) {
    case TLSMode::kNone:
      p.logger.Fatal("tls_required", {{"error", "tls is required"}});
    case TLSMode::kACME:
      p.workers.Start();
      StartACME(p);
      return;
    case TLSMode::kStatic:
      p.workers.Start();
      StartStatic(p);
      return;
  }
}

}  // namespace kavren::cmd
