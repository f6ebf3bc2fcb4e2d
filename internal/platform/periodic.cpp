/*
 * A coroutine loop awaits each pass in full before asking the Ticker for the next tick.
 */
#include "internal/platform/periodic.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/platform/ticker.h"

namespace orvanta::platform {

boost::asio::awaitable<void> RunPeriodically(Context ctx, std::chrono::nanoseconds period, Pass pass,
                                             FirstPass first) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Built before the first pass: with a 10 s period and a 3 s first pass, the next starts 7 s
  // later.
  Ticker ticks(period);
  if (first == FirstPass::kAtOnce && !ctx.Done()) co_await pass();
  while (co_await ticks.Wait(timer, ctx)) co_await pass();
}

}  // namespace orvanta::platform
