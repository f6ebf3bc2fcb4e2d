// A task's outcome together with the claim of the printer's next one, and what a claim tells an idle
// worker about the leases pending on its stream.

#include <atomic>
#include <thread>

#include "tests/redis/store_fixture.h"
#include "tests/support/run_coro.h"

namespace orvanta::redis {
namespace {

using namespace std::chrono_literals;

ClaimRequest ClaimFor(const std::string& printer, std::chrono::nanoseconds lease = 30s) {
  return ClaimRequest{"1", "101", printer, "1:101:" + printer, lease};
}

TEST_F(StoreTest, AClaimTellsWhenTheFirstPendingLeaseComesDue) {
  // Nothing pending, nothing new: no due time.
  auto idle = Run(client_->Claim(ctx_, ClaimFor("P")));
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_FALSE(idle->Task);
  EXPECT_FALSE(idle->NextDue);

  CreateOne("P");
  auto first = Run(client_->Claim(ctx_, ClaimFor("P", 2s)));
  ASSERT_TRUE(first && first->Task);
  std::this_thread::sleep_for(300ms);
  // Another consumer (a session on another server) finds the task out and learns when it may take it over.
  ClaimRequest other = ClaimFor("P", 2s);
  other.Consumer = "elsewhere";
  auto none = Run(client_->Claim(ctx_, other));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Task);
  ASSERT_TRUE(none->NextDue);
  EXPECT_LE(*none->NextDue, 1700ms);
  EXPECT_GE(*none->NextDue, 1000ms);

  // Once due, the take-over happens at the time told.
  std::this_thread::sleep_for(*none->NextDue + 10ms);
  auto taken = Run(client_->Claim(ctx_, other));
  ASSERT_TRUE(taken && taken->Task);
  EXPECT_EQ(taken->Task->Attempts, 2);
}

TEST_F(StoreTest, AnOutcomeAndTheNextClaimGoTogether) {
  types::JobDetails a = CreateOne("P");
  types::JobDetails b = CreateOne("P");
  auto first = Run(client_->Claim(ctx_, ClaimFor("P")));
  ASSERT_TRUE(first && first->Task);
  ASSERT_EQ(first->Task->TaskID, a.Tasks[0].TaskID);

  FinishResult done = Run(client_->FinishTask(ctx_, a.Tasks[0].TaskID, Outcome::kCompleted, "", ClaimFor("P")));
  ASSERT_TRUE(done.Recorded) << done.Recorded.error().Message();
  EXPECT_FALSE(done.Final);
  EXPECT_EQ(MustGetJob(a.Job.JobID).Status, "completed");
  ASSERT_TRUE(done.Next && *done.Next && (*done.Next)->Task);
  const types::PrinterTask& next = *(*done.Next)->Task;
  EXPECT_EQ(next.TaskID, b.Tasks[0].TaskID);
  EXPECT_EQ(next.Attempts, 1);
  EXPECT_EQ(Hash(taskKey(next.TaskID))["status"], "dispatched");
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 1);

  // A retry with attempts left requeues the task, and the claim in the same step hands it out again.
  done = Run(client_->FinishTask(ctx_, next.TaskID, Outcome::kRetry, "paper out", ClaimFor("P")));
  ASSERT_TRUE(done.Recorded) << done.Recorded.error().Message();
  EXPECT_TRUE(done.Requeued);
  ASSERT_TRUE(done.Next && *done.Next && (*done.Next)->Task);
  EXPECT_EQ((*done.Next)->Task->TaskID, b.Tasks[0].TaskID);
  EXPECT_EQ((*done.Next)->Task->Attempts, 2);
  EXPECT_EQ((*done.Next)->Task->LastError, "paper out");

  // Without a claim asked for, none is made.
  done = Run(client_->FinishTask(ctx_, b.Tasks[0].TaskID, Outcome::kFailed, "jammed", std::nullopt));
  ASSERT_TRUE(done.Recorded);
  EXPECT_TRUE(done.Final);
  EXPECT_FALSE(done.Next);
  EXPECT_EQ(MustGetJob(b.Job.JobID).Status, "failed");

  // An outcome for a task that does not exist writes nothing and claims nothing.
  done = Run(client_->FinishTask(ctx_, "ghost", Outcome::kCompleted, "", ClaimFor("P")));
  ASSERT_FALSE(done.Recorded);
  EXPECT_TRUE(done.Recorded.error().Is(kTaskNotFound));
  EXPECT_FALSE(done.Next);
}

TEST_F(StoreTest, ADeliveryThatNeverLeftGivesItsAttemptBack) {
  // One attempt only: a delivery that never left the server must not use it up.
  types::JobDetails job = CreateOne("P", 1);
  const std::string id = job.Tasks[0].TaskID;
  for (int round = 0; round < 3; ++round) {
    auto claimed = Claim("P");
    ASSERT_TRUE(claimed) << round;
    EXPECT_EQ(claimed->Attempts, 1);
    FinishResult back =
        Run(client_->FinishTask(ctx_, id, Outcome::kReturned, "agent disconnected before delivery", std::nullopt));
    ASSERT_TRUE(back.Recorded) << back.Recorded.error().Message();
    EXPECT_TRUE(back.Requeued);
    Fields h = Hash(taskKey(id));
    EXPECT_EQ(h["attempts"], "0");
    EXPECT_EQ(h["status"], "pending");
    EXPECT_EQ(h["last_error"], "agent disconnected before delivery");
  }
  // A requeue after a delivery that did leave keeps the attempt spent, and the next claim dead-letters.
  ASSERT_TRUE(Claim("P"));
  ASSERT_TRUE(Run(client_->RequeueTask(ctx_, id, "worker stopped before ack")));
  EXPECT_EQ(Hash(taskKey(id))["attempts"], "1");
  auto last = Run(client_->Claim(ctx_, ClaimFor("P")));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->Task);
  EXPECT_TRUE(last->DeadLettered);
  EXPECT_EQ(Hash(taskKey(id))["status"], "failed");
}

// Two tasks of one job finishing on two printers at the same moment, from two clients: each outcome
// recounts the job from what the other wrote, so no job is left behind its tasks.
TEST_F(StoreTest, TasksOfOneJobFinishingAtOnceOnTwoPrintersGiveTheRightJobStatus) {
  constexpr int kJobs = 60;
  std::vector<types::JobDetails> jobs;
  for (int i = 0; i < kJobs; ++i) {
    types::CreatePrinterJobRequest req;
    req.RestaurantID = "1";
    req.BranchID = "101";
    req.Items = std::vector<types::OrderItem>{{"a", 1, "hot"}, {"b", 1, "cold"}};
    req.RoutingByCategory = std::map<std::string, std::string>{{"hot", "A"}, {"cold", "B"}};
    req.MaxAttempts = 3;
    auto job = Run(client_->CreateJob(ctx_, req));
    ASSERT_TRUE(job) << job.error().Message();
    jobs.push_back(*job);
  }
  // Half of the jobs fail on printer B.
  auto work = [&](const std::string& printer) {
    boost::asio::io_context io;
    auto client = Client::New(io.get_executor(), testing::RedisServer::Shared().Url());
    for (int i = 0; i < kJobs; ++i) {
      for (const types::PrinterTask& t : jobs[i].Tasks) {
        if (t.PrinterID != printer) continue;
        const Outcome o = printer == "B" && i % 2 == 1 ? Outcome::kFailed : Outcome::kCompleted;
        EXPECT_TRUE(testing::RunCoroHere(io, (*client)->FinishTask(ctx_, t.TaskID, o, "broken", std::nullopt)).Recorded);
      }
    }
    (*client)->Close();
  };
  std::thread a(work, "A"), b(work, "B");
  a.join();
  b.join();
  for (int i = 0; i < kJobs; ++i) {
    types::PrinterJob j = MustGetJob(jobs[i].Job.JobID);
    EXPECT_EQ(j.Status, i % 2 == 1 ? "failed" : "completed") << i;
    EXPECT_EQ(j.CompletedTask, i % 2 == 1 ? 1 : 2) << i;
    EXPECT_EQ(j.FailedTasks, i % 2 == 1 ? 1 : 0) << i;
  }
}

}  // namespace
}  // namespace orvanta::redis
