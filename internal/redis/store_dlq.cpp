// Listing dead letters and replaying a job's failed tasks.

#include <cstdlib>
#include <utility>

#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/decode.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "internal/redis/store_scripts.h"
#include "internal/redis/store_util.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Time;

namespace {

// Replayed jobs remembered per branch for the dead-letter listing.
constexpr int kReplayedJobsKept = 5000;

// "<ms>-<seq>" as two numbers; a malformed part reads as 0.
std::pair<std::uint64_t, std::uint64_t> StreamIDParts(std::string_view id) {
  auto dash = id.find('-');
  auto number = [](std::string_view t) { return std::strtoull(std::string(t).c_str(), nullptr, 10); };
  if (dash == std::string_view::npos) return {number(id), 0};
  return {number(id.substr(0, dash)), number(id.substr(dash + 1))};
}

bool StreamIDAtMost(std::string_view id, std::string_view limit) { return StreamIDParts(id) <= StreamIDParts(limit); }

}  // namespace

asio::awaitable<Result<std::vector<types::DLQEntry>>> Client::ListDLQ(const Context& ctx, std::string restaurantID,
                                                                      std::string branchID, std::int64_t limit) {
  const std::int64_t count = limit >= 1 && limit <= 500 ? limit : 100;
  Command range{"XREVRANGE", keysOf(restaurantID, branchID).DLQ(), "+", "-", "COUNT", std::to_string(count)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(range));
  if (!r) co_return Fail(std::move(r).error());
  std::vector<types::DLQEntry> entries;
  for (const Reply& entry : r->Elements) {
    if (std::optional<StreamMessage> message = streamMessageFromReply(entry)) entries.push_back(decodeDLQEntry(*message));
  }
  if (entries.empty()) co_return entries;
  // An entry shows its job's last replay when it came before it: a task that failed again since has an
  // entry of its own, after the newest entry the replay saw. Stream IDs decide, not clocks, so a failure
  // in the same millisecond as the replay is still told apart.
  const BranchKeys branch = keysOf(restaurantID, branchID);
  const std::string replayedKey = branch.DLQReplayed();
  const std::string upToKey = branch.DLQReplayedUpTo();
  std::vector<Command> marks(2);
  marks[0] = {"ZMSCORE", replayedKey};
  marks[1] = {"HMGET", upToKey};
  for (const types::DLQEntry& e : entries) {
    marks[0].push_back(e.JobID);
    marks[1].push_back(e.JobID);
  }
  Result<std::vector<Reply>> at = co_await pool_->DoPipeline(ctx, std::move(marks));
  if (!at) co_return Fail(std::move(at).error());
  if (at->size() != 2) co_return entries;
  const Reply& times = (*at)[0];
  const Reply& upTo = (*at)[1];
  if (times.Type != Reply::Type::kArray || times.Elements.size() != entries.size() ||
      upTo.Type != Reply::Type::kArray || upTo.Elements.size() != entries.size()) {
    co_return entries;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Reply& score = times.Elements[i];
    const Reply& last = upTo.Elements[i];
    if (score.IsNil() || score.Str.empty() || last.IsNil()) continue;
    if (!StreamIDAtMost(entries[i].StreamID, last.Str)) continue;
    const std::int64_t ms = static_cast<std::int64_t>(std::strtod(score.Str.c_str(), nullptr));
    entries[i].ReplayedAtUTC = Time::FromUnixNanos(ms * 1'000'000);
  }
  co_return entries;
}

asio::awaitable<Result<types::ReplayResult>> Client::ReplayFailedTasksByJob(const Context& ctx, std::string jobID,
                                                                            std::optional<Time> printBy) {
  std::string printByText, printByMs;
  if (printBy) {
    printByText = detail::timeText(printBy->UTC());
    printByMs = std::to_string(printBy->UnixMilli());
  }
  Result<types::JobDetails> details = co_await GetJobDetails(ctx, jobID);
  if (!details) co_return Fail(std::move(details).error());
  // The newest dead letter before anything is queued again: the failed tasks' entries are at most this,
  // a failure after the replay comes later.
  const std::string& restaurantID = details->Job.RestaurantID;
  const std::string& branchID = details->Job.BranchID;
  const BranchKeys branch = keysOf(restaurantID, branchID);
  Command newest{"XREVRANGE", branch.DLQ(), "+", "-", "COUNT", "1"};
  Result<Reply> top = co_await pool_->Do(ctx, std::move(newest));
  if (!top) co_return Fail(std::move(top).error());
  std::string upTo = "0-0";
  if (top->Type == Reply::Type::kArray && !top->Elements.empty() && !top->Elements[0].Elements.empty()) {
    upTo = top->Elements[0].Elements[0].Str;
  }

  types::ReplayResult result;
  result.JobID = jobID;
  for (const types::PrinterTask& task : details->Tasks) {
    if (task.Status != "failed") continue;
    // The task is reset and queued in one step, and only while it is still "failed": a claim never sees
    // the new entry before the reset, and of two concurrent replays only one queues the task.
    const Time now = Time::Now();
    // Built outside the co_await: g++ 12 mishandles a braced list inside one.
    const BranchKeys k = keysOf(task.RestaurantID, task.BranchID);
    std::vector<std::string> keys{k.Task(task.TaskID), k.Stream(task.PrinterID), k.UnsettledJobs(), k.Deadlines(),
                                  k.Scheduled()};
    std::vector<std::string> args{task.TaskID, task.JobID, detail::timeText(now), wakeChannel(task.RestaurantID, task.BranchID),
                                  wakePrefix_, std::to_string(now.UnixMilli()), printByText, printByMs,
                                  detail::giveUpMs(ctx)};
    Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kReplayTask, std::move(keys), std::move(args));
    if (!r) co_return Fail(std::move(r).error());
    if (r->IsNil()) continue;
    announce(task.RestaurantID, task.BranchID, task.PrinterID);
    result.ReplayedTaskIDs.push_back(task.TaskID);
  }
  result.ReplayedCount = static_cast<std::int64_t>(result.ReplayedTaskIDs.size());
  if (result.ReplayedCount > 0) {
    // The branch's dead letters of this job up to `upTo` show it replayed; the newest 5000 replayed jobs
    // are kept, the others forgotten in both keys.
    const std::string key = branch.DLQReplayed();
    const std::string upToKey = branch.DLQReplayedUpTo();
    std::vector<Command> mark{{"ZADD", key, std::to_string(Time::Now().UnixMilli()), jobID},
                              {"HSET", upToKey, jobID, upTo},
                              {"ZRANGE", key, "0", std::to_string(-(kReplayedJobsKept + 1))}};
    Result<std::vector<Reply>> marked = co_await pool_->DoPipeline(ctx, std::move(mark));
    if (marked && marked->size() == 3 && !(*marked)[2].Elements.empty()) {
      std::vector<Command> forget{{"ZREM", key}, {"HDEL", upToKey}};
      for (const Reply& old : (*marked)[2].Elements) {
        forget[0].push_back(old.Str);
        forget[1].push_back(old.Str);
      }
      (void)co_await pool_->DoPipeline(ctx, std::move(forget));
    }
    // The replay stands even if the job's status cannot be recomputed now; the task's next outcome will.
    (void)co_await refreshJobStatus(ctx, jobID);
  }
  co_return result;
}

}  // namespace orvanta::redis
