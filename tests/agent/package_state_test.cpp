#include "agent/package_state.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kavren::agent {
namespace {

// PATH holds only a fixture directory of stand-in package tools, each logging its arguments.
class PackageProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.Path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << dir_.File("calls") << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string Calls() {
    std::ifstream in(dir_.File("calls"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
  std::string oldPath_;
};

TEST_F(PackageProbes, DebAnswerWins) {
  Tool("dpkg-query", "printf ' 1.2-3\\n'");
  Tool("rpm", "echo 9");
  EXPECT_EQ(detectAgentPackageVersion(), (PackageState{"1.2-3", "deb"}));
  EXPECT_EQ(Calls(), dir_.File("dpkg-query") + " -W -f=${Version} kavren-agent\n");
}

TEST_F(PackageProbes, EmptyOrFailedDebFallsBackToRpm) {
  Tool("dpkg-query", "exit 0");
  Tool("rpm", "echo 4.5-6");
  EXPECT_EQ(detectAgentPackageVersion(), (PackageState{"4.5-6", "rpm"}));
  EXPECT_NE(Calls().find(dir_.File("rpm") + " -q --qf %{VERSION}-%{RELEASE} kavren-agent\n"), std::string::npos);

  Tool("dpkg-query", "echo 1.0; exit 1");  // an answer with a failing status does not count
  Tool("rpm", "echo package kavren-agent is not installed; exit 1");
  EXPECT_EQ(detectAgentPackageVersion(), PackageState{});
}

// A hung tool is cut at the deadline; neither it nor its own child outlives the probe.
TEST_F(PackageProbes, SlowToolIsKilledAtTheDeadline) {
  Tool("dpkg-query", "echo $$ > " + dir_.File("pid") + "; sleep 2; echo 1.0");
  Tool("rpm", "exit 1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detectAgentPackageVersion(), PackageState{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  std::ifstream in(dir_.File("pid"));
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

TEST_F(PackageProbes, MissingToolsGiveNothing) {
  ::setenv("PATH", dir_.Path().c_str(), 1);
  EXPECT_EQ(detectAgentPackageVersion(), PackageState{});
}

// Answers and failures alike are kept for the lifetime; then one new probe runs.
TEST(PackageStateCache, ProbesOncePerLifetime) {
  base::Time now = base::Time::FromCivil(2026, 1, 1);
  int probes = 0;
  PackageState answer{};
  PackageStateCache cache([&] { ++probes; return answer; }, [&] { return now; });
  EXPECT_EQ(cache.Get(), PackageState{});
  answer = {"2.0", "rpm"};
  now = now.Add(599 * base::kSecond);
  EXPECT_EQ(cache.Get(), PackageState{});  // the failure is cached too
  EXPECT_EQ(probes, 1);
  now = now.Add(base::kSecond);
  EXPECT_EQ(cache.Get(), (PackageState{"2.0", "rpm"}));
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(cache.Get(), (PackageState{"2.0", "rpm"}));
  EXPECT_EQ(probes, 2);
}

// Callers that arrive while a probe runs wait for its answer instead of starting probes of their own.
TEST(PackageStateCache, ConcurrentCallersShareOneProbe) {
  std::atomic<int> probes{0};
  PackageStateCache cache([&] {
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return PackageState{"1.0", "deb"};
  });
  std::vector<std::thread> callers;
  std::vector<PackageState> got(4);
  for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = cache.Get(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(probes.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, (PackageState{"1.0", "deb"}));
}

}  // namespace
}  // namespace kavren::agent
