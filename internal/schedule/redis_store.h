#pragma once
// The sweeper's store: the timers and backup moves as scripts of this component (internal/schedule/lua),
// run over the job store's connections with the dispatch scripts' shared head, so that a task failed
// here ("expired") gets the same dead letter, events and job recount as one failed by a claim.

#include "internal/redis/commands.h"
#include "internal/redis/store.h"
#include "internal/schedule/sweeper.h"

namespace orvanta::schedule {

class RedisStore final : public Store {
 public:
  explicit RedisStore(redis::Client& client) : client_(client) {}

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
  redis::Client& client_;
  // On a cluster: the branches served here every pass, the others over a full round.
  redis::BranchRound timersRound_{redis::kFullRound};
  redis::BranchRound backupsRound_{redis::kFullRound};
};

}  // namespace orvanta::schedule
