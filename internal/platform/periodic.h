#pragma once
// The one way a component runs a pass periodically (a settler, a sweeper, a poller, an alert check):
// on the rhythm of a Ticker, until its context ends. Kept to a function over std::function so that
// users do not pull the timer and the awaitable operators into their headers.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"

namespace orvanta::platform {

/// When the first pass runs.
enum class FirstPass {
  kAfterOnePeriod,  // one period after the start
  kAtOnce,          // at the start
};

/// One pass. It sees the same context as the loop, so the end of that context cuts it short too.
using Pass = std::function<boost::asio::awaitable<void>()>;

/// Runs `pass` once a period until `ctx` ends, on the caller's executor. Passes keep the rhythm of the
/// start: they never overlap, a tick that fell during a pass starts the next one at once, and further
/// ticks missed meanwhile are dropped. The end of `ctx` ends a wait at once and starts no pass.
boost::asio::awaitable<void> RunPeriodically(Context ctx, std::chrono::nanoseconds period, Pass pass,
                                             FirstPass first = FirstPass::kAfterOnePeriod);

}  // namespace orvanta::platform
