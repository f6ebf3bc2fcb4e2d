// The connection layer against a replicated Redis watched by three Sentinels: finding the primary,
// following it when it is killed or demoted (every connection and the subscriber), reconnecting on
// READONLY without Sentinels, and durable writes that wait for a replica, batched.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/redis/conn.h"
#include "internal/redis/errors.h"
#include "internal/redis/sentinel.h"
#include "internal/redis/subscriber.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"
#include "tests/support/sentinel_set.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using testing::Eventually;
using testing::SentinelSet;

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (locator_) locator_->Close();
    guard_.reset();
    io_.stop();
    threads_.clear();
  }

  // Options whose URL names a port nothing listens on: only the Sentinels can tell where the primary is.
  Options ViaSentinels(const SentinelSet& redis) {
    auto sentinels = ParseEndpoints(redis.SentinelList());
    EXPECT_TRUE(sentinels.has_value());
    auto o = ParseURL("redis://127.0.0.1:1/0");
    EXPECT_TRUE(o.has_value());
    locator_ = Locator::Start(io_.get_executor(), SentinelOptions{.Sentinels = *sentinels, .Master = "orvanta", .Password = ""}, *o,
                              [this](const Endpoint& at) {
                                std::lock_guard lock(mu_);
                                moves_.push_back(at);
                              });
    o->Primary = locator_;
    o->ReplyTimeout = 1000ms;
    return *o;
  }
  std::vector<Endpoint> Moves() {
    std::lock_guard lock(mu_);
    return moves_;
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return testing::RunCoro(io_, std::move(a));
  }
  bool Set(Pool& pool, const std::string& key, const std::string& value,
           Durability durability = Durability::kPrimary) {
    auto ctx = platform::WithTimeout(Context::Background(), 2s);
    return Run(pool.Do(ctx, Command{"SET", key, value}, durability)).has_value();
  }

  // The connections of ours on a node, subscribers included: unnamed ones (the Sentinels name theirs)
  // that are not a replica's link, the asking one aside.
  static int OurConnections(const SentinelSet& redis, std::size_t node) {
    int n = 0;
    std::string list = redis.Command(node, {"CLIENT", "LIST"});
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = list.find('\n', start);
      std::string line = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.find(" name= ") != std::string::npos && line.find(" flags=S ") == std::string::npos &&
          line.find("cmd=client|list") == std::string::npos) {
        ++n;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return n;
  }

  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::jthread> threads_;
  std::shared_ptr<Locator> locator_;
  std::mutex mu_;
  std::vector<Endpoint> moves_;
};

TEST_F(FailoverTest, FindsThePrimaryThroughTheSentinelsAndFollowsItWhenKilled) {
  SentinelSet redis;
  const Options options = ViaSentinels(redis);
  Pool pool(io_.get_executor(), options);
  std::atomic<int> heard{0};
  auto subscriber = Subscriber::Start(io_.get_executor(), options, "wake", [&](std::string_view) { ++heard; });

  // Found although REDIS_URL's port has nothing behind it.
  ASSERT_TRUE(Eventually([&] { return Set(pool, "before", "1"); }, 5s));
  EXPECT_EQ(redis.Command(0, {"GET", "before"}), "1");
  auto ready = Run(pool.CheckPrimary(Context::Background()));
  EXPECT_TRUE(ready.has_value()) << ready.error().Message();
  ASSERT_TRUE(Eventually([&] {
    redis.Command(0, {"PUBLISH", "wake", "x"});
    return heard.load() > 0;
  }));

  redis.Kill(0);
  const std::size_t promoted = redis.WaitForNewPrimary(0);
  ASSERT_TRUE(Eventually([&] { return Set(pool, "after", "2"); }, 10s));
  EXPECT_EQ(redis.Command(promoted, {"GET", "after"}), "2");
  EXPECT_EQ(redis.Command(promoted, {"GET", "before"}), "1");
  // The subscriber moved too.
  const int before = heard.load();
  EXPECT_TRUE(Eventually([&] {
    redis.Command(promoted, {"PUBLISH", "wake", "y"});
    return heard.load() > before;
  }));
  ASSERT_EQ(Moves().size(), 1u);
  EXPECT_EQ(Moves()[0], (Endpoint{"127.0.0.1", redis.NodePort(promoted)}));
  subscriber->Close();
}

TEST_F(FailoverTest, ADemotedPrimaryKeepsNoConnectionOfOurs) {
  SentinelSet redis;
  const Options options = ViaSentinels(redis);
  Pool pool(io_.get_executor(), options);
  auto subscriber = Subscriber::Start(io_.get_executor(), options, "wake", [](std::string_view) {});
  ASSERT_TRUE(Eventually([&] { return Set(pool, "k", "1"); }, 5s));
  ASSERT_TRUE(Eventually([&] { return OurConnections(redis, 0) >= 2; }));  // the pool's and the subscriber's

  // A graceful failover: the old primary lives on as a replica, refusing writes with READONLY.
  redis.SentinelCommand(0, {"SENTINEL", "FAILOVER", SentinelSet::kMaster});
  const std::size_t promoted = redis.WaitForNewPrimary(0);
  ASSERT_TRUE(Eventually([&] { return Set(pool, "k", "2") && redis.Command(promoted, {"GET", "k"}) == "2"; }, 10s));
  EXPECT_TRUE(Eventually([&] { return OurConnections(redis, 0) == 0; }, 5s)) << OurConnections(redis, 0);
  auto ready = Run(pool.CheckPrimary(Context::Background()));
  EXPECT_TRUE(ready.has_value()) << ready.error().Message();
  subscriber->Close();
}

TEST_F(FailoverTest, WithoutSentinelsReadOnlyMakesEveryConnectionNewAndTheReplicaIsNotReady) {
  SentinelSet redis(SentinelSet::Options{.Replicas = 1, .Sentinels = 0});
  auto o = ParseURL("redis://127.0.0.1:" + std::to_string(redis.NodePort(1)) + "/0");
  ASSERT_TRUE(o.has_value());
  Pool pool(io_.get_executor(), *o);
  auto id = [&] { return Run(pool.Do(Context::Background(), Command{"CLIENT", "ID"}))->Integer; };
  std::int64_t newest = 0;
  for (int i = 0; i < 4; ++i) newest = std::max(newest, id());
  auto refused = Run(pool.Do(Context::Background(), Command{"SET", "k", "v"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("READONLY")) << refused.error().Message();
  // The next command dials anew (the host name resolved again), where a moved endpoint now points.
  // Every one of them: none of the old connections carries a command again.
  EXPECT_TRUE(Eventually([&] { return id() > newest; }, 2s));
  for (int i = 0; i < 4; ++i) EXPECT_GT(id(), newest);
  auto ready = Run(pool.CheckPrimary(Context::Background()));
  ASSERT_FALSE(ready.has_value());
  EXPECT_TRUE(ready.error().Is(kUnavailable));
  EXPECT_NE(ready.error().Message().find("role slave"), std::string::npos) << ready.error().Message();
}

TEST_F(FailoverTest, DurableWritesWaitForTheReplicaAndShareTheirWaits) {
  SentinelSet redis(SentinelSet::Options{.Replicas = 1, .Sentinels = 0});
  auto o = ParseURL("redis://127.0.0.1:" + std::to_string(redis.NodePort(0)) + "/0");
  ASSERT_TRUE(o.has_value());
  o->WaitReplicas = 1;
  o->WaitTimeout = 1500ms;
  Pool pool(io_.get_executor(), *o);
  {
    auto warm = Run(pool.Do(Context::Background(), Command{"SET", "warm", "1"}, Durability::kReplicas));
    ASSERT_TRUE(warm.has_value()) << warm.error().Message();
  }
  redis.Command(0, {"CONFIG", "RESETSTAT"});

  // Many writes at once: each is answered once the replica has it, with far fewer WAITs than writes.
  constexpr int kWrites = 300;
  // Do keeps a reference to its context past its first suspension: one that outlives every write.
  const Context background = Context::Background();
  std::vector<std::future<platform::Result<Reply>>> done;
  for (int i = 0; i < kWrites; ++i) {
    done.push_back(asio::co_spawn(
        io_, pool.Do(background, Command{"SET", "k" + std::to_string(i), "v"}, Durability::kReplicas),
        asio::use_future));
  }
  for (auto& f : done) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  EXPECT_EQ(redis.Command(1, {"GET", "k" + std::to_string(kWrites - 1)}), "v");
  const std::string stats = redis.Command(0, {"INFO", "commandstats"});
  const std::size_t at = stats.find("cmdstat_wait:calls=");
  ASSERT_NE(at, std::string::npos) << stats;
  const long waits = std::stol(stats.substr(at + 19));
  EXPECT_GE(waits, 1);
  EXPECT_LT(waits, kWrites / 2) << "one WAIT per write";

  // The replica stops: a durable write is refused once the WAIT runs out, a plain one goes through.
  redis.Pause(1);
  const auto start = std::chrono::steady_clock::now();
  auto refused = Run(pool.Do(Context::Background(), Command{"SET", "late", "1"}, Durability::kReplicas));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kNotReplicated));
  EXPECT_EQ(refused.error().Message(), "redis: 0 of 1 replicas confirmed the write in time");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_TRUE(Set(pool, "plain", "1"));
  redis.Resume(1);
  EXPECT_TRUE(Set(pool, "again", "1", Durability::kReplicas));
}

}  // namespace
}  // namespace orvanta::redis
