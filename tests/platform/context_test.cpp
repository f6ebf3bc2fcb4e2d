/*
 * Exercises how an end, by cancel or by deadline, travels from a context to those derived from it,
 * and how it cuts a coroutine short. Most tests are synchronous: they build a small tree, end one
 * node and read Err() on the others. The Race test instead runs an io_context on two threads and
 * lets the operation, a deadline and a cancel from another thread win in turn. A last check covers
 * the flag with which an IoPool promises one thread per executor.
 */
#include "internal/platform/context.h"

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "internal/platform/context_await.h"
#include "internal/platform/io_pool.h"
#include "tests/support/run_coro.h"

namespace orvanta::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.CanEnd());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto parent = WithCancel(root);
  auto child = WithCancel(parent);
  auto grandchild = WithTimeout(child, 1h);
  auto sibling = WithCancel(root);
  child.Cancel();
  EXPECT_FALSE(parent.Get().Err());
  ASSERT_TRUE(child.Get().Err());
  EXPECT_EQ(child.Get().Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Get().Err()->Is(kCanceled));
  EXPECT_FALSE(sibling.Get().Err());
  parent.Cancel();
  parent.Cancel();  // twice is harmless
  EXPECT_TRUE(parent.Get().Err()->Is(kCanceled));
}

// The child asks for an hour but gets its parent's 20ms deadline, the very same instant, since the
// earlier of the two applies. The 30ms sleep then ends both.
TEST(Context, DeadlinePassesAndIsInherited) {
  auto parent = WithTimeout(Context::Background(), 20ms);
  auto child = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Get().Deadline());
  EXPECT_EQ(*child.Get().Deadline(), *parent.Get().Deadline());
  EXPECT_FALSE(child.Get().Err());
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(child.Get().Err());
  EXPECT_EQ(child.Get().Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(parent.Get().Err()->Is(kDeadlineExceeded));
}

TEST(Context, ReleasedOnScopeExit) {
  Context copy = Context::Background();
  {
    auto scoped = WithTimeout(Context::Background(), 1h);
    // The copy shares state with the scoped context, so it sees the cancel made at the closing
    // brace. With an hour left on the clock, the error has to be kCanceled and not
    // kDeadlineExceeded.
    copy = scoped;
  }
  ASSERT_TRUE(copy.Err());
  EXPECT_TRUE(copy.Err()->Is(kCanceled));
}

TEST(Context, CallbacksRunOnceAndRegistrationsDetach) {
  auto ctx = WithCancel(Context::Background());
  int fired = 0, detached = 0;
  // The returned registration has to be held: the one in the next block is destroyed before the
  // cancel, so its callback does not run.
  auto keep = ctx.Get().OnCancel([&] { ++fired; });
  { auto gone = ctx.Get().OnCancel([&] { ++detached; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(detached, 0);
  int late = 0;
  auto after = ctx.Get().OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

// An operation that would take far longer than the context allows.
asio::awaitable<Result<int>> Slow(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 7;
}

TEST(Context, RaceReturnsContextErrorAtOnce) {
  asio::io_context io(2);
  std::vector<std::jthread> threads;
  // Without the guard, run() would return whenever no work is pending, and coroutines spawned
  // later would find no thread to run them.
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto run = [&](auto&& body) { return testing::RunCoro(io, body()); };

  // The operation wins.
  auto ok = run([&]() -> asio::awaitable<Result<int>> {
    auto ctx = WithTimeout(Context::Background(), 5s);
    co_return co_await Race(ctx.Get(), Slow(1ms));
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  // The deadline wins.
  auto start = std::chrono::steady_clock::now();
  auto late = run([&]() -> asio::awaitable<Result<int>> {
    auto ctx = WithTimeout(Context::Background(), 30ms);
    co_return co_await Race(ctx.Get(), Slow(5s));
  });
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kDeadlineExceeded));
  // Slow would take 5s, so ending within 2s shows that Race did not wait for the operation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A cancel from another thread wins.
  auto ctx = WithCancel(Context::Background());
  start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  auto cancelled = run([&]() -> asio::awaitable<Result<int>> { co_return co_await Race(ctx.Get(), Slow(5s)); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The jthreads join when the test returns, so run() has to end first. stop() ends it even if
  // timers are still pending.
  guard.reset();
  io.stop();
}

// Components skip their strands only where the owner of the io_contexts promises one thread each:
// an IoPool, whatever its size; a set of executors made by hand makes no such promise.
TEST(IoPool, PromisesOneThreadPerExecutor) {
  IoPool one(1), two(2);
  EXPECT_TRUE(one.Executors().OneThreadEach);
  EXPECT_TRUE(two.Executors().OneThreadEach);
  EXPECT_EQ(two.Executors().Executors.size(), 2u);
  EXPECT_FALSE(ExecutorSet{}.OneThreadEach);
}

}  // namespace
}  // namespace orvanta::platform
