#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvanta::jobs {

/// Where the dispatcher reports the final outcome of a task that came from the order database.
class SourceStatusUpdater {
 public:
  virtual ~SourceStatusUpdater() = default;

  /// The print job was printed.
  virtual boost::asio::awaitable<platform::Status> MarkDone(const platform::Context& ctx,
                                                            std::int64_t printJobID) = 0;
  /// The print job failed for `reason`.
  virtual boost::asio::awaitable<platform::Status> MarkFailed(const platform::Context& ctx,
                                                              std::int64_t printJobID, std::string reason) = 0;
};

}  // namespace orvanta::jobs
