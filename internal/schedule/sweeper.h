#pragma once
// The time-driven side of dispatch: tasks held until a not-before time are queued when it comes, tasks
// past their print-by deadline fail for good as "expired", and tasks waiting for an offline printer
// move to its backup. The decisions are made in Redis, one script per step, so any number of servers
// may sweep at once: each task is handled once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"

namespace orvanta::schedule {

/// What one pass of the timers did: tasks given their entry at their not-before time, tasks expired.
struct TimerPass {
  std::int64_t Fired = 0;
  std::int64_t Expired = 0;
};

/// A printer registered with a backup.
struct BackupPrinter {
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
};

/// What one backup step of a printer did: tasks moved to its backup, or tasks it had left on a backup
/// that can no longer print, back on its own stream.
struct BackupMoves {
  std::vector<std::string> ToBackup;
  std::vector<std::string> Returned;
};

/// What the sweeper needs of the store.
class Store {
 public:
  virtual ~Store() = default;
  virtual boost::asio::awaitable<platform::Result<TimerPass>> RunTimers(const platform::Context& ctx,
                                                                              std::chrono::nanoseconds lease,
                                                                              std::int64_t limit) = 0;
  virtual boost::asio::awaitable<platform::Result<std::vector<BackupPrinter>>> BackupPrinters(
      const platform::Context& ctx) = 0;
  virtual boost::asio::awaitable<platform::Result<BackupMoves>> MoveToBackup(
      const platform::Context& ctx, const BackupPrinter& printer, std::chrono::nanoseconds after,
      std::chrono::nanoseconds lease, std::int64_t limit) = 0;
};

struct Options {
  /// Time between passes (the dispatch poll interval, within 50 ms .. 1 s).
  std::chrono::milliseconds Period{1000};
  /// The dispatch lease: a task out for acknowledgement keeps it past its deadline.
  std::chrono::nanoseconds Lease{std::chrono::seconds(15)};
  /// How long a task waits for an offline printer before it moves to the backup; zero: never.
  std::chrono::nanoseconds BackupAfter{0};
  /// Tasks due read per step of the timers, and moved per backup step of a printer. Each task is a script
  /// call of its own, so one call stays short however many tasks are due; a pass takes at most 50 steps
  /// of timers and leaves the rest to the next.
  std::int64_t Batch = 200;
};

class Sweeper {
 public:
  Sweeper(Store& store, Options options, platform::Logger& log);

  /// A pass every period until `ctx` ends.
  boost::asio::awaitable<void> Run(platform::Context ctx);
  /// One pass: the timers until a batch comes back short, then the backups when they are on.
  boost::asio::awaitable<platform::Status> Pass(const platform::Context& ctx);

 private:
  Store& store_;
  Options options_;
  platform::Logger& log_;
  std::chrono::steady_clock::time_point nextBackups_{};
};

}  // namespace orvanta::schedule
