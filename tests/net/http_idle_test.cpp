// What an HTTP/1.1 keep-alive connection holds while it waits for its next request: a readability wait and
// no read (so no input buffer), over a stream the test feeds by hand; it parks there (no serving coroutine),
// and what comes next is served all the same, within the same time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/async_readable.h"
#include "net/http/server.h"
#include "support/deadlines.h"
#include "support/h2_frames.h"

namespace kavren::net::http {
namespace {

using namespace std::chrono_literals;

// Reads and readability waits block until the test feeds bytes (or the end of the stream); the stream
// records which of the two is pending. Used from its io_context's thread only.
class FedStream final : public Stream {
 public:
  explicit FedStream(asio::any_io_executor ex) : ex_(ex), wake_(ex, asio::steady_timer::time_point::max()) {}
  ~FedStream() override { *gone_ = true; }
  // Every byte written, kept past the stream's end (read on the stream's thread).
  std::shared_ptr<std::string> WrittenLog() const { return log_; }
  // Set once the stream is closed or gone, readable from any thread after that.
  std::shared_ptr<std::atomic<bool>> Gone() const { return gone_; }

  struct Pending {
    int reads = 0, waits = 0;
    std::size_t readBuffer = 0;  // size of the buffer the pending read holds
    std::string written;
    bool closed = false;
  };
  Pending State() const { return {reads_, waits_, readBuffer_, written_, closed_}; }
  // Lets the server call off a waiting read (Stream::CallOffRead), as the TLS stream does.
  void AllowCallOff() { callOffAllowed_ = true; }
  // Ends a readability wait with nothing to read, as bytes that stay inside a TLS layer (a key update) do.
  void Poke() {
    poked_ = true;
    wake_.cancel();
  }
  void Feed(std::string bytes, bool eof = false) {
    in_ += bytes;
    eof_ = eof_ || eof;
    wake_.cancel();
  }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    ++reads_;
    readBuffer_ = buf.size();
    co_await Ready();
    --reads_;
    readBuffer_ = 0;
    if (closed_) co_return base::Fail("read: closed");
    if (calledOff_) {
      calledOff_ = false;
      if (in_.empty() && !eof_) co_return base::Fail(ErrReadCalledOff);
    }
    if (in_.empty()) co_return base::Fail(ErrEOF);
    std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.data(), n, buf.data());
    in_.erase(0, n);
    co_return n;
  }
  asio::awaitable<base::Status> WaitReadable() override {
    ++waits_;
    while (in_.empty() && !eof_ && !closed_ && !poked_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    poked_ = false;
    --waits_;
    if (closed_) co_return base::Fail("wait: closed");
    co_return base::Ok();
  }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    written_ += data;
    *log_ += data;
    co_return base::Ok();
  }
  asio::awaitable<base::Status> CloseWrite() override { co_return base::Ok(); }
  void Close() override {
    closed_ = true;
    *gone_ = true;
    wake_.cancel();
  }
  bool CallOffRead() override {
    if (!callOffAllowed_ || reads_ == 0) return false;
    calledOff_ = true;
    wake_.cancel();
    return true;
  }
  asio::any_io_executor GetExecutor() override { return ex_; }
  std::string RemoteAddr() const override { return "192.0.2.1:4000"; }
  std::string LocalAddr() const override { return "192.0.2.2:443"; }

 private:
  asio::awaitable<void> Ready() {
    while (in_.empty() && !eof_ && !closed_ && !calledOff_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::string in_, written_;
  bool eof_ = false, closed_ = false;
  bool callOffAllowed_ = false, calledOff_ = false, poked_ = false;
  int reads_ = 0, waits_ = 0;
  std::size_t readBuffer_ = 0;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

class IdleConnection : public ::testing::Test {
 protected:
  template <typename F>
  auto OnIo(F f) {
    std::promise<decltype(f())> p;
    asio::post(io_, [&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return p.get_future().get();
  }

  // Polls the stream's state on its thread until pred holds (bounded).
  template <typename P>
  FedStream::Pending WaitFor(P pred) {
    FedStream::Pending st;
    for (int i = 0; i < 500; ++i) {
      st = OnIo([&] { return stream_->State(); });
      if (pred(st)) break;
      std::this_thread::sleep_for(10ms);
    }
    return st;
  }

  void SetUp() override {
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    Srv().Close();
    OnIo([] {});  // the close has run
    io_.stop();
    thread_.join();
  }

  void Start(std::optional<TLSInfo> tls = std::nullopt) {
    auto s = std::make_unique<FedStream>(io_.get_executor());
    stream_ = s.get();
    gone_ = s->Gone();
    Srv().ServeConn(std::move(s), std::move(tls));
  }
  // The server, made with opts_ on first use.
  Server& Srv() {
    if (!server_) server_ = std::make_unique<Server>(opts_, handler_);
    return *server_;
  }
  // Waits (bounded) until `n` connections are parked.
  bool WaitParked(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (Srv().ParkedConnections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits (bounded) until the server has closed the stream and let the connection go.
  bool WaitGone() {
    for (int i = 0; i < 800; ++i) {
      if (*gone_ && Srv().ActiveConnections() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void StartH2(bool callOff = false) {
    TLSInfo tls;
    tls.alpn = "h2";
    auto s = std::make_unique<FedStream>(io_.get_executor());
    if (callOff) s->AllowCallOff();
    stream_ = s.get();
    gone_ = s->Gone();
    Srv().ServeConn(std::move(s), std::move(tls));
  }

  asio::io_context io_;
  std::thread thread_;
  ServerOptions opts_;
  std::unique_ptr<Server> server_;
  HandlerPtr handler_{MakeHandler([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                   if (r.url.path == "/until-gone") {
                     co_await r.ctx->Wait();
                     co_return;
                   }
                   if (r.url.path == "/body") {
                     std::size_t total = 0;
                     char buf[4096];
                     for (;;) {
                       auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
                       if (!n || *n == 0) break;
                       total += *n;
                     }
                     (void)co_await w.Write("read " + std::to_string(total));
                     co_return;
                   }
                   (void)co_await w.Write("served " + r.url.path);
                 })};
  FedStream* stream_ = nullptr;  // owned by the connection
  std::shared_ptr<std::atomic<bool>> gone_;
};

TEST_F(IdleConnection, WaitsForTheNextRequestWithoutAReadBuffer) {
  Start();
  auto fresh = WaitFor([](const auto& s) { return s.waits == 1; });
  EXPECT_EQ(fresh.reads, 0) << "a new connection waits for its first bytes without a buffer";

  for (std::string path : {"/one", "/two"}) {
    OnIo([&] { stream_->Feed("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"); });
    auto idle = WaitFor([&](const auto& s) {
      return s.written.find("served " + path) != std::string::npos && s.waits == 1 && s.reads == 0;
    });
    EXPECT_NE(idle.written.find("served " + path), std::string::npos) << idle.written;
    EXPECT_EQ(idle.reads, 0) << "after " << path << ": a read holding " << idle.readBuffer << " bytes waits";
    EXPECT_EQ(idle.waits, 1) << "after " << path;
  }
  EXPECT_EQ(Srv().ActiveConnections(), 1u);
}

// While the handler runs, the background wait still notices the client going away.
TEST_F(IdleConnection, EndOfStreamDuringTheHandlerCancelsTheRequest) {
  Start();
  OnIo([&] { stream_->Feed("GET /until-gone HTTP/1.1\r\nHost: x\r\n\r\n"); });
  WaitFor([](const auto& s) { return s.waits == 1 && s.reads == 0; });
  OnIo([&] { stream_->Feed("", true); });
  kavren::testing::PollUntil([&] { return Srv().ActiveConnections() == 0; }, 10s);
  EXPECT_EQ(Srv().ActiveConnections(), 0u) << "the cancelled request ended and the connection with it";
}

// A connection waiting for its next request parks, and whatever wakes it is served as if it had waited on: a
// first byte alone (the rest after it waits again), then two pipelined requests at once.
TEST_F(IdleConnection, ParkedConnectionServesWhatComesNext) {
  Start();
  OnIo([&] { stream_->Feed("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"); });
  WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos; });
  ASSERT_TRUE(WaitParked(1)) << "a keep-alive connection waiting for its next request parks";
  EXPECT_EQ(Srv().ActiveConnections(), 1u) << "and still counts as served";

  OnIo([&] { stream_->Feed("G"); });
  auto reading = WaitFor([](const auto& s) { return s.reads == 1; });
  EXPECT_EQ(reading.reads, 1) << "woken, it reads on for the rest of the head";
  EXPECT_EQ(Srv().ParkedConnections(), 0u);
  OnIo([&] { stream_->Feed("ET /two HTTP/1.1\r\nHost: x\r\n\r\n"); });
  auto two = WaitFor([](const auto& s) { return s.written.find("served /two") != std::string::npos; });
  EXPECT_NE(two.written.find("served /two"), std::string::npos) << "the byte that woke it is part of the head: "
                                                                 << two.written;

  ASSERT_TRUE(WaitParked(1));
  OnIo([&] { stream_->Feed("GET /three HTTP/1.1\r\nHost: x\r\n\r\nGET /four HTTP/1.1\r\nHost: x\r\n\r\n"); });
  auto both = WaitFor([](const auto& s) { return s.written.find("served /four") != std::string::npos; });
  const auto three = both.written.find("served /three"), four = both.written.find("served /four");
  EXPECT_NE(three, std::string::npos) << both.written;
  EXPECT_LT(three, four) << "answered in order";
  EXPECT_EQ(Srv().ActiveConnections(), 1u);
}

// A parked connection keeps its time-outs: the first request's head time-out from the start, the idle one
// after a request, and the head time-out from the first byte of a head that wakes it and then stalls.
TEST_F(IdleConnection, ParkedConnectionKeepsItsTimeouts) {
  struct Case {
    const char* name;
    bool request;        // one request served first
    std::string wakeBy;  // fed once parked
    std::chrono::milliseconds head, idle;
  };
  const Case cases[] = {
      {"a new connection that sends nothing", false, "", 2500ms, 60s},
      {"quiet after a request", true, "", 60s, 2500ms},
      {"a byte after a request, then nothing", true, "G", 2500ms, 60s},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (server_) Srv().Close();
    OnIo([] {});
    server_.reset();
    opts_.readHeaderTimeout = tc.head;
    opts_.idleTimeout = tc.idle;
    Start();
    if (tc.request) {
      OnIo([&] { stream_->Feed("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"); });
      WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos; });
    }
    ASSERT_TRUE(WaitParked(1));
    if (!tc.wakeBy.empty()) OnIo([&] { stream_->Feed(tc.wakeBy); });
    EXPECT_TRUE(WaitGone()) << "closed by its time-out";
    EXPECT_EQ(Srv().ParkedConnections(), 0u);
  }
}

// Shutdown closes parked connections at once, as it does idle ones.
TEST_F(IdleConnection, ShutdownClosesAParkedConnection) {
  Start();
  OnIo([&] { stream_->Feed("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"); });
  WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos; });
  ASSERT_TRUE(WaitParked(1));
  auto done = asio::co_spawn(io_, Srv().Shutdown(std::chrono::steady_clock::now() + 5s), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  base::Status st = done.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(WaitGone());
  EXPECT_EQ(Srv().ParkedConnections(), 0u);
}

using kavren::testing::h2::Frame;
using kavren::testing::h2::Headers;
using kavren::testing::h2::kData;
using kavren::testing::h2::kEndHeaders;
using kavren::testing::h2::kEndStream;
using kavren::testing::h2::kHeaders;
using kavren::testing::h2::Preface;

// An HTTP/2 connection reads into its small inline buffer unless reads come in bulk, so the read that waits
// after a request holds no heap buffer; requests split across reads are served all the same.
TEST_F(IdleConnection, Http2WaitsOnTheSmallReadBuffer) {
  StartH2();
  constexpr std::size_t kSmall = 1024, kLarge = 16 * 1024;
  OnIo([&] { stream_->Feed(Preface() + Headers(1, "/one", true)); });
  auto idle = WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos && s.reads == 1; });
  ASSERT_NE(idle.written.find("served /one"), std::string::npos);
  EXPECT_EQ(idle.reads, 1);
  EXPECT_EQ(idle.readBuffer, kSmall) << "the read waiting after the request";

  // One request in two pieces, the second after the connection waits again.
  const std::string two = Headers(3, "/two", true);
  OnIo([&] { stream_->Feed(two.substr(0, 7)); });
  WaitFor([](const auto& s) { return s.reads == 1; });
  OnIo([&] { stream_->Feed(two.substr(7)); });
  idle = WaitFor([](const auto& s) { return s.written.find("served /two") != std::string::npos && s.reads == 1; });
  EXPECT_NE(idle.written.find("served /two"), std::string::npos);
  EXPECT_EQ(idle.readBuffer, kSmall);

  // A body: the read after one that filled the small buffer takes the large one; once the body has come
  // (a large read half empty) and the stream is over, the wait is on the small buffer again.
  const std::string body(3000, 'b');
  const std::string upload = Headers(5, "/body", false) + Frame(kData, kEndStream, 5, body);
  OnIo([&] { stream_->Feed(upload.substr(0, kSmall)); });
  auto bulk = WaitFor([&](const auto& s) { return s.reads == 1 && s.readBuffer == kLarge; });
  EXPECT_EQ(bulk.readBuffer, kLarge) << "the read after a full small one";
  OnIo([&] { stream_->Feed(upload.substr(kSmall)); });
  idle = WaitFor([](const auto& s) {
    return s.written.find("read 3000") != std::string::npos && s.reads == 1 && s.readBuffer == 1024;
  });
  EXPECT_NE(idle.written.find("read 3000"), std::string::npos) << "the whole body reached the handler";
  EXPECT_EQ(idle.readBuffer, kSmall) << "the read waiting after the upload";
  EXPECT_EQ(Srv().ActiveConnections(), 1u);
}

// The frames of a server's byte stream after the 24-byte preface-free start: type and stream of each, with
// the HEADERS payloads; false when the bytes do not split into whole frames.
struct WrittenFrame {
  uint8_t type;
  uint32_t stream;
  std::string payload;
};
bool SplitFrames(std::string_view bytes, std::vector<WrittenFrame>& out) {
  while (!bytes.empty()) {
    if (bytes.size() < 9) return false;
    const auto u = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const std::size_t len = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
    if (bytes.size() < 9 + len) return false;
    const uint32_t stream = ((uint32_t{u(5)} & 0x7f) << 24) | (uint32_t{u(6)} << 16) | (uint32_t{u(7)} << 8) | u(8);
    out.push_back({u(3), stream, std::string(bytes.substr(9, len))});
    bytes.remove_prefix(9 + len);
  }
  return true;
}

// A quiet HTTP/2 connection gives back the pages of nghttp2's frame buffer and its write buffer; the frames
// packed after it are whole and right all the same.
TEST_F(IdleConnection, Http2FramesAfterAQuietWhile) {
  StartH2();
  OnIo([&] { stream_->Feed(Preface() + Headers(1, "/one", true)); });
  WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos; });
  std::this_thread::sleep_for(1600ms);  // past the sweeper's quiet period and its tick
  const std::size_t before = OnIo([&] { return stream_->State().written.size(); });
  OnIo([&] { stream_->Feed(Headers(3, "/two", true)); });
  auto after = WaitFor([](const auto& s) { return s.written.find("served /two") != std::string::npos; });
  ASSERT_NE(after.written.find("served /two"), std::string::npos);
  std::vector<WrittenFrame> frames;
  ASSERT_TRUE(SplitFrames(std::string_view(after.written).substr(before), frames)) << "whole frames";
  bool headers = false;
  for (const auto& f : frames) {
    EXPECT_LE(f.type, 9) << "a known frame type";
    if (f.type == kHeaders && f.stream == 3) {
      headers = true;
      ASSERT_FALSE(f.payload.empty());
      EXPECT_EQ(static_cast<uint8_t>(f.payload[0]), 0x88) << ":status 200 first, from the static table";
    }
  }
  EXPECT_TRUE(headers) << "the response's HEADERS frame";
  EXPECT_EQ(Srv().ActiveConnections(), 1u);
}

// The frame types the server wrote after byte `from`, in order.
std::vector<uint8_t> FrameTypesAfter(const std::string& written, std::size_t from) {
  std::vector<WrittenFrame> frames;
  std::vector<uint8_t> types;
  if (!SplitFrames(std::string_view(written).substr(from), frames)) return {255};
  for (const auto& f : frames) types.push_back(f.type);
  return types;
}
constexpr uint8_t kPing = 6, kGoaway = 7;

// A quiet HTTP/2 connection with no stream open parks: its read is called off and it waits for readability
// alone. What wakes it is served as before, a request split across the wake-up too, and it parks again.
TEST_F(IdleConnection, Http2ParksWhenQuietAndServesWhatComesNext) {
  StartH2(true);
  OnIo([&] { stream_->Feed(Preface() + Headers(1, "/one", true)); });
  WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos; });
  ASSERT_TRUE(WaitParked(1)) << "quiet with no stream open, it parks";
  auto parked = WaitFor([](const auto& s) { return s.reads == 0 && s.waits == 1; });
  EXPECT_EQ(parked.reads, 0) << "no read holds a buffer";
  EXPECT_EQ(parked.waits, 1) << "a readability wait instead";
  EXPECT_EQ(Srv().ActiveConnections(), 1u);

  const std::string two = Headers(3, "/two", true);
  OnIo([&] { stream_->Feed(two.substr(0, 5)); });
  WaitFor([](const auto& s) { return s.reads == 1; });
  EXPECT_EQ(Srv().ParkedConnections(), 0u) << "woken by the first bytes";
  OnIo([&] { stream_->Feed(two.substr(5)); });
  auto served = WaitFor([](const auto& s) { return s.written.find("served /two") != std::string::npos; });
  EXPECT_NE(served.written.find("served /two"), std::string::npos);
  ASSERT_TRUE(WaitParked(1)) << "and parks again";
  OnIo([&] { stream_->Feed(Headers(5, "/three", true)); });
  served = WaitFor([](const auto& s) { return s.written.find("served /three") != std::string::npos; });
  EXPECT_NE(served.written.find("served /three"), std::string::npos);

  // Woken by something that brings no frame: it reads on, and parks again once quiet.
  ASSERT_TRUE(WaitParked(1));
  OnIo([&] { stream_->Poke(); });
  auto woken = WaitFor([](const auto& s) { return s.reads == 1; });
  EXPECT_EQ(woken.reads, 1);
  EXPECT_TRUE(WaitParked(1)) << "parked again";
}

// A stream without a readability wait of its own is waited on in a coroutine; `ready` never runs inside the
// call even when the stream is readable already (a caller may still be setting up around it).
TEST_F(IdleConnection, FallbackWaitNeverCallsBackInsideTheCall) {
  std::promise<bool> calledInside;
  auto owned = std::make_shared<std::unique_ptr<FedStream>>();
  OnIo([&] {
    *owned = std::make_unique<FedStream>(io_.get_executor());
    FedStream& s = **owned;
    s.Feed("x");
    ASSERT_EQ(OwnWait(s), nullptr);
    auto inside = std::make_shared<bool>(true);
    AsyncWaitReadable(s, nullptr, [&calledInside, inside](base::Status st) {
      EXPECT_TRUE(st);
      calledInside.set_value(*inside);
    });
    *inside = false;
  });
  auto f = calledInside.get_future();
  ASSERT_EQ(f.wait_for(kavren::testing::Scaled(10s)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  OnIo([&] { owned->reset(); });
}

// A parked connection keeps its clocks: the read-idle PING goes out while it is parked (the writer starts
// again for it) and the answer is taken; the idle time-out then sends a GOAWAY and ends it; Shutdown does the
// same at once.
TEST_F(IdleConnection, Http2ParkedConnectionKeepsItsTimersAndShutsDown) {
  struct Case {
    const char* name;
    bool shutdown;
  };
  for (const Case tc : {Case{"idle time-out", false}, Case{"shutdown", true}}) {
    SCOPED_TRACE(tc.name);
    if (server_) Srv().Close();
    OnIo([] {});
    server_.reset();
    opts_.http2.readIdleTimeout = tc.shutdown ? 60 * base::kSecond : 1500 * base::kMillisecond;
    opts_.http2.pingTimeout = 60 * base::kSecond;
    opts_.http2.idleTimeout = tc.shutdown ? 60 * base::kSecond : 3500 * base::kMillisecond;
    StartH2(true);
    auto log = stream_->WrittenLog();
    OnIo([&] { stream_->Feed(Preface() + Headers(1, "/one", true)); });
    WaitFor([](const auto& s) { return s.written.find("served /one") != std::string::npos; });
    ASSERT_TRUE(WaitParked(1));
    const std::size_t before = OnIo([&] { return stream_->State().written.size(); });
    if (tc.shutdown) {
      auto done = asio::co_spawn(io_, Srv().Shutdown(std::chrono::steady_clock::now() + 5s), asio::use_future);
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      base::Status st = done.get();
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      auto pinged = WaitFor([&](const auto& s) {
        auto types = FrameTypesAfter(s.written, before);
        return std::find(types.begin(), types.end(), kPing) != types.end();
      });
      auto types = FrameTypesAfter(pinged.written, before);
      ASSERT_NE(std::find(types.begin(), types.end(), kPing), types.end()) << "a PING while parked";
      // The answer (the PING's payload, acknowledged) wakes the reader.
      std::vector<WrittenFrame> frames;
      ASSERT_TRUE(SplitFrames(std::string_view(pinged.written).substr(before), frames));
      std::string opaque;
      for (const auto& f : frames) {
        if (f.type == kPing) opaque = f.payload;
      }
      OnIo([&] { stream_->Feed(Frame(kPing, 1, 0, opaque)); });
    }
    EXPECT_TRUE(WaitGone()) << "ended";
    auto types = FrameTypesAfter(OnIo([&] { return *log; }), before);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), kGoaway) << "a GOAWAY last";
    EXPECT_EQ(Srv().ParkedConnections(), 0u);
    EXPECT_EQ(Srv().ActiveConnections(), 0u);
  }
}

}  // namespace
}  // namespace kavren::net::http
