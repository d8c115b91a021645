#include "net/stream.h"
namespace kavren::net {
const base::Error ErrEOF = base::Error::Sentinel("EOF");

asio::awaitable<base::Status> Stream::WaitReadable() { co_return base::Ok(); }
}  // namespace kavren::net
