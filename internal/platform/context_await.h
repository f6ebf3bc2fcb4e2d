#pragma once
// Awaiting a Context from Asio coroutines. Kept apart from context.h so that only the translation
// units that run coroutines pull in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context.h"

namespace orvanta::platform {

/// Completes once `ctx` has ended (cancelled, or its deadline passed). Cancelling the awaiting
/// operation (for example the losing side of `||`) also ends the wait.
inline boost::asio::awaitable<void> WaitDone(const Context& ctx) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Err()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto signal = std::make_shared<Signal>(ex, 1);
  auto reg = ctx.OnCancel([signal] { signal->try_send(boost::system::error_code{}); });
  asio::steady_timer timer(ex);
  auto deadline = ctx.Deadline();
  timer.expires_at(deadline ? *deadline : Context::Clock::time_point::max());
  boost::system::error_code ec1, ec2;
  co_await (signal->async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
}

/// Runs `op` until it completes or `ctx` ends, whichever comes first. When the context wins, the
/// operation is cancelled and the context's error is returned at once.
template <class T>
boost::asio::awaitable<Result<T>> Race(const Context& ctx, boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!ctx.CanEnd()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || WaitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return Fail(Error(kCanceled));
}

}  // namespace orvanta::platform
