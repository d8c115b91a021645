/*
 * Pins the exact JSON text that node statistics and trust health reports produce, comparing whole
 * strings so that a change in key order, number format or omission rules fails. Each type is
 * encoded once nearly empty and once with fields set.
 */
#include "types/node_stats.h"

#include <gtest/gtest.h>

namespace kavren::types {
namespace {

// Key order, the keys left out when empty, and the two times that are written even when unset.
TEST(NodeStatsJson, KeyOrderAndOmissions) {
  NodeStats empty;
  // The 250'000'000 nanoseconds come out as .25, with trailing zeros dropped, while the whole
  // second below gets no fraction at all.
  empty.CollectedAt = base::Time::FromCivil(2026, 3, 1, 12, 0, 5, 250'000'000);
  empty.ProcessStartedAt = base::Time::FromCivil(2026, 3, 1, 11, 0, 0);
  EXPECT_EQ(empty.ToJson(),
            R"({"cpu_usage":0,"memory_usage":0,"disk_usage":0,"network_rx_bytes":0,"network_tx_bytes":0,)"
            R"("uptime_seconds":0,"process_started_at":"2026-03-01T11:00:00Z",)"
            R"("restart_required_at":"0001-01-01T00:00:00Z","collected_at":"2026-03-01T12:00:05.25Z"})");

  // The copy carries over CollectedAt and ProcessStartedAt, which is why both show up again in the
  // second expected text.
  NodeStats full = empty;
  full.CPUUsage = 12.5;
  full.MemoryUsage = 40;
  full.DiskUsage = 0.1;
  full.NetworkRXBytes = 18446744073709551615ull;  // the full unsigned 64-bit range survives
  full.NetworkTXBytes = 7;
  full.Network.push_back({.Name = "eth0", .OperState = "up", .IsUp = true, .RXBytes = 1, .TXBytes = 2});
  // This interface has no OperState, so that key is left out, but its zero byte counts and false
  // is_up are still written. The error and drop counts appear here and not for eth0, where they
  // are zero.
  full.Network.push_back({.Name = "eth1", .RXBytes = 0, .TXBytes = 0, .RXErrors = 3, .TXErrors = 4,
                          .DropsIn = 5, .DropsOut = 6});
  full.UptimeSeconds = 99;
  full.PackageVersion = "1.2-3";
  full.PackageManager = "deb";
  full.RestartRequired = true;
  full.RestartRequiredReason = "upgrade";
  // A single nanosecond forces all nine fraction digits.
  full.RestartRequiredAt = base::Time::FromCivil(2026, 2, 28, 0, 0, 0, 1);
  EXPECT_EQ(full.ToJson(),
            R"({"cpu_usage":12.5,"memory_usage":40,"disk_usage":0.1,"network_rx_bytes":18446744073709551615,)"
            R"("network_tx_bytes":7,"network":[{"name":"eth0","oper_state":"up","is_up":true,"rx_bytes":1,)"
            R"("tx_bytes":2},{"name":"eth1","is_up":false,"rx_bytes":0,"tx_bytes":0,"rx_errors":3,)"
            R"("tx_errors":4,"drops_in":5,"drops_out":6}],"uptime_seconds":99,)"
            R"("process_started_at":"2026-03-01T11:00:00Z","package_version":"1.2-3","package_manager":"deb",)"
            R"("restart_required":true,"restart_required_reason":"upgrade",)"
            R"("restart_required_at":"2026-02-28T00:00:00.000000001Z","collected_at":"2026-03-01T12:00:05.25Z"})");
}

TEST(TrustHealthReportJson, EveryKeyOptional) {
  EXPECT_EQ(TrustHealthReport{}.ToJson(), "{}");
  // The pin rotation is left out only at zero, so -1 must be written.
  TrustHealthReport r{.CertIssuerID = "aki:00", .BundleCAIDs = {"a", "b"}, .SSHCAPinRotationID = -1,
                      .CertNotAfterUnix = 1700000000};
  EXPECT_EQ(r.ToJson(),
            R"({"cert_issuer_id":"aki:00","bundle_ca_ids":["a","b"],"sshca_pin_rotation_id":-1,)"
            R"("cert_not_after_unix":1700000000})");
}

}  // namespace
}  // namespace kavren::types
