#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "internal/auth/scope.h"
#include "internal/observability/prometheus.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/types/types.h"

namespace orvanta::api {

/// Turns a branch API key into the restaurant ID and branch ID that own it; the hub checks keys with
/// the same resolver.
using BranchResolver = auth::BranchKeyResolver;

/// Lists the printers of a branch from the order database.
class PrinterResolver {
 public:
  virtual ~PrinterResolver() = default;

  virtual boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrintersByBranch(
      const platform::Context& ctx, std::int64_t restaurantID, std::int64_t branchID) = 0;
};

/// Where GET /v1/printers/status reads who is online: every printer of the branch that is registered,
/// has a presence entry or has a dispatch stream, in printer-ID order, each as its JSON object; and
/// where /metrics reads the queue depth of every printer with work.
class PrinterStatusReader {
 public:
  virtual ~PrinterStatusReader() = default;

  virtual boost::asio::awaitable<platform::Result<boost::json::array>> PrinterStatuses(const platform::Context& ctx,
                                                                                      std::string restaurantID,
                                                                                      std::string branchID) = 0;
  /// Every printer, of any branch, with tasks not yet acknowledged; idle printers are left out.
  virtual boost::asio::awaitable<platform::Result<std::vector<observability::PrinterPending>>> PendingByPrinter(
      const platform::Context& ctx) = 0;
};

}  // namespace orvanta::api
