/*
 * Feeds the node statistics collector with made-up proc and sysfs trees, a marker file, a fixed
 * clock and a counted package probe, then checks the reported figures. The fixture sets up a
 * working host, and a test replaces or removes single sources before it collects. Its Collect
 * helper builds a new collector for each call, so the CPU sample passed in is the only earlier
 * reading, while the package cache is shared by all collectors of one test. The remaining tests
 * cover the sysfs readers, the process-wide trust report and the collector on the real host.
 */
#include "agent/node_stats.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kavren::agent {
namespace {

namespace fs = std::filesystem;

// Existing content is replaced, which lets a test swap one source of the fixture. Parent
// directories are made first because the stream would not create them.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// /proc/net/dev layout: two header lines, then name: 8 receive and 8 transmit columns.
std::string NetDevLine(const std::string& name, uint64_t rxBytes, uint64_t rxErr, uint64_t rxDrop,
                       uint64_t txBytes, uint64_t txErr, uint64_t txDrop) {
  // Names are right-aligned to six places, so short ones have leading blanks the parser must
  // strip. The packet columns are fixed at 10 and 20, values that no test expects, so a reading
  // shifted by one column shows up.
  return fmt::format("{:>6}: {} 10 {} {} 0 0 0 0 {} 20 {} {} 0 0 0 0\n", name, rxBytes, rxErr, rxDrop, txBytes,
                     txErr, txDrop);
}
const std::string kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

class NodeStatsFixture : public ::testing::Test {
 protected:
  NodeStatsFixture() {
    src_.Proc = dir_.File("proc");
    src_.SysClassNet = dir_.File("sys");
    src_.DiskPath = dir_.Path();
    src_.RestartMarker = dir_.File("marker");
    // 1000 jiffies in total, of which 700 idle and 100 iowait do not count as busy, which leaves
    // 200.
    Write(src_.Proc + "/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    // Usage follows MemAvailable: (1000 - 250) / 1000 is 75 percent. Taking MemFree instead would
    // give 90.
    Write(src_.Proc + "/meminfo", "MemTotal:       1000 kB\nMemFree:   100 kB\nMemAvailable:    250 kB\n");
    Write(src_.Proc + "/uptime", "12345.67 999.00\n");
  }
  types::NodeStats Collect(std::optional<CPUSample> previous = std::nullopt) {
    NodeStatsCollector c(src_, packages_, [this] { return now_; }, start_, previous);
    return c.Collect();
  }
  testing::TempDir dir_;
  NodeStatsSources src_;
  base::Time start_ = base::Time::FromCivil(2026, 1, 1);
  // Ten minutes after start_, which gives the 600 seconds of uptime expected once /proc/uptime is
  // gone.
  base::Time now_ = base::Time::FromCivil(2026, 1, 1, 0, 10, 0);
  // Counts the runs of the package probe. GoogleTest builds a new fixture for each test, so the
  // count starts at 0, and as now_ stands still the cached state does not age.
  int probes_ = 0;
  PackageStateCache packages_{[this] {
                                ++probes_;
                                return PackageState{"1.2-3", "deb"};
                              },
                              [this] { return now_; }};
};

// Interfaces in /proc/net/dev order, loopback left out, zero counters read from sysfs, totals after that.
TEST_F(NodeStatsFixture, InterfacesEnrichedFromSysfs) {
  Write(src_.Proc + "/net/dev", kNetDevHeader + NetDevLine("lo", 5000, 0, 0, 5000, 0, 0) +
                                    NetDevLine("eth0", 100, 1, 2, 200, 3, 4) +
                                    NetDevLine("wg0", 0, 0, 0, 0, 0, 0) + NetDevLine("veth1", 7, 0, 0, 8, 0, 0));
  Write(src_.SysClassNet + "/eth0/operstate", "up\n");
  Write(src_.SysClassNet + "/eth0/statistics/rx_bytes", "999\n");  // not used: the source gave non-zero
  Write(src_.SysClassNet + "/wg0/operstate", "unknown\n");
  Write(src_.SysClassNet + "/wg0/statistics/rx_bytes", "4000\n");
  Write(src_.SysClassNet + "/wg0/statistics/tx_bytes", "6000\n");
  Write(src_.SysClassNet + "/wg0/statistics/rx_errors", "1\n");
  Write(src_.SysClassNet + "/wg0/statistics/tx_errors", "x\n");  // unreadable number: stays 0
  Write(src_.SysClassNet + "/wg0/statistics/rx_dropped", "2\n");
  Write(src_.SysClassNet + "/wg0/statistics/tx_dropped", "3\n");
  Write(src_.SysClassNet + "/veth1/operstate", "down\n");

  auto s = Collect();
  ASSERT_EQ(s.Network.size(), 3u);
  // rx, tx, rx errors, tx errors, drops in, drops out
  auto counters = [](const types::NodeNetworkStats& n) {
    return std::vector<uint64_t>{n.RXBytes, n.TXBytes, n.RXErrors, n.TXErrors, n.DropsIn, n.DropsOut};
  };
  const auto& eth0 = s.Network[0];
  EXPECT_EQ(eth0.Name, "eth0");
  EXPECT_EQ(eth0.OperState, "up");
  EXPECT_TRUE(eth0.IsUp);
  EXPECT_EQ(counters(eth0), (std::vector<uint64_t>{100, 200, 1, 3, 2, 4}));
  const auto& wg0 = s.Network[1];
  EXPECT_TRUE(wg0.IsUp);  // "unknown" counts as up
  EXPECT_EQ(counters(wg0), (std::vector<uint64_t>{4000, 6000, 1, 0, 2, 3}));
  EXPECT_EQ(s.Network[2].OperState, "down");
  EXPECT_FALSE(s.Network[2].IsUp);
  // The sums are taken after the sysfs values are filled in: without that step wg0 would add 0 and
  // the result would be 107. The interface that is down still contributes its 7 and 8 bytes, and
  // the 5000 of lo are absent.
  EXPECT_EQ(s.NetworkRXBytes, 100u + 4000u + 7u);
  EXPECT_EQ(s.NetworkTXBytes, 200u + 6000u + 8u);
}

// Only loopback: no per-interface list, and the totals are the all-interface sums (loopback included).
TEST_F(NodeStatsFixture, LoopbackOnlyFallsBackToTotals) {
  // The second name contains blanks, so it has to be split off at the colon and not at white
  // space. It also counts as loopback without being called lo, and its 1 and 2 bytes enter the
  // totals 5001 and 6002.
  Write(src_.Proc + "/net/dev", kNetDevHeader + NetDevLine("lo", 5000, 0, 0, 6000, 0, 0) +
                                    NetDevLine("Loopback Pseudo-Interface 1", 1, 0, 0, 2, 0, 0));
  auto s = Collect();
  EXPECT_TRUE(s.Network.empty());
  EXPECT_EQ(s.NetworkRXBytes, 5001u);
  EXPECT_EQ(s.NetworkTXBytes, 6002u);
  EXPECT_EQ(s.ToJson().find("\"network\""), std::string::npos);
}

TEST_F(NodeStatsFixture, HostFiguresAndTheirFailures) {
  auto s = Collect(CPUSample{.busy = 100, .total = 500});
  // 200 busy of 1000 jiffies now, 100 of 500 before: 100 busy in 500.
  EXPECT_DOUBLE_EQ(s.CPUUsage, 20.0);
  EXPECT_DOUBLE_EQ(s.MemoryUsage, 75.0);
  // The disk figure comes from the real file system below the temporary directory, so only its
  // range can be checked.
  EXPECT_GT(s.DiskUsage, 0.0);
  EXPECT_LE(s.DiskUsage, 100.0);
  EXPECT_EQ(s.UptimeSeconds, 12345u);
  EXPECT_EQ(s.CollectedAt, now_);
  EXPECT_EQ(s.ProcessStartedAt, start_);
  EXPECT_EQ(s.PackageVersion, "1.2-3");
  EXPECT_EQ(s.PackageManager, "deb");
  EXPECT_TRUE(s.Network.empty());
  EXPECT_EQ(s.NetworkRXBytes, 0u);

  // Every source gone: zeros, uptime from the process start, the package state still from its cache.
  fs::remove_all(src_.Proc);
  // Changing src_ here takes effect because the next Collect builds its collector from it.
  src_.DiskPath = dir_.File("missing");
  // An earlier sample is supplied, yet without a stat file the CPU figure must be 0 and not a
  // difference against a missing reading.
  auto none = Collect(CPUSample{.busy = 100, .total = 500});
  EXPECT_EQ(none.CPUUsage, 0.0);
  EXPECT_EQ(none.MemoryUsage, 0.0);
  EXPECT_EQ(none.DiskUsage, 0.0);
  EXPECT_EQ(none.UptimeSeconds, 600u);
  EXPECT_EQ(none.PackageVersion, "1.2-3");
  // One probe served both collections.
  EXPECT_EQ(probes_, 1);
}

// The CPU figure compares with the collector's own previous sample; without one the first figure is 0.
TEST_F(NodeStatsFixture, CPUSpansFromThePreviousCollection) {
  // One collector is kept for all three calls, unlike in the Collect helper, because the previous
  // sample lives inside it.
  NodeStatsCollector c(src_, packages_, [this] { return now_; }, start_, std::nullopt);
  EXPECT_EQ(c.Collect().CPUUsage, 0.0);
  Write(src_.Proc + "/stat", "cpu  150 0 150 750 150 0 0 0 0 0\n");  // +100 busy, +50 idle, +50 iowait
  // 100 busy of 200 elapsed jiffies. Counting iowait as busy would give 75.
  EXPECT_DOUBLE_EQ(c.Collect().CPUUsage, 50.0);
  // The file is unchanged, so the elapsed total is 0 and the figure has to be 0 instead of the
  // result of a division by zero.
  EXPECT_EQ(c.Collect().CPUUsage, 0.0);  // nothing elapsed
}

struct MarkerCase {
  const char* content;
  const char* reason;
};

TEST_F(NodeStatsFixture, RestartMarker) {
  auto none = Collect();
  EXPECT_FALSE(none.RestartRequired);
  EXPECT_TRUE(none.RestartRequiredAt.IsZero());
  EXPECT_NE(none.ToJson().find(R"("restart_required_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  // The closing quote in the searched text matters, since without it the key restart_required_at,
  // which is written even with no marker, would match too.
  EXPECT_EQ(none.ToJson().find(R"("restart_required")"), std::string::npos);

  // A blank reason= line is passed over and the later plain line is used, trimmed. A filled
  // reason= line ahead of a plain one wins. Other key=value lines are not taken as a reason, so a
  // marker holding only those, like an empty one, gets the default text.
  const MarkerCase cases[] = {
      {"", "agent restart required"},
      {"version=2\nreason=   \n  kernel upgraded  \n", "kernel upgraded"},
      {"\n reason= new agent \nplain\n", "new agent"},
      {"a=b\nc=d\n", "agent restart required"},
  };
  for (const auto& c : cases) {
    Write(src_.RestartMarker, c.content);
    // The first entry is the access time and the second the modification time. They are set after
    // the write, which would itself change the modification time, and the 250 nanoseconds must
    // survive into the report.
    struct timespec times[2] = {{1700000000, 250}, {1700000000, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src_.RestartMarker.c_str(), times, 0), 0);
    auto s = Collect();
    EXPECT_TRUE(s.RestartRequired) << c.content;
    EXPECT_EQ(s.RestartRequiredReason, c.reason) << c.content;
    EXPECT_EQ(s.RestartRequiredAt, base::Time::FromUnix(1700000000, 250));
  }
  // A FIFO at the marker path counts as a marker but is not opened (no writer would ever come).
  fs::remove(src_.RestartMarker);
  ASSERT_EQ(::mkfifo(src_.RestartMarker.c_str(), 0600), 0);
  auto fifo = Collect();
  EXPECT_TRUE(fifo.RestartRequired);
  EXPECT_EQ(fifo.RestartRequiredReason, "agent restart required");

  fs::remove(src_.RestartMarker);
  fs::create_directories(src_.RestartMarker);
  EXPECT_FALSE(Collect().RestartRequired);  // a directory is no marker
}

TEST(SysfsReaders, TrimmedValuesAndSafeNames) {
  testing::TempDir dir;
  Write(dir.File("a"), "  42 \n");
  Write(dir.File("blank"), " \n");
  Write(dir.File("neg"), "-1");
  Write(dir.File("eth0/operstate"), "up\n");
  EXPECT_EQ(agentReadSysfsString(dir.File("a")), "42");
  // A file with only white space counts as having no value, just like a missing one.
  EXPECT_EQ(agentReadSysfsString(dir.File("blank")), std::nullopt);
  EXPECT_EQ(agentReadSysfsString(dir.File("none")), std::nullopt);
  EXPECT_EQ(agentReadSysfsUint(dir.File("a")), 42u);
  // strtoull would accept the minus sign and wrap to 18446744073709551615, so a signed value has
  // to be refused.
  EXPECT_EQ(agentReadSysfsUint(dir.File("neg")), std::nullopt);
  EXPECT_EQ(agentInterfaceOperState(dir.Path(), "eth0"), "up");
  EXPECT_EQ(agentInterfaceOperState(dir.Path(), ""), std::nullopt);
  EXPECT_EQ(agentInterfaceOperState(dir.Path() + "/eth0", ".."), std::nullopt);
}

TEST(TrustHealthHolder, PublishedReportIsShared) {
  // The report is global to the process, so this holds only while no earlier test leaves one
  // published. The test ends by setting it back to null for the same reason.
  EXPECT_EQ(CurrentTrustHealthReport(), nullptr);
  auto r = std::make_shared<const types::TrustHealthReport>(types::TrustHealthReport{.CertIssuerID = "x"});
  SetCurrentTrustHealthReport(r);
  // The addresses are compared, which shows that readers share the published object and do not get
  // a copy.
  EXPECT_EQ(CurrentTrustHealthReport().get(), r.get());
  SetCurrentTrustHealthReport(nullptr);
  EXPECT_EQ(CurrentTrustHealthReport(), nullptr);
}

// The process-wide collector on this host: totals are the sums of the listed interfaces.
TEST(CollectNodeStats, RealHostIsConsistent) {
  auto s = CollectNodeStats();
  uint64_t rx = 0, tx = 0;
  for (const auto& n : s.Network) {
    EXPECT_NE(n.Name, "lo");
    rx += n.RXBytes;
    tx += n.TXBytes;
  }
  // With an empty list the totals fall back to the sums over all interfaces, loopback included,
  // and would not match the zeros added up here.
  if (!s.Network.empty()) {
    EXPECT_EQ(s.NetworkRXBytes, rx);
    EXPECT_EQ(s.NetworkTXBytes, tx);
  }
  EXPECT_GT(s.UptimeSeconds, 0u);
  EXPECT_GT(s.MemoryUsage, 0.0);
  EXPECT_EQ(s.ProcessStartedAt, ProcessStartTime());
  EXPECT_FALSE(s.CollectedAt.Before(s.ProcessStartedAt));
  // The load of a live host cannot be predicted, so only the range is checked.
  EXPECT_GE(s.CPUUsage, 0.0);
  EXPECT_LE(s.CPUUsage, 100.0);
}

}  // namespace
}  // namespace kavren::agent
