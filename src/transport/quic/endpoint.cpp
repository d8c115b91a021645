/*
 * Validates and copies the dial settings once, then hands them to the QUIC dial for each address.
 */
#include "transport/quic/endpoint.h"

namespace kavren::transport::quic {

base::Result<Endpoint> NewEndpoint(const TLSConfig* tls, const Config* cfg) {
  if (tls == nullptr) return base::Fail(std::string("tls config is nil"));
  return Endpoint(*tls, cfg ? *cfg : Config{});
}

asio::awaitable<base::Result<ConnectionPtr>> Endpoint::Dial(asio::any_io_executor ex, base::ContextPtr ctx,
                                                            std::string_view address) const {
  if (address.empty()) co_return base::Fail(std::string("address is empty"));
  // The dial takes both configs by reference and reads them after resolving, so this Endpoint must
  // outlive it.
  co_return co_await quic::Dial(ex, ctx, address, tlsConfig_, quicConfig_);
}

}  // namespace kavren::transport::quic
