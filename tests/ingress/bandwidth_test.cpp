/*
 * Tests the accumulator that counts bytes and open connections per service id and posts the byte
 * totals to a coordinator as JSON. Data goes from AddBytes and TrackConnection into tables, then
 * through flush, which builds a report and sends it with retries; bytes leave the tables only
 * after a successful post, while connection counts stay. A fake coordinator scripts the answers
 * and records the requests, and an injected sleep replaces the retry waits, so backoff is checked
 * without real seconds passing. The last tests drive Run on a separate thread to check the
 * periodic flush and the final one after a stop.
 */
#include "ingress/bandwidth.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/ticker.h"
#include "captured_log.h"
#include "support/deadlines.h"
#include "support/fake_coordinator_process.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;
using testing::CapturedLog;
using testing::RunAwait;
using testing::FakeCoordinatorProcess;

constexpr const char* kPath = "/v1/ingress/bandwidth";

// Records every wait the retry loop asks for and waits only a millisecond of it (still ending early when
// the context does).
struct RecordedWaits {
  // Guards waits, because the sleep can run on the thread that drives the coroutine while the test
  // reads the list. cancelAtFirstWait is not covered, so set it before a flush starts.
  std::mutex mu;
  std::vector<base::Duration> waits;
  // Cancelled at the first wait, to stop "during" it.
  base::ContextPtr cancelAtFirstWait;

  // The returned function captures this, so the RecordedWaits must outlive every accumulator built
  // with it. The tests ensure that by declaring it first.
  BandwidthSleep Sleep() {
    return [this](base::Duration d, const base::ContextPtr& ctx) -> asio::awaitable<bool> {
      {
        // The inner block releases the lock before the co_await below; otherwise it would stay
        // held while the coroutine is suspended and Get would block for that time.
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      // Cancelling before the sleep starts means SleepFor is handed a context that has already
      // ended, so the stop falls inside the wait and not after it.
      if (cancelAtFirstWait) cancelAtFirstWait->Cancel();
      co_return co_await base::SleepFor(base::kMillisecond, ctx);
    };
  }
  std::vector<base::Duration> Get() {
    std::lock_guard lock(mu);
    return waits;
  }
};

std::shared_ptr<BandwidthAccumulator> Accumulator(const std::string& url, RecordedWaits& waits,
                                                  std::shared_ptr<server::Logger> logger = nullptr,
                                                  BandwidthOptions opts = {}) {
  // Replaces whatever sleep the caller put in opts; the other options pass through unchanged.
  opts.sleep = waits.Sleep();
  return std::make_shared<BandwidthAccumulator>(url, "api-token", std::move(logger), std::move(opts));
}

// The fake keeps the body as a string inside its own JSON record, so it needs a second parse
// before the services can be compared.
nlohmann::json Services(const nlohmann::json& request) {
  return nlohmann::json::parse(request["body"].get<std::string>())["services"];
}

TEST(BandwidthTables, CountsIgnoreEmptyIdsWrapAndNeverGoNegative) {
  BandwidthAccumulator acc("", "", nullptr);
  acc.AddBytes("", 5, 5);
  acc.TrackConnection("");
  acc.UntrackConnection("");
  // Unsigned wrap: the maximum plus the 2 added next gives 1 for bytes in, while bytes out is
  // simply 1 + 2 = 3.
  acc.AddBytes("a", std::numeric_limits<uint64_t>::max(), 1);
  acc.AddBytes("a", 2, 2);
  acc.UntrackConnection("b");  // never tracked
  acc.TrackConnection("c");
  acc.UntrackConnection("c");
  acc.UntrackConnection("c");  // already at 0
  acc.TrackConnection("d");
  acc.TrackConnection("d");
  EXPECT_EQ(acc.BytesIn(), (std::map<std::string, uint64_t>{{"a", 1}}));
  EXPECT_EQ(acc.BytesOut(), (std::map<std::string, uint64_t>{{"a", 3}}));
  EXPECT_EQ(acc.ActiveConns(), (std::map<std::string, int64_t>{{"d", 2}}));
  // Shows that the surplus untrack above left no debt: had the count gone to -1, this would bring
  // it to 0 instead of 1.
  acc.TrackConnection("c");
  EXPECT_EQ(acc.ActiveConns().at("c"), 1);
}

TEST(BandwidthFlush, EncodesTheReport) {
  EXPECT_EQ(EncodeBandwidthFlush({}), "{\"services\":[]}");
  // The expected text pins the key order, the escaping of angle brackets and the largest 64-bit
  // value written digit for digit. The encoder passes a negative connection count through as it
  // is, although the tables never produce one.
  EXPECT_EQ(EncodeBandwidthFlush({{"svc-<1>", std::numeric_limits<uint64_t>::max(), 7, -1}}),
            "{\"services\":[{\"id\":\"svc-\\u003c1\\u003e\",\"bytes_in\":18446744073709551615,"
            "\"bytes_out\":7,\"active_conns\":-1}]}");
}

TEST(BandwidthFlush, NothingToReportSendsNothing) {
  FakeCoordinatorProcess fake;
  RecordedWaits waits;
  auto acc = Accumulator(fake.URL(), waits);
  RunAwait(acc->flush(base::Context::Background()));
  // Open connections alone are not a report.
  acc->TrackConnection("only-conns");
  RunAwait(acc->flush(base::Context::Background()));
  EXPECT_TRUE(fake.Requests(kPath).empty());
}

TEST(BandwidthFlush, PostsEveryServiceWithBytesThenTakesThemAway) {
  FakeCoordinatorProcess fake;
  fake.ExpectToken(kPath, "api-token");
  RecordedWaits waits;
  auto acc = Accumulator(fake.URL() + "/", waits);
  acc->AddBytes("svc-b", 10, 20);
  acc->AddBytes("svc-b", 1, 2);
  // Adding zero bytes still creates an entry, which is why svc-a appears in the report with zeros
  // while conns-only, which has no byte entry, does not.
  acc->AddBytes("svc-a", 0, 0);
  acc->TrackConnection("svc-b");
  acc->TrackConnection("svc-b");
  acc->TrackConnection("conns-only");
  RunAwait(acc->flush(base::Context::Background()));

  auto reqs = fake.Requests(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], kPath);  // trailing "/" of the URL removed
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_TRUE(fake.Violations().empty());
  // Array comparison depends on order, so this also fixes that services are sorted by id: svc-a
  // comes first although svc-b was added first. The sums are 10 + 1 = 11 in and 20 + 2 = 22 out.
  EXPECT_EQ(Services(reqs[0]), nlohmann::json::parse(R"([
      {"id":"svc-a","bytes_in":0,"bytes_out":0,"active_conns":0},
      {"id":"svc-b","bytes_in":11,"bytes_out":22,"active_conns":2}])"));
  EXPECT_TRUE(waits.Get().empty());

  // Reported bytes are gone; the open connections are still open.
  EXPECT_TRUE(acc->BytesIn().empty());
  EXPECT_TRUE(acc->BytesOut().empty());
  EXPECT_EQ(acc->ActiveConns(), (std::map<std::string, int64_t>{{"conns-only", 1}, {"svc-b", 2}}));
  RunAwait(acc->flush(base::Context::Background()));
  EXPECT_EQ(fake.Requests(kPath).size(), 1u);

  // Without a token no Authorization header is sent.
  fake.Reset();
  // Built directly because the Accumulator helper always passes a token.
  BandwidthAccumulator anon(fake.URL(), "", nullptr);
  anon.AddBytes("x", 1, 1);
  RunAwait(anon.flush(base::Context::Background()));
  reqs = fake.Requests(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
}

TEST(BandwidthFlush, OnlyA2xxAnswerIsSuccess) {
  FakeCoordinatorProcess fake;
  RecordedWaits waits;
  auto acc = Accumulator(fake.URL(), waits);
  // Handed straight to sendFlush, which makes a single attempt, so neither the tables nor the
  // retry loop take part here.
  std::vector<serviceBandwidth> one = {{"svc", 1, 1, 0}};
  struct Case {
    nlohmann::json answer;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"status", 200}, {"body", {{"ok", true}}}}, true},
           {{{"status", 204}}, true},
           {{{"status", 299}, {"body", "fine"}}, true},
           {{{"status", 301}, {"headers", {{"Location", "/elsewhere"}}}}, false},
           {{{"status", 404}, {"body", "no"}}, false},
           {{{"status", 500}, {"body", std::string(200000, 'x')}}, false},
           {{{"close", true}}, false},  // no answer at all
       }) {
    nlohmann::json answer = c.answer;
    answer["path"] = kPath;
    fake.SetAnswer(answer);
    // The dump is cut to 80 characters so that the 200000-byte body does not flood a failure
    // message.
    EXPECT_EQ(RunAwait(acc->sendFlush(base::Context::Background(), one)), c.want) << answer.dump().substr(0, 80);
  }
  // No coordinator URL: nothing can be sent.
  BandwidthAccumulator none("", "", nullptr);
  EXPECT_FALSE(RunAwait(none.sendFlush(base::Context::Background(), one)));
}

TEST(BandwidthRetry, FourFailuresWaitOneTwoFourSecondsThenLogAndKeepTheCounts) {
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", kPath}, {"status", 500}, {"body", "down"}});
  CapturedLog log;
  RecordedWaits waits;
  auto acc = Accumulator(fake.URL(), waits, log.logger);
  acc->AddBytes("a", 1, 2);
  acc->AddBytes("b", 3, 4);
  RunAwait(acc->flush(base::Context::Background()));

  // One first attempt plus three retries. Waits fall only between attempts, so four posts give
  // three waits and none follows the last failure.
  EXPECT_EQ(fake.Requests(kPath).size(), 4u);
  EXPECT_EQ(waits.Get(), (std::vector<base::Duration>{base::kSecond, 2 * base::kSecond, 4 * base::kSecond}));
  auto lines = log.Find("bandwidth_flush_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["services"], 2);
  EXPECT_EQ(lines[0]["retries"], 3);
  EXPECT_EQ(acc->BytesIn(), (std::map<std::string, uint64_t>{{"a", 1}, {"b", 3}}));

  // The kept counts go out, with what came meanwhile, once the coordinator answers again.
  fake.Reset();
  // Added to the counts that survived the failed flush: a becomes 1 + 10 = 11 in and 2 + 10 = 12
  // out, while b goes out unchanged.
  acc->AddBytes("a", 10, 10);
  RunAwait(acc->flush(base::Context::Background()));
  auto reqs = fake.Requests(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Services(reqs[0]), nlohmann::json::parse(R"([
      {"id":"a","bytes_in":11,"bytes_out":12,"active_conns":0},
      {"id":"b","bytes_in":3,"bytes_out":4,"active_conns":0}])"));
  EXPECT_TRUE(acc->BytesIn().empty());
}

TEST(BandwidthRetry, WaitDoublesUpToItsCap) {
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", kPath}, {"status", 503}});
  RecordedWaits waits;
  BandwidthOptions opts;
  // Seven retries are enough to reach the cap twice: after 16 seconds, doubling would give 32,
  // which is cut to 30, and the next wait stays at 30.
  opts.retryMax = 7;
  auto acc = Accumulator(fake.URL(), waits, nullptr, opts);
  EXPECT_FALSE(RunAwait(acc->sendFlushWithRetry(base::Context::Background(), {{"a", 1, 1, 0}})));
  auto s = base::kSecond;
  EXPECT_EQ(waits.Get(), (std::vector<base::Duration>{s, 2 * s, 4 * s, 8 * s, 16 * s, 30 * s, 30 * s}));
  EXPECT_EQ(fake.Requests(kPath).size(), 8u);
}

TEST(BandwidthRetry, SuccessAfterTwoFailuresEndsTheRetries) {
  FakeCoordinatorProcess fake;
  // The failure answer is used up after two posts, so the third one succeeds and the 4-second wait
  // is never asked for.
  fake.SetAnswer({{"path", kPath}, {"status", 502}, {"times", 2}});
  CapturedLog log;
  RecordedWaits waits;
  auto acc = Accumulator(fake.URL(), waits, log.logger);
  acc->AddBytes("a", 1, 1);
  RunAwait(acc->flush(base::Context::Background()));
  EXPECT_EQ(fake.Requests(kPath).size(), 3u);
  EXPECT_EQ(waits.Get(), (std::vector<base::Duration>{base::kSecond, 2 * base::kSecond}));
  EXPECT_TRUE(log.Find("bandwidth_flush_failed").empty());
  EXPECT_TRUE(acc->BytesIn().empty());
}

TEST(BandwidthRetry, StopDuringAWaitGivesUpSilently) {
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", kPath}, {"status", 500}});
  CapturedLog log;
  RecordedWaits waits;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The same context is passed to flush below, so the first retry wait cancels the very flush that
  // is waiting.
  waits.cancelAtFirstWait = ctx;
  auto acc = Accumulator(fake.URL(), waits, log.logger);
  acc->AddBytes("a", 5, 6);
  RunAwait(acc->flush(ctx));
  EXPECT_EQ(fake.Requests(kPath).size(), 1u);
  EXPECT_EQ(waits.Get().size(), 1u);
  EXPECT_TRUE(log.Lines().empty());
  // Giving up on a stop keeps the bytes just as running out of retries does, but without the error
  // line.
  EXPECT_EQ(acc->BytesIn(), (std::map<std::string, uint64_t>{{"a", 5}}));
}

// Bytes counted while a report is in flight belong to the next report, not to the one that succeeded.
TEST(BandwidthFlush, BytesArrivingDuringThePostAreKept) {
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", kPath}, {"status", 200}, {"delay", 1.0}});
  RecordedWaits waits;
  auto acc = Accumulator(fake.URL(), waits);
  acc->AddBytes("a", 100, 200);
  acc->TrackConnection("a");
  // A second thread is needed because RunAwait blocks this one until the flush has finished.
  std::thread meanwhile([&] {
    // The fake records the post before it delays the answer: from then on the report is in flight.
    kavren::testing::PollUntil([&] { return !fake.Requests(kPath).empty(); }, std::chrono::seconds(10));
    acc->AddBytes("a", 1, 2);
    acc->AddBytes("late", 3, 4);
  });
  RunAwait(acc->flush(base::Context::Background()));
  meanwhile.join();
  auto reqs = fake.Requests(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Services(reqs[0])[0]["bytes_in"], 100);
  // Only the reported amounts are removed, not whole entries: 101 - 100 leaves 1 for a, and late,
  // which was not in the report, keeps all its bytes.
  EXPECT_EQ(acc->BytesIn(), (std::map<std::string, uint64_t>{{"a", 1}, {"late", 3}}));
  EXPECT_EQ(acc->BytesOut(), (std::map<std::string, uint64_t>{{"a", 2}, {"late", 4}}));
  EXPECT_EQ(acc->ActiveConns(), (std::map<std::string, int64_t>{{"a", 1}}));
}

// Run on its own thread, stopped from the test.
class RunningAccumulator {
 public:
  explicit RunningAccumulator(std::shared_ptr<BandwidthAccumulator> acc)
      : acc_(std::move(acc)), ctx_(base::Context::WithCancel(base::Context::Background())) {
    // Spawned before the thread starts, since run() returns at once when the io_context has no
    // work.
    done_ = asio::co_spawn(ioc_, acc_->Run(ctx_), asio::use_future);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RunningAccumulator() {
    ctx_->Cancel();
    // Destroying a std::thread that is still joinable terminates the program, so the join is
    // needed even when a failed ASSERT leaves the test early. It ends once Run has returned and
    // the io_context is out of work.
    thread_.join();
  }
  // True when Run returned within the bound.
  bool Stop(std::chrono::seconds bound) {
    ctx_->Cancel();
    return done_.wait_for(bound) == std::future_status::ready;
  }

 private:
  std::shared_ptr<BandwidthAccumulator> acc_;
  base::ContextPtr ctx_;
  asio::io_context ioc_;
  std::future<void> done_;
  std::thread thread_;
};

bool WaitForRequests(FakeCoordinatorProcess& fake, std::size_t n) {
  // Waits up to five seconds because the posts come from another thread; more than n requests also
  // count.
  return fake.WaitForRequests(kPath, n, std::chrono::seconds(5)).size() >= n;
}

TEST(BandwidthRun, FlushesEachIntervalAndOnceMoreAfterTheStop) {
  FakeCoordinatorProcess fake;
  RecordedWaits waits;
  {
    BandwidthOptions opts;
    opts.flushInterval = 100 * base::kMillisecond;
    auto acc = Accumulator(fake.URL(), waits, nullptr, opts);
    acc->AddBytes("a", 1, 1);
    RunningAccumulator run(acc);
    ASSERT_TRUE(WaitForRequests(fake, 1));
    // A few idle rounds: empty tables post nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(fake.Requests(kPath).size(), 1u);
    ASSERT_TRUE(run.Stop(std::chrono::seconds(10)));
    // The flush after the stop finds empty tables, so the count stays at one.
    EXPECT_EQ(fake.Requests(kPath).size(), 1u);
  }
  fake.Reset();
  {
    // No tick before the stop: only the flush after it can report, and it still reaches the coordinator
    // although the stop context has ended.
    BandwidthOptions opts;
    opts.flushInterval = base::kHour;
    auto acc = Accumulator(fake.URL(), waits, nullptr, opts);
    RunningAccumulator run(acc);
    acc->AddBytes("b", 2, 2);
    // Run returns only after its last flush, so once Stop succeeds the request and the tables can
    // be checked without polling.
    ASSERT_TRUE(run.Stop(std::chrono::seconds(10)));
    auto reqs = fake.Requests(kPath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Services(reqs[0])[0]["id"], "b");
    EXPECT_TRUE(acc->BytesIn().empty());
  }
}

TEST(BandwidthRun, WithoutCoordinatorOnlyWaitsForTheStop) {
  RecordedWaits waits;
  BandwidthOptions opts;
  // With such a short interval, the 50 ms sleep below leaves room for many ticks, had there been
  // any flushing.
  opts.flushInterval = base::kMillisecond;
  auto acc = Accumulator("", waits, nullptr, opts);
  acc->AddBytes("a", 1, 1);
  RunningAccumulator run(acc);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(run.Stop(std::chrono::seconds(5)));
  EXPECT_EQ(acc->BytesIn().size(), 1u);
  // A failed post would have asked for a retry wait, so an empty list together with the kept bytes
  // shows that no send was tried.
  EXPECT_TRUE(waits.Get().empty());
}

}  // namespace
}  // namespace kavren::ingress
