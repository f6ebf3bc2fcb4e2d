#pragma once
// The task store as the dispatcher needs it: the records of a claim and of a task's outcome, and the
// calls that make them. cmd/server binds it to the job store in Redis.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/types/types.h"

namespace orvanta::jobs {

/// What a dispatch worker claims from: a printer's stream, under a consumer name, with a lease.
struct ClaimRequest {
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  std::string Consumer;
  std::chrono::nanoseconds Lease{};
};

/// What a claim found: the task claimed and leased, or none. With none, `NextDue` tells how long until
/// an entry pending on the stream may be taken over (none pending: nullopt), and `DeadLettered` that the
/// entry claimed named a task whose attempts were used up, which was failed for good instead.
struct ClaimResult {
  std::optional<types::PrinterTask> Task;
  std::optional<std::chrono::milliseconds> NextDue;
  bool DeadLettered = false;
};

/// What became of a delivered task.
enum class Outcome {
  kCompleted,  // printed
  kRetry,      // failed: requeued while attempts are left, failed for good otherwise
  kFailed,     // failed for good
  kRequeue,    // to be delivered again, the attempt spent
  kReturned,   // the delivery never left the server: requeued with its attempt given back
};

/// What recording a task's outcome did. `Recorded`: the outcome's write, an error when it failed (or
/// the task did not load); `Final`: the task took the dead-letter path; `Requeued`: it went back to its
/// stream; `Next`: the claim that followed, when one was asked for and the outcome was written.
struct FinishResult {
  platform::Status Recorded;
  bool Final = false;
  bool Requeued = false;
  std::optional<platform::Result<ClaimResult>> Next;
};

/// The outcome of an order-database row, recorded with its task's final status and kept until it
/// has been written to the row.
struct RowOutcome {
  std::int64_t RowID = 0;
  bool Completed = false;  // printed; otherwise failed for `Reason`
  std::string Reason;
  // The branch of the row's task: where the outcome is kept when the store keeps it per branch.
  std::string RestaurantID;
  std::string BranchID;
};

/// Where the dispatcher claims tasks, records their outcomes and settles what a crash left behind.
class TaskStore {
 public:
  virtual ~TaskStore() = default;

  /// The key under which the store announces the entries added for the request's printer (see
  /// Service::EntryAdded).
  virtual std::string StreamKey(const ClaimRequest& request) const = 0;
  /// Claims the printer's next task and leases it, in one round trip; never waits.
  virtual boost::asio::awaitable<platform::Result<ClaimResult>> Claim(const platform::Context& ctx,
                                                                      ClaimRequest request) = 0;
  /// Records what became of a delivered task and, when `next` is given, claims that printer's next
  /// task in the same round trip. `restaurantID` and `branchID` are the task's (a store that keeps
  /// each branch's keys apart finds the task by them).
  virtual boost::asio::awaitable<FinishResult> FinishTask(const platform::Context& ctx, std::string taskID,
                                                          Outcome outcome, std::string errorMessage,
                                                          std::optional<ClaimRequest> next,
                                                          std::string restaurantID, std::string branchID) = 0;
  /// Jobs whose status was not recomputed after a task changed, marked at least `olderThan` ago.
  virtual boost::asio::awaitable<platform::Result<std::vector<std::string>>> UnsettledJobs(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) = 0;
  /// Recomputes a job's status from its tasks, and settles it.
  virtual boost::asio::awaitable<platform::Status> SettleJob(const platform::Context& ctx, std::string jobID) = 0;
  /// Row outcomes recorded at least `olderThan` ago and not yet written back.
  virtual boost::asio::awaitable<platform::Result<std::vector<RowOutcome>>> PendingRowOutcomes(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) = 0;
  /// The row's outcome has been written back: forgets it.
  virtual boost::asio::awaitable<platform::Status> ForgetRowOutcome(const platform::Context& ctx,
                                                                    const RowOutcome& outcome) = 0;
};

}  // namespace orvanta::jobs
