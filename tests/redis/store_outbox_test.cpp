// Webhook events written by the dispatch scripts: only with the outbox on, in the same step as the outcome
// that causes them, and "job.completed" only when the job becomes completed.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {


// A missing or non-string field yields a visible marker instead of an exception, so the failed
// comparison names the key.
std::string Str(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing " + std::string(key) + ">";
}

class OutboxTest : public StoreTest {
 protected:
  // The branch's outbox and the set that lists it, in the layout the tests run in.
  static std::string Outbox() { return K().Outbox(); }
  static std::string OutboxStreams() { return K().OutboxStreams(); }
 protected:
  struct Event {
    std::string type;
    boost::json::object data;
    std::string createdAt;
  };
  std::vector<Event> Events() {
    std::vector<Event> events;
    for (Reply& e : Raw({"XRANGE", Outbox(), "-", "+"}).Elements) {
      Fields f = fieldsFromReply(e.Elements[1]);
      events.push_back({f["type"], boost::json::parse(f["data"]).as_object(), f["created_at_utc"]});
    }
    return events;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> types;
    for (auto& e : Events()) types.push_back(e.type);
    return types;
  }
};

TEST_F(OutboxTest, OffWritesNothing) {
  auto job = CreateOne("P", 1);
  ASSERT_TRUE(Claim("P"));
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, job.Tasks[0].TaskID)));
  auto failing = CreateOne("Q", 1);
  ASSERT_TRUE(Claim("Q"));
  ASSERT_TRUE(Run(client_->MarkTaskFailed(ctx_, failing.Tasks[0].TaskID, "jam")).Err);
  EXPECT_EQ(Int({"EXISTS", Outbox(), OutboxStreams()}), 0);
}

TEST_F(OutboxTest, CompletedOnceOnTheTransition) {
  client_->EnableOutbox();
  auto job = Run(client_->CreateJob(ctx_, ThreePrinters(3)));
  ASSERT_TRUE(job);
  for (const char* printer : {"X", "Y"}) {
    auto task = Claim(printer);
    ASSERT_TRUE(task);
    ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, task->TaskID)));
  }
  EXPECT_TRUE(Events().empty()) << "a job with a task still out is not completed";
  auto last = Claim("Z");
  ASSERT_TRUE(last);
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, last->TaskID)));
  // Recounting a completed job (the settler, an acknowledgement that comes twice) tells nothing new.
  ASSERT_TRUE(Run(client_->SettleJob(ctx_, job->Job.JobID)));
  (void)Run(client_->MarkTaskCompleted(ctx_, last->TaskID));

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "job.completed");
  EXPECT_EQ(Str(events[0].data, "job_id"), job->Job.JobID);
  EXPECT_EQ(Str(events[0].data, "restaurant_id"), "1");
  EXPECT_EQ(Str(events[0].data, "branch_id"), "101");
  EXPECT_EQ(Str(events[0].data, "status"), "completed");
  EXPECT_FALSE(events[0].createdAt.empty());
  EXPECT_EQ(Int({"SISMEMBER", OutboxStreams(), Outbox()}), 1);
}

// Two ways to the same end: a failure reported on the last attempt, and a claim that finds the
// attempts used up. Both must write the same pair of events.
TEST_F(OutboxTest, FailedForGoodByAckOrByClaim) {
  client_->EnableOutbox();
  // By the agent's acknowledgement: the last attempt failed.
  auto acked = CreateOne("P", 1);
  ASSERT_TRUE(Claim("P"));
  auto failed = Run(client_->MarkTaskFailed(ctx_, acked.Tasks[0].TaskID, "paper out"));
  ASSERT_TRUE(failed.Final);
  // By a claim: the entry came back after its attempts were used up.
  auto claimed = CreateOne("Q", 1);
  ASSERT_TRUE(Claim("Q"));
  ASSERT_TRUE(Run(client_->RequeueTask(ctx_, claimed.Tasks[0].TaskID, "agent gone")));
  // The first claim spent the one attempt and the requeue did not give it back, so this claim
  // hands out nothing and fails the task instead.
  EXPECT_FALSE(Claim("Q"));

  auto events = Events();
  // Within each pair the task's event precedes the job's, and the acknowledged failure comes first
  // because it happened first.
  ASSERT_EQ(Types(), (std::vector<std::string>{"task.dead_lettered", "job.failed", "task.dead_lettered", "job.failed"}));
  EXPECT_EQ(Str(events[0].data, "task_id"), acked.Tasks[0].TaskID);
  EXPECT_EQ(Str(events[0].data, "printer_id"), "P");
  EXPECT_EQ(Str(events[0].data, "error"), "paper out");
  EXPECT_EQ(Str(events[1].data, "job_id"), acked.Job.JobID);
  EXPECT_EQ(Str(events[1].data, "status"), "failed");
  // The job's event also names the task whose failure ended it.
  EXPECT_EQ(Str(events[1].data, "task_id"), acked.Tasks[0].TaskID);
  EXPECT_EQ(Str(events[2].data, "task_id"), claimed.Tasks[0].TaskID);
  // The claim records its own reason; the "agent gone" given with the requeue does not appear.
  EXPECT_EQ(Str(events[2].data, "error"), "max attempts reached");
}

}  // namespace
}  // namespace orvanta::redis
