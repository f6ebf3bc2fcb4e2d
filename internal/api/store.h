#pragma once
// What the API needs of the store: one operation per route. A failure of the store itself carries the
// store's kinds (internal/platform/store_errors.h); any other error is the store's refusal, whose text
// the reply may show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/types/types.h"

namespace orvanta::api {

class Store {
 public:
  virtual ~Store() = default;
  /// Fails unless the store answers and is the one written to (the primary).
  virtual boost::asio::awaitable<platform::Status> Ping(const platform::Context& ctx) = 0;
  virtual boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context& ctx,
                                                                   types::PrinterRegistration registration) = 0;
  /// The printers registered for a branch.
  virtual boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrinters(
      const platform::Context& ctx, std::string restaurantID, std::string branchID) = 0;
  /// Routes the items to printers and writes the job with its tasks. A job the store has but that fewer
  /// replicas than asked confirmed in time fails with kStoreNotReplicated, and `*unreplicated` (when
  /// given) gets it: it may still print.
  virtual boost::asio::awaitable<platform::Result<types::JobDetails>> CreateJob(
      const platform::Context& ctx, types::CreatePrinterJobRequest request,
      std::optional<types::JobDetails>* unreplicated) = 0;
  /// A job with its tasks; "job not found" when there is none.
  virtual boost::asio::awaitable<platform::Result<types::JobDetails>> GetJobDetails(const platform::Context& ctx,
                                                                                    std::string jobID) = 0;
  /// The branch's jobs with this order reference, newest first, at most `limit`.
  virtual boost::asio::awaitable<platform::Result<std::vector<types::PrinterJob>>> SearchJobsByOrderRef(
      const platform::Context& ctx, std::string restaurantID, std::string branchID, std::string orderRef,
      std::int64_t limit) = 0;
  /// The newest dead letters of a branch, newest first.
  virtual boost::asio::awaitable<platform::Result<std::vector<types::DLQEntry>>> ListDLQ(
      const platform::Context& ctx, std::string restaurantID, std::string branchID, std::int64_t limit) = 0;
  /// Puts every failed task of a job back on its printer's queue, with the deadline `printBy` when given.
  virtual boost::asio::awaitable<platform::Result<types::ReplayResult>> ReplayFailedTasksByJob(
      const platform::Context& ctx, std::string jobID, std::optional<platform::Time> printBy) = 0;
};

}  // namespace orvanta::api
