/*
 * Tests certificate loading, polling for replaced files, name extraction and the reporting of
 * static certificates. The fixture makes real key pairs with the openssl tool in a directory of
 * its own. The polling and reporting tests run a long-lived coroutine on a second thread, change
 * its files or its clock from the test thread, and then cancel its context. That cancellation has
 * to come before the join, because run() returns only when the coroutine has ended.
 */
#include "ingress/certwatch/certwatch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/deadlines.h"

namespace kavren::ingress::certwatch {
namespace {

namespace fs = std::filesystem;

// Throw-away certificates made with the openssl tool.
class CertDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("certwatch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes name.crt/name.key; san is a subjectAltName value or "".
  void Make(const std::string& name, const std::string& cn, const std::string& san, int days = 30) {
    // Without a san the extension is left out, so the common name is the only name in the
    // certificate. The result is self-signed.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " +
                      std::to_string(days) + " -subj '/CN=" + cn + "/O=Kavren Test' -keyout " + Path(name + ".key") +
                      " -out " + Path(name + ".crt") + (san.empty() ? "" : " -addext 'subjectAltName=" + san + "'") +
                      " >/dev/null 2>&1";
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string Path(const std::string& f) const { return (dir_ / f).string(); }

  fs::path dir_;
};

// openssl gives each new certificate a random serial number, so comparing serials tells which one
// is being served.
std::string Serial(const net::tls::CertificatePtr& c) { return net::tls::SerialHex(c->Leaf()); }

TEST_F(CertDir, LoadAndMismatch) {
  Make("a", "a.example", "DNS:a.example");
  Make("b", "b.example", "DNS:b.example");
  auto w = Watcher::New(Path("a.crt"), Path("a.key"), base::Duration(0), nullptr);
  // New() does not load the pair; until Load() succeeds, GetCertificate() returns an error.
  EXPECT_EQ(w->GetCertificate().error().Message(), "certificate not loaded");
  ASSERT_TRUE(w->Load());
  auto first = *w->GetCertificate();

  auto bad = Watcher::New(Path("a.crt"), Path("b.key"), base::Duration(0), nullptr);
  auto st = bad->Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tls: private key does not match public key");
  EXPECT_FALSE(Watcher::New(Path("missing.crt"), Path("a.key"), base::Duration(0), nullptr)->Load());
  EXPECT_EQ(Serial(*w->GetCertificate()), Serial(first));
}

TEST_F(CertDir, PollingReloadsOnlyAMatchingPair) {
  Make("live", "live.example", "DNS:live.example");
  Make("next", "next.example", "DNS:next.example");
  std::atomic<int> changes{0};
  // The callback runs on the io thread while the test thread reads the counter, hence the atomic.
  auto w = Watcher::New(Path("live.crt"), Path("live.key"), 50 * base::kMillisecond, [&] { ++changes; });
  ASSERT_TRUE(w->Load());
  auto original = Serial(*w->GetCertificate());

  boost::asio::io_context io;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto st = co_await w->Start(ctx);
    EXPECT_TRUE(st);
    ended = true;
  }, boost::asio::detached);
  // Started after co_spawn, because run() returns at once on an io_context that has no work.
  std::thread t([&] { io.run(); });

  auto waitFor = [&](auto pred) {
    return kavren::testing::PollUntil(pred, std::chrono::seconds(10), std::chrono::milliseconds(20));
  };
  // Only the certificate replaced, a later mtime: the pair does not match, the old one stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Copying under another name and renaming within the directory swaps the file in one step, so a
  // poll cannot read a half-written certificate.
  fs::copy_file(Path("next.crt"), Path("live.crt.tmp"));
  fs::rename(Path("live.crt.tmp"), Path("live.crt"));
  // About four polls of 50 ms. A fixed sleep is needed because the check is that nothing changes,
  // which leaves no event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Serial(*w->GetCertificate()), original);
  EXPECT_EQ(changes.load(), 0);
  // Then the key: the next tick loads the new pair.
  fs::copy_file(Path("next.key"), Path("live.key.tmp"));
  fs::rename(Path("live.key.tmp"), Path("live.key"));
  EXPECT_TRUE(waitFor([&] { return changes.load() == 1; }));
  EXPECT_NE(Serial(*w->GetCertificate()), original);

  ctx->Cancel();
  EXPECT_TRUE(waitFor([&] { return ended.load(); }));
  t.join();
}

TEST_F(CertDir, NamesAndRequests) {
  Make("multi", "ignored.example", "DNS:Shop.Example,DNS:shop.example,DNS:*.apps.example,DNS:x.example");
  Make("cnonly", "Only-CN.Example", "");
  auto multi = *net::tls::LoadX509KeyPair(Path("multi.crt"), Path("multi.key"));
  // Names are lower-cased and repeats dropped with the order kept, so four entries become three.
  // The common name is left out when alternative names exist and serves only as the fallback
  // below.
  EXPECT_EQ(certificateDNSNames(multi->Leaf()),
            (std::vector<std::string>{"shop.example", "*.apps.example", "x.example"}));
  auto cnonly = *net::tls::LoadX509KeyPair(Path("cnonly.crt"), Path("cnonly.key"));
  EXPECT_EQ(certificateDNSNames(cnonly->Leaf()), (std::vector<std::string>{"only-cn.example"}));

  auto reqs = staticTLSCertificateRequests(multi, base::Time());
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].ManagedBy, "external");
  EXPECT_EQ(reqs[0].Status, "issued");
  EXPECT_FALSE(reqs[0].Wildcard);
  EXPECT_TRUE(reqs[1].Wildcard);
  EXPECT_EQ(reqs[1].Domain, "*.apps.example");
  // The certificate is self-signed, so the issuer is its own subject. The parts are written last
  // to first: created as CN then O, reported as O then CN.
  EXPECT_EQ(reqs[0].Issuer, "O=Kavren Test,CN=ignored.example");
  EXPECT_EQ(reqs[0].ExpiresAt.size(), 20u);  // whole seconds, "Z"
  EXPECT_EQ(reqs[0].ExpiresAt.back(), 'Z');

  // Sixty days ahead is past the 30 days that Make() gives by default.
  auto later = base::Time::Now().Add(60 * 24 * base::kHour);
  for (const auto& r : staticTLSCertificateRequests(multi, later)) EXPECT_EQ(r.Status, "expired");

  EXPECT_EQ(normalizeACMEHost(" Shop.Example:8443 "), "shop.example");
  // A bare IPv6 address has no port to cut; taking its last colon for a port separator would lose
  // the final group. Only the bracketed form below carries a port.
  EXPECT_EQ(normalizeACMEHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(normalizeACMEHost("[2001:DB8::1]:443"), "2001:db8::1");
  // Regression: the manager dropped a trailing dot and the reports and policy did not, so a handshake for
  // "Shop.Example." was served as shop.example but reported as "shop.example.".
  EXPECT_EQ(normalizeACMEHost(" Shop.Example. "), "shop.example");
  // The port has to go first, since only then is the dot the last character.
  EXPECT_EQ(normalizeACMEHost("shop.example.:443"), "shop.example");
  // A lone dot stays as it is and does not become an empty host.
  EXPECT_EQ(normalizeACMEHost("."), ".");
}

TEST_F(CertDir, ObserverReportsOncePerNameAndRetriesFailures) {
  Make("obs", "obs.example", "DNS:a.example,DNS:b.example");
  auto cert = *net::tls::LoadX509KeyPair(Path("obs.crt"), Path("obs.key"));
  // Guards sent, failuresLeft, now and lines, which the io thread uses while the test thread reads
  // or changes them.
  std::mutex mu;
  std::vector<std::string> sent;
  int failuresLeft = 1;  // the first report of b.example fails once
  base::Time now = base::Time::Now();
  std::vector<std::string> lines;
  server::Logger logger("ingress", [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });

  boost::asio::io_context io;
  auto stop = base::Context::WithCancel(base::Context::Background());
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    // Rounds come every 30 ms, so the 200 ms sleeps span about six. The first reports a.example
    // and fails on b.example, a later one sends only b.example again, and the rest add nothing.
    // Moving the injected clock changes the status to expired and brings one more report per name.
    co_await observeStaticTLSCertificates(
        stop, [&]() -> base::Result<net::tls::CertificatePtr> { return cert; },
        [&](base::ContextPtr, types::CertificateRequest r) -> boost::asio::awaitable<base::Status> {
          // There is no co_await while the lock is held. It is released before the observer sees
          // the failure and logs it, and the log sink takes the same mutex.
          std::lock_guard g(mu);
          if (r.Domain == "b.example" && failuresLeft > 0) {
            --failuresLeft;
            co_return base::Fail("coordinator down");
          }
          sent.push_back(r.Domain + "/" + r.Status);
          co_return base::Ok();
        },
        logger, 30 * base::kMillisecond, [&] {
          std::lock_guard g(mu);
          return now;
        });
  }, boost::asio::detached);
  std::thread t([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(sent, (std::vector<std::string>{"a.example/issued", "b.example/issued"}));
    now = now.Add(90 * 24 * base::kHour);  // past not-after: one "expired" per name
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop->Cancel();
  t.join();
  // Read without the mutex: after the join no other thread is left.
  EXPECT_EQ(sent, (std::vector<std::string>{"a.example/issued", "b.example/issued", "a.example/expired",
                                            "b.example/expired"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("static_tls_cert_report_error"), std::string::npos);
  EXPECT_NE(lines[0].find("\"domain\":\"b.example\""), std::string::npos);
}

}  // namespace
}  // namespace kavren::ingress::certwatch
