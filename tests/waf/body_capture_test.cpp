// The capture against a scripted body on a private io_context: what it reads, what it replays, and how a
// stalled or failing body is handed on.
#include "waf/body.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/client_backend.h"
#include "net/http/http.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
using namespace std::chrono_literals;

// What a scripted body did, kept when the body itself is gone.
struct BodyLog {
  // Counted as Read is entered, so reads that stall or fail are included. handedOut is different:
  // it is the running total of bytes delivered and does not move on a failed read.
  int reads = 0;
  bool overlapped = false;  // a Read began while another was under way
  bool closed = false;
  std::size_t handedOut = 0;
};

// Yields `data` in pieces of at most `piece` bytes; before handing out byte `stallAt` it waits until the test
// opens the gate; after `failAt` bytes it fails.
class ScriptedBody final : public http::Body {
 public:
  struct Script {
    std::string data;
    std::size_t piece = 1000;
    // npos switches the stall or the failure off, because pos_ never gets that far.
    std::size_t stallAt = std::string::npos;
    std::size_t failAt = std::string::npos;
  };
  ScriptedBody(Script s, std::shared_ptr<BodyLog> log, std::shared_ptr<asio::steady_timer> gate)
      : s_(std::move(s)), log_(std::move(log)), gate_(std::move(gate)) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (inRead_) log_->overlapped = true;
    inRead_ = true;
    ++log_->reads;
    // This wait is the one place where Read suspends, so overlapped can only be set by a second
    // Read that starts while the first is held here.
    if (pos_ == s_.stallAt && gate_) {
      boost::system::error_code ec;
      co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    inRead_ = false;
    if (pos_ >= s_.failAt) co_return base::Fail("connection reset by peer");
    // Once all the data is out, the last term is 0 and Read returns 0 bytes, which marks the end
    // of the body.
    std::size_t n = std::min({buf.size(), s_.piece, s_.data.size() - pos_});
    // Pieces are cut short so that pos_ lands exactly on stallAt or failAt. The stall test above
    // is an equality, so a piece that jumped over the mark would never wait.
    if (s_.stallAt > pos_) n = std::min(n, s_.stallAt - pos_);
    if (s_.failAt > pos_) n = std::min(n, s_.failAt - pos_);
    std::memcpy(buf.data(), s_.data.data() + pos_, n);
    pos_ += n;
    log_->handedOut = pos_;
    co_return n;
  }
  void Close() override { log_->closed = true; }

 private:
  Script s_;
  std::shared_ptr<BodyLog> log_;
  std::shared_ptr<asio::steady_timer> gate_;
  std::size_t pos_ = 0;
  bool inRead_ = false;
};

// Since 7 and 26 share no factor, each run of 26 bytes holds every letter once, and the next run
// is shifted by one: byte 0 is 'a', byte 1 'h', byte 26 'b'. The text repeats only after 676
// bytes, so a piece that is lost, doubled or out of place in a replay breaks the comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class BodyCaptureTest : public ::testing::Test {
 protected:
  // A request whose body is scripted; contentLength -1 for a body sent without a declared length.
  http::Request Make(ScriptedBody::Script s, int64_t contentLength) {
    http::Request r;
    r.method = "POST";
    r.contentLength = contentLength;
    r.body = std::make_unique<ScriptedBody>(std::move(s), log_, gate_);
    return r;
  }
  // The tests pass a coroutine made by a temporary lambda that captures by reference. The lambda
  // lives until this call returns, so the coroutine has to be finished by then.
  void Run(asio::awaitable<void> aw) { kavren::testing::RunOn(io_, std::move(aw)); }

  // Declared before gate_ so that it is destroyed after it: a timer must not outlive its
  // io_context.
  asio::io_context io_;
  std::shared_ptr<BodyLog> log_ = std::make_shared<BodyLog>();
  // The gate never expires by itself; cancel() opens it. That wakes only waits already begun, so a
  // test must cancel after the stalled read has reached the gate.
  std::shared_ptr<asio::steady_timer> gate_ =
      std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
};

TEST_F(BodyCaptureTest, ReadsAtMostLimitPlusOneAndReplaysTheWholeBody) {
  struct Case {
    std::size_t size;
    bool declared;
    std::size_t wantCaptured;
    bool wantTruncated;
  };
  // With a limit of 2048 the capture may take 2049 bytes. The extra byte tells a body of exactly
  // 2048, which is complete, from a longer one, even when no length was declared.
  const std::vector<Case> cases = {
      {3000, true, 2049, true},  {3000, false, 2049, true}, {2049, true, 2049, true}, {2049, false, 2049, true},
      {2048, true, 2048, false}, {2048, false, 2048, false}, {100, true, 100, false}, {1, false, 1, false},
  };
  for (const auto& c : cases) {
    log_ = std::make_shared<BodyLog>();
    const std::string data = Pattern(c.size);
    http::Request r = Make({.data = data, .piece = 700}, c.declared ? static_cast<int64_t>(c.size) : -1);
    BodyCapture cap;
    std::string replay;
    std::size_t readBeforeReplay = 0;
    Run([&]() -> asio::awaitable<void> {
      cap = co_await CaptureBodyForInspection(r, 2048, 5s);
      // Taken before ReadAll, which drives handedOut on to the full size.
      readBeforeReplay = log_->handedOut;
      auto all = co_await http::ReadAll(*r.body, 1 << 20);
      // A failed replay puts its error text here, so the comparison with data below fails and
      // shows the reason.
      replay = all ? *all : "read failed: " + all.error().Message();
    }());
    const std::string what = std::to_string(c.size) + (c.declared ? " declared" : " chunked");
    EXPECT_EQ(cap.captured, c.wantCaptured) << what;
    EXPECT_EQ(readBeforeReplay, c.wantCaptured) << what;  // the capture read no more than it kept
    EXPECT_EQ(cap.truncated, c.wantTruncated) << what;
    EXPECT_FALSE(cap.timedOut) << what;
    EXPECT_EQ(cap.inspection, data.substr(0, c.wantCaptured)) << what;
    EXPECT_EQ(replay, data) << what;
    EXPECT_FALSE(log_->overlapped) << what;
  }
}

TEST_F(BodyCaptureTest, NoBodyOrDeclaredEmptyOrGRPCIsLeftAlone) {
  struct Case {
    std::string name;
    int64_t contentLength;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"declared length 0", 0, ""},
      {"gRPC", -1, "application/grpc"},
      {"gRPC with a subtype", 12, " Application/GRPC+proto"},
  };
  for (const auto& c : cases) {
    log_ = std::make_shared<BodyLog>();
    // The script has 12 bytes to give even where the declared length is 0, so zero reads shows
    // that the header alone decided.
    http::Request r = Make({.data = "hello world!"}, c.contentLength);
    if (!c.contentType.empty()) r.header.Set("Content-Type", c.contentType);
    http::Body* before = r.body.get();
    BodyCapture cap;
    Run([&]() -> asio::awaitable<void> { cap = co_await CaptureBodyForInspection(r, 2048, 5s); }());
    EXPECT_EQ(r.body.get(), before) << c.name;
    EXPECT_EQ(log_->reads, 0) << c.name;
    EXPECT_TRUE(cap.inspection.empty()) << c.name;
    EXPECT_EQ(cap.captured, 0u) << c.name;
  }
  http::Request none;
  // An undeclared length keeps the length 0 case out of play, so here it is the null body that
  // must be handled.
  none.contentLength = -1;
  BodyCapture cap;
  Run([&]() -> asio::awaitable<void> { cap = co_await CaptureBodyForInspection(none, 2048, 5s); }());
  EXPECT_EQ(none.body, nullptr);
  EXPECT_TRUE(cap.inspection.empty());
}

TEST_F(BodyCaptureTest, InspectionIsRedactedWhileTheBackendGetsTheBytesAsSent) {
  const std::string json = R"({"user":"bob", "password":"' OR '1'='1"})";
  http::Request r = Make({.data = json}, static_cast<int64_t>(json.size()));
  r.header.Set("Content-Type", "application/json");
  BodyCapture cap;
  std::string replay;
  Run([&]() -> asio::awaitable<void> {
    cap = co_await CaptureBodyForInspection(r, 2048, 5s);
    replay = *co_await http::ReadAll(*r.body, 1 << 20);
  }());
  // The keys come out sorted and the space after the comma is gone: the inspected text is the JSON
  // written anew, not the sent bytes with a part blanked. That is why the replay is compared
  // separately.
  EXPECT_EQ(cap.inspection, R"({"password":"[redacted]","user":"bob"})");
  EXPECT_EQ(replay, json);
}

// A body that stalls is inspected on what came within the wait. The read under way is handed on, neither
// lost nor repeated nor raced: the handler's first read past the captured bytes takes its result.
TEST_F(BodyCaptureTest, StalledBodyIsInspectedOnWhatCameAndHandedOnWhole) {
  const std::string data = Pattern(3000);
  // Two pieces of 50 bring pos_ to 100, where the third read waits at the gate until the 100 ms
  // run out.
  http::Request r = Make({.data = data, .piece = 50, .stallAt = 100}, 3000);
  BodyCapture cap;
  std::string replay;
  int readsAtTimeout = 0;
  Run([&]() -> asio::awaitable<void> {
    cap = co_await CaptureBodyForInspection(r, 2048, 100ms);
    readsAtTimeout = log_->reads;
    // The client goes on a little later, while the handler already reads.
    asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
    co_await later.async_wait(asio::use_awaitable);
    // cancel() only queues the wake-up of the waiting read, so ReadAll can start while that read
    // is still under way. A second Read on the scripted body at that point would set overlapped.
    gate_->cancel();
    replay = *co_await http::ReadAll(*r.body, 1 << 20);
  }());
  EXPECT_TRUE(cap.timedOut);
  EXPECT_EQ(cap.captured, 100u);
  EXPECT_EQ(cap.inspection, data.substr(0, 100));
  EXPECT_TRUE(cap.truncated);  // the declared length is above the limit
  EXPECT_EQ(readsAtTimeout, 3);  // two pieces and the stalled read
  EXPECT_EQ(replay, data);
  EXPECT_FALSE(log_->overlapped);
}

TEST_F(BodyCaptureTest, HandlerThatNeverReadsLeavesTheStalledReadSafe) {
  http::Request r = Make({.data = Pattern(500), .stallAt = 0}, -1);
  BodyCapture cap;
  Run([&]() -> asio::awaitable<void> {
    cap = co_await CaptureBodyForInspection(r, 2048, 20ms);
    // The woken Read still uses inRead_, s_ and log_ of the scripted body, so that body must stay
    // alive until the read ends, although the request has let go of it.
    r.body.reset();  // the request ends with the read still waiting
    gate_->cancel();
    // Gives the woken read time to finish on io_ before the checks.
    asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
  EXPECT_TRUE(cap.timedOut);
  EXPECT_EQ(cap.captured, 0u);
  EXPECT_TRUE(cap.inspection.empty());
  EXPECT_EQ(log_->reads, 1);
}

TEST_F(BodyCaptureTest, ReadErrorEndsTheCaptureAndReappearsForGood) {
  struct Case {
    std::size_t failAt;
  };
  for (const Case c : {Case{50}, Case{0}}) {
    log_ = std::make_shared<BodyLog>();
    const std::string data = Pattern(300);
    // For 50, the pieces are 20, 20 and 10, and the fourth read fails; for 0, the very first read
    // fails.
    http::Request r = Make({.data = data, .piece = 20, .failAt = c.failAt}, 300);
    BodyCapture cap;
    std::string got;
    std::vector<std::string> errors;
    int readsAfterCapture = 0;
    Run([&]() -> asio::awaitable<void> {
      cap = co_await CaptureBodyForInspection(r, 2048, 5s);
      readsAfterCapture = log_->reads;
      char buf[64];
      // Two errors are wanted, to see that the failure repeats. The limit of 10 ends the loop if
      // the body reports a plain end, 0 bytes, over and over instead.
      for (int i = 0; i < 10 && errors.size() < 2; ++i) {
        auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
        if (!n) {
          errors.push_back(n.error().Message());
        } else {
          got.append(buf, *n);
        }
      }
    }());
    const std::string what = "fail at " + std::to_string(c.failAt);
    EXPECT_EQ(cap.captured, c.failAt) << what;
    EXPECT_EQ(cap.inspection, data.substr(0, c.failAt)) << what;
    EXPECT_EQ(got, data.substr(0, c.failAt)) << what;
    ASSERT_EQ(errors.size(), 2u) << what;
    EXPECT_EQ(errors[0], "connection reset by peer") << what;
    EXPECT_EQ(errors[1], errors[0]) << what;
    EXPECT_EQ(log_->reads, readsAfterCapture) << what;  // the failed body is not read again
  }
}

TEST_F(BodyCaptureTest, CloseReachesTheRequestsOwnBody) {
  http::Request r = Make({.data = "abc"}, 3);
  Run([&]() -> asio::awaitable<void> { (void)co_await CaptureBodyForInspection(r, 2048, 5s); }());
  ASSERT_NE(r.body, nullptr);
  // The capture has already taken all 3 bytes, yet Close must still be passed on to the scripted
  // body, whose shared log records it.
  r.body->Close();
  EXPECT_TRUE(log_->closed);
}

}  // namespace
}  // namespace kavren::waf
