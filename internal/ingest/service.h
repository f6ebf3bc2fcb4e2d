#pragma once
// The ingest poller: at a fixed interval it fetches a batch of pending print_jobs rows from the order
// database, claims each one (active mode), registers the row's printer and queues the row as a one-item
// job in the store. What was fed in is remembered only by the row's status and the store's dedupe marker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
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
};

/// The branch IDs of a comma-separated list: pieces trimmed, empty, unparsable, zero and negative ones
/// skipped, order and duplicates kept. An empty result means every branch.
std::vector<std::int64_t> parseBranchAllowList(std::string_view value);

/// The poller. One task runs it; it holds no lock and no state between passes.
class Service {
 public:
  /// The time a claimed row that could not be fed in gets to go back to "pending", even on shutdown.
  static constexpr std::chrono::seconds kReleaseTimeout{5};

  /// A poller over `source` and `store`. A mode other than exactly "active" becomes "shadow", an interval
  /// of zero or less one second, a batch of zero or less 50; the allow list is kept as given.
  static std::unique_ptr<Service> New(RowSource& source, JobStore& store, Mode mode,
                                      std::chrono::nanoseconds pollInterval, std::int64_t batchSize,
                                      std::vector<std::int64_t> branchAllowList, platform::Logger& log);
  Service(RowSource& source, JobStore& store, Mode mode, std::chrono::nanoseconds pollInterval,
          std::int64_t batchSize, std::vector<std::int64_t> branchAllowList, platform::Logger& log);

  /// Runs one pass per interval, the first one interval after the start, until `ctx` ends. Passes never
  /// overlap; a tick that falls during a pass starts the next one at once, further ones are dropped.
  boost::asio::awaitable<void> Run(platform::Context ctx);

 private:
  /// One pass: fetch a batch and feed its rows in, one after another.
  boost::asio::awaitable<void> tick(const platform::Context& ctx);
  boost::asio::awaitable<void> feedRow(const platform::Context& ctx, const source::PrintJobRecord& row);
  /// A claimed row that was not queued goes back to "pending", so a later pass feeds it in.
  boost::asio::awaitable<void> releaseClaim(std::int64_t printJobID);

  RowSource& source_;
  JobStore& store_;
  Mode mode_;
  std::chrono::nanoseconds pollInterval_;
  std::int64_t batchSize_;
  std::vector<std::int64_t> branchAllowList_;
  platform::Logger& log_;
};

}  // namespace orvanta::ingest
