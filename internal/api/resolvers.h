#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/types/types.h"

namespace orvanta::api {

/// Turns a branch API key into the restaurant ID and branch ID (first and second) that own it.
class BranchResolver {
 public:
  virtual ~BranchResolver() = default;

  /// Any error means the key is not resolved.
  virtual boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>>
  ResolveBranchByAPIKeyString(const platform::Context& ctx, std::string apiKey) = 0;
};

/// Lists the printers of a branch from the order database.
class PrinterResolver {
 public:
  virtual ~PrinterResolver() = default;

  virtual boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrintersByBranch(
      const platform::Context& ctx, std::int64_t restaurantID, std::int64_t branchID) = 0;
};

}  // namespace orvanta::api
