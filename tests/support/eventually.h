#pragma once

// Waits for something that happens asynchronously (a server's write, a worker's claim, a log line),
// in place of a sleep whose length is a guess:
//
//   EXPECT_TRUE(Eventually([&] { return Status(1) == "completed"; }));
//   ASSERT_TRUE(Eventually([&] { return relay.ClosedByClient() == 1; }, 15s));
//
// The predicate is asked at once, then every `poll` until it holds or `timeout` has passed, and once
// more at the end, so a slow machine that oversleeps a poll never fails a condition that holds. It
// runs on the calling thread. Timeouts are generous bounds, not expectations: a condition that holds
// ends the wait at its next poll.
//
// Not for waits where nothing must happen ("no second delivery within 1 s"): those sleep on purpose.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orvanta::testing {

template <class Pred>
::testing::AssertionResult Eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(poll);
  }
  if (pred()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "condition still false after " << timeout.count() << " ms";
}

}  // namespace orvanta::testing
