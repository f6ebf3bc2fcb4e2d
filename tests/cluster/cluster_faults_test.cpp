// The job store on a cluster under traffic while it fails: a primary killed with kill -9 (no job
// answered as created is lost with REDIS_WAIT_REPLICAS=1, deliveries resume after the promotion), and
// the slot of a busy branch moved to another primary step by step (no ticket lost or stuck).

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "internal/platform/io_pool.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/conn.h"
#include "internal/redis/errors.h"
#include "internal/redis/store.h"
#include "tests/support/cluster.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Context;
using testing::Eventually;
using testing::RedisCluster;

types::CreatePrinterJobRequest Ticket(const std::string& r, const std::string& b) {
  types::CreatePrinterJobRequest req;
  req.RestaurantID = r;
  req.BranchID = b;
  req.OrderRef = "T";
  req.Items = std::vector<types::OrderItem>{{"Soup", 1, "kitchen"}};
  req.RoutingByCategory = std::map<std::string, std::string>{{"kitchen", "K"}};
  req.MaxAttempts = 5;
  return req;
}

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Jobs created one after the other until told to stop; what was answered as created, and what failed.
struct Producer {
  std::atomic<bool> stop{false}, done{false};
  std::mutex mu;
  std::vector<std::string> created;
  std::vector<std::pair<Clock::time_point, std::string>> failures;
  std::atomic<Clock::rep> lastCreated{0};

  asio::awaitable<void> Run(Client& client, std::string r, std::string b) {
    while (!stop.load()) {
      auto ctx = platform::WithTimeout(Context::Background(), 2s);
      auto job = co_await client.CreateJob(ctx, Ticket(r, b));
      {
        std::lock_guard lock(mu);
        if (job) {
          created.push_back(job->Job.JobID);
          lastCreated = Clock::now().time_since_epoch().count();
        } else {
          failures.emplace_back(Clock::now(), job.error().Message());
        }
      }
      co_await Pause(job ? 2ms : 20ms);
    }
    done = true;
  }
};

// A printer's worker: claims, and records each outcome with the next claim, as a worker does.
struct Consumer {
  std::atomic<bool> stop{false}, done{false};
  std::mutex mu;
  std::map<std::string, int> deliveries;  // by task
  std::atomic<Clock::rep> lastDelivered{0};
  std::atomic<int> errors{0};

  asio::awaitable<void> Run(Client& client, std::string r, std::string b) {
    const ClaimRequest claim{r, b, "K", "w-" + b, 5s};
    while (!stop.load()) {
      auto ctx = platform::WithTimeout(Context::Background(), 2s);
      auto found = co_await client.Claim(ctx, claim);
      if (!found) {
        ++errors;
        co_await Pause(20ms);
        continue;
      }
      std::optional<types::PrinterTask> task = found->Task;
      while (task && !stop.load()) {
        {
          std::lock_guard lock(mu);
          ++deliveries[task->TaskID];
          lastDelivered = Clock::now().time_since_epoch().count();
        }
        auto finishCtx = platform::WithTimeout(Context::Background(), 2s);
        FinishResult done = co_await client.FinishTask(finishCtx, task->TaskID, Outcome::kCompleted, "", claim);
        if (!done.Recorded || !done.Next || !*done.Next) {
          if (!done.Recorded) ++errors;
          break;  // claims afresh; an outcome not recorded is delivered again once its lease ends
        }
        task = (**done.Next).Task;
      }
      if (!task) co_await Pause(5ms);
    }
    done = true;
  }
};

class ClusterFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisCluster::Shared().Reset();
    io_.Start();
  }
  void TearDown() override { io_.Shutdown(); }
  std::unique_ptr<Client> NewClient(int waitReplicas) {
    auto options = ParseURL(RedisCluster::Shared().Url());
    EXPECT_TRUE(options.has_value());
    options->WaitReplicas = waitReplicas;
    options->WaitTimeout = 500ms;
    auto client = Client::New(io_.Executors(), *options, true);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return testing::RunCoro(io_.Context(0), std::move(a));
  }
  // How many of the jobs are not completed (or not found).
  std::size_t Incomplete(Client& client, const std::vector<std::string>& jobs) {
    std::size_t n = 0;
    for (const std::string& id : jobs) {
      auto details = Run(client.GetJobDetails(Context::Background(), id));
      if (!details || details->Job.Status != "completed") ++n;
    }
    return n;
  }
  // Creations and claims on one branch, running once the first job is delivered.
  void StartTraffic(Client& client, Producer& producer, Consumer& consumer, const std::string& r,
                    const std::string& b) {
    asio::co_spawn(io_.Context(0), producer.Run(client, r, b), asio::detached);
    asio::co_spawn(io_.Context(1), consumer.Run(client, r, b), asio::detached);
    ASSERT_TRUE(Eventually([&] { return consumer.lastDelivered.load() != 0; }));
    std::this_thread::sleep_for(300ms);
  }
  // Stops creating, waits until every job answered as created completes (an outcome lost with a
  // primary, or not recorded while it was away, is delivered again once its lease (5 s) has run out),
  // then stops claiming.
  void StopTraffic(Client& client, Producer& producer, Consumer& consumer) {
    producer.stop = true;
    ASSERT_TRUE(Eventually([&] { return producer.done.load(); }));
    ASSERT_TRUE(Eventually([&] { return Incomplete(client, producer.created) == 0; }, 20s, 200ms))
        << Incomplete(client, producer.created) << " of " << producer.created.size() << " jobs not completed";
    consumer.stop = true;
    ASSERT_TRUE(Eventually([&] { return consumer.done.load(); }));
  }
  // Every job completed, each task delivered once at least.
  void ExpectAllCompleted(Client& client, const std::vector<std::string>& jobs, Consumer& consumer) {
    std::size_t incomplete = 0;
    for (const std::string& id : jobs) {
      auto details = Run(client.GetJobDetails(Context::Background(), id));
      ASSERT_TRUE(details.has_value()) << id << ": " << details.error().Message();
      if (details->Job.Status != "completed") ++incomplete;
      for (const auto& t : details->Tasks) {
        std::lock_guard lock(consumer.mu);
        EXPECT_GE(consumer.deliveries[t.TaskID], 1) << t.TaskID;
      }
    }
    EXPECT_EQ(incomplete, 0u);
  }

  platform::IoPool io_{2};
};

TEST_F(ClusterFaultsTest, APrimaryKilledUnderTrafficLosesNoAcceptedJob) {
  auto& c = RedisCluster::Shared();
  auto client = NewClient(1);
  ASSERT_TRUE(client);
  const BranchKeys k(KeyLayout::kCluster, "7", "12");
  const int slot = c.KeySlot(k.Tag());
  Producer producer;
  Consumer consumer;
  ASSERT_NO_FATAL_FAILURE(StartTraffic(*client, producer, consumer, "7", "12"));

  const std::uint16_t killed = c.KillPrimaryOf(slot);
  const std::uint16_t promoted = c.WaitForPromotion(killed);
  const auto promotedAt = Clock::now();
  EXPECT_NE(promoted, killed);
  // Deliveries resume on the new primary, which has no replica yet: new jobs wait for one.
  ASSERT_TRUE(Eventually([&] { return consumer.lastDelivered.load() > promotedAt.time_since_epoch().count(); }, 5s));
  const auto deliveredAfter = Clock::time_point(Clock::duration(consumer.lastDelivered.load())) - promotedAt;
  c.Revive(killed);  // back as the new primary's replica, in sync
  const auto syncedAt = Clock::now();
  ASSERT_TRUE(Eventually([&] { return producer.lastCreated.load() > syncedAt.time_since_epoch().count(); }, 5s));
  const auto createdAfter = Clock::time_point(Clock::duration(producer.lastCreated.load())) - syncedAt;
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(StopTraffic(*client, producer, consumer));

  std::fprintf(stderr,
               "[cluster] kill -9 of a primary: %zu jobs answered as created, %zu creations refused; first delivery "
               "%lld ms after the promotion, first creation %lld ms after its replica was in sync\n",
               producer.created.size(), producer.failures.size(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(deliveredAfter).count()),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(createdAfter).count()));
  EXPECT_LE(deliveredAfter, 5s);
  EXPECT_LE(createdAfter, 5s);
  EXPECT_GT(producer.failures.size(), 0u) << "creations between the kill and the replica's sync are refused";
  ExpectAllCompleted(*client, producer.created, consumer);
  client->Close();
}

TEST_F(ClusterFaultsTest, ABusyBranchsSlotMovedUnderTrafficLosesNoTicket) {
  auto& c = RedisCluster::Shared();
  auto client = NewClient(0);
  ASSERT_TRUE(client);
  const BranchKeys k(KeyLayout::kCluster, "1", "101");
  const int slot = c.KeySlot(k.Tag());
  const std::uint16_t from = c.PrimaryOf(slot);
  std::uint16_t to = 0;
  for (std::uint16_t p : c.Primaries()) {
    if (p != from) to = p;
  }
  Producer producer;
  Consumer consumer;
  ASSERT_NO_FATAL_FAILURE(StartTraffic(*client, producer, consumer, "1", "101"));

  // MIGRATING on the source, IMPORTING on the target, the keys moved a few at a time with MIGRATE
  // while jobs are created and delivered, then SETSLOT NODE.
  RedisCluster::SlotMove move = c.BeginSlotMove(slot, to);
  std::size_t moved = 0;
  for (std::size_t n; (n = c.MoveKeys(move, 20)) > 0;) {
    moved += n;
    std::this_thread::sleep_for(10ms);
  }
  c.FinishSlotMove(move);
  const auto movedAt = Clock::now();
  ASSERT_TRUE(Eventually([&] { return consumer.lastDelivered.load() > movedAt.time_since_epoch().count(); }, 5s));
  ASSERT_TRUE(Eventually([&] { return producer.lastCreated.load() > movedAt.time_since_epoch().count(); }, 5s));
  std::this_thread::sleep_for(200ms);
  ASSERT_NO_FATAL_FAILURE(StopTraffic(*client, producer, consumer));
  EXPECT_EQ(c.PrimaryOf(slot), to);

  std::size_t twice = 0;
  for (const auto& [task, n] : consumer.deliveries) twice += n > 1 ? 1 : 0;
  std::fprintf(stderr, "[cluster] slot moved under traffic: %zu keys migrated, %zu jobs, %zu creations refused, "
               "%zu tasks delivered twice\n", moved, producer.created.size(), producer.failures.size(), twice);
  for (const auto& [at, why] : producer.failures) {
    EXPECT_TRUE(why.find("unavailable") != std::string::npos || why.find("TRYAGAIN") != std::string::npos ||
                why.find("CLUSTERDOWN") != std::string::npos)
        << why;
  }
  // One worker: a task comes twice only when an outcome could not be recorded and its lease ran out.
  EXPECT_LE(twice, static_cast<std::size_t>(consumer.errors.load()));
  EXPECT_GT(moved, 0u);
  ExpectAllCompleted(*client, producer.created, consumer);
  client->Close();
}

}  // namespace
}  // namespace orvanta::redis
