// Listing dead letters and replaying a job's failed tasks.

#include <future>

#include "internal/platform/json.h"
#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stream entry ID as (milliseconds, sequence), which order as the entries do.
std::pair<std::int64_t, std::int64_t> EntryID(const std::string& id) {
  // Both parts are compared as numbers, since as text "5-10" would sort before "5-9".
  const auto dash = id.find('-');
  return {std::stoll(id.substr(0, dash)), std::stoll(id.substr(dash + 1))};
}

TEST_F(StoreTest, ListDLQBoundsItsLimitAndListsNewestFirst) {
  auto none = Run(client_->ListDLQ(ctx_, "1", "101", 10));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  std::vector<Command> adds;
  // 520 entries are more than the largest limit tried, 500, so the size of each listing comes from
  // the limit and not from the stream running out.
  for (int i = 0; i < 520; ++i) {
    adds.push_back({"XADD", dlqStreamKey("1", "101"), "*", "task_id", "t" + std::to_string(i), "attempts", "2"});
  }
  // The pipeline adds the entries in order, which makes t519 the newest.
  ASSERT_TRUE(Run(raw_->DoPipeline(ctx_, adds)).has_value());

  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // The limits 1, 250 and 500 are used as given, while 0, -1 and 501 fall back to 100. A limit
  // that is too large therefore gets the default and not the nearest bound: 501 lists 100 entries,
  // not 500.
  for (const Case& c : {Case{0, 100}, Case{-1, 100}, Case{501, 100}, Case{1, 1}, Case{500, 500}, Case{250, 250}}) {
    auto listed = Run(client_->ListDLQ(ctx_, "1", "101", c.limit));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(listed->front().TaskID, "t519");
    for (std::size_t i = 1; i < listed->size(); ++i) {
      EXPECT_GT(EntryID((*listed)[i - 1].StreamID), EntryID((*listed)[i].StreamID));
    }
  }
  // A dead letter written by hand without some fields still lists, with those fields empty.
  auto first = Run(client_->ListDLQ(ctx_, "1", "101", 1));
  EXPECT_EQ((*first)[0].Attempts, 2);
  EXPECT_EQ((*first)[0].JobID, "");
  EXPECT_TRUE((*first)[0].CreatedAtUTC.IsZero());

  // A plain string under the key makes Redis refuse the stream read as the wrong type. That must
  // surface as an error, not as an empty list.
  Raw({"SET", dlqStreamKey("1", "102"), "x"});
  EXPECT_FALSE(Run(client_->ListDLQ(ctx_, "1", "102", 10)).has_value());
}

// A job of three tasks on printers X, Y, Z: X completed, Y and Z failed for good.
class ReplayTest : public StoreTest {
 protected:
  // The base SetUp has to come first, since the steps after it use the fixture's client.
  // Afterwards Y and Z each have one attempt spent, one entry in their stream and one dead letter,
  // the figures the tests below count from.
  void SetUp() override {
    StoreTest::SetUp();
    auto job = Run(client_->CreateJob(ctx_, ThreePrinters(2)));
    ASSERT_TRUE(job.has_value());
    job_ = *job;
    for (const auto& t : job_.Tasks) ids_[t.PrinterID] = t.TaskID;
    for (const char* p : {"X", "Y", "Z"}) ASSERT_TRUE(Claim(p).has_value());
    ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, ids_["X"])).has_value());
    ASSERT_TRUE(Run(client_->ForceFailTask(ctx_, ids_["Y"], "jam")).has_value());
    ASSERT_TRUE(Run(client_->ForceFailTask(ctx_, ids_["Z"], "jam")).has_value());
    ASSERT_EQ(MustGetJob(job_.Job.JobID).Status, "failed");
  }
  types::JobDetails job_;
  // Task IDs by printer ID, filled in SetUp. Looking up a printer outside X, Y and Z with [] would
  // quietly add an empty ID.
  std::map<std::string, std::string> ids_;
};

TEST_F(ReplayTest, ReplaysExactlyTheFailedTasks) {
  auto r = Run(client_->ReplayFailedTasksByJob(ctx_, job_.Job.JobID));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->JobID, job_.Job.JobID);
  EXPECT_EQ(r->ReplayedCount, 2);
  std::vector<std::string> got = r->ReplayedTaskIDs;
  // The order in which a replay lists its tasks is left open, so both lists are sorted before they
  // are compared.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{ids_["Y"], ids_["Z"]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  for (const char* p : {"Y", "Z"}) {
    Fields h = Hash(taskKey(ids_[p]));
    EXPECT_EQ(h["status"], "pending");
    EXPECT_EQ(h["attempts"], "0");
    EXPECT_EQ(h["last_error"], "");
    EXPECT_EQ(h["leased_until_utc"], "");
    EXPECT_EQ(h["max_attempts"], "2");
    Reply entries = Raw({"XRANGE", streamKey("1", "101", p), "-", "+"});
    // Entry 0 is the original, which stays in the stream after the task has failed; entry 1 is the
    // replay's. The hash must name the new one.
    ASSERT_EQ(entries.Elements.size(), 2u);
    EXPECT_EQ(streamMessageFromReply(entries.Elements[1])->ID, h["stream_id"]);
  }
  EXPECT_EQ(Hash(taskKey(ids_["X"]))["status"], "completed");
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "X")}), 1);
  types::PrinterJob j = MustGetJob(job_.Job.JobID);
  // With X completed and Y and Z pending again, the job goes back from failed to processing and
  // its failed count drops from 2 to 0.
  EXPECT_EQ(j.Status, "processing");
  EXPECT_EQ(j.FailedTasks, 0);
  // The dead letters stay.
  EXPECT_EQ(Run(client_->ListDLQ(ctx_, "1", "101", 0))->size(), 2u);

  // A replayed task gets its whole allowance again.
  auto claimed = Claim("Y");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->Attempts, 1);

  // Nothing is failed any more: nothing to replay, nothing written.
  const std::string updated = Hash(jobKey(job_.Job.JobID))["updated_at_utc"];
  auto again = Run(client_->ReplayFailedTasksByJob(ctx_, job_.Job.JobID));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->ReplayedTaskIDs.empty());
  EXPECT_EQ(again->ReplayedCount, 0);
  // An empty list must encode as [] and not as null, so readers of the JSON find an array in
  // either case.
  EXPECT_EQ(platform::EncodeJSONOf(*again), R"({"job_id":")" + job_.Job.JobID + R"(","replayed_task_ids":[],"replayed_count":0})");
  EXPECT_EQ(Hash(jobKey(job_.Job.JobID))["updated_at_utc"], updated);
}

TEST_F(ReplayTest, UnknownJob) {
  auto r = Run(client_->ReplayFailedTasksByJob(ctx_, "nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kJobNotFound));
}

// Eight replays compete for two failed tasks, and their counts must add up to 2, not 16: once a
// task is reset it is no longer failed, so the other replays pass over it. Each stream then holds
// 2 entries, the original and one from a replay.
TEST_F(ReplayTest, ConcurrentReplaysQueueEachTaskOnce) {
  std::vector<std::future<platform::Result<types::ReplayResult>>> replays;
  for (int i = 0; i < 8; ++i) {
    replays.push_back(asio::co_spawn(io_, client_->ReplayFailedTasksByJob(ctx_, job_.Job.JobID), asio::use_future));
  }
  std::int64_t total = 0;
  for (auto& r : replays) {
    auto result = r.get();
    ASSERT_TRUE(result.has_value());
    total += result->ReplayedCount;
  }
  EXPECT_EQ(total, 2);
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "Y")}), 2);
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "Z")}), 2);
}

// The racing claim and the follow-up share this coroutine, so both use the same consumer and
// lease. It holds references to the client and the context, which must outlive it.
asio::awaitable<platform::Result<std::optional<types::PrinterTask>>> ClaimY(Client& client, const platform::Context& ctx) {
  co_return co_await client.ClaimNextTask(ctx, "1", "101", "Y", "1:101:Y", std::chrono::seconds(30));
}

TEST_F(ReplayTest, AClaimRacingTheReplaySeesTheTaskReset) {
  // A worker claims on Y's stream while the replay runs: whichever comes first, it gets the task with
  // fresh attempts, never the failed task with its attempts used up (which it would dead-letter again).
  {
    // Spawned before the replay so that the two can overlap; nothing fixes which one reaches Redis
    // first.
    auto claim = asio::co_spawn(io_, ClaimY(*client_, ctx_), asio::use_future);
    ASSERT_TRUE(Run(client_->ReplayFailedTasksByJob(ctx_, job_.Job.JobID)).has_value());
    auto claimed = claim.get();
    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    // The claim ran before the replay's entry existed: the next one finds it.
    if (!claimed->has_value()) claimed = Run(ClaimY(*client_, ctx_));
    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ((*claimed)->TaskID, ids_["Y"]);
    // Y had spent one attempt in SetUp, so a claim that saw the old count would give 2 here.
    EXPECT_EQ((*claimed)->Attempts, 1);
    // These are the two dead letters from SetUp; a third would mean that the claim had failed Y
    // again.
    EXPECT_EQ(Run(client_->ListDLQ(ctx_, "1", "101", 0))->size(), 2u);
  }
}

TEST_F(ReplayTest, AReplayThatFailsLeavesTheTasksFailed) {
  {
    // With memory capped at 1 byte Redis refuses the writes a replay needs.
    testing::RedisServer::Shared().Command({"CONFIG", "SET", "maxmemory", "1"});
    auto r = Run(client_->ReplayFailedTasksByJob(ctx_, job_.Job.JobID));
    // The cap is lifted before the assertion, because a failing ASSERT returns at once and would
    // leave the shared server refusing writes in later tests. 0 means no limit.
    testing::RedisServer::Shared().Command({"CONFIG", "SET", "maxmemory", "0"});
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_EQ(Hash(taskKey(ids_["Y"]))["status"], "failed");
  EXPECT_EQ(Hash(taskKey(ids_["Z"]))["status"], "failed");
  // Only the original entry is there: a failed replay must not queue a task it has not reset.
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "Y")}), 1);
  // The failed replay leaves nothing in the way of a new one, so the same call now replays both
  // tasks.
  auto r = Run(client_->ReplayFailedTasksByJob(ctx_, job_.Job.JobID));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ReplayedCount, 2);
}

}  // namespace
}  // namespace orvanta::redis
