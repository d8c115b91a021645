#include "waf/nft_ban.h"

#include "base/runtime.h"
#include "firewall/banset.h"

namespace kavren::waf {

NftBanEnforcer::NftBanEnforcer(std::shared_ptr<firewall::BanSetManager> manager)
    : manager_(std::move(manager)), jail_(kWAFBanJail) {}

std::shared_ptr<NftBanEnforcer> NewNftBanEnforcer(std::shared_ptr<firewall::BanSetManager> manager) {
  return std::make_shared<NftBanEnforcer>(std::move(manager));
}

boost::asio::awaitable<base::Status> NftBanEnforcer::AddBan(std::string_view ip, base::Duration duration,
                                                            std::string_view) {
  if (!manager_) co_return base::Ok();
  if (duration <= base::Duration::zero()) duration = kDefaultFirewallBanDuration;
  // Copies: the job runs on another thread. A named local, not a lambda in the call (g++ 12 coroutines).
  auto job = [manager = manager_, address = std::string(ip), duration, jail = jail_] {
    return manager->AddBan(address, duration, jail);
  };
  co_return co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(job));
}

}  // namespace kavren::waf
