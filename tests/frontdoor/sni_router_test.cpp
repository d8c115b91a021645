/*
 * Exercises the front door's router and its hand-off queue over loopback sockets, from table
 * lookups up to complete serving loops. The fixture runs the server side on one background io
 * thread while each test body plays the client with blocking calls; stub handshakers and relays
 * close, echo or record what they are given, so a test learns the routing decision from the bytes
 * or the EOF its client reads. The Serve tests build their own contexts and listeners instead, and
 * end by cancelling the context and waiting on the future Serve completes. The queue tests need no
 * sockets: fake streams count how often they are closed.
 */
#include "ingress/frontdoor/sni_router.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "base/runtime.h"
#include "frontdoor/hello_record.h"
#include "support/deadlines.h"

namespace kavren::ingress::frontdoor {
namespace {

using tcp = asio::ip::tcp;
using test::HelloRecord;

class RouterTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, which Connect reads back from the acceptor. The work
  // guard lives in the thread's lambda, so run() does not return while there is nothing to do yet
  // and ends through the stop() in TearDown.
  void SetUp() override {
    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  // Cancelling comes first so that tasks can see it, then the loop is stopped and joined. After
  // the join no handler runs on io_, so the members that handlers write can go.
  void TearDown() override {
    ctx_->Cancel();
    io_.stop();
    thread_.join();
    routers_.clear();  // after the io thread: connection tasks refer to their router
  }

  // Routers are held by unique_ptr, so the returned reference stays valid when a later call grows
  // the vector, as happens in a test that makes a router per loop pass.
  SNIRouter& MakeRouter(Handshaker h, SNIRouterOptions o = {}) {
    routers_.push_back(std::make_unique<SNIRouter>(std::move(h), std::move(o)));
    return *routers_.back();
  }

  // Accepts one connection on the io thread and hands it to the router.
  void ServeOne(SNIRouter& router) {
    asio::co_spawn(io_, [this, &router]() -> asio::awaitable<void> {
      auto s = co_await acceptor_->async_accept(asio::use_awaitable);
      co_await router.handleConn(ctx_, std::move(s));
    }, asio::detached);
  }

  // The blocking connect succeeds as soon as the kernel queues the connection on the listening
  // socket; it does not depend on the coroutine from ServeOne having reached its accept.
  tcp::socket Connect() {
    tcp::socket c(client_io_);
    c.connect(acceptor_->local_endpoint());
    return c;
  }

  // Blocks until `want` bytes have come or the connection ends, and returns what arrived. An empty
  // result therefore means the server closed without sending anything; a server that sends less
  // and stays open would hang the test.
  static std::string ReadAvailable(tcp::socket& s, std::size_t want) {
    std::string out(want, '\0');
    boost::system::error_code ec;
    auto n = asio::read(s, asio::buffer(out), ec);
    out.resize(n);
    return out;
  }

  asio::io_context io_;
  // Never run: the client sockets use synchronous calls, and the context is there because a socket
  // needs one.
  asio::io_context client_io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::vector<std::unique_ptr<SNIRouter>> routers_;
  // What connection tasks record; members, since those tasks may finish after a test body returns.
  std::atomic<int> active_{0};
  std::atomic<int> calls_{0};
  // Plain strings written on the io thread. The stubs set them before they close or echo, and the
  // tests read them after the client has seen that close or echo.
  std::string name_, remote_;
};

Handshaker NoHandshake(std::atomic<int>* calls = nullptr, std::string* lastName = nullptr) {
  // The lambda is a coroutine, so its captures live in the closure object and not in the coroutine
  // frame. Whatever holds the handshaker has to outlive every call in progress, and so do the
  // counters it points to.
  return [calls, lastName](tcp::socket s, std::optional<tcp::endpoint>, std::optional<std::string> name,
                           std::vector<std::string>, base::Duration) -> asio::awaitable<base::Result<HandedOff>> {
    if (calls) ++*calls;
    // The marker tells a call without a server name apart from no call at all, which leaves the
    // string empty.
    if (lastName) *lastName = name.value_or("<none>");
    boost::system::error_code ec;
    s.close(ec);
    co_return base::Fail("handshake refused in test");
  };
}

// A relay that echoes what it reads back to the client, so the test sees the exact bytes the route got.
TCPRelayFn EchoRelay(std::atomic<int>* active = nullptr, std::string* remote = nullptr) {
  // The same lifetime rule as for the handshaker holds here: `active` and `remote` are read from
  // the closure while the coroutine runs, so the route's function must outlive the relay.
  return [active, remote](PeekedConn c) -> asio::awaitable<void> {
    if (active) ++*active;
    if (remote) *remote = c.remoteAddr;
    char buf[4096];
    for (;;) {
      // as_tuple delivers the error as a value instead of throwing, so a client's EOF or reset
      // leaves the loop normally and the count of active relays is still lowered below.
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (active) --*active;
  };
}

TEST(SNIRouterTable, LookupOrder) {
  SNIRouter r(NoHandshake(), {});
  r.AddRoute({"app.example.com", "tcp", nullptr, nullptr});
  // Added before the deeper pattern, so the longest-suffix case below cannot pass by insertion
  // order alone.
  r.AddRoute({"*.example.com", "tls-passthrough", nullptr, nullptr});
  r.AddRoute({"*.app.example.com", "http", nullptr, nullptr});
  // Lookup does not report the catch-all: "other.test" and the empty name find no route below
  // although this one is in the table.
  r.AddRoute({"*", "http", nullptr, nullptr});
  struct Case {
    const char* name;
    const char* wantHost;  // nullptr: no route (caller uses the fallback)
  } cases[] = {
      {"app.example.com", "app.example.com"},      // exact, case kept
      {"APP.example.com", "*.app.example.com"},    // exact misses on case; the bare suffix of the deeper pattern
      {"x.app.example.com", "*.app.example.com"},  // longest suffix
      {"example.com", "*.example.com"},            // the bare suffix itself
      {"aexample.com", "*.example.com"},           // no dot required in front
      {"other.test", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = r.lookupRoute(c.name);
    if (!c.wantHost) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Host, c.wantHost) << c.name;
    }
  }
}

TEST(SNIRouterTable, EditsFoldWildcardCase) {
  SNIRouter r(NoHandshake(), {});
  r.AddRoute({"*.a.test", "tcp", nullptr, nullptr});
  // A neighbour that the edits to the other pattern must leave alone; it is looked up again after
  // the removal.
  r.AddRoute({"*.b.test", "tcp", nullptr, nullptr});
  r.AddRoute({"*.A.TEST", "tls-passthrough", nullptr, nullptr});  // replaces in place, newer spelling
  auto got = r.lookupRoute("x.a.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, "*.A.TEST");
  EXPECT_EQ(got->Type, "tls-passthrough");
  // The table now holds the upper-case spelling, so this removal works only if wildcard keys are
  // compared without regard to case.
  r.RemoveRoute("*.a.test");
  EXPECT_FALSE(r.lookupRoute("x.a.test"));
  EXPECT_TRUE(r.lookupRoute("x.b.test"));
  r.AddRoute({"Exact.Test", "tcp", nullptr, nullptr});
  r.RemoveRoute("exact.test");  // no exact key: one that equals it ignoring case
  EXPECT_FALSE(r.lookupRoute("Exact.Test"));
  r.AddRoute({"*.", "tcp", nullptr, nullptr});  // a bare "*." never matches
  EXPECT_FALSE(r.lookupRoute("anything"));
}

TEST(SNIRouterTable, AcceptBackoff) {
  std::vector<int> got;
  // The delay doubles from 10 with each failure in a row: the 4th gives 10 * 2^3 = 80 and the 8th
  // 10 * 2^7 = 1280. That is the cap, so the 9th and 10th stay there instead of giving 2560 and
  // 5120.
  for (int f = 1; f <= 10; ++f) got.push_back(static_cast<int>(SNIRouter::AcceptBackoff(f).count()));
  EXPECT_EQ(got, (std::vector<int>{10, 20, 40, 80, 160, 320, 640, 1280, 1280, 1280}));
}

TEST_F(RouterTest, RelaySeesTheFirstRecordThenLaterBytes) {
  auto& router = MakeRouter(NoHandshake(), {});
  router.AddRoute({"relay.test", "tls-passthrough", nullptr, EchoRelay()});
  ServeOne(router);
  auto c = Connect();
  auto hello = HelloRecord("relay.test");
  asio::write(c, asio::buffer(hello));
  // Reading the whole echo before sending more proves that the relay got the peeked record without
  // waiting for further client data.
  EXPECT_EQ(ReadAvailable(c, hello.size()), hello);
  asio::write(c, asio::buffer(std::string("after")));
  EXPECT_EQ(ReadAvailable(c, 5), "after");
}

TEST_F(RouterTest, RecordLengthLimit) {
  for (std::size_t len : {std::size_t(16384), std::size_t(16385)}) {
    // Each pass gets its own router and one accept, so the failed connection cannot affect the
    // other length's result.
    auto& router = MakeRouter(NoHandshake(), {});
    router.AddRoute({"*", "tls-passthrough", nullptr, EchoRelay()});
    ServeOne(router);
    auto c = Connect();
    std::string rec = HelloRecord("big.test", 16384);
    // Five bytes of record header plus the padded body. This pins down the helper's padding, on
    // which the limit case depends.
    ASSERT_EQ(rec.size(), 5u + 16384u);
    if (len == 16385) {
      // The length field becomes 0x4001, which is 64 * 256 + 1 = 16385, one over the limit.
      rec[3] = '\x40';
      rec[4] = '\x01';
      // One more body byte keeps the record as long as its header says, so the refusal comes from
      // the length and not from missing data.
      rec.push_back('\0');
    }
    asio::write(c, asio::buffer(rec));
    auto echoed = ReadAvailable(c, rec.size());
    if (len == 16384) {
      EXPECT_EQ(echoed, rec);
    } else {
      EXPECT_TRUE(echoed.empty()) << "a record over 16384 bytes fails the peek and the connection closes";
    }
  }
}

TEST_F(RouterTest, PlainHTTPGoesToTheFallback) {
  auto& router = MakeRouter(NoHandshake(&calls_, &name_), {});
  router.AddRoute({"*", "http", nullptr, nullptr});
  ServeOne(router);
  auto c = Connect();
  asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Also the point of synchronisation: the read returns once the handshaker has closed the socket,
  // and by then it has counted the call and stored the name.
  EXPECT_TRUE(ReadAvailable(c, 1).empty());  // closed by the failed handshake
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(name_, "<none>");  // not TLS: looked up as "", found nothing, fallback; no name to pick a certificate
}

TEST_F(RouterTest, SilentClientIsClosedAtTheHelloTimeout) {
  SNIRouterOptions o;
  o.helloTimeout = 200 * base::kMillisecond;
  auto& router = MakeRouter(NoHandshake(), o);
  router.AddRoute({"*", "http", nullptr, nullptr});
  ServeOne(router);
  auto c = Connect();
  auto start = std::chrono::steady_clock::now();
  // The client has sent nothing, so this read can end only when the server gives up on it.
  EXPECT_TRUE(ReadAvailable(c, 1).empty());
  // A wide bound against the 200 ms timeout, so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RouterTest, TrustedProxyHeaderSetsTheClientAddress) {
  SNIRouterOptions o;
  // The prefix covers the loopback address the test client connects from, which makes it a source
  // whose PROXY header is believed and expected.
  o.proxy = ProxyPolicy{{*base::ParsePrefix("127.0.0.0/8")}, std::chrono::milliseconds(500)};
  auto& router = MakeRouter(NoHandshake(), o);
  router.AddRoute({"*", "tcp", nullptr, EchoRelay(nullptr, &remote_)});
  ServeOne(router);
  auto c = Connect();
  std::string hdr = "PROXY TCP4 203.0.113.9 127.0.0.1 40000 443\r\n";
  auto hello = HelloRecord("p.test");
  // Header and record go out in one write, so both can be waiting together when the router looks
  // for the end of the header.
  asio::write(c, asio::buffer(hdr + hello));
  EXPECT_EQ(ReadAvailable(c, hello.size()), hello);  // the header was consumed, the record was not
  EXPECT_EQ(remote_, "203.0.113.9:40000");
}

TEST_F(RouterTest, TrustedSourceWithoutHeaderIsClosed) {
  SNIRouterOptions o;
  o.proxy = ProxyPolicy{{*base::ParsePrefix("127.0.0.0/8")}, std::chrono::milliseconds(500)};
  auto& router = MakeRouter(NoHandshake(), o);
  router.AddRoute({"*", "tcp", nullptr, EchoRelay()});
  ServeOne(router);
  auto c = Connect();
  // The first byte is the TLS record type and not the start of a PROXY header. The catch-all route
  // would echo the record if the connection got that far, so an empty read shows it was dropped
  // earlier.
  asio::write(c, asio::buffer(HelloRecord("p.test")));
  EXPECT_TRUE(ReadAvailable(c, 1).empty());
}

TEST_F(RouterTest, RelaySlotsBoundConcurrentRelays) {
  SNIRouterOptions o;
  o.maxConcurrent = 1;
  auto& router = MakeRouter(NoHandshake(), o);
  router.AddRoute({"*", "tcp", nullptr, EchoRelay(&active_)});
  // Two accepts are started up front, so the second client is held back by the relay limit and not
  // by a missing accept.
  ServeOne(router);
  ServeOne(router);
  auto a = Connect();
  auto hello = HelloRecord("a.test");
  asio::write(a, asio::buffer(hello));
  // The echo proves that the first relay is running and holds the single slot before the second
  // client connects.
  EXPECT_EQ(ReadAvailable(a, hello.size()), hello);
  auto b = Connect();
  asio::write(b, asio::buffer(hello));
  // Gives a second relay time to start if the limit were not kept; without the pause the count
  // could be 1 merely because the check came early.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(active_.load(), 1) << "the second relay waits for a slot";
  // Ends the first relay's read loop, which frees the slot. The second client's record has been
  // waiting in the meantime and is echoed whole.
  a.close();
  EXPECT_EQ(ReadAvailable(b, hello.size()), hello);
}

// A stream that only records that it was closed.
class FakeStream : public net::Stream {
 public:
  FakeStream(asio::any_io_executor ex, std::atomic<int>* closed) : ex_(ex), closed_(closed) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char>) override { co_return base::Fail(net::ErrEOF); }
  asio::awaitable<base::Status> WriteAll(std::string_view) override { co_return base::Ok(); }
  asio::awaitable<base::Status> CloseWrite() override { co_return base::Ok(); }
  // Counts calls, not streams: closing one stream twice shows up as an extra count, while
  // destroying it without Close adds nothing.
  void Close() override { ++*closed_; }
  asio::any_io_executor GetExecutor() override { return ex_; }
  std::string RemoteAddr() const override { return ""; }
  std::string LocalAddr() const override { return ""; }

 private:
  asio::any_io_executor ex_;
  // Not owned; the counter has to outlive every stream that points to it.
  std::atomic<int>* closed_;
};

TEST(ChanListener, DrainClosesQueuedAndLaterSends) {
  asio::io_context io;
  std::atomic<int> closed{0};
  // Room for more than the three sends below, so they finish with nobody accepting and the first
  // run() returns.
  ChanListener l(8);
  auto send = [&]() -> asio::awaitable<bool> {
    HandedOff c{std::make_unique<FakeStream>(io.get_executor(), &closed), {}, ""};
    co_return co_await l.SendConn(std::move(c));
  };
  std::vector<bool> results;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) results.push_back(co_await send());
  }, asio::detached);
  io.run();
  // run() leaves the context stopped once it is out of work; without the restart the next run()
  // would return at once and the coroutine spawned below would not run.
  io.restart();
  EXPECT_EQ(l.Drain(), 3u);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    results.push_back(co_await send());
    auto a = co_await l.Accept();
    EXPECT_FALSE(a);
    // A plain if instead of ASSERT_FALSE: gtest's ASSERT macros use `return`, which a coroutine
    // may not contain.
    if (!a) {
      EXPECT_TRUE(base::Is(a.error(), ErrListenerClosed));
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, false}));
  // Three closed by Drain and one by the send that came after it.
  EXPECT_EQ(closed.load(), 4);
}

TEST(ChanListener, AcceptWaitsForASend) {
  asio::io_context io;
  std::atomic<int> closed{0};
  ChanListener l(1);
  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await l.Accept();
    if (c) got = c->remoteAddr;
  }, asio::detached);
  std::thread producer([&] {
    // The producer has a context and thread of its own, so the send has to wake an accept that
    // belongs to another thread's loop.
    asio::io_context pio;
    asio::co_spawn(pio, [&]() -> asio::awaitable<void> {
      HandedOff c{std::make_unique<FakeStream>(pio.get_executor(), &closed), {}, "198.51.100.2:1"};
      co_await l.SendConn(std::move(c));
    }, asio::detached);
    pio.run();
  });
  io.run();
  producer.join();
  EXPECT_EQ(got, "198.51.100.2:1");
}

// Listening sockets on one port, one per worker, as start-up opens them.
std::vector<tcp::acceptor> ReusePortListeners(base::WorkerPool& pool) {
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  std::vector<tcp::acceptor> out;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  for (std::size_t i = 0; i < pool.Size(); ++i) {
    auto& a = out.emplace_back(pool.At(i));
    a.open(ep.protocol());
    // Must be set before bind, and on every socket of the group, or the second bind to the same
    // port fails.
    a.set_option(ReusePort(true));
    a.bind(ep);
    a.listen();
    // The first pass binds port 0 and the kernel picks a number; taking it over here makes the
    // later listeners bind that same port.
    ep = a.local_endpoint();
  }
  return out;
}

// Yields false when the executor wraps something other than a plain io_context executor, such as a
// strand. Otherwise it asks whether the calling thread is currently inside that context's run().
bool OnItsOwnThread(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

// Each worker accepts on its own listener and runs the connection where it accepted it: the relay and the
// in-place hand-off to the HTTP server run on the thread that owns the connection's socket, spread over the
// workers. Serve ends with the context once every loop has.
TEST(SNIRouterServe, ConnectionsStayOnTheAcceptingWorker) {
  base::WorkerPool pool(2);
  pool.Start();
  auto listeners = ReusePortListeners(pool);
  const auto port = listeners[0].local_endpoint().port();

  std::mutex mu;
  std::set<const asio::io_context*> relayedOn;
  std::vector<std::string> problems;
  // Called from both workers, hence the lock. It notes the context for handshakes, hand-offs and
  // relays alike, so the set ends up holding every worker that handled a connection.
  auto note = [&](bool ok, const std::string& what, const asio::any_io_executor& ex) {
    std::lock_guard lock(mu);
    if (!ok) problems.push_back(what);
    if (const auto* io = ex.target<asio::io_context::executor_type>()) relayedOn.insert(&io->context());
  };
  std::atomic<int> served{0};
  std::atomic<int> closed{0};
  Handshaker handshake = [&](tcp::socket s, std::optional<tcp::endpoint>, std::optional<std::string>,
                             std::vector<std::string>, base::Duration) -> asio::awaitable<base::Result<HandedOff>> {
    note(OnItsOwnThread(s.get_executor()), "handshake off its socket's thread", s.get_executor());
    // The fake stream keeps the socket's executor after the socket is closed, which lets the
    // in-place callback check that it runs on the thread that did the handshake.
    HandedOff h{std::make_unique<FakeStream>(s.get_executor(), &closed), {}, ""};
    boost::system::error_code ec;
    s.close(ec);
    co_return h;
  };
  SNIRouter router(handshake, {});
  router.AddRoute({"*", "http", nullptr, nullptr});
  router.AddRoute({"relay.test", "tcp", nullptr, [&](PeekedConn c) -> asio::awaitable<void> {
                     note(OnItsOwnThread(c.socket.get_executor()), "relay off its socket's thread",
                          c.socket.get_executor());
                     co_await asio::async_write(c.socket, asio::buffer("r", 1), asio::as_tuple(asio::use_awaitable));
                   }});
  // Installed before Serve starts, so that no finished handshake finds the listener without its
  // callback.
  router.HTTPListener().ServeInPlace([&](HandedOff c) {
    note(OnItsOwnThread(c.stream->GetExecutor()), "hand-off off the handshaking thread", c.stream->GetExecutor());
    ++served;
  });

  auto ctx = base::Context::WithCancel(base::Context::Background());
  asio::io_context control;
  // Serve itself runs on a separate control context, so work that stayed there instead of on the
  // accepting worker would be caught by the thread checks. The future carries its final status.
  auto done = asio::co_spawn(control, router.Serve(ctx, listeners), asio::use_future);
  std::thread controlThread([&] { control.run(); });

  asio::io_context client;
  constexpr int kConns = 24;
  for (int i = 0; i < kConns; ++i) {
    tcp::socket c(client);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Odd connections name the relay route; even ones match no specific route and go through the
    // catch-all to the handshaker. Of 24 connections, 12 take each path.
    asio::write(c, asio::buffer(HelloRecord(i % 2 ? "relay.test" : "web.test")));
    if (i % 2) {
      char got = 0;
      boost::system::error_code ec;
      asio::read(c, asio::buffer(&got, 1), ec);
      EXPECT_EQ(got, 'r') << "relayed connection " << i;
    }
  }
  // The handshaken connections send the client nothing to wait for, so their progress is followed
  // through the counter.
  kavren::testing::PollUntil([&] { return served.load() >= kConns / 2; }, std::chrono::seconds(10));
  EXPECT_EQ(served.load(), kConns / 2);

  ctx->Cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Message();
  controlThread.join();
  // With the workers stopped, nothing can add to the notes while they are checked.
  pool.Stop();
  std::lock_guard lock(mu);
  EXPECT_TRUE(problems.empty()) << problems.front();
  // If each connection picks either listener with equal odds, all 24 landing on one has a chance
  // of 2 in 2^24, about 1 in 8 million.
  EXPECT_EQ(relayedOn.size(), 2u) << "the kernel spreads the connections over both workers' listeners";
}

// Connections queued before the loop runs (a burst larger than the loop takes in one turn of its worker) are
// all served, each with its own peer, and a loop waiting on an empty queue ends with its context.
TEST(SNIRouterServe, QueuedBurstIsServedWhole) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::mutex mu;
  std::set<unsigned short> peers;
  // No handshaker is needed, as every client names the relay route.
  SNIRouter router(nullptr, {});
  router.AddRoute({"relay.test", "tcp", nullptr, [&](PeekedConn c) -> asio::awaitable<void> {
                     {
                       // The inner scope releases the mutex before the co_await; held across the
                       // suspension, it would block the test thread or other relays until the
                       // write completed.
                       std::lock_guard lock(mu);
                       peers.insert(c.peer.port());
                     }
                     co_await asio::async_write(c.socket, asio::buffer("r", 1), asio::as_tuple(asio::use_awaitable));
                   }});
  asio::io_context client;
  constexpr int kConns = 50;
  std::vector<tcp::socket> conns;
  // Nothing runs the loop yet: the connects complete in the kernel's listen queue and the hellos
  // wait in socket buffers, so the whole burst is there when Serve starts.
  for (int i = 0; i < kConns; ++i) {
    auto& c = conns.emplace_back(client);
    c.connect(listener.local_endpoint());
    asio::write(c, asio::buffer(HelloRecord("relay.test")));
  }
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto done = asio::co_spawn(io, router.Serve(ctx, listener), asio::use_future);
  std::thread ioThread([&] { io.run(); });
  for (auto& c : conns) {
    char got = 0;
    boost::system::error_code ec;
    asio::read(c, asio::buffer(&got, 1), ec);
    EXPECT_EQ(got, 'r') << ec.message();
  }
  {
    std::lock_guard lock(mu);
    // The set drops duplicates, so 50 entries mean 50 different peers; a peer reported for two
    // connections would leave it short.
    EXPECT_EQ(peers.size(), static_cast<std::size_t>(kConns));
    for (auto& c : conns) EXPECT_TRUE(peers.contains(c.local_endpoint().port()));
  }
  ctx->Cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ioThread.join();
}

// A relay and the TLS handshaker are each given their socket ready: the peer as accept reported it, and
// Nagle's algorithm off and keep-alive on from the listener prepared before listen() (neither sets them per
// connection, so a socket without them would stay without).
TEST(SNIRouterServe, ConnectionsComeWithTheirPeerAndOptions) {
  struct Seen {
    std::optional<tcp::endpoint> peer;
    bool noDelay = false, keepAlive = false;
  };
  auto look = [](tcp::socket& s, std::optional<tcp::endpoint> peer) {
    tcp::no_delay noDelay;
    asio::socket_base::keep_alive keepAlive;
    s.get_option(noDelay);
    s.get_option(keepAlive);
    return Seen{peer, noDelay.value(), keepAlive.value()};
  };
  asio::io_context io;
  tcp::acceptor listener(io);
  const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  listener.open(any.protocol());
  listener.bind(any);
  // Comes between bind and listen, so that the options are in place before the first connection
  // can be queued and are inherited by it.
  SNIRouter::PrepareListener(listener, SNIRouterOptions{}.tcpKeepAlive);
  listener.listen();
  std::promise<Seen> relayed, handshaken;
  std::string relayRemote;
  SNIRouter router(
      [&](tcp::socket s, std::optional<tcp::endpoint> peer, std::optional<std::string>, std::vector<std::string>,
          base::Duration) -> asio::awaitable<base::Result<HandedOff>> {
        handshaken.set_value(look(s, peer));
        boost::system::error_code ec;
        s.close(ec);
        co_return base::Fail(base::Error("no handshake here"));
      },
      {});
  router.AddRoute({"relay.test", "tcp", nullptr, [&](PeekedConn c) -> asio::awaitable<void> {
                     relayRemote = c.remoteAddr;
                     // Set after relayRemote is written: the test reads that string once the
                     // future is ready, which orders the two threads. A promise takes one value,
                     // so each route may be visited once.
                     relayed.set_value(look(c.socket, c.peer));
                     co_await asio::async_write(c.socket, asio::buffer("r", 1), asio::as_tuple(asio::use_awaitable));
                   }});
  router.AddRoute({"web.test", "http", nullptr, nullptr});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto done = asio::co_spawn(io, router.Serve(ctx, listener), asio::use_future);
  std::thread ioThread([&] { io.run(); });

  const struct {
    const char* name;
    std::promise<Seen>* seen;
  } cases[] = {{"relay.test", &relayed}, {"web.test", &handshaken}};
  asio::io_context clientIo;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tcp::socket c(clientIo);
    c.connect(listener.local_endpoint());
    asio::write(c, asio::buffer(HelloRecord(tc.name)));
    auto result = tc.seen->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Seen got = result.get();
    // The client's local endpoint is the server's view of its peer, so equality proves that the
    // reported address belongs to this very connection.
    EXPECT_EQ(got.peer, c.local_endpoint());
    EXPECT_TRUE(got.noDelay);
    EXPECT_TRUE(got.keepAlive);
    if (tc.seen == &relayed) {
      EXPECT_EQ(relayRemote, "127.0.0.1:" + std::to_string(c.local_endpoint().port()));
    }
  }

  ctx->Cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ioThread.join();
}

// Preparing decides keep-alive both ways, and with its idle time: the kernel's own default would wait two
// hours before the first probe. A listener prepared with probes on and then off hands connections on without.
TEST(SNIRouterServe, PreparedKeepAliveReachesAcceptedSockets) {
  const struct {
    const char* name;
    // Applied to the same listener in order, so the second case checks that a zero duration undoes
    // an earlier setting.
    std::vector<base::Duration> prepared;
    bool want;
    int idleSecs;
  } cases[] = {
      {"on", {15 * base::kSecond}, true, 15},
      {"on, then off", {15 * base::kSecond, base::Duration(0)}, false, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor listener(io);
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    listener.open(any.protocol());
    listener.bind(any);
    for (base::Duration d : c.prepared) SNIRouter::PrepareListener(listener, d);
    listener.listen();
    tcp::socket client(io);
    // One thread can do both ends: the connect finishes in the listen queue, and the accept below
    // takes it from there.
    client.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    asio::socket_base::keep_alive keepAlive;
    accepted.get_option(keepAlive);
    EXPECT_EQ(keepAlive.value(), c.want);
    int idle = 0;
    socklen_t len = sizeof idle;
    ASSERT_EQ(::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    // Still 15 in the off case: turning the probes off leaves the idle time set earlier in place.
    EXPECT_EQ(idle, c.idleSecs);
  }
}

// Once drained, the in-place hand-off closes new connections instead of serving them.
TEST(ChanListener, InPlaceServingEndsWithDrain) {
  asio::io_context io;
  std::atomic<int> closed{0};
  int served = 0;
  ChanListener l(8);
  l.ServeInPlace([&](HandedOff) { ++served; });
  std::vector<bool> results;
  auto send = [&]() -> asio::awaitable<void> {
    HandedOff c{std::make_unique<FakeStream>(io.get_executor(), &closed), {}, ""};
    results.push_back(co_await l.SendConn(std::move(c)));
  };
  // The callback runs as part of the send, with no Accept anywhere in this test.
  asio::co_spawn(io, send(), asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(l.Drain(), 0u) << "nothing waits in a queue";
  asio::co_spawn(io, send(), asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(served, 1);
  // The refused connection alone is closed. The served one went to the callback, which drops it
  // without calling Close, so it is not counted.
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace kavren::ingress::frontdoor
