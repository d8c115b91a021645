// HTTP round trips over mesh service streams against in-process peers whose services answer with canned
// HTTP/1.1: bodies and HEAD, the early close of an endless body (bounded drain, then a reset the peer sees),
// the argument checks and texts, the response-head failure, the time-out that bounds obtaining a stream, and
// the pooled https-style round tripper reusing one stream for two requests, and a large body over TLS on a
// stream.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "harness.h"
#include "ingress/mesh/http.h"
#include "metrics/metrics.h"
#include "net/http/client.h"
#include "net/http/server.h"
#include "support/deadlines.h"
#include "support/http_test_server.h"

namespace kavren::ingress {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::kPeerMeshIP;
namespace http = net::http;

// What a peer service saw and did, shared with the test thread.
struct PeerLog {
  std::mutex mu;
  std::vector<std::string> heads;
  std::promise<std::string> endless;  // how the endless writer ended
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> uploaded{0};
  std::promise<std::string> upload;  // how the reading of an upload ended
  void AddHead(std::string h) {
    std::lock_guard l(mu);
    heads.push_back(std::move(h));
  }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu);
    return heads;
  }
};

// Reads one request head (and a Content-Length body) from s; "" at the end of the stream.
asio::awaitable<std::string> readRequest(quic::Stream& s, std::string& pending) {
  std::vector<char> buf(4096);
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending.substr(0, end + 4);
      std::size_t bodyLen = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
        bodyLen = std::stoul(head.substr(cl + 16));
      }
      if (pending.size() >= end + 4 + bodyLen) {
        std::string whole = pending.substr(0, end + 4 + bodyLen);
        pending.erase(0, end + 4 + bodyLen);
        co_return whole;
      }
    }
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return "";
    pending.append(buf.data(), *n);
  }
}

enum class Answer { Hello, HeadOnly, Endless, CloseAfterAck, Silent, Deaf };

// A service that answers every request on its stream (keep-alive) as `a` says.
std::function<asio::awaitable<void>(quic::StreamPtr)> service(Answer a, std::shared_ptr<PeerLog> log) {
  return [a, log](quic::StreamPtr s) -> asio::awaitable<void> {
    std::string pending;
    int served = 0;  // requests on this stream
    if (a == Answer::CloseAfterAck) {
      (void)co_await s->CloseWrite();
      co_return;
    }
    if (a == Answer::Deaf) {
      // Reads nothing, so the node's writer stalls on flow control; the stream is held past the test's bound.
      asio::steady_timer t(co_await asio::this_coro::executor, 120s);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    for (;;) {
      std::string req = co_await readRequest(*s, pending);
      if (req.empty()) break;
      log->AddHead(req);
      if (a == Answer::Silent) continue;  // never answers; holds the stream
      if (a == Answer::Hello) {
        std::string body = "hello " + std::to_string(++served);
        if (!co_await s->WriteAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nX-Peer: yes\r\n\r\n" + body)) {
          co_return;
        }
      } else if (a == Answer::HeadOnly) {
        // The length a GET would have, and no body bytes; the stream stays open.
        if (!co_await s->WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n")) co_return;
      } else {
        std::string chunk(16 * 1024, 'e');
        auto st = co_await s->WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        // Bounded: a node that never stops reading would end it after 256 MiB.
        for (int i = 0; st && i < 16 * 1024; ++i) {
          st = co_await s->WriteAll(chunk);
          if (st) log->written += chunk.size();
        }
        log->endless.set_value(st ? "ran out" : st.error().What());
        co_return;
      }
    }
    (void)co_await s->CloseWrite();
  };
}

// A shared QUIC stream as the unique stream our server takes.
class sharedStream final : public net::Stream {
 public:
  explicit sharedStream(quic::StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> b) override { return s_->ReadSome(b); }
  asio::awaitable<base::Status> WriteAll(std::string_view d) override { return s_->WriteAll(d); }
  asio::awaitable<base::Status> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  quic::StreamPtr s_;
};

// The peer's service as our own HTTP/2 server, spoken in clear text on the stream: GET answers with the
// request's facts, HEAD with a length and no body, "/endless" streams until the node stops it, and
// "/answer-first" answers before it reads the upload (slowly, so the node's flow-control window keeps
// opening), then streams.
struct H2Peer {
  std::shared_ptr<PeerLog> log = std::make_shared<PeerLog>();
  std::shared_ptr<http::Server> server;
  H2Peer() {
    auto l = log;
    auto handler = http::MakeHandler([l](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      const bool answerFirst = r.requestURI == "/answer-first";
      std::string body;
      if (r.body && !answerFirst) body = (co_await http::ReadAll(*r.body, 1 << 20)).value_or("body read failed");
      l->AddHead(r.method + " " + r.requestURI + " " + r.proto + " " + r.host + " " + body);
      if (answerFirst) {
        w.WriteHeader(200);
        (void)co_await w.Write("x");
        (void)co_await w.Flush();
        std::vector<char> buf(4096);
        std::string how = "ended";
        for (int i = 0; r.body && i < 64 * 1024; ++i) {  // bounded: 256 MiB at most
          auto n = co_await r.body->Read(buf);
          if (!n) {
            how = n.error().What();
            break;
          }
          if (*n == 0) break;
          l->uploaded += *n;
          asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
          (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        l->upload.set_value(how);
      }
      if (r.requestURI == "/endless" || answerFirst) {
        w.WriteHeader(200);
        std::string chunk(16 * 1024, 'e');
        base::Status st = base::Ok();
        for (int i = 0; st && i < 16 * 1024; ++i) {
          st = co_await w.Write(chunk);
          if (st) st = co_await w.Flush();
          if (st) l->written += chunk.size();
        }
        l->endless.set_value(st ? "ran out" : st.error().What());
        co_return;
      }
      w.Header().Set("Content-Length", "5");
      w.Header().Set("X-Peer", "h2");
      w.WriteHeader(200);
      if (r.method != "HEAD") (void)co_await w.Write("hello");
    });
    http::ServerOptions o;
    o.writeStallTimeout = base::Duration::zero();
    server = std::make_shared<http::Server>(o, handler);
  }
  ~H2Peer() { server->Close(); }
  std::function<asio::awaitable<void>(quic::StreamPtr)> Service() {
    auto srv = server;
    return [srv](quic::StreamPtr s) -> asio::awaitable<void> {
      http::TLSInfo alpn;
      alpn.alpn = "h2";
      srv->ServeConn(std::make_unique<sharedStream>(std::move(s)), alpn, "100.64.0.7:1");
      co_return;
    };
  }
};

struct Outcome {
  int status = 0;
  std::string body;
  std::string error;
  http::Header header;
};

base::ContextPtr meshCtx(std::string service = "svc-http") {
  auto ctx = base::Context::Background();
  if (!service.empty()) ctx = base::Context::WithValue(ctx, std::string(kServiceIDKey), std::move(service));
  return ctx;
}

// Sends req; reads at most `limit` body bytes, `chunk` at a time, then drops the body.
asio::awaitable<Outcome> send(http::RoundTripper& rt, http::ClientRequest& req, std::size_t limit,
                              std::size_t chunk = 16 * 1024) {
  Outcome o;
  auto r = co_await rt.RoundTrip(req);
  if (!r) {
    o.error = r.error().What();
    co_return o;
  }
  o.status = r->status;
  o.header = r->header;
  std::vector<char> buf(chunk);
  while (o.body.size() < limit) {
    auto n = co_await r->body->Read(buf);
    if (!n) {
      o.error = n.error().What();
      break;
    }
    if (*n == 0) break;
    o.body.append(buf.data(), *n);
  }
  co_return o;
}

// One round trip; reads at most `limit` body bytes, then drops the body.
asio::awaitable<Outcome> roundTrip(http::RoundTripper& rt, std::string method, std::string address,
                                   base::ContextPtr ctx, std::size_t limit = 1 << 20,
                                   std::string target = "/path?q=1") {
  http::ClientRequest req;
  req.method = std::move(method);
  req.address = std::move(address);
  req.target = std::move(target);
  req.host = "app.example";
  req.ctx = std::move(ctx);
  if (req.method == "POST") {
    req.body = http::StringBody("ping");
    req.contentLength = 4;
  }
  co_return co_await send(rt, req, limit);
}

std::string peerAddr() { return std::string(kPeerMeshIP) + ":80"; }

struct HTTPFixture {
  std::shared_ptr<PeerLog> log = std::make_shared<PeerLog>();
  std::shared_ptr<metrics::Metrics> m = metrics::NewWithRegistry("ingress", nullptr);
  std::unique_ptr<test::FakeMeshNode> peer;
  std::unique_ptr<Harness> h;
  explicit HTTPFixture(Answer a, std::map<std::string, unsigned char> acks = {}) {
    test::FakeBehaviour b;
    b.acks = std::move(acks);
    b.service = service(a, log);
    peer = std::make_unique<test::FakeMeshNode>(false, b);
    h = std::make_unique<Harness>(test::NodeEnrollment(), m);
    h->SetPeer({peer->Addr()});
  }
  Outcome Run(http::RoundTripper& rt, std::string method, base::ContextPtr ctx = meshCtx(),
              std::size_t limit = 1 << 20) {
    auto o = h->caller.Run(roundTrip(rt, std::move(method), peerAddr(), std::move(ctx), limit), 30s);
    if (!o) return Outcome{0, "", "test: round trip did not finish", {}};
    return std::move(*o);
  }
  meshTransportWithTimeout Plain(base::Duration rht = base::Duration::zero()) {
    meshTransportWithTimeout t;
    t.transport = h->t;
    t.ResponseHeaderTimeout = rht;
    return t;
  }
};

TEST(MeshHTTP, RequestsOverOneStreamEach) {
  HTTPFixture f(Answer::Hello);
  auto rt = f.Plain(5 * base::kSecond);
  auto get = f.Run(rt, "GET");
  ASSERT_EQ(get.error, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello 1");
  EXPECT_EQ(get.header.Get("X-Peer"), "yes");
  auto post = f.Run(rt, "POST");
  ASSERT_EQ(post.error, "");
  EXPECT_EQ(post.body, "hello 1");  // a stream of its own: the peer's count starts again
  auto heads = f.log->Heads();
  ASSERT_EQ(heads.size(), 2u);
  // Origin form, the Host given, no header of our own added.
  EXPECT_EQ(heads[0], "GET /path?q=1 HTTP/1.1\r\nHost: app.example\r\n\r\n");
  EXPECT_EQ(heads[1], "POST /path?q=1 HTTP/1.1\r\nHost: app.example\r\nContent-Length: 4\r\n\r\nping");
  EXPECT_EQ(f.peer->Streams(), 2);
  EXPECT_EQ(f.peer->Connections(), 1);
  EXPECT_EQ(f.m->MeshIngressStreamsTotal->Get(), 2u);
  EXPECT_EQ(f.m->MeshIngressProxyErrorsTotal->Get(), 0u);
}

TEST(MeshHTTP, HeadHasNoBodyWhateverTheLength) {
  HTTPFixture f(Answer::HeadOnly);
  auto rt = f.Plain();
  auto head = f.Run(rt, "HEAD");
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "5000");
}

// A client gone after 1 MB of an endless response: closing the body reads a bounded rest and resets the
// stream, which the peer's writer sees; nothing waits for the peer to stop on its own.
TEST(MeshHTTP, EarlyCloseOfEndlessBodyResetsTheStream) {
  HTTPFixture f(Answer::Endless);
  auto rt = f.Plain();
  auto got = f.Run(rt, "GET", meshCtx(), 1 << 20);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  ASSERT_GE(got.body.size(), std::size_t{1} << 20);
  auto ended = f.log->endless.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the peer's writer was never stopped";
  EXPECT_NE(ended.get(), "ran out");
  // What the peer got out is what we read, the bounded drain and what flow control let it buffer: far below
  // what an unbounded drain of the 256 MiB would have taken.
  EXPECT_LT(f.log->written.load(), uint64_t{64} << 20);
  // The connection stays usable for the next request.
  f.peer->SetBehaviour([&] {
    test::FakeBehaviour b;
    b.service = service(Answer::Hello, f.log);
    return b;
  }());
  auto next = f.Run(rt, "GET");
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(next.body, "hello 1");
  EXPECT_EQ(f.peer->Connections(), 1);
}

// Cleartext HTTP/2 to our own server on the stream: a body, HEAD, and an endless body closed after 1 MB.
TEST(MeshHTTP, CleartextHTTP2) {
  H2Peer h2;
  test::FakeBehaviour b;
  b.service = h2.Service();
  b.acks = {{"svc-denied", 0x01}};
  test::FakeMeshNode peer(false, b);
  auto m = metrics::NewWithRegistry("ingress", nullptr);
  Harness h(test::NodeEnrollment(), m);
  h.SetPeer({peer.Addr()});
  meshTransportWithTimeout rt;
  rt.transport = h.t;
  rt.UseHTTP2 = true;
  auto run = [&](std::string method, std::string target, std::size_t limit = 1 << 20) {
    auto o = h.caller.Run(roundTrip(rt, std::move(method), peerAddr(), meshCtx(), limit, std::move(target)), 30s);
    return o.value_or(Outcome{0, "", "test: round trip did not finish", {}});
  };
  auto post = run("POST", "/p?x=1");
  ASSERT_EQ(post.error, "");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "hello");
  EXPECT_EQ(post.header.Get("X-Peer"), "h2");
  auto head = run("HEAD", "/h");
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "5");
  EXPECT_EQ(h2.log->Heads(), (std::vector<std::string>{"POST /p?x=1 HTTP/2.0 app.example ping",
                                                       "HEAD /h HTTP/2.0 app.example "}));
  auto endless = run("GET", "/endless", 1 << 20);
  ASSERT_EQ(endless.error, "");
  ASSERT_GE(endless.body.size(), std::size_t{1} << 20);
  auto ended = h2.log->endless.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the peer's writer was never stopped";
  EXPECT_NE(ended.get(), "ran out");
  // A refusal reads as the HTTP/1.1 path's, so the Edge can answer "mesh target unavailable".
  auto denied = h.caller.Run(roundTrip(rt, "GET", peerAddr(), meshCtx("svc-denied")), 30s);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->error, std::string("mesh target ") + kPeerMeshIP + " unauthorized (Resource ID unavailable)");
  EXPECT_EQ(peer.Streams(), 4);
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(m->MeshIngressStreamsTotal->Get(), 3u);
}

// A peer that answers while the upload is still under way, and a caller that drops the response early and
// then its request: the bounded drain that outlives both must not read the gone request's body; the upload
// is cancelled instead, which the peer sees as a cut body.
TEST(MeshHTTP, EarlyCloseDuringHTTP2UploadLetsTheRequestGo) {
  H2Peer h2;
  test::FakeBehaviour b;
  b.service = h2.Service();
  test::FakeMeshNode peer(false, b);
  Harness h;
  h.SetPeer({peer.Addr()});
  meshTransportWithTimeout rt;
  rt.transport = h.t;
  rt.UseHTTP2 = true;
  constexpr std::size_t kUpload = 16 << 20;  // far beyond the peer's flow-control window
  auto fn = [&]() -> asio::awaitable<std::string> {
    std::string firstByte;
    {
      auto req = std::make_unique<http::ClientRequest>();
      req->method = "POST";
      req->address = peerAddr();
      req->target = "/answer-first";
      req->ctx = meshCtx();
      req->body = http::StringBody(std::string(kUpload, 'u'));
      req->contentLength = static_cast<int64_t>(kUpload);
      auto r = co_await rt.RoundTrip(*req);
      if (!r) co_return r.error().What();
      char c = 0;
      auto n = co_await r->body->Read(std::span<char>(&c, 1));
      if (!n || *n != 1) co_return "no first byte";
      firstByte.assign(1, c);
      r->body->Close();
      req.reset();  // the caller is gone; the drain runs on
    }
    // Let the drain run its course on this loop.
    asio::steady_timer t(co_await asio::this_coro::executor, kDrainTime + 500ms);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return firstByte;
  };
  auto o = h.caller.Run(fn(), 30s);
  ASSERT_TRUE(o) << "the round trip did not finish";
  EXPECT_EQ(*o, "x");
  auto upload = h2.log->upload.get_future();
  ASSERT_EQ(upload.wait_for(20s), std::future_status::ready) << "the peer never saw the upload end";
  EXPECT_NE(upload.get(), "ended");  // cut, not taken for a whole body
  EXPECT_LT(h2.log->uploaded.load(), kUpload);
}

TEST(MeshHTTP, ErrorsAndTheirTexts) {
  HTTPFixture f(Answer::CloseAfterAck, {{"svc-denied", 0x01}, {"svc-old", 0x02}});
  auto rt = f.Plain();
  const struct {
    const char* name;
    std::string service;
    std::string error;
  } cases[] = {
      {"no service id", "", "mesh ingress requires service_id in context"},
      {"refused", "svc-denied", std::string("mesh target ") + kPeerMeshIP + " unauthorized (Resource ID unavailable)"},
      {"version", "svc-old", std::string("mesh transport ") + kPeerMeshIP + " version mismatch"},
      {"no head", "svc-http",
       std::string("read response from ") + kPeerMeshIP + ": read response head: server closed the connection (EOF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = f.Run(rt, "GET", meshCtx(c.service));
    EXPECT_EQ(o.error, c.error);
  }
  EXPECT_EQ(f.h->log.Find("mesh_read_response_error").size(), 1u);
  EXPECT_EQ(f.m->MeshIngressProxyErrorsTotal->Get(), 1u);
  EXPECT_EQ(f.m->MeshIngressStreamsTotal->Get(), 1u);  // only the accepted ack counts
  EXPECT_EQ(f.peer->Streams(), 3);                      // the missing service id dialled nothing
}

TEST(MeshHTTP, HostOutsideTheMeshGoesOverTCP) {
  Harness h;
  meshTransportWithTimeout rt;
  rt.transport = h.t;
  // No service id needed: port 1 on loopback refuses, which only a TCP dial can report.
  auto o = h.caller.Run(roundTrip(rt, "GET", "127.0.0.1:1", base::Context::Background()), 30s);
  ASSERT_TRUE(o);
  EXPECT_NE(o->error.find("connection refused"), std::string::npos) << o->error;
  EXPECT_TRUE(h.TakeDials().empty());
}

// The response-header time-out bounds obtaining the stream: a peer endpoint that never answers the QUIC
// handshake is given up when it passes, as a caller that left (no back-off is charged to the endpoint);
// without it the endpoint's own dial time-out ends the attempt and counts as the endpoint's failure.
TEST(MeshHTTP, TimeOutsBoundTheWaits) {
  asio::io_context io;
  asio::ip::udp::socket hole(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string holeAddr = "127.0.0.1:" + std::to_string(hole.local_endpoint().port());
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "with a response-header time-out" : "without one");
    Harness h;
    h.SetPeer({holeAddr});
    meshTransportWithTimeout rt;
    rt.transport = h.t;
    if (bounded) rt.ResponseHeaderTimeout = 300 * std::chrono::milliseconds(1);
    auto o = h.caller.Run(roundTrip(rt, "GET", peerAddr(), meshCtx()), 30s);
    ASSERT_TRUE(o) << "the round trip was not bounded";
    EXPECT_NE(o->error, "");
    EXPECT_EQ(h.TakeDials(), std::vector<std::string>{holeAddr});
    auto health = h.t->EndpointHealth(holeAddr);
    EXPECT_EQ(health ? health->failures : 0, bounded ? 0 : 1);
  }
  // A peer that accepts the request and never answers: the request's Context, cancelled as a gone client's
  // would be once the peer holds the request, ends the wait for the head.
  HTTPFixture f(Answer::Silent);
  auto rt = f.Plain();
  auto ctx = base::Context::WithCancel(meshCtx());
  auto done = std::async(std::launch::async, [&] { return f.Run(rt, "GET", ctx); });
  EXPECT_TRUE(kavren::testing::PollUntil([&] { return f.log->Heads().size() == 1; }, 10s))
      << "the request never reached the peer";
  ctx->Cancel();
  auto o = done.get();
  EXPECT_NE(o.error.find("context canceled"), std::string::npos) << o.error;
  EXPECT_EQ(f.log->Heads().size(), 1u);
}

// A request body larger than the stream's flow-control window to a peer that reads nothing: the writer
// stalls; the request's end (a gone client) resets the stream, so the round trip returns.
TEST(MeshHTTP, StalledWriterEndsWithTheRequest) {
  HTTPFixture f(Answer::Deaf);
  auto rt = f.Plain();
  auto ctx = base::Context::WithCancel(meshCtx());
  auto fn = [&]() -> asio::awaitable<std::string> {
    http::ClientRequest req;
    req.method = "POST";
    req.address = peerAddr();
    req.body = http::StringBody(std::string(32 << 20, 'u'));
    req.contentLength = 32 << 20;
    req.ctx = ctx;
    auto r = co_await rt.RoundTrip(req);
    co_return r ? std::string("answered") : r.error().What();
  };
  auto done = std::async(std::launch::async, [&] { return f.h->caller.Run(fn(), 20s); });
  // The client goes once the stream is open: the body, 32 times the window, is then stalled or soon is.
  EXPECT_TRUE(kavren::testing::PollUntil([&] { return f.peer->Streams() == 1; }, 10s)) << "no stream opened";
  std::this_thread::sleep_for(200ms);
  ctx->Cancel();
  auto o = done.get();
  ASSERT_TRUE(o) << "the stalled writer held the round trip";
  EXPECT_NE(o->find("context canceled"), std::string::npos) << *o;
}

TEST(MeshHTTP, ServiceRoundTripperReusesItsStream) {
  HTTPFixture f(Answer::Hello);
  auto rt = newMeshServiceRoundTripper(f.h->t, 5 * base::kSecond, 5 * base::kSecond, 30 * base::kSecond, false);
  ASSERT_TRUE(rt) << rt.error().What();
  auto one = f.Run(**rt, "GET");
  auto two = f.Run(**rt, "GET");
  EXPECT_EQ(one.body, "hello 1");
  EXPECT_EQ(two.body, "hello 2");  // the second request came on the same stream
  EXPECT_EQ(f.peer->Streams(), 1);
  (*rt)->CloseIdleConnections();
  // A new stream needs the service id (an idle one would be reused without a dial).
  auto fresh = newMeshServiceRoundTripper(f.h->t, 5 * base::kSecond, 0 * base::kSecond, 0 * base::kSecond, true);
  ASSERT_TRUE(fresh);
  auto missing = f.Run(**fresh, "GET", base::Context::Background());
  EXPECT_EQ(missing.error, "mesh ingress requires service_id in context");
  EXPECT_EQ(f.peer->Streams(), 1);
}


// The peer's service as a byte pipe to a loopback TCP port, both directions until either side ends.
std::function<asio::awaitable<void>(quic::StreamPtr)> spliceTo(uint16_t port) {
  return [port](quic::StreamPtr s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
    auto [ec] = co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto up = [](quic::StreamPtr s, std::shared_ptr<asio::ip::tcp::socket> sock) -> asio::awaitable<void> {
      std::vector<char> buf(32 * 1024);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *n),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      boost::system::error_code ignored;
      sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    };
    asio::co_spawn(ex, up(s, sock), asio::detached);
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto [rec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec || !co_await s->WriteAll(std::string_view(buf.data(), n))) break;
    }
    (void)co_await s->CloseWrite();
  };
}

// TLS records are larger than the reader's buffer, so reads are served from what the TLS layer already holds:
// every such read must complete, and the whole body arrive intact.
TEST(MeshHTTP, LargeBodyOverTLSOnAStream) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto handler = http::MakeHandler([&big](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    w.WriteHeader(200);
    (void)co_await w.Write(big);
  });
  kavren::testing::HttpTestServer backend(handler);
  test::FakeBehaviour b;
  b.service = spliceTo(backend.Port());
  test::FakeMeshNode peer(false, b);
  Harness h(test::NodeEnrollment());
  h.SetPeer({peer.Addr()});
  auto rt = newMeshServiceRoundTripper(h.t, 5 * base::kSecond, 5 * base::kSecond, 30 * base::kSecond, true);
  ASSERT_TRUE(rt) << rt.error().What();
  for (std::size_t chunk : {std::size_t(4096), std::size_t(64 * 1024)}) {
    auto fn = [&]() -> asio::awaitable<Outcome> {
      http::ClientRequest req;
      req.method = "GET";
      req.scheme = "https";
      req.address = std::string(kPeerMeshIP) + ":443";
      req.target = "/big";
      req.host = "localhost";
      req.ctx = meshCtx("svc-tls");
      co_return co_await send(**rt, req, big.size() + 1, chunk);
    };
    auto o = h.caller.Run(fn(), 30s);
    ASSERT_TRUE(o) << "the download stalled, reading " << chunk << " bytes at a time";
    ASSERT_EQ(o->error, "") << chunk;
    EXPECT_EQ(o->status, 200);
    EXPECT_EQ(o->body.size(), big.size()) << chunk;
    EXPECT_TRUE(o->body == big) << chunk;
  }
  EXPECT_EQ(peer.Streams(), 1);  // both downloads on one pooled stream
}

}  // namespace
}  // namespace kavren::ingress
