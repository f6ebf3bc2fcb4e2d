#pragma once
// A rhythm of ticks one period apart from the start. A tick that fell while its user was busy is kept
// (one at most), so the wait after a long piece of work ends at once, and the ticks after it keep
// the rhythm of the start instead of drifting.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/context_await.h"

namespace orvanta::platform {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  /// The first tick falls one period after `start`.
  explicit Ticker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  /// When the next tick falls.
  Clock::time_point Next() const { return next_; }
  /// Whether a tick has fallen by `now`; if so it is taken, with any others missed since (they are
  /// dropped), and the next tick is the first one after `now`.
  bool Take(Clock::time_point now = Clock::now()) {
    if (now < next_) return false;
    next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }

  /// Waits on `timer` for the next tick, at once when one fell already. False when the wait was cut
  /// short (the timer cancelled by someone else) before a tick fell.
  boost::asio::awaitable<bool> Wait(boost::asio::steady_timer& timer) {
    if (Take()) co_return true;
    timer.expires_at(next_);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec && Take();
  }
  /// Waits on `timer` for the next tick unless `ctx` ends first; false when it did.
  boost::asio::awaitable<bool> Wait(boost::asio::steady_timer& timer, const Context& ctx) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (ctx.Err()) co_return false;
    if (Take()) co_return true;
    timer.expires_at(next_);
    co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || WaitDone(ctx));
    if (ctx.Err()) co_return false;
    co_return Take();
  }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace orvanta::platform
