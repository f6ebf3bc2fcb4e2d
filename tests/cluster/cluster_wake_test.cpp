// Wake-ups on a cluster: a branch's new entries are announced with SPUBLISH on the branch's own
// channel, heard by a client that claims from the branch (on the shard that owns the channel), and
// followed across a move of the branch's slot, after which the branch's streams are looked at once.

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/io_pool.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/store.h"
#include "tests/support/cluster.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::Eventually;
using testing::RedisCluster;

class Heard final : public EntryListener {
 public:
  void EntryAdded(std::string_view streamKey) override {
    std::lock_guard lock(mu_);
    keys_.emplace_back(streamKey);
  }
  std::size_t Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(keys_.begin(), keys_.end(), key));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> keys_;
};

TEST(ClusterWake, EntriesOfABranchWakeItsListenerAcrossASlotMove) {
  auto& c = RedisCluster::Shared();
  c.Reset();
  platform::IoPool io(2);
  io.Start();
  auto run = [&](auto a) { return testing::RunCoro(io.Context(0), std::move(a)); };
  auto listening = Client::New(io.Executors(), c.Url(), true);
  auto other = Client::New(io.Executors(), c.Url(), true);  // another server's
  ASSERT_TRUE(listening.has_value() && other.has_value());
  Heard heard;
  (*listening)->EnableWake(heard);
  const Context ctx = Context::Background();
  const BranchKeys k(KeyLayout::kCluster, "7", "12");
  const std::string stream = k.Stream("K");
  types::CreatePrinterJobRequest job;
  job.RestaurantID = "7";
  job.BranchID = "12";
  job.OrderRef = "A-1";
  job.Items = std::vector<types::OrderItem>{{"Soup", 1, "kitchen"}};
  job.RoutingByCategory = std::map<std::string, std::string>{{"kitchen", "K"}};

  // The first claim subscribes; once subscribed, the stream is looked at once.
  auto none = run((*listening)->Claim(ctx, ClaimRequest{"7", "12", "K", "w", 30s}));
  ASSERT_TRUE(none.has_value() && !none->Task.has_value());
  ASSERT_TRUE(Eventually([&] { return heard.Count(stream) == 1; }));
  const std::uint16_t owner = c.PrimaryOf(c.KeySlot(k.WakeChannel(0)));
  ASSERT_TRUE(run((*other)->CreateJob(ctx, job)).has_value());
  ASSERT_TRUE(Eventually([&] { return heard.Count(stream) == 2; }));

  // The slot moves: the old owner ends the subscription, it is made on the new one, the stream is
  // looked at once more, and the next entry is heard there.
  const int slot = c.KeySlot(k.Tag());
  std::uint16_t to = 0;
  for (std::uint16_t p : c.Primaries()) {
    if (p != owner) to = p;
  }
  c.MoveSlot(slot, to);
  ASSERT_TRUE(Eventually([&] { return heard.Count(stream) >= 3; }));
  std::this_thread::sleep_for(100ms);
  const std::size_t afterMove = heard.Count(stream);
  EXPECT_EQ(afterMove, 3u) << "one look after the one new subscription";
  ASSERT_TRUE(run((*other)->CreateJob(ctx, job)).has_value());
  ASSERT_TRUE(Eventually([&] { return heard.Count(stream) == afterMove + 1; }));

  (*other)->Close();
  (*listening)->Close();
  io.Shutdown();
}

}  // namespace
}  // namespace orvanta::redis
