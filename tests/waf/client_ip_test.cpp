// The WAF's client address, its trusted-internal test and the subnet key; a real nginx as the trusted front
// proxy in front of our HTTP server.
#include "waf/client_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/client_backend.h"
#include "net/http/http.h"
#include "support/fake_http.h"
#include "support/http_test_server.h"

namespace kavren::waf {
namespace {

namespace http = net::http;

// Each text must be a valid prefix, because the parse result is dereferenced without a check. A
// mistyped literal in a test would be undefined behaviour, not a failed expectation.
std::vector<base::Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<base::Prefix> out;
  for (const char* t : texts) out.push_back(*base::ParsePrefix(t));
  return out;
}

// Each vector element is added as its own header line, so {"a", "b"} makes two lines while {"a,
// b"} makes one line with two items. The tables below rely on that difference.
http::Request RequestFrom(std::string remoteAddr, const std::vector<std::string>& xff = {},
                          const std::vector<std::string>& realIP = {}) {
  http::Request r = testing::MakeRequest("GET", "/", std::move(remoteAddr));
  for (const std::string& v : xff) r.header.Add("X-Forwarded-For", v);
  for (const std::string& v : realIP) r.header.Add("X-Real-IP", v);
  return r;
}

// A bare address is expected to come back trimmed, unbracketed, in lower case and in its shortest
// form, with an IPv4-mapped address reduced to plain IPv4 and a zone kept. Text with a port, an
// unclosed bracket or too few octets gives no value.
TEST(CanonicalAddress, Texts) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {" 192.0.2.7 ", "192.0.2.7"},
      {"[::ffff:192.0.2.7]", "192.0.2.7"},
      {"2001:0DB8:0:0::0001", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"192.0.2.7:80", std::nullopt},
      {"[192.0.2.7", std::nullopt},
      {"1.2.3", std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalIPAddressString(c.in), c.want) << c.in;

  // Unlike the strict parse above, remoteAddrHost has an answer for every row: it drops the port,
  // and text that is no address comes back trimmed, as "junk:80" becomes "junk".
  struct HostCase {
    const char* remote;
    const char* want;
  } hosts[] = {
      {"10.0.0.5:41234", "10.0.0.5"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"192.0.2.1", "192.0.2.1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {" [fe80::1%eth0]:80 ", "fe80::1%eth0"},
      {"  not an address  ", "not an address"},
      {"junk:80", "junk"},
      {"", ""},
  };
  for (const HostCase& c : hosts) EXPECT_EQ(remoteAddrHost(c.remote), c.want) << c.remote;
}

TEST(ForwardedHeaders, TrustOnlyListedPeers) {
  const auto trusted = Prefixes({"10.0.0.0/8", "fe80::/10", "::ffff:172.16.0.0/108"});
  EXPECT_TRUE(shouldTrustForwardedHeaders("10.1.2.3", trusted));
  EXPECT_TRUE(shouldTrustForwardedHeaders(" 10.1.2.3 ", trusted));
  EXPECT_TRUE(shouldTrustForwardedHeaders("::ffff:10.1.2.3", trusted));
  EXPECT_TRUE(shouldTrustForwardedHeaders("172.16.0.9", trusted));  // a mapped network holds its IPv4 form
  EXPECT_TRUE(shouldTrustForwardedHeaders("fe80::1", trusted));
  EXPECT_FALSE(shouldTrustForwardedHeaders("fe80::1%eth0", trusted));  // a zoned peer is never a proxy
  // Loopback, private and link-local peers are believed only when listed.
  for (const char* peer : {"127.0.0.1", "::1", "192.168.1.1", "172.16.0.1", "169.254.1.1", "fd00::1"}) {
    EXPECT_FALSE(shouldTrustForwardedHeaders(peer, {})) << peer;
  }
  EXPECT_FALSE(shouldTrustForwardedHeaders("192.168.1.1", trusted));
  EXPECT_FALSE(shouldTrustForwardedHeaders("junk", trusted));
  EXPECT_FALSE(shouldTrustForwardedHeaders("", trusted));

  // The client is the first hop from the proxies' side that is not itself a proxy.
  EXPECT_EQ(firstForwardedIP("junk, 203.0.113.9, 10.0.0.1", trusted), "203.0.113.9");
  EXPECT_EQ(firstForwardedIP("198.51.100.1, 203.0.113.9", trusted), "203.0.113.9");
  // Empty items between commas are passed over, and the mapped hop is reported in IPv4 form.
  EXPECT_EQ(firstForwardedIP(" , ::ffff:203.0.113.9 ,, ", trusted), "203.0.113.9");
  EXPECT_EQ(firstForwardedIP("10.0.0.2, junk", trusted), "");
  EXPECT_EQ(firstForwardedIP("", trusted), "");
}

// getClientIP with 127.0.0.1, 10.0.0.0/8, fd00::/8 and fe80::1 as trusted proxies, unless the case says otherwise.
TEST(GetClientIP, Table) {
  // fe80::1 is listed exactly, so the zoned-peer row below fails to match because of its zone and
  // not because its address is absent.
  const auto trusted = Prefixes({"127.0.0.1/32", "10.0.0.0/8", "fd00::/8", "fe80::1/128"});
  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::string> xff, realIP;
    const char* want;
    bool noTrustList = false;
  } cases[] = {
      {"trusted loopback proxy: word and trusted hop skipped", "127.0.0.1:5000",
       {"not-an-ip, 203.0.113.9, 10.0.0.1"}, {}, "203.0.113.9"},
      {"public peer: headers ignored", "198.51.100.20:443", {"203.0.113.9"}, {"203.0.113.10"}, "198.51.100.20"},
      {"unlisted private peer: headers ignored", "192.168.1.5:80", {"203.0.113.9"}, {"203.0.113.10"},
       "192.168.1.5"},
      {"unlisted link-local peer", "169.254.0.9:80", {"127.0.0.1"}, {}, "169.254.0.9"},
      {"default empty list trusts no loopback peer", "127.0.0.1:5000", {"203.0.113.9"}, {"203.0.113.10"},
       "127.0.0.1", true},
      {"spoofed left part behind a trusted proxy", "10.0.0.5:80", {"127.0.0.1, 198.51.100.66, 203.0.113.7"}, {},
       "203.0.113.7"},
      {"a second line added by the proxy counts", "10.0.0.5:80", {"198.51.100.66", "203.0.113.7"}, {},
       "203.0.113.7"},
      {"only X-Real-IP", "10.0.0.5:80", {}, {"198.51.100.4"}, "198.51.100.4"},
      {"X-Forwarded-For gives nothing usable", "10.0.0.5:80", {"junk, 10.0.0.9"}, {"198.51.100.4"}, "198.51.100.4"},
      {"X-Real-IP as a list", "10.0.0.5:80", {}, {"198.51.100.4, 10.0.0.8"}, "198.51.100.4"},
      {"X-Forwarded-For wins over X-Real-IP", "10.0.0.5:80", {"203.0.113.7"}, {"198.51.100.4"}, "203.0.113.7"},
      {"neither header", "10.0.0.5:80", {}, {}, "10.0.0.5"},
      {"every hop trusted", "10.0.0.5:80", {"10.0.0.6, 127.0.0.1"}, {}, "10.0.0.5"},
      {"IPv4-mapped peer and hop", "[::ffff:10.0.0.5]:80", {"::ffff:203.0.113.9"}, {}, "203.0.113.9"},
      {"IPv4-mapped public peer", "[::ffff:192.0.2.7]:80", {"203.0.113.9"}, {}, "192.0.2.7"},
      {"IPv6 proxy, bracketed capital hop", "[fd00::1]:443", {" [2001:DB8::7] "}, {}, "2001:db8::7"},
      {"zoned peer is no proxy", "[fe80::1%eth0]:80", {"203.0.113.9"}, {}, "fe80::1%eth0"},
      {"zoned hop is a client", "10.0.0.5:80", {"fe80::2%eth1"}, {}, "fe80::2%eth1"},
      {"no port", "192.0.2.1", {"203.0.113.9"}, {}, "192.0.2.1"},
      {"no port, trusted", "10.0.0.5", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"not an address", "  not-an-address  ", {"203.0.113.9"}, {}, "not-an-address"},
  };
  for (const Case& c : cases) {
    http::Request r = RequestFrom(c.remote, c.xff, c.realIP);
    EXPECT_EQ(getClientIP(r, c.noTrustList ? std::vector<base::Prefix>{} : trusted), c.want) << c.name;
  }
}

// The peer is parsed once per request; a layer that rewrites the remote address afterwards is still seen.
TEST(GetClientIP, FollowsARemoteAddressChangedAfterTheFirstAnswer) {
  const auto trusted = Prefixes({"10.0.0.0/8"});
  // The same request object must serve all the calls below; a fresh one for each step could not
  // show a stale peer.
  http::Request r = RequestFrom("127.0.0.1:5000", {"203.0.113.9"}, {});
  EXPECT_EQ(getClientIP(r, trusted), "127.0.0.1");
  EXPECT_TRUE(IsTrustedInternalRequest(&r, trusted));
  r.remoteAddr = "10.0.0.5:80";
  EXPECT_EQ(getClientIP(r, trusted), "203.0.113.9");
  EXPECT_FALSE(IsTrustedInternalRequest(&r, trusted));
  r.remoteAddr = "[::ffff:198.51.100.2]:1";
  EXPECT_EQ(getClientIP(r, trusted), "198.51.100.2");
}

TEST(TrustedInternalRequest, OnlyLoopbackPeersAndVerifiedClientCertificates) {
  const auto loopbackProxy = Prefixes({"127.0.0.1/32"});
  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::string> xff;
    int tls;  // 0 none, 1 unverified, 2 verified chain, 3 verified flag without a chain
    bool listLoopbackProxy;
    bool want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:5000", {}, 0, false, true},
      {"::1", "[::1]:5000", {}, 0, false, true},
      {"mapped 127.0.0.1", "[::ffff:127.0.0.1]:5000", {}, 0, false, true},
      {"other loopback address", "127.0.0.2:5000", {}, 0, false, false},
      {"private peer", "10.0.0.5:5000", {}, 0, false, false},
      {"header claims loopback", "203.0.113.9:5000", {"127.0.0.1"}, 0, false, false},
      {"unlisted local caller's header is ignored", "127.0.0.1:5000", {"203.0.113.9"}, 0, false, true},
      {"TLS without client certificate", "203.0.113.9:5000", {}, 1, false, false},
      {"TLS with verified client chain", "203.0.113.9:5000", {}, 2, false, true},
      {"verified flag without a chain", "203.0.113.9:5000", {}, 3, false, false},
      {"local front proxy forwarding a public client", "127.0.0.1:5000", {"203.0.113.9"}, 0, true, false},
      {"local front proxy forwarding a junk item only", "127.0.0.1:5000", {"junk"}, 0, true, true},
      {"local front proxy, nothing forwarded", "127.0.0.1:5000", {}, 0, true, true},
  };
  for (const Case& c : cases) {
    http::Request r = RequestFrom(c.remote, c.xff);
    // Every row carries these credentials, so the rows expecting false also show that neither a
    // bearer token nor a session cookie makes a request internal.
    r.header.Set("Authorization", "Bearer anything");
    r.header.Set("Cookie", "session=admin");
    if (c.tls > 0) {
      r.tls.emplace();
      // Values 2 and 3 both set the flag but only 2 gets a chain, so the pair shows that the flag
      // alone is not enough.
      r.tls->peerVerified = c.tls >= 2;
      if (c.tls == 2) r.tls->peerChainDER = {"leaf-der"};
    }
    EXPECT_EQ(IsTrustedInternalRequest(&r, c.listLoopbackProxy ? loopbackProxy : std::vector<base::Prefix>{}),
              c.want)
        << c.name;
  }
  EXPECT_FALSE(IsTrustedInternalRequest(nullptr, {}));
}

// IPv4 is grouped by /24 and IPv6 by /64. The IPv6 key writes its first four groups without
// folding zeros, so 2001:db8::1 gives 2001:db8:0:0::/64. A zone is dropped, and everything
// unparsable shares the key "unknown".
TEST(SubnetKey, Texts) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"198.51.100.77", "198.51.100.0/24"},
      {"::ffff:198.51.100.77", "198.51.100.0/24"},
      {" 10.1.2.3 ", "10.1.2.0/24"},
      {"fd00:db8:a:b:c:d:e:f", "fd00:db8:a:b::/64"},
      {"2001:db8::1", "2001:db8:0:0::/64"},
      {"2001:DB8:00AB:0C00::", "2001:db8:ab:c00::/64"},
      {"fe80::1%eth0", "fe80:0:0:0::/64"},
      {"not an address", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipSubnetKey(c.ip), c.want) << c.ip;
    // The rate label must match the key text for the same input, including the "unknown" case.
    EXPECT_EQ(subnetRateLabel(c.ip), c.want) << c.ip;
  }
}

// ---- Behind a real nginx ----

// Sends one request to host:port from 127.0.0.1 with the extra header lines and returns the response body.
std::string GetFrom127001(const std::string& host, uint16_t port, const std::string& extraHeaders) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The port stays zero, so the system picks a free one; only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
  // This limits each single receive to ten seconds, so a silent server ends the read loop instead
  // of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The bind has to come before the connect, since it sets the source address that the server or
  // nginx will see as its peer.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to " + host);
  }
  // Each extra header line must end in CRLF, or the string must be empty, because it is pasted in
  // before the last header. "Connection: close" makes the end of the stream mark the end of the
  // answer.
  std::string req = "GET /whoami HTTP/1.1\r\nHost: app.example.com\r\n" + extraHeaders + "Connection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t body = resp.find("\r\n\r\n");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the status line.
  if (resp.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) throw std::runtime_error("bad answer: " + resp);
  return resp.substr(body + 4);
}

// nginx on 127.0.0.2, connecting to us from 127.0.0.2 and appending the peer it saw to X-Forwarded-For, is the
// one trusted proxy. Whatever a client at 127.0.0.1 writes into the forwarding headers, through nginx or
// straight to us, the WAF sees 127.0.0.1.
TEST(GetClientIPBehindNginx, SpoofedForwardingHeadersGiveTheRealClient) {
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nginx")) << "this test needs Debian's nginx (/usr/sbin/nginx)";
  const auto trusted = Prefixes({"127.0.0.2/32"});
  testing::HttpTestServerOptions opts;
  opts.tls = false;
  testing::HttpTestServer server(
      http::MakeHandler([&trusted](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
        const std::string client = getClientIP(r, trusted);
        // The body names the peer as well as the client, so an expectation also proves which route
        // the request took.
        const std::string body = client + " peer=" + remoteAddrHost(r.remoteAddr);
        // The client helper returns everything after the blank line undecoded, so the body needs a
        // plain length rather than chunked framing.
        w.Header().Set("Content-Length", std::to_string(body.size()));
        (void)co_await w.Write(body);
      }),
      opts);
  // The server must exist first, because its port goes into this configuration. proxy_bind gives
  // nginx the one address in the trusted list as its source.
  testing::NginxBackend nginx("location / {\n proxy_pass http://127.0.0.1:" + std::to_string(server.Port()) +
                                  ";\n proxy_bind 127.0.0.2;\n"
                                  " proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n }",
                              "", "127.0.0.2");

  const char* spoofs[] = {
      "",
      "X-Forwarded-For: 203.0.113.66\r\n",
      "X-Forwarded-For: 127.0.0.2\r\n",
      "X-Forwarded-For: 203.0.113.66, 198.51.100.1\r\nX-Real-IP: 203.0.113.67\r\n",
      "X-Forwarded-For: 203.0.113.66\r\nX-Forwarded-For: 198.51.100.1\r\n",
      "X-Real-IP: 203.0.113.67\r\n",
  };
  for (const char* spoof : spoofs) {
    EXPECT_EQ(GetFrom127001("127.0.0.2", nginx.Port(), spoof), "127.0.0.1 peer=127.0.0.2") << spoof;
    EXPECT_EQ(GetFrom127001("127.0.0.1", server.Port(), spoof), "127.0.0.1 peer=127.0.0.1") << spoof;
  }
}

}  // namespace
}  // namespace kavren::waf
