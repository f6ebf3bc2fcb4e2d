// The two timing pieces the components share: the watchdog of a moving deadline, and the ticker.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvanta::platform
