// Both roles against an independent peer (tests/support/mlkem/hybrid_peer.mjs on node: noble ML-KEM-768 and
// node:crypto X25519, HKDF and HMAC), which speaks over its standard input and output.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/process.h"
#include "crypto/hmac.h"
#include "fd_stream.h"
#include "transport/hybrid/handshake.h"

namespace kavren::transport::hybrid {
namespace {

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What is left on fd until its end, waiting at most `limit` in all.
std::string ReadRest(int fd, std::chrono::seconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Outcome {
  base::Result<SessionPtr> client;  // our side's result
  std::string verdict;  // the server's line after the handshake bytes
  int exitCode = -2;
  std::chrono::steady_clock::duration took{};
};

// Runs our side (the server role when the peer's mode is "client") against the node peer.
Outcome RunAgainstNode(const std::string& mode) {
  Outcome out{base::Fail("not run"), "", -2, {}};
  const char* src = std::getenv("KAVREN_SOURCE_DIR");
  if (src == nullptr) {
    ADD_FAILURE() << "KAVREN_SOURCE_DIR is not set (run through ctest)";
    return out;
  }
  auto binding = crypto::RandomBytes(kBindingSize);
  auto child = base::StartCommand({"node", std::string(src) + "/tests/support/mlkem/hybrid_peer.mjs", mode,
                                   Hex(*binding), std::string(kAEADKeyLabel), std::string(kConfirmKeyLabel),
                                   std::string(kServerTagLabel), std::string(kClientTagLabel)});
  if (!child) {
    ADD_FAILURE() << "node: " << child.error().What();
    return out;
  }
  int toChild = child->TakeStdin();
  int fromChild = child->TakeStdout();
  asio::io_context io;
  // The handshake owns (and closes) its copy of the read end; the verdict is read from the original, which
  // the handshake's exact-length reads leave untouched.
  test::FakeConnection conn(std::make_unique<test::FdStream>(io.get_executor(), ::dup(fromChild), toChild), *binding);
  auto ctx = base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  auto body = [&]() -> asio::awaitable<void> {
    out.client = co_await Handshake(ctx, &conn, mode == "client");
    out.took = std::chrono::steady_clock::now() - start;
  };
  asio::co_spawn(io, body, asio::detached);
  io.run_for(std::chrono::seconds(60));
  out.verdict = ReadRest(fromChild, std::chrono::seconds(30));
  ::close(fromChild);
  auto code = child->Wait(std::chrono::seconds(30));
  if (code) out.exitCode = *code;
  return out;
}

TEST(HybridAgainstNode, ClientRoleAgreesWithIndependentServer) {
  auto r = RunAgainstNode("ok");
  ASSERT_TRUE(r.client) << r.client.error().What();
  EXPECT_EQ(r.verdict, "ok " + Hex((*r.client)->AEADKey()) + "\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(HybridAgainstNode, ServerRoleAgreesWithIndependentClient) {
  auto r = RunAgainstNode("client");
  ASSERT_TRUE(r.client) << r.client.error().What();
  EXPECT_EQ(r.verdict, "ok " + Hex((*r.client)->AEADKey()) + "\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(HybridAgainstNode, BadServerConfirmationsRefused) {
  for (const char* mode : {"wrongtag", "flipct"}) {
    SCOPED_TRACE(mode);
    auto r = RunAgainstNode(mode);
    ASSERT_FALSE(r.client);
    EXPECT_EQ(r.client.error().What(), "server confirmation failed");
    EXPECT_EQ(r.verdict, "eof\n");  // the client sent FIN and no tag
    EXPECT_EQ(r.exitCode, 0);
  }
}

// A server that takes the key share and never answers: the stream's 10 s deadline ends the exchange.
TEST(HybridAgainstNode, StalledServerEndsAtTheDeadline) {
  auto r = RunAgainstNode("stall");
  ASSERT_FALSE(r.client);
  EXPECT_EQ(r.client.error().What(), test::kDeadlineError);
  EXPECT_GE(r.took, kStreamDeadline - std::chrono::milliseconds(100));
  EXPECT_LT(r.took, kStreamDeadline + std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 0);  // it saw the client's FIN and ended
}

}  // namespace
}  // namespace kavren::transport::hybrid
