// Claiming from the dispatch streams: consumer group, take-over after the lease, attempt accounting.

#include <future>

#include "internal/platform/json.h"
#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The tests queue work with CreateOne or a raw XADD, claim it through the client, then read back
// the task hash, the stream's pending count and the dead letters. The hash carries a task's
// status, attempts and lease time, while the entry left pending in the stream is what a later
// claim can take over. Take-over tests let this lease run out in real time, which is why it is
// short.
constexpr auto kShortLease = 100ms;
// The extra 50 ms puts the next claim clearly past the lease: 100 ms + 50 ms = 150 ms of sleep.
// Sleeping for exactly the lease would leave the take-over to timer rounding.
void WaitOutLease() { std::this_thread::sleep_for(kShortLease + 50ms); }

TEST_F(StoreTest, ClaimOnAPrinterWithoutTasksGivesNoneAtOnce) {
  // A claim never waits in Redis: an idle worker waits in the process instead.
  EXPECT_FALSE(Claim("idle").has_value());
  // The stream and its group exist now; the next claim meets BUSYGROUP and carries on.
  EXPECT_EQ(Raw({"TYPE", streamKey("1", "101", "idle")}).Str, "stream");
  // Making the group leaves no placeholder entry behind that a later claim could mistake for work.
  EXPECT_EQ(Int({"XLEN", streamKey("1", "101", "idle")}), 0);
  EXPECT_FALSE(Claim("idle").has_value());
}

TEST_F(StoreTest, ClaimLeasesTheTask) {
  types::JobDetails job = CreateOne("P");
  auto claimed = Claim("P", "1:101:P", 30s);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->TaskID, job.Tasks[0].TaskID);
  EXPECT_EQ(claimed->Status, "dispatched");
  EXPECT_EQ(claimed->Attempts, 1);
  EXPECT_EQ(claimed->StreamID, job.Tasks[0].StreamID);
  ASSERT_TRUE(claimed->LeasedUntilUTC.has_value());
  // The lease is counted from the same instant as the update stamp, so the difference is exactly
  // 30 s and needs no tolerance. Two separate clock readings could break this.
  EXPECT_EQ(claimed->LeasedUntilUTC->Sub(claimed->UpdatedAtUTC), 30s);
  EXPECT_EQ(claimed->SourcePrintJobID, 0);

  Fields h = Hash(taskKey(claimed->TaskID));
  EXPECT_EQ(h["status"], "dispatched");
  EXPECT_EQ(h["attempts"], "1");
  EXPECT_EQ(h["leased_until_utc"], platform::FormatRFC3339(*claimed->LeasedUntilUTC));
  EXPECT_EQ(h["updated_at_utc"], platform::FormatRFC3339(claimed->UpdatedAtUTC));
  // The entry has been read but not acknowledged. Were it acknowledged here, a worker that died
  // would take the task with it.
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 1);
  // Claiming does not touch the job.
  EXPECT_EQ(Hash(jobKey(job.Job.JobID))["status"], "queued");
  // Leased, so not handed out again.
  EXPECT_FALSE(Claim("P").has_value());
}

// By the second claim the entry has been idle for 150 ms against a lease of 100 ms. It changes
// owner and is not added anew, so the stream ID stays the same while attempts go from 1 to 2.
TEST_F(StoreTest, AnEntryLeftUnacknowledgedGoesToWhoeverClaimsAfterTheLease) {
  types::JobDetails job = CreateOne("P");
  ASSERT_TRUE(Claim("P", "session-a", kShortLease).has_value());
  WaitOutLease();
  auto again = Claim("P", "session-b", kShortLease);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->TaskID, job.Tasks[0].TaskID);
  EXPECT_EQ(again->Attempts, 2);
  EXPECT_EQ(again->StreamID, job.Tasks[0].StreamID);
}

// The limit is enforced by the claim itself: claims 1 to 3 deliver, and claim 4 finds the
// allowance spent, fails the task and returns nothing. The lease must run out between claims
// because no outcome is reported here.
TEST_F(StoreTest, MaxAttemptsThreeDeliversThreeTimesThenDeadLetters) {
  types::JobDetails job = CreateOne("P", 3);
  const std::string id = job.Tasks[0].TaskID;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto claimed = Claim("P", "1:101:P", kShortLease);
    ASSERT_TRUE(claimed.has_value()) << attempt;
    EXPECT_EQ(claimed->Attempts, attempt);
    WaitOutLease();
  }
  EXPECT_FALSE(Claim("P", "1:101:P", kShortLease).has_value());

  Fields h = Hash(taskKey(id));
  EXPECT_EQ(h["status"], "failed");
  EXPECT_EQ(h["attempts"], "3");
  EXPECT_EQ(h["last_error"], "max attempts reached");
  EXPECT_EQ(h["leased_until_utc"], "");
  // Dead-lettering also acknowledges the entry; left pending, it would come due again after
  // another lease.
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 0);
  auto dlq = Run(client_->ListDLQ(ctx_, "1", "101", 0));
  ASSERT_EQ(dlq->size(), 1u);
  EXPECT_EQ((*dlq)[0].TaskID, id);
  // The dead letter counts the refused claim too, so it says 4 where the task hash keeps the 3
  // deliveries made.
  EXPECT_EQ((*dlq)[0].Attempts, 4);
  EXPECT_EQ((*dlq)[0].ErrorMessage, "max attempts reached");
  EXPECT_EQ(MustGetJob(job.Job.JobID).Status, "failed");
}

// With an allowance of 0 the first claim is already one too many, so the task fails without a
// delivery. The hash stays at 0 attempts and the dead letter says 1, the same difference of one as
// with a limit of 3.
TEST_F(StoreTest, MaxAttemptsZeroFailsAtTheFirstClaim) {
  types::JobDetails job = CreateOne("P", 0);
  EXPECT_FALSE(Claim("P").has_value());
  Fields h = Hash(taskKey(job.Tasks[0].TaskID));
  EXPECT_EQ(h["status"], "failed");
  EXPECT_EQ(h["attempts"], "0");
  auto dlq = Run(client_->ListDLQ(ctx_, "1", "101", 0));
  ASSERT_EQ(dlq->size(), 1u);
  EXPECT_EQ((*dlq)[0].Attempts, 1);
  EXPECT_EQ(PendingCount(streamKey("1", "101", "P")), 0);
}

// The three entries have no task_id, an empty one, and one made of blanks. A claim passes over
// them without an error, so the caller sees the same answer as for an empty stream.
TEST_F(StoreTest, EntriesWithoutATaskAreNeverDeliveredNorAcknowledged) {
  const std::string stream = streamKey("1", "101", "P");
  Raw({"XADD", stream, "*", "job_id", "j"});
  Raw({"XADD", stream, "*", "task_id", "", "job_id", "j"});
  Raw({"XADD", stream, "*", "task_id", " \t ", "job_id", "j"});
  // Three claims for three entries make the pending count below hold whether a claim reads one of
  // them or several.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Claim("P", "1:101:P", kShortLease).has_value());
  EXPECT_EQ(PendingCount(stream), 3);
  // Taken over after the lease, and passed over again.
  WaitOutLease();
  EXPECT_FALSE(Claim("P", "1:101:P", kShortLease).has_value());
  EXPECT_EQ(PendingCount(stream), 3);

  // A good entry behind them still gets through.
  types::JobDetails job = CreateOne("P");
  std::optional<types::PrinterTask> got;
  // The bad entries may be met first, so up to four claims are allowed; the loop stops at the
  // first task.
  for (int i = 0; i < 4 && !got; ++i) got = Claim("P", "1:101:P", kShortLease);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TaskID, job.Tasks[0].TaskID);
}

// The worker's claim looks past entries it cannot deliver, new or taken over, at once: with a lease of
// 30 s, waiting a lease per bad entry would be plain to see. They stay pending, unacknowledged.
TEST_F(StoreTest, TheClaimBehindUnusableEntriesGetsItsTaskAtOnce) {
  const std::string stream = streamKey("1", "101", "P");
  const ClaimRequest request{"1", "101", "P", "1:101:P", std::chrono::seconds(30)};
  auto addBadEntries = [&] {
    Raw({"XADD", stream, "*", "job_id", "j"});
    Raw({"XADD", stream, "*", "task_id", " ", "job_id", "j"});
    // Claim also passes over an ID with no task hash behind it, whereas ClaimNextTask answers
    // kTaskNotFound when such an entry is the only one.
    Raw({"XADD", stream, "*", "task_id", "ghost", "job_id", "j"});
  };
  addBadEntries();
  types::JobDetails first = CreateOne("P");
  auto got = Run(client_->Claim(ctx_, request));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->Task.has_value());
  EXPECT_EQ(got->Task->TaskID, first.Tasks[0].TaskID);

  // Behind more of them than one claim script reads past (it then says to claim again at once), and
  // through an outcome's claim.
  for (int i = 0; i < 40; ++i) Raw({"XADD", stream, "*", "task_id", "", "job_id", "j"});
  types::JobDetails second = CreateOne("P");
  // The outcome and the claim have separate results, so a claim that found no task yet can be
  // followed up without reporting the outcome again.
  FinishResult done = Run(client_->FinishTask(ctx_, first.Tasks[0].TaskID, Outcome::kCompleted, "", request));
  ASSERT_TRUE(done.Recorded) << done.Recorded.error().Message();
  ASSERT_TRUE(done.Next.has_value());
  platform::Result<ClaimResult> next = std::move(*done.Next);
  // Only a NextDue of 0 ms asks for another claim at once. A task, an error, or a later or absent
  // due time ends the loop, and the bound of three stops a claim that makes no headway from
  // hanging the test.
  for (int i = 0; i < 3 && next && !next->Task && next->NextDue == std::chrono::milliseconds(0); ++i) {
    next = Run(client_->Claim(ctx_, request));
  }
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  ASSERT_TRUE(next->Task.has_value());
  EXPECT_EQ(next->Task->TaskID, second.Tasks[0].TaskID);
  // That is 44: the 3 and the 40 bad entries plus the second task's. The first task's entry is
  // gone because its outcome acknowledged it.
  EXPECT_EQ(PendingCount(stream), 3 + 40 + 1);
  EXPECT_EQ(MustGetTask(second.Tasks[0].TaskID).Attempts, 1);
}

TEST_F(StoreTest, AnEntryForAMissingOrUnreadableTaskStaysPending) {
  const std::string stream = streamKey("1", "101", "P");
  Raw({"XADD", stream, "*", "task_id", "ghost", "job_id", "j"});
  auto r = Run(client_->ClaimNextTask(ctx_, "1", "101", "P", "c", kShortLease));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTaskNotFound));
  WaitOutLease();
  r = Run(client_->ClaimNextTask(ctx_, "1", "101", "P", "c", kShortLease));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTaskNotFound));
  EXPECT_EQ(PendingCount(stream), 1);

  types::JobDetails job = CreateOne("Q");
  // The hash and the entry still exist, but the payload no longer parses. A claim that fails on it
  // must not cost the task an attempt, so the count stays 0.
  Raw({"HSET", taskKey(job.Tasks[0].TaskID), "payload_json", "[1,2"});
  r = Run(client_->ClaimNextTask(ctx_, "1", "101", "Q", "c", kShortLease));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::kJSONSyntaxError));
  EXPECT_EQ(Hash(taskKey(job.Tasks[0].TaskID))["attempts"], "0");
  EXPECT_EQ(PendingCount(streamKey("1", "101", "Q")), 1);
}

// A completed status does not stop a claim: the extra entry leases the task again and attempts go
// on from 1 to 2.
TEST_F(StoreTest, AFinishedTaskIsStillDeliveredWhenAnEntryNamesIt) {
  types::JobDetails job = CreateOne("P");
  const std::string id = job.Tasks[0].TaskID;
  ASSERT_TRUE(Claim("P").has_value());
  ASSERT_TRUE(Run(client_->MarkTaskCompleted(ctx_, id)).has_value());
  Raw({"XADD", streamKey("1", "101", "P"), "*", "task_id", id, "job_id", job.Job.JobID});
  auto again = Claim("P");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Attempts, 2);
  EXPECT_EQ(again->Status, "dispatched");
}

// The consumer name is taken by value because the caller passes a temporary, which has to live on
// in the coroutine's frame. The client and the context are references, so both must outlive the
// claim.
asio::awaitable<platform::Result<std::optional<types::PrinterTask>>> ClaimAs(Client& client,
                                                                                  const platform::Context& ctx,
                                                                                  std::string consumer) {
  co_return co_await client.ClaimNextTask(ctx, "1", "101", "P", std::move(consumer), std::chrono::seconds(30));
}

TEST_F(StoreTest, ConcurrentClaimsOfOneTaskEachCountAnAttempt) {
  // Several entries name the same task (a requeue racing a take-over can leave two); every claim counts.
  constexpr int kEntries = 6;
  // A limit of 100 keeps six claims far from dead-lettering, so each must return the task.
  types::JobDetails job = CreateOne("P", 100);
  const std::string id = job.Tasks[0].TaskID;
  // CreateOne has queued the first entry, so counting from 1 adds five and makes six.
  for (int i = 1; i < kEntries; ++i) Raw({"XADD", streamKey("1", "101", "P"), "*", "task_id", id, "job_id", job.Job.JobID});
  std::vector<std::future<platform::Result<std::optional<types::PrinterTask>>>> claims;
  for (int i = 0; i < kEntries; ++i) {
    claims.push_back(boost::asio::co_spawn(io_, ClaimAs(*client_, ctx_, "c" + std::to_string(i)), boost::asio::use_future));
  }
  std::vector<std::int64_t> counts;
  for (auto& c : claims) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    counts.push_back((*r)->Attempts);
  }
  // Claims may finish in any order, hence the sort. Two claims that read the same old count would
  // show up as a repeated number.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Hash(taskKey(id))["attempts"], std::to_string(kEntries));
}

}  // namespace
}  // namespace orvanta::redis
