/*
 * Finds the tasks whose timers are due and the printers that have a backup, and changes their
 * state only through Lua scripts run with the keys of one branch. A timer pass first reads due IDs
 * from sorted sets without removing them, then runs one script per task, which has the last word
 * on whether anything happens. A backup move likewise reads the backup's ID first and leaves the
 * decision to its script. On a cluster, both kinds of pass take their branches from a BranchRound
 * kept in the store between calls; on one Redis they read sets shared by all branches. Stream
 * entries that the fire and backup scripts add are announced through the DispatchHead.
 */
#include "internal/schedule/redis_store.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "internal/platform/embedded.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/errors.h"
#include "internal/redis/keys.h"
#include "internal/redis/script.h"

namespace orvanta::schedule {

// The files of internal/schedule/lua, built in (internal/schedule/CMakeLists.txt).
std::span<const platform::EmbeddedFile> ScheduleScriptFiles();

namespace {

namespace asio = boost::asio;
using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Time;
using redis::Reply;

// These are built during static initialisation, so ScheduleScriptFiles() must not rely on globals
// of other source files being set up already.
const redis::Script kFire(ScheduleScriptFiles(), "fire.lua");
const redis::Script kExpire(ScheduleScriptFiles(), "expire.lua");
const redis::Script kBackup(ScheduleScriptFiles(), "backup.lua");

// Truncates towards zero: 1,999,999 ns gives "1", and anything under a millisecond gives "0".
std::string MillisOf(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Carries kServerError as its cause, the same cause that error replies found in the reads below
// are given.
Error UnexpectedReply(std::string_view what) {
  return Error::WithCause(fmt::format("{}: unexpected reply from redis", what), Error(redis::kServerError));
}

// Runs a timer script for one task with the keys of the branch its hash names, and again with those
// of the branch the script reports when the hash changed branch meanwhile.
asio::awaitable<Result<Reply>> RunForTask(DispatchHead& client, const Context& ctx, const redis::Script& script,
                                          const Time& now, const std::string& taskID, std::string restaurantID,
                                          std::string branchID, std::vector<std::string> extraArgs) {
  // A placeholder, since Result needs a value from the start; the first attempt overwrites it.
  Result<Reply> r = Fail(UnexpectedReply("timers"));
  // At most one retry. If the task changes branch again in between, the second -3 reply goes back
  // to RunTimers, which neither counts it nor treats it as an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const redis::BranchKeys k(client.Layout(), restaurantID, branchID);
    // The script sees keys by position: the shared dispatch keys first, then the task's hash. They
    // are rebuilt on each attempt because they depend on the branch.
    std::vector<std::string> keys = redis::DispatchScriptKeys(k);
    keys.push_back(k.Task(taskID));
    std::vector<std::string> args = client.DispatchArgs(now, restaurantID, branchID);
    // Fixes the shared head at exactly eight arguments, so the task ID is always the ninth and
    // extra arguments, such as the lease for kExpire, start at the tenth.
    args.resize(8);
    args.push_back(taskID);
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    r = co_await redis::RunScript(client.Connections(), ctx, script, std::move(keys), std::move(args));
    // Only a three-element reply starting with -3 leads to another attempt, with the restaurant
    // and branch it names. Errors and all other replies are final and go to the caller as they
    // are.
    if (!r || r->Type != Reply::Type::kArray || r->Elements.size() != 3 || r->Elements[0].Integer != -3) break;
    restaurantID = r->Elements[1].Str;
    branchID = r->Elements[2].Str;
  }
  co_return r;
}

// The due tasks of each branch, found with their branch: one Redis keeps them in two sets for every
// branch and asks each task's hash for its branch; a cluster keeps two sets per branch, in its slot.
struct DueTask {
  // The branch is only what was known when the task was found; RunForTask corrects it if the
  // script reports another.
  std::string TaskID, RestaurantID, BranchID;
};
// Scheduled goes to kFire and Deadlines to kExpire. Each list is held to the pass's limit on its
// own.
struct Due {
  std::vector<DueTask> Scheduled, Deadlines;
};

// Branches read per round on a cluster: one pipeline per shard for each round.
constexpr std::size_t kBranchesPerRound = 500;

// Reads both sets of each branch in the round and merges them into two lists of at most `limit`
// entries. The reads remove nothing, so IDs beyond the limit remain in their sets for a later
// pass.
asio::awaitable<Result<Due>> DueOnCluster(DispatchHead& client, redis::BranchRound& round, const Context& ctx,
                                          const std::string& nowMs, std::int64_t limit) {
  redis::Commands& pool = client.Connections();
  auto branches = co_await round.Next(pool, ctx, client.ClaimedBranches());
  if (!branches) co_return Fail(std::move(branches).error());
  Due due;
  // Both lists must be full before reading stops: a full Scheduled list alone must not hide
  // deadlines in the branches still to come.
  const auto full = [&] {
    return static_cast<std::int64_t>(due.Scheduled.size()) >= limit &&
           static_cast<std::int64_t>(due.Deadlines.size()) >= limit;
  };
  // With 1200 branches the rounds cover 0-499, 500-999 and 1000-1199; later rounds are not sent
  // once both lists are full.
  for (std::size_t from = 0; from < branches->size() && !full(); from += kBranchesPerRound) {
    const std::size_t to = std::min(branches->size(), from + kBranchesPerRound);
    std::vector<redis::Command> reads;
    for (std::size_t i = from; i < to; ++i) {
      const redis::BranchKeys k(client.Layout(), (*branches)[i].first, (*branches)[i].second);
      // Each branch is asked for the full limit, since one branch alone may have to fill the list.
      // The order of the two commands matters: the replies are told apart by position below.
      reads.push_back({"ZRANGEBYSCORE", k.Scheduled(), "-inf", nowMs, "LIMIT", "0", std::to_string(limit)});
      reads.push_back({"ZRANGEBYSCORE", k.Deadlines(), "-inf", nowMs, "LIMIT", "0", std::to_string(limit)});
    }
    auto found = co_await pool.DoEach(ctx, std::move(reads));
    if (!found) co_return Fail(std::move(found).error());
    // Guards the index arithmetic below, which expects exactly two replies per branch.
    if (found->size() != 2 * (to - from)) co_return Fail(UnexpectedReply("timers"));
    for (std::size_t i = from; i < to; ++i) {
      const auto& [r, b] = (*branches)[i];
      for (int which = 0; which < 2; ++which) {
        // Replies are numbered from the start of the round: with `from` at 500, branch 502 has its
        // scheduled IDs at 4 and its deadlines at 5.
        const Reply& ids = (*found)[2 * (i - from) + which];
        // An error from a single branch fails the whole read, so RunTimers then runs no script in
        // this pass.
        if (ids.IsError()) co_return Fail(Error::WithCause(ids.Str, Error(redis::kServerError)));
        auto& into = which == 0 ? due.Scheduled : due.Deadlines;
        for (const Reply& id : ids.Elements) {
          if (static_cast<std::int64_t>(into.size()) < limit) into.push_back({id.Str, r, b});
        }
      }
    }
  }
  co_return due;
}

// Takes two trips: the first gets the due IDs of all branches together, the second asks each
// task's hash for its branch. A task may change branch between that read and its script, which is
// what the retry in RunForTask is for.
asio::awaitable<Result<Due>> DueOnOneRedis(DispatchHead& client, const Context& ctx, const std::string& nowMs,
                                           std::int64_t limit) {
  redis::Commands& pool = client.Connections();
  std::vector<redis::Command> due{
      {"ZRANGEBYSCORE", redis::scheduledKey(), "-inf", nowMs, "LIMIT", "0", std::to_string(limit)},
      {"ZRANGEBYSCORE", redis::deadlinesKey(), "-inf", nowMs, "LIMIT", "0", std::to_string(limit)}};
  Result<std::vector<Reply>> found = co_await pool.DoPipeline(ctx, std::move(due));
  if (!found) co_return Fail(std::move(found).error());
  if (found->size() != 2) co_return Fail(UnexpectedReply("timers"));
  // Checked before the elements are used, so that an error reply is not taken for a set with
  // nothing due.
  for (const Reply& r : *found) {
    if (r.IsError()) co_return Fail(Error::WithCause(r.Str, Error(redis::kServerError)));
  }
  // These refer into `found`, which has to stay alive and unchanged until the results are built.
  const std::vector<Reply>& scheduled = (*found)[0].Elements;
  const std::vector<Reply>& deadlines = (*found)[1].Elements;
  Due out;
  // The usual idle pass ends here, after one trip and without sending an empty pipeline.
  if (scheduled.empty() && deadlines.empty()) co_return out;

  // Which branch each task is of, for its script's keys.
  std::vector<redis::Command> where;
  // One command per ID, scheduled ones first. With 3 scheduled and 2 deadlines, replies 0-2 belong
  // to the former and 3-4 to the latter, which is the offset used with branchOf below.
  for (const auto* ids : {&scheduled, &deadlines}) {
    for (const Reply& id : *ids) where.push_back({"HMGET", redis::taskKey(id.Str), "restaurant_id", "branch_id"});
  }
  Result<std::vector<Reply>> branches = co_await pool.DoPipeline(ctx, std::move(where));
  if (!branches) co_return Fail(std::move(branches).error());
  if (branches->size() != scheduled.size() + deadlines.size()) co_return Fail(UnexpectedReply("timers"));
  auto branchOf = [&](std::size_t i) {
    const Reply& b = (*branches)[i];
    // A reply that is not a pair gives empty names instead of failing the pass; the task still
    // goes to its script.
    if (b.Elements.size() != 2) return std::pair<std::string, std::string>();
    return std::pair(b.Elements[0].Str, b.Elements[1].Str);
  };

  for (std::size_t i = 0; i < scheduled.size(); ++i) {
    auto [restaurantID, branchID] = branchOf(i);
    out.Scheduled.push_back({scheduled[i].Str, std::move(restaurantID), std::move(branchID)});
  }
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    auto [restaurantID, branchID] = branchOf(scheduled.size() + i);
    out.Deadlines.push_back({deadlines[i].Str, std::move(restaurantID), std::move(branchID)});
  }
  co_return out;
}

}  // namespace

// Runs the scripts one after another, fire before expire. A failure ends the pass and drops its
// counts, but the scripts that already ran keep their effect. Sweeper::Pass calls again at once
// while either count reaches the batch size.
asio::awaitable<Result<TimerPass>> RedisStore::RunTimers(const Context& ctx, std::chrono::nanoseconds lease,
                                                         std::int64_t limit) {
  // One instant serves the search and every script of the pass, so a task found due is not judged
  // by a different clock reading.
  const Time now = Time::Now();
  const std::string nowMs = std::to_string(now.UnixMilli());
  // Two statements, not a conditional expression (README, Layout: g++ 12 and coroutines, 2).
  Result<Due> due = Fail(UnexpectedReply("timers"));
  if (client_.Layout() == redis::KeyLayout::kCluster) {
    // timersRound_ is advanced only here; backup passes keep their own round, so neither makes the
    // other skip branches.
    due = co_await DueOnCluster(client_, timersRound_, ctx, nowMs, limit);
  } else {
    due = co_await DueOnOneRedis(client_, ctx, nowMs, limit);
  }
  if (!due) co_return Fail(std::move(due).error());
  TimerPass pass;
  for (DueTask& t : due->Scheduled) {
    Result<Reply> r = co_await RunForTask(client_, ctx, kFire, now, t.TaskID, std::move(t.RestaurantID),
                                          std::move(t.BranchID), std::vector<std::string>());
    if (!r) co_return Fail(std::move(r).error());
    // RunForTask hands back replies of any shape, so this must come before the first element is
    // read.
    if (r->Type != Reply::Type::kArray || r->Elements.empty()) co_return Fail(UnexpectedReply("timers"));
    // A fired task answers with 1 and the key of the stream that got its entry. Any other array is
    // a task with nothing to announce, not an error.
    if (r->Elements[0].Integer == 1 && r->Elements.size() == 2) {
      client_.Announce(r->Elements[1].Str);
      ++pass.Fired;
    }
  }
  const std::string leaseMs = MillisOf(lease);
  for (DueTask& t : due->Deadlines) {
    std::vector<std::string> extra(1, leaseMs);
    Result<Reply> r = co_await RunForTask(client_, ctx, kExpire, now, t.TaskID, std::move(t.RestaurantID),
                                          std::move(t.BranchID), std::move(extra));
    if (!r) co_return Fail(std::move(r).error());
    if (r->Type != Reply::Type::kArray || r->Elements.empty()) co_return Fail(UnexpectedReply("timers"));
    // Unlike a fired task, an expired one is only counted here, with no stream announced.
    if (r->Elements[0].Integer == 1) ++pass.Expired;
  }
  co_return pass;
}

namespace {

// A member of the backup sets, "restaurant\tbranch\tprinter".
void AddBackupPrinter(std::vector<BackupPrinter>& printers, std::string_view m) {
  // Splits at the first two tabs: in "r1\tb1\tp1" they are at 2 and 5, giving r1, b1 and p1.
  // Further tabs stay in the printer ID, and a member with fewer than two is skipped. When the
  // first tab is missing, npos is passed on as it is, because npos + 1 would wrap to 0.
  auto first = m.find('\t');
  auto second = first == std::string_view::npos ? first : m.find('\t', first + 1);
  if (second == std::string_view::npos) return;
  printers.push_back({std::string(m.substr(0, first)), std::string(m.substr(first + 1, second - first - 1)),
                      std::string(m.substr(second + 1))});
}

}  // namespace

// The result has no limit and no set order. On one Redis it may name a printer twice, since SSCAN
// can return a member more than once while the set changes.
asio::awaitable<Result<std::vector<BackupPrinter>>> RedisStore::BackupPrinters(const Context& ctx) {
  std::vector<BackupPrinter> printers;
  redis::Commands& pool = client_.Connections();
  if (client_.Layout() == redis::KeyLayout::kCluster) {
    // Each branch keeps its own set, in its slot: one read per branch, one pipeline per shard a round.
    auto branches = co_await backupsRound_.Next(pool, ctx, client_.ClaimedBranches());
    if (!branches) co_return Fail(std::move(branches).error());
    // Every branch of the round is read, with no early stop as in DueOnCluster.
    for (std::size_t from = 0; from < branches->size(); from += kBranchesPerRound) {
      const std::size_t to = std::min(branches->size(), from + kBranchesPerRound);
      std::vector<redis::Command> reads;
      for (std::size_t i = from; i < to; ++i) {
        const redis::BranchKeys k(client_.Layout(), (*branches)[i].first, (*branches)[i].second);
        reads.push_back({"SMEMBERS", k.Backups()});
      }
      auto found = co_await pool.DoEach(ctx, std::move(reads));
      if (!found) co_return Fail(std::move(found).error());
      for (const Reply& set : *found) {
        for (const Reply& member : set.Elements) AddBackupPrinter(printers, member.Str);
      }
    }
    co_return printers;
  }
  // Cursor "0" both starts the scan and marks its end, hence the do-while. A page without members
  // but with another cursor is not the end, and COUNT is only a hint of the page size.
  std::string cursor = "0";
  do {
    redis::Command scan{"SSCAN", redis::backupPrintersKey(), cursor, "COUNT", "500"};
    Result<Reply> page = co_await pool.Do(ctx, std::move(scan));
    if (!page) co_return Fail(std::move(page).error());
    // A page is a pair: the next cursor, then the array of members.
    if (page->Elements.size() != 2) co_return Fail(UnexpectedReply("backup printers"));
    cursor = page->Elements[0].Str;
    for (const Reply& member : page->Elements[1].Elements) AddBackupPrinter(printers, member.Str);
  } while (cursor != "0");
  co_return printers;
}

// One call moves tasks in one direction only, and the script picks which. Sweeper::Pass logs a
// failure for one printer and goes on with the next, unless its context is done.
asio::awaitable<Result<BackupMoves>> RedisStore::MoveToBackup(const Context& ctx,
                                                                           const BackupPrinter& printer,
                                                                           std::chrono::nanoseconds after,
                                                                           std::chrono::nanoseconds lease,
                                                                           std::int64_t limit) {
  const std::string& r = printer.RestaurantID;
  const std::string& b = printer.BranchID;
  const std::string& p = printer.PrinterID;
  redis::Commands& pool = client_.Connections();
  // The backup's stream is one of the script's keys, so the backup is read first; the script moves
  // nothing when it changed since.
  const redis::BranchKeys k(client_.Layout(), r, b);
  redis::Command which{"HGET", k.Printer(p), "backup_printer_id"};
  Result<Reply> backup = co_await pool.Do(ctx, std::move(which));
  if (!backup) co_return Fail(std::move(backup).error());
  BackupMoves moved;
  // No backup, or a printer named as its own backup, is an ordinary outcome: the result is empty
  // and the script is not run.
  if (backup->IsNil() || backup->Str.empty() || backup->Str == p) co_return moved;

  std::vector<std::string> keys = redis::DispatchScriptKeys(k);
  // Built outside the co_await: g++ 12 mishandles a braced list inside one.
  keys.insert(keys.end(), {k.Printer(p), k.Presence(), k.BackupOffline(), k.PrinterStreams(), k.Stream(p),
                           k.Stream(backup->Str)});
  std::vector<std::string> args = client_.DispatchArgs(Time::Now(), r, b);
  // As in RunForTask, the head is held at eight, so the printer ID is the ninth argument and the
  // limit the thirteenth.
  args.resize(8);
  args.insert(args.end(), {p, backup->Str, MillisOf(after), MillisOf(lease), std::to_string(limit)});
  Result<Reply> reply = co_await redis::RunScript(pool, ctx, kBackup, std::move(keys), std::move(args));
  if (!reply) co_return Fail(std::move(reply).error());
  // The reply is the key of the stream that got the entries, the IDs moved and, optionally, the
  // direction.
  if (reply->Type != Reply::Type::kArray || reply->Elements.size() < 2) co_return Fail(UnexpectedReply("backup"));
  // Without the third element "returned", the IDs count as moved to the backup.
  const bool returned = reply->Elements.size() > 2 && reply->Elements[2].Str == "returned";
  std::vector<std::string>& ids = returned ? moved.Returned : moved.ToBackup;
  for (const Reply& id : reply->Elements[1].Elements) ids.push_back(id.Str);
  // One announcement covers all the moved tasks, as they share a stream; with none moved there is
  // no new entry to tell of.
  if (!ids.empty()) client_.Announce(reply->Elements[0].Str);
  co_return moved;
}

}  // namespace orvanta::schedule
