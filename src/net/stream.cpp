/*
 * Gives streams their shared sentinels and default wait, and fills a whole buffer from reads that
 * may each return less.
 */
#include "net/stream.h"
namespace kavren::net {
const base::Error ErrEOF = base::Error::Sentinel("EOF");
const base::Error ErrReadCalledOff = base::Error::Sentinel("read called off");

asio::awaitable<base::Status> Stream::WaitReadable() { co_return base::Ok(); }

asio::awaitable<base::Status> ReadFull(Stream& s, std::span<char> buf) {
  std::size_t got = 0;
  // An empty buf succeeds without a read.
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) co_return base::Fail(n.error());
    got += *n;
  }
  co_return base::Ok();
}
}  // namespace kavren::net
