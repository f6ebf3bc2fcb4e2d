/*
 * Lets one MySQL source and one Redis client stand behind the interfaces that the dispatcher, the
 * API, key checks and the poller call. Where both sides share the types, a method returns the
 * callee's awaitable directly; where rows, claims or an error differ, it is a coroutine that
 * awaits the result and rebuilds it in the ingest component's types. The adapters keep no state
 * but a plain reference, so the source and the client must outlive them and every call still
 * running.
 */
#pragma once
// The order source in the roles its users declare: the dispatcher's status updater, the branch key
// resolver (one key check for the API and the hub), the API's printer resolver and the ingest poller's
// row source (with the job store in the poller's store role). Each adapter only forwards, so the source
// and the store know nothing of the components above them.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/resolvers.h"
#include "internal/auth/scope.h"
#include "internal/ingest/service.h"
#include "internal/jobs/source_status_updater.h"
#include "internal/redis/store.h"
#include "internal/source/mysql_source.h"

namespace orvanta::wiring {

class SourceStatusAdapter final : public jobs::SourceStatusUpdater {
 public:
  explicit SourceStatusAdapter(source::MySQLSource& s) : source_(s) {}
  boost::asio::awaitable<platform::Status> MarkDone(const platform::Context& ctx, std::int64_t printJobID) override {
    return source_.MarkDone(ctx, printJobID);
  }
  boost::asio::awaitable<platform::Status> MarkFailed(const platform::Context& ctx, std::int64_t printJobID,
                                                      std::string reason) override {
    // This is no coroutine: it returns before its awaitable is awaited, and its own reason is gone
    // by then. The text is therefore moved into the source's call instead of being left here.
    return source_.MarkFailed(ctx, printJobID, std::move(reason));
  }

 private:
  source::MySQLSource& source_;
};

class BranchResolverAdapter final : public auth::BranchKeyResolver {
 public:
  explicit BranchResolverAdapter(source::MySQLSource& s) : source_(s) {}
  // The pair of strings passes through untouched, so its order is whatever the source returns.
  boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>> ResolveBranchByAPIKeyString(
      const platform::Context& ctx, std::string apiKey) override {
    return source_.ResolveBranchByAPIKeyString(ctx, std::move(apiKey));
  }

 private:
  source::MySQLSource& source_;
};

// Branches are named by numeric IDs here, so a caller that holds them as strings must convert them
// first.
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

class IngestSourceAdapter final : public ingest::RowSource {
 public:
  explicit IngestSourceAdapter(source::MySQLSource& s) : source_(s) {}
  // A coroutine that keeps ctx only as a reference, so the caller must keep the context alive
  // until the await ends. An empty fetch gives an empty vector, not an error.
  boost::asio::awaitable<platform::Result<std::vector<ingest::PendingRow>>> FetchPending(
      const platform::Context& ctx, std::int64_t batch, std::vector<std::int64_t> branchAllowList) override {
    auto fetched = co_await source_.FetchPending(ctx, batch, std::move(branchAllowList));
    // The failure is wrapped again because the two Results hold different value types; the error
    // itself is moved over unchanged.
    if (!fetched) co_return platform::Fail(std::move(fetched).error());
    std::vector<ingest::PendingRow> rows;
    rows.reserve(fetched->size());
    for (source::PrintJobRecord& r : *fetched) {
      // The fields are matched by position, so this order must follow the declaration of
      // PendingRow: two neighbours of the same type could be swapped without a compile error. The
      // strings are moved out of the fetched records, which are dropped afterwards.
      rows.push_back({r.ID, r.RestaurantID, r.BranchID, r.PrinterID, std::move(r.OrderNumber), std::move(r.Payload),
                      r.MaxRetries});
    }
    co_return rows;
  }
  // A failed Result and a false value are different outcomes, and both reach the poller as the
  // source gave them. The same holds for ReleaseClaim and IsPending.
  boost::asio::awaitable<platform::Result<bool>> TryClaimActive(const platform::Context& ctx, std::int64_t printJobID,
                                                                std::string workerTag) override {
    return source_.TryClaimActive(ctx, printJobID, std::move(workerTag));
  }
  boost::asio::awaitable<platform::Result<bool>> ReleaseClaim(const platform::Context& ctx,
                                                              std::int64_t printJobID) override {
    return source_.ReleaseClaim(ctx, printJobID);
  }
  boost::asio::awaitable<platform::Result<bool>> IsPending(const platform::Context& ctx,
                                                           std::int64_t printJobID) override {
    return source_.IsPending(ctx, printJobID);
  }

 private:
  source::MySQLSource& source_;
};

// Recording and clearing both convert through here, so a claim maps to the same store fields in
// either call. The order of the values must match the declaration of IngestClaim.
inline redis::IngestClaim ToStoreClaim(ingest::Claim c) {
  return redis::IngestClaim{std::move(c.RestaurantID), std::move(c.BranchID), c.RowID, std::move(c.Claimant)};
}

/// The job store as the poller's store. An enqueue of a row queued before fails with the poller's own
/// kind of that error.
class IngestStoreAdapter final : public ingest::JobStore {
 public:
  explicit IngestStoreAdapter(redis::Client& c) : store_(c) {}
  boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context& ctx,
                                                           types::PrinterRegistration registration) override {
    return store_.RegisterPrinter(ctx, std::move(registration));
  }
  boost::asio::awaitable<platform::Result<types::JobDetails>> EnqueueSourcePrintJob(const platform::Context& ctx,
                                                                                    ingest::RowJob in) override {
    redis::SourcePrintJobInput input{.SourcePrintJobID = in.SourcePrintJobID,
                                     .RestaurantID = std::move(in.RestaurantID),
                                     .BranchID = std::move(in.BranchID),
                                     .PrinterID = std::move(in.PrinterID),
                                     .OrderRef = std::move(in.OrderRef),
                                     .Payload = std::move(in.Payload),
                                     .MaxAttempts = in.MaxAttempts,
                                     .PrintBy = in.PrintBy};
    // Awaited here instead of being returned directly, because the error has to be inspected
    // before the poller sees it.
    auto queued = co_await store_.EnqueueSourcePrintJob(ctx, std::move(input));
    // The error is read only after the result is known to have failed. Just this one kind is
    // translated, into a fresh error that carries nothing else from the store's; other failures
    // and the queued job go back unchanged.
    if (!queued && queued.error().Is(redis::kSourcePrintJobAlreadyEnqueued)) {
      co_return platform::Fail(platform::Error(ingest::kAlreadyEnqueued));
    }
    co_return queued;
  }
  boost::asio::awaitable<platform::Result<std::int64_t>> RecordClaim(const platform::Context& ctx,
                                                                     ingest::Claim claim) override {
    return store_.RecordIngestClaim(ctx, ToStoreClaim(std::move(claim)));
  }
  // The claim's fields and recordedAtMs reach the store with their values unchanged; StaleClaims
  // hands out both together in each entry.
  boost::asio::awaitable<platform::Status> ClearClaim(const platform::Context& ctx, ingest::Claim claim,
                                                      std::int64_t recordedAtMs) override {
    return store_.ClearIngestClaim(ctx, ToStoreClaim(std::move(claim)), recordedAtMs);
  }
  boost::asio::awaitable<platform::Result<std::vector<ingest::StaleClaim>>> StaleClaims(
      const platform::Context& ctx, std::chrono::milliseconds olderThan, std::int64_t limit) override {
    auto found = co_await store_.StaleIngestClaims(ctx, olderThan, limit);
    if (!found) co_return platform::Fail(std::move(found).error());
    std::vector<ingest::StaleClaim> stale;
    stale.reserve(found->size());
    for (redis::StaleIngestClaim& c : *found) {
      // The reverse of ToStoreClaim, written out by position: a field added to the claim has to be
      // added in both places. Times stay in milliseconds, with no conversion.
      stale.push_back({ingest::Claim{std::move(c.Claim.RestaurantID), std::move(c.Claim.BranchID), c.Claim.RowID,
                                     std::move(c.Claim.Claimant)},
                       c.RecordedAtMs, c.AgeMs, c.HasJob});
    }
    co_return stale;
  }

 private:
  redis::Client& store_;
};

/// The source in every role at once, built only when there is a source.
struct SourceAdapters {
  // All four adapters refer to the same source, which must outlive this struct. IngestStoreAdapter
  // is not among them because it needs the Redis client instead.
  explicit SourceAdapters(source::MySQLSource& s) : status(s), branches(s), printers(s), ingestRows(s) {}
  SourceStatusAdapter status;
  BranchResolverAdapter branches;
  PrinterResolverAdapter printers;
  IngestSourceAdapter ingestRows;
};

}  // namespace orvanta::wiring
