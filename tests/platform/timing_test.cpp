// The timing pieces the components share: the watchdog of a moving deadline, the ticker and the
// periodic loop on it, the task group and the in-flight count a shutdown waits on.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/platform/context_await.h"
#include "internal/platform/in_flight.h"
#include "internal/platform/periodic.h"
#include "internal/platform/task_group.h"
#include "internal/platform/ticker.h"
#include "internal/platform/watchdog.h"

namespace orvanta::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An owner with a deadline and a watchdog, as a connection holds them.
struct Watched {
  explicit Watched(asio::io_context& io) : watchdog(io.get_executor()) {}
  // The maximum time point stands for no deadline.
  Clock::time_point deadline = Clock::time_point::max();
  std::optional<Clock::time_point> firedAt;
  int fired = 0;
  Watchdog watchdog;

  // The callbacks capture a bare this, so they must not run once the Watched is destroyed; self is
  // handed over with them as the owner. With again set, the action asks to go on watching after it
  // has fired.
  void Start(const std::shared_ptr<Watched>& self, bool again = false) {
    watchdog.Start(self, [this] { return deadline; },
                   [this, again] {
                     // Counted before the test below, so with again the first and second calls set
                     // a new deadline 20 ms ahead and the third sets none.
                     ++fired;
                     firedAt = Clock::now();
                     deadline = again && fired < 3 ? Clock::now() + 20ms : Clock::time_point::max();
                     return again;
                   });
  }
  void Set(Clock::time_point d) {
    // Stored before the watchdog is told, because the watchdog reads the deadline back through the
    // callback given to Start.
    deadline = d;
    watchdog.Moved(d);
  }
};

TEST(Watchdog, ActsOnceTheDeadlineAsLastMovedHasPassed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;
    // Counted from the move, so 120 ms here means 130 ms from the start; 0 means the deadline is
    // left alone.
    std::chrono::milliseconds movedTo;  // after 10 ms
    std::chrono::milliseconds expect;   // from the start, within a margin
  };
  const Case cases[] = {
      {"moved later", 30ms, 120ms, 130ms},
      {"moved earlier", 10s, 40ms, 50ms},
      {"never moved", 60ms, 0ms, 60ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto w = std::make_shared<Watched>(io);
    const auto start = Clock::now();
    w->Set(start + c.first);
    w->Start(w);
    asio::steady_timer move(io, 10ms);
    move.async_wait([&](auto) {
      if (c.movedTo != 0ms) w->Set(start + 10ms + c.movedTo);
    });
    // Long enough to show a wrong wait: in the "moved earlier" row the loop ends after 350 ms, so
    // a watchdog still sleeping towards the first 10 s would leave fired at 0.
    io.run_for(c.expect + 300ms);
    ASSERT_EQ(w->fired, 1);
    EXPECT_GE(*w->firedAt - start, c.expect);
    EXPECT_LT(*w->firedAt - start, c.expect + 200ms);
  }
}

TEST(Watchdog, NeverActsOnceStoppedOrOnceItsOwnerIsGone) {
  asio::io_context io;
  auto stopped = std::make_shared<Watched>(io);
  auto gone = std::make_shared<Watched>(io);
  for (auto* w : {&stopped, &gone}) {
    (*w)->Set(Clock::now() + 20ms);
    (*w)->Start(*w);
  }
  // Both are ended before the loop first runs, and the 100 ms run then goes well past their 20 ms
  // deadlines.
  stopped->watchdog.Stop();
  gone.reset();
  io.run_for(100ms);
  EXPECT_EQ(stopped->fired, 0);
  EXPECT_TRUE(stopped->watchdog.Stopped());
}

TEST(Watchdog, AnActionThatGoesOnWatchesTheDeadlineItSet) {
  asio::io_context io;
  auto w = std::make_shared<Watched>(io);
  w->Set(Clock::now() + 10ms);
  w->Start(w, /*again=*/true);
  io.run_for(300ms);
  EXPECT_EQ(w->fired, 3);  // then no deadline: it waits, and acts no more
  EXPECT_FALSE(w->watchdog.Stopped());
}

TEST(Ticker, KeepsTheRhythmOfTheStartAndAtMostOneMissedTick) {
  // Made-up time points are passed in, so this test neither sleeps nor depends on the machine's
  // speed.
  const auto t0 = Clock::time_point{} + 1h;
  Ticker t(100ms, t0);
  EXPECT_EQ(t.Next(), t0 + 100ms);
  EXPECT_FALSE(t.Take(t0 + 99ms));
  EXPECT_TRUE(t.Take(t0 + 130ms));  // late: the next one keeps the rhythm
  EXPECT_EQ(t.Next(), t0 + 200ms);
  // The ticks at 200, 300 and 400 ms are all due by now. One Take covers them and Next moves to
  // 500 ms, so a second Take at the same moment fails.
  EXPECT_TRUE(t.Take(t0 + 470ms));  // three fell while busy: one is taken, the others dropped
  EXPECT_EQ(t.Next(), t0 + 500ms);
  EXPECT_FALSE(t.Take(t0 + 470ms));
}

TEST(Ticker, WaitsOnItsTimerUntilTheTickOrTheContextsEnd) {
  asio::io_context io;
  asio::steady_timer timer(io);
  Ticker t(50ms);
  auto ctx = WithCancel(Context::Background());
  const auto start = Clock::now();
  auto first = asio::co_spawn(io, t.Wait(timer, ctx.Get()), asio::use_future);
  io.run_for(200ms);
  // The future is read only after the loop has run: this same thread drives io, so an earlier
  // get() would block for good.
  ASSERT_TRUE(first.get());
  EXPECT_GE(Clock::now() - start, 50ms);

  // Running out of work leaves the context stopped, and without a restart the next run_for would
  // return at once.
  io.restart();
  auto cut = asio::co_spawn(io, t.Wait(timer, ctx.Get()), asio::use_future);
  // Posted rather than called directly, so that the cancel happens while the loop runs and not
  // before it starts.
  asio::post(io, [&] { ctx.Cancel(); });
  io.run_for(200ms);
  EXPECT_FALSE(cut.get());

  io.restart();
  auto cancelled = asio::co_spawn(io, t.Wait(timer), asio::use_future);
  asio::post(io, [&] { timer.cancel(); });
  io.run_for(200ms);
  EXPECT_FALSE(cancelled.get());  // cut short by someone else before the tick
}


// The periodic loop every component's pass runs on: the rhythm, the first pass, and the end.
TEST(RunPeriodically, PassesOnTheRhythmUntilTheContextEnds) {
  asio::io_context io;
  for (FirstPass first : {FirstPass::kAfterOnePeriod, FirstPass::kAtOnce}) {
    io.restart();
    auto ctx = WithCancel(Context::Background());
    std::vector<Clock::duration> at;
    const auto start = Clock::now();
    Pass pass = [&]() -> asio::awaitable<void> {
      at.push_back(Clock::now() - start);
      if (at.size() == 3) ctx.Cancel();
      co_return;
    };
    auto run = asio::co_spawn(io, RunPeriodically(ctx.Get(), 40ms, pass, first), asio::use_future);
    io.run_for(2s);
    ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(at.size(), 3u);
    const auto firstAt = first == FirstPass::kAtOnce ? 0ms : 40ms;
    EXPECT_GE(at[0], firstAt);
    EXPECT_LT(at[0], firstAt + 30ms);
    EXPECT_GE(at[2] - at[1], 30ms);  // one period apart, give or take the timer's slack
  }
}

TEST(RunPeriodically, AnEndDuringTheWaitEndsItAtOnceAndALongPassIsFollowedAtOnce) {
  asio::io_context io;
  auto ctx = WithCancel(Context::Background());
  int passes = 0;
  Pass pass = [&]() -> asio::awaitable<void> {
    ++passes;
    if (passes == 1) {
      // Longer than two periods: the tick that fell meanwhile starts the next pass at once, and the
      // other one is dropped.
      asio::steady_timer busy(co_await asio::this_coro::executor, 250ms);
      co_await busy.async_wait(asio::use_awaitable);
    }
  };
  const auto start = Clock::now();
  auto run = asio::co_spawn(io, RunPeriodically(ctx.Get(), 100ms, pass), asio::use_future);
  io.run_for(420ms);  // passes at 100 ms (until 350 ms), at once at 350 ms; then waits for 400 ms
  EXPECT_EQ(passes, 3);
  asio::post(io, [&] { ctx.Cancel(); });
  io.run_for(50ms);
  EXPECT_EQ(run.wait_for(0s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 480ms);
  EXPECT_EQ(passes, 3);
}

// Background tasks stop the last started first, each awaited before the one before it is told.
TEST(TaskGroup, StopsInTheReverseOrderOfStartAndAwaitsEach) {
  asio::io_context io;
  std::vector<std::string> events;
  TaskGroup group;
  for (std::string name : {"a", "b", "c"}) {
    group.Start(io.get_executor(), [&events, name](const Context& stop) -> asio::awaitable<void> {
      co_await WaitDone(stop);
      events.push_back("stop " + name);
      // Winding down takes a moment; the next task must not be told before it is over.
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      events.push_back("ended " + name);
    });
  }
  auto limit = WithTimeout(Context::Background(), 5s);
  auto stopped = asio::co_spawn(io, group.Stop(limit.Get()), asio::use_future);
  io.run_for(2s);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(events, (std::vector<std::string>{"stop c", "ended c", "stop b", "ended b", "stop a", "ended a"}));
}

TEST(TaskGroup, PastTheLimitTheRestAreToldWithoutWaiting) {
  asio::io_context io;
  std::vector<std::string> told;
  TaskGroup group;
  group.Start(io.get_executor(), [&told](const Context& stop) -> asio::awaitable<void> {
    co_await WaitDone(stop);
    told.push_back("a");
  });
  // One that never ends by itself.
  group.Start(io.get_executor(), [&told](const Context& stop) -> asio::awaitable<void> {
    co_await WaitDone(stop);
    told.push_back("b");
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  auto limit = WithTimeout(Context::Background(), 100ms);
  const auto start = Clock::now();
  std::optional<Clock::duration> took;
  asio::co_spawn(io, group.Stop(limit.Get()), [&](const std::exception_ptr&) { took = Clock::now() - start; });
  io.run_for(500ms);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 100ms);
  EXPECT_LT(*took, 400ms);
  EXPECT_EQ(told, (std::vector<std::string>{"b", "a"}));
  io.stop();
}

// What a drain waits on: the last one out wakes the waiter, whatever thread it leaves on.
TEST(InFlight, TheLastOneOutWakesTheWaiter) {
  asio::io_context io;
  InFlight n;
  const Context bg = Context::Background();  // outlives the waits, which run later on io
  auto none = asio::co_spawn(io, n.WaitNone(bg), asio::use_future);
  io.run_for(10ms);
  EXPECT_EQ(none.wait_for(0s), std::future_status::ready) << "nothing in flight: at once";

  io.restart();
  auto one = std::make_unique<InFlight::Token>(n);
  auto two = std::make_unique<InFlight::Token>(n);
  auto waited = asio::co_spawn(io, n.WaitNone(bg), asio::use_future);
  io.run_for(20ms);
  one.reset();
  io.run_for(20ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "one still in flight";
  std::thread([&] { two.reset(); }).join();
  io.run_for(200ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::ready);

  io.restart();
  InFlight::Token stays(n);
  auto ctx = WithTimeout(Context::Background(), 30ms);
  auto cut = asio::co_spawn(io, n.WaitNone(ctx.Get()), asio::use_future);
  io.run_for(300ms);
  EXPECT_EQ(cut.wait_for(0s), std::future_status::ready) << "the context ends the wait";
  EXPECT_EQ(n.Count(), 1);
}

}  // namespace
}  // namespace orvanta::platform
