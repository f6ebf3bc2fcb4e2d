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
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/observability/metrics.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/redis/ingest_claims.h"
#include "internal/redis/store.h"
#include "internal/source/mysql_source.h"
#include "internal/types/types.h"

namespace orvanta::ingest {

/// How the poller shares the table: "active" claims each row before feeding it in; anything else is "shadow".
using Mode = std::string;
inline constexpr std::string_view kModeActive = "active";
inline constexpr std::string_view kModeShadow = "shadow";

/// The worker tag the poller claims rows with.
inline constexpr std::string_view kWorkerTag = "ws-ingest";

/// Where the poller reads and claims pending rows.
class RowSource {
 public:
  virtual ~RowSource() = default;

  /// Pending rows, oldest first, at most `batch`, of the branches in `branchAllowList` (all when empty).
  virtual boost::asio::awaitable<platform::Result<std::vector<source::PrintJobRecord>>> FetchPending(
      const platform::Context& ctx, std::int64_t batch, std::vector<std::int64_t> branchAllowList) = 0;
  /// Moves the row from "pending" to "printing"; true exactly when this call did.
  virtual boost::asio::awaitable<platform::Result<bool>> TryClaimActive(const platform::Context& ctx,
                                                                        std::int64_t printJobID,
                                                                        std::string workerTag) = 0;
  /// Puts a row this poller claimed back to "pending" while it is still "printing"; true when it did.
  virtual boost::asio::awaitable<platform::Result<bool>> ReleaseClaim(const platform::Context& ctx,
                                                                      std::int64_t printJobID) = 0;
};

/// Where the poller registers printers and queues rows as jobs.
class JobStore {
 public:
  virtual ~JobStore() = default;

  virtual boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context& ctx,
                                                                   types::PrinterRegistration registration) = 0;
  /// Fails with redis::kSourcePrintJobAlreadyEnqueued when the row was queued before.
  virtual boost::asio::awaitable<platform::Result<types::JobDetails>> EnqueueSourcePrintJob(
      const platform::Context& ctx, redis::SourcePrintJobInput input) = 0;

  /// Records that this poller is about to claim the row; gives the record's time (milliseconds).
  virtual boost::asio::awaitable<platform::Result<std::int64_t>> RecordClaim(const platform::Context& ctx,
                                                                             redis::IngestClaim claim) = 0;
  /// Drops the record made at `recordedAtMs`; a newer record of the same claim stays.
  virtual boost::asio::awaitable<platform::Status> ClearClaim(const platform::Context& ctx, redis::IngestClaim claim,
                                                              std::int64_t recordedAtMs) = 0;
  /// Records of any poller made at least `olderThan` ago, at most about `limit`.
  virtual boost::asio::awaitable<platform::Result<std::vector<redis::StaleIngestClaim>>> StaleClaims(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) = 0;
};

/// The branch IDs of a comma-separated list: pieces trimmed, empty, unparsable, zero and negative ones
/// skipped, order and duplicates kept. An empty result means every branch.
std::vector<std::int64_t> ParseBranchAllowList(std::string_view value);

/// The poller. One task runs it; it holds no lock and no state between passes.
class Service {
 public:
  /// The time a claimed row that could not be fed in gets to go back to "pending", even on shutdown.
  static constexpr std::chrono::seconds kReleaseTimeout{5};
  /// The longest time between two reclaim passes (shorter when the poll interval is).
  static constexpr std::chrono::seconds kReclaimPeriod{10};
  /// Most old claims one reclaim pass looks at.
  static constexpr std::int64_t kReclaimBatch = 100;
  /// The age of a claim record after which its row, still without a job, is given back by default.
  static constexpr std::chrono::seconds kDefaultReclaimAfter{300};

  /// A poller over `source` and `store`. A mode other than exactly "active" becomes "shadow", an interval
  /// of zero or less one second, a batch of zero or less 50, a reclaim age of zero or less 300 s; the
  /// allow list is kept as given. `metrics` may be null.
  static std::unique_ptr<Service> New(RowSource& source, JobStore& store, Mode mode,
                                      std::chrono::nanoseconds pollInterval, std::int64_t batchSize,
                                      std::vector<std::int64_t> branchAllowList, platform::Logger& log,
                                      std::chrono::seconds reclaimAfter = kDefaultReclaimAfter,
                                      observability::Metrics* metrics = nullptr);
  Service(RowSource& source, JobStore& store, Mode mode, std::chrono::nanoseconds pollInterval,
          std::int64_t batchSize, std::vector<std::int64_t> branchAllowList, platform::Logger& log,
          std::chrono::seconds reclaimAfter, observability::Metrics* metrics);

  /// Runs one pass per interval, the first one interval after the start, until `ctx` ends. Passes never
  /// overlap; a tick that falls during a pass starts the next one at once, further ones are dropped.
  /// In active mode the reclaim pass runs beside them, every interval but at least every kReclaimPeriod.
  boost::asio::awaitable<void> Run(platform::Context ctx);

  /// The print-by deadline each queued row gets, from the moment it is queued; zero: none. Set before Run.
  std::chrono::seconds PrintTTL{0};

 private:
  /// One pass: fetch a batch and feed its rows in, one after another.
  boost::asio::awaitable<void> tick(const platform::Context& ctx);
  boost::asio::awaitable<void> feedRow(const platform::Context& ctx, const source::PrintJobRecord& row);
  /// A claimed row that was not queued goes back to "pending", so a later pass feeds it in. True when
  /// the row is no longer this poller's to give back (released now, or moved on meanwhile).
  boost::asio::awaitable<bool> releaseClaim(std::int64_t printJobID);
  boost::asio::awaitable<void> passes(const platform::Context& ctx);
  boost::asio::awaitable<void> reclaims(const platform::Context& ctx);
  /// One reclaim pass: every old claim record whose row has no job gives its row back (while it is
  /// still "printing"), and the record goes.
  boost::asio::awaitable<void> reclaimStale(const platform::Context& ctx);
  /// Drops a record of this poller's; a failure only leaves the record for the reclaim pass to settle.
  boost::asio::awaitable<void> clearClaim(const platform::Context& ctx, const redis::IngestClaim& claim,
                                          std::int64_t recordedAtMs);

  RowSource& source_;
  JobStore& store_;
  Mode mode_;
  std::chrono::nanoseconds pollInterval_;
  std::int64_t batchSize_;
  std::vector<std::int64_t> branchAllowList_;
  platform::Logger& log_;
  std::chrono::seconds reclaimAfter_;
  observability::Metrics* metrics_;
  /// This poller's name in its claim records.
  std::string claimant_;
};

}  // namespace orvanta::ingest
