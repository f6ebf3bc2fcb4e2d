#pragma once
// The ingest poller: at a fixed interval it fetches a batch of pending print_jobs rows from the order
// database, claims each one (active mode), registers the row's printer and queues the row as a one-item
// job in the store. What was fed in is remembered by the row's status and the store's dedupe marker.
//
// Other programs may claim rows of the table too, so a row "printing" says nothing about who claimed it.
// In active mode the poller therefore records each claim in the store before it claims the row in the
// database, and clears the record once the row's job exists. A row whose record has grown old while it
// still has no job was claimed by a poller that died before queueing it: the reclaim pass gives it back
// to "pending". A "printing" row without a record is never touched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/types/types.h"

namespace orvanta::observability {
class Metrics;
}

namespace orvanta::ingest {

/// How the poller shares the table: "active" claims each row before feeding it in; anything else is "shadow".
using Mode = std::string;
inline constexpr std::string_view kModeActive = "active";
inline constexpr std::string_view kModeShadow = "shadow";

/// The worker tag the poller claims rows with.
inline constexpr std::string_view kWorkerTag = "ws-ingest";

/// "source print job already enqueued": the row was queued before (its job exists).
inline constexpr platform::ErrorKind kAlreadyEnqueued{"source print job already enqueued"};

/// A pending print_jobs row of the order database.
struct PendingRow {
  std::int64_t ID = 0;
  std::int64_t RestaurantID = 0;
  std::int64_t BranchID = 0;
  std::int64_t PrinterID = 0;
  std::string OrderNumber;      // "" when NULL
  std::string Payload;          // raw column text
  std::int64_t MaxRetries = 0;  // 3 when NULL
};

/// A row to be queued as a one-item job for its printer.
struct RowJob {
  std::int64_t SourcePrintJobID = 0;
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  std::string OrderRef;
  std::string Payload;  // the row's payload, stored beside the task byte for byte
  std::int64_t MaxAttempts = 0;
  std::optional<platform::Time> PrintBy;  // the row's print-by deadline, if it has one
};

/// One poller's claim of one row, recorded before the row is claimed in the database and cleared
/// once the row's job exists.
struct Claim {
  std::string RestaurantID;
  std::string BranchID;
  std::int64_t RowID = 0;
  /// Which poller claims: one ID per poller, so that two pollers racing for a row keep a record each.
  std::string Claimant;
};

/// A claim recorded long ago, as the reclaim pass finds it.
struct StaleClaim {
  struct Claim Claim;
  /// When it was recorded, in milliseconds since the epoch by the store's clock.
  std::int64_t RecordedAtMs = 0;
  /// How long ago, by the same clock.
  std::int64_t AgeMs = 0;
  /// The row was queued, so its job brings its outcome.
  bool HasJob = false;
};

/// Where the poller reads and claims pending rows.
class RowSource {
 public:
  virtual ~RowSource() = default;

  /// Pending rows, oldest first, at most `batch`, of the branches in `branchAllowList` (all when empty).
  virtual boost::asio::awaitable<platform::Result<std::vector<PendingRow>>> FetchPending(
      const platform::Context& ctx, std::int64_t batch, std::vector<std::int64_t> branchAllowList) = 0;
  /// Moves the row from "pending" to "printing"; true exactly when this call did.
  virtual boost::asio::awaitable<platform::Result<bool>> TryClaimActive(const platform::Context& ctx,
                                                                        std::int64_t printJobID,
                                                                        std::string workerTag) = 0;
  /// Puts a row this poller claimed back to "pending" while it is still "printing"; true when it did.
  virtual boost::asio::awaitable<platform::Result<bool>> ReleaseClaim(const platform::Context& ctx,
                                                                      std::int64_t printJobID) = 0;
  /// True when the row is "pending"; false for any other status and for an unknown row.
  virtual boost::asio::awaitable<platform::Result<bool>> IsPending(const platform::Context& ctx,
                                                                   std::int64_t printJobID) = 0;
};

/// Where the poller registers printers and queues rows as jobs.
class JobStore {
 public:
  virtual ~JobStore() = default;

  virtual boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context& ctx,
                                                                   types::PrinterRegistration registration) = 0;
  /// Fails with kAlreadyEnqueued when the row was queued before.
  virtual boost::asio::awaitable<platform::Result<types::JobDetails>> EnqueueSourcePrintJob(
      const platform::Context& ctx, RowJob input) = 0;

  /// Records that this poller is about to claim the row; gives the record's time (milliseconds).
  virtual boost::asio::awaitable<platform::Result<std::int64_t>> RecordClaim(const platform::Context& ctx,
                                                                             Claim claim) = 0;
  /// Drops the record made at `recordedAtMs`; a newer record of the same claim stays.
  virtual boost::asio::awaitable<platform::Status> ClearClaim(const platform::Context& ctx, Claim claim,
                                                              std::int64_t recordedAtMs) = 0;
  /// Records of any poller made at least `olderThan` ago, at most about `limit`.
  virtual boost::asio::awaitable<platform::Result<std::vector<StaleClaim>>> StaleClaims(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) = 0;
};

/// The branch IDs of a comma-separated list: pieces trimmed, empty, unparsable, zero and negative ones
/// skipped, order and duplicates kept. An empty result means every branch.
std::vector<std::int64_t> ParseBranchAllowList(std::string_view value);

/// The time a claimed row that could not be fed in gets to go back to "pending", even on shutdown.
inline constexpr std::chrono::seconds kReleaseTimeout{5};
/// The longest time between two reclaim passes (shorter when the poll interval is).
inline constexpr std::chrono::seconds kReclaimPeriod{10};
/// Most old claims one reclaim pass looks at.
inline constexpr std::int64_t kReclaimBatch = 100;
/// The age of a claim record after which its row, still without a job, is given back by default.
inline constexpr std::chrono::seconds kDefaultReclaimAfter{300};
/// How long the reclaim pass keeps an old claim record of a row that is still "pending", in case the
/// claim reaches the order database late.
inline constexpr std::chrono::milliseconds kClaimInFlightKept{std::chrono::hours(1)};

/// How the poller runs. A mode other than exactly "active" becomes "shadow", an interval of zero or
/// less one second, a batch of zero or less 50, a reclaim age of zero or less 300 s; the allow list is
/// kept as given. `Metrics` may be null; it must outlive the poller.
struct Options {
  std::string Mode;
  std::chrono::nanoseconds PollInterval{};
  std::int64_t BatchSize = 0;
  std::vector<std::int64_t> BranchAllowList;
  std::chrono::seconds ReclaimAfter = kDefaultReclaimAfter;
  /// The print-by deadline each queued row gets, from the moment it is queued; zero: none.
  std::chrono::seconds PrintTTL{0};
  observability::Metrics* Metrics = nullptr;
};

/// The poller. One task runs it; it holds no lock and no state between passes.
class Service {
 public:
  /// A poller over `source` and `store`; both and `log` must outlive it.
  static std::unique_ptr<Service> New(RowSource& source, JobStore& store, Options options, platform::Logger& log);
  Service(RowSource& source, JobStore& store, Options options, platform::Logger& log);

  /// Runs one pass per interval, the first one interval after the start, until `ctx` ends. Passes never
  /// overlap; a tick that falls during a pass starts the next one at once, further ones are dropped.
  /// In active mode the reclaim pass runs beside them, every interval but at least every kReclaimPeriod.
  boost::asio::awaitable<void> Run(platform::Context ctx);

 private:
  /// One pass: fetch a batch and feed its rows in, one after another.
  boost::asio::awaitable<void> tick(const platform::Context& ctx);
  boost::asio::awaitable<void> feedRow(const platform::Context& ctx, const PendingRow& row);
  /// A claimed row that was not queued goes back to "pending", so a later pass feeds it in. True when
  /// the row is no longer this poller's to give back (released now, or moved on meanwhile).
  boost::asio::awaitable<bool> releaseClaim(std::int64_t printJobID);
  boost::asio::awaitable<void> passes(const platform::Context& ctx);
  boost::asio::awaitable<void> reclaims(const platform::Context& ctx);
  /// One reclaim pass: every old claim record whose row has no job gives its row back (while it is
  /// still "printing"), and the record goes.
  boost::asio::awaitable<void> reclaimStale(const platform::Context& ctx);
  /// Drops a record of this poller's; a failure only leaves the record for the reclaim pass to settle.
  boost::asio::awaitable<void> clearClaim(const platform::Context& ctx, const Claim& claim, std::int64_t recordedAtMs);

  RowSource& source_;
  JobStore& store_;
  Options options_;  // with the defaults applied
  platform::Logger& log_;
  /// This poller's name in its claim records.
  std::string claimant_;
};

}  // namespace orvanta::ingest
