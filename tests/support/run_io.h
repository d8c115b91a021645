// Drives one coroutine on a test's io_context, bounded in time.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/deadlines.h"

namespace kavren::testing {

// Runs aw on io until it finishes or `limit` passes, so a hang fails the test instead of blocking it; nothing
// when it did not finish or threw. Other work on io (servers, read loops) runs meanwhile.
template <typename T>
std::optional<T> RunIo(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  bool done = false;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    done = true;
    if (!e) out = std::move(v);
  });
  auto end = std::chrono::steady_clock::now() + Scaled(limit);
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(50));
  return out;
}

}  // namespace kavren::testing
