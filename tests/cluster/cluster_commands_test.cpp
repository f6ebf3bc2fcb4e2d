// The store's command interface over a real cluster: each command, pipeline and transaction reaches
// the primary of its keys' slot, and a slot half-way through its move costs no read and no write.

#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/io_pool.h"
#include "internal/redis/cluster_pool.h"
#include "internal/redis/commands.h"
#include "tests/support/cluster.h"
#include "tests/support/run_coro.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::RedisCluster;
using testing::RunCoro;

class ClusterCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisCluster::Shared().Reset();
    io_.Start();
    Options seed;
    seed.Host = "127.0.0.1";
    seed.Port = RedisCluster::Shared().SeedPort();
    seed.ReplyTimeout = 2000ms;
    auto connected = Connect(io_.Executors(), seed, true);
    ASSERT_TRUE(connected.has_value());
    commands_ = std::move(*connected);
  }
  void TearDown() override {
    if (commands_) commands_->Close();
    io_.Shutdown();
  }

  platform::Result<Reply> Do(Command command) {
    return RunCoro(io_.Context(0), commands_->Do(Context::Background(), std::move(command)));
  }
  platform::Result<std::vector<Reply>> Pipeline(std::vector<Command> commands) {
    return RunCoro(io_.Context(0), commands_->DoPipeline(Context::Background(), std::move(commands)));
  }
  ClusterPool& Pool() { return static_cast<ClusterCommands&>(*commands_).Connections(); }

  platform::IoPool io_{2};
  std::unique_ptr<Commands> commands_;
};

TEST_F(ClusterCommandsTest, CommandsPipelinesAndTransactionsReachTheirSlotsPrimary) {
  auto& c = RedisCluster::Shared();
  // Two branches whose tags lie on different primaries.
  const std::string a = "pj:{7:12}:printer:p1", b = "pj:{7:13}:printer:p1";
  ASSERT_NE(c.PrimaryOf(c.KeySlot(a)), c.PrimaryOf(c.KeySlot(b)));
  for (const std::string& k : {a, b}) {
    auto r = Do({"HSET", k, "name", k});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(c.Command(c.PrimaryOf(c.KeySlot(k)), {"HGET", k, "name"}), k);
  }
  auto ping = Do({"PING"});  // every primary
  ASSERT_TRUE(ping.has_value()) << ping.error().Message();
  EXPECT_EQ(ping->Str, "PONG");
  auto scan = Do({"SCAN", "0"});
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().Message(), "SCAN over the whole keyspace cannot run on a redis cluster");
  auto cross = Do({"EVAL", "return 1", "2", a, b});
  ASSERT_FALSE(cross.has_value());
  EXPECT_TRUE(cross.error().Is(cluster::kCrossSlot)) << cross.error().Message();

  // A transaction of one branch's keys, then reads of them in one pipeline.
  const std::string set = "pj:{7:13}:printers";
  auto tx = Pipeline({{"MULTI"}, {"HSET", b, "role", "kitchen"}, {"SADD", set, "p1"}, {"EXEC"}});
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_EQ(tx->size(), 4u);
  EXPECT_EQ(tx->back().Elements.size(), 2u);
  auto reads = Pipeline({{"HGET", b, "role"}, {"SMEMBERS", set}});
  ASSERT_TRUE(reads.has_value()) << reads.error().Message();
  ASSERT_EQ(reads->size(), 2u);
  EXPECT_EQ((*reads)[0].Str, "kitchen");
  ASSERT_EQ((*reads)[1].Elements.size(), 1u);
  EXPECT_EQ((*reads)[1].Elements[0].Str, "p1");
}

TEST_F(ClusterCommandsTest, PipelinesAcrossAHalfMovedSlot) {
  auto& c = RedisCluster::Shared();
  constexpr int kKeys = 20;
  auto key = [](int i) { return "pj:{9:1}:n:" + std::to_string(i); };
  const int slot = c.KeySlot(key(0));
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(Do({"SET", key(i), std::to_string(i)}).has_value());
  std::uint16_t to = 0;
  for (std::uint16_t p : c.Primaries()) {
    if (p != c.PrimaryOf(slot)) to = p;
  }
  const auto move = c.BeginSlotMove(slot, to);
  ASSERT_EQ(c.MoveKeys(move, kKeys / 2), static_cast<std::size_t>(kKeys / 2));

  // Reads: those still on the source are answered there, the moved ones after ASK.
  std::vector<Command> gets;
  for (int i = 0; i < kKeys; ++i) gets.push_back({"GET", key(i)});
  auto read = Pipeline(gets);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ((*read)[static_cast<std::size_t>(i)].Str, std::to_string(i)) << key(i);
  EXPECT_GT(Pool().Counts().Asked, 0);

  // A transaction over keys on both sides runs nowhere until the slot has moved, then once, whole.
  std::vector<Command> tx{{"MULTI"}};
  for (int i = 0; i < kKeys; ++i) tx.push_back({"INCR", key(i)});
  tx.push_back({"EXEC"});
  std::jthread finisher([&] {
    std::this_thread::sleep_for(150ms);
    while (c.MoveKeys(move) > 0) {
    }
    c.FinishSlotMove(move);
  });
  auto wrote = Pipeline(tx);
  finisher.join();
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  ASSERT_EQ(wrote->back().Elements.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(c.Command(to, {"GET", key(i)}), std::to_string(i + 1)) << key(i);
  EXPECT_GT(Pool().Counts().Retried + Pool().Counts().Moved, 0);
}

}  // namespace
}  // namespace orvanta::redis
