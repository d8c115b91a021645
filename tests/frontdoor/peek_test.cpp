#include "ingress/frontdoor/peek.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "frontdoor/hello_record.h"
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

// How the first record reaches the peek: all before it starts, after it started, or cut in two.
enum class Arrival { kBefore, kAfter, kSplit };

struct HelloCase {
  const char* name;
  std::string bytes;  // what the client sends
  Arrival arrival;
  bool closeAfter;    // FIN after the bytes
  std::string wantPeeked;
  std::optional<std::string> wantName;
  const char* wantErr;  // nullptr: none; else a text the error contains
};

TEST(PeekClientHello, SameOutcomeHoweverTheRecordArrives) {
  const std::string hello = test::HelloRecord("peek.test");
  const std::string big = test::HelloRecord("big.test", 16384);
  std::string tooLong = big + std::string(1, '\0');
  tooLong[3] = '\x40';
  tooLong[4] = '\x01';
  const HelloCase cases[] = {
      {"whole, before", hello, Arrival::kBefore, false, hello, "peek.test", nullptr},
      {"whole, after", hello, Arrival::kAfter, false, hello, "peek.test", nullptr},
      {"split", hello, Arrival::kSplit, false, hello, "peek.test", nullptr},
      {"largest record, split", big, Arrival::kSplit, false, big, "big.test", nullptr},
      {"later bytes are not peeked", hello + "data", Arrival::kBefore, false, hello, "peek.test", nullptr},
      {"not TLS", "GET / HTTP/1.1\r\n", Arrival::kBefore, false, "GET /", std::nullopt, nullptr},
      {"not TLS, after", "GET / HTTP/1.1\r\n", Arrival::kAfter, false, "GET /", std::nullopt, nullptr},
      {"too long", tooLong, Arrival::kBefore, false, tooLong.substr(0, 5), std::nullopt, "too long"},
      {"cut by a FIN", hello.substr(0, 20), Arrival::kBefore, true, hello.substr(0, 5), std::nullopt,
       "unexpected EOF"},
      {"FIN only", "", Arrival::kBefore, true, "", std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::size_t firstPart = c.arrival == Arrival::kSplit ? 7 : c.arrival == Arrival::kBefore ? c.bytes.size() : 0;
    if (firstPart > 0) asio::write(p.client, asio::buffer(c.bytes.data(), firstPart));
    if (c.closeAfter && c.arrival == Arrival::kBefore) p.client.shutdown(tcp::socket::shutdown_send);
    std::optional<ClientHelloPeek> got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { got = co_await PeekClientHello(p.server, deadline); },
                   asio::detached);
    std::thread later([&] {
      if (firstPart == c.bytes.size()) return;
      std::this_thread::sleep_for(100ms);
      asio::write(p.client, asio::buffer(c.bytes.data() + firstPart, c.bytes.size() - firstPart));
    });
    p.io.run();
    later.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->peeked, c.wantPeeked);
    EXPECT_EQ(got->serverName, c.wantName);
    EXPECT_EQ(got->isTLS, c.wantName.has_value());
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(got->err) << got->err->Message();
    } else {
      ASSERT_TRUE(got->err);
      EXPECT_NE(got->err->Message().find(c.wantErr), std::string::npos) << got->err->Message();
    }
    // Nothing was taken from the socket: the relay or handshake reads the record again.
    std::string again(c.bytes.size(), '\0');
    boost::system::error_code ec;
    if (!c.closeAfter) p.client.shutdown(tcp::socket::shutdown_send, ec);
    auto n = asio::read(p.server, asio::buffer(again), ec);
    EXPECT_EQ(again.substr(0, n), c.bytes);
  }
}

}  // namespace
}  // namespace kavren::ingress::frontdoor
