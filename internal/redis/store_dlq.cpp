// Listing dead letters and replaying a job's failed tasks.

#include <cstdlib>
#include <utility>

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

asio::awaitable<Result<std::vector<types::DLQEntry>>> Client::ListDLQ(const Context& ctx, std::string restaurantID,
                                                                      std::string branchID, std::int64_t limit) {
  const std::int64_t count = limit >= 1 && limit <= 500 ? limit : 100;
  Command range{"XREVRANGE", dlqStreamKey(restaurantID, branchID), "+", "-", "COUNT", std::to_string(count)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(range));
  if (!r) co_return Fail(std::move(r).error());
  std::vector<types::DLQEntry> entries;
  for (const Reply& entry : r->Elements) {
    if (std::optional<StreamMessage> message = streamMessageFromReply(entry)) entries.push_back(decodeDLQEntry(*message));
  }
  if (entries.empty()) co_return entries;
  // An entry shows its job's last replay when that came after it: a task that failed again since has
  // an entry of its own, newer than the replay.
  Command replayed{"ZMSCORE", dlqReplayedKey(restaurantID, branchID)};
  for (const types::DLQEntry& e : entries) replayed.push_back(e.JobID);
  Result<Reply> at = co_await pool_->Do(ctx, std::move(replayed));
  if (!at) co_return Fail(std::move(at).error());
  if (at->Type == Reply::Type::kArray && at->Elements.size() == entries.size()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Reply& score = at->Elements[i];
      if (score.IsNil() || score.Str.empty()) continue;
      const std::int64_t ms = static_cast<std::int64_t>(std::strtod(score.Str.c_str(), nullptr));
      if (ms >= entries[i].CreatedAtUTC.UnixMilli()) entries[i].ReplayedAtUTC = Time::FromUnixNanos(ms * 1'000'000);
    }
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

  types::ReplayResult result;
  result.JobID = jobID;
  for (const types::PrinterTask& task : details->Tasks) {
    if (task.Status != "failed") continue;
    // The task is reset and queued in one step, and only while it is still "failed": a claim never sees
    // the new entry before the reset, and of two concurrent replays only one queues the task.
    const Time now = Time::Now();
    // Built outside the co_await: g++ 12 mishandles a braced list inside one.
    std::vector<std::string> keys{taskKey(task.TaskID), streamKey(task.RestaurantID, task.BranchID, task.PrinterID),
                                  unsettledJobsKey(), deadlinesKey(), scheduledKey()};
    std::vector<std::string> args{task.TaskID, task.JobID, detail::timeText(now), std::string(wakeChannel()),
                                  wakePrefix_, std::to_string(now.UnixMilli()), printByText, printByMs};
    Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kReplayTask, std::move(keys), std::move(args));
    if (!r) co_return Fail(std::move(r).error());
    if (r->IsNil()) continue;
    announce(task.RestaurantID, task.BranchID, task.PrinterID);
    result.ReplayedTaskIDs.push_back(task.TaskID);
  }
  result.ReplayedCount = static_cast<std::int64_t>(result.ReplayedTaskIDs.size());
  if (result.ReplayedCount > 0) {
    // The branch's dead letters of this job show it replayed from now on (the listing compares times).
    const std::string key = dlqReplayedKey(details->Job.RestaurantID, details->Job.BranchID);
    std::vector<Command> mark{{"ZADD", key, std::to_string(Time::Now().UnixMilli()), jobID},
                              {"ZREMRANGEBYRANK", key, "0", "-5001"}};
    (void)co_await pool_->DoPipeline(ctx, std::move(mark));
    // The replay stands even if the job's status cannot be recomputed now; the task's next outcome will.
    (void)co_await refreshJobStatus(ctx, jobID);
  }
  co_return result;
}

}  // namespace orvanta::redis
