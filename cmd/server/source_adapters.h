#pragma once
// The order source in the four roles its users declare: the dispatcher's status updater, the API's
// branch and printer resolvers, and the hub's branch resolver. Each adapter only forwards, so the
// source knows nothing of the components above it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/resolvers.h"
#include "internal/jobs/source_status_updater.h"
#include "internal/source/mysql_source.h"
#include "internal/ws/branch_context_resolver.h"

namespace orvanta::wiring {

class SourceStatusAdapter final : public jobs::SourceStatusUpdater {
 public:
  explicit SourceStatusAdapter(source::MySQLSource& s) : source_(s) {}
  boost::asio::awaitable<platform::Status> MarkDone(const platform::Context& ctx, std::int64_t printJobID) override {
    return source_.MarkDone(ctx, printJobID);
  }
  boost::asio::awaitable<platform::Status> MarkFailed(const platform::Context& ctx, std::int64_t printJobID,
                                                      std::string reason) override {
    return source_.MarkFailed(ctx, printJobID, std::move(reason));
  }

 private:
  source::MySQLSource& source_;
};

class BranchResolverAdapter final : public api::BranchResolver, public ws::BranchContextResolver {
 public:
  explicit BranchResolverAdapter(source::MySQLSource& s) : source_(s) {}
  boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> ResolveBranchByAPIKeyString(
      const platform::Context& ctx, std::string apiKey) override {
    return source_.ResolveBranchByAPIKeyString(ctx, std::move(apiKey));
  }

 private:
  source::MySQLSource& source_;
};

class PrinterResolverAdapter final : public api::PrinterResolver {
 public:
  explicit PrinterResolverAdapter(source::MySQLSource& s) : source_(s) {}
  boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrintersByBranch(
      const platform::Context& ctx, std::int64_t restaurantID, std::int64_t branchID) override {
    return source_.ListPrintersByBranch(ctx, restaurantID, branchID);
  }

 private:
  source::MySQLSource& source_;
};

/// The source in every role at once, built only when there is a source.
struct SourceAdapters {
  explicit SourceAdapters(source::MySQLSource& s) : status(s), branches(s), printers(s) {}
  SourceStatusAdapter status;
  BranchResolverAdapter branches;
  PrinterResolverAdapter printers;
};

}  // namespace orvanta::wiring
