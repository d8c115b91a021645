#include "ingress/frontdoor/peek.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "net/stream.h"

namespace kavren::ingress::frontdoor {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the client does after its first bytes: nothing, the rest of what is wanted, or a FIN.
enum class Then { kSilence, kRest, kClose };

struct PeekCase {
  const char* name;
  std::string first;  // sent before the peek starts
  Then then;
  std::size_t want;
  const base::Error* err;  // nullptr: the peek returns `want` bytes
};

// A loopback pair: `server` accepted on io, `client` connected with blocking calls from the test thread.
struct Pair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket client{io};
  tcp::socket server{io};
  Pair() {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

TEST(PeekExactly, WaitsForBytesWithoutPolling) {
  const PeekCase cases[] = {
      {"partial then the rest", "abc", Then::kRest, 5, nullptr},
      {"partial then FIN", "abc", Then::kClose, 5, &ErrUnexpectedEOF},
      {"nothing then FIN", "", Then::kClose, 5, &net::ErrEOF},
      {"partial then silence", "abc", Then::kSilence, 5, &ErrPeekTimeout},
      {"nothing and silence", "", Then::kSilence, 5, &ErrPeekTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (!c.first.empty()) asio::write(p.client, asio::buffer(c.first));
    const auto deadline = std::chrono::steady_clock::now() + 600ms;
    std::optional<base::Result<std::string>> got;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { got = co_await PeekExactly(p.server, c.want, deadline); },
                   asio::detached);
    std::thread later([&] {
      std::this_thread::sleep_for(150ms);
      boost::system::error_code ec;
      if (c.then == Then::kRest) asio::write(p.client, asio::buffer(std::string("de")), ec);
      if (c.then == Then::kClose) p.client.shutdown(tcp::socket::shutdown_send, ec);
    });
    const auto start = std::chrono::steady_clock::now();
    // Every timer expiry or wake-up of the peek is one handler run by the loop.
    const std::size_t handlers = p.io.run();
    const auto took = std::chrono::steady_clock::now() - start;
    later.join();
    ASSERT_TRUE(got.has_value());
    if (c.err == nullptr) {
      ASSERT_TRUE(*got) << got->error().Message();
      EXPECT_EQ(**got, "abcde");
      EXPECT_LT(took, 500ms);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(base::Is(got->error(), *c.err)) << got->error().Message();
      if (c.then == Then::kClose) {
        EXPECT_LT(took, 500ms) << "a FIN ends the peek at once";
      }
    }
    // A client that sent part of a record and stopped is waited for, not polled on a timer.
    EXPECT_LE(handlers, 8u) << handlers;
  }
}

}  // namespace
}  // namespace kavren::ingress::frontdoor
