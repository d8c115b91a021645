// The relay dial endpoint: the TLS and QUIC settings of relay connections, kept together for every dial.
//
// An Endpoint is a plain value; Dial may run on any executor (the connection then belongs to it).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "transport/quic/quic.h"

namespace kavren::transport::quic {

class Endpoint {
 public:
  Endpoint(TLSConfig tls, Config cfg) : tlsConfig_(std::move(tls)), quicConfig_(std::move(cfg)) {}
  // "address is empty" for an empty address; otherwise the error of the QUIC dial, bounded by ctx.
  asio::awaitable<base::Result<ConnectionPtr>> Dial(asio::any_io_executor ex, base::ContextPtr ctx,
                                                    std::string_view address) const;
  const TLSConfig& TLS() const { return tlsConfig_; }
  const Config& QUIC() const { return quicConfig_; }

 private:
  TLSConfig tlsConfig_;
  Config quicConfig_;
};

// "tls config is nil" without TLS settings; without QUIC settings the defaults apply.
base::Result<Endpoint> NewEndpoint(const TLSConfig* tls, const Config* cfg);

}  // namespace kavren::transport::quic
