// The job store on a cluster: a job's life from registration to replay across two branches on two
// shards, with every key of a branch in its branch's slot as the cluster itself hashes it.

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/io_pool.h"
#include "internal/presence/tracker.h"
#include "internal/redis/commands.h"
#include "internal/redis/errors.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/cluster_slots.h"
#include "internal/redis/store.h"
#include "tests/support/cluster.h"
#include "tests/support/run_coro.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::RedisCluster;
using testing::RunCoro;

class ClusterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisCluster::Shared().Reset();
    io_.Start();
    auto client = Client::New(io_.Executors(), RedisCluster::Shared().Url(), true);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (client_) client_->Close();
    io_.Shutdown();
  }
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return RunCoro(io_.Context(0), std::move(a));
  }
  static types::CreatePrinterJobRequest Job(const std::string& r, const std::string& b, std::int64_t maxAttempts) {
    types::CreatePrinterJobRequest req;
    req.RestaurantID = r;
    req.BranchID = b;
    req.OrderRef = "A-17";
    req.Items = std::vector<types::OrderItem>{{"Soup", 1, "kitchen"}, {"Cola", 1, "bar"}};
    req.RoutingByCategory = std::map<std::string, std::string>{{"kitchen", "K"}, {"bar", "B"}};
    req.MaxAttempts = maxAttempts;
    return req;
  }
  ClaimRequest ClaimOf(const std::string& r, const std::string& b, const std::string& printer) {
    return ClaimRequest{r, b, printer, r + ":" + b + ":" + printer, 30s};
  }

  Context ctx_ = Context::Background();
  platform::IoPool io_{2};
  std::unique_ptr<Client> client_;
};

TEST_F(ClusterStoreTest, AJobsLifeKeepsEveryKeyInItsBranchsSlot) {
  auto& c = RedisCluster::Shared();
  // Two branches whose tags lie on different primaries.
  const std::pair<std::string, std::string> branches[] = {{"1", "101"}, {"7", "12"}};
  ASSERT_NE(c.PrimaryOf(cluster::KeySlot("{1:101}")), c.PrimaryOf(cluster::KeySlot("{7:12}")));

  for (const auto& [r, b] : branches) {
    for (const char* p : {"K", "B"}) {
      types::PrinterRegistration reg{r, b, p, std::string("printer ") + p, "kitchen", std::string(p) == "K" ? "B" : ""};
      auto st = Run(client_->RegisterPrinter(ctx_, reg));
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    auto printers = Run(client_->ListPrinters(ctx_, r, b));
    ASSERT_TRUE(printers.has_value()) << printers.error().Message();
    EXPECT_EQ(printers->size(), 2u);

    // Created, claimed, then finished with the next claim of the same printer in one script.
    auto first = Run(client_->CreateJob(ctx_, Job(r, b, 3)));
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_EQ(first->Tasks.size(), 2u);
    auto second = Run(client_->CreateJob(ctx_, Job(r, b, 1)));
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    auto claimed = Run(client_->Claim(ctx_, ClaimOf(r, b, "K")));
    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    ASSERT_TRUE(claimed->Task.has_value());
    EXPECT_EQ(claimed->Task->JobID, first->Job.JobID);
    FinishResult done =
        Run(client_->FinishTask(ctx_, claimed->Task->TaskID, Outcome::kCompleted, "", ClaimOf(r, b, "K")));
    ASSERT_TRUE(done.Recorded.has_value()) << done.Recorded.error().Message();
    ASSERT_TRUE(done.Next.has_value() && done.Next->has_value());
    ASSERT_TRUE((*done.Next)->Task.has_value());
    const types::PrinterTask failing = *(*done.Next)->Task;
    EXPECT_EQ(failing.JobID, second->Job.JobID);

    // Its one attempt fails: a dead letter, then a replay, found by the job's ID alone.
    FinishResult failed = Run(client_->FinishTask(ctx_, failing.TaskID, Outcome::kRetry, "paper out", ClaimOf(r, b, "K")));
    ASSERT_TRUE(failed.Recorded.has_value()) << failed.Recorded.error().Message();
    EXPECT_TRUE(failed.Final);
    auto dlq = Run(client_->ListDLQ(ctx_, r, b, 10));
    ASSERT_TRUE(dlq.has_value()) << dlq.error().Message();
    ASSERT_EQ(dlq->size(), 1u);
    EXPECT_EQ((*dlq)[0].TaskID, failing.TaskID);
    EXPECT_EQ((*dlq)[0].ErrorMessage, "paper out");
    auto replayed = Run(client_->ReplayFailedTasksByJob(ctx_, second->Job.JobID));
    ASSERT_TRUE(replayed.has_value()) << replayed.error().Message();
    EXPECT_EQ(replayed->ReplayedTaskIDs, std::vector<std::string>{failing.TaskID});
    auto again = Run(client_->Claim(ctx_, ClaimOf(r, b, "K")));
    ASSERT_TRUE(again.has_value() && again->Task.has_value());
    EXPECT_EQ(again->Task->TaskID, failing.TaskID);

    auto details = Run(client_->GetJobDetails(ctx_, first->Job.JobID));
    ASSERT_TRUE(details.has_value()) << details.error().Message();
    EXPECT_EQ(details->Job.RestaurantID, r);
    ASSERT_EQ(details->Tasks.size(), 2u);
    std::set<std::string> statuses;
    for (const auto& t : details->Tasks) statuses.insert(t.Status);
    EXPECT_EQ(statuses, (std::set<std::string>{"completed", "pending"}));
  }
  auto missing = Run(client_->GetJobDetails(ctx_, "00000000-0000-4000-8000-000000000000"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kJobNotFound)) << missing.error().Message();

  // Every key on every primary: a branch's keys carry its tag and lie on the primary of its slot, as
  // CLUSTER KEYSLOT says; beside them only the job index and the set of branches.
  std::map<std::string, int> perTag;
  int jobIndexes = 0, branchSets = 0;
  for (std::uint16_t primary : c.Primaries()) {
    for (const std::string& key : c.Keys(primary)) {
      if (key.starts_with("pj:jobbranch:")) {
        ++jobIndexes;
        continue;
      }
      if (key == GlobalKeys::Branches()) {
        ++branchSets;
        continue;
      }
      const std::string tag(cluster::HashTag(key));
      ASSERT_TRUE(key.starts_with("pj:{" + tag + "}:")) << key;
      const int slot = c.KeySlot(key);
      EXPECT_EQ(slot, c.KeySlot("{" + tag + "}")) << key;
      EXPECT_EQ(c.PrimaryOf(slot), primary) << key;
      ++perTag[tag];
    }
  }
  EXPECT_EQ(jobIndexes, 4);
  EXPECT_EQ(branchSets, 1);
  ASSERT_EQ(perTag.size(), 2u);
  EXPECT_GT(perTag["1:101"], 8);  // printers, their set, jobs, tasks, streams, dead letters, ...
  EXPECT_EQ(perTag["1:101"], perTag["7:12"]);
  EXPECT_EQ(c.CommandForKey(GlobalKeys::Branches(), {"SCARD", GlobalKeys::Branches()}), "2");
}

TEST_F(ClusterStoreTest, PrinterStatusesReadTheBranchsKeys) {
  for (const char* p : {"K", "B"}) {
    types::PrinterRegistration reg{"7", "12", p, p, "kitchen", std::nullopt};
    ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, reg)).has_value());
  }
  ASSERT_TRUE(Run(client_->CreateJob(ctx_, Job("7", "12", 3))).has_value());
  Options seed;
  seed.Host = "127.0.0.1";
  seed.Port = RedisCluster::Shared().SeedPort();
  auto commands = Connect(io_.Executors(), seed, true);
  ASSERT_TRUE(commands.has_value());
  presence::Tracker tracker(**commands, "server-1", 10s);
  auto statuses = Run(tracker.Statuses(ctx_, "7", "12"));
  ASSERT_TRUE(statuses.has_value()) << statuses.error().Message();
  ASSERT_EQ(statuses->size(), 2u);
  for (const presence::PrinterStatus& s : *statuses) {
    EXPECT_FALSE(s.Online) << s.PrinterID;
    EXPECT_EQ(s.PendingTasks, 1) << s.PrinterID;  // one task each, on the branch's streams
  }
  (*commands)->Close();
}

TEST_F(ClusterStoreTest, ANewJobWaitsForTheReplicasOfItsSlotsPrimary) {
  // Each primary of the test cluster has one replica: one confirms, two never can.
  auto options = ParseURL(RedisCluster::Shared().Url());
  ASSERT_TRUE(options.has_value());
  for (int replicas : {1, 2}) {
    options->WaitReplicas = replicas;
    // Generous for the one that confirms: a replica of a cluster just made may still be in its first sync.
    options->WaitTimeout = replicas == 1 ? 5000ms : 300ms;
    auto durable = Client::New(io_.Executors(), *options, true);
    ASSERT_TRUE(durable.has_value()) << durable.error().Message();
    // Two branches on two primaries.
    for (const auto& [r, b] : {std::pair{"1", "101"}, std::pair{"7", "12"}}) {
      auto job = Run((*durable)->CreateJob(ctx_, Job(r, b, 3)));
      if (replicas == 1) {
        EXPECT_TRUE(job.has_value()) << job.error().Message();
      } else {
        ASSERT_FALSE(job.has_value());
        EXPECT_TRUE(job.error().Is(kNotReplicated)) << job.error().Message();
        EXPECT_EQ(job.error().Message(), "redis: 1 of 2 replicas confirmed the write in time");
      }
    }
    (*durable)->Close();
  }
}

// A poller records its claim of a row before anything else of the row's branch is written: the first
// row of a new branch. Should it die right after, the reclaim pass of another server must still come to
// that branch, so the record lists it among the branches.
TEST_F(ClusterStoreTest, AClaimOfANewBranchIsFoundByAnotherServer) {
  IngestClaim claim{.RestaurantID = "3", .BranchID = "303", .RowID = 9, .Claimant = "dead-server"};
  auto recorded = Run(client_->RecordIngestClaim(ctx_, claim));
  ASSERT_TRUE(recorded.has_value()) << recorded.error().Message();
  client_->Close();
  client_.reset();

  auto other = Client::New(io_.Executors(), RedisCluster::Shared().Url(), true);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  std::this_thread::sleep_for(5ms);
  auto stale = Run((*other)->StaleIngestClaims(ctx_, 0ms, 100));
  (*other)->Close();
  ASSERT_TRUE(stale.has_value()) << stale.error().Message();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ(stale->front().Claim.RestaurantID, "3");
  EXPECT_EQ(stale->front().Claim.BranchID, "303");
  EXPECT_EQ(stale->front().Claim.RowID, 9);
  EXPECT_EQ(stale->front().RecordedAtMs, *recorded);
  EXPECT_FALSE(stale->front().HasJob);

  // A branch the layout cannot place is refused before anything is written.
  auto third = Client::New(io_.Executors(), RedisCluster::Shared().Url(), true);
  ASSERT_TRUE(third.has_value());
  claim.RestaurantID = "}3";
  auto refused = Run((*third)->RecordIngestClaim(ctx_, claim));
  (*third)->Close();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "a restaurant id that begins with \"}\" cannot be placed on a redis cluster");
}

TEST_F(ClusterStoreTest, WhatACannotPlaceIsRefused) {
  types::PrinterRegistration reg{"}7", "12", "K", "kitchen", "kitchen", std::nullopt};
  auto st = Run(client_->RegisterPrinter(ctx_, reg));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "a restaurant id that begins with \"}\" cannot be placed on a redis cluster");
  auto job = Run(client_->CreateJob(ctx_, Job(" }7", "12", 3)));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().Message(), "a restaurant id that begins with \"}\" cannot be placed on a redis cluster");

  auto db1 = Client::New(io_.Executors(), RedisCluster::Shared().Url() + "/1", true);
  ASSERT_FALSE(db1.has_value());
  EXPECT_EQ(db1.error().Message(), "a redis cluster has database 0 only: REDIS_URL names database 1");
}

}  // namespace
}  // namespace orvanta::redis
