// Running a step on the executor that owns a QUIC connection and coming back.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavren::ingress::detail {

namespace asio = boost::asio;

// fn() is started on ex (at once when the caller is already there); the caller resumes on its own executor.
template <typename T, typename F>
asio::awaitable<T> RunOn(asio::any_io_executor ex, F fn) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await fn();
  co_return co_await asio::co_spawn(ex, fn(), asio::use_awaitable);
}

}  // namespace kavren::ingress::detail
