// Claiming tasks from the dispatch streams, and the outcomes of delivered tasks.
//
// Writes of every outcome are ordered so that a command failing midway never loses a task: the new
// state (a new dispatch entry, a final status, a dead letter) is written before the old dispatch
// entry is acknowledged. Until that acknowledgement the old entry stays pending in the consumer group
// and is taken over after its lease, so a task is always either pending on a dispatch stream or final.
// Each claim and each outcome is one script (internal/redis/dispatch_scripts.h), so none of them
// interleaves with another client's commands: two claims of one task each count an attempt, and two
// tasks of one job finishing at the same moment each recount the job from what the other wrote.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/parse.h"
#include "internal/platform/strings.h"
#include "internal/redis/conn.h"
#include "internal/redis/decode.h"
#include "internal/redis/dispatch_scripts.h"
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

// A dispatch script: the shared prelude and its own body, joined once.
struct DispatchScript {
  // text is declared before script because members are initialised in declaration order and script
  // is built from text. Swapping the two declarations would build the script from a string that
  // does not exist yet.
  explicit DispatchScript(std::string_view body)
      : text(std::string(scripts::kDispatchPrelude) + std::string(body)), script(text) {}
  std::string text;
  detail::Script script;
};

// The script is built on the first call and lives until the program ends; the language makes that
// first initialisation happen once even when threads race for it. Callers hold the returned
// reference across a co_await, so it must not point at anything shorter-lived. The four accessors
// below work the same way.
const detail::Script& claimScript() {
  static const DispatchScript s(scripts::kClaimBody);
  return s.script;
}
const detail::Script& finishScript() {
  static const DispatchScript s(scripts::kFinishBody);
  return s.script;
}
const detail::Script& recountScript() {
  static const DispatchScript s(scripts::kRecountBody);
  return s.script;
}
const detail::Script& timersScript() {
  static const DispatchScript s(scripts::kTimersBody);
  return s.script;
}
const detail::Script& backupScript() {
  static const DispatchScript s(scripts::kBackupBody);
  return s.script;
}

// The cast drops the fraction of a millisecond: 1,999,999 ns becomes "1", and a positive duration
// under 1 ms becomes "0".
std::string millisOf(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Wraps kServerError as the cause, the same one used for error replies, so a reply of the wrong
// shape and an error from the server share one underlying error.
Error unexpectedReply(std::string_view what) {
  return Error::WithCause(fmt::format("{}: unexpected reply from redis", what), Error(kServerError));
}

// A claim's reply (see dispatch_scripts.h) as a result.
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

// Builds the arguments the dispatch scripts share, by position: indexes 0 to 5 are general, 6 to 9
// describe the claim, 10 is the outbox flag. A caller's own arguments are appended from index 11
// on. Adding or moving an entry here shifts what the scripts and refreshJobStatus find at each
// position.
std::vector<std::string> Client::dispatchArgs(const Time& now, const ClaimRequest* claim) const {
  std::vector<std::string> args{std::string(kKeyPrefix),        std::string(kDispatchGroup), detail::timeText(now),
                                millisText(now),                std::string(wakeChannel()),  wakePrefix_};
  if (claim == nullptr) {
    // Without a claim the four places are still filled, so the outbox flag stays at index 10. The
    // empty first place, against "1" below, says that no claim is asked for.
    args.insert(args.end(), {"", "", "0", ""});
  } else {
    // The lease goes out twice, as a length and as an end time: 30 s gives "30000" and the text of
    // now plus 30 s. The end is counted from the caller's now, so it agrees with the other times
    // in the same call.
    const auto leaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(claim->Lease).count();
    args.insert(args.end(),
                {"1", claim->Consumer, std::to_string(leaseMs), detail::timeText(now.Add(claim->Lease))});
  }
  args.emplace_back(outbox_ ? "1" : "");
  return args;
}

// ---------------------------------------------------------------------------------------------
// Claiming

asio::awaitable<Result<ClaimResult>> Client::Claim(const Context& ctx, ClaimRequest request) {
  // The clock is read once. The script's arguments and the result built from its reply both use
  // this value, so the lease end returned is the one that was sent.
  const Time now = Time::Now();
  std::string stream = streamKey(request.RestaurantID, request.BranchID, request.PrinterID);
  Command claim = detail::scriptArgs({std::move(stream)}, dispatchArgs(now, &request));
  const detail::Script& script = claimScript();
  Result<Reply> r = co_await pool_->DoScript(ctx, script.Sha, script.Body, std::move(claim));
  if (!r) co_return Fail(std::move(r).error());
  co_return claimFromReply(*r, now, now.Add(request.Lease));
}

// A narrower form of Claim that keeps only the task. An empty result covers both nothing to claim
// and a dead-lettered task; a caller that needs to tell them apart, or needs NextDue, has to use
// Claim.
asio::awaitable<Result<std::optional<types::PrinterTask>>> Client::ClaimNextTask(const Context& ctx,
                                                                                 std::string restaurantID,
                                                                                 std::string branchID,
                                                                                 std::string printerID,
                                                                                 std::string consumer,
                                                                                 std::chrono::nanoseconds lease) {
  ClaimRequest request{std::move(restaurantID), std::move(branchID), std::move(printerID), std::move(consumer),
                       lease};
  Result<ClaimResult> claimed = co_await Claim(ctx, std::move(request));
  if (!claimed) co_return Fail(std::move(claimed).error());
  co_return std::move(claimed->Task);
}

// ---------------------------------------------------------------------------------------------
// Outcomes

asio::awaitable<FinishResult> Client::FinishTask(const Context& ctx, std::string taskID, Outcome outcome,
                                                 std::string errorMessage, std::optional<ClaimRequest> next) {
  // Indexed by the numeric value of Outcome, so the order here must follow the enum's declaration.
  // Reordering either one alone would send the script a different operation.
  static constexpr std::string_view kOps[] = {"complete", "retry", "fail", "requeue", "return"};
  FinishResult result;
  const Time now = Time::Now();
  // When next is given, its consumer and lease fill the claim places, so one script run both
  // finishes this task and claims the following one. The operation and the error message follow at
  // indexes 11 and 12.
  std::vector<std::string> args = dispatchArgs(now, next ? &*next : nullptr);
  args.emplace_back(kOps[static_cast<int>(outcome)]);
  args.push_back(std::move(errorMessage));
  // The stream key is only read when a claim is asked for; the task's own hash names the streams of
  // its outcome.
  std::string claimStream = next ? streamKey(next->RestaurantID, next->BranchID, next->PrinterID) : taskKey(taskID);
  // Two keys are passed in either case, so the task's key keeps the second place. Without a next
  // claim both are the task's key.
  Command finish = detail::scriptArgs({std::move(claimStream), taskKey(taskID)}, std::move(args));
  const detail::Script& script = finishScript();
  Result<Reply> r = co_await pool_->DoScript(ctx, script.Sha, script.Body, std::move(finish));
  if (!r) {
    result.Err = Fail(std::move(r).error());
    co_return result;
  }
  if (r->Type != Reply::Type::kArray || r->Elements.empty()) {
    result.Err = Fail(unexpectedReply("task outcome"));
    co_return result;
  }
  const std::int64_t code = r->Elements[0].Integer;
  if (code == -1) {
    result.Err = Fail(Error(kTaskNotFound));
    co_return result;
  }
  if (code == -2) {
    // The decoder's own error is preferred. If it accepts the hash, a general error naming the
    // task is returned instead, so this code never ends as a success.
    Result<types::PrinterTask> task =
        r->Elements.size() > 1 ? decodeTask(fieldsFromReply(r->Elements[1])) : Fail(unexpectedReply("task outcome"));
    result.Err = task ? Fail(Error(fmt::format("task {} does not decode", taskID))) : Fail(std::move(task).error());
    co_return result;
  }
  // Code 2 means the task reached its end and 0 that it was queued again. Any other code that gets
  // this far leaves both flags false.
  result.Final = code == 2;
  result.Requeued = code == 0;
  // Tells this process's listener, if one is set, about the entry the script added; the second
  // element is passed on as it came.
  if (result.Requeued && r->Elements.size() > 1 && wakeListener_ != nullptr) wakeListener_->EntryAdded(r->Elements[1].Str);
  // A string in the fourth place is an error raised after the verdict. Final and Requeued are
  // already set and stay set beside Err, and Next is left unset.
  if (r->Elements.size() > 3 && r->Elements[3].Type == Reply::Type::kString) {
    result.Err = Fail(Error::WithCause(r->Elements[3].Str, Error(kServerError)));
    co_return result;
  }
  // A failure of the next claim lands in Next and not in Err, so the finished task's outcome still
  // reads as recorded.
  if (next && r->Elements.size() > 2) result.Next = claimFromReply(r->Elements[2], now, now.Add(next->Lease));
  co_return result;
}

asio::awaitable<Status> Client::MarkTaskCompleted(const Context& ctx, std::string taskID) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kCompleted, {}, std::nullopt);
  co_return std::move(r.Err);
}

asio::awaitable<Status> Client::RequeueTask(const Context& ctx, std::string taskID, std::string errorMessage) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kRequeue, std::move(errorMessage), std::nullopt);
  co_return std::move(r.Err);
}

// Sends the retry operation, so the script decides whether the task gets another attempt. Final is
// true when it answered that the task is over.
asio::awaitable<MarkFailedResult> Client::MarkTaskFailed(const Context& ctx, std::string taskID,
                                                         std::string errorMessage) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kRetry, std::move(errorMessage), std::nullopt);
  MarkFailedResult result;
  result.Final = r.Final;
  result.Err = std::move(r.Err);
  co_return result;
}

// Sends the fail operation where MarkTaskFailed sends retry. Only the error comes back, not the
// Final flag.
asio::awaitable<Status> Client::ForceFailTask(const Context& ctx, std::string taskID, std::string errorMessage) {
  FinishResult r = co_await FinishTask(ctx, std::move(taskID), Outcome::kFailed, std::move(errorMessage), std::nullopt);
  co_return std::move(r.Err);
}

asio::awaitable<Status> Client::refreshJobStatus(const Context& ctx, std::string jobID) {
  std::vector<std::string> args = dispatchArgs(Time::Now(), nullptr);
  // Index 6 is the first claim place, empty because no claim is asked for, and this script takes
  // the job's id there. The number depends on the order in dispatchArgs and must change with it.
  args[6] = jobID;
  Command recount = detail::scriptArgs({jobKey(jobID)}, std::move(args));
  const detail::Script& script = recountScript();
  Result<Reply> r = co_await pool_->DoScript(ctx, script.Sha, script.Body, std::move(recount));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// Timers and backups

asio::awaitable<Result<TimerPass>> Client::RunTimers(const Context& ctx, std::chrono::nanoseconds lease,
                                                     std::int64_t limit) {
  std::vector<std::string> args = dispatchArgs(Time::Now(), nullptr);
  args.push_back(millisOf(lease));
  args.push_back(std::to_string(limit));
  Command run = detail::scriptArgs({deadlinesKey(), scheduledKey()}, std::move(args));
  const detail::Script& script = timersScript();
  Result<Reply> r = co_await pool_->DoScript(ctx, script.Sha, script.Body, std::move(run));
  if (!r) co_return Fail(std::move(r).error());
  if (r->IsError()) co_return Fail(Error::WithCause(r->Str, Error(kServerError)));
  if (r->Type != Reply::Type::kArray || r->Elements.size() != 2) co_return Fail(unexpectedReply("timers"));
  TimerPass pass;
  // The first element lists one stream for each entry fired, so three elements make Fired 3. The
  // second element is the number expired.
  for (const Reply& stream : r->Elements[0].Elements) {
    if (wakeListener_ != nullptr) wakeListener_->EntryAdded(stream.Str);
    ++pass.Fired;
  }
  pass.Expired = r->Elements[1].Integer;
  co_return pass;
}

// Walks the set with SSCAN until the cursor returns to "0". COUNT is only a hint and a page may be
// empty before the end, so the cursor alone ends the loop. SSCAN may return a member twice, so the
// list can hold duplicates.
asio::awaitable<Result<std::vector<BackupPrinter>>> Client::BackupPrinters(const Context& ctx) {
  std::vector<BackupPrinter> printers;
  std::string cursor = "0";
  do {
    Command scan{"SSCAN", backupPrintersKey(), cursor, "COUNT", "500"};
    Result<Reply> page = co_await pool_->Do(ctx, std::move(scan));
    if (!page) co_return Fail(std::move(page).error());
    if (page->Elements.size() != 2) co_return Fail(unexpectedReply("backup printers"));
    cursor = page->Elements[0].Str;
    for (const Reply& member : page->Elements[1].Elements) {
      std::string_view m = member.Str;
      auto first = m.find('\t');
      // When there is no first tab the search is skipped, because npos + 1 wraps to 0 and would
      // start again from the beginning.
      auto second = first == std::string_view::npos ? first : m.find('\t', first + 1);
      if (second == std::string_view::npos) continue;
      // For "r1\tb2\tp3" the tabs are at 2 and 5, which gives "r1", then two characters from 3,
      // "b2", then "p3" from 6. A further tab would stay in the printer's id.
      printers.push_back({std::string(m.substr(0, first)), std::string(m.substr(first + 1, second - first - 1)),
                          std::string(m.substr(second + 1))});
    }
  } while (cursor != "0");
  co_return printers;
}

asio::awaitable<Result<std::vector<std::string>>> Client::MoveToBackup(const Context& ctx, const BackupPrinter& printer,
                                                                       std::chrono::nanoseconds after,
                                                                       std::chrono::nanoseconds lease,
                                                                       std::int64_t limit) {
  std::vector<std::string> args = dispatchArgs(Time::Now(), nullptr);
  // These follow the shared arguments, at indexes 11 to 16, in the order the script reads them.
  args.insert(args.end(), {printer.RestaurantID, printer.BranchID, printer.PrinterID, millisOf(after), millisOf(lease),
                           std::to_string(limit)});
  Command move = detail::scriptArgs({streamKey(printer.RestaurantID, printer.BranchID, printer.PrinterID)},
                                    std::move(args));
  const detail::Script& script = backupScript();
  Result<Reply> r = co_await pool_->DoScript(ctx, script.Sha, script.Body, std::move(move));
  if (!r) co_return Fail(std::move(r).error());
  if (r->IsError()) co_return Fail(Error::WithCause(r->Str, Error(kServerError)));
  if (r->Type != Reply::Type::kArray || r->Elements.size() != 2) co_return Fail(unexpectedReply("backup"));
  std::vector<std::string> moved;
  for (const Reply& id : r->Elements[1].Elements) moved.push_back(id.Str);
  // One call covers the whole batch, since the reply names a single stream for the moved tasks.
  // Nothing moved means no call.
  if (!moved.empty() && wakeListener_ != nullptr) wakeListener_->EntryAdded(r->Elements[0].Str);
  co_return moved;
}

// ---------------------------------------------------------------------------------------------
// Settling

asio::awaitable<Result<std::vector<std::string>>> Client::UnsettledJobs(const Context& ctx,
                                                                       std::chrono::milliseconds olderThan,
                                                                       std::int64_t limit) {
  const std::string until = millisText(Time::Now().Add(-olderThan));
  // The "(" makes the upper bound exclusive. With the clock at 100000 and olderThan 30000 the
  // bound is "(70000", so a job scored 69999 is returned and one scored 70000 is not. Scores
  // ascend, so the limit keeps the oldest jobs.
  Command range{"ZRANGE", unsettledJobsKey(), "-inf", "(" + until, "BYSCORE", "LIMIT", "0", std::to_string(limit)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(range));
  if (!r) co_return Fail(std::move(r).error());
  std::vector<std::string> jobs;
  jobs.reserve(r->Elements.size());
  for (Reply& e : r->Elements) jobs.push_back(std::move(e.Str));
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
  // Reads one page from the start of the hash. COUNT is a hint, so the result can exceed limit,
  // and a page need not cover a large hash.
  Command scan{"HSCAN", rowOutcomesKey(), "0", "COUNT", std::to_string(limit)};
  Result<Reply> r = co_await pool_->Do(ctx, std::move(scan));
  if (!r) co_return Fail(std::move(r).error());
  std::vector<RowOutcome> outcomes;
  if (r->Elements.size() < 2) co_return outcomes;
  const auto& flat = r->Elements[1].Elements;
  const std::int64_t until = Time::Now().Add(-olderThan).UnixMilli();
  // HSCAN returns fields and values in one flat list, the row's id followed by its outcome. The
  // bound on i + 1 keeps an unpaired last element from being read past the end.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::optional<std::int64_t> row = platform::ParseInt64(flat[i].Str);
    if (!row || *row <= 0) continue;
    // "<ms>\t<status>\t<reason>"; the reason may hold anything after the second tab.
    const std::string& v = flat[i + 1].Str;
    auto tab1 = v.find('\t');
    auto tab2 = tab1 == std::string::npos ? std::string::npos : v.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::optional<std::int64_t> at = platform::ParseInt64(std::string_view(v).substr(0, tab1));
    // An outcome recorded exactly at the bound counts as too young, as in UnsettledJobs.
    if (!at || *at >= until) continue;
    RowOutcome o;
    o.RowID = *row;
    // For "1700\tfailed\tno paper" the tabs are at 4 and 11, so the status is the six characters
    // from 5. Any status other than "completed" leaves Completed false.
    o.Completed = std::string_view(v).substr(tab1 + 1, tab2 - tab1 - 1) == "completed";
    o.Reason = v.substr(tab2 + 1);
    outcomes.push_back(std::move(o));
  }
  co_return outcomes;
}

asio::awaitable<Status> Client::ForgetRowOutcome(const Context& ctx, std::int64_t rowID, bool completed) {
  // Built from its body alone, without the dispatch prelude, so its arguments do not follow the
  // layout of dispatchArgs.
  static const detail::Script kScript(scripts::kForgetRowOutcome);
  // RowOutcome keeps only a flag, so the flag is turned back into a status word here, with
  // "completed" spelled as PendingRowOutcomes compares it.
  Command forget = detail::scriptArgs({rowOutcomesKey()}, {std::to_string(rowID), completed ? "completed" : "failed"});
  Result<Reply> r = co_await pool_->DoScript(ctx, kScript.Sha, kScript.Body, std::move(forget));
  if (!r) co_return Fail(std::move(r).error());
  co_return Status{};
}

}  // namespace orvanta::redis
