// The test helpers every binary leans on: RunCoro / RunCoroHere hand back what the coroutine returned
// (or threw), and Eventually waits for a condition, no longer than its timeout.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Neither copyable nor default-constructible.
struct Ticket {
  explicit Ticket(int n) : number(std::make_unique<int>(n)) {}
  std::unique_ptr<int> number;
};

asio::awaitable<int> AfterATick(int n) {
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return n * 2;
}
asio::awaitable<Ticket> Issue(int n) { co_return Ticket(co_await AfterATick(n)); }
asio::awaitable<void> Bump(std::atomic<int>& counter) {
  co_await AfterATick(0);
  ++counter;
}
asio::awaitable<int> Throws() {
  co_await AfterATick(0);
  throw std::runtime_error("broken");
}

class RunCoroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    threads_.clear();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::jthread> threads_;
};

TEST_F(RunCoroTest, OnAnIoContextOtherThreadsRun) {
  EXPECT_EQ(RunCoro(io_, AfterATick(21)), 42);
  EXPECT_EQ(*RunCoro(io_.get_executor(), Issue(4)).number, 8);
  std::atomic<int> counter = 0;
  RunCoro(io_, Bump(counter));
  EXPECT_EQ(counter.load(), 1);
  EXPECT_THROW(
      {
        try {
          RunCoro(io_, Throws());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "broken");
          throw;
        }
      },
      std::runtime_error);
  // The io_context still serves after an exception.
  EXPECT_EQ(RunCoro(io_, AfterATick(1)), 2);
}

TEST(RunCoroHereTest, RunsTheIoContextOnTheCallingThread) {
  asio::io_context io;
  EXPECT_EQ(RunCoroHere(io, AfterATick(21)), 42);
  EXPECT_EQ(*RunCoroHere(io, Issue(5)).number, 10);  // again on the same io_context
  std::atomic<int> counter = 0;
  RunCoroHere(io, Bump(counter));
  EXPECT_EQ(counter.load(), 1);
  EXPECT_THROW(RunCoroHere(io, Throws()), std::runtime_error);

  // Work queued beside the coroutine runs along; the wait ends with the coroutine, not with that work.
  asio::steady_timer later(io, 1h);
  bool fired = false;
  later.async_wait([&](auto) { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCoroHere(io, AfterATick(3)), 6);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(fired);
}

TEST(EventuallyTest, EndsOnceTheConditionHolds) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> ready = false;
  std::jthread setter([&] {
    std::this_thread::sleep_for(50ms);
    ready = true;
  });
  EXPECT_TRUE(Eventually([&] { return ready.load(); }, 60s, 5ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the timeout
}

TEST(EventuallyTest, GivesUpAfterItsTimeoutWithAMessage) {
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = Eventually([&] { return ++asked < 0; }, 100ms, 10ms);
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_GE(asked, 2);  // asked along the way and once more at the end
  EXPECT_STREQ(r.message(), "condition still false after 100 ms");
}

}  // namespace
}  // namespace orvanta::testing
