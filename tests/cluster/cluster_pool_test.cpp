// Commands routed by slot over a real cluster: each reaches the primary of its slot, a slot moved
// while commands flow loses none of them (ASK while it moves, MOVED once it has), a killed primary's
// replica takes over and commands resume, and a sharded subscription follows its slot.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "internal/platform/io_pool.h"
#include "internal/redis/cluster_pool.h"
#include "internal/redis/cluster_subscriber.h"
#include "internal/redis/errors.h"
#include "tests/support/cluster.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using testing::Eventually;
using testing::RedisCluster;
using testing::RunCoro;

using Clock = std::chrono::steady_clock;

Command MakeCommand(std::initializer_list<std::string> args) { return Command(args); }

class ClusterPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisCluster::Shared().Reset();
    io_.Start();
    Options seed;
    seed.Host = "127.0.0.1";
    seed.Port = RedisCluster::Shared().SeedPort();
    seed.ReplyTimeout = 2000ms;
    // Generous enough to wait out a slot's keys split over two nodes while they move in batches.
    pool_ = std::make_unique<ClusterPool>(io_.Executors(), seed,
                                          cluster::RoutePolicy{.MaxRedirects = 5, .MaxRetries = 10,
                                                               .FirstPause = 20ms, .MaxPause = 200ms});
  }
  void TearDown() override {
    pool_->Close();
    io_.Shutdown();
  }

  platform::Result<Reply> Do(std::string key, Command command) {
    return RunCoro(io_.Context(0), pool_->Do(Context::Background(), key, std::move(command)));
  }
  platform::Result<Reply> Script(const std::string& sha, const std::string& body, Command args) {
    return RunCoro(io_.Context(0), pool_->DoScript(Context::Background(), sha, body, std::move(args)));
  }

  // A primary that does not serve `slot`.
  static std::uint16_t OtherPrimary(int slot) {
    auto& c = RedisCluster::Shared();
    const std::uint16_t owner = c.PrimaryOf(slot);
    for (std::uint16_t p : c.Primaries()) {
      if (p != owner) return p;
    }
    throw std::runtime_error("one primary only");
  }

  platform::IoPool io_{2};
  std::unique_ptr<ClusterPool> pool_;
};

// Increments two keys of one slot in one script, as the store's scripts touch several keys of a branch.
constexpr const char* kIncrBoth = "redis.call('INCR', KEYS[1]) return redis.call('INCR', KEYS[2])";

TEST_F(ClusterPoolTest, EachCommandReachesThePrimaryOfItsSlot) {
  auto& c = RedisCluster::Shared();
  std::set<std::uint16_t> reached;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto r = Do(key, {"SET", key, "v" + std::to_string(i)});
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error().Message();
    // Only the owner holds it: a command sent anywhere else would have been refused with MOVED.
    const std::uint16_t owner = c.PrimaryOf(c.KeySlot(key));
    EXPECT_EQ(c.Command(owner, {"GET", key}), "v" + std::to_string(i));
    reached.insert(owner);
  }
  EXPECT_EQ(reached.size(), 3u);
  EXPECT_EQ(pool_->Counts().Moved, 0);  // the map was right from the start
  EXPECT_TRUE(RunCoro(io_.Context(0), pool_->Ping(Context::Background())).has_value());

  // Scripts: by their keys' slot; without keys anywhere; across slots never.
  const std::string sha = c.Command(c.SeedPort(), {"SCRIPT", "LOAD", kIncrBoth});
  auto both = Script(sha, kIncrBoth, {"2", "pj:{7:12}:a", "pj:{7:12}:b"});
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(both->Integer, 1);
  auto keyless = Script("", "return 7", {"0"});
  ASSERT_TRUE(keyless.has_value()) << keyless.error().Message();
  EXPECT_EQ(keyless->Integer, 7);
  auto cross = Script(sha, kIncrBoth, {"2", "pj:{7:12}:a", "pj:{7:13}:b"});
  ASSERT_FALSE(cross.has_value());
  EXPECT_TRUE(cross.error().Is(cluster::kCrossSlot)) << cross.error().Message();
  EXPECT_EQ(c.CommandForKey("pj:{7:13}:b", {"EXISTS", "pj:{7:13}:b"}), "0");  // nothing was sent
  EXPECT_EQ(c.CommandForKey("pj:{7:12}:a", {"GET", "pj:{7:12}:a"}), "1");

  // A plain command over two slots: the server's CROSSSLOT, reported as the caller's fault.
  auto mset = Do("pj:{7:12}:a", {"MSET", "pj:{7:12}:a", "2", "pj:{7:13}:b", "2"});
  ASSERT_FALSE(mset.has_value());
  EXPECT_TRUE(mset.error().Is(cluster::kCrossSlot)) << mset.error().Message();
  EXPECT_FALSE(mset.error().Is(kUnavailable) || mset.error().Is(kServerError)) << "not a store outage";

  // Loaded on every primary: each one's first EVALSHA finds it.
  ASSERT_TRUE(RunCoro(io_.Context(0), pool_->LoadScript(Context::Background(), "return 'loaded'")).has_value());
  const std::string loaded = c.Command(c.SeedPort(), {"SCRIPT", "LOAD", "return 'loaded'"});
  for (std::uint16_t p : c.Primaries()) EXPECT_EQ(c.Command(p, {"SCRIPT", "EXISTS", loaded}), "1") << p;
}

TEST_F(ClusterPoolTest, ASlotMovedUnderTrafficLosesNoCommand) {
  auto& c = RedisCluster::Shared();
  constexpr int kKeys = 40;
  const std::string tag = "{7:12}";
  auto key = [&](int i) { return "pj:" + tag + ":n:" + std::to_string(i); };
  const int slot = c.KeySlot(key(0));
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(Do(key(i), {"SET", key(i), "0"}).has_value());
  ASSERT_TRUE(Do(key(0), {"GET", key(0)}).has_value());  // the map is loaded before the move begins

  // Workers on both IO threads, each incrementing keys by command and by two-key script.
  const std::string sha = c.Command(c.PrimaryOf(slot), {"SCRIPT", "LOAD", kIncrBoth});
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::atomic<int>> expected(kKeys);
  std::mutex failuresMu;
  std::vector<std::string> failures;
  std::atomic<int> answered{0};
  auto worker = [&](int seed) -> asio::awaitable<void> {
    for (int n = seed; !stop.load(); n += 7) {
      const int i = n % kKeys, j = (n + 1) % kKeys;
      platform::Result<Reply> r;
      // Commands are made before each co_await: g++ 12 cannot keep a braced list across one.
      Command incr = MakeCommand({"INCR", key(i)});
      Command both = MakeCommand({"2", key(i), key(j)});
      if (n % 2 == 0) {
        r = co_await pool_->Do(Context::Background(), key(i), std::move(incr));
        if (r) expected[static_cast<std::size_t>(i)]++;
      } else {
        r = co_await pool_->DoScript(Context::Background(), sha, kIncrBoth, std::move(both));
        if (r) {
          expected[static_cast<std::size_t>(i)]++;
          expected[static_cast<std::size_t>(j)]++;
        }
      }
      if (!r) {
        std::lock_guard lock(failuresMu);
        failures.push_back(r.error().Message());
      }
      answered++;
    }
    running--;
  };
  for (int w = 0; w < 4; ++w) {
    running++;
    asio::co_spawn(io_.Context(static_cast<std::size_t>(w % 2)), worker(w), asio::detached);
  }

  ASSERT_TRUE(Eventually([&] { return answered.load() > 50; }));
  const auto move = c.BeginSlotMove(slot, OtherPrimary(slot));
  // In two batches, as a resharding tool moves keys: two-key scripts whose keys the first batch split
  // get TRYAGAIN until the second has moved, and wait it out.
  while (c.MoveKeys(move, kKeys / 2) > 0) {
    const int before = answered.load();
    ASSERT_TRUE(Eventually([&] { return answered.load() > before + 10; }));  // traffic meets the split slot
  }
  const int beforeFinish = answered.load();
  ASSERT_TRUE(Eventually([&] { return answered.load() > beforeFinish + 20; }));  // every key asked for by ASK
  c.FinishSlotMove(move);
  const int afterFinish = answered.load();
  ASSERT_TRUE(Eventually([&] { return answered.load() > afterFinish + 50; }));
  stop = true;
  ASSERT_TRUE(Eventually([&] { return running.load() == 0; }));

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(c.PrimaryOf(slot), move.To);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(c.Command(move.To, {"GET", key(i)}), std::to_string(expected[static_cast<std::size_t>(i)].load()))
        << key(i);
  }
  const auto counts = pool_->Counts();
  EXPECT_GT(counts.Asked, 0);
  EXPECT_GT(counts.Moved, 0);
  std::fprintf(stderr, "[cluster] %d commands across the move: %lld ASK, %lld MOVED, %lld TRYAGAIN waited out\n",
               answered.load(), static_cast<long long>(counts.Asked), static_cast<long long>(counts.Moved),
               static_cast<long long>(counts.Retried));
}

// Messages and confirmations of a subscriber, by channel.
struct Inbox {
  void Message(std::string_view channel, std::string_view m) {
    std::lock_guard lock(mu);
    messages.emplace_back(std::string(channel) + " " + std::string(m));
  }
  void Subscribed(std::string_view channel) {
    std::lock_guard lock(mu);
    ++subscribed[std::string(channel)];
  }
  bool Got(const std::string& channel, const std::string& m) {
    std::lock_guard lock(mu);
    return std::find(messages.begin(), messages.end(), channel + " " + m) != messages.end();
  }
  int Subscriptions(const std::string& channel) {
    std::lock_guard lock(mu);
    return subscribed[channel];
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::map<std::string, int> subscribed;
};

struct SubscriberCloser {
  void operator()(ClusterSubscriber* s) const { s->Close(); }
};

TEST_F(ClusterPoolTest, SubscriptionsFollowTheirSlots) {
  auto& c = RedisCluster::Shared();
  const std::string moving = "pj:{7:12}:wake";
  const int slot = c.KeySlot(moving);
  // A channel on another primary, which stays where it is.
  std::string staying;
  for (int b = 13; staying.empty(); ++b) {
    std::string ch = "pj:{7:" + std::to_string(b) + "}:wake";
    if (c.PrimaryOf(c.KeySlot(ch)) != c.PrimaryOf(slot)) staying = ch;
  }
  Inbox inbox;
  auto sub = ClusterSubscriber::Start(
      io_.Executors().Executors[1], *pool_, [&](std::string_view ch, std::string_view m) { inbox.Message(ch, m); },
      [&](std::string_view ch) { inbox.Subscribed(ch); });
  std::unique_ptr<ClusterSubscriber, SubscriberCloser> closer(sub.get());  // closed before the inbox goes
  auto publish = [&](const std::string& ch, const std::string& m) {
    return c.Command(c.PrimaryOf(c.KeySlot(ch)), {"SPUBLISH", ch, m});
  };
  sub->Subscribe(moving);
  sub->Subscribe(staying);
  ASSERT_TRUE(Eventually([&] { return inbox.Subscriptions(moving) == 1 && inbox.Subscriptions(staying) == 1; }));
  EXPECT_EQ(publish(moving, "before"), "1");
  EXPECT_EQ(publish(staying, "before"), "1");
  EXPECT_TRUE(Eventually([&] { return inbox.Got(moving, "before") && inbox.Got(staying, "before"); }));

  // The old owner ends the subscription when the slot leaves it; the new owner gets it at once, and
  // the other channel is not disturbed.
  c.MoveSlot(slot, OtherPrimary(slot));
  ASSERT_TRUE(Eventually([&] { return inbox.Subscriptions(moving) == 2; }));
  EXPECT_EQ(publish(moving, "after"), "1");
  EXPECT_EQ(publish(staying, "after"), "1");
  EXPECT_TRUE(Eventually([&] { return inbox.Got(moving, "after") && inbox.Got(staying, "after"); }));
  EXPECT_EQ(inbox.Subscriptions(staying), 1);

  sub->Unsubscribe(staying);
  EXPECT_TRUE(Eventually([&] { return publish(staying, "gone") == "0"; }));
  EXPECT_EQ(publish(moving, "still"), "1");
}

TEST_F(ClusterPoolTest, APrimaryKilledIsReplacedAndCommandsResume) {
  auto& c = RedisCluster::Shared();
  const std::string key = "pj:{7:12}:counter";
  const int slot = c.KeySlot(key);
  ASSERT_TRUE(Do(key, {"SET", key, "0"}).has_value());

  std::atomic<bool> stop{false}, done{false};
  std::atomic<Clock::rep> lastSuccess{0};
  std::mutex failuresMu;
  std::vector<platform::Error> failures;
  auto traffic = [&]() -> asio::awaitable<void> {
    while (!stop.load()) {
      auto ctx = platform::WithTimeout(Context::Background(), 1s);
      Command incr = MakeCommand({"INCR", key});
      auto r = co_await pool_->Do(ctx, key, std::move(incr));
      if (r) {
        lastSuccess = Clock::now().time_since_epoch().count();
      } else {
        std::lock_guard lock(failuresMu);
        failures.push_back(r.error());
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    done = true;
  };
  asio::co_spawn(io_.Context(0), traffic(), asio::detached);
  ASSERT_TRUE(Eventually([&] { return lastSuccess.load() != 0; }));
  // A wake-up channel of the same branch, on the primary about to die.
  const std::string channel = "pj:{7:12}:wake";
  Inbox inbox;
  auto sub = ClusterSubscriber::Start(
      io_.Executors().Executors[1], *pool_, [&](std::string_view ch, std::string_view m) { inbox.Message(ch, m); },
      [&](std::string_view ch) { inbox.Subscribed(ch); });
  std::unique_ptr<ClusterSubscriber, SubscriberCloser> closer(sub.get());
  sub->Subscribe(channel);
  ASSERT_TRUE(Eventually([&] { return inbox.Subscriptions(channel) == 1; }));

  const std::uint16_t killed = c.KillPrimaryOf(slot);
  auto ping = RunCoro(io_.Context(0), pool_->Ping(Context::Background()));
  ASSERT_FALSE(ping.has_value());  // the map still names the dead primary: not ready
  EXPECT_TRUE(ping.error().Is(kUnavailable)) << ping.error().Message();
  const std::uint16_t promoted = c.WaitForPromotion(killed);
  const auto promotedAt = Clock::now();
  EXPECT_NE(promoted, killed);
  ASSERT_TRUE(Eventually([&] { return lastSuccess.load() > promotedAt.time_since_epoch().count(); }, 5s))
      << "no command answered within 5 s of the promotion";
  const auto resumed = Clock::time_point(Clock::duration(lastSuccess.load())) - promotedAt;
  stop = true;
  ASSERT_TRUE(Eventually([&] { return done.load(); }));

  // Between the kill and the promotion, commands fail as a store outage does, and only so.
  std::lock_guard lock(failuresMu);
  for (const auto& e : failures) {
    EXPECT_TRUE(e.Is(kUnavailable) || e.Is(platform::kDeadlineExceeded)) << e.Message();
  }
  EXPECT_EQ(c.PrimaryOf(slot), promoted);
  EXPECT_TRUE(Eventually([&] { return RunCoro(io_.Context(0), pool_->Ping(Context::Background())).has_value(); }));
  // The subscription moved to the promoted replica.
  EXPECT_TRUE(Eventually([&] { return inbox.Subscriptions(channel) == 2; }, 5s));
  EXPECT_EQ(c.Command(promoted, {"SPUBLISH", channel, "after"}), "1");
  EXPECT_TRUE(Eventually([&] { return inbox.Got(channel, "after"); }));
  std::fprintf(stderr, "[cluster] after the kill: %zu commands failed; the first answer came %lld ms after the promotion\n",
               failures.size(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()));
}

}  // namespace
}  // namespace orvanta::redis
