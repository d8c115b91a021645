// The WAF's ban enforcer over the host firewall's ban-set manager: every ban of the WAF lands in the nftables
// ban sets under the jail "kavren-ingress-waf". The nft run happens on the blocking pool; the request that
// caused the ban waits for it without holding its worker thread.
#pragma once

#include <memory>

#include "waf/middleware.h"

namespace kavren::firewall {
class BanSetManager;
}

namespace kavren::waf {

inline constexpr char kWAFBanJail[] = "kavren-ingress-waf";

class NftBanEnforcer final : public BanEnforcer {
 public:
  // manager may be null: then a ban does nothing and reports success.
  explicit NftBanEnforcer(std::shared_ptr<firewall::BanSetManager> manager);

  // A duration of 0 or less becomes 24 h. The reason is not passed on: every ban carries the jail name.
  boost::asio::awaitable<base::Status> AddBan(std::string_view ip, base::Duration duration,
                                              std::string_view reason) override;
  const std::string& Jail() const { return jail_; }

 private:
  std::shared_ptr<firewall::BanSetManager> manager_;
  std::string jail_;
};

std::shared_ptr<NftBanEnforcer> NewNftBanEnforcer(std::shared_ptr<firewall::BanSetManager> manager);

}  // namespace kavren::waf
