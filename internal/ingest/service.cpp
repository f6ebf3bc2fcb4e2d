#include "internal/ingest/service.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/observability/metrics.h"
#include "internal/platform/parse.h"
#include "internal/platform/periodic.h"
#include "internal/platform/strings.h"
#include "internal/platform/uuid.h"

namespace orvanta::ingest {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using platform::Context;

namespace {

constexpr std::int64_t kDefaultBatch = 50;
constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(1);

std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::vector<std::int64_t> ParseBranchAllowList(std::string_view value) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto comma = value.find(',');
    std::string_view piece = platform::TrimSpace(value.substr(0, comma));
    if (auto id = platform::ParseInt64(piece, platform::Sign::PlusOrMinus); id && *id > 0) out.push_back(*id);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::unique_ptr<Service> Service::New(RowSource& source, JobStore& store, Options options, platform::Logger& log) {
  return std::make_unique<Service>(source, store, std::move(options), log);
}

namespace {

Options withDefaults(Options o) {
  o.Mode = o.Mode == kModeActive ? Mode(kModeActive) : Mode(kModeShadow);
  if (o.PollInterval <= std::chrono::nanoseconds::zero()) o.PollInterval = kDefaultInterval;
  if (o.BatchSize <= 0) o.BatchSize = kDefaultBatch;
  if (o.ReclaimAfter <= std::chrono::seconds::zero()) o.ReclaimAfter = kDefaultReclaimAfter;
  return o;
}

}  // namespace

Service::Service(RowSource& source, JobStore& store, Options options, platform::Logger& log)
    : source_(source),
      store_(store),
      options_(withDefaults(std::move(options))),
      log_(log),
      claimant_(platform::NewUUID()) {}

asio::awaitable<void> Service::Run(Context ctx) {
  if (options_.Mode == kModeActive) {
    co_await (passes(ctx) && reclaims(ctx));
  } else {
    co_await passes(ctx);
  }
}

asio::awaitable<void> Service::passes(const Context& ctx) {
  co_await platform::RunPeriodically(ctx, options_.PollInterval, [this, &ctx] { return tick(ctx); });
}

asio::awaitable<void> Service::reclaims(const Context& ctx) {
  co_await platform::RunPeriodically(ctx, std::min<std::chrono::nanoseconds>(options_.PollInterval, kReclaimPeriod),
                                     [this, &ctx] { return reclaimStale(ctx); });
}

asio::awaitable<void> Service::tick(const Context& ctx) {
  auto rows = co_await source_.FetchPending(ctx, options_.BatchSize, options_.BranchAllowList);
  if (!rows) {
    log_.Printf("ingest fetch failed: {}", rows.error());
    co_return;
  }
  for (const auto& row : *rows) co_await feedRow(ctx, row);
}

asio::awaitable<void> Service::feedRow(const Context& ctx, const PendingRow& row) {
  const bool active = options_.Mode == kModeActive;
  Claim claim{.RestaurantID = decimal(row.RestaurantID),
              .BranchID = decimal(row.BranchID),
              .RowID = row.ID,
              .Claimant = claimant_};
  std::int64_t recordedAt = 0;
  if (active) {
    // The record comes before the claim, so a row this poller moves to "printing" is known as its own
    // even if the process dies the next moment. Without a record there is no claim.
    auto recorded = co_await store_.RecordClaim(ctx, claim);
    if (!recorded) {
      log_.Printf("ingest claim failed for print_job={}: record claim: {}", row.ID, recorded.error());
      co_return;
    }
    recordedAt = *recorded;
    auto claimed = co_await source_.TryClaimActive(ctx, row.ID, std::string(kWorkerTag));
    if (!claimed) {
      // Whether the database made the change is unknown: the record stays, and should the row be
      // "printing" without a job once the record is old, the reclaim pass gives it back.
      log_.Printf("ingest claim failed for print_job={}: {}", row.ID, claimed.error());
      co_return;
    }
    if (!*claimed) {  // another consumer took it
      co_await clearClaim(ctx, claim, recordedAt);
      co_return;
    }
  }

  types::PrinterRegistration printer{.RestaurantID = claim.RestaurantID,
                                     .BranchID = claim.BranchID,
                                     .PrinterID = decimal(row.PrinterID),
                                     .Name = "Printer " + decimal(row.PrinterID),
                                     .Role = "external",
                                     .BackupPrinterID = std::nullopt};
  (void)co_await store_.RegisterPrinter(ctx, printer);  // the row is fed in all the same

  std::string orderRef(platform::TrimSpace(row.OrderNumber));
  if (orderRef.empty()) orderRef = "PRINTJOB-" + decimal(row.ID);
  RowJob input{.SourcePrintJobID = row.ID,
               .RestaurantID = std::move(printer.RestaurantID),
               .BranchID = std::move(printer.BranchID),
               .PrinterID = std::move(printer.PrinterID),
               .OrderRef = std::move(orderRef),
               .Payload = row.Payload,
               .MaxAttempts = row.MaxRetries,
               .PrintBy = std::nullopt};
  if (options_.PrintTTL.count() > 0) input.PrintBy = platform::Time::Now().Add(options_.PrintTTL);
  auto queued = co_await store_.EnqueueSourcePrintJob(ctx, std::move(input));
  // A row already queued has its job, which brings the row's outcome.
  const bool hasJob = queued || queued.error().Is(kAlreadyEnqueued);
  if (!queued) log_.Printf("ingest enqueue failed for print_job={}: {}", row.ID, queued.error());
  if (!active) co_return;
  if (hasJob) {
    co_await clearClaim(ctx, claim, recordedAt);
    co_return;
  }
  // Any other failure left the row without a job, and nothing else would ever take a row this pass
  // moved to "printing". The record goes only once the row is given back; until then the reclaim pass
  // still knows it.
  if (co_await releaseClaim(row.ID)) {
    auto cleanup = platform::WithTimeout(Context::Background(), kReleaseTimeout);
    co_await clearClaim(cleanup, claim, recordedAt);
  }
}

asio::awaitable<bool> Service::releaseClaim(std::int64_t printJobID) {
  // Its own deadline, not the pass's: on shutdown the pass's context has ended, and the row must still
  // go back.
  auto ctx = platform::WithTimeout(Context::Background(), kReleaseTimeout);
  auto released = co_await source_.ReleaseClaim(ctx, printJobID);
  if (!released) {
    log_.Printf("ingest release failed for print_job={}: {}", printJobID, released.error());
    co_return false;
  }
  if (*released) log_.Printf("ingest released print_job={} back to pending", printJobID);
  co_return true;
}

asio::awaitable<void> Service::clearClaim(const Context& ctx, const Claim& claim, std::int64_t recordedAtMs) {
  auto cleared = co_await store_.ClearClaim(ctx, claim, recordedAtMs);
  if (!cleared) log_.Printf("ingest claim record of print_job={} not cleared: {}", claim.RowID, cleared.error());
}

asio::awaitable<void> Service::reclaimStale(const Context& ctx) {
  auto stale = co_await store_.StaleClaims(ctx, options_.ReclaimAfter, kReclaimBatch);
  if (!stale) {
    log_.Printf("ingest reclaim scan failed: {}", stale.error());
    co_return;
  }
  for (const auto& old : *stale) {
    if (!old.HasJob) {
      // Only while the row is still "printing": a row that was given back, printed or failed meanwhile
      // keeps its state, and only the record goes.
      auto back = co_await source_.ReleaseClaim(ctx, old.Claim.RowID);
      if (!back) {
        log_.Printf("ingest reclaim failed for print_job={}: {}", old.Claim.RowID, back.error());
        continue;  // the record stays for the next pass
      }
      if (*back) {
        log_.Printf("ingest reclaimed print_job={} back to pending: claimed {} s ago and never queued",
                    old.Claim.RowID, old.AgeMs / 1000);
        if (options_.Metrics != nullptr) options_.Metrics->IncIngestReclaimedRows();
      } else if (old.AgeMs < kClaimInFlightKept.count()) {
        // A row still "pending" under an old record may have its claim on the way yet: an order
        // database that stalled runs the claim once it resumes, perhaps after the claimant died, and
        // the row would then stay "printing" with nothing behind it. The record stays, so a later
        // pass gives such a row back; it goes once the row is queued or has moved on.
        auto pending = co_await source_.IsPending(ctx, old.Claim.RowID);
        if (!pending || *pending) continue;
      }
    }
    co_await clearClaim(ctx, old.Claim, old.RecordedAtMs);
  }
}

}  // namespace orvanta::ingest
