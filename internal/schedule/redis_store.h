#pragma once
// The sweeper's store: the timers and backup moves as scripts of this component (internal/schedule/lua),
// run over the job store's connections with the dispatch scripts' shared head, so that a task failed
// here ("expired") gets the same dead letter, events and job recount as one failed by a claim.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/time.h"
#include "internal/redis/cluster_keys.h"
#include "internal/redis/commands.h"
#include "internal/schedule/sweeper.h"

namespace orvanta::schedule {

/// What the timer and backup scripts need of the job store they run beside: its connections and key
/// layout, the arguments every dispatch script starts with, the announcement of the entries they add,
/// and, on a cluster, the branches served here.
class DispatchHead {
 public:
  virtual ~DispatchHead() = default;
  virtual redis::Commands& Connections() = 0;
  virtual redis::KeyLayout Layout() const = 0;
  /// The head of a dispatch script's arguments for the branch (no claim part).
  virtual std::vector<std::string> DispatchArgs(const platform::Time& now, std::string_view restaurantID,
                                                std::string_view branchID) const = 0;
  /// Tells the listener of an entry a script added to the stream `streamKey`.
  virtual void Announce(std::string_view streamKey) const = 0;
  /// On a cluster, the branches this server serves (visited every pass); none on one Redis.
  virtual std::vector<std::pair<std::string, std::string>> ClaimedBranches() const = 0;
};

class RedisStore : public Store {
 public:
  explicit RedisStore(DispatchHead& client) : client_(client) {}

  /// Gives the tasks whose not-before time has come their dispatch entries, and fails for good as
  /// "expired" the tasks whose deadline has passed (a task out for acknowledgement once its `lease`
  /// ends), at most `limit` of each: one script per task, with the keys of its branch.
  boost::asio::awaitable<platform::Result<TimerPass>> RunTimers(const platform::Context& ctx,
                                                                std::chrono::nanoseconds lease,
                                                                std::int64_t limit) override;
  /// The printers registered with a backup.
  boost::asio::awaitable<platform::Result<std::vector<BackupPrinter>>> BackupPrinters(
      const platform::Context& ctx) override;
  /// Moves to the printer's backup the tasks that waited `after` for it while it was offline, when the
  /// backup is online; or, when the printer can print again and its backup cannot, brings back the
  /// tasks left on the backup once no lease runs on them. Gives the IDs of the tasks moved each way.
  boost::asio::awaitable<platform::Result<BackupMoves>> MoveToBackup(
      const platform::Context& ctx, const BackupPrinter& printer, std::chrono::nanoseconds after,
      std::chrono::nanoseconds lease, std::int64_t limit) override;

 private:
  DispatchHead& client_;
  // On a cluster: the branches served here every pass, the others over a full round.
  redis::BranchRound timersRound_{redis::kFullRound};
  redis::BranchRound backupsRound_{redis::kFullRound};
};

}  // namespace orvanta::schedule
