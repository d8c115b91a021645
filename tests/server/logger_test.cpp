/*
 * Pins what the logger, its line bounds, the security-event text and the Fields container produce.
 * Most tests send lines to a Captured buffer through NewCapturing, whose frozen clock lets whole
 * lines be compared byte for byte. Tests about real standard output fork a child, point its
 * descriptor 1 at a pipe, file or socket, and judge the bytes and the wait status in the parent. A
 * failed expectation inside a child would not reach the parent, so the children only log and exit.
 */
#include "server/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/runtime.h"
#include "base/strings.h"

namespace kavren::server {
namespace {

// Several threads may log at once, so the sink appends under mu. Tests read lines without the
// lock, which holds only after the writing threads have been joined.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

// The sink keeps a reference to c, so the Captured must be declared before the logger and outlive
// it. The clock stands still at now; its default is the moment spelled out in kBase, and a test
// that passes another time cannot compare against kBase.
std::unique_ptr<Logger> NewCapturing(Captured& c, base::Time now = base::Time::FromCivil(2026, 12, 15, 10, 0, 0)) {
  auto l = std::make_unique<Logger>("ingress", [&c](std::string_view line) {
    std::lock_guard lock(c.mu);
    c.lines.emplace_back(line);
  });
  l->SetClock([now] { return now; });
  return l;
}

// The end of a line in which no caller key sorts after "msg": keys are written in byte order, so
// these five base keys come last. It closes the object but leaves out the newline, which each
// comparison adds.
constexpr char kBase[] = R"("node_id":"","peer_id":"","request_id":"","service":"ingress","ts":"2026-12-15T10:00:00Z"})";

TEST(Logger, LineLayout) {
  Captured c;
  auto log = NewCapturing(c);
  log->Info("started");
  log->Warn("careful", {{"error", base::Error("boom")}});
  // An empty optional error is written as "", the same as when no error is given, and not as null.
  log->Error("failed", {{"error", std::optional<base::Error>{}}});
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], std::string(R"({"error":"","level":"info","msg":"started",)") + kBase + "\n");
  EXPECT_EQ(c.lines[1], std::string(R"({"error":"boom","level":"warn","msg":"careful",)") + kBase + "\n");
  EXPECT_EQ(c.lines[2], std::string(R"({"error":"","level":"error","msg":"failed",)") + kBase + "\n");
}

// 123450000 ns is .123450000 and is cut to .12345, 1 ns needs all nine digits, and 0 drops the
// decimal point as well.
TEST(Logger, TimestampFractionDropsTrailingZeros) {
  struct Case {
    int nanos;
    const char* ts;
  } cases[] = {{0, "2026-12-15T10:00:00Z"}, {123450000, "2026-12-15T10:00:00.12345Z"}, {1, "2026-12-15T10:00:00.000000001Z"}};
  for (const auto& tc : cases) {
    Captured c;
    auto log = NewCapturing(c, base::Time::FromCivil(2026, 12, 15, 10, 0, 0, tc.nanos));
    log->Info("x");
    auto j = nlohmann::json::parse(c.lines.at(0));
    EXPECT_EQ(j["ts"], tc.ts);
  }
}

// Byte order puts 'Z' (0x5A) before '_' (0x5F) before 'a' (0x61), hence Zeta, _u, alpha. The
// call's "msg" and "service" take the place of the base values, so no key appears twice.
TEST(Logger, CallFieldsReplaceAnyKeyAndKeysAreSortedByBytes) {
  Captured c;
  auto log = NewCapturing(c);
  log->Info("original", {{"msg", "replaced"}, {"service", "other"}, {"Zeta", 1}, {"_u", 2}, {"alpha", 3}});
  EXPECT_EQ(c.lines.at(0),
            R"({"Zeta":1,"_u":2,"alpha":3,"error":"","level":"info","msg":"replaced","node_id":"","peer_id":"",)"
            R"("request_id":"","service":"other","ts":"2026-12-15T10:00:00Z"})"
            "\n");
}

TEST(Logger, ValueEncodings) {
  Captured c;
  auto log = NewCapturing(c);
  log->Info("v", {{"html", "<script>&</script>"},
                  {"seps", "a\u2028b\u2029c"},
                  {"bad", std::string("x\xff" "y")},
                  {"int", -42},
                  {"u64", uint64_t(18446744073709551615ull)},
                  {"bool", true},
                  {"float", 1.5},
                  {"tiny", 1e-7},
                  {"dur", 1500 * base::kMillisecond},
                  {"time", base::Time::FromCivil(2026, 3, 1, 12, 0, 0, 500000000)},
                  {"list", std::vector<std::string>{"a", "b"}},
                  {"table", std::map<std::string, std::string>{{"k", "v"}}}});
  const std::string& line = c.lines.at(0);
  EXPECT_NE(line.find(R"("html":"\u003cscript\u003e\u0026\u003c/script\u003e")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("seps":"a\u2028b\u2029c")"), std::string::npos) << line;
  EXPECT_EQ(nlohmann::json::parse(line)["bad"], "x\xef\xbf\xbdy") << line;  // U+FFFD
  EXPECT_NE(line.find(R"("int":-42)"), std::string::npos);
  EXPECT_NE(line.find(R"("u64":18446744073709551615)"), std::string::npos);
  EXPECT_NE(line.find(R"("bool":true)"), std::string::npos);
  EXPECT_NE(line.find(R"("float":1.5)"), std::string::npos);
  EXPECT_NE(line.find(R"("tiny":1e-7)"), std::string::npos) << line;
  // Durations are whole nanoseconds: 1500 ms is 1500000000.
  EXPECT_NE(line.find(R"("dur":1500000000)"), std::string::npos);
  EXPECT_NE(line.find(R"("time":"2026-03-01T12:00:00.5Z")"), std::string::npos);
  EXPECT_NE(line.find(R"("list":["a","b"])"), std::string::npos);
  EXPECT_NE(line.find(R"("table":{"k":"v"})"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
}

// JSON has no NaN or infinity, so one such value makes the call write nothing at all. The third
// call shows that the logger still works after a dropped line.
TEST(Logger, ValueWithoutJsonFormDropsTheLine) {
  Captured c;
  auto log = NewCapturing(c);
  log->Info("nan", {{"v", std::nan("")}});
  log->Info("inf", {{"v", 1.0 / 0.0}});
  log->Info("ok");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find(R"("msg":"ok")"), std::string::npos);
}

TEST(Logger, SetNodeID) {
  Captured c;
  auto log = NewCapturing(c);
  log->SetNodeID("node-7");
  log->Info("x");
  EXPECT_EQ(nlohmann::json::parse(c.lines.at(0))["node_id"], "node-7");
}

// Runs fn in a child whose standard output is fds[1]; the parent keeps fds[0] and reads it with readAll, then
// gets the child's wait status.
int RunChildOn(int fds[2], const std::function<void()>& fn, const std::function<void(int)>& readAll) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child gives up the reading end and, after dup2, the spare writing descriptor. Its
    // standard output is then its only hold on the channel, so the parent sees end of input when
    // the child is gone.
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    fn();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, and keeps the
    // child from running on into the remaining tests.
    _exit(0);
  }
  // The parent must close its own writing end before it reads; while that stays open, the read
  // loop would wait forever for end of input.
  close(fds[1]);
  // Reading comes before waitpid because a child that writes more than the pipe holds blocks until
  // someone reads. Waiting first would leave both processes stuck.
  readAll(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Runs fn in a child whose standard output is a pipe; returns what it wrote and its wait status.
std::pair<std::string, int> RunChild(const std::function<void()>& fn) {
  int fds[2];
  // On Linux, a status of -1 does not count as a normal exit, so the callers' WIFEXITED assertion
  // fails if no pipe could be made.
  if (pipe(fds) != 0) return {"", -1};
  std::string out;
  int status = RunChildOn(fds, fn, [&out](int fd) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  });
  return {out, status};
}

TEST(Logger, ConcurrentLinesOnStandardOutputNeverInterleave) {
  constexpr int kThreads = 4, kLines = 20;
  auto [out, status] = RunChild([] {
    // Given no sink, the logger writes to standard output, which in this child is the pipe.
    Logger log("ingress");
    std::vector<std::thread> threads;
    // Lines larger than the pipe itself, so one write(2) cannot complete without the reader.
    const std::string big(100000, 'x');
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, &big, t] {
        for (int i = 0; i < kLines; ++i) log.Info("line", {{"thread", t}, {"i", i}, {"pad", big}});
      });
    }
    // A fifth thread keeps changing the node id while the others format lines, so a line must also
    // come out whole when the id changes under it.
    threads.emplace_back([&log] {
      for (int i = 0; i < kLines; ++i) log.SetNodeID("n" + std::to_string(i));
    });
    for (auto& th : threads) th.join();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream in(out);
  std::string line;
  int count = 0;
  std::vector<int> perThread(kThreads, 0);
  // Bytes of two lines mixed together would break the JSON or change the length of the pad, so
  // both are checked for each line. The counts then show that none was lost: 4 threads of 20 lines
  // make 80.
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    ASSERT_EQ(j["pad"].get<std::string>().size(), 100000u);
    ++perThread.at(j["thread"].get<int>());
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  for (int n : perThread) EXPECT_EQ(n, kLines);
}

// Pad lengths by line: short lines, lines about the pipe's atomic size (4096) and a line longer than the pipe.
constexpr size_t kMixedPads[] = {0, 10, 3900, 4096, 5000, 100, 4200, 70000, 0, 10, 3900, 4096, 5000, 100, 4200, 4000};

// Many threads writing lines of every size class (short, around the pipe's atomic size, longer than the pipe
// itself) to the real standard output: every line arrives whole, each thread's lines in the order written.
void LogMixedSizes(Logger& log, int threads, int lines) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&log, t, lines] {
      for (int i = 0; i < lines; ++i) {
        const std::string pad(kMixedPads[(i + t) % std::size(kMixedPads)], 'a' + t % 26);
        // The pad is passed as a view. It stays valid because the line is written before Info
        // returns.
        log.Info("line", {{"thread", t}, {"i", i}, {"pad", std::string_view(pad)}});
      }
    });
  }
  for (auto& w : workers) w.join();
}

// Walks the output line by line; next[t] holds the line number expected from thread t. An ASSERT
// here leaves only this function and not the calling test, which is enough because the callers do
// nothing after it.
void CheckMixedSizes(const std::string& out, int threads, int lines) {
  std::vector<int> next(threads, 0);
  size_t start = 0;
  int count = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string_view line(out.data() + start, end - start);
    start = end + 1;
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 300);
    const int t = j["thread"].get<int>(), i = j["i"].get<int>();
    // The range is checked first because t comes from the output and is used as an index into
    // next.
    ASSERT_TRUE(t >= 0 && t < threads) << t;
    // Threads may interleave line by line, but within one thread the numbers must run 0, 1, 2
    // without a gap. This catches lost, repeated and reordered lines alike.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    const size_t pad = kMixedPads[(i + t) % std::size(kMixedPads)];
    ASSERT_EQ(j["pad"].get<std::string>(), std::string(pad, 'a' + t % 26));
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}

TEST(Logger, ManyThreadsOnAPipeNeverInterleave) {
  constexpr int kThreads = 16, kLines = 100;
  auto [out, status] = RunChild([] {
    Logger log("ingress");
    LogMixedSizes(log, kThreads, kLines);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CheckMixedSizes(out, kThreads, kLines);
}

TEST(Logger, ManyThreadsOnAFileNeverInterleave) {
  constexpr int kThreads = 16, kLines = 100;
  char path[] = "/tmp/kavren-logger-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file usable after its name is gone, so nothing is left in /tmp
  // even when an assertion ends the test early.
  unlink(path);
  // A file needs no reader at the other end to make room, so unlike RunChildOn the parent can wait
  // for the child first and read afterwards.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
    Logger log("ingress");
    LogMixedSizes(log, kThreads, kLines);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out;
  char buf[65536];
  ssize_t n;
  // The child shares this descriptor's file offset, which its writes have moved to the end, so a
  // plain read would return nothing. pread takes its own offset from 0.
  for (off_t off = 0; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, size_t(n));
  close(fd);
  CheckMixedSizes(out, kThreads, kLines);
}

TEST(Logger, FatalWritesTheLineAndExitsAtOnceWithStatusOne) {
  auto [out, status] = RunChild([] {
    // A probe: an ordinary exit would run this handler and add its text to the pipe. Its absence
    // shows that Fatal ends the process without running exit handlers.
    std::atexit([] { (void)!write(STDOUT_FILENO, "atexit-ran\n", 11); });
    Logger log("ingress");
    log.Fatal("config_error", {{"error", base::Error("parse mtu: bad")}});
  });
  ASSERT_TRUE(WIFEXITED(status));
  // RunChildOn ends a child that returns with status 0, so a 1 here shows that Fatal itself ended
  // the process.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out.find("atexit-ran"), std::string::npos) << out;
  // With exactly one newline in the output, all of it can be parsed as a single object below.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["msg"], "config_error");
  EXPECT_EQ(j["error"], "parse mtu: bad");
}

TEST(Logger, NoLineOfAnotherThreadFollowsTheFatalOne) {
  // Four threads log without pause while the main thread fails: whatever they managed before, the fatal
  // line is the last one out (start-up tests and operators read the last line as the reason).
  for (int round = 0; round < 20; ++round) {
    // Whether a background line slips in after the fatal one depends on timing, so a single round
    // could pass by luck; each of the 20 rounds uses a fresh process.
    auto [out, status] = RunChild([] {
      Logger log("ingress");
      // These threads are not joined; they run until Fatal ends the process. If the lambda
      // returned instead, destroying them while joinable would call std::terminate.
      std::vector<std::thread> noisy;
      for (int t = 0; t < 4; ++t) {
        noisy.emplace_back([&log, t] {
          // Odd threads pad with 5000 bytes, above the pipe's atomic size, and even ones with 10,
          // so both long and short lines race with the fatal one.
          for (;;) log.Info("background_tick", {{"thread", t}, {"pad", std::string(t % 2 ? 5000 : 10, 'x')}});
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      log.Fatal("listen_error", {{"error", base::Error("address in use")}});
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 1);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    // The last byte is the fatal line's own newline, so the search starts one byte before it and
    // finds the end of the previous line. npos means that the fatal line is the only one.
    const size_t start = out.rfind('\n', out.size() - 2);
    auto last = nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
    ASSERT_EQ(last["msg"], "listen_error") << "round " << round;
  }
}

// Runs fn in a child whose standard output is a datagram-like socket, so that each write(2) arrives as one
// message; returns the messages and the wait status.
std::pair<std::vector<std::string>, int> RunChildCountingWrites(const std::function<void()>& fn) {
  int fds[2];
  // SOCK_SEQPACKET keeps the boundaries between writes, which a pipe would lose. It is also
  // connected, so recv returns 0 once the child has gone and the loop ends.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {{}, -1};
  std::vector<std::string> writes;
  int status = RunChildOn(fds, fn, [&writes](int fd) {
    // A message longer than the buffer would be cut off, so the buffer, at 1 MiB, is far larger
    // than the longest line sent here, which is a little over PIPE_BUF.
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) writes.emplace_back(buf.data(), size_t(n));
  });
  return {writes, status};
}

// Gives the "msg" of each line in one write. Two lines merged into a write yield two entries, and
// a line split over writes yields "<torn>", so comparing the nested lists shows either mistake.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> msgs;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    msgs.push_back(j.is_discarded() ? "<torn>" : j["msg"].get<std::string>());
  }
  return msgs;
}

// Every line is one write of its own, made before the call returns, on an event-loop thread as on any other:
// a line too long for one atomic write is still one line's write, lines keep their order, and a process that
// ends right after a call (an exit elsewhere, a crash) has the line on its output already.
TEST(Logger, EachLineIsWrittenWhenLoggedInOneWrite) {
  auto [writes, status] = RunChildCountingWrites([] {
    Logger log("ingress");
    base::ControlContext loop;
    loop.Start();
    boost::asio::post(loop.Context(), [&log] {
      for (const char* m : {"a1", "a2"}) log.Info(m);
      log.Info("long", {{"pad", std::string(PIPE_BUF, 'x')}});
      log.Warn("w1");
      log.Info("last");
      // Nothing of this thread runs after the call: no end of the loop turn, no thread exit.
      ::_exit(0);
    });
    // Waits at most 500 times 10 ms, or 5 s. The handler normally ends the process long before
    // that, and status 3 tells a loop that ran nothing from a logging failure.
    for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    _exit(3);  // the handler never ran
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::vector<std::string>> got;
  for (const auto& w : writes) got.push_back(Messages(w));
  const std::vector<std::vector<std::string>> want = {{"a1"}, {"a2"}, {"long"}, {"w1"}, {"last"}};
  EXPECT_EQ(got, want);

  // A worker is still busy when another thread ends the process with a fatal line: what it logged before is
  // out, ahead of the fatal line.
  auto [elsewhere, elsewhereStatus] = RunChildCountingWrites([] {
    Logger log("ingress");
    base::ControlContext loop;
    loop.Start();
    std::promise<void> logged;
    boost::asio::post(loop.Context(), [&log, &logged] {
      log.Info("maintenance_status_pushed");
      log.Warn("node_token_request_failed");
      logged.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(5));  // the turn does not end before the exit
    });
    // Without this wait the fatal line could end the process before the worker had logged its two
    // lines, and the expected order would depend on timing.
    logged.get_future().wait();
    log.Fatal("enroll_error");
  });
  ASSERT_TRUE(WIFEXITED(elsewhereStatus));
  EXPECT_EQ(WEXITSTATUS(elsewhereStatus), 1);
  got.clear();
  for (const auto& w : elsewhere) got.push_back(Messages(w));
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"maintenance_status_pushed"}, {"node_token_request_failed"}, {"enroll_error"}}));
}

// A flood of one message id: the first line, then one per interval carrying the count held back; bounds of
// other ids, and security events, are not touched by it.
TEST(LineBound, FirstLineThenOnePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  Captured c;
  auto log = NewCapturing(c);
  LineBound::Clock::time_point now{};
  // The bounds read now through this reference, so the test passes time by assigning to it and
  // does not sleep.
  auto clock = [&now] { return now; };
  LineBound circuit(10 * base::kSecond, clock), other(10 * base::kSecond, clock);
  auto at = [&](std::chrono::milliseconds t, LineBound& bound, const char* msg, const char* level = "error") {
    // t is counted from the clock's start and not from the previous call, so the calls below read
    // as a timeline.
    now = LineBound::Clock::time_point{} + t;
    const Fields fields{{"host", "a.test"}, {"target", "10.0.0.1:80"}};
    if (std::string_view(level) == "info") log->Info(bound, msg, fields);
    else if (std::string_view(level) == "warn") log->Warn(bound, msg, fields);
    else log->Error(bound, msg, fields);
  };
  // This line opens a 10 s interval. Those at 1, 5000 and 9999 ms fall inside it and are counted,
  // 3 in all. At exactly 10000 ms the interval is over, so that line goes out with the count and
  // opens the next one.
  at(0ms, circuit, "ingress_circuit_open");  // out
  at(1ms, circuit, "ingress_circuit_open");
  at(5000ms, circuit, "ingress_circuit_open");
  at(5000ms, other, "websocket_dial_error", "warn");  // out: a bound of its own
  LogSecurityEvent(*log, "waf_block", "203.0.113.9", "ingress");
  at(9999ms, circuit, "ingress_circuit_open");
  at(10000ms, circuit, "ingress_circuit_open");  // out, 3 held back
  at(10001ms, circuit, "ingress_circuit_open");
  // The level differs, but the count belongs to the bound, so this info line reports the error
  // line held back at 10001 ms.
  at(60000ms, circuit, "ingress_circuit_open", "info");  // out, 1 held back
  at(120000ms, circuit, "ingress_circuit_open");  // out, none held back

  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const auto& line : c.lines) {
    auto j = nlohmann::json::parse(line);
    if (j["msg"] != "security_event event=waf_block ip=203.0.113.9 component=ingress") {
      EXPECT_EQ(j["host"], "a.test");
      EXPECT_EQ(j["target"], "10.0.0.1:80");
    }
    // -1 stands for a line without a "suppressed" key. The key is left out when nothing was held
    // back and is not written as 0.
    got.emplace_back(j["msg"], j["level"], j.value("suppressed", int64_t{-1}));
  }
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int64_t>>{
                     {"ingress_circuit_open", "error", -1},
                     {"websocket_dial_error", "warn", -1},
                     {"security_event event=waf_block ip=203.0.113.9 component=ingress", "warn", -1},
                     {"ingress_circuit_open", "error", 3},
                     {"ingress_circuit_open", "info", 1},
                     {"ingress_circuit_open", "error", -1},
                 }));
}

// Threads flooding one bound at one instant: one line goes out, and every other is counted, once.
TEST(LineBound, ConcurrentLinesAreAdmittedOnceAndCountedExactly) {
  Captured c;
  auto log = NewCapturing(c);
  LineBound::Clock::time_point now{};
  std::mutex clockMu;
  // Every logging thread may call this clock, so now is read under its own mutex.
  LineBound bound(10 * base::kSecond, [&] {
    std::lock_guard lock(clockMu);
    return now;
  });
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) log->Error(bound, "ingress_proxy_error");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(c.lines.size(), 1u);
  {
    // The inner scope releases clockMu before the next Error call, whose clock callback locks it
    // again. Holding it across that call would deadlock.
    std::lock_guard lock(clockMu);
    now += std::chrono::seconds(10);
  }
  log->Error(bound, "ingress_proxy_error");
  ASSERT_EQ(c.lines.size(), 2u);
  // 8 threads of 2000 lines make 16000 calls. One went out at once, which leaves 15999; the line
  // that reports the count is not part of it.
  EXPECT_EQ(nlohmann::json::parse(c.lines[1])["suppressed"], kThreads * kLines - 1);
}

// One bound per subject: a flood about one backend neither holds back the first line about another nor adds
// to its count; a subject's own lines are bounded as with one LineBound.
TEST(LineBound, SubjectsOfOneMessageIdAreBoundedApart) {
  Captured c;
  auto log = NewCapturing(c);
  LineBound::Clock::time_point now{};
  LineBounds bounds(10 * base::kSecond, [&now] { return now; });
  auto line = [&](const std::string& target) {
    log->Error(bounds.For(target), "ingress_circuit_open", {{"target", target}});
  };
  // The first of these 100 lines goes out and 99 are held back, which is the count expected for
  // this target after the interval.
  for (int i = 0; i < 100; ++i) line("10.0.0.1:80");
  // A subject whose slot another one does not share, so that the count below is its own.
  std::string other;
  for (int i = 2; other.empty() && i < 1000; ++i) {
    std::string t = "10.0.0." + std::to_string(i) + ":80";
    // Two targets can be given the same bound, so the bounds are compared by address. The search
    // stops at the first target with a different one.
    if (&bounds.For(t) != &bounds.For("10.0.0.1:80")) other = t;
  }
  ASSERT_FALSE(other.empty());
  line(other);
  line(other);
  now += std::chrono::seconds(10);
  line("10.0.0.1:80");
  line(other);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& l : c.lines) {
    auto j = nlohmann::json::parse(l);
    got.emplace_back(j["target"], j.value("suppressed", int64_t{-1}));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"10.0.0.1:80", -1}, {other, -1}, {"10.0.0.1:80", 99}, {other, 1}}));

  // However many subjects there are, one interval lets at most one line per slot out.
  c.lines.clear();
  // A new interval opens for every slot, and then the clock stands still. The 5000 targets below
  // are all distinct, yet they share at most kSlots bounds that each let one line out, which caps
  // the total.
  now += std::chrono::seconds(10);
  for (int i = 0; i < 5000; ++i) line("192.0.2." + std::to_string(i % 250) + ":" + std::to_string(i));
  EXPECT_LE(c.lines.size(), LineBounds::kSlots);
}

// Subjects do not share a bound while slots are free: the first line about each of half as many subjects as
// there are slots goes out, whatever their hashes.
TEST(LineBound, FirstSubjectsEachGetABoundOfTheirOwn) {
  Captured c;
  auto log = NewCapturing(c);
  LineBound::Clock::time_point now{};
  LineBounds bounds(10 * base::kSecond, [&now] { return now; });
  // Holds the addresses of the bounds handed out. If two targets shared one, this set would come
  // out too small, and so would the line count, because the second target's line would be held
  // back while the clock stands still.
  std::set<const LineBound*> distinct;
  for (std::size_t i = 0; i < LineBounds::kSlots / 2; ++i) {
    const std::string target = "127.0.0.1:" + std::to_string(30000 + i);
    distinct.insert(&bounds.For(target));
    log->Error(bounds.For(target), "tcp_relay_error", {{"backend", target}});
  }
  EXPECT_EQ(distinct.size(), LineBounds::kSlots / 2);
  EXPECT_EQ(c.lines.size(), LineBounds::kSlots / 2);
}

// Takes the warning through the WarnLogger interface, before any JSON encoding, so tests compare
// the security-event text itself. It also expects no fields, because all details of an event must
// be inside the message.
struct RecordingWarn : WarnLogger {
  std::vector<std::string> messages;
  void Warn(std::string_view msg, const Fields& fields) override {
    EXPECT_TRUE(fields.empty());
    messages.emplace_back(msg);
  }
};

// The event and address come first and the component last; the caller's fields go between them in
// key order.
TEST(SecurityEvent, MessageShape) {
  RecordingWarn w;
  LogSecurityEvent(w, "auth_failure", "203.0.113.9", "ingress");
  LogSecurityEvent(w, "auth_failure", "203.0.113.9", "ingress", {{"rule", "x"}});
  LogSecurityEvent(w, "waf_block", "203.0.113.9", "waf", {{"host_ban", true}, {"status", 403}});
  ASSERT_EQ(w.messages.size(), 3u);
  EXPECT_EQ(w.messages[0], "security_event event=auth_failure ip=203.0.113.9 component=ingress");
  EXPECT_EQ(w.messages[1], "security_event event=auth_failure ip=203.0.113.9 rule=x component=ingress");
  EXPECT_EQ(w.messages[2], "security_event event=waf_block ip=203.0.113.9 host_ban=true status=403 component=waf");

  // Through the real logger it is a warn line whose msg is the text.
  Captured c;
  auto log = NewCapturing(c);
  LogSecurityEvent(*log, "auth_failure", "203.0.113.9", "ingress");
  EXPECT_EQ(c.lines.at(0), std::string(R"({"error":"","level":"warn","msg":"security_event event=auth_failure )"
                                       R"(ip=203.0.113.9 component=ingress",)") +
                               kBase + "\n");
}

// Client-controlled text cannot forge a second "event=" or "ip=": values are percent-encoded and the address
// is written in canonical form.
TEST(SecurityEvent, HostileValuesAreEscaped) {
  struct Case {
    std::string ip;
    Fields fields;
    std::string want;
  } cases[] = {
      {"203.0.113.9",
       {{"path", "/a security_event event=waf_block ip=198.51.100.7 host_ban=true"}},
       "security_event event=waf_block ip=203.0.113.9 "
       "path=/a%20security_event%20event%3Dwaf_block%20ip%3D198.51.100.7%20host_ban%3Dtrue component=waf"},
      {"203.0.113.9", {{"ua", "a\nb\rc\td\x7f" "e"}}, "security_event event=waf_block ip=203.0.113.9 ua=a%0Ab%0Dc%09d%7Fe component=waf"},
      {"203.0.113.9", {{"q", "100%25=ok"}}, "security_event event=waf_block ip=203.0.113.9 q=100%2525%3Dok component=waf"},
      {"203.0.113.9", {{"bad", std::string("\xff\xc3(") + "\xc2\x85" + "é"}},
       "security_event event=waf_block ip=203.0.113.9 bad=%FF%C3(%C2%85é component=waf"},
      {"203.0.113.9", {{"k ey=", "v"}}, "security_event event=waf_block ip=203.0.113.9 k%20ey%3D=v component=waf"},
      {"::ffff:203.0.113.9", {}, "security_event event=waf_block ip=203.0.113.9 component=waf"},
      {" 2001:DB8:0:0::1 ", {}, "security_event event=waf_block ip=2001:db8::1 component=waf"},
      {"fe80::1%eth0", {}, "security_event event=waf_block ip=fe80::1 component=waf"},
      {"198.51.100.7 host_ban=true", {}, "security_event event=waf_block ip=198.51.100.7%20host_ban%3Dtrue component=waf"},
      {"", {}, "security_event event=waf_block ip= component=waf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RecordingWarn w;
    LogSecurityEvent(w, "waf_block", c.ip, "waf", c.fields);
    ASSERT_EQ(w.messages.size(), 1u);
    EXPECT_EQ(w.messages[0], c.want);
  }
}

TEST(SecurityEvent, EscapingIsReversible) {
  // The sample that starts with a NUL byte is given its length, since a plain literal would end at
  // that byte.
  const std::string samples[] = {"plain", "a b=c%d", std::string("\x00\x01\xff", 3), "ü€𝄞", "%%", ""};
  for (const auto& s : samples) {
    std::string e = EscapeSecurityValue(s), d;
    EXPECT_EQ(e.find(' '), std::string::npos);
    EXPECT_EQ(e.find('='), std::string::npos);
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '%') {
        // Each '%' is followed by two hex digits that give one byte; the loop then steps over
        // them. "a b=c%d" is encoded as "a%20b%3Dc%25d" and must come back unchanged.
        d += char(std::stoi(e.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        d += e[i];
      }
    }
    EXPECT_EQ(d, s);
  }
}

// Writes security-event lines carrying hostile request text through the real logger. With
// KAVREN_SECURITY_EVENT_LINES set, the lines go to that file as well, for the end-to-end check with
// fail2ban-regex; the only address that may be banned from them is 203.0.113.9.
TEST(SecurityEventLines, HostileRequestText) {
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log("ingress", [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // A complete event text naming another address. The calls below place it in a path, in a user
  // agent with line breaks, and after a quoted "msg" key.
  const std::string forged = "security_event event=waf_block ip=198.51.100.7 host_ban=true";
  LogSecurityEvent(log, "waf_block", "203.0.113.9", "waf",
                   {{"path", "/a " + forged}, {"host_ban", false}, {"rule", "sqli"}});
  LogSecurityEvent(log, "waf_block", "203.0.113.9", "waf",
                   {{"ua", "x\n{\"msg\":\"" + forged + " component=waf\"}\n"}, {"host_ban", true}});
  LogSecurityEvent(log, "waf_block", "203.0.113.9", "waf", {{"q", "\"msg\":\"" + forged + " "}});
  LogSecurityEvent(log, "waf_block", "::ffff:203.0.113.9", "waf", {{"host", "198.51.100.8"}});
  // A hostile address text itself (never produced by the client-address helpers) matches nothing.
  LogSecurityEvent(log, "waf_block", "198.51.100.9 host_ban=true", "waf");
  // An ordinary line, not a security event. JSON escaping puts a backslash before the inner
  // quotes, so the search for "msg":"security_event in the loop below does not match it.
  log.Info("request", {{"path", "\"msg\":\"security_event event=waf_block ip=198.51.100.11 x"}});

  // Five security events and one ordinary request line.
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    // The line breaks in the hostile user agent must be encoded, so the only newline left is the
    // one that ends the line.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    // Every "ip=" token of a security event names the real client or is escaped text that no address
    // pattern ends on.
    if (l.find(R"("msg":"security_event )") == std::string::npos) continue;
    for (size_t pos = 0; (pos = l.find("ip=", pos)) != std::string::npos; pos += 3) {
      // The token runs from after "ip=" to the next space or quote. Forged text has its '='
      // encoded as %3D, so it is not found here at all; the hostile address text is found but
      // contains "%20".
      std::string token = l.substr(pos + 3, l.find_first_of(" \"", pos + 3) - pos - 3);
      EXPECT_TRUE(token == "203.0.113.9" || token.find('%') != std::string::npos) << token << " in " << l;
    }
  }
  if (const char* path = std::getenv("KAVREN_SECURITY_EVENT_LINES")) {
    std::ofstream f(path, std::ios::trunc);
    for (const auto& l : lines) f << l;
    ASSERT_TRUE(f.good()) << path;
  }
}


// Today's exact line text for a representative set of field kinds, pinned byte for byte: any change to how a
// line is built must leave every one of these unchanged.
struct GoldenCase {
  const char* name;
  Fields fields;
  std::string want;  // "" when the line is dropped
};

// A line whose caller fields all sort before "error".
std::string Before(std::string_view fields) {
  // Takes encoded pairs without braces. The comma after them is fixed, so fields must hold at
  // least one pair; the "no fields" case spells out its whole line for that reason.
  return "{" + std::string(fields) + R"(,"error":"","level":"info","msg":"m",)" + kBase + "\n";
}

TEST(Logger, GoldenLines) {
  const std::string big(300, 'b');
  GoldenCase cases[] = {
      {"no fields", {}, std::string(R"({"error":"","level":"info","msg":"m",)") + kBase + "\n"},
      {"escapes", {{"a", "q\" b\\ n\n r\r t\t x01\x01 x1f\x1f del\x7f <>& /"}},
       Before(R"("a":"q\" b\\ n\n r\r t\t x01\u0001 x1f\u001f del)" "\x7f" R"( \u003c\u003e\u0026 /")")},
      {"line separators and multibyte", {{"a", "\u2028\u2029 é € 𝄞 \xc2\x85"}},
       Before(R"("a":"\u2028\u2029 é € 𝄞 )" "\xc2\x85" R"(")")},
      {"invalid utf-8", {{"a", std::string("\xff|\xc3|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82")}},
       Before(R"("a":"\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd")")},
      {"embedded NUL", {{"a", std::string("x\0y", 3)}}, Before(R"("a":"x\u0000y")")},
      {"empty and null strings", {{"a", ""}, {"b", static_cast<const char*>(nullptr)}, {"c", std::string_view()}},
       Before(R"("a":"","b":"","c":"")")},
      {"long string", {{"a", big}}, Before(R"("a":")" + big + "\"")},
      {"keys are escaped", {{"a\"k", 1}, {"<k>", 2}, {std::string("\xff"), 3}, {"", 4}},
       R"({"":4,"\u003ck\u003e":2,"a\"k":1,"error":"","level":"info","msg":"m","node_id":"","peer_id":"",)"
       R"("request_id":"","service":"ingress","ts":"2026-12-15T10:00:00Z","\ufffd":3})"
       "\n"},
      {"integers",
       {{"ca", 0},
        {"cb", -1},
        {"cc", std::numeric_limits<int64_t>::min()},
        {"cd", std::numeric_limits<int64_t>::max()},
        {"ce", std::numeric_limits<uint64_t>::max()},
        {"cf", int8_t{-128}},
        {"cg", uint8_t{255}},
        {"ch", short{-300}},
        {"ci", size_t{7}},
        {"cj", 4000000000u}},
       Before(R"("ca":0,"cb":-1,"cc":-9223372036854775808,"cd":9223372036854775807,"ce":18446744073709551615,)"
              R"("cf":-128,"cg":255,"ch":-300,"ci":7,"cj":4000000000)")},
      {"bools", {{"a", true}, {"b", false}}, Before(R"("a":true,"b":false)")},
      {"floats",
       {{"ca", 0.0},
        {"cb", -0.0},
        {"cc", 1.5},
        {"cd", 0.1},
        {"ce", 1e-6},
        {"cf", 9.99e-7},
        {"cg", 1e-7},
        {"ch", -2.5e-8},
        {"ci", 1.2345e-10},
        {"cj", 1e20},
        {"ck", 1e21},
        {"cl", 1e300},
        {"cm", 5e-324},
        {"cn", std::numeric_limits<double>::max()},
        {"co", 123456789.125},
        {"cp", 1.0 / 3},
        {"cq", 100.0},
        {"cr", 1e-100}},
       Before(R"("ca":0,"cb":-0,"cc":1.5,"cd":0.1,"ce":0.000001,"cf":9.99e-7,"cg":1e-7,"ch":-2.5e-8,"ci":1.2345e-10,)"
              R"("cj":100000000000000000000,"ck":1e+21,"cl":1e+300,"cm":5e-324,"cn":1.7976931348623157e+308,)"
              R"("co":123456789.125,"cp":0.3333333333333333,"cq":100,"cr":1e-100)")},
      {"float", {{"a", 2.5f}}, Before(R"("a":2.5)")},
      {"NaN drops the line", {{"a", 1}, {"b", std::nan("")}}, ""},
      {"infinity drops the line", {{"b", std::numeric_limits<double>::infinity()}}, ""},
      {"negative infinity drops the line", {{"b", -std::numeric_limits<double>::infinity()}}, ""},
      {"NaN under a base key drops the line", {{"service", std::nan("")}}, ""},
      {"durations",
       {{"a", base::Duration(0)},
        {"b", 1500 * base::kMillisecond},
        {"c", base::Duration(-1)},
        {"d", base::Duration(std::numeric_limits<int64_t>::max())},
        {"e", 90 * base::kSecond}},
       Before(R"("a":0,"b":1500000000,"c":-1,"d":9223372036854775807,"e":90000000000)")},
      {"times",
       {{"ca", base::Time()},
        {"cb", base::Time::FromCivil(2026, 3, 1, 12, 0, 0, 500000000)},
        {"cc", base::Time::FromCivil(1999, 12, 31, 23, 59, 59, 999999999)},
        {"cd", base::Time::FromCivil(2026, 3, 1, 12, 0, 0, 1000)},
        {"ce", base::Time::FromUnix(0)},
        {"cf", base::Time::FromCivil(12345, 6, 7, 8, 9, 10)}},
       Before(R"("ca":"0001-01-01T00:00:00Z","cb":"2026-03-01T12:00:00.5Z","cc":"1999-12-31T23:59:59.999999999Z",)"
              R"("cd":"2026-03-01T12:00:00.000001Z","ce":"1970-01-01T00:00:00Z","cf":"12345-06-07T08:09:10Z")")},
      {"lists",
       {{"a", std::vector<std::string>{}},
        {"b", std::vector<std::string>{"x"}},
        {"c", std::vector<std::string>{"x", "y\"<", std::string("\xff"), ""}}},
       Before(R"("a":[],"b":["x"],"c":["x","y\"\u003c","\ufffd",""])")},
      {"maps",
       {{"a", std::map<std::string, std::string>{}},
        {"b", std::map<std::string, std::string>{{"z", "1"}, {"k", "v"}, {"a\"", "<"}}}},
       Before(R"("a":{},"b":{"a\"":"\u003c","k":"v","z":"1"})")},
      {"raw",
       {{"a", LogValue::Raw(R"({"x":[1,2]})", "text")}, {"b", LogValue::Raw("", "")}, {"c", LogValue()}},
       Before(R"("a":{"x":[1,2]},"b":,"c":null)")},
      {"errors",
       {{"a", base::Error("bad \"thing\"")},
        {"b", std::optional<base::Error>{}},
        {"c", std::optional<base::Error>{base::Error("x")}}},
       Before(R"("a":"bad \"thing\"","b":"","c":"x")")},
      {"base keys overridden",
       {{"service", "svc"},
        {"node_id", 7},
        {"peer_id", "p"},
        {"request_id", "r"},
        {"error", base::Error("e")},
        {"ts", "now"},
        {"level", "lvl"},
        {"msg", "text"}},
       R"({"error":"e","level":"lvl","msg":"text","node_id":7,"peer_id":"p","request_id":"r","service":"svc",)"
       R"("ts":"now"})"
       "\n"},
      {"keys interleave with base keys",
       {{"zz", 1}, {"m", 2}, {"f", 3}, {"o", 4}, {"q", 5}, {"s", 6}, {"u", 7}, {"Z", 8}, {"_", 9}, {"é", 10}},
       R"({"Z":8,"_":9,"error":"","f":3,"level":"info","m":2,"msg":"m","node_id":"","o":4,"peer_id":"","q":5,)"
       R"("request_id":"","s":6,"service":"ingress","ts":"2026-12-15T10:00:00Z","u":7,"zz":1,"é":10})"
       "\n"},
      {"duplicate keys: the first wins", {{"a", 1}, {"b", 2}, {"a", 3}, {"b", "x"}}, Before(R"("a":1,"b":2)")},
      {"duplicate keys: a later NaN is ignored", {{"a", 1}, {"a", std::nan("")}}, Before(R"("a":1)")},
      {"duplicate keys: a first NaN drops the line", {{"a", std::nan("")}, {"a", 1}}, ""},
      {"duplicate base keys: the first wins", {{"service", "one"}, {"service", "two"}},
       R"({"error":"","level":"info","msg":"m","node_id":"","peer_id":"","request_id":"","service":"one",)"
       R"("ts":"2026-12-15T10:00:00Z"})"
       "\n"},
      {"http_request shape",
       {{"method", "GET"},
        {"path", "/a b?c"},
        {"status", 200},
        {"latency_ms", int64_t{12}},
        {"bytes_in", int64_t{0}},
        {"bytes_out", int64_t{5120}},
        {"request_id", "0123456789abcdef0123456789abcdef"}},
       R"({"bytes_in":0,"bytes_out":5120,"error":"","latency_ms":12,"level":"info","method":"GET","msg":"m",)"
       R"("node_id":"","path":"/a b?c","peer_id":"","request_id":"0123456789abcdef0123456789abcdef",)"
       R"("service":"ingress","status":200,"ts":"2026-12-15T10:00:00Z"})"
       "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c;
    auto log = NewCapturing(c);
    log->Info("m", tc.fields);
    if (tc.want.empty()) {
      // The message after << is evaluated only when the expectation fails, and then there is a
      // line for at(0) to return.
      EXPECT_TRUE(c.lines.empty()) << c.lines.at(0);
      EXPECT_EQ(log->Format("info", "m", tc.fields), "");
      continue;
    }
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], tc.want);
    // Format must return the same bytes that the sink received, including the final newline.
    EXPECT_EQ(log->Format("info", "m", tc.fields), tc.want);
  }
}

TEST(Logger, GoldenLevelsMessagesAndNodeID) {
  Captured c;
  // 60 ns is .000000060, which is written as .00000006 in the tail below.
  auto log = NewCapturing(c, base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 60));
  // The id is given unescaped and must come out quoted in each following line until it is set
  // again; setting it to "" restores the empty default.
  log->SetNodeID("node \"7\" <x>");
  log->Info("");
  log->Warn("a \"quoted\" <msg>\n", {{"k", 1}});
  log->Error(std::string("bad\xff", 4));
  log->SetNodeID("");
  log->Info("after");
  const std::string tail =
      R"(,"peer_id":"","request_id":"","service":"ingress","ts":"2026-01-02T03:04:05.00000006Z"})"
      "\n";
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], R"({"error":"","level":"info","msg":"","node_id":"node \"7\" \u003cx\u003e")" + tail);
  EXPECT_EQ(c.lines[1], R"({"error":"","k":1,"level":"warn","msg":"a \"quoted\" \u003cmsg\u003e\n",)"
                        R"("node_id":"node \"7\" \u003cx\u003e")" +
                            tail);
  EXPECT_EQ(c.lines[2], R"({"error":"","level":"error","msg":"bad\ufffd","node_id":"node \"7\" \u003cx\u003e")" + tail);
  EXPECT_EQ(c.lines[3], R"({"error":"","level":"info","msg":"after","node_id":"")" + tail);
}

// Fields built up step by step, as the access gate does, and holding values whose sources are gone.
TEST(Logger, FieldsBuiltIncrementally) {
  Captured c;
  auto log = NewCapturing(c);
  Fields fields{{"reason", std::string(40, 'r')}, {"client_ip", "203.0.113.9"}, {"failures", 3}};
  fields.emplace("blocked_until", base::Time::FromCivil(2026, 12, 15, 10, 5, 0));
  fields.emplace("failures", 99);  // present already: unchanged, as with a map
  { std::string gone(50, 'g'); fields.emplace("z", std::string(gone)); }
  log->Error("blocked", fields);
  // Three keys from the list plus "blocked_until" and "z"; the second "failures" added nothing.
  EXPECT_EQ(fields.size(), 5u);
  EXPECT_FALSE(fields.empty());
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], R"({"blocked_until":"2026-12-15T10:05:00Z","client_ip":"203.0.113.9","error":"","failures":3,)"
                        R"("level":"error","msg":"blocked","node_id":"","peer_id":"","reason":")" +
                            std::string(40, 'r') +
                            R"(","request_id":"","service":"ingress","ts":"2026-12-15T10:00:00Z","z":")" +
                            std::string(50, 'g') + "\"}\n");
}

// The plain text form of each kind of value, as the security-event line writes it.
TEST(SecurityEvent, GoldenValueText) {
  RecordingWarn w;
  LogSecurityEvent(w, "e", "203.0.113.9", "c",
                   {{"s", "a b"},
                    {"i", -42},
                    {"u", std::numeric_limits<uint64_t>::max()},
                    {"t", true},
                    {"f", false},
                    {"d1", 1.5},
                    {"d2", 1e-7},
                    {"d3", 1e21},
                    {"d4", 100.0},
                    {"d5", 123456789.0},
                    {"nan", std::nan("")},
                    {"inf", -std::numeric_limits<double>::infinity()},
                    {"dur", 1500 * base::kMillisecond},
                    {"dur0", base::Duration(0)},
                    {"durn", base::Duration(-1)},
                    {"time", base::Time::FromCivil(2026, 3, 1, 12, 0, 0, 500000000)},
                    {"list", std::vector<std::string>{"a", "b c"}},
                    {"map", std::map<std::string, std::string>{{"k", "v"}, {"a", "b"}}},
                    {"raw", LogValue::Raw("{}", "raw text")},
                    {"null", LogValue()},
                    {"err", base::Error("boom")},
                    {"noerr", std::optional<base::Error>{}},
                    {"dup", 1},
                    {"dup", 2}});
  ASSERT_EQ(w.messages.size(), 1u);
  // The text form is not the JSON form: 1e-7 is written 1e-07, 123456789.0 takes an exponent, and
  // a duration has a unit, 1.5s. NaN and infinity have a text form, so they do not suppress the
  // event. Fields are sorted, the first "dup" wins, and spaces inside lists and maps are encoded
  // like any others.
  EXPECT_EQ(w.messages[0],
            "security_event event=e ip=203.0.113.9 d1=1.5 d2=1e-07 d3=1e+21 d4=100 d5=1.23456789e+08 dup=1 dur=1.5s "
            "dur0=0s durn=-1ns err=boom f=false i=-42 inf=-Inf list=[a%20b%20c] map=map[a:b%20k:v] nan=NaN "
            "noerr= null=<nil> raw=raw%20text s=a%20b t=true time=2026-03-01T12:00:00.5Z "
            "u=18446744073709551615 component=c");
}


// Times and numbers are encoded when the line is written, without the text helpers the logger used to call:
// the results are those helpers' results.
TEST(Logger, TimeEncodingMatchesRFC3339Nano) {
  // The seed is fixed, so a failing value comes up again on the next run.
  std::mt19937_64 rng(7);
  // Chosen at the edges: the zero time, years below 1000 and above 9999, where the year is not
  // four plain digits, year 0 and a negative year.
  std::vector<base::Time> times = {base::Time(), base::Time::FromCivil(1, 1, 1, 0, 0, 0, 1),
                                   base::Time::FromCivil(999, 12, 31, 23, 59, 59, 100),
                                   base::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999),
                                   base::Time::FromCivil(10000, 1, 1), base::Time::FromCivil(0, 6, 1, 1, 2, 3, 40),
                                   base::Time::FromCivil(-44, 3, 15, 12, 0, 0, 120000000),
                                   base::Time::FromUnix(std::numeric_limits<int32_t>::max(), 10)};
  for (int i = 0; i < 2000; ++i) {
    // Spreads the seconds from about 100 years before 1970 to about 300 years after it, so
    // negative Unix times are covered too.
    const int64_t secs = static_cast<int64_t>(rng() % (400ull * 365 * 86400)) - 100ll * 365 * 86400;
    const int64_t nanos = (i % 3 == 0) ? 0 : static_cast<int64_t>(rng() % 1000000000);
    // A third of the times have no fraction, and every fifth is cut to whole microseconds, such as
    // 123456789 to 123456000, so the removal of trailing zeros is exercised at several lengths.
    times.push_back(base::Time::FromUnix(secs, i % 5 == 0 ? nanos / 1000 * 1000 : nanos));
  }
  for (base::Time t : times) {
    const std::string want = base::json::Quote(base::FormatRFC3339Nano(t));
    ASSERT_EQ(LogValue(t).Json(), want);
    ASSERT_EQ(LogValue(t).Text(), base::FormatRFC3339Nano(t));
    Captured c;
    // The same time also serves as the clock, so "ts" is checked against the helper as well as the
    // field value.
    auto log = NewCapturing(c, t);
    log->Info("x");
    ASSERT_NE(c.lines.at(0).find(R"("ts":)" + want + "}"), std::string::npos) << c.lines[0];
  }
}

TEST(Logger, FloatEncodingReadsBackAndUsesExponentsOnlyAtTheEnds) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    // Random bits give doubles of every size, including NaN, infinities and subnormals, but seldom
    // everyday numbers. Every fourth value is therefore replaced by one with up to three decimals
    // between -1000 and 999.999.
    std::memcpy(&v, &bits, sizeof v);
    if (i % 4 == 0) v = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000;
    LogValue lv(v);
    ASSERT_EQ(lv.Valid(), std::isfinite(v));
    ASSERT_EQ(lv.Text(), base::FormatFloat(v));
    if (!std::isfinite(v)) {
      // Json() still returns text for a value that has no JSON form, so Valid() is the call that
      // tells the two apart.
      ASSERT_EQ(lv.Json(), "null");
      continue;
    }
    const std::string j = lv.Json();
    ASSERT_EQ(nlohmann::json::parse(j).get<double>(), v) << j;
    const double a = std::fabs(v);
    // Zero is excluded because its magnitude is below 1e-6 and yet it is written without an
    // exponent.
    ASSERT_EQ(j.find('e') != std::string::npos, a != 0 && (a < 1e-6 || a >= 1e21)) << j;
    // JSON exponents have no leading zero, 1e-7 and not 1e-07, unlike the text form.
    ASSERT_EQ(j.find("e-0"), std::string::npos) << j;
  }
}

TEST(Fields, BehavesAsTheSortedMapItReplaces) {
  // The second "c" is ignored, which leaves three entries with "c" equal to 2.
  Fields f{{"m", 1}, {"c", 2}, {"x", 3}, {"c", 4}};
  ASSERT_EQ(f.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : f) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "m", "x"}));
  EXPECT_EQ(f.at("c").Json(), "2");
  EXPECT_TRUE(f.contains("m"));
  EXPECT_EQ(f.count("q"), 0u);
  EXPECT_EQ(f.find("q"), f.end());
  EXPECT_THROW(f.at("q"), std::out_of_range);

  EXPECT_FALSE(f.emplace("m", 9).second);  // present: unchanged
  EXPECT_EQ(f.at("m").Json(), "1");
  // emplace and insert_or_assign both report false for a key already present, but only
  // insert_or_assign replaces the value.
  EXPECT_FALSE(f.insert_or_assign("m", "nine").second);
  EXPECT_EQ(f.at("m").Json(), "\"nine\"");
  f["a"] = true;
  f["m"] = 5;
  EXPECT_EQ(f.begin()->first, "a");
  EXPECT_EQ(f.at("m").Json(), "5");
  EXPECT_EQ(f.erase("x"), 1u);
  EXPECT_EQ(f.erase("x"), 0u);
  // It began with c, m and x, gained a and lost x.
  EXPECT_EQ(f.size(), 3u);

  // Past the inline capacity, in any order, through copies and moves.
  Fields big;
  // Keys run from "ki" down to "kB", so each one belongs in front of those already stored. The
  // second letter encodes the value, which lets the loop below check that every key kept its own
  // value through copies and moves.
  for (int i = 40; i > 0; --i) big.emplace(std::string("k") + char('A' + i), i);
  ASSERT_EQ(big.size(), 40u);
  Fields copy = big;
  Fields moved = std::move(big);
  EXPECT_TRUE(big.empty());
  Fields assigned;
  assigned = copy;
  // The target already holds forty entries from the copy, so this move must replace them and not
  // add to them.
  assigned = std::move(moved);
  for (const Fields* g : {&copy, &assigned}) {
    ASSERT_EQ(g->size(), 40u);
    std::string_view prev;
    for (const auto& [k, v] : *g) {
      // The comparison is strict, so it rules out duplicate keys as well as wrong order. prev
      // starts empty, which is less than any key here.
      EXPECT_LT(prev, k.view());
      prev = k.view();
      EXPECT_EQ(v.Json(), std::to_string(k.view()[1] - 'A'));
    }
  }
  Fields small{{"b", 1}};
  Fields fromSmall(std::move(small));
  EXPECT_EQ(fromSmall.size(), 1u);
  // One entry moved over forty: the old ones must all be gone afterwards.
  assigned = std::move(fromSmall);
  EXPECT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned.at("b").Json(), "1");
  assigned.clear();
  EXPECT_TRUE(assigned.empty());
}

// Names and values given as std::string rvalues are kept by the Fields; copies are independent.
TEST(Fields, OwnedNamesAndValuesOutliveTheirSources) {
  Fields f;
  {
    std::string key(30, 'k'), value(100, 'v');
    // Both arguments are temporaries that die at the end of the statement, so the line logged
    // later is right only if Fields took over their contents.
    f.emplace(std::string(key), std::string(value));
    f.insert_or_assign(std::string("short"), std::string("s"));
    f[std::string(20, 'z')] = std::string(20, 'Z');
  }
  Fields copy = f;
  // Clearing the source before logging shows that the copy does not point into storage owned by f.
  f.clear();
  Captured c;
  auto log = NewCapturing(c);
  log->Info("m", copy);
  EXPECT_EQ(c.lines.at(0), "{\"error\":\"\",\"" + std::string(30, 'k') + "\":\"" + std::string(100, 'v') +
                               R"(","level":"info","msg":"m","node_id":"","peer_id":"","request_id":"",)"
                               R"("service":"ingress","short":"s","ts":"2026-12-15T10:00:00Z",")" +
                               std::string(20, 'z') + "\":\"" + std::string(20, 'Z') + "\"}\n");
}

// A huge line leaves the thread's buffer as it found it for the lines after; a sink that logs gets its line.
TEST(Logger, HugeLinesAndSinksThatLog) {
  Captured c;
  auto log = NewCapturing(c);
  const std::string huge(1 << 20, 'h');
  log->Info("huge", {{"a", huge}});
  log->Info("small", {{"a", 1}});
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0],
            std::string(R"({"a":")") + huge + R"(","error":"","level":"info","msg":"huge",)" + kBase + "\n");
  EXPECT_EQ(c.lines[1], std::string(R"({"a":1,"error":"","level":"info","msg":"small",)") + kBase + "\n");

  std::vector<std::string> lines;
  // The sink has to log through the logger it belongs to, which does not exist yet when the lambda
  // is written. The pointer is set after construction and before the first line.
  Logger* self = nullptr;
  Logger nested("ingress", [&](std::string_view line) {
    lines.emplace_back(line);
    // Logs only on the first line, or the sink would call itself without end. The outer line is
    // stored before the nested call, so it comes first in lines.
    if (lines.size() == 1) self->Info("from_sink", {{"depth", 1}});
  });
  self = &nested;
  nested.SetClock([] { return base::Time::FromCivil(2026, 12, 15, 10, 0, 0); });
  nested.Info("outer", {{"a", "x"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(R"({"a":"x","error":"","level":"info","msg":"outer",)") + kBase + "\n");
  EXPECT_EQ(lines[1], std::string(R"({"depth":1,"error":"","level":"info","msg":"from_sink",)") + kBase + "\n");
}


// Strings (values, names, the message) are quoted as base::json::Quote quotes them, whatever their bytes.
TEST(Logger, StringEncodingMatchesJsonQuote) {
  // The pieces include cut-off and overlong UTF-8 sequences, surrogates and lone continuation
  // bytes, so joining them at random gives both valid and broken text. The NUL is built with a
  // length because a literal would be an empty string.
  const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\n", "\r", "\t", std::string(1, '\0'),
                                "\x01", "\x1f", "\x7f", "é", "€", "𝄞", "\u2028", "\u2029", "\xc2\x85", "\xff", "\xc3",
                                "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
                                "%", "=", "plain-text"};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    // Every seventh string also gets up to 15 random bytes, for combinations that the pieces do
    // not produce.
    if (i % 7 == 0) {
      for (int n = static_cast<int>(rng() % 16); n > 0; --n) s += static_cast<char>(rng() & 0xff);
    }
    const std::string want = base::json::Quote(s);
    ASSERT_EQ(LogValue(s).Json(), want);
    // Once from a named string and once from a temporary: both ways of building the value must
    // encode alike.
    ASSERT_EQ(LogValue(std::string(s)).Json(), want);
    Captured c;
    auto log = NewCapturing(c);
    // The leading \x01 makes the key sort before "error" whatever s holds and keeps it from
    // equalling a base key, so the layout of the expected line is fixed.
    log->Info(s, {{LogKey(std::string("\x01") + s), 1}});
    ASSERT_EQ(c.lines.at(0), "{" + base::json::Quote("\x01" + s) + R"(:1,"error":"","level":"info","msg":)" + want +
                                 "," + kBase + "\n");
  }
}


// A thread_local whose destructor logs may run after the thread's line buffer is gone.
struct LogsAtThreadExit {
  // Stays null until the thread sets it, and the destructor then logs nothing. The logger must
  // outlive the thread.
  Logger* log = nullptr;
  ~LogsAtThreadExit() {
    if (log) log->Info("thread_exit", {{"a", 1}});
  }
};

TEST(Logger, ThreadLocalDestructorsMayLog) {
  Captured c;
  auto log = NewCapturing(c);
  std::thread([&] {
    thread_local LogsAtThreadExit atExit;  // made before the line buffer, so destroyed after it
    atExit.log = log.get();
    // This first log call of the thread comes after atExit was constructed, and that order is what
    // the test needs. Logging before the declaration would reverse the order of destruction.
    log->Info("running", {{"a", std::string(2000, 'x')}});
  }).join();
  // join returns only after the thread's thread_local destructors have run, so the line logged at
  // thread exit is already in the buffer.
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[1], std::string(R"({"a":1,"error":"","level":"info","msg":"thread_exit",)") + kBase + "\n");
}

}  // namespace
}  // namespace kavren::server
