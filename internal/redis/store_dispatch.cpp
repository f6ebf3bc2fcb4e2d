// Claiming tasks from the dispatch streams, and the outcomes of delivered tasks.
//
// Writes of every outcome are ordered so that a command failing midway never loses a task: the new
// state (a new dispatch entry, a final status, a dead letter) is written before the old dispatch
// entry is acknowledged. Until that acknowledgement the old entry stays pending in the consumer group
// and is taken over after its lease, so a task is always either pending on a dispatch stream or final.
// Each claim and each outcome is one script (internal/redis/lua), so none of them
// interleaves with another client's commands: two claims of one task each count an attempt, and two
// tasks of one job finishing at the same moment each recount the job from what the other wrote.

#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/parse.h"
#include "internal/platform/strings.h"
#include "internal/redis/commands.h"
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

// A time as milliseconds since the epoch, the score of the unsettled jobs.
std::string millisText(const Time& t) { return std::to_string(t.UnixMilli()); }


// Wraps kServerError as the cause, the same one used for error replies, so a reply of the wrong
// shape and an error from the server share one underlying error.
Error unexpectedReply(std::string_view what) {
  return Error::WithCause(fmt::format("{}: unexpected reply from redis", what), Error(kServerError));
}

// A claim's reply (lua/includes/claim_next.lua) as a result.
Result<ClaimResult> claimFromReply(const Reply& r, const Time& now, const Time& leaseEnd) {
  // FinishTask passes in an element of its own reply, so an error can arrive here nested inside an
  // outer reply that was itself a success.
  if (r.IsError()) return Fail(Error::WithCause(r.Str, Error(kServerError)));
  // Two elements are enough for the cases below that read Elements[1]. Only a successful claim
  // reads further, and it checks for four itself.
  if (r.Type != Reply::Type::kArray || r.Elements.size() < 2) return Fail(unexpectedReply("claim"));
  ClaimResult result;
  // The first element is the script's verdict: 1 a task was claimed, 0 nothing was, 2 nothing was
  // and a dead letter was written, -1 the task is unknown, -2 its payload does not decode. A
  // claimed task comes as {1, stream id, attempts, task hash}.
  switch (r.Elements[0].Integer) {
    case 1: {
      if (r.Elements.size() < 4) return Fail(unexpectedReply("claim"));
      Result<types::PrinterTask> task = decodeTask(fieldsFromReply(r.Elements[3]));
      if (!task) return Fail(std::move(task).error());
      // The fields a claim changes are set here over whatever the hash said. now and leaseEnd must
      // be the values the script was given, or the task returned would differ from the one stored.
      task->Status = "dispatched";
      task->Attempts = r.Elements[2].Integer;
      task->UpdatedAtUTC = now;
      task->LeasedUntilUTC = leaseEnd;
      task->StreamID = r.Elements[1].Str;
      result.Task = std::move(*task);
      return result;
    }
    case 2:
      result.DeadLettered = true;
      [[fallthrough]];
    case 0:
      // A negative number means there is no next due time, and NextDue keeps its default. For
      // example 1500 sets 1500 ms and 0 sets zero, while -1 sets nothing.
      if (r.Elements[1].Integer >= 0) result.NextDue = std::chrono::milliseconds(r.Elements[1].Integer);
      return result;
    case -1:
      return Fail(Error(kTaskNotFound));
    case -2: {
      // The script judged the payload undecodable; the decoder gives the error in its own words.
      Result<types::PrinterTask> task = decodeTask(fieldsFromReply(r.Elements[1]));
      if (!task) return Fail(std::move(task).error());
      // Reached when the decoder accepts what the script rejected. The claim still has to fail,
      // since the script handed out no task.
      return Fail(Error(fmt::format("task {} does not decode", task->TaskID)));
    }
    default:
      return Fail(unexpectedReply("claim"));
  }
}

}  // namespace

std::vector<std::string> Client::DispatchArgs(const Time& now, std::string_view restaurantID,
                                             std::string_view branchID, const ClaimRequest* claim) const {
  std::vector<std::string> args{std::string(kDispatchGroup), detail::timeText(now),      millisText(now),
                                wakeChannel(restaurantID, branchID), wakePrefix_,                outbox_ ? "1" : "",
                                std::string(restaurantID),   std::string(branchID)};
  if (claim == nullptr) {
    args.insert(args.end(), {"", "", "0", ""});
  } else {
    const auto leaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(claim->Lease).count();
    args.insert(args.end(),
                {"1", claim->Consumer, std::to_string(leaseMs), detail::timeText(now.Add(claim->Lease))});
  }
  return args;
}

void Client::Announce(std::string_view streamKey) const {
  if (wakeListener_ != nullptr) wakeListener_->EntryAdded(streamKey);
}

// ---------------------------------------------------------------------------------------------
// Claiming

asio::awaitable<Result<ClaimResult>> Client::claimOnce(const Context& ctx, const ClaimRequest& request) {
  const Time now = Time::Now();
  const BranchKeys k = keysOf(request.RestaurantID, request.BranchID);
  std::vector<std::string> keys = DispatchScriptKeys(k);
  keys.push_back(k.Stream(request.PrinterID));
  std::vector<std::string> args = DispatchArgs(now, request.RestaurantID, request.BranchID, &request);
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kClaim, std::move(keys), std::move(args));
  if (!r) co_return Fail(std::move(r).error());
  co_return claimFromReply(*r, now, now.Add(request.Lease));
}

asio::awaitable<Result<ClaimResult>> Client::Claim(const Context& ctx, ClaimRequest request) {
  watch(request.RestaurantID, request.BranchID, keysOf(request.RestaurantID, request.BranchID).Stream(request.PrinterID));
  Result<ClaimResult> first = co_await claimOnce(ctx, request);
  Result<ClaimResult> claimed = co_await passOverMissing(ctx, request, std::move(first));
  if (claimed && claimed->Task) noteTask(*claimed->Task);
  co_return claimed;
}

asio::awaitable<Result<ClaimResult>> Client::passOverMissing(const Context& ctx, const ClaimRequest& request,
                                                              Result<ClaimResult> claimed) {
  // An entry naming a task without a hash stays pending (taken over again after the lease); the task
  // behind it is claimed at once rather than a poll later. When nothing is behind it, the claim gives
  // "task not found" as before.
  constexpr int kPassOver = 8;
  if (claimed || !claimed.error().Is(kTaskNotFound)) co_return claimed;
  for (int i = 0; i < kPassOver; ++i) {
    Result<ClaimResult> next = co_await claimOnce(ctx, request);
    if (next && !next->Task && !next->DeadLettered) break;
    if (!next && next.error().Is(kTaskNotFound)) continue;
    co_return next;
  }
  co_return claimed;
}

asio::awaitable<Result<std::optional<types::PrinterTask>>> Client::ClaimNextTask(const Context& ctx,
                                                                                 std::string restaurantID,
                                                                                 std::string branchID,
                                                                                 std::string printerID,
                                                                                 std::string consumer,
                                                                                 std::chrono::nanoseconds lease) {
  ClaimRequest request{std::move(restaurantID), std::move(branchID), std::move(printerID), std::move(consumer),
                       lease};
  Result<ClaimResult> claimed = co_await claimOnce(ctx, request);
  if (!claimed) co_return Fail(std::move(claimed).error());
  if (claimed->Task) noteTask(*claimed->Task);
  co_return std::move(claimed->Task);
}

// ---------------------------------------------------------------------------------------------
// Outcomes

asio::awaitable<FinishResult> Client::FinishTask(const Context& ctx, std::string taskID, Outcome outcome,
                                                 std::string errorMessage, std::optional<ClaimRequest> next,
                                                 std::string restaurantID, std::string branchID) {
  static constexpr std::string_view kOps[] = {"complete", "retry", "fail", "requeue", "return"};
  FinishResult result;
  // The script is given the keys of the task's branch: a worker's task is of the branch it claims
  // from; otherwise the task hash says which on one Redis, and the caller on a cluster (where a task's
  // key names its branch, so only a caller that names it finds the task).
  if (next) {
    restaurantID = next->RestaurantID;
    branchID = next->BranchID;
  } else if (layout_ == KeyLayout::kCluster) {
    if (restaurantID.empty() && branchID.empty()) std::tie(restaurantID, branchID) = branchOfTask(taskID);
  } else {
    Command where{"HMGET", keysOf("", "").Task(taskID), "restaurant_id", "branch_id"};
    Result<Reply> w = co_await pool_->Do(ctx, std::move(where));
    if (!w) {
      result.Recorded = Fail(std::move(w).error());
      co_return result;
    }
    if (w->Elements.size() == 2) {
      restaurantID = w->Elements[0].Str;
      branchID = w->Elements[1].Str;
    }
  }
  const Time now = Time::Now();
  std::optional<Result<Reply>> reply;
  bool claimWith = next.has_value();
  for (int attempt = 0; attempt < 2; ++attempt) {
    claimWith = next && next->RestaurantID == restaurantID && next->BranchID == branchID;
    const BranchKeys k = keysOf(restaurantID, branchID);
    std::vector<std::string> keys = DispatchScriptKeys(k);
    keys.push_back(claimWith ? k.Stream(next->PrinterID) : keys[3]);
    keys.push_back(k.Task(taskID));
    std::vector<std::string> args = DispatchArgs(now, restaurantID, branchID, claimWith ? &*next : nullptr);
    args.emplace_back(kOps[static_cast<int>(outcome)]);
    args.push_back(errorMessage);
    reply = co_await RunScript(*pool_, ctx, scripts::kFinish, std::move(keys), std::move(args));
    const Result<Reply>& r = *reply;
    // A task of another branch than the one guessed: again with its own branch's keys.
    if (!r || r->Type != Reply::Type::kArray || r->Elements.size() != 3 || r->Elements[0].Integer != -3) break;
    restaurantID = r->Elements[1].Str;
    branchID = r->Elements[2].Str;
  }
  Result<Reply>& r = *reply;
  if (!r) {
    result.Recorded = Fail(std::move(r).error());
    co_return result;
  }
  if (r->Type != Reply::Type::kArray || r->Elements.empty() || r->Elements[0].Integer == -3) {
    result.Recorded = Fail(unexpectedReply("task outcome"));
    co_return result;
  }
  const std::int64_t code = r->Elements[0].Integer;
  if (code == -1) {
    result.Recorded = Fail(Error(kTaskNotFound));
    co_return result;
  }
  if (code == -2) {
    Result<types::PrinterTask> task =
        r->Elements.size() > 1 ? decodeTask(fieldsFromReply(r->Elements[1])) : Fail(unexpectedReply("task outcome"));
    result.Recorded =
        task ? Fail(Error(fmt::format("task {} does not decode", taskID))) : Fail(std::move(task).error());
    co_return result;
  }
  result.Final = code == 2;
  result.Requeued = code == 0;
  if (result.Requeued && r->Elements.size() > 1) Announce(r->Elements[1].Str);
  if (r->Elements.size() > 3 && r->Elements[3].Type == Reply::Type::kString) {
    result.Recorded = Fail(Error::WithCause(r->Elements[3].Str, Error(kServerError)));
    co_return result;
  }
  if (next && claimWith && r->Elements.size() > 2) {
    result.Next = co_await passOverMissing(ctx, *next, claimFromReply(r->Elements[2], now, now.Add(next->Lease)));
    if (*result.Next && (*result.Next)->Task) noteTask(*(*result.Next)->Task);
  } else if (next) {
    // The task was of another branch than the stream to claim from: the claim is a step of its own.
    result.Next = co_await Claim(ctx, *next);
  }
  co_return result;
}

asio::awaitable<Status> Client::MarkTaskCompleted(const Context& ctx, std::string taskID) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kCompleted, {}, std::nullopt);
  co_return std::move(r.Recorded);
}

asio::awaitable<Status> Client::RequeueTask(const Context& ctx, std::string taskID, std::string errorMessage) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kRequeue, std::move(errorMessage), std::nullopt);
  co_return std::move(r.Recorded);
}

asio::awaitable<MarkFailedResult> Client::MarkTaskFailed(const Context& ctx, std::string taskID,
                                                         std::string errorMessage) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kRetry, std::move(errorMessage), std::nullopt);
  MarkFailedResult result;
  result.Final = r.Final;
  result.Err = std::move(r.Recorded);
  co_return result;
}

asio::awaitable<Status> Client::ForceFailTask(const Context& ctx, std::string taskID, std::string errorMessage) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kFailed, std::move(errorMessage), std::nullopt);
  co_return std::move(r.Recorded);
}

asio::awaitable<Status> Client::refreshJobStatus(const Context& ctx, std::string jobID) {
  // The recount is given the keys of the job's branch, which its hash names.
  Result<std::pair<std::string, std::string>> branch = co_await branchOfJob(ctx, jobID);
  if (!branch) co_return Fail(std::move(branch).error());
  Command where{"HMGET", keysOf(branch->first, branch->second).Job(jobID), "restaurant_id", "branch_id"};
  Result<Reply> w = co_await pool_->Do(ctx, std::move(where));
  if (!w) co_return Fail(std::move(w).error());
  std::string restaurantID, branchID;
  if (w->Elements.size() == 2) {
    restaurantID = w->Elements[0].Str;
    branchID = w->Elements[1].Str;
  }
  const BranchKeys k = keysOf(restaurantID, branchID);
  std::vector<std::string> keys = DispatchScriptKeys(k);
  keys.push_back(k.Job(jobID));
  keys.push_back(k.JobTasks(jobID));
  std::vector<std::string> args = DispatchArgs(Time::Now(), restaurantID, branchID, nullptr);
  args[8] = std::move(jobID);
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kRecount, std::move(keys), std::move(args));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// Settling

namespace {

// "<ms>\t<status>\t<reason>" of a row outcome recorded before `until`; the reason may hold anything
// after the second tab.
std::optional<RowOutcome> rowOutcomeOf(const std::string& field, const std::string& v, std::int64_t until) {
  const std::optional<std::int64_t> row = platform::ParseInt64(field);
  if (!row || *row <= 0) return std::nullopt;
  auto tab1 = v.find('\t');
  auto tab2 = tab1 == std::string::npos ? std::string::npos : v.find('\t', tab1 + 1);
  if (tab2 == std::string::npos) return std::nullopt;
  const std::optional<std::int64_t> at = platform::ParseInt64(std::string_view(v).substr(0, tab1));
  if (!at || *at >= until) return std::nullopt;
  RowOutcome o;
  o.RowID = *row;
  o.Completed = std::string_view(v).substr(tab1 + 1, tab2 - tab1 - 1) == "completed";
  o.Reason = v.substr(tab2 + 1);
  return o;
}

// Branches read per round of a pass over every branch.
constexpr std::size_t kBranchesPerRound = 500;

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> Client::UnsettledJobs(const Context& ctx,
                                                                       std::chrono::milliseconds olderThan,
                                                                       std::int64_t limit) {
  const std::string until = millisText(Time::Now().Add(-olderThan));
  std::vector<std::string> jobs;
  if (layout_ != KeyLayout::kCluster) {
    Command range{"ZRANGE", unsettledJobsKey(), "-inf", "(" + until, "BYSCORE", "LIMIT", "0", std::to_string(limit)};
    Result<Reply> r = co_await pool_->Do(ctx, std::move(range));
    if (!r) co_return Fail(std::move(r).error());
    jobs.reserve(r->Elements.size());
    for (Reply& e : r->Elements) jobs.push_back(std::move(e.Str));
    co_return jobs;
  }
  // Each branch's own set, read a round of branches at a time, one pipeline per shard: the branches
  // served here every time, the others over a full round.
  Result<std::vector<std::pair<std::string, std::string>>> branches =
      co_await rounds_->Unsettled.Next(*pool_, ctx, ClaimedBranches());
  if (!branches) co_return Fail(std::move(branches).error());
  for (std::size_t from = 0; from < branches->size() && static_cast<std::int64_t>(jobs.size()) < limit;
       from += kBranchesPerRound) {
    std::vector<Command> reads;
    for (std::size_t i = from; i < std::min(branches->size(), from + kBranchesPerRound); ++i) {
      const auto& [r, b] = (*branches)[i];
      reads.push_back({"ZRANGE", keysOf(r, b).UnsettledJobs(), "-inf", "(" + until, "BYSCORE", "LIMIT", "0",
                       std::to_string(limit - static_cast<std::int64_t>(jobs.size()))});
    }
    Result<std::vector<Reply>> found = co_await pool_->DoEach(ctx, std::move(reads));
    if (!found) co_return Fail(std::move(found).error());
    for (Reply& reply : *found) {
      for (Reply& e : reply.Elements) {
        if (static_cast<std::int64_t>(jobs.size()) < limit) jobs.push_back(std::move(e.Str));
      }
    }
  }
  co_return jobs;
}

// Runs the same recount that follows a replay, so a job's status is worked out by one script in
// both cases.
asio::awaitable<Status> Client::SettleJob(const Context& ctx, std::string jobID) {
  co_return co_await refreshJobStatus(ctx, std::move(jobID));
}

asio::awaitable<Result<std::vector<RowOutcome>>> Client::PendingRowOutcomes(const Context& ctx,
                                                                           std::chrono::milliseconds olderThan,
                                                                           std::int64_t limit) {
  const std::int64_t until = Time::Now().Add(-olderThan).UnixMilli();
  std::vector<RowOutcome> outcomes;
  if (layout_ != KeyLayout::kCluster) {
    Command scan{"HSCAN", rowOutcomesKey(), "0", "COUNT", std::to_string(limit)};
    Result<Reply> r = co_await pool_->Do(ctx, std::move(scan));
    if (!r) co_return Fail(std::move(r).error());
    if (r->Elements.size() < 2) co_return outcomes;
    const auto& flat = r->Elements[1].Elements;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
      if (auto o = rowOutcomeOf(flat[i].Str, flat[i + 1].Str, until)) outcomes.push_back(std::move(*o));
    }
    co_return outcomes;
  }
  Result<std::vector<std::pair<std::string, std::string>>> branches =
      co_await rounds_->Outcomes.Next(*pool_, ctx, ClaimedBranches());
  if (!branches) co_return Fail(std::move(branches).error());
  for (std::size_t from = 0; from < branches->size() && static_cast<std::int64_t>(outcomes.size()) < limit;
       from += kBranchesPerRound) {
    const std::size_t to = std::min(branches->size(), from + kBranchesPerRound);
    std::vector<Command> reads;
    for (std::size_t i = from; i < to; ++i) {
      reads.push_back({"HSCAN", keysOf((*branches)[i].first, (*branches)[i].second).RowOutcomes(), "0", "COUNT",
                       std::to_string(limit)});
    }
    Result<std::vector<Reply>> found = co_await pool_->DoEach(ctx, std::move(reads));
    if (!found) co_return Fail(std::move(found).error());
    for (std::size_t i = from; i < to; ++i) {
      const Reply& r = (*found)[i - from];
      if (r.Elements.size() < 2) continue;
      const auto& flat = r.Elements[1].Elements;
      for (std::size_t j = 0; j + 1 < flat.size() && static_cast<std::int64_t>(outcomes.size()) < limit; j += 2) {
        auto o = rowOutcomeOf(flat[j].Str, flat[j + 1].Str, until);
        if (!o) continue;
        o->RestaurantID = (*branches)[i].first;
        o->BranchID = (*branches)[i].second;
        outcomes.push_back(std::move(*o));
      }
    }
  }
  co_return outcomes;
}

asio::awaitable<Status> Client::ForgetRowOutcome(const Context& ctx, std::int64_t rowID, bool completed,
                                                 std::string_view restaurantID, std::string_view branchID) {
  // Built outside the co_await: g++ 12 mishandles a braced list inside one.
  std::vector<std::string> keys{keysOf(restaurantID, branchID).RowOutcomes()};
  std::vector<std::string> args{std::to_string(rowID), completed ? "completed" : "failed"};
  Result<Reply> r = co_await RunScript(*pool_, ctx, scripts::kForgetRowOutcome, std::move(keys), std::move(args));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

}  // namespace orvanta::redis
