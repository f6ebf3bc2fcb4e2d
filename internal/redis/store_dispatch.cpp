// Claiming tasks from the dispatch streams, and the outcomes of delivered tasks.
//
// Writes of every outcome are ordered so that a command failing midway never loses a task: the new
// state (a new dispatch entry, a final status, a dead letter) is written before the old dispatch
// entry is acknowledged. Until that acknowledgement the old entry stays pending in the consumer group
// and is taken over after its lease, so a task is always either pending on a dispatch stream or final.

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/strings.h"
#include "internal/redis/conn.h"
#include "internal/redis/decode.h"
#include "internal/redis/errors.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"
#include "internal/redis/store_scripts.h"
#include "internal/redis/store_util.h"

namespace orvanta::redis {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::Time;

namespace {

// How often a claim or a job refresh starts over after another client changed what it read. Each
// conflict means another claim of the same task, or a task added to the job meanwhile, so a few
// rounds always settle.
constexpr int kMaxConflictRounds = 32;

// The message of a task dead-lettered for having used up its attempts.
constexpr std::string_view kMaxAttemptsReached = "max attempts reached";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Claiming

namespace {

// A time as milliseconds since the epoch, the score of the unsettled jobs.
std::string millisText(const Time& t) {
  return std::to_string(t.UnixMilli());
}

// The task's order-database row, or "" when it has none.
std::string rowIDText(const types::PrinterTask& task) {
  return task.SourcePrintJobID > 0 ? std::to_string(task.SourcePrintJobID) : std::string();
}

bool parseInt(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string rowOutcomeText(const Time& at, std::string_view status, std::string_view reason) {
  return fmt::format("{}\t{}\t{}", millisText(at), status, reason);
}

// The group (or the stream) is missing: made once, on the first claim of a printer's stream, and
// again only when something removed it.
bool isNoGroup(const Error& e) { return e.Message().starts_with("NOGROUP"); }

}  // namespace

asio::awaitable<Status> Client::ensureDispatchGroup(const Context& ctx, std::string stream) {
  Command create{"XGROUP", "CREATE", std::move(stream), std::string(kDispatchGroup), "0", "MKSTREAM"};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(create));
  // The group exists already: that is the usual case.
  if (!r && r.error().Message().find("BUSYGROUP") == std::string::npos) co_return Fail(std::move(r).error());
  co_return Status{};
}

asio::awaitable<Result<std::optional<Client::ClaimedEntry>>> Client::claimExpiredPending(const Context& ctx,
                                                                                        std::string stream,
                                                                                        std::string consumer,
                                                                                        std::chrono::nanoseconds lease) {
  const auto minIdle = std::chrono::duration_cast<std::chrono::milliseconds>(lease).count();
  Command autoclaim{"XAUTOCLAIM", std::move(stream), std::string(kDispatchGroup), std::move(consumer),
                    std::to_string(minIdle), "0-0", "COUNT", "1"};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(autoclaim));
  if (!r) co_return Fail(std::move(r).error());
  // [next cursor, [entries...], [deleted IDs...]]
  if (r->type != Reply::Type::kArray || r->elements.size() < 2) co_return std::nullopt;
  for (const Reply& entry : r->elements[1].elements) {
    std::optional<StreamMessage> message = streamMessageFromReply(entry);
    if (!message) continue;
    // An entry without a task stays pending with this consumer.
    if (std::optional<std::string> taskID = messageField(*message, "task_id")) {
      co_return ClaimedEntry{std::move(*taskID), std::move(message->ID)};
    }
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::optional<Client::ClaimedEntry>>> Client::readNewMessage(const Context& ctx,
                                                                                   std::string stream,
                                                                                   std::string consumer) {
  Command read{"XREADGROUP", "GROUP", std::string(kDispatchGroup), std::move(consumer), "COUNT", "1",
               "BLOCK",      "500",   "STREAMS",                   std::move(stream), ">"};
  Result<Reply> r = co_await pool_->DoBlocking(ctx, std::move(read));
  if (!r) co_return Fail(std::move(r).error());
  // Nothing came within the block time.
  if (r->IsNil() || r->elements.empty()) co_return std::nullopt;
  // [[stream, [entry, ...]], ...]: only the first entry of the first stream counts.
  const Reply& first = r->elements[0];
  if (first.elements.size() < 2 || first.elements[1].elements.empty()) co_return std::nullopt;
  std::optional<StreamMessage> message = streamMessageFromReply(first.elements[1].elements[0]);
  if (!message) co_return std::nullopt;
  // An entry without a task stays pending with this consumer until a claim takes it over after the lease.
  std::optional<std::string> taskID = messageField(*message, "task_id");
  if (!taskID) co_return std::nullopt;
  co_return ClaimedEntry{std::move(*taskID), std::move(message->ID)};
}

asio::awaitable<Result<std::optional<types::PrinterTask>>> Client::ClaimNextTask(const Context& ctx,
                                                                                 std::string restaurantID,
                                                                                 std::string branchID,
                                                                                 std::string printerID,
                                                                                 std::string consumer,
                                                                                 std::chrono::nanoseconds lease) {
  const std::string stream = streamKey(restaurantID, branchID, printerID);

  // Entries whose lease ran out come before new ones. The consumer group is not made ahead of every
  // claim: a missing one shows as NOGROUP, is made, and the read is tried once more.
  Result<std::optional<ClaimedEntry>> entry;
  for (int round = 0; round < 2; ++round) {
    entry = co_await claimExpiredPending(ctx, stream, consumer, lease);
    if (entry && !*entry) entry = co_await readNewMessage(ctx, stream, consumer);
    if (entry || round > 0 || !isNoGroup(entry.error())) break;
    if (Status st = co_await ensureDispatchGroup(ctx, stream); !st) co_return Fail(std::move(st).error());
  }
  if (!entry) co_return Fail(std::move(entry).error());
  if (!*entry) co_return std::nullopt;
  const ClaimedEntry claimed = std::move(**entry);

  // Every claim counts one attempt. The count is written only if the attempts field still holds what
  // was read, so two claims of one task at the same moment both count; a conflict reads it again.
  for (int round = 0; round < kMaxConflictRounds; ++round) {
    // Any error leaves the entry pending with this consumer, to be taken over after the lease.
    Result<LoadedTask> loaded = co_await loadTask(ctx, claimed.TaskID);
    if (!loaded) co_return Fail(std::move(loaded).error());
    types::PrinterTask task = std::move(loaded->Task);
    const std::int64_t attempts =
        task.Attempts == std::numeric_limits<std::int64_t>::max() ? task.Attempts : task.Attempts + 1;

    if (attempts > task.MaxAttempts) {
      // Used up: dead-letter the task instead of delivering it. The dead letter records the count of
      // this claim; the task hash keeps the count of its last delivery.
      task.Attempts = attempts;
      Status st = co_await markTaskFailedNow(ctx, std::move(task), std::string(kMaxAttemptsReached), claimed.EntryID);
      if (!st) co_return Fail(std::move(st).error());
      co_return std::nullopt;
    }

    const Time now = Time::Now();
    const Time leaseEnd = now.Add(lease);
    static const detail::Script kScript(scripts::kClaimTask);
    Command claim = detail::scriptArgs({taskKey(claimed.TaskID)},
        {loaded->RawAttempts, std::to_string(attempts), detail::timeText(now), detail::timeText(leaseEnd),
         claimed.EntryID});
    Result<Reply> r = co_await pool_->DoScript(ctx, kScript.sha, kScript.body, std::move(claim));
    if (!r) co_return Fail(std::move(r).error());
    if (r->integer == -1) co_return Fail(Error(kTaskNotFound));
    if (r->integer == 1) {
      task.Status = "dispatched";
      task.Attempts = attempts;
      task.UpdatedAtUTC = now;
      task.LeasedUntilUTC = leaseEnd;
      task.StreamID = claimed.EntryID;
      co_return std::optional<types::PrinterTask>(std::move(task));
    }
    // Another claim counted an attempt of this task meanwhile: count again on top of it.
  }
  co_return Fail(Error(fmt::format("claim of task {} kept conflicting with other claims", claimed.TaskID)));
}

asio::awaitable<Status> Client::ackTaskStream(const Context& ctx, types::PrinterTask task) {
  const std::string_view id = platform::TrimSpace(task.StreamID);
  if (id.empty()) co_return Status{};
  Command ack{"XACK", streamKey(task.RestaurantID, task.BranchID, task.PrinterID), std::string(kDispatchGroup),
              std::string(id)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(ack));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// Outcomes

asio::awaitable<Status> Client::MarkTaskCompleted(const Context& ctx, std::string taskID) {
  Result<types::PrinterTask> task = co_await GetTask(ctx, taskID);
  if (!task) co_return Fail(std::move(task).error());
  // Final status first, then the acknowledgement, in one script: should the acknowledgement not
  // happen, the entry is only delivered once more.
  static const detail::Script kScript(scripts::kCompleteTask);
  const Time now = Time::Now();
  Command complete = detail::scriptArgs(
      {taskKey(taskID), streamKey(task->RestaurantID, task->BranchID, task->PrinterID), unsettledJobsKey(),
       rowOutcomesKey()},
      {detail::timeText(now), std::string(platform::TrimSpace(task->StreamID)), std::string(kDispatchGroup),
       task->JobID, millisText(now), rowIDText(*task), rowOutcomeText(now, "completed", "")});
  Result<Reply> r = co_await pool_->DoScript(ctx, kScript.sha, kScript.body, std::move(complete));
  if (!r) co_return Fail(std::move(r).error());
  co_return co_await refreshJobStatus(ctx, task->JobID);
}

asio::awaitable<Status> Client::RequeueTask(const Context& ctx, std::string taskID, std::string errorMessage) {
  Result<types::PrinterTask> task = co_await GetTask(ctx, taskID);
  if (!task) co_return Fail(std::move(task).error());
  // The new entry and the task's "pending" come in one step; only then is the old entry acknowledged.
  static const detail::Script kScript(scripts::kRequeueTask);
  const Time now = Time::Now();
  Command requeue = detail::scriptArgs(
      {taskKey(taskID), streamKey(task->RestaurantID, task->BranchID, task->PrinterID), unsettledJobsKey()},
      {task->TaskID, task->JobID, detail::timeText(now), std::move(errorMessage), std::string(wakeChannel()),
       wakePrefix_, millisText(now)});
  Result<Reply> r = co_await pool_->DoScript(ctx, kScript.sha, kScript.body, std::move(requeue));
  if (!r) co_return Fail(std::move(r).error());
  announce(task->RestaurantID, task->BranchID, task->PrinterID);
  if (Status st = co_await ackTaskStream(ctx, *task); !st) co_return st;
  co_return co_await refreshJobStatus(ctx, task->JobID);
}

asio::awaitable<MarkFailedResult> Client::MarkTaskFailed(const Context& ctx, std::string taskID,
                                                         std::string errorMessage) {
  // Each result is built from a finished co_await: g++ 12 destroys the temporaries of a co_await inside
  // an aggregate initializer twice.
  MarkFailedResult result;
  Result<types::PrinterTask> task = co_await GetTask(ctx, taskID);
  if (!task) {
    result.Err = Fail(std::move(task).error());
    co_return result;
  }
  if (task->Attempts < task->MaxAttempts) {
    result.Err = co_await RequeueTask(ctx, std::move(taskID), std::move(errorMessage));
    co_return result;
  }
  result.Final = true;
  result.Err = co_await markTaskFailedNow(ctx, std::move(*task), std::move(errorMessage));
  co_return result;
}

asio::awaitable<Status> Client::ForceFailTask(const Context& ctx, std::string taskID, std::string errorMessage) {
  Result<types::PrinterTask> task = co_await GetTask(ctx, std::move(taskID));
  if (!task) co_return Fail(std::move(task).error());
  co_return co_await markTaskFailedNow(ctx, std::move(*task), std::move(errorMessage));
}

asio::awaitable<Status> Client::markTaskFailedNow(const Context& ctx, types::PrinterTask task,
                                                  std::string errorMessage, std::string claimedEntryID) {
  const Time at = Time::Now();
  const std::string now = detail::timeText(at);
  // The dead letter first, then the final status, then the acknowledgement: a failure at any step
  // leaves the entry pending, so the task comes back after its lease instead of vanishing.
  Command deadLetter{"XADD",          dlqStreamKey(task.RestaurantID, task.BranchID),
                     "MAXLEN",        "~",
                     "5000",          "*",
                     "task_id",       task.TaskID,
                     "job_id",        task.JobID,
                     "restaurant_id", task.RestaurantID,
                     "branch_id",     task.BranchID,
                     "printer_id",    task.PrinterID,
                     "attempts",      std::to_string(task.Attempts),
                     "error_message", errorMessage,
                     "created_at_utc", now};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(deadLetter));
  if (!r) co_return Fail(std::move(r).error());
  static const detail::Script kScript(scripts::kFailTask);
  Command fail = detail::scriptArgs({taskKey(task.TaskID), unsettledJobsKey(), rowOutcomesKey()},
                                    {now, errorMessage, task.JobID, millisText(at), rowIDText(task),
                                     rowOutcomeText(at, "failed", errorMessage)});
  r = co_await pool_->DoScript(ctx, kScript.sha, kScript.body, std::move(fail));
  if (!r) co_return Fail(std::move(r).error());
  if (Status st = co_await ackTaskStream(ctx, task); !st) co_return st;
  if (!claimedEntryID.empty() && claimedEntryID != platform::TrimSpace(task.StreamID)) {
    // The entry a claim took for a task that had used up its attempts; its result does not matter, as
    // the task is final already.
    Command ack{"XACK", streamKey(task.RestaurantID, task.BranchID, task.PrinterID), std::string(kDispatchGroup),
                claimedEntryID};
    (void)co_await pool_->Do(ctx, std::move(ack));
  }
  co_return co_await refreshJobStatus(ctx, task.JobID);
}

asio::awaitable<Status> Client::refreshJobStatus(const Context& ctx, std::string jobID) {
  for (int round = 0; round < kMaxConflictRounds; ++round) {
    // The job's task IDs and their hashes in one round trip.
    static const detail::Script kLoad(scripts::kLoadJobTasks);
    Command load = detail::scriptArgs({jobTasksSetKey(jobID)}, {taskKey("")});
    Result<Reply> loaded = co_await pool_->DoScript(ctx, kLoad.sha, kLoad.body, std::move(load));
    if (!loaded) co_return Fail(std::move(loaded).error());
    if (loaded->type != Reply::Type::kArray || loaded->elements.size() % 2 != 0) {
      co_return Fail(Error::WithCause(fmt::format("refresh of job {}: unexpected reply from redis", jobID),
                                      Error(kServerError)));
    }

    // Which tasks load is judged here, with the one decoder; their statuses are counted by the script
    // at the moment it writes the job, so a concurrent outcome can never be overwritten by an older count.
    const std::size_t n = loaded->elements.size() / 2;
    std::vector<std::string> keys{jobKey(jobID), jobTasksSetKey(jobID), unsettledJobsKey()};
    std::vector<std::string> args{detail::timeText(Time::Now()), std::to_string(n)};
    keys.reserve(3 + n);
    args.reserve(3 + n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& taskID = loaded->elements[2 * i].str;
      Fields fields = fieldsFromReply(loaded->elements[2 * i + 1]);
      const bool loads = !fields.empty() && decodeTask(fields).has_value();
      keys.push_back(taskKey(taskID));
      args.emplace_back(loads ? "1" : "0");
    }
    args.push_back(jobID);
    static const detail::Script kScript(scripts::kRefreshJob);
    Command refresh = detail::scriptArgs(std::move(keys), std::move(args));
    Result<Reply> r = co_await pool_->DoScript(ctx, kScript.sha, kScript.body, std::move(refresh));
    if (!r) co_return Fail(std::move(r).error());
    if (r->integer == 1) co_return Status{};
    // A task joined the job since its set was read: read again.
  }
  co_return Fail(Error(fmt::format("refresh of job {} kept conflicting with new tasks", jobID)));
}

// ---------------------------------------------------------------------------------------------
// Settling

asio::awaitable<Result<std::vector<std::string>>> Client::UnsettledJobs(const Context& ctx,
                                                                       std::chrono::milliseconds olderThan,
                                                                       std::int64_t limit) {
  const std::string until = millisText(Time::Now().Add(-olderThan));
  Command range{"ZRANGE", unsettledJobsKey(), "-inf", "(" + until, "BYSCORE", "LIMIT", "0", std::to_string(limit)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(range));
  if (!r) co_return Fail(std::move(r).error());
  std::vector<std::string> jobs;
  jobs.reserve(r->elements.size());
  for (Reply& e : r->elements) jobs.push_back(std::move(e.str));
  co_return jobs;
}

asio::awaitable<Status> Client::SettleJob(const Context& ctx, std::string jobID) {
  co_return co_await refreshJobStatus(ctx, std::move(jobID));
}

asio::awaitable<Result<std::vector<RowOutcome>>> Client::PendingRowOutcomes(const Context& ctx,
                                                                           std::chrono::milliseconds olderThan,
                                                                           std::int64_t limit) {
  Command scan{"HSCAN", rowOutcomesKey(), "0", "COUNT", std::to_string(limit)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(scan));
  if (!r) co_return Fail(std::move(r).error());
  std::vector<RowOutcome> outcomes;
  if (r->elements.size() < 2) co_return outcomes;
  const auto& flat = r->elements[1].elements;
  const std::int64_t until = Time::Now().Add(-olderThan).UnixMilli();
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    std::int64_t row = 0;
    if (!parseInt(flat[i].str, row) || row <= 0) continue;
    // "<ms>\t<status>\t<reason>"; the reason may hold anything after the second tab.
    const std::string& v = flat[i + 1].str;
    auto tab1 = v.find('\t');
    auto tab2 = tab1 == std::string::npos ? std::string::npos : v.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    std::int64_t at = 0;
    if (!parseInt(std::string_view(v).substr(0, tab1), at) || at >= until) continue;
    RowOutcome o;
    o.RowID = row;
    o.Completed = std::string_view(v).substr(tab1 + 1, tab2 - tab1 - 1) == "completed";
    o.Reason = v.substr(tab2 + 1);
    outcomes.push_back(std::move(o));
  }
  co_return outcomes;
}

asio::awaitable<Status> Client::ForgetRowOutcome(const Context& ctx, std::int64_t rowID, bool completed) {
  static const detail::Script kScript(scripts::kForgetRowOutcome);
  Command forget = detail::scriptArgs({rowOutcomesKey()}, {std::to_string(rowID), completed ? "completed" : "failed"});
  Result<Reply> r = co_await pool_->DoScript(ctx, kScript.sha, kScript.body, std::move(forget));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

}  // namespace orvanta::redis
