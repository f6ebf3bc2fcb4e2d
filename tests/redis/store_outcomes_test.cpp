// Task outcomes and the job status they recompute, including outcomes that fail midway.

#include <future>

#include "internal/platform/json.h"
#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One task goes through all three of its attempts: MarkTaskFailed puts it back on the stream after
// the first two and gives it up after the third, which leaves the single dead letter checked at
// the end.
TEST_F(StoreTest, RetryableFailuresRequeueUntilTheLastAttempt) {
  types::JobDetails job = CreateOne("P", 3);
  const std::string id = job.Tasks[0].TaskID;
  const std::string stream = streamKey("1", "101", "P");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto claimed = Claim("P");
    ASSERT_TRUE(claimed.has_value()) << attempt;
    // The claim counts the attempt, not the failure that follows. On the third round the task
    // already stands at 3 of 3 when MarkTaskFailed looks at it, and so the result is final.
    EXPECT_EQ(claimed->Attempts, attempt);
    MarkFailedResult r = Run(client_->MarkTaskFailed(ctx_, id, "paper jam " + std::to_string(attempt)));
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
    EXPECT_EQ(r.Final, attempt == 3);
    // The delivered entry is acknowledged either way.
    EXPECT_EQ(PendingCount(stream), 0);
    Fields h = Hash(taskKey(id));
    EXPECT_EQ(h["attempts"], std::to_string(attempt));
    EXPECT_EQ(h["last_error"], "paper jam " + std::to_string(attempt));
    EXPECT_EQ(h["leased_until_utc"], "");
    if (attempt < 3) {
      EXPECT_EQ(h["status"], "pending");
      // An acknowledged entry stays in the stream, and a requeue adds a new one behind it: 2
      // entries after the first failure, 3 after the second.
      EXPECT_EQ(Int({"XLEN", stream}), attempt + 1);
      // The hash has to name the new entry, because a later outcome acknowledges the entry that
      // the hash names.
      EXPECT_NE(h["stream_id"], claimed->StreamID);
      EXPECT_EQ(MustGetJob(job.Job.JobID).Status, "processing");
    } else {
      EXPECT_EQ(h["status"], "failed");
      // A final failure adds no entry, so the hash still names the one that was delivered last.
      EXPECT_EQ(h["stream_id"], claimed->StreamID);
    }
  }
  auto dlq = Run(client_->ListDLQ(ctx_, "1", "101", 10));
  ASSERT_EQ(dlq->size(), 1u);
  const types::DLQEntry& d = (*dlq)[0];
  EXPECT_EQ(d.TaskID, id);
  EXPECT_EQ(d.JobID, job.Job.JobID);
  EXPECT_EQ(d.RestaurantID, "1");
  EXPECT_EQ(d.BranchID, "101");
  EXPECT_EQ(d.PrinterID, "P");
  EXPECT_EQ(d.Attempts, 3);
  EXPECT_EQ(d.ErrorMessage, "paper jam 3");
  types::PrinterJob j = MustGetJob(job.Job.JobID);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.FailedTasks, 1);
  // The dead letter and the task's hash carry the same time, so the two records can be matched.
  EXPECT_EQ(platform::FormatRFC3339(d.CreatedAtUTC), Hash(taskKey(id))["updated_at_utc"]);
}

TEST_F(StoreTest, CompletingATaskCompletesItsJob) {
  types::JobDetails job = CreateOne("P");
  const std::string id = job.Tasks[0].TaskID;
  auto claimed = Claim("P");
  ASSERT_TRUE(claimed.has_value());
  // An old error is planted first; without it, the check for an empty last_error below would pass
  // even if completing never cleared the field.
  Raw({"HSET", taskKey(id), "last_error", "earlier trouble"});
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, id)).has_value());
  Fields h = Hash(taskKey(id));
  EXPECT_EQ(h["status"], "completed");
  EXPECT_EQ(h["leased_until_utc"], "");
  EXPECT_EQ(h["last_error"], "");
  // Completing does not count as an attempt: the 1 comes from the claim.
  EXPECT_EQ(h["attempts"], "1");
  EXPECT_EQ(h["stream_id"], claimed->StreamID);
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 0);
  Fields jh = Hash(jobKey(job.Job.JobID));
  EXPECT_EQ(jh["status"], "completed");
  EXPECT_EQ(jh["total_tasks"], "1");
  EXPECT_EQ(jh["completed_tasks"], "1");
  EXPECT_EQ(jh["failed_tasks"], "0");
}

// A failed task decides the job's status even while another is pending: completed, failed, pending
// gives "failed" with 1 and 1 of 3. Without a failure, the job stays "processing" until the last
// task is done, so 2 of 3 completed is not enough.
TEST_F(StoreTest, JobStatusFollowsItsTasks) {
  struct Case {
    const char* otherTask;     // status set by hand on task X
    bool failTaskY;            // outcome on task Y: fail for good, or complete
    std::string wantStatus;
    std::int64_t wantCompleted, wantFailed;
  };
  const Case cases[] = {
      {"completed", false, "processing", 2, 0},  // completed, completed, pending
      {"completed", true, "failed", 1, 1},       // completed, failed, pending
      {"pending", false, "processing", 1, 0},
  };
  for (const Case& c : cases) {
    auto job = Run(client_->CreateJob(ctx_, ThreePrinters(3)));
    ASSERT_TRUE(job.has_value());
    std::map<std::string, std::string> ids;
    for (const auto& t : job->Tasks) ids[t.PrinterID] = t.TaskID;
    // This write goes round the client, so the job knows nothing of it yet. The counts below are
    // right only if the outcome on Y reads the tasks again instead of adding one to a stored
    // number.
    Raw({"HSET", taskKey(ids["X"]), "status", c.otherTask});
    // Neither outcome needs a claim first: Y is still pending and was never delivered.
    auto st = c.failTaskY ? Run(client_->ForceFailTask(ctx_, ids["Y"], "broken"))
                          : Run(client_->MarkTaskCompleted(ctx_, ids["Y"]));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    types::PrinterJob j = MustGetJob(job->Job.JobID);
    EXPECT_EQ(j.Status, c.wantStatus) << c.otherTask;
    EXPECT_EQ(j.TotalTasks, 3);
    EXPECT_EQ(j.CompletedTask, c.wantCompleted);
    EXPECT_EQ(j.FailedTasks, c.wantFailed);
  }
}

TEST_F(StoreTest, RefreshOfAJobWithoutTasksOrWithAnUnreadableOne) {
  // A task whose job has no task set: the job becomes "completed" with no tasks, its hash made anew.
  Raw({"HSET", taskKey("lonely"), "task_id", "lonely", "job_id", "ghost", "restaurant_id", "1", "branch_id", "101",
       "printer_id", "P", "status", "dispatched"});
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, "lonely")).has_value());
  Fields ghost = Hash(jobKey("ghost"));
  // The job had no hash before, so these five fields are exactly what a refresh writes.
  EXPECT_EQ(ghost.size(), 5u);
  EXPECT_EQ(ghost["status"], "completed");
  EXPECT_EQ(ghost["total_tasks"], "0");

  // A task that does not load counts in the total but never as completed.
  auto job = Run(client_->CreateJob(ctx_, ThreePrinters(3)));
  ASSERT_TRUE(job.has_value());
  // Two ways of not loading: the first task says "completed" but its payload is broken JSON, and
  // the second has no hash at all. Both remain members of the job's task set.
  Raw({"HSET", taskKey(job->Tasks[0].TaskID), "status", "completed", "payload_json", "{"});
  Raw({"DEL", taskKey(job->Tasks[1].TaskID)});
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, job->Tasks[2].TaskID)).has_value());
  types::PrinterJob j = MustGetJob(job->Job.JobID);
  EXPECT_EQ(j.Status, "processing");
  EXPECT_EQ(j.TotalTasks, 3);
  // One, not two: the first task's "completed" is not counted, because the task cannot be read as
  // a whole. With 1 of 3 done the job must stay "processing".
  EXPECT_EQ(j.CompletedTask, 1);
}

TEST_F(StoreTest, AnEmptyStreamIDSendsNoAcknowledgement) {
  // The printer's stream key holds a string, so any XACK on it would fail.
  Raw({"SET", streamKey("1", "101", "P"), "not a stream"});
  for (bool complete : {true, false}) {
    const std::string id = complete ? "t-complete" : "t-fail";
    // The stored stream_id is a single blank, not an empty text, so the store has to treat blank
    // as "no entry" for the XACK to be left out.
    Raw({"HSET", taskKey(id), "task_id", id, "job_id", "j", "restaurant_id", "1", "branch_id", "101", "printer_id",
         "P", "status", "dispatched", "stream_id", " "});
    auto st = complete ? Run(client_->MarkTaskCompleted(ctx_, id)) : Run(client_->ForceFailTask(ctx_, id, "gone"));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
}

// MarkTaskFailed goes by the attempts used, not by the status. One attempt is used here and more
// are left, so the completed task goes back on the stream.
TEST_F(StoreTest, MarkTaskFailedWithAttemptsLeftRequeuesEvenACompletedTask) {
  types::JobDetails job = CreateOne("P");
  const std::string id = job.Tasks[0].TaskID;
  ASSERT_TRUE(Claim("P").has_value());
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, id)).has_value());
  MarkFailedResult r = Run(client_->MarkTaskFailed(ctx_, id, "again"));
  EXPECT_TRUE(r.Err.has_value());
  EXPECT_FALSE(r.Final);
  EXPECT_EQ(Hash(taskKey(id))["status"], "pending");
  // The acknowledged first entry plus the one the requeue added.
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "P")}), 2);
  // The requeue refreshes the job as well, which takes it from "completed" back to "processing".
  EXPECT_EQ(MustGetJob(job.Job.JobID).Status, "processing");
}

TEST_F(StoreTest, OutcomesOfAnUnknownTask) {
  EXPECT_TRUE(Run(client_->MarkTaskCompleted(ctx_, "nope")).error().Is(kTaskNotFound));
  EXPECT_TRUE(Run(client_->RequeueTask(ctx_, "nope", "x")).error().Is(kTaskNotFound));
  EXPECT_TRUE(Run(client_->ForceFailTask(ctx_, "nope", "x")).error().Is(kTaskNotFound));
  MarkFailedResult r = Run(client_->MarkTaskFailed(ctx_, "nope", "x"));
  // An error comes with Final false, so a caller does not take a task that was not found for one
  // that was given up.
  EXPECT_FALSE(r.Final);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.Err.error().Is(kTaskNotFound));
}

// Makes every write that needs memory fail (XADD, HSET, scripts that write), while XACK still works.
class OutOfMemory {
 public:
  // A running server uses more than one byte, so it is over this limit from the start and refuses
  // commands that need memory with an OOM error.
  OutOfMemory() { testing::RedisServer::Shared().Command({"CONFIG", "SET", "maxmemory", "1"}); }
  // Zero means no limit. The destructor lifts it even when an ASSERT leaves the test early; the
  // server is shared, and a limit left behind would break the tests that run after this one.
  ~OutOfMemory() { testing::RedisServer::Shared().Command({"CONFIG", "SET", "maxmemory", "0"}); }
};

// The acknowledgement has to be the last step of an outcome. XACK still works under the limit, so
// an outcome that acknowledged before its writes would drop the entry while the task stayed
// "dispatched", and no worker would get it again.
TEST_F(StoreTest, AnOutcomeThatFailsMidwayLosesNoTask) {
  enum class Outcome { kComplete, kRequeue, kFailRetry, kFailFinal, kForceFail };
  for (Outcome outcome : {Outcome::kComplete, Outcome::kRequeue, Outcome::kFailRetry, Outcome::kFailFinal,
                          Outcome::kForceFail}) {
    // Each outcome gets a printer of its own, P0 to P4, and with it a stream of its own, so the
    // counts of 1 below are not disturbed by earlier rounds.
    const std::string printer = "P" + std::to_string(static_cast<int>(outcome));
    // With a single attempt allowed, the first failure is already the final one; the other
    // outcomes need attempts left for the second claim.
    types::JobDetails job = CreateOne(printer, outcome == Outcome::kFailFinal ? 1 : 3);
    const std::string id = job.Tasks[0].TaskID;
    ASSERT_TRUE(Claim(printer, "c", 200ms).has_value());
    platform::Status st;
    {
      // The limit ends with this block, before the second claim, which has to write again.
      OutOfMemory oom;
      switch (outcome) {
        case Outcome::kComplete: st = Run(client_->MarkTaskCompleted(ctx_, id)); break;
        case Outcome::kRequeue: st = Run(client_->RequeueTask(ctx_, id, "retry")); break;
        case Outcome::kFailRetry:
        case Outcome::kFailFinal: st = Run(client_->MarkTaskFailed(ctx_, id, "jam")).Err; break;
        case Outcome::kForceFail: st = Run(client_->ForceFailTask(ctx_, id, "jam")); break;
      }
    }
    ASSERT_FALSE(st.has_value()) << printer;
    // The server's own text comes through, which shows that the limit stopped the outcome and not
    // something else.
    EXPECT_TRUE(st.error().Message().starts_with("OOM")) << st.error().Message();
    // Nothing changed: the task is still out on its entry, which comes back after the lease.
    EXPECT_EQ(Hash(taskKey(id))["status"], "dispatched") << printer;
    EXPECT_EQ(PendingCount(streamKey("1", "101", printer)), 1) << printer;
    EXPECT_EQ(Int({"XLEN", streamKey("1", "101", printer)}), 1) << printer;
    // Longer than the 200ms lease taken above, so the entry may now be taken over.
    std::this_thread::sleep_for(250ms);
    auto again = Claim(printer, "c", 200ms);
    if (outcome == Outcome::kFailFinal) {
      // Its one attempt is used up, so the take-over dead-letters it now.
      EXPECT_FALSE(again.has_value());
      EXPECT_EQ(Hash(taskKey(id))["status"], "failed");
    } else {
      ASSERT_TRUE(again.has_value()) << printer;
      EXPECT_EQ(again->TaskID, id);
      // A take-over counts as a new attempt: 1 for the first claim, 2 now.
      EXPECT_EQ(again->Attempts, 2);
    }
  }
}

// The dead letter is written before the task is marked failed and its entry acknowledged. In the
// other order, a failed write would leave a task that is given up but listed nowhere.
TEST_F(StoreTest, ADeadLetterThatCannotBeWrittenLeavesTheTaskOut) {
  types::JobDetails job = CreateOne("P");
  const std::string id = job.Tasks[0].TaskID;
  ASSERT_TRUE(Claim("P").has_value());
  // A string under the dead letter stream's key makes the XADD on it fail with WRONGTYPE.
  Raw({"SET", dlqStreamKey("1", "101"), "not a stream"});
  auto st = Run(client_->ForceFailTask(ctx_, id, "jam"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("WRONGTYPE")) << st.error().Message();
  EXPECT_EQ(Hash(taskKey(id))["status"], "dispatched");
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 1);

  Raw({"DEL", dlqStreamKey("1", "101")});
  // The same call succeeds once the key is free, so the failed try left nothing behind that stands
  // in the way of a repeat.
  ASSERT_TRUE(Run(client_->ForceFailTask(ctx_, id, "jam")).has_value());
  EXPECT_EQ(Hash(taskKey(id))["status"], "failed");
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 0);
}

// The id is taken by value because the coroutine runs after the expression that started it has
// ended. The client and the context are only referred to and must outlive it; here both belong to
// the fixture.
asio::awaitable<platform::Status> Finish(Client& client, const platform::Context& ctx, std::string taskID, bool fail) {
  if (fail) co_return co_await client.ForceFailTask(ctx, std::move(taskID), "jam");
  co_return co_await client.MarkTaskCompleted(ctx, std::move(taskID));
}

// Outcomes that finish together each recompute the job from its tasks. If one of them could write
// counts it had read before another task changed, the job might end at 15 of 16 and stay
// "processing" for good, as no further outcome would correct it.
TEST_F(StoreTest, ConcurrentOutcomesLeaveTheJobInStepWithItsTasks) {
  constexpr int kTasks = 16;
  for (int round = 0; round < 4; ++round) {
    types::CreatePrinterJobRequest req;
    req.RestaurantID = "1";
    req.BranchID = "101";
    req.Items.emplace();
    req.RoutingByCategory.emplace();
    // Sixteen categories, each routed to its own printer, give one job with sixteen tasks.
    for (int i = 0; i < kTasks; ++i) {
      req.Items->push_back({"item", 1, "c" + std::to_string(i)});
      (*req.RoutingByCategory)["c" + std::to_string(i)] = "P" + std::to_string(i);
    }
    req.MaxAttempts = 3;
    auto job = Run(client_->CreateJob(ctx_, req));
    ASSERT_TRUE(job.has_value());
    // Round 0 completes everything; later rounds fail one task as well.
    std::vector<std::future<platform::Status>> outcomes;
    for (int i = 0; i < kTasks; ++i) {
      // Round 1 fails task 1, round 2 task 2 and round 3 task 3, which leaves 15 completed and 1
      // failed.
      const bool fail = round > 0 && i == round;
      // All sixteen are started before the first result is awaited; waiting inside this loop would
      // run them one after another and test no overlap.
      outcomes.push_back(
          asio::co_spawn(io_, Finish(*client_, ctx_, job->Tasks[i].TaskID, fail), asio::use_future));
    }
    for (auto& o : outcomes) {
      auto st = o.get();
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    types::PrinterJob j = MustGetJob(job->Job.JobID);
    EXPECT_EQ(j.Status, round == 0 ? "completed" : "failed") << round;
    EXPECT_EQ(j.CompletedTask, round == 0 ? kTasks : kTasks - 1) << round;
    EXPECT_EQ(j.FailedTasks, round == 0 ? 0 : 1) << round;
  }
}

}  // namespace
}  // namespace orvanta::redis
