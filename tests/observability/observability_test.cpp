/*
 * Checks the observability facade and its pure helpers without a running database server. The
 * facade tests build a Config, pass it to New with a capturing logger, then look at the returned
 * object or error and at the log lines written on the way. The helper tests are tables of inputs
 * and wanted results for label encoding, partition months and time zone names. The time zone is
 * process-wide state, so the tests that depend on it set TZ through a scoped guard before they
 * call the helper, and the guard restores it for the next row.
 */
#include "observability/observability.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "observability/postgres_storage.h"
#include "pg_fixture.h"

namespace kavren::observability {
namespace {

using testing::FreePort;
using testing::kSecret;
using testing::LogCapture;
using testing::ScopedTZ;

TEST(ObservabilityConfig, DefaultConfig) {
  Config c = DefaultConfig("ingress");
  EXPECT_EQ(c.Service, "ingress");
  EXPECT_EQ(c.PostgresDSN, "");
  EXPECT_EQ(c.FlushInterval, 10 * base::kSecond);
  EXPECT_EQ(c.RetentionDays, 365);
}

TEST(ObservabilityFacade, WithoutDatabaseHoldsTheRegistryAlone) {
  LogCapture log;
  auto o = New(DefaultConfig("ingress"), log.Logger());
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_NE((*o)->Registry, nullptr);
  EXPECT_EQ((*o)->Registry->Service(), "ingress");
  EXPECT_EQ((*o)->Storage, nullptr);
  auto lines = log.With("observability_initialized");
  // Exactly one line is wanted, so a start-up that logged its summary twice would fail here before
  // the fields are read.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["service"], "ingress");
  EXPECT_EQ(lines[0]["postgresql"], false);
  EXPECT_EQ(lines[0]["flush_interval"], "10s");
  EXPECT_EQ(lines[0]["retention_days"], 365);
  auto first = (*o)->Uptime();
  EXPECT_GE(first.count(), 0);
  // Uptime may not run backwards. Equality is allowed because two calls can fall within one clock
  // tick.
  EXPECT_GE((*o)->Uptime(), first);
  EXPECT_TRUE((*o)->Shutdown());
  // The second call must succeed as well: shutting down is idempotent, so an owner may call it
  // again during clean-up.
  EXPECT_TRUE((*o)->Shutdown());
  EXPECT_TRUE(New(DefaultConfig("ingress"), nullptr));  // no logger: nothing logged, no failure
}

// Start-up with an unreachable or unreadable database: New fails with the storage's error chain, and neither
// the error nor any log line carries the connection string or its password.
TEST(ObservabilityFacade, UnreachableOrInvalidDatabaseFailsWithoutShowingSecrets) {
  int port = FreePort();  // nothing listens there
  std::string p = std::to_string(port);
  struct Case {
    std::string dsn;
    std::string wantPrefix;
  };
  // The first two strings are well formed, one as a URI and one as key=value pairs, so they get as
  // far as connecting and fail at the ping. The last two fail while being parsed, and their wanted
  // text ends in a fixed phrase instead of libpq's message.
  std::vector<Case> cases = {
      {"postgres://kavren:" + std::string(kSecret) + "@127.0.0.1:" + p + "/metrics?sslmode=disable",
       "failed to initialize PostgreSQL storage: failed to ping database: "},
      {"host=127.0.0.1 port=" + p + " user=kavren password=" + kSecret + " dbname=metrics",
       "failed to initialize PostgreSQL storage: failed to ping database: "},
      // libpq's own parse errors quote the offending text; ours is fixed.
      {"postgres://kavren:" + std::string(kSecret) + "@127.0.0.1:" + p + "/metrics?bogus_option=" + kSecret,
       "failed to initialize PostgreSQL storage: failed to open database: invalid connection string"},
      {"host=127.0.0.1 password=" + std::string(kSecret) + " junk" + kSecret,
       "failed to initialize PostgreSQL storage: failed to open database: invalid connection string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    LogCapture log;
    auto cfg = DefaultConfig("ingress");
    cfg.PostgresDSN = c.dsn;
    auto o = New(cfg, log.Logger());
    ASSERT_FALSE(o);
    const std::string& msg = o.error().Message();
    // rfind with start position 0 can match at the beginning alone, so this is a prefix test; what
    // follows the prefix is left open because it depends on the platform's connection error.
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
    EXPECT_EQ(msg.find(kSecret), std::string::npos) << msg;
    EXPECT_EQ(log.All().find(kSecret), std::string::npos);
    // The summary line means start-up succeeded, so a failed New must not have written it.
    EXPECT_TRUE(log.With("observability_initialized").empty());
  }
}

TEST(ObservabilityLabels, EncodedAsValidJSONWithoutNUL) {
  struct Case {
    metrics::Labels labels;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The explicit lengths 3 and 5 keep the embedded NUL, where a plain literal would end at it. The
  // byte 0xff can't occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut short; both
  // become one U+FFFD. Quotes, backslashes and newlines are escaped, not replaced.
  std::vector<Case> cases = {
      {{}, "{}"},
      {{{"host", "a"}, {"mode", "http"}}, R"({"host":"a","mode":"http"})"},
      {{{"host", std::string("a\0b", 3)}}, "{\"host\":\"a" + r + "b\"}"},
      {{{std::string("ho\0st", 5), "a"}}, "{\"ho" + r + "st\":\"a\"}"},
      {{{"h\xffst", "x\xc3"}}, "{\"h" + r + "st\":\"x" + r + "\"}"},
      {{{"q", "say \"hi\"\\\n"}}, R"({"q":"say \"hi\"\\\n"})"},
  };
  for (const auto& c : cases) {
    std::string got = detail::EncodeLabels(c.labels);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(base::IsValidUTF8(got));
    // A NUL written as a JSON escape would still be valid JSON, but PostgreSQL's jsonb type
    // refuses it, so validity alone is not enough.
    EXPECT_EQ(got.find("\\u0000"), std::string::npos);
  }
}

TEST(ObservabilityPartitions, MonthsInTheNodesLocalZone) {
  struct Case {
    const char* tz;
    base::Time now;
    int ahead;
    detail::Partition want;
  };
  // The upper bound is the first day of the following month. From 31 January, one month ahead must
  // be February although it has no day 31, and November plus two must carry into the next year. In
  // Tokyo, 20:00 UTC on 31 March is already 05:00 on 1 April, hence the April partition.
  std::vector<Case> cases = {
      {"UTC", base::Time::FromCivil(2026, 1, 31, 12), 0, {"metrics_2026_01", "2026-01-01", "2026-02-01"}},
      {"UTC", base::Time::FromCivil(2026, 1, 31, 12), 1, {"metrics_2026_02", "2026-02-01", "2026-03-01"}},
      {"UTC", base::Time::FromCivil(2026, 1, 31, 12), 3, {"metrics_2026_04", "2026-04-01", "2026-05-01"}},
      {"UTC", base::Time::FromCivil(2026, 11, 15), 2, {"metrics_2027_01", "2027-01-01", "2027-02-01"}},
      {"UTC", base::Time::FromCivil(2026, 12, 1), 0, {"metrics_2026_12", "2026-12-01", "2027-01-01"}},
      // 04:30 UTC on 1 January is still 31 December in New York.
      {"America/New_York", base::Time::FromCivil(2027, 1, 1, 4, 30), 0, {"metrics_2026_12", "2026-12-01", "2027-01-01"}},
      {"Asia/Tokyo", base::Time::FromCivil(2026, 3, 31, 20), 0, {"metrics_2026_04", "2026-04-01", "2026-05-01"}},
  };
  for (const auto& c : cases) {
    // Must be in place before PartitionFor runs, as the month is taken from the local date and not
    // from the UTC one.
    ScopedTZ tz(c.tz);
    auto p = detail::PartitionFor(c.now, c.ahead);
    EXPECT_EQ(p.name, c.want.name) << c.tz << " +" << c.ahead;
    EXPECT_EQ(p.from, c.want.from);
    EXPECT_EQ(p.to, c.want.to);
  }
}

TEST(ObservabilityPartitions, NodeTimeZoneFromTZ) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // A leading colon and the zoneinfo directory are stripped to leave the bare zone name, an empty
  // TZ means UTC, and a name such as EST5EDT passes through unchanged.
  std::vector<Case> cases = {
      {"America/New_York", "America/New_York"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"EST5EDT", "EST5EDT"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(detail::NodeTimeZone(), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace kavren::observability
