#include "server/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavren::server {
namespace {

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

std::unique_ptr<Logger> NewCapturing(Captured& c, base::Time now = base::Time::FromCivil(2026, 12, 15, 10, 0, 0)) {
  auto l = std::make_unique<Logger>("ingress", [&c](std::string_view line) {
    std::lock_guard lock(c.mu);
    c.lines.emplace_back(line);
  });
  l->SetClock([now] { return now; });
  return l;
}

constexpr char kBase[] = R"("node_id":"","peer_id":"","request_id":"","service":"ingress","ts":"2026-12-15T10:00:00Z"})";

TEST(Logger, LineLayout) {
  Captured c;
  auto log = NewCapturing(c);
  log->Info("started");
  log->Warn("careful", {{"error", base::Error("boom")}});
  log->Error("failed", {{"error", std::optional<base::Error>{}}});
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], std::string(R"({"error":"","level":"info","msg":"started",)") + kBase + "\n");
  EXPECT_EQ(c.lines[1], std::string(R"({"error":"boom","level":"warn","msg":"careful",)") + kBase + "\n");
  EXPECT_EQ(c.lines[2], std::string(R"({"error":"","level":"error","msg":"failed",)") + kBase + "\n");
}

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
  EXPECT_NE(line.find(R"("dur":1500000000)"), std::string::npos);
  EXPECT_NE(line.find(R"("time":"2026-03-01T12:00:00.5Z")"), std::string::npos);
  EXPECT_NE(line.find(R"("list":["a","b"])"), std::string::npos);
  EXPECT_NE(line.find(R"("table":{"k":"v"})"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
}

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

// Runs fn in a child whose standard output is a pipe; returns what it wrote and its wait status.
std::pair<std::string, int> RunChild(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {"", -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    fn();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {out, status};
}

TEST(Logger, ConcurrentLinesOnStandardOutputNeverInterleave) {
  constexpr int kThreads = 4, kLines = 20;
  auto [out, status] = RunChild([] {
    Logger log("ingress");
    std::vector<std::thread> threads;
    // Lines larger than the pipe itself, so one write(2) cannot complete without the reader.
    const std::string big(100000, 'x');
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, &big, t] {
        for (int i = 0; i < kLines; ++i) log.Info("line", {{"thread", t}, {"i", i}, {"pad", big}});
      });
    }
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

TEST(Logger, FatalWritesTheLineAndExitsAtOnceWithStatusOne) {
  auto [out, status] = RunChild([] {
    std::atexit([] { (void)!write(STDOUT_FILENO, "atexit-ran\n", 11); });
    Logger log("ingress");
    log.Fatal("config_error", {{"error", base::Error("parse mtu: bad")}});
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out.find("atexit-ran"), std::string::npos) << out;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["msg"], "config_error");
  EXPECT_EQ(j["error"], "parse mtu: bad");
}

struct RecordingWarn : WarnLogger {
  std::vector<std::string> messages;
  void Warn(std::string_view msg, const Fields& fields) override {
    EXPECT_TRUE(fields.empty());
    messages.emplace_back(msg);
  }
};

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
  const std::string samples[] = {"plain", "a b=c%d", std::string("\x00\x01\xff", 3), "ü€𝄞", "%%", ""};
  for (const auto& s : samples) {
    std::string e = EscapeSecurityValue(s), d;
    EXPECT_EQ(e.find(' '), std::string::npos);
    EXPECT_EQ(e.find('='), std::string::npos);
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '%') {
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
  const std::string forged = "security_event event=waf_block ip=198.51.100.7 host_ban=true";
  LogSecurityEvent(log, "waf_block", "203.0.113.9", "waf",
                   {{"path", "/a " + forged}, {"host_ban", false}, {"rule", "sqli"}});
  LogSecurityEvent(log, "waf_block", "203.0.113.9", "waf",
                   {{"ua", "x\n{\"msg\":\"" + forged + " component=waf\"}\n"}, {"host_ban", true}});
  LogSecurityEvent(log, "waf_block", "203.0.113.9", "waf", {{"q", "\"msg\":\"" + forged + " "}});
  LogSecurityEvent(log, "waf_block", "::ffff:203.0.113.9", "waf", {{"host", "198.51.100.8"}});
  // A hostile address text itself (never produced by the client-address helpers) matches nothing.
  LogSecurityEvent(log, "waf_block", "198.51.100.9 host_ban=true", "waf");
  log.Info("request", {{"path", "\"msg\":\"security_event event=waf_block ip=198.51.100.11 x"}});

  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    // Every "ip=" token of a security event names the real client or is escaped text that no address
    // pattern ends on.
    if (l.find(R"("msg":"security_event )") == std::string::npos) continue;
    for (size_t pos = 0; (pos = l.find("ip=", pos)) != std::string::npos; pos += 3) {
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

}  // namespace
}  // namespace kavren::server
