#include "net/http/server_internal.h"

namespace kavren::net::http::detail {

asio::awaitable<void> RunH2(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> stream,
                            std::optional<TLSInfo> tls, std::string remote) {
  co_await RunH1(std::move(srv), std::move(stream), std::move(tls), std::move(remote));
}

}  // namespace kavren::net::http::detail
