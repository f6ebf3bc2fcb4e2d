// The passes over every branch on a cluster: the timers (not-before, print-by), the backup moves, the
// settler and row write-back, the alert round and the webhook outbox each visit the branches listed in
// pj:branches and run one script per branch in its own slot, on two branches of two shards.

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cmd/server/schedule_adapter.h"
#include "internal/platform/io_pool.h"
#include "internal/platform/log.h"
#include "internal/presence/alerts.h"
#include "internal/presence/tracker.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/cluster_slots.h"
#include "internal/redis/commands.h"
#include "internal/redis/store.h"
#include "internal/webhooks/sender.h"
#include "tests/support/cluster.h"
#include "tests/support/eventually.h"
#include "tests/support/run_coro.h"
#include "tests/webhooks/hook_endpoint.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::RedisCluster;
using testing::RunCoro;

// Two branches whose tags lie on different primaries.
const std::pair<std::string, std::string> kBranches[] = {{"1", "101"}, {"7", "12"}};

class ClusterPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = RedisCluster::Shared();
    c.Reset();
    ASSERT_NE(c.PrimaryOf(cluster::KeySlot("{1:101}")), c.PrimaryOf(cluster::KeySlot("{7:12}")));
    io_.Start();
    auto client = Client::New(io_.Executors(), c.Url(), true);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    client_->EnableOutbox();
    Options seed;
    seed.Host = "127.0.0.1";
    seed.Port = c.SeedPort();
    auto commands = Connect(io_.Executors(), seed, true);
    ASSERT_TRUE(commands.has_value());
    side_ = std::move(*commands);
  }
  void TearDown() override {
    if (side_) side_->Close();
    if (client_) client_->Close();
    io_.Shutdown();
  }
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return RunCoro(io_.Context(0), std::move(a));
  }
  types::CreatePrinterJobRequest Job(const std::string& r, const std::string& b, const std::string& printer) {
    types::CreatePrinterJobRequest req;
    req.RestaurantID = r;
    req.BranchID = b;
    req.OrderRef = "A-17";
    req.Items = std::vector<types::OrderItem>{{"Soup", 1, "kitchen"}};
    req.RoutingByCategory = std::map<std::string, std::string>{{"kitchen", printer}};
    req.MaxAttempts = 1;
    return req;
  }
  void Register(const std::string& r, const std::string& b, const std::string& p, std::optional<std::string> backup) {
    types::PrinterRegistration reg{r, b, p, p, "kitchen", std::move(backup)};
    auto st = Run(client_->RegisterPrinter(ctx_, reg));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // Every key on every primary lies in its tag's slot on that slot's primary; the keys of no branch
  // are the job indexes, the set of branches and the alert round's two.
  void ExpectEveryKeyInItsBranchsSlot() {
    auto& c = RedisCluster::Shared();
    const std::set<std::string> global{GlobalKeys::Branches(), GlobalKeys::AlertRound(), GlobalKeys::AlertCount()};
    for (std::uint16_t primary : c.Primaries()) {
      for (const std::string& key : c.Keys(primary)) {
        if (key.starts_with("pj:jobbranch:") || global.contains(key)) continue;
        const std::string tag(cluster::HashTag(key));
        ASSERT_TRUE(key.starts_with("pj:{" + tag + "}:")) << key;
        EXPECT_EQ(c.PrimaryOf(c.KeySlot(key)), primary) << key;
      }
    }
  }

  Context ctx_ = Context::Background();
  platform::IoPool io_{2};
  platform::Logger log_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Commands> side_;
};

TEST_F(ClusterPassesTest, TimersBackupsAndTheSettlerVisitEveryBranchOnItsShard) {
  wiring::ScheduleStore timers(*client_);
  presence::Tracker tracker(*side_, "server-1", 10s);
  std::map<std::string, std::string> held, expiring;  // by branch: the job held, the job that expires
  for (const auto& [r, b] : kBranches) {
    // A printer of the branch claims through this client: the branch is served here, and the passes
    // visit it every time (the others once per full round).
    auto idle = Run(client_->Claim(ctx_, ClaimRequest{r, b, "idle", "c-idle", 30s}));
    ASSERT_TRUE(idle.has_value() && !idle->Task.has_value());
    Register(r, b, "K", "B");
    Register(r, b, "B", std::nullopt);
    auto later = Job(r, b, "B");
    later.NotBeforeUTC = platform::Time::Now().Add(300ms);
    auto heldJob = Run(client_->CreateJob(ctx_, later));
    ASSERT_TRUE(heldJob.has_value()) << heldJob.error().Message();
    held[b] = heldJob->Job.JobID;
    auto soon = Job(r, b, "K");
    soon.PrintByUTC = platform::Time::Now().Add(300ms);
    auto expiringJob = Run(client_->CreateJob(ctx_, soon));
    ASSERT_TRUE(expiringJob.has_value()) << expiringJob.error().Message();
    expiring[b] = expiringJob->Job.JobID;
    // One more for K that the backup pass moves to B, K being offline and B online.
    ASSERT_TRUE(Run(client_->CreateJob(ctx_, Job(r, b, "K"))).has_value());
    tracker.Connected({.SessionID = "s-" + b, .Connection = this, .RestaurantID = r, .BranchID = b,
                       .PrinterID = "B", .Executor = io_.Context(0).get_executor()});
  }
  auto nothingYet = Run(timers.RunTimers(ctx_, 30s, 100));
  ASSERT_TRUE(nothingYet.has_value()) << nothingYet.error().Message();
  EXPECT_EQ(nothingYet->Fired + nothingYet->Expired, 0);
  std::this_thread::sleep_for(400ms);
  auto pass = Run(timers.RunTimers(ctx_, 30s, 100));
  ASSERT_TRUE(pass.has_value()) << pass.error().Message();
  EXPECT_EQ(pass->Fired, 2);
  EXPECT_EQ(pass->Expired, 2);

  auto backups = Run(timers.BackupPrinters(ctx_));
  ASSERT_TRUE(backups.has_value()) << backups.error().Message();
  ASSERT_EQ(backups->size(), 2u);
  for (const schedule::BackupPrinter& p : *backups) {
    EXPECT_EQ(p.PrinterID, "K");
    std::vector<std::string> moved;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          auto m = Run(timers.MoveToBackup(ctx_, p, 0ns, 30s, 100));
          if (m) moved.insert(moved.end(), m->ToBackup.begin(), m->ToBackup.end());
          return !moved.empty();
        },
        5s))
        << p.BranchID;
    EXPECT_EQ(moved.size(), 1u) << p.BranchID;
  }

  for (const auto& [r, b] : kBranches) {
    auto expired = Run(client_->GetJobDetails(ctx_, expiring[b]));
    ASSERT_TRUE(expired.has_value()) << expired.error().Message();
    ASSERT_EQ(expired->Tasks.size(), 1u);
    EXPECT_EQ(expired->Tasks[0].Status, "failed") << b;
    // B has the task held until now and the one moved from K.
    std::set<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
      auto claimed = Run(client_->Claim(ctx_, ClaimRequest{r, b, "B", "c-" + b, 30s}));
      ASSERT_TRUE(claimed.has_value() && claimed->Task.has_value()) << b;
      jobs.insert(claimed->Task->JobID);
      FinishResult done =
          Run(client_->FinishTask(ctx_, claimed->Task->TaskID, Outcome::kCompleted, "", std::nullopt, r, b));
      ASSERT_TRUE(done.Recorded.has_value()) << done.Recorded.error().Message();
    }
    EXPECT_TRUE(jobs.contains(held[b])) << b;
  }

  // The settler finds the jobs each branch marked, and leaves none marked once it has settled them.
  auto unsettled = Run(client_->UnsettledJobs(ctx_, 0ms, 100));
  ASSERT_TRUE(unsettled.has_value()) << unsettled.error().Message();
  for (const std::string& job : *unsettled) ASSERT_TRUE(Run(client_->SettleJob(ctx_, job)).has_value()) << job;
  auto left = Run(client_->UnsettledJobs(ctx_, 0ms, 100));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  for (const auto& [r, b] : kBranches) {
    auto details = Run(client_->GetJobDetails(ctx_, held[b]));
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->Job.Status, "completed") << b;
  }
  ExpectEveryKeyInItsBranchsSlot();
}

TEST_F(ClusterPassesTest, RowOutcomesAreKeptAndForgottenPerBranch) {
  std::map<std::string, std::int64_t> rows{{"101", 501}, {"12", 502}};
  for (const auto& [r, b] : kBranches) {
    Register(r, b, "K", std::nullopt);
    SourcePrintJobInput in;
    in.SourcePrintJobID = rows[b];
    in.RestaurantID = r;
    in.BranchID = b;
    in.PrinterID = "K";
    in.OrderRef = "R-1";
    in.Payload = R"({"text":"x"})";
    in.MaxAttempts = 1;
    ASSERT_TRUE(Run(client_->EnqueueSourcePrintJob(ctx_, in)).has_value());
    auto claimed = Run(client_->Claim(ctx_, ClaimRequest{r, b, "K", "c", 30s}));
    ASSERT_TRUE(claimed.has_value() && claimed->Task.has_value());
    FinishResult done =
        Run(client_->FinishTask(ctx_, claimed->Task->TaskID, Outcome::kCompleted, "", std::nullopt, r, b));
    ASSERT_TRUE(done.Recorded.has_value()) << done.Recorded.error().Message();
  }
  std::this_thread::sleep_for(5ms);
  auto pending = Run(client_->PendingRowOutcomes(ctx_, 1ms, 100));
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->size(), 2u);
  for (const RowOutcome& o : *pending) {
    EXPECT_TRUE(o.Completed);
    EXPECT_EQ(rows.at(o.BranchID), o.RowID);
    ASSERT_TRUE(Run(client_->ForgetRowOutcome(ctx_, o.RowID, o.Completed, o.RestaurantID, o.BranchID)).has_value());
  }
  auto after = Run(client_->PendingRowOutcomes(ctx_, 0ms, 100));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  ExpectEveryKeyInItsBranchsSlot();
}

TEST_F(ClusterPassesTest, AlertsAndTheOutboxRunPerBranch) {
  for (const auto& [r, b] : kBranches) {
    Register(r, b, "K", std::nullopt);
    ASSERT_TRUE(Run(client_->CreateJob(ctx_, Job(r, b, "K"))).has_value());
  }
  // K was never seen and its task waits: an alert once both are older than the alert time.
  presence::Alerts alerts(*side_, "server-1", 1s, nullptr, log_);
  alerts.WriteEvents = true;
  std::this_thread::sleep_for(1100ms);
  auto round = Run(alerts.Round(ctx_));
  ASSERT_TRUE(round.has_value()) << round.error().Message();
  ASSERT_TRUE(round->has_value());
  EXPECT_EQ(**round, 2);

  // The events of both branches, each from its branch's outbox, reach the endpoint.
  testing::HookEndpoint hook;
  hook.Start();
  webhooks::SenderOptions options;
  auto targets = webhooks::ParseTargets(hook.URL());
  ASSERT_TRUE(targets.has_value());
  options.Targets = std::move(*targets);
  options.Secret = "s";
  options.Poll = 100ms;
  options.Consumer = "server-1";
  webhooks::Sender sender(io_.Context(0).get_executor(), *side_, std::move(options), log_, nullptr);
  auto stop = platform::WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(io_.Context(0), sender.Run(stop.Get()), [&ended](std::exception_ptr) { ended = true; });
  std::set<std::string> branches;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        branches.clear();
        for (const auto& req : hook.Requests()) {
          auto body = boost::json::parse(req.body).as_object();
          if (body.at("type").as_string() == "printer.alert") {
            branches.insert(std::string(body.at("data").as_object().at("branch_id").as_string()));
          }
        }
        return branches.size() == 2;
      },
      10s));
  // Acknowledged and deleted: the outboxes are empty.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        for (const auto& [r, b] : kBranches) {
          const std::string key = BranchKeys(KeyLayout::kCluster, r, b).Outbox();
          if (RedisCluster::Shared().CommandForKey(key, {"XLEN", key}) != "0") return false;
        }
        return true;
      },
      5s));
  stop.Cancel();
  ASSERT_TRUE(testing::Eventually([&] { return ended.load(); }, 5s));
  std::this_thread::sleep_for(100ms);  // a drain that was under way sees the end too
  hook.Stop();
  ExpectEveryKeyInItsBranchsSlot();
}

TEST_F(ClusterPassesTest, ARoundVisitsTheLocalBranchesEveryTimeAndTheOthersOncePerPeriod) {
  std::set<std::pair<std::string, std::string>> all;
  for (int i = 0; i < 20; ++i) {
    all.emplace("9", std::to_string(i));
    ASSERT_TRUE(Run(side_->Do(ctx_, Command{"SADD", GlobalKeys::Branches(), BranchMember("9", std::to_string(i))}))
                    .has_value());
  }
  const std::pair<std::string, std::string> local{"9", "3"};
  BranchRound round(1000ms);
  auto first = Run(round.Next(*side_, ctx_, {local}));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 20u);  // everything at first, the local branch once
  // Then a share each time, sized by the time since the last: every branch once in about a period.
  std::set<std::pair<std::string, std::string>> seen;
  int passes = 0;
  for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 1100ms;) {
    std::this_thread::sleep_for(100ms);
    auto next = Run(round.Next(*side_, ctx_, {local}));
    ASSERT_TRUE(next.has_value());
    ASSERT_FALSE(next->empty());
    EXPECT_EQ(next->front(), local);
    EXPECT_LE(next->size(), 1u + 20u * 3 / 10) << "about a tenth of them per tenth of the period";
    seen.insert(next->begin(), next->end());
    ++passes;
  }
  EXPECT_GE(passes, 8);
  EXPECT_EQ(seen, all);
}

}  // namespace
}  // namespace orvanta::redis
