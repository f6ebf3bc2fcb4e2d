#pragma once
// The order source: the server's only access to the point-of-sale MySQL database. It reads and claims
// pending print_jobs rows, marks them completed or failed, resolves branch API keys and lists a branch's
// printers. It creates no table and never inserts or deletes a row.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/types/types.h"

namespace orvanta::source {

/// One pending print_jobs row as fetched.
struct PrintJobRecord {
  std::int64_t ID = 0;
  std::int64_t RestaurantID = 0;
  std::int64_t BranchID = 0;
  std::int64_t PrinterID = 0;
  std::string OrderNumber;  // "" when NULL
  std::string Payload;      // raw column text
  std::int64_t MaxRetries = 0;  // 3 when NULL

  bool operator==(const PrintJobRecord&) const = default;
};

/// The restaurant and branch that own an API key.
struct BranchRecord {
  std::int64_t RestaurantID = 0;
  std::int64_t BranchID = 0;

  bool operator==(const BranchRecord&) const = default;
};

/// A query that must give one row gave none.
inline constexpr platform::ErrorKind kNoRows{"sql: no rows in result set"};
/// The source was closed.
inline constexpr platform::ErrorKind kClosed{"sql: database is closed"};

/// The MySQL order source. Safe for concurrent use from any thread.
///
/// Connector/C calls block, so they run on a small thread pool of the source's own, never on the caller's
/// threads; the caller's coroutine waits for the outcome and races it against its context. When the context
/// ends first the caller gets the context's error at once, and the connection that was in use is shut down
/// and closed, never put back into the pool.
///
/// Its users each declare the narrow interface they need; the start-up code adapts the source to them,
/// so this component knows none of its users.
class MySQLSource final {
 public:
  /// Threads that run database calls; also the most connections in use at once.
  static constexpr int kWorkerThreads = 4;
  /// Idle connections kept for reuse; more are closed when they come back.
  static constexpr int kMaxIdleConns = 4;
  /// How long NewMySQL waits for the first ping.
  static constexpr std::chrono::seconds kPingTimeout{5};
  /// Connect (dial and handshake) limit when the DSN sets no "timeout".
  static constexpr std::chrono::seconds kDefaultConnectTimeout{10};

  /// Parses `dsn`, opens one connection and pings the server within kPingTimeout. Blocks the calling
  /// thread for that long at most: call it from start-up code, not from an io_context thread.
  static platform::Result<std::unique_ptr<MySQLSource>> NewMySQL(std::string_view dsn);

  ~MySQLSource();
  MySQLSource(const MySQLSource&) = delete;
  MySQLSource& operator=(const MySQLSource&) = delete;

  /// Closes idle connections and shuts down those in use; later calls fail with kClosed.
  platform::Status Close();

  /// Pending rows with all three ids set, oldest first, at most `batch` (50 when batch < 1), limited to the
  /// branches of `branchAllowList` when it is not empty. Any unreadable row fails the whole fetch.
  boost::asio::awaitable<platform::Result<std::vector<PrintJobRecord>>> FetchPending(
      const platform::Context& ctx, std::int64_t batch, std::vector<std::int64_t> branchAllowList);
  /// Moves a row from "pending" to "printing"; true exactly when this call changed it. `workerTag` is not
  /// recorded.
  boost::asio::awaitable<platform::Result<bool>> TryClaimActive(const platform::Context& ctx,
                                                                std::int64_t printJobID, std::string workerTag);
  /// Moves a claimed row from "printing" back to "pending"; true exactly when this call changed it.
  boost::asio::awaitable<platform::Result<bool>> ReleaseClaim(const platform::Context& ctx,
                                                              std::int64_t printJobID);
  /// True when the row is "pending"; false for any other status and for an unknown id.
  boost::asio::awaitable<platform::Result<bool>> IsPending(const platform::Context& ctx, std::int64_t printJobID);
  /// Sets the row "completed" with printed_at; an unknown id is no error.
  boost::asio::awaitable<platform::Status> MarkDone(const platform::Context& ctx,
                                                    std::int64_t printJobID);
  /// Sets the row "failed" and appends " | ws-failed:<reason>" to response_printer.
  boost::asio::awaitable<platform::Status> MarkFailed(const platform::Context& ctx, std::int64_t printJobID,
                                                      std::string reason);
  /// The branch whose unique_hash equals `apiKey` (untrimmed); kNoRows when none does.
  boost::asio::awaitable<platform::Result<BranchRecord>> ResolveBranchByAPIKey(const platform::Context& ctx,
                                                                               std::string apiKey);
  /// ResolveBranchByAPIKey with both ids as decimal text: (restaurant ID, branch ID).
  boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> ResolveBranchByAPIKeyString(
      const platform::Context& ctx, std::string apiKey);
  /// The active printers of a branch, by ascending id; a NULL type lists as role "general".
  boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrintersByBranch(
      const platform::Context& ctx, std::int64_t restaurantID, std::int64_t branchID);

  struct Impl;

 private:
  explicit MySQLSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::source
