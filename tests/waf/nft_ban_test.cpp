/*
 * Runs the ban enforcer's coroutine to completion and checks what reaches nft. One test gives it
 * no ban set manager and still expects success; the other puts a recording runner behind the
 * executor, then compares the command's arguments, its thread and the ban counter.
 */
#include "waf/nft_ban.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "firewall/banset.h"
#include "firewall/fakes.h"
#include "metrics/family.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;

// With use_future, run() drives the coroutine until its work is done, and get() then hands over
// the status or rethrows what the coroutine threw.
base::Status Await(BanEnforcer& e, std::string_view ip, base::Duration d) {
  asio::io_context io;
  auto f = asio::co_spawn(io, e.AddBan(ip, d, "waf_scanner"), asio::use_future);
  io.run();
  return f.get();
}

TEST(NftBanEnforcer, WithoutAManagerBansNothing) {
  NftBanEnforcer e(nullptr);
  EXPECT_TRUE(Await(e, "192.0.2.7", base::kHour));
  EXPECT_EQ(e.Jail(), "kavren-ingress-waf");
}

TEST(NftBanEnforcer, BansUnderTheJailOnTheBlockingPool) {
  auto runner = std::make_shared<firewall::testing::recordingRunner>();
  std::thread::id nftThread;
  runner->answer = [&nftThread](const firewall::testing::RecordedRun&) {
    nftThread = std::this_thread::get_id();
    return firewall::CommandOutput{};
  };
  auto exec = firewall::NewNftablesExecutor(nullptr);
  exec->SetCommandRunner(runner);
  auto e = NewNftBanEnforcer(firewall::NewBanSetManager(nullptr, exec));
  auto& counter = *firewall::HostFirewallMetrics().BanOperationsTotal;
  // Taken before the ban, because the check below is on the increase.
  const uint64_t before = counter.Get({{"jail", "kavren-ingress-waf"}});

  // The IPv4-mapped address must reach nft as plain 198.51.100.7.
  ASSERT_TRUE(Await(*e, "::ffff:198.51.100.7", base::Duration::zero()));
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0].args, (std::vector<std::string>{"add", "element", "inet", "kavren", "f2b_bans", "{",
                                                            "198.51.100.7", "timeout", "24h", "}"}))
      << "no duration is the 24 h default";
  EXPECT_NE(nftThread, std::this_thread::get_id()) << "nft never runs on the request's thread";
  EXPECT_EQ(counter.Get({{"jail", "kavren-ingress-waf"}}), before + 1);

  // A loopback address is refused before any command runs, so the recorded runs stay at one.
  auto refused = Await(*e, "127.0.0.1", base::kHour);
  ASSERT_FALSE(refused);
  EXPECT_EQ(runner->runs.size(), 1u);
}

}  // namespace
}  // namespace kavren::waf
